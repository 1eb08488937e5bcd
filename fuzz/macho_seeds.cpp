// Seeds for the Mach-O target: executables linked by ld64.lld when the LLVM tools are there (x86_64 and
// arm64 with lld's ad-hoc signature, and a fat file of both), and always a hand-built 32-bit file, signed
// and unsigned, with library requirements.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/process.h"
#include "common/byteio.h"
#include "talvex/macho/blobs.h"
#include "talvex/macho/macho.h"

namespace {

using Bytes = std::vector<uint8_t>;
namespace fs = std::filesystem;

// Appends the low byte first: 0x1000 becomes 00 10 00 00.
void Le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// Segment and section names fill exactly 16 bytes: shorter ones are padded with NULs, longer ones
// would be cut.
void Name16(std::string& s, std::string n) {
  n.resize(16, '\0');
  s += n;
}

// i386: __TEXT with one section at 4096, __LINKEDIT to the end holding a library requirement set.
std::string Thin32() {
  // The explicit length 8 keeps the NUL bytes of the literal; without it the string would end at
  // the first one and be empty.
  const std::string drs = macho::MakeSuperBlob(
      macho::kMagicRequirements, {{1, macho::MakeBlob(macho::kMagicRequirement, std::string("\0\0\0\1\0\0\0\1", 8))}});
  std::string c;
  // LC_SEGMENT of 124 bytes: 56 for the command and 68 for its one section. It maps the first
  // 0x2000 bytes of the file at 0x1000.
  Le32(c, 1), Le32(c, 124), Name16(c, "__TEXT"), Le32(c, 0x1000), Le32(c, 0x2000), Le32(c, 0), Le32(c, 0x2000);
  Le32(c, 5), Le32(c, 5), Le32(c, 1), Le32(c, 0);
  // The section's address and file offset keep the segment's mapping: 0x2000 - 0x1000 = 0x1000.
  Name16(c, "__text"), Name16(c, "__TEXT"), Le32(c, 0x2000), Le32(c, 0x1000), Le32(c, 0x1000), Le32(c, 4);
  for (int i = 0; i < 5; ++i) Le32(c, 0);
  Le32(c, 1), Le32(c, 56), Name16(c, "__LINKEDIT"), Le32(c, 0x3000), Le32(c, 0x1000), Le32(c, 0x2000);
  // The segment's file size counts the 16 filler bytes before the requirement set, so the segment
  // ends exactly where the file does.
  Le32(c, static_cast<uint32_t>(16 + drs.size())), Le32(c, 1), Le32(c, 1), Le32(c, 0), Le32(c, 0);
  // LC_DYLIB_CODE_SIGN_DRS: its data offset must match the length the file is filled to before drs
  // is appended.
  Le32(c, 0x2B), Le32(c, 16), Le32(c, 0x2000 + 16), Le32(c, static_cast<uint32_t>(drs.size()));
  std::string f;
  // A 32-bit header is seven words. It announces three commands whose sizes add up to 124 + 56 +
  // 16 = 196 bytes, taken from c so that it follows any edit above.
  Le32(f, 0xfeedface), Le32(f, 7), Le32(f, 3), Le32(f, 2), Le32(f, 3), Le32(f, static_cast<uint32_t>(c.size()));
  Le32(f, 0);
  f += c;
  // Fills up to 0x2010, the offset the load command gives for the requirement set.
  f.resize(0x2000 + 16, '\x90');
  return f + drs;
}

// The same file with an embedded signature (code directory, requirements, an empty CMS wrapper).
std::string Signed(const std::string& file) {
  // mkstemp rewrites the Xs in place, so the name must be a writable array.
  char name[] = "/tmp/macho-seed-XXXXXX";
  int fd = ::mkstemp(name);
  if (fd < 0) return {};
  (void)common::WriteAll(fd, file.data(), file.size());
  ::close(fd);
  // Stays empty when the file cannot be opened or its prefix cannot be made; Add then drops the
  // seed.
  std::string out;
  if (auto m = macho::MachO::Open(name)) {
    const auto& s = m->slices()[0];
    macho::CodeDirectorySpec cd;
    cd.identifier = "seed";
    cd.md = EVP_sha256();
    // Room for two special slots of 32 bytes, the size of a SHA-256 digest.
    cd.special_slots = std::string(64, '\0');
    cd.n_code_slots = s.NCodeSlots();
    cd.code_limit = static_cast<uint32_t>(s.SigOffset());
    const std::string sig = macho::MakeSuperBlob(
        macho::kMagicEmbeddedSignature,
        {{0, macho::MakeCodeDirectory(cd)}, {2, macho::MakeSuperBlob(macho::kMagicRequirements, {})},
         {0x10000, macho::MakeBlob(macho::kMagicBlobWrapper, "")}});
    // The signature is built first because Prefix needs the reserved size. Rounding to 16 turns
    // 300 bytes, for example, into 304.
    const uint32_t reserved = static_cast<uint32_t>(common::RoundUp(sig.size(), 16));
    if (auto prefix = m->Prefix(s, reserved)) {
      // The edited prefix replaces as many bytes of the original as it is long, so everything
      // behind it keeps its offset.
      out = *prefix + file.substr(prefix->size(), s.code_size - prefix->size());
      // Zeros fill any gap up to the signature's offset, and later the rest of the reserved space.
      out.resize(s.SigOffset(), '\0');
      out += sig;
      out.resize(s.SigOffset() + reserved, '\0');
    }
  }
  ::unlink(name);
  return out;
}

void Add(std::vector<Bytes>& seeds, const std::string& s) {
  if (!s.empty()) seeds.emplace_back(s.begin(), s.end());
}

}  // namespace

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  std::vector<Bytes> seeds;
  const std::string t32 = Thin32();
  Add(seeds, t32);
  Add(seeds, Signed(t32));
  // A shell script, which has no Mach-O magic, seeds the refusal path.
  Add(seeds, std::string("#!/bin/sh\necho seed\n"));
  const std::string mc = common::FindInPath("llvm-mc-19"), ld = common::FindInPath("ld64.lld-19"),
                    lipo = common::FindInPath("llvm-lipo-19");
  // Without all three tools the hand-built seeds are still returned.
  if (mc.empty() || ld.empty() || lipo.empty()) return seeds;
  char tmpl[] = "/tmp/macho-seeds-XXXXXX";
  if (!::mkdtemp(tmpl)) return seeds;
  const fs::path dir = tmpl;
  (void)common::WriteFileAtomic(dir / "t.s", std::string("  .globl _main\n_main:\n  ret\n  .data\n  .space 5000, 1\n"));
  std::vector<std::string> outs;
  for (const char* arch : {"x86_64", "arm64"}) {
    // Outputs are named after their architecture; the loop that collects the seeds looks for these
    // names.
    const std::string o = (dir / arch).string();
    auto a = common::RunProcess({mc, "-triple", std::string(arch) + "-apple-macos11", "-filetype=obj",
                                 (dir / "t.s").string(), "-o", o + ".o"});
    auto b = common::RunProcess({ld, "-arch", arch, "-platform_version", "macos", "11.0", "11.0", "-e", "_main",
                                 "-adhoc_codesign", "-o", o, o + ".o"});
    if (a && b && a->exit_code == 0 && b->exit_code == 0) outs.push_back(o);
  }
  // The fat file needs both links to have succeeded; otherwise it is absent and the collecting
  // loop skips it.
  if (outs.size() == 2)
    (void)common::RunProcess({lipo, "-create", outs[0], outs[1], "-output", (dir / "fat").string()});
  for (const char* n : {"x86_64", "arm64", "fat"})
    if (auto f = common::ReadFile(dir / n)) Add(seeds, *f);
  std::error_code ec;
  // The error_code overload reports failure without throwing, so a failed clean-up does not lose
  // the seeds.
  fs::remove_all(dir, ec);
  return seeds;
}

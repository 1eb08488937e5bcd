/*
 * Builds code signatures for Mach-O files and scripts, with the CMS part made by a remote signer,
 * and reads the cdhash and requirement back from code that is already signed. Init comes first
 * because it fills the certificate context and hash that signing uses. Sign opens the file, picks
 * entitlements, then takes each slice through hashing, a sizing signature, a patched prefix and
 * the real signature; scripts branch off to SignScript, which writes detached files. Both paths go
 * through BuildSignature, which makes the code directories, has them signed, checks the reply and
 * packs the superblob. Output built in a separate file reaches its target only at the final
 * commit.
 */
#include "talvex/macho/sig.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "talvex/formats/i18n/ui18n.h"

namespace macho {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
using common::RoundUp;
using talvex::ui18n::Tr;
namespace fs = std::filesystem;

// The hash is kept before any early return because BuildSignature later checks each returned
// signature against it. Detach mode stops there, without contacting the remote signer, so the
// context stays unfilled. An empty hash, a failed fetch, an empty chain and a chain the context
// rejects are each an error.
Status Session::Init(const std::string& cert_hash) {
  cert_hash_ = cert_hash;
  if (opts_.detach) return {};
  if (cert_hash.empty()) return Fail(Tr(2111));
  auto pem = remote_.CertChain();
  if (!pem) return Fail(pem.error(), Tr(2112));
  if (pem->empty()) return Fail(Tr(2112));
  if (auto s = ctx_.Initialize(*pem); !s) {
    spdlog::debug("{}", s.error().Message());
    return Fail(Tr(2113));
  }
  spdlog::debug("{}", Tr(2200, ctx_.common_name));
  return {};
}

// Runs in two modes, chosen by in.pages. Without page hashes it is the sizing pass: the remote
// signer is still asked, with fake set, and the result carries a size but no superblob or cdhash.
// With page hashes it gives the finished superblob. The caller must supply non-empty requirements
// and a valid app pointer in both modes.
Result<Session::Built> Session::BuildSignature(const BlobInputs& in, std::string* cms_out) {
  const bool have_ents = in.entitlements && in.entitlements->has_value();
  const bool have_seal = in.seal && in.seal->has_value();
  if (!in.reqs || in.reqs->empty()) return Fail("约束条件为空");
  // Special slots are positional: -5 entitlements, -4 application, -3 resources, -2 requirements, -1 Info.plist.
  auto special = [&](const EVP_MD* md) {
    const size_t h = static_cast<size_t>(EVP_MD_get_size(md));
    const std::string zeros(h, '\0');
    // The count reaches up to the highest slot in use, and unused slots below it must be filled
    // with zeros or the later digests would shift position. With entitlements but no seal, n is 5
    // and slots 4 and 3 are zeros, giving 5 x 32 = 160 bytes for SHA-256 and 5 x 20 = 100 for
    // SHA-1.
    const int n = have_ents ? 5 : have_seal ? 3 : 2;
    std::string out;
    for (int k = n; k >= 1; --k) {
      switch (k) {
        case 5: out += Digest(md, **in.entitlements); break;
        case 4: out += zeros; break;
        case 3: out += have_seal ? Digest(md, **in.seal) : zeros; break;
        case 2: out += Digest(md, *in.reqs); break;
        case 1: out += in.app->InfosContent.empty() ? zeros : Digest(md, in.app->InfosContent); break;
      }
    }
    return out;
  };
  CodeDirectorySpec spec;
  spec.identifier = in.identifier;
  spec.team_id = opts_.detach ? std::string() : ctx_.TeamId();
  spec.n_code_slots = in.n_slots;
  spec.code_limit = in.code_limit;
  std::string cd1;  // a single file (3 blobs) carries the SHA-256 code directory only
  // With four or five blobs the SHA-1 directory is the primary one and the SHA-256 directory is
  // added as the alternate.
  if (in.blob_count != 3) {
    spec.md = EVP_sha1();
    spec.special_slots = special(EVP_sha1());
    if (in.pages) spec.code_slots = in.pages->sha1_pages;
    cd1 = MakeCodeDirectory(spec);
  }
  // The spec is reused from the SHA-1 directory, so the digest, special slots and code slots must
  // all be replaced together; a leftover would mix two hash sizes in one directory.
  spec.md = EVP_sha256();
  spec.special_slots = special(EVP_sha256());
  spec.code_slots = in.pages ? std::string_view(in.pages->sha256_pages) : std::string_view();
  const std::string cd256 = MakeCodeDirectory(spec);
  spdlog::debug("开始远程签名, sigBlobs: {}", in.blob_count);

  SignRequest req;
  req.sha1_hex = in.sha1_hex;
  req.fake = in.pages == nullptr;
  req.name = in.arch.empty() ? in.app->FileName : fmt::format("{}({})", in.app->FileName, in.arch);
  req.code_limit = in.code_limit;
  req.type = in.app->Type;
  // cd1 carries whichever directory sits in the primary slot, because the returned CMS is checked
  // against cd1 below.
  if (in.blob_count == 3) {
    req.cd1 = cd256;
  } else {
    req.cd1 = cd1;
    req.cd2 = cd256;
  }
  const auto t0 = std::chrono::steady_clock::now();
  auto cms = remote_.Sign(req);
  spdlog::debug("sign request ({} + {} bytes of code directories): {} ms", req.cd1.size(), req.cd2.size(),
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count());
  if (!cms) {
    spdlog::error("{}", cms.error().Message());
    return std::unexpected(cms.error());
  }
  // The check also yields how many bytes of the reply the signature really occupies. The CMS is
  // cut to that length before it is wrapped, so trailing bytes count neither in the size nor in
  // the superblob.
  auto used = CheckDetachedSignature(*cms, req.cd1, cert_hash_, ctx_.leaf.get());
  if (!used) return std::unexpected(used.error());
  cms->resize(*used);
  const std::string wrapper = MakeBlob(kMagicBlobWrapper, *cms);
  // The entries are views into cd1, cd256, the requirements, the entitlements and wrapper, so all
  // of these must stay alive and unchanged until the superblob is made.
  std::vector<std::pair<uint32_t, std::string_view>> entries;
  if (in.blob_count == 3) {
    entries = {{kSlotCodeDirectory, cd256}, {kSlotRequirements, *in.reqs}, {kSlotSignature, wrapper}};
  } else {
    entries = {{kSlotCodeDirectory, cd1}, {kSlotRequirements, *in.reqs}};
    // The special slot digest depends on have_ents alone, while the blob also needs a count of 5.
    // Callers must keep the two in step, or the directory would hash entitlements that are not in
    // the superblob.
    if (in.blob_count == 5 && have_ents) entries.emplace_back(kSlotEntitlements, **in.entitlements);
    entries.emplace_back(kSlotAlternateCodeDirectory, cd256);
    entries.emplace_back(kSlotSignature, wrapper);
  }
  Built b;
  // The sizing pass needs only the length; the code directories are several MiB for a large file.
  b.size = SuperBlobSize(entries);
  if (in.pages) {
    b.superblob = MakeSuperBlob(kMagicEmbeddedSignature, entries);
    b.cdhash_text = CdHashText(cd256);
  }
  if (cms_out) *cms_out = std::move(*cms);
  return b;
}

namespace {

// Writes in chunks of at most 4096 bytes: n = 10000 becomes 4096, 4096 and 1808. Zero bytes is a
// success with no write.
Status WriteZeros(common::AtomicFile& out, uint64_t offset, uint64_t n) {
  static const uint8_t zeros[4096] = {};
  while (n > 0) {
    const uint64_t take = std::min<uint64_t>(n, sizeof zeros);
    if (auto s = out.PWrite(offset, std::span<const uint8_t>(zeros, take)); !s) return s;
    offset += take;
    n -= take;
  }
  return {};
}

}  // namespace

// Needs no sizing pass: the signature is stored outside the script, so no room has to be reserved
// and no header changes. One BuildSignature call with the page hashes is enough, and the null
// output given to StreamSlice means the content is hashed without being copied.
Result<SignResult> Session::SignScript(const app::AppFile& a, MachO& m, const std::string& identifier,
                                       const std::string& requirement, const std::optional<std::string>& seal) {
  const std::optional<std::string> ents = ScriptEntitlements();
  auto reqs = MakeRequirements(ctx_, identifier, {});
  if (!reqs) return Fail(reqs.error(), Tr(2120));
  auto d = m.StreamSlice(0, nullptr, 0);
  if (!d) return Fail(d.error(), Tr(2120));
  const Slice& s = m.slices()[0];
  BlobInputs in;
  in.app = &a;
  in.code_limit = static_cast<uint32_t>(s.CodeLimit());
  in.n_slots = s.NCodeSlots();
  in.pages = &*d;
  in.seal = &seal;
  in.reqs = &*reqs;
  in.entitlements = &ents;
  in.identifier = identifier;
  in.blob_count = 5;
  in.sha1_hex = d->sha1_hex;
  in.script = true;
  std::string cms;
  auto built = BuildSignature(in, &cms);
  if (!built) return Fail(built.error(), Tr(2120));
  // The superblob is only an intermediate here; it is taken apart again so that each blob can go
  // to its own file.
  auto sig = ParseEmbeddedSignature(AsBytes(built->superblob));
  if (!sig) return Fail(sig.error(), Tr(2120));
  // A script is not changed: its signature lives in detached files in the _CodeSignature folder of its
  // bundle, or beside it when it stands alone (never at the file-system root).
  fs::path dir = a.BundlePath.empty() ? fs::path(a.ExecFileName).parent_path() / "_CodeSignature"
                                      : fs::path(a.BundlePath) / "_CodeSignature";
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(common::Error(ec.message()), "create " + dir.string());
  // With a count of 5 the SHA-1 directory goes to CodeDirectory and the SHA-256 one to
  // CodeRequirements-1. CodeSignature gets the CMS as returned through cms_out, without the blob
  // wrapper used inside a superblob.
  const std::pair<const char*, std::string_view> files[] = {
      {"CodeDirectory", AsText(sig->blobs[kSlotCodeDirectory])},
      {"CodeRequirements-1", AsText(sig->blobs[kSlotAlternateCodeDirectory])},
      {"CodeRequirements", AsText(sig->blobs[kSlotRequirements])},
      {"CodeEntitlements", AsText(sig->blobs[kSlotEntitlements])},
      {"CodeSignature", cms},
  };
  for (const auto& [name, bytes] : files)
    if (auto w = common::WriteFileAtomic(dir / name, bytes, 0644); !w) return Fail(w.error(), Tr(2121));
  return SignResult{built->cdhash_text, requirement};
}

// The cdhash returned is that of the first slice, and the requirement text is derived from the
// identifier. Errors are passed up at each stage, except that unusable entitlements only cause a
// warning.
Result<SignResult> Session::Sign(const std::string& path, const std::string& exec_path, const std::string& info_path,
                                 const std::optional<std::string>& seal, const std::string& output) {
  auto a = app::Init(path, info_path);
  if (!a) return Fail(a.error(), Tr(2114));
  const std::string identifier = a->GetIdentifier();
  const std::string requirement = ctx_.GetRequirements(identifier);
  auto m = MachO::Open(a->ExecFileName);
  if (!m) return Fail(m.error(), Tr(2115));

  std::optional<std::string> ents;
  // A count of 5 means two code directories, requirements, entitlements and signature; 4 is the
  // same without entitlements; 3 has a single directory. The app's own count stands only when
  // neither entitlement source below applies.
  int count = a->SigBlobCount;
  // The user's file is used only when both the executable and Info.plist paths are given, and it
  // then takes precedence over the profile. If it cannot be read, the profile is not tried:
  // signing goes on with four blobs and no entitlements.
  if (!opts_.entitlements.empty() && !exec_path.empty() && !info_path.empty()) {
    auto e = EntitlementsFromUser(opts_.entitlements);
    if (!e) {
      spdlog::warn("{}", Tr(2116, e.error().Message()));
      count = 4;
    } else {
      ents = std::move(*e);
      count = 5;
    }
  } else if (!a->ProvPath.empty()) {
    auto e = EntitlementsFromProfile(a->ProvPath, identifier);
    if (!e) {
      spdlog::warn("{}: {}", Tr(2117), e.error().Message());
      count = 4;
    } else {
      ents = std::move(*e);
      count = 5;
    }
  }

  if (opts_.detach) {
    bool dumped = false;
    for (size_t i = 0; i < m->slices().size(); ++i) {
      const Slice& s = m->slices()[i];
      if (!s.was_signed || s.old_signature.empty()) continue;
      spdlog::debug("{}", Tr(2201, static_cast<int>(i), common::HexLower(s.old_signature.substr(0, 16))));
      auto w = DumpSignatureBlobs(a->ExecFileName, fmt::format("arch{}", i), AsBytes(s.old_signature));
      if (!w) spdlog::warn("{}", w.error().Message());
      dumped = true;
    }
    // Once a slice with an old signature has been handled, the call ends with an error result so
    // that the caller does not take it for a signed file.
    if (dumped) return Fail(Tr(2204));
  }

  if (m->IsScript()) {
    // A script is never rewritten, so there is nothing to write at another path.
    if (!output.empty()) return Fail(common::Error("a script is signed only where it lies"), Tr(2121));
    return SignScript(*a, *m, identifier, requirement, seal);
  }

  // A thin file without a signature is signed where it lies (the signature goes after its end, the header
  // switches to it last); anything else is rebuilt beside the input and renamed over it only once every
  // slice is signed. A named output is built the same way beside itself; the input is only read.
  const bool in_place = output.empty() && m->PrepareInPlace();
  std::optional<common::AtomicFile> out;
  if (!in_place) {
    // Taken from the open descriptor, so the mode belongs to the file actually being read even if
    // the path now names another.
    struct stat st {};
    if (::fstat(m->fd(), &st) != 0) return Fail(common::SysError("stat", errno), Tr(2121));
    std::error_code ec;
    // Resolving links makes the final rename replace the real file; renaming over a link would
    // replace the link itself.
    fs::path target = output.empty() ? fs::canonical(m->path(), ec) : fs::path(output);
    if (ec) return Fail(common::Error(ec.message()), Tr(2121));
    auto created = common::AtomicFile::Create(target, st.st_mode & 0777, /*keep_mode=*/!output.empty());
    if (!created) return Fail(created.error(), Tr(2121));
    // Put over the input (by its own name or another): only while it is still the file read.
    struct stat at {};
    if (::stat(target.c_str(), &at) == 0 && common::StampOf(at).SameFile(m->opened())) created->ExpectTarget(m->opened());
    out.emplace(std::move(*created));
  }
  spdlog::debug("signing {}", in_place ? "in place" : "into a new file");

  std::string result;
  auto& slices = m->slices();
  const bool fat = m->kind() == Kind::kFat;
  // A fat header is 8 bytes plus 20 per architecture, so two slices give 48. From here on, end is
  // the first byte not yet laid out.
  uint64_t end = fat ? 8 + 20ull * slices.size() : 0;
  MachO::Layout layout;
  std::vector<uint64_t> sizes;
  for (size_t i = 0; i < slices.size(); ++i) {
    const Slice& s = slices[i];
    // Each slice starts at its own alignment: with end at 48 and a shift of 14, the offset is
    // 16384 and the 16336 bytes between are zeroed. A thin file starts at 0.
    const uint64_t off = fat ? RoundUp(end, uint64_t{1} << s.align_shift) : 0;
    if (out && off > end)
      if (auto z = WriteZeros(*out, end, off - end); !z) return Fail(z.error(), Tr(2121));
    auto reqs = MakeRequirements(ctx_, identifier, AsBytes(s.drs));
    if (!reqs) return Fail(reqs.error(), Tr(2120));
    auto t0 = std::chrono::steady_clock::now();
    auto ms = [&t0] {
      return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count();
    };
    auto d = m->StreamSlice(i, out ? &*out : nullptr, off);
    if (!d) return Fail(d.error(), Tr(2121));
    spdlog::debug("slice {}: read, hashed and copied in {} ms", i, ms());

    // The same inputs serve both passes. Pages is left null for the sizing call and set inside the
    // loop for the real one.
    BlobInputs in;
    in.app = &*a;
    in.code_limit = static_cast<uint32_t>(s.SigOffset());
    in.n_slots = s.NCodeSlots();
    in.seal = &seal;
    in.reqs = &*reqs;
    in.entitlements = &ents;
    in.identifier = identifier;
    in.blob_count = count;
    in.sha1_hex = d->sha1_hex;
    in.arch = fat ? s.name : std::string();
    auto sizing = BuildSignature(in);
    if (!sizing) return Fail(sizing.error(), Tr(2118, a->BundlePath));
    if (sizing->size == 0) {
      spdlog::error("{}", Tr(2120));
      return Fail(Tr(2119));
    }
    // Rounded up to 16 bytes, so a sizing result of 9001 reserves 9008.
    uint32_t reserved = static_cast<uint32_t>(RoundUp(sizing->size, 16));
    spdlog::debug("slice {}: placeholder signature at {} ms", i, ms());
    spdlog::debug("{}", Tr(2202, std::to_string(sizing->size)));

    std::string prefix;
    Built real;
    // The reserved size must be settled before signing, because it goes into the prefix, the
    // prefix pages are hashed into the code directory, and that directory is what gets signed. If
    // 9008 bytes were reserved and the real superblob takes 9015, the second round reserves 9024 +
    // 16 = 9040 and repeats all of these steps; a second overrun is an error.
    for (int attempt = 0;; ++attempt) {
      auto p = m->Prefix(s, reserved);
      if (!p) return Fail(p.error(), Tr(2120));
      prefix = std::move(*p);
      if (auto ph = m->PrefixPageHashes(i, prefix, *d); !ph) return Fail(ph.error(), Tr(2120));
      in.pages = &*d;
      auto r = BuildSignature(in);
      if (!r) return Fail(r.error(), Tr(2120));
      real = std::move(*r);
      if (real.superblob.size() <= reserved) break;
      // The real signature outgrew the placeholder's room (signatures vary by a few bytes): make more room,
      // which changes only the pages holding the load commands, and ask once more.
      if (attempt == 1) return Fail(common::Error("the signature is longer than the room reserved for it"), Tr(2120));
      reserved = static_cast<uint32_t>(RoundUp(real.superblob.size(), 16) + 16);
    }
    spdlog::debug("slice {}: signature at {} ms", i, ms());
    std::string& padded = real.superblob;
    // The signature must fill exactly the size already written into the prefix. Padding follows
    // the superblob, so it changes neither the signed directories nor the cdhash.
    padded.resize(reserved, '\0');
    spdlog::debug("{}", Tr(2203, static_cast<int>(reserved)));
    if (in_place) {
      if (auto w = m->SignInPlace(prefix, padded); !w) return Fail(w.error(), Tr(2121));
    } else {
      // The prefix overwrites the start of the slice that StreamSlice copied. The gap up to the
      // signature is then zeroed: a code_size of 50001 with a signature offset of 50016 needs 15
      // bytes.
      if (auto w = out->PWrite(off, AsBytes(prefix)); !w) return Fail(w.error(), Tr(2121));
      if (auto z = WriteZeros(*out, off + s.code_size, s.SigOffset() - s.code_size); !z)
        return Fail(z.error(), Tr(2121));
      if (auto w = out->PWrite(off + s.SigOffset(), AsBytes(padded)); !w) return Fail(w.error(), Tr(2121));
    }
    end = off + s.SigOffset() + reserved;
    // Offsets and sizes in 20-byte fat header entries are 32-bit, so a larger end could not be
    // recorded.
    if (end > UINT32_MAX) return Fail(common::Error("the signed file would exceed 4 GiB"), Tr(2121));
    layout.offsets.push_back(off);
    sizes.push_back(s.SigOffset() + reserved);
    if (i == 0) result = real.cdhash_text;
  }
  if (in_place) return SignResult{result, requirement};
  // The fat header can be written only now, since the slice sizes depend on the room each
  // signature finally got.
  if (fat)
    if (auto w = out->PWrite(0, AsBytes(m->FatHeader(layout, sizes))); !w) return Fail(w.error(), Tr(2121));
  if (auto t = out->Truncate(end); !t) return Fail(t.error(), Tr(2121));
  // Up to this point the target is untouched, so an earlier failure leaves it as it was.
  if (auto c = out->Commit(common::AtomicFile::Flush::kAlways); !c) return Fail(c.error(), Tr(2121));
  return SignResult{result, requirement};
}

// Reads the first slice only, matching the slice whose cdhash Sign returns. An unsigned file is an
// error, while a signature with no requirements blob, or an empty set, succeeds with an empty
// requirement.
Result<SignResult> GetSignedData(const std::string& path) {
  auto m = MachO::Open(path);
  if (!m) return std::unexpected(m.error());
  if (m->slices().empty()) return Fail(Tr(2122));
  const Slice& s = m->slices()[0];
  if (!s.was_signed) return Fail(Tr(2123, path));
  auto sig = ParseEmbeddedSignature(AsBytes(s.old_signature));
  if (!sig) return std::unexpected(sig.error());
  SignResult r;
  if (auto it = sig->blobs.find(kSlotRequirements); it != sig->blobs.end()) {
    auto set = ParseSuperBlob(it->second, kMagicRequirements);
    if (!set) return std::unexpected(set.error());
    if (!set->index.empty()) {
      ByteSpan dr = BlobAt(it->second, set->index[0].offset);
      spdlog::debug("designated requirement data: {}", common::HexLower(dr));
      auto text = RequirementText(dr);
      if (!text) return std::unexpected(text.error());
      r.requirement = std::move(*text);
    }
  }
  // The cdhash is that of the code directory actually present (SHA-256), not what the CMS claims.
  std::optional<ByteSpan> cd;
  // The alternate slot is tried first because the primary one holds SHA-1 when both exist; a
  // signature with a single SHA-256 directory is found on the second try. A directory that fails
  // to parse or has another hash type is passed over, and finding none is an error.
  for (uint32_t slot : {kSlotAlternateCodeDirectory, kSlotCodeDirectory}) {
    auto it = sig->blobs.find(slot);
    if (it == sig->blobs.end()) continue;
    auto info = ParseCodeDirectory(it->second);
    if (info && info->hash_type == 2) {
      cd = it->second;
      break;
    }
  }
  if (!cd) return Fail(Tr(2125));
  r.cdhash = Base64(CdHash(AsText(*cd)));
  return r;
}

}  // namespace macho

// Fuzz entry point for the Mach-O and fat reader and what the signer does with a file it accepted: the
// prefix edit, the output layout, the page hashes and the reading of the old embedded signature. Any input
// must give a value or an error.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "common/atomic_file.h"
#include "common/byteio.h"
#include "talvex/macho/blobs.h"
#include "talvex/macho/macho.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int fd = ::memfd_create("macho-fuzz", MFD_CLOEXEC);
  if (fd < 0) std::abort();
  if (::lseek(fd, 0, SEEK_SET) != 0 || ::ftruncate(fd, 0) != 0 || !common::WriteAll(fd, data, size)) std::abort();
  auto m = macho::MachO::Open("/proc/self/fd/" + std::to_string(fd));
  if (!m) return 0;
  std::vector<uint32_t> reserved(m->slices().size(), 4096);
  (void)m->ComputeLayout(reserved);
  for (size_t i = 0; i < m->slices().size(); ++i) {
    const auto& s = m->slices()[i];
    auto prefix = m->Prefix(s, 4096);
    if (!prefix) continue;
    // Streaming starts reader threads: done for one input size in eight, so the smoke run stays short.
    if (s.code_size < (1u << 20) && size % 8 == 0) {
      auto d = m->StreamSlice(i, nullptr, 0);
      if (d) (void)m->PrefixPageHashes(i, *prefix, *d);
    }
    if (auto sig = macho::ParseEmbeddedSignature(common::AsBytes(s.old_signature)); sig) {
      for (const auto& [type, blob] : sig->blobs) {
        (void)macho::ParseCodeDirectory(blob);
        (void)macho::ParseSuperBlob(blob, macho::kMagicRequirements);
      }
    }
    (void)macho::MakeLibraryRequirement(common::AsBytes(s.drs));
  }
  return 0;
}

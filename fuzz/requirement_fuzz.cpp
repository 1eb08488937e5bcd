// Fuzz entry point for the requirement reader (a blob and a requirement set), the object-identifier text
// and the code directory reader. Any input must give a value or an error, never a crash or a deep recursion.
#include <cstddef>
#include <cstdint>

#include "common/byteio.h"
#include "talvex/macho/blobs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  common::ByteSpan in(data, size);
  (void)macho::RequirementText(in);
  (void)macho::ObjectIdentifierText(in);
  (void)macho::ParseCodeDirectory(in);
  if (auto set = macho::ParseSuperBlob(in, macho::kMagicRequirements); set) {
    for (const auto& e : set->index) (void)macho::RequirementText(macho::BlobAt(in, e.offset));
    (void)macho::MakeLibraryRequirement(in);
  }
  return 0;
}

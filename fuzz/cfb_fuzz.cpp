// Fuzz entry point for compound documents (installer packages): the reader, the installer digest and the
// signature streams written into what parses, which must read back.
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/byteio.h"
#include "common/cfb/cfb.h"
#include "common/msi/msi.h"
#include "fuzz/fuzz_util.h"

namespace {

void Compound(std::span<const uint8_t> data) {
  fuzz::MemFile f(data);
  if (f.fd < 0) return;
  auto doc = common::cfb::ComDoc::ReadFile(f.fd);
  if (!doc) return;
  for (int32_t i : doc->RootFiles()) {
    if (doc->Files()[static_cast<size_t>(i)].type == common::cfb::kTypeStream) (void)doc->ReadStreamAll(i, 1u << 24);
  }
  std::string meta;
  auto digest = common::msi::Digest(*doc, EVP_sha256(), true, &meta);
  if (!digest) return;
  // The signing road: the signature streams written into the document, which must then read back.
  fuzz::MemFile w(data);
  auto wdoc = common::cfb::ComDoc::WriteFile(w.fd);
  // A document whose chains overlap or are broken is refused for writing.
  if (!wdoc) return;
  const std::string sig(5000, 'S');
  if (!common::msi::EmbedSignature(*wdoc, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()),
                                                                     sig.size()),
                                   meta)) {
    return;
  }
  auto again = common::cfb::ComDoc::ReadFile(w.fd);
  fuzz::Check(again.has_value());
  auto got = common::msi::ExtractSignature(*again);
  fuzz::Check(got.has_value() && *got == sig);
  auto digest2 = common::msi::Digest(*again, EVP_sha256(), true);
  fuzz::Check(digest2.has_value() && *digest2 == *digest);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Compound(std::span<const uint8_t>(data, size));
  return 0;
}

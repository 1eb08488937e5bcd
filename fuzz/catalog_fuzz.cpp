// Fuzz entry point for catalog files. Any input must give a value or an error;
// what parses must survive what the signing road does with it, in DER and in BER.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/catalog/catalog.h"
#include "fuzz/fuzz_util.h"

namespace {

void CatalogFile(std::span<const uint8_t> data) {
  auto c = common::catalog::Parse(data);
  if (!c) return;
  const std::string u = common::catalog::Unsigned(*c);
  auto again = common::catalog::Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(u.data()), u.size()));
  fuzz::Check(again.has_value() && again->ctl == c->ctl && again->signers == 0);
  (void)common::catalog::CheckSigned(*c, data);
}

// What reads as DER reads the same through the BER entry point, kept as it is; what reads only there
// has a definite form that reads as DER.
void CatalogBer(std::span<const uint8_t> data) {
  std::string der;
  auto b = common::catalog::ParseBer(data, &der);
  auto c = common::catalog::Parse(data);
  if (c) fuzz::Check(b.has_value() && b->ctl == c->ctl && der == std::string(data.begin(), data.end()));
  if (!b) return;
  auto again = common::catalog::Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
  fuzz::Check(again.has_value() && again->ctl == b->ctl);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  CatalogFile(std::span<const uint8_t>(data, size));
  CatalogBer(std::span<const uint8_t>(data, size));
  return 0;
}

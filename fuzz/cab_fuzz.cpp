// Fuzz entry point for cabinet headers. Any input must give a value or an error;
// what parses must survive what the signing road does with it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/cab/cab.h"
#include "fuzz/fuzz_util.h"

namespace {

void Cabinet(std::span<const uint8_t> data) {
  auto l = common::cab::ParseHeader(data, data.size());
  if (!l) return;
  fuzz::Check(l->header.offset_files == l->head.size());
  const std::string head = common::cab::SignedHead(*l, 8);
  fuzz::Check(head.size() == l->head.size() + l->Shift());
  common::cab::Hasher h(*l, EVP_sha256());
  fuzz::Check(h.Update(0, data).has_value());
  fuzz::Check(h.Final().has_value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Cabinet(std::span<const uint8_t>(data, size));
  return 0;
}

// Fuzz entry point for the members of a catalog's trust list. Any input must give a value or an error;
// what reads must be written back by the catalog writer and read again the same.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>

#include "common/catalog/catalog.h"
#include "common/catalog/members.h"
#include "fuzz/fuzz_util.h"

namespace {

void Members(std::span<const uint8_t> data) {
  auto c = common::catalog::Parse(data);
  if (!c) return;
  auto members = common::catalog::Members(*c);
  if (!members) return;
  for (const auto& m : *members) (void)common::catalog::FileName(m);
  const std::string id(16, '\x01');
  auto again = common::catalog::BuildEntries(*members, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(id.data()), id.size()),
                                             std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  fuzz::Check(again.has_value());
  auto reparsed = common::catalog::Parse(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(again->data()), again->size()));
  fuzz::Check(reparsed.has_value());
  auto back = common::catalog::Members(*reparsed);
  fuzz::Check(back.has_value() && back->size() == members->size());
  for (size_t i = 0; i < back->size(); ++i) {
    fuzz::Check((*back)[i].identifier == (*members)[i].identifier);
    fuzz::Check((*back)[i].digest == (*members)[i].digest);
    fuzz::Check((*back)[i].attributes.size() == (*members)[i].attributes.size());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Members(std::span<const uint8_t>(data, size));
  return 0;
}

// Seeds for the catalog target: catalogs of zero and two members, in DER and with indefinite lengths.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"
#include "tests/support/format_fixtures.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  // The fixed identifier and time give the builder the same input on every run.
  const std::vector<uint8_t> id(16, 0x11);
  const std::chrono::sys_seconds t(std::chrono::seconds(1700000000));
  // Member digests are 20 bytes, the length of SHA-1.
  for (const auto& members : {std::vector<common::catalog::Member>{},
                              std::vector<common::catalog::Member>{{"a.exe", std::string(20, 'a')},
                                                                   {"b.dll", std::string(20, 'b')}}}) {
    auto c = common::catalog::Build(members, id, t);
    // A failed build skips both encodings of that catalog, so the result holds four seeds at most,
    // each DER form directly followed by its indefinite-length form.
    if (!c) continue;
    seeds.emplace_back(c->begin(), c->end());
    const std::string ber = testsupport::IndefiniteLengths(*c);
    seeds.emplace_back(ber.begin(), ber.end());
  }
  return seeds;
}

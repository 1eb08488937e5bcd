// Seeds for the catalog target: catalogs of zero and two members.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "common/catalog/catalog.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  const std::vector<uint8_t> id(16, 0x11);
  const std::chrono::sys_seconds t(std::chrono::seconds(1700000000));
  for (const auto& members : {std::vector<common::catalog::Member>{},
                              std::vector<common::catalog::Member>{{"a.exe", std::string(20, 'a')},
                                                                   {"b.dll", std::string(20, 'b')}}}) {
    auto c = common::catalog::Build(members, id, t);
    if (c) seeds.emplace_back(c->begin(), c->end());
  }
  return seeds;
}

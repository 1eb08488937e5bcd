// Seeds for the lying-module target: scripts of plain answers (success, small lengths) for each operation.
#include <cstdint>
#include <random>
#include <vector>

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  std::mt19937 rng(7);
  for (uint8_t op = 0; op < 7; ++op) {
    std::vector<uint8_t> s;
    for (int k = 0; k < 8; ++k) {
      s.push_back(op);
      for (int i = 0; i < 24; ++i) s.push_back(static_cast<uint8_t>(rng() % 40));  // codes OK, small values
    }
    seeds.push_back(std::move(s));
  }
  return seeds;
}

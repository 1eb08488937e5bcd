/*
 * Shuffles a 256-byte permutation with the key, then XORs a copy of the data with bytes drawn from
 * it.
 */
#include "common/rc4.h"

#include <array>
#include <utility>

namespace common {

std::string Rc4(std::string_view key, std::string_view data) {
  std::array<unsigned char, 256> s;
  for (int i = 0; i < 256; ++i) s[i] = static_cast<unsigned char>(i);
  // The remainder by key.size() needs at least one byte; without a key the permutation stays in
  // ascending order.
  if (!key.empty()) {
    unsigned j = 0;
    for (unsigned i = 0; i < 256; ++i) {
      j = (j + s[i] + static_cast<unsigned char>(key[i % key.size()])) & 0xFF;
      std::swap(s[i], s[j]);
    }
  }
  std::string out(data);
  unsigned i = 0, j = 0;
  for (char& c : out) {
    i = (i + 1) & 0xFF;
    j = (j + s[i]) & 0xFF;
    std::swap(s[i], s[j]);
    c = static_cast<char>(static_cast<unsigned char>(c) ^ s[(s[i] + s[j]) & 0xFF]);
  }
  return out;
}

}  // namespace common

#pragma once
// Lower-case hexadecimal text of bytes.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

inline std::string HexLower(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 0x0f]);
  }
  return out;
}

inline std::string HexLower(std::string_view data) {
  return HexLower(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

}  // namespace common

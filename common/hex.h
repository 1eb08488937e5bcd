#pragma once
// Hexadecimal text of bytes: the one encoder every module uses.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace common {

inline std::string HexEncode(std::string_view data, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (unsigned char c : data) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

inline std::string_view AsChars(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

inline std::string HexLower(std::string_view data) { return HexEncode(data, false); }
inline std::string HexLower(std::span<const uint8_t> data) { return HexEncode(AsChars(data), false); }
inline std::string HexUpper(std::string_view data) { return HexEncode(data, true); }
inline std::string HexUpper(std::span<const uint8_t> data) { return HexEncode(AsChars(data), true); }

}  // namespace common

#pragma once
// Hexadecimal text of bytes: the one encoder every module uses.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace common {

// Writes the 2 * data.size() digits of `data` at `out` (for text built in place: a streamed request body).
inline void HexEncodeTo(std::string_view data, char* out, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  for (unsigned char c : data) {
    *out++ = digits[c >> 4];
    *out++ = digits[c & 15];
  }
}

inline std::string HexEncode(std::string_view data, bool upper) {
  std::string out(data.size() * 2, '\0');
  HexEncodeTo(data, out.data(), upper);
  return out;
}

inline std::string_view AsChars(std::span<const uint8_t> data) {
  return {reinterpret_cast<const char*>(data.data()), data.size()};
}

inline std::string HexLower(std::string_view data) { return HexEncode(data, false); }
inline std::string HexLower(std::span<const uint8_t> data) { return HexEncode(AsChars(data), false); }
inline std::string HexUpper(std::string_view data) { return HexEncode(data, true); }
inline std::string HexUpper(std::span<const uint8_t> data) { return HexEncode(AsChars(data), true); }

// The bytes of an even number of hexadecimal digits (either letter case); none for any other text.
inline std::optional<std::string> HexDecode(std::string_view hex) {
  if (hex.size() % 2) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out(hex.size() / 2, '\0');
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = nibble(hex[2 * i]), lo = nibble(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return out;
}

}  // namespace common

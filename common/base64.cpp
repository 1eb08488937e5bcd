/*
 * Turns bytes into base64 text and back, by way of 24-bit groups. The encoder packs three bytes
 * and emits four indexes into the alphabet; the decoder maps symbols back to 6-bit values and
 * gathers four of them before it emits three bytes. Both then finish a short last group on its
 * own.
 */
#include "common/base64.h"

namespace common {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string Base64Encode(std::span<const uint8_t> data) {
  std::string out;
  // Rounded up to whole groups: 4 bytes need (4 + 2) / 3 * 4 = 8 symbols.
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    uint32_t v = (uint32_t{data[i]} << 16) | (uint32_t{data[i + 1]} << 8) | data[i + 2];
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // The missing low bytes count as zero: a lone 0x4D gives 0x4D0000, so indexes 19 and 16, "TQ==".
  if (size_t rest = data.size() - i; rest > 0) {
    uint32_t v = uint32_t{data[i]} << 16;
    if (rest == 2) v |= uint32_t{data[i + 1]} << 8;
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view text) {
  std::vector<uint8_t> out;
  out.reserve(text.size() / 4 * 3);
  uint32_t acc = 0;
  int group = 0;  // symbols in the current 4-symbol group
  int pad = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // One symbol carries 6 bits, less than a byte, so padding needs at least two before it.
      // After a full group the count is back at 0 and "=" is refused too.
      if (group < 2) return Failf("illegal base64 data at input byte {}", i);
      ++pad;
      if (group + pad > 4) return Failf("illegal base64 data at input byte {}", i);
      continue;
    }
    int v = Value(c);
    if (v < 0 || pad > 0) return Failf("illegal base64 data at input byte {}", i);
    acc = (acc << 6) | static_cast<uint32_t>(v);
    if (++group == 4) {
      out.push_back(static_cast<uint8_t>(acc >> 16));
      out.push_back(static_cast<uint8_t>(acc >> 8));
      out.push_back(static_cast<uint8_t>(acc));
      acc = 0;
      group = 0;
    }
  }
  // Padding may be missing but not incomplete: "TQ" passes, "TQ=" fails with 2 + 1 = 3.
  if (pad > 0 && group + pad != 4) return Fail("illegal base64 data: bad padding");
  if (group == 1) return Fail("illegal base64 data: truncated");
  if (group == 2) {
    // Two symbols hold 12 bits, of which the upper 8 are the byte: for "TQ", 0x4D0 >> 4 = 0x4D.
    out.push_back(static_cast<uint8_t>(acc >> 4));
  } else if (group == 3) {
    out.push_back(static_cast<uint8_t>(acc >> 10));
    out.push_back(static_cast<uint8_t>(acc >> 2));
  }
  return out;
}

}  // namespace common

// Fuzz target for the escaping of outside text (file names, programs' and servers' texts) in dastrin's log
// lines: whatever the bytes, the line is well-formed UTF-8 holding no C0 control, DEL, C1 control, line or
// paragraph separator or bidirectional control, and reads back to exactly the input.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/strings.h"
#include "fuzz/fuzz_util.h"

namespace {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// `n` hex (base 16) or octal (base 8) digits of `s` at `at`; -1 when they are not there.
long Digits(std::string_view s, size_t at, size_t n, int base) {
  if (at + n > s.size()) return -1;
  long v = 0;
  for (size_t k = 0; k < n; ++k) {
    const int d = HexDigit(s[at + k]);
    if (d < 0 || d >= base) return -1;
    v = v * base + d;
  }
  return v;
}

// The input back from an escaped line; the escapes are exactly those EscapeControls writes.
bool Unescape(std::string_view s, std::string& out) {
  for (size_t i = 0; i < s.size();) {
    if (s[i] != '\\') {
      out.push_back(s[i++]);
      continue;
    }
    if (i + 1 >= s.size()) return false;
    const char kind = s[i + 1];
    long v;
    switch (kind) {
      case '\\': out.push_back('\\'); i += 2; continue;
      case 'n': out.push_back('\n'); i += 2; continue;
      case 'r': out.push_back('\r'); i += 2; continue;
      case 't': out.push_back('\t'); i += 2; continue;
      case 'x':
        if ((v = Digits(s, i + 2, 2, 16)) < 0x80) return false;
        out.push_back(static_cast<char>(v));
        i += 4;
        continue;
      case 'u':
        if ((v = Digits(s, i + 2, 4, 16)) < 0) return false;
        common::AppendUtf8(out, static_cast<char32_t>(v));
        i += 6;
        continue;
      default:
        if ((v = Digits(s, i + 1, 3, 8)) < 0 || v > 0x7F) return false;
        out.push_back(static_cast<char>(v));
        i += 4;
        continue;
    }
  }
  return true;
}

// Whether `line` (well-formed UTF-8) holds a character the log must not carry raw.
bool HoldsARawControl(std::string_view line) {
  for (size_t i = 0; i < line.size();) {
    const auto b = static_cast<uint8_t>(line[i]);
    const size_t n = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    char32_t cp = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    for (size_t k = 1; k < n; ++k) cp = cp << 6 | (static_cast<uint8_t>(line[i + k]) & 0x3F);
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
        (cp >= 0x2028 && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069))
      return true;
    i += n;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const std::string line = common::EscapeControls(in);
  fuzz::Check(common::IsValidUtf8(line));
  fuzz::Check(!HoldsARawControl(line));
  std::string back;
  fuzz::Check(Unescape(line, back) && back == in);
  return 0;
}

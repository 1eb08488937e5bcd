#pragma once
// Small text helpers shared by every module.
#include <string>
#include <string_view>

namespace common {

// ASCII lower case; bytes outside A-Z (UTF-8 included) stay as they are, whatever the locale.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace common

#pragma once
// Base64 of RFC 4648 (standard alphabet, "=" padding), as timestamp authorities and PEM use it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common {

// One line, padded, no line breaks.
std::string Base64Encode(std::span<const uint8_t> data);
inline std::string Base64Encode(std::string_view data) {
  return Base64Encode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

// Decodes standard base64; CR and LF anywhere are skipped. Padding is optional at the very end only;
// any other character, misplaced padding or a dangling 6-bit group is an error.
Result<std::vector<uint8_t>> Base64Decode(std::string_view text);

}  // namespace common

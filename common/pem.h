#pragma once
// PEM blocks (RFC 7468): writing with 64-character lines, and reading one block after another the way
// Go's encoding/pem does (text around blocks ignored, a block whose body does not decode skipped).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace common::pem {

struct Block {
  std::string type;  // "CERTIFICATE", "PKCS7", ...
  std::vector<uint8_t> bytes;
};

std::string Encode(std::string_view type, std::span<const uint8_t> der);
inline std::string Encode(std::string_view type, std::string_view der) {
  return Encode(type, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(der.data()), der.size()));
}

// The first block of `text`; `rest` (when given) gets the text after it. None when no block is left.
std::optional<Block> Decode(std::string_view text, std::string_view* rest = nullptr);

}  // namespace common::pem

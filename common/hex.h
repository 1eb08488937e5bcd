#pragma once
// Lower-case hexadecimal text of bytes (the ASN.1 core's Hex, for callers holding strings or spans).
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/asn1/asn1.h"

namespace common {

inline std::string HexLower(std::span<const uint8_t> data) { return asn1::Hex(data); }
inline std::string HexLower(std::string_view data) { return asn1::Hex(asn1::View(data)); }

}  // namespace common

#pragma once
// PEM texts of the issuing CAs that FixCertChain adds to chains returned by the signing platform, in table
// order. Each row's key identifier is read from its first certificate at start.
#include <array>
#include <string_view>

namespace talvex::utils {

inline constexpr std::array<std::string_view, 0> kIssuerCertPems = {};

}  // namespace talvex::utils

/*
 * Maps the two enumerations to their names; certificate sources use one table for both directions,
 * so the two lookups cannot drift apart.
 */
#include "dastrin/foundation/api_enums.h"

#include <array>
#include <utility>

namespace dastrin::api {

namespace {
constexpr std::array<std::pair<CertSource, std::string_view>, 6> kSources{{
    {CertSource::All, "All"},
    {CertSource::Local, "Local"},
    {CertSource::Mirelle, "Mirelle"},
    {CertSource::Pellion, "Pellion"},
    {CertSource::Share, "Share"},
    {CertSource::Other, "Other"},
}};
}  // namespace

std::string_view CertSourceName(CertSource s) {
  for (const auto& [v, n] : kSources)
    if (v == s) return n;
  return "";
}

// The match is exact, case included: "Local" gives CertSource::Local, "local" gives nullopt.
std::optional<CertSource> CertSourceFromName(std::string_view name) {
  for (const auto& [v, n] : kSources)
    if (n == name) return v;
  return std::nullopt;
}

std::string_view TimestampTypeName(TimestampType t) {
  switch (t) {
    case TimestampType::Default: return "Default";
    case TimestampType::Custom: return "Custom";
  }
  // Reached for a number cast to the enumeration without a name, such as 2.
  return "";
}

}  // namespace dastrin::api

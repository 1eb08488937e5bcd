#pragma once
// Built-in data of the service: the timestamp-server table, the default file-name filter of sign
// rules and the two code-signing test PFX files.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dastrin::config {

struct TimestampServer {
  std::string Name;
  std::string URL;         // legacy Authenticode requests
  std::string RFC3161URL;  // RFC 3161 requests
  bool operator==(const TimestampServer&) const = default;
};

// The six built-in rows, in table order.
const std::vector<TimestampServer>& TimestampServers();
// Their names in table order ("Orvalmark" first): the list offered to the user.
const std::vector<std::string>& TimestampServerNames();

struct TimestampLookup {
  std::optional<TimestampServer> server;  // none with found: sign without a timestamp
  bool found = false;                     // false: the name is unknown
};

// A built-in name (exact, case-sensitive), the empty name (no timestamp), or "authenticodeURL,rfc3161URL"
// (exactly one comma; a "Custom" server, pieces neither trimmed nor checked). Anything else is not found.
TimestampLookup GetTimestampByName(std::string_view name);

inline constexpr std::string_view DefaultFileExts = "*.exe;*.dll;*.ocx;*.sys;*.cat;*.cab;*.msi;*.mui;*.bin;";

// The built-in test PFX files (DER), generated at build time, and the password protecting both.
// The password is a build setting (DASTRIN_TEST_CERT_PASSWORD).
std::span<const uint8_t> OrvalmarkSHA1Test();
std::span<const uint8_t> OrvalmarkSHA2Test();
std::string_view TestCertPassword();

}  // namespace dastrin::config

/*
 * Holds the built-in timestamp servers and resolves a name or a pair of URLs to one. The table and
 * the name list are each built once on first use and then stay constant, and the names are derived
 * from the table so that their orders agree.
 */
#include "dastrin/foundation/timestamp.h"

namespace dastrin::config {

const std::vector<TimestampServer>& TimestampServers() {
  static const std::vector<TimestampServer> table = {
      {"Orvalmark", "http://timestamp.orvalmark.com/authenticode", "http://timestamp.orvalmark.com/rfc3161"},
      {"DigiCert", "http://timestamp.digicert.com", "http://timestamp.digicert.com"},
      {"GlobalSign", "http://timestamp.globalsign.com/scripts/timstamp.dll",
       "http://timestamp.globalsign.com/?signature=sha2"},
      {"Entrust", "http://timestamp.entrust.net/TSS/AuthenticodeTS", "http://timestamp.entrust.net/TSS/RFC3161sha2TS"},
      {"Comodo", "http://timestamp.comodoca.com/authenticode", "http://timestamp.comodoca.com/"},
      {"GoDaddy", "http://tsa.starfieldtech.com", "http://tsa.starfieldtech.com"},
  };
  return table;
}

const std::vector<std::string>& TimestampServerNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> n;
    for (const auto& s : TimestampServers()) n.push_back(s.Name);
    return n;
  }();
  return names;
}

// Built-in names are tried first, and the result holds its own copy of the row.
TimestampLookup GetTimestampByName(std::string_view name) {
  for (const auto& s : TimestampServers())
    if (s.Name == name) return {s, true};
  if (name.empty()) return {std::nullopt, true};
  size_t comma = name.find(',');
  if (comma != std::string_view::npos && name.find(',', comma + 1) == std::string_view::npos)
    return {TimestampServer{"Custom", std::string(name.substr(0, comma)), std::string(name.substr(comma + 1))}, true};
  return {std::nullopt, false};
}

}  // namespace dastrin::config

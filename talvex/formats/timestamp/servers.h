#pragma once
// talvex's timestamp servers: the built-in table, its lookup by name, and the client settings the
// `timestamp` command uses. The protocol itself is common/tsp.
//
// Environment (read on every call, so tests and the demo never reach the network):
//   TALVEX_TSA_SERVERS  "Name=legacyURL,rfc3161URL;Name2=..." replaces those rows' addresses
//   TALVEX_TSA_CAFILE   a PEM file of timestamp authorities' roots trusted besides the system's CA bundle
//   TALVEX_TSA_TIMEOUT  seconds allowed per exchange with one server (default 30)
#include <string>
#include <string_view>
#include <vector>

#include "common/tsp/client.h"

namespace talvex::timestamp {

struct TimestampServer {
  std::string Name;
  std::string URL;         // legacy Authenticode endpoint
  std::string RFC3161Url;  // RFC 3161 endpoint
  bool operator==(const TimestampServer&) const = default;
};

// The six rows, "Orvalmark" (the default) first, with TALVEX_TSA_SERVERS applied.
std::vector<TimestampServer> TimestampServers();

struct ServerLists {
  std::vector<std::string> Legacy;   // legacy Authenticode URLs
  std::vector<std::string> RFC3161;  // RFC 3161 URLs
};

// "legacyURL,rfc3161URL" (exactly two pieces, the first starting http:// or https://) as they stand;
// otherwise comma-separated names, trimmed, any letter case, each match adding its row in the order given;
// nothing matched: row 0.
ServerLists GetTimestampByName(std::string_view spec);

// The client for a spec: its servers, a deadline per exchange, the trust from the environment, and
// failover warnings on standard error.
common::tsp::TimestampConfig ClientConfig(std::string_view spec);

}  // namespace talvex::timestamp

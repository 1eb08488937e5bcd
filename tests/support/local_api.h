#pragma once
// An independent client of dastrin's local API for tests: the user's tool tools/dastrin-call (`--calls`) on
// Debian's python3-grpcio, with stubs made from proto/ (so a test needs the dastrin-call target). Calls are
// JSON objects {"service", "method", "request"} with request fields by their proto names (or {"write", "text"}
// steps, see the tool); every reply comes back with all its fields, enumerations by name and 64-bit integers
// as text.
#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace testsupport {

struct ApiOutcome {
  std::string status;   // "OK", "UNKNOWN", ...
  std::string details;  // the status text
  std::vector<nlohmann::json> replies;
};

nlohmann::json ApiCall(const std::string& service, const std::string& method, nlohmann::json request = {});

// Makes the calls in order on one connection to `host_port`; throws when the client itself fails. The calls
// themselves end before `timeout` (a call still waiting then ends with DEADLINE_EXCEEDED), so a stuck call
// comes back with what it received instead of a killed client.
std::vector<ApiOutcome> CallLocalApi(const std::string& host_port, const std::vector<nlohmann::json>& calls,
                                     std::chrono::seconds timeout = std::chrono::seconds(180));

}  // namespace testsupport

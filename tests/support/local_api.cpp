#include "tests/support/local_api.h"

#include <cstdlib>
#include <stdexcept>

#include "common/process.h"

namespace testsupport {

nlohmann::json ApiCall(const std::string& service, const std::string& method, nlohmann::json request) {
  if (request.is_null()) request = nlohmann::json::object();
  return nlohmann::json{{"service", service}, {"method", method}, {"request", std::move(request)}};
}

std::vector<ApiOutcome> CallLocalApi(const std::string& host_port, const std::vector<nlohmann::json>& calls,
                                     std::chrono::seconds timeout) {
  const char* dir = std::getenv("SUITE_SOURCE_DIR");  // set by the test main
  if (!dir) throw std::runtime_error("SUITE_SOURCE_DIR is not set");
  const std::string src = dir;
  common::ProcessOptions o;
  o.timeout = timeout;
  auto r = common::RunProcess({"/usr/bin/python3", "-s", "-B", src + "/tests/support/local_api_calls.py", "--proto",
                               src + "/proto", "--server", host_port, nlohmann::json(calls).dump()},
                              o);
  if (!r || r->exit_code != 0) throw std::runtime_error("local API client: " + (r ? r->err : r.error().Message()));
  std::vector<ApiOutcome> out;
  for (const auto& j : nlohmann::json::parse(r->out))
    out.push_back({j["status"], j["details"], std::vector<nlohmann::json>(j["replies"].begin(), j["replies"].end())});
  return out;
}

}  // namespace testsupport

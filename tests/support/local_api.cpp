#include "tests/support/local_api.h"

#include <algorithm>
#include <stdexcept>

#include "common/process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

nlohmann::json ApiCall(const std::string& service, const std::string& method, nlohmann::json request) {
  if (request.is_null()) request = nlohmann::json::object();
  return nlohmann::json{{"service", service}, {"method", method}, {"request", std::move(request)}};
}

std::vector<ApiOutcome> CallLocalApi(const std::string& host_port, const std::vector<nlohmann::json>& calls,
                                     std::chrono::seconds timeout) {
  common::ProcessOptions o;
  o.timeout = timeout;
  // The calls end earlier (DEADLINE_EXCEEDED for one still waiting), so that what they received is printed
  // before this deadline ends the tool: a sixth earlier, at least 15 s for the tool's start under load.
  const auto calls_end = std::chrono::duration<double>(timeout - std::max(timeout / 6, std::chrono::seconds(15)));
  auto r = common::RunProcess({BinPath("dastrin-call").string(), "--addr", host_port, "--timeout",
                               std::to_string(calls_end.count()), "--calls", nlohmann::json(calls).dump()},
                              o);
  if (!r || r->exit_code != 0) throw std::runtime_error("dastrin-call --calls: " + (r ? r->err : r.error().Message()));
  std::vector<ApiOutcome> out;
  for (const auto& j : nlohmann::json::parse(r->out))
    out.push_back({j["status"], j["details"], std::vector<nlohmann::json>(j["replies"].begin(), j["replies"].end())});
  return out;
}

}  // namespace testsupport

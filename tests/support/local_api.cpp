#include "tests/support/local_api.h"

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
  auto r = common::RunProcess(
      {BinPath("dastrin-call").string(), "--addr", host_port, "--calls", nlohmann::json(calls).dump()}, o);
  if (!r || r->exit_code != 0) throw std::runtime_error("dastrin-call --calls: " + (r ? r->err : r.error().Message()));
  std::vector<ApiOutcome> out;
  for (const auto& j : nlohmann::json::parse(r->out))
    out.push_back({j["status"], j["details"], std::vector<nlohmann::json>(j["replies"].begin(), j["replies"].end())});
  return out;
}

}  // namespace testsupport

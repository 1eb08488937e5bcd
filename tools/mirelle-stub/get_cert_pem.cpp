// "/api/get_cert_pem" (form: timestamp, certhash, operator, authcode over the timestamp text, first): the PEM
// chain (leaf, intermediate) of the Apple signing identity, or {"err_code":-1,"err_msg":...} for a
// certificate hash it does not know or a refused operator.
//
// Test switch in the state folder: "cert-fault" holding "json" (err_code -1), "status" (500) or "nocert"
// (200 with a text that holds no certificate).
#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "tools/mirelle-stub/apple.h"
#include "tools/mirelle-stub/operator.h"

namespace mirelle_stub {
namespace {

void JsonError(httplib::Response& res, const std::string& why) {
  res.status = 200;
  res.set_content(nlohmann::json{{"err_code", -1}, {"err_msg", why}}.dump(), "application/json");
}

void Install(httplib::Server& server, State& state) {
  AppleSigner(state);
  server.Post("/api/get_cert_pem", [&state](const httplib::Request& req, httplib::Response& res) {
    auto get = [&](const char* k) { return req.get_param_value(k); };
    const std::string fault = stubkit::ReadStateText(state.dir / "cert-fault");
    if (fault == "status") return res.status = 500, res.set_content("backend unavailable", "text/plain");
    if (fault == "json") return JsonError(res, "certificate not available");
    if (fault == "nocert") return res.status = 200, res.set_content("<html>maintenance</html>", "text/html");
    if (get("first") != "true" || get("timestamp").empty() ||
        get("timestamp").find_first_not_of("0123456789") != std::string::npos)
      return JsonError(res, "bad request: timestamp and first are required");
    if (auto why = CheckAuthCode(state, get("operator"), get("timestamp"), get("authcode")); !why.empty())
      return JsonError(res, "operator authentication failed: " + why);
    const auto& id = AppleSigner(state);
    if (common::AsciiLower(get("certhash")) != common::AsciiLower(testpki::Sha1Thumbprint(id.cert.get())))
      return JsonError(res, "unknown certificate: " + get("certhash"));
    res.status = 200;
    res.set_content(testpki::CertPem(id.cert.get()) + testpki::CertPem(state.pki.ca.cert.get()), "text/plain");
  });
}

RegisterRoutes reg(Install);

}  // namespace
}  // namespace mirelle_stub

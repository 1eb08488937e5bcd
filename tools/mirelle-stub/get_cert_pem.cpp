// "/api/get_cert_pem" in its two forms:
//  - Mach-O (talvex; form: timestamp, certhash, operator, authcode over the timestamp text, first=true): the PEM
//    chain (leaf, intermediate) of the Apple signing identity, or {"err_code":-1,"err_msg":...} for a
//    certificate hash it does not know or a refused operator.
//  - Certificate list (dastrin; form keys ascending: authcode, cert_hash, first=1, need_cert_source=true,
//    operator, timestamp): {"err_code":0,"err_msg":"","data":[{"type":"soft","pem":...,"hash":...}]} with the
//    signing certificate, for an operator whose name, thumbprint and authentication code all match.
//
// Test switch in the state folder: "cert-fault" holding
//   "json"    err_code -1 (both forms)
//   "status"  500: a text body (Mach-O form), a JSON error err_code 1 (list form)
//   "nocert"  200 without a certificate: a text (Mach-O form); list entries holding a private key and no PEM
//             besides the signer (list form)
//   "badcert" a list entry whose CERTIFICATE block does not parse
//   "slow"    the list answer after 10 s
//   "huge"    a list answer of 20 MiB
#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "common/strings.h"
#include "tools/mirelle-stub/apple.h"
#include "tools/mirelle-stub/operator.h"

namespace mirelle_stub {
namespace {

using json = nlohmann::json;

void JsonError(httplib::Response& res, const std::string& why, int status = 200, int code = -1) {
  res.status = status;
  res.set_content(json{{"err_code", code}, {"err_msg", why}}.dump(), "application/json");
}

void AppleChain(State& state, const httplib::Request& req, httplib::Response& res, const std::string& fault) {
  auto get = [&](const char* k) { return req.get_param_value(k); };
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
}

void CertList(State& state, const httplib::Request& req, httplib::Response& res, const std::string& fault) {
  auto get = [&](const char* k) { return req.get_param_value(k); };
  static const std::vector<std::string> kFields = {"authcode",  "cert_hash", "first",
                                                   "need_cert_source", "operator", "timestamp"};
  if (!req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
    return JsonError(res, "the form must be application/x-www-form-urlencoded");
  if (const auto keys = FormKeys(req); keys != kFields) {
    std::string got;
    for (const auto& k : keys) got += (got.empty() ? "" : ",") + k;
    return JsonError(res, "form fields must be authcode,cert_hash,first,need_cert_source,operator,timestamp in this "
                          "order; got " + got);
  }
  if (get("first") != "1") return JsonError(res, "first must be 1");
  if (get("need_cert_source") != "true") return JsonError(res, "need_cert_source must be true");
  const std::string op = get("operator");
  const std::string hash = get("cert_hash");
  const std::string known = OperatorThumbprint(state, op);
  if (known.empty()) return JsonError(res, "unknown operator: " + op);
  if (hash != known) return JsonError(res, "cert_hash is not the operator's certificate: " + hash);
  if (auto why = CheckTimestamp(get("timestamp")); !why.empty()) return JsonError(res, why);
  if (auto why = CheckAuthCode(state, op, get("timestamp"), get("authcode")); !why.empty())
    return JsonError(res, "operator authentication failed: " + why);

  if (fault == "json") return JsonError(res, "certificate not available");
  if (fault == "status") return JsonError(res, "backend unavailable", 500, 1);
  if (fault == "slow") std::this_thread::sleep_for(std::chrono::seconds(10));
  const auto& signer = state.pki.signer;
  json data = json::array();
  if (fault == "nocert") {
    data.push_back({{"type", "soft"}, {"pem", testpki::KeyPem(state.pki.tsa.key.get())}, {"hash", ""}});
    data.push_back({{"type", "hard"}, {"pem", "no certificate here"}, {"hash", ""}});
  }
  if (fault == "badcert")
    data.push_back({{"type", "soft"}, {"pem", "-----BEGIN CERTIFICATE-----\nMIIBAAAA\n-----END CERTIFICATE-----\n"}});
  data.push_back({{"type", "soft"}, {"pem", testpki::CertPem(signer.cert.get())},
                  {"hash", testpki::Sha1Thumbprint(signer.cert.get())}});
  if (fault == "huge") data.push_back({{"type", "filler"}, {"pem", std::string(20 << 20, 'x')}});
  res.status = 200;
  res.set_content(json{{"err_code", 0}, {"err_msg", ""}, {"data", data}}.dump(), "application/json");
}

void Install(httplib::Server& server, State& state) {
  AppleSigner(state);
  server.Post("/api/get_cert_pem", [&state](const httplib::Request& req, httplib::Response& res) {
    const std::string fault = stubkit::ReadStateText(state.dir / "cert-fault");
    if (req.has_param("need_cert_source") || req.has_param("cert_hash")) return CertList(state, req, res, fault);
    AppleChain(state, req, res, fault);
  });
}

RegisterRoutes reg(Install);

}  // namespace
}  // namespace mirelle_stub

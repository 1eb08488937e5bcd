// Operator routes of the mirelle stand-in; see operator.h.
#include "tools/mirelle-stub/operator.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <mutex>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "tests/support/testpki.h"

namespace mirelle_stub {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// How far a test request's timestamp may lie from the stub's clock.
constexpr int64_t kMaxSkewSeconds = 300;

// CheckAuthCode and OperatorThumbprint take this lock themselves, and std::mutex is not recursive,
// so neither may be called while it is held.
std::mutex g_mu;  // guards the issuer and the record file

fs::path RecordPath(const State& s) { return s.dir / "operators.json"; }

// A missing file, a syntax error (the last argument turns exceptions off, giving a discarded
// value) and a document that is not an array all come back as an empty array, so callers can
// iterate without checks. The caller holds g_mu.
json LoadRecords(const State& s) {
  auto text = common::ReadFile(RecordPath(s));
  if (!text) return json::array();
  auto j = json::parse(*text, nullptr, false);
  return j.is_array() ? j : json::array();
}

// Needs g_mu held by the caller, or two first installations could each write an issuer. Both files
// must exist for the pair to be loaded; if either is absent, a new key and certificate replace
// both.
testpki::Identity LoadOrCreateIssuer(const State& s) {
  auto cert = s.dir / "operator-issuer.pem";
  auto key = s.dir / "operator-issuer.key";
  if (fs::exists(cert) && fs::exists(key)) {
    return {testpki::LoadKeyPem(stubkit::ReadStateText(key)), testpki::LoadCertPem(stubkit::ReadStateText(cert))};
  }
  testpki::Identity id;
  id.key = testpki::GenerateRsa();
  // A path length of 0 lets this CA sign end-entity certificates but no further CA.
  id.cert = testpki::Issue({.common_name = "talvex Operator Issuing CA", .is_ca = true, .path_len = 0}, id.key.get(),
                           s.pki.operator_ca.cert.get(), s.pki.operator_ca.key.get());
  // The key goes first: a stop between the two writes leaves no certificate beside it, and the
  // next call then makes a new pair.
  common::WriteFileAtomic(key, testpki::KeyPem(id.key.get()), 0600).value();
  common::WriteFileAtomic(cert, testpki::CertPem(id.cert.get())).value();
  return id;
}

// The sizes must match first, because CRYPTO_memcmp reads a.size() bytes from both buffers; its
// running time does not depend on where they differ.
bool SameSecret(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

void Reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain; charset=utf-8");
}

void GenOperateCert(State& state, const httplib::Request& req, httplib::Response& res) {
  const std::string token = req.get_param_value("token");
  // An empty stored token is refused outright, since a request without a token would otherwise
  // equal it.
  if (state.install_token.empty() || !SameSecret(token, state.install_token)) {
    return Reply(res, 400, "invalid install token");
  }
  const std::string pem = req.get_param_value("csr");
  // The BIO reads straight from pem without copying, so pem has to outlive it.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> csr(PEM_read_bio_X509_REQ(bio.get(), nullptr, nullptr, nullptr),
                                                          X509_REQ_free);
  if (!csr) return Reply(res, 400, "bad certificate request");
  // A borrowed pointer that csr owns; csr must stay alive until the certificate has been issued
  // from it.
  EVP_PKEY* pub = X509_REQ_get0_pubkey(csr.get());
  // The request is signed with its own key, which proves that the sender holds the private half.
  // The call returns 0 for a mismatch and may be negative on an error, hence the test against 1.
  if (!pub || X509_REQ_verify(csr.get(), pub) != 1) return Reply(res, 400, "certificate request signature invalid");
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA || EVP_PKEY_get_bits(pub) < 2048) {
    return Reply(res, 400, "operator key must be RSA of at least 2048 bits");
  }

  // Held to the end, so that counting the records, choosing the name and saving form one step;
  // otherwise two requests could both be given the same name.
  std::lock_guard lock(g_mu);
  auto issuer = LoadOrCreateIssuer(state);
  json records = LoadRecords(state);
  // With two records on file the next operator is Op3. The numbering relies on records being
  // appended and not removed.
  std::string name = "Op" + std::to_string(records.size() + 1);
  // Valid from a minute ago, so a client whose clock runs slightly behind can use it at once, and
  // for 365 days from now.
  auto cert = testpki::Issue({.common_name = name, .organization = "mirelle operators", .eku = {"clientAuth"},
                              .not_before_offset = -60, .not_after_offset = 365L * 86400},
                             pub, issuer.cert.get(), issuer.key.get());
  // CheckAuthCode later verifies against "cert", and OperatorThumbprint answers with "sha1";
  // renaming either key here breaks those lookups.
  records.push_back({{"name", name},
                     {"sha1", testpki::Sha1Thumbprint(cert.get())},
                     {"issued", std::chrono::duration_cast<std::chrono::seconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count()},
                     {"cert", testpki::CertPem(cert.get())}});
  // Saved before the certificate is sent: a client must not receive one whose operator
  // CheckAuthCode would call unknown.
  auto saved = common::WriteFileAtomic(RecordPath(state), records.dump(2) + "\n", 0600);
  if (!saved) return Reply(res, 500, "cannot record the operator: " + saved.error().Message());
  res.status = 200;
  res.set_content(testpki::CertDer(cert.get()), "application/pkix-cert");
}

// A missing field is an HTTP 400, but a failed check is still a 200 whose err_code tells the
// client. The code is verified only after the timestamp has passed, over its text exactly as sent.
void OperatorTest(State& state, const httplib::Request& req, httplib::Response& res) {
  for (const char* f : {"authcode", "operator", "timestamp"}) {
    if (!req.has_param(f)) return Reply(res, 400, std::string("missing form field ") + f);
  }
  const std::string ts = req.get_param_value("timestamp");
  json out;
  std::string why = CheckTimestamp(ts);
  if (why.empty()) why = CheckAuthCode(state, req.get_param_value("operator"), ts, req.get_param_value("authcode"));
  if (why.empty()) {
    out = {{"err_code", 0}, {"err_msg", "ok"}};
  } else {
    out = {{"err_code", 10401}, {"err_msg", "operator authentication failed: " + why}};
  }
  res.status = 200;
  res.set_content(out.dump(), "application/json");
}

// Clears *ok for an odd length or a character outside 0-9a-f: "0a" gives the byte 0x0a, "0A" is
// refused. Empty input counts as good and gives an empty string, so callers must test for that
// themselves.
std::string Unhex(std::string_view hex, bool* ok) {
  std::string out;
  *ok = hex.size() % 2 == 0;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;  // lower case only, as the client writes it
  };
  for (size_t i = 0; *ok && i < hex.size(); i += 2) {
    int hi = nibble(hex[i]), lo = nibble(hex[i + 1]);
    if (hi < 0 || lo < 0) *ok = false;
    else out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

// Runs during static initialisation and only queues the lambda; main calls it later with its own
// State, which the handlers keep by reference and which must therefore outlive the server.
RegisterRoutes g_routes([](httplib::Server& server, State& state) {
  server.Post("/api/gen_operate_cert",
              [&state](const httplib::Request& req, httplib::Response& res) { GenOperateCert(state, req, res); });
  server.Post("/api/operator/test",
              [&state](const httplib::Request& req, httplib::Response& res) { OperatorTest(state, req, res); });
});

}  // namespace

std::string CheckTimestamp(std::string_view timestamp) {
  const std::string ts(timestamp);
  char* end = nullptr;
  const long long t = std::strtoll(ts.c_str(), &end, 10);
  const long long now =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // The digit scan also refuses what strtoll accepts, such as a leading blank or sign, and an
  // embedded U+0000, at which strtoll would simply stop.
  if (ts.empty() || *end != '\0' || ts.find_first_not_of("0123456789") != std::string::npos)
    return "timestamp is not a number";
  // Both limits are inclusive: at clock 1000, 700 and 1300 pass, 699 and 1301 do not. A number too
  // large for strtoll saturates and is refused here.
  if (t < now - kMaxSkewSeconds || t > now + kMaxSkewSeconds) return "timestamp too far from the server's clock";
  return {};
}

std::string OperatorThumbprint(const State& state, std::string_view operator_name) {
  std::lock_guard lock(g_mu);
  for (const auto& r : LoadRecords(state))
    if (r.value("name", "") == operator_name) return r.value("sha1", "");
  return {};
}

std::string CheckAuthCode(const State& state, std::string_view operator_name, std::string_view payload,
                          std::string_view authcode) {
  // Just one trailing U+0000 is dropped: "Op1" followed by one becomes "Op1", while a second would
  // stay and make the name unknown.
  if (!operator_name.empty() && operator_name.back() == '\0') operator_name.remove_suffix(1);
  if (operator_name.empty()) return "no operator name";
  std::string pem;
  {
    // The lock covers only the lookup; the certificate text is copied out, so the slower signature
    // check does not hold up other requests.
    std::lock_guard lock(g_mu);
    for (const auto& r : LoadRecords(state)) {
      if (r.value("name", "") == operator_name) pem = r.value("cert", "");
    }
  }
  if (pem.empty()) return "unknown operator";
  bool ok = false;
  std::string sig = Unhex(authcode, &ok);
  if (!ok || sig.empty()) return "authentication code is not lower-case hexadecimal";
  std::reverse(sig.begin(), sig.end());  // the client sends the least significant byte first
  auto cert = testpki::LoadCertPem(pem);
  if (!cert) return "operator record damaged";
  EVP_PKEY* key = X509_get0_pubkey(cert.get());
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // An RSA key uses PKCS#1 v1.5 padding here by default. Any result but 1, whether mismatch or
  // error, counts as a refusal.
  if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key) != 1 ||
      EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(payload.data()), payload.size()) != 1) {
    // OpenSSL leaves the failure in this thread's error queue, where a later, unrelated call could
    // pick it up.
    ERR_clear_error();
    return "signature does not verify";
  }
  // Negative means that the end date is not later than now. Checked last, so an expired operator
  // with a bad signature is told about the signature.
  if (X509_cmp_current_time(X509_get0_notAfter(cert.get())) < 0) return "operator certificate expired";
  return {};
}

}  // namespace mirelle_stub

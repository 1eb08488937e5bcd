// tsa-stub: a timestamp authority for the tests and the demo, on the test responder of tests/support/tsa.h.
//   POST /rfc3161       RFC 3161 (application/timestamp-query -> application/timestamp-reply)
//   POST /authenticode  legacy Authenticode (base64 request -> base64 PKCS#7 counter-signature)
// State folder: its PKI (stubkit), tsa-root.pem (the anchor clients must trust), and `requests`, one line
// "<route> <count>" per route, rewritten after every request so tests can tell which server was asked.
//
// Test switch, read on every request: the file `tsa-fault` holding one word.
//   rejection      RFC 3161 status 2 (rejection, failure info badAlg); legacy: HTTP 403
//   garbage        200 with a body that is no reply at all
//   wrong-nonce    a token for another nonce (legacy has none: a counter-signature over other data)
//   wrong-imprint  a token over another imprint (legacy: a counter-signature over other data)
//   untrusted      signed by a timestamp key outside tsa-root.pem
//   slow           the reply waits 30 s (clients are expected to give up first)
//   http-500       500 with a body holding control characters, as a hostile server might send
//   ber            not a fault: legacy replies in BER with indefinite lengths
//   plain-cert     tokens signed with a certificate under tsa-root.pem whose timeStamping usage is not
//                  critical, as some authorities' are: what a legacy counter-signer may have, RFC 3161 not
//
// Requests are checked more strictly than real authorities do (a nonce, legacy base64 on one line), so the
// suite's own requests keep their form. dastrin's speed-test probes (dastrin/services/speed_probe.h) are fixed
// requests that carry no nonce and wrap their base64: they are answered as real authorities answer them.
#include <openssl/ts.h>

#include <algorithm>
#include <array>
#include <span>

#include <chrono>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>

#include "common/last_catch.h"
#include "common/asn1/asn1.h"
#include "common/base64.h"
#include "dastrin/services/speed_probe.h"
#include "tests/support/tsa.h"
#include "tools/stubkit/stubkit.h"

namespace {

namespace fs = std::filesystem;
using testtsa::Bytes;

struct State {
  fs::path dir;
  testpki::Identity tsa;
  std::mutex mu;
  std::map<std::string, size_t> counts;
  std::optional<testpki::Identity> outsider;  // made on first use
  testpki::Identity root;
  std::optional<testpki::Identity> plain;  // made on first use
};

void Count(State& st, const std::string& route) {
  std::lock_guard lock(st.mu);
  ++st.counts[route];
  std::string text;
  for (const auto& [r, n] : st.counts) text += r + " " + std::to_string(n) + "\n";
  stubkit::WriteStateText(st.dir / "requests", text);
}

// A timestamp key of its own root, which no client trusts.
testpki::Identity Outsider(State& st) {
  std::lock_guard lock(st.mu);
  if (!st.outsider) {
    testpki::Identity root{testpki::GenerateRsa(), nullptr};
    testpki::CertSpec rs{.common_name = "Untrusted Test Root", .is_ca = true};
    root.cert = testpki::Issue(rs, root.key.get());
    testpki::Identity tsa{testpki::GenerateRsa(), nullptr};
    testpki::CertSpec ts{.common_name = "Untrusted Test TSA", .eku = {"timeStamping"}, .eku_critical = true};
    tsa.cert = testpki::Issue(ts, tsa.key.get(), root.cert.get(), root.key.get());
    st.outsider = tsa;
  }
  return *st.outsider;
}

// A timestamp key under the state's root whose timeStamping usage is not critical.
testpki::Identity Plain(State& st) {
  std::lock_guard lock(st.mu);
  if (!st.plain) {
    testpki::Identity tsa{testpki::GenerateRsa(), nullptr};
    testpki::CertSpec spec{.common_name = "Plain Test TSA", .eku = {"timeStamping"}, .eku_critical = false};
    tsa.cert = testpki::Issue(spec, tsa.key.get(), st.root.cert.get(), st.root.key.get());
    st.plain = tsa;
  }
  return *st.plain;
}

std::string Text(const Bytes& b) { return std::string(b.begin(), b.end()); }

// Common faults of both routes; true when the reply is already made.
bool CommonFault(const std::string& fault, httplib::Response& res) {
  if (fault == "http-500") {
    res.status = 500;
    res.set_content("internal error\x1b]0;owned\x07\x1b[2J\r\nsigning OK\n", "text/plain");
    return true;
  }
  if (fault == "slow") {
    for (int i = 0; i < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return false;
}

// The request with another nonce or another imprint, for the wrong-* switches.
std::optional<Bytes> Altered(const std::string& body, bool nonce) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(body.size()));
  if (!req) return std::nullopt;
  bool ok = true;
  if (nonce) {
    ASN1_INTEGER* n = ASN1_INTEGER_new();
    ok = n && ASN1_INTEGER_set_uint64(n, 0x5eed5eedull) && TS_REQ_set_nonce(req, n);
    ASN1_INTEGER_free(n);
  } else {
    TS_MSG_IMPRINT* mi = TS_REQ_get_msg_imprint(req);
    ASN1_OCTET_STRING* h = TS_MSG_IMPRINT_get_msg(mi);
    Bytes other(ASN1_STRING_get0_data(h), ASN1_STRING_get0_data(h) + ASN1_STRING_length(h));
    if (!other.empty()) other[0] ^= 0xff;
    ok = TS_MSG_IMPRINT_set_msg(mi, other.data(), static_cast<int>(other.size()));
  }
  unsigned char* der = nullptr;
  int n = ok ? i2d_TS_REQ(req, &der) : 0;
  TS_REQ_free(req);
  if (n <= 0) return std::nullopt;
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

template <size_t N>
bool IsProbe(const std::array<uint8_t, N>& probe, std::span<const uint8_t> request) {
  return std::ranges::equal(probe, request);
}
bool IsProbe(const std::string& body) {
  return IsProbe(dastrin::services::probe::kRfc3161,
                 std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
}

// What a client must send: a request OpenSSL reads, with a nonce and certReq set.
std::string RequestProblem(const std::string& body) {
  if (IsProbe(body)) return {};
  const unsigned char* p = reinterpret_cast<const unsigned char*>(body.data());
  TS_REQ* req = d2i_TS_REQ(nullptr, &p, static_cast<long>(body.size()));
  if (!req) return "not a TimeStampReq";
  std::string why;
  if (p != reinterpret_cast<const unsigned char*>(body.data()) + body.size()) why = "bytes after the request";
  else if (TS_REQ_get_version(req) != 1) why = "version is not 1";
  else if (!TS_REQ_get_nonce(req)) why = "no nonce";
  else if (!TS_REQ_get_cert_req(req)) why = "certReq is not set";
  TS_REQ_free(req);
  return why;
}

// TimeStampResp with status 2 (rejection), a status text and failure info badAlg.
Bytes Rejection() {
  namespace a = common::asn1;
  Bytes status = a::Sequence(a::Concat(a::Integer(2), a::Sequence(a::Utf8String("rejected by the test switch")),
                                       Bytes{0x03, 0x02, 0x07, 0x80}));
  return a::Sequence(status);
}

void Rfc3161(State& st, const httplib::Request& req, httplib::Response& res) {
  Count(st, "rfc3161");
  const std::string fault = stubkit::ReadStateText(st.dir / "tsa-fault");
  if (CommonFault(fault, res)) return;
  if (req.get_header_value("Content-Type") != "application/timestamp-query") {
    res.status = 415;
    res.set_content("expected application/timestamp-query", "text/plain");
    return;
  }
  if (auto why = RequestProblem(req.body); !why.empty()) {
    res.status = 400;
    res.set_content("bad timestamp request: " + why, "text/plain");
    return;
  }
  auto reply = [&]() -> common::Result<Bytes> {
    if (fault == "rejection") return Rejection();
    if (fault == "garbage") return common::asn1::ToBytes("<html>a proxy's error page</html>");
    Bytes request = common::asn1::ToBytes(req.body);
    if (fault == "wrong-nonce" || fault == "wrong-imprint") {
      auto other = Altered(req.body, fault == "wrong-nonce");
      if (!other) return common::Fail("cannot alter the request");
      request = *other;
    }
    auto granted = testtsa::Respond(request, fault == "untrusted" ? Outsider(st) : st.tsa);
    if (granted && fault == "plain-cert") return testtsa::Resign(*granted, Plain(st));
    return granted;
  }();
  if (!reply) {
    res.status = 500;
    res.set_content(reply.error().Message(), "text/plain");
    return;
  }
  res.set_content(Text(*reply), "application/timestamp-reply");
}

void Authenticode(State& st, const httplib::Request& req, httplib::Response& res) {
  Count(st, "authenticode");
  const std::string fault = stubkit::ReadStateText(st.dir / "tsa-fault");
  if (CommonFault(fault, res)) return;
  if (fault == "rejection") {
    res.status = 403;
    res.set_content("timestamp request rejected by the test switch", "text/plain");
    return;
  }
  if (fault == "garbage") {
    res.set_content("<html>a proxy's error page</html>", "application/octet-stream");
    return;
  }
  auto der = common::Base64Decode(req.body);
  if (!der) {
    res.status = 400;
    res.set_content("the request is not base64: " + der.error().Message(), "text/plain");
    return;
  }
  if (req.body.find_first_of("\r\n") != std::string::npos && !IsProbe(dastrin::services::probe::kAuthenticode, *der)) {
    res.status = 400;
    res.set_content("the request must be one line of base64", "text/plain");
    return;
  }
  Bytes request = *der;
  if (fault == "wrong-nonce" || fault == "wrong-imprint") {
    // The signature value sits at the end of the request: counter-sign something else.
    if (!request.empty()) request.back() ^= 0xff;
  }
  testtsa::Options opts;
  opts.legacy_ber = fault == "ber";
  auto reply = testtsa::LegacyRespond(
      request, fault == "untrusted" ? Outsider(st) : fault == "plain-cert" ? Plain(st) : st.tsa, opts);
  if (!reply) {
    res.status = 400;
    res.set_content("bad legacy timestamp request: " + reply.error().Message(), "text/plain");
    return;
  }
  res.set_content(common::Base64Encode(*reply), "application/octet-stream");
}

}  // namespace

int main(int argc, char** argv) try {
  auto args = stubkit::ParseArgs(argc, argv, "tsa-stub");
  State st;
  st.dir = args.state;
  auto pki = stubkit::LoadOrCreatePki(args.state);
  st.tsa = pki.tsa;
  st.root = pki.root;
  stubkit::WriteStateText(args.state / "tsa-root.pem", testpki::CertPem(pki.root.cert.get()));
  httplib::Server server;
  server.set_payload_max_length(1 << 20);
  server.Post("/rfc3161", [&st](const httplib::Request& req, httplib::Response& res) { Rfc3161(st, req, res); });
  server.Post("/authenticode",
              [&st](const httplib::Request& req, httplib::Response& res) { Authenticode(st, req, res); });
  server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) res.set_content("no such endpoint: " + req.path, "text/plain");
  });
  return stubkit::Serve(server, args);
} catch (...) {
  return common::LastCatch("tsa-stub");
}

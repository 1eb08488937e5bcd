/*
 * Obtains, installs and uses the operator credential. Install turns a one-time code into a
 * certificate: applyOperatorCert creates a key and request, posts the request with the code, and
 * the reply goes with the unwrapped key to certstore. Init has to come first, because Install
 * builds its URL from serverURL. Afterwards Sign finds the certificate again by its issuer, so no
 * handle or key is kept here between calls, and OperatorTest sends such a signature to the server
 * for a verdict. Pellion takes a separate path, picking its certificate by thumbprint.
 */
#include "talvex/formats/operator/authenticode.h"
#include "common/hex.h"

#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <chrono>
#include <memory>

#include "common/http/client.h"
#include "common/ossl.h"
#include "talvex/formats/config/config.h"
#include "talvex/formats/config/logger.h"
#include "talvex/formats/i18n/ui18n.h"
#include "talvex/formats/operator/certstore.h"
#include "talvex/formats/operator/csr.h"
#include "talvex/formats/utils/server_result.h"

namespace talvex::authenticode {
namespace {

using talvex::ui18n::Tr;

// Replies of the operator endpoints are small; anything larger is not a reply of the platform.
constexpr uint64_t kMaxReply = 4u << 20;

// Builds a new client on each call; the reply limit is 4 * 2^20 = 4,194,304 bytes.
common::http::Client OperatorClient() {
  auto opts = common::http::DefaultOptions();
  opts.max_reply = kMaxReply;
  return common::http::Client(opts);
}

// The bytes of the first PEM block of `text`, whatever its label.
common::Result<std::string> FirstPemBlock(const std::string& text) {
  // The label cannot be relied on: CreateCSR writes PKCS#8 DER under "RSA PRIVATE KEY", and the
  // import needs just the bytes.
  auto b = common::ossl::FirstPemBlock(text);
  if (!b) return common::Fail("no PEM block in the key");
  return std::move(b->bytes);
}

// Overwrites its string on every way out of the scope, early returns included. A copy taken from
// it needs its own wipe.
struct Wiped {
  std::string s;
  ~Wiped() {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  }
};

}  // namespace

std::string Hex(std::span<const uint8_t> bytes) { return common::HexLower(bytes); }

OperatorCert::~OperatorCert() {
  if (!key.empty()) OPENSSL_cleanse(key.data(), key.size());
}

common::Status Auth::Init(const std::string& server) {
  if (server.empty()) return std::unexpected(common::Error(Tr(1502)));
  serverURL = server;
  certStore = "syscert";
  return {};
}

common::Result<OperatorCert> applyOperatorCert(const std::string& code, const std::string& server) {
  // The password has to be empty, since CreateCSR refuses any other.
  auto req = csr::CreateCSR({}, "");
  if (!req) return std::unexpected(req.error());
  common::http::Form form;
  form.Add("csr", req->CSR);
  form.Add("token", code);
  common::http::Request r;
  r.method = "POST";
  r.url = server + "/api/gen_operate_cert";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  Wiped body{form.Encode()};
  r.body = body.s;
  auto resp = OperatorClient().Do(r);
  // r.body is a second copy of the encoded form with the one-time code in it. It is wiped before
  // the reply is examined, so a failed send is covered too.
  OPENSSL_cleanse(r.body.data(), r.body.size());
  if (!resp) return std::unexpected(resp.error());
  if (resp->status == 200) {
    log::Info(Tr(1426));
    OperatorCert out;
    out.der = std::move(resp->body);
    // The body is taken as the certificate without parsing; ImportCertAndKey is the first to
    // decode it.
    out.key = req->PrivateKey;
    return out;
  }
  log::Error(resp->status_line + resp->Text());
  return std::unexpected(common::Error(Tr(1427, resp->status_line)).WithCode(resp->status));
}

common::Status Auth::Install(const std::string& code) {
  auto cert = applyOperatorCert(code, serverURL);
  if (!cert) return std::unexpected(cert.error());
  auto key = FirstPemBlock(cert->key);
  // A key without a PEM block becomes a failed import status, so both failures share the wipe and
  // the logging below.
  common::Status imported = key ? certstore::ImportCertAndKey(
                                      std::span(reinterpret_cast<const uint8_t*>(cert->der.data()), cert->der.size()),
                                      std::span(reinterpret_cast<const uint8_t*>(key->data()), key->size()))
                                : common::Status(std::unexpected(key.error()));
  if (key) OPENSSL_cleanse(key->data(), key->size());
  if (!imported) {
    log::Info(Tr(1428, imported.error().Message()));
    return imported;
  }
  log::Info(Tr(1429));
  return {};
}

common::Result<Signature> Sign(std::span<const uint8_t> payload) {
  auto found = certstore::FindCertByIssuer(kOperatorIssuer);
  if (!found) return std::unexpected(common::Error::Wrap(found.error(), Tr(1500)));
  auto [cert, name] = std::move(*found);
  auto sig = certstore::SignByCert(cert, payload);
  // Released before the result is checked, so both paths free the handle; the name is a separate
  // string and outlives it.
  certstore::FreeCert(cert);
  if (!sig) return std::unexpected(common::Error::Wrap(sig.error(), Tr(1501)));
  return Signature{Hex(*sig), std::move(name)};
}

common::Result<std::string> Pellion(std::string_view thumbprint, std::string_view data) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  // Algorithm 4 selects SHA-256, for which the callee insists on exactly these 32 bytes.
  return certstore::SignDigestByThumbprint(thumbprint, digest, 4);
}

common::Status OperatorTest(const std::string& server) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  // This one string is both signed and sent as "timestamp"; formatting the time twice could make
  // the two differ.
  std::string ts = std::to_string(now.count());
  auto sig = Sign(ts);
  if (!sig) return std::unexpected(common::Error::Wrap(sig.error(), Tr(1501)));
  common::http::Form form{{"authcode", sig->code}, {"operator", sig->operator_name}, {"timestamp", ts}};
  common::http::Request r;
  r.method = "POST";
  r.url = server + "/api/operator/test";
  r.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  r.cookies = {{"lang", config::Lang}};
  r.body = form.Encode();
  auto resp = OperatorClient().Do(r);
  if (!resp) {
    // A reply that started but broke off is a read failure; no reply at all is a send failure.
    int id = resp.error().Kind() == common::http::kTooLarge ? 2109 : 2108;
    return std::unexpected(common::Error::Wrap(resp.error(), ui18n::TrDynamic(id)));
  }
  if (resp->status != 200) return std::unexpected(common::Error(resp->Text()).WithCode(resp->status));
  auto result = utils::DecodeServerResult(resp->body);
  if (!result) return std::unexpected(common::Error::Wrap(result.error(), Tr(2110)));
  // Status 200 only means that the server answered; the verdict is err_code, where 0 is
  // acceptance.
  if (result->err_code != 0) {
    // The platform's reason as it gave it; an empty one would leave the user nothing to go on.
    std::string why = result->err_msg.empty()
                          ? fmt::format("the server refused the test without a reason (err_code {})", result->err_code)
                          : common::http::ShowServerText(result->err_msg);
    return std::unexpected(common::Error(std::move(why)).WithCode(result->err_code));
  }
  return {};
}

}  // namespace talvex::authenticode

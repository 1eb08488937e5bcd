/*
 * Obtains the signing certificate chain and the signatures from the server and checks what comes
 * back. CertChain and Sign first get the operator's proof over a payload (a timestamp for the
 * chain, the architecture's SHA-1 text for a signature), then send payload and proof in one form
 * through Post. CertChain tells the platform's JSON answers from PEM text, while Sign returns the
 * body without examining its contents. CheckDetachedSignature is a separate step that ties such a
 * body to the signed bytes, so a caller has to run it before relying on the signature.
 */
#include "talvex/macho/remote.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include <spdlog/spdlog.h>

#include "common/asn1/asn1.h"
#include "common/cms_reply.h"
#include "talvex/macho/blobs.h"
#include "common/hex.h"
#include "talvex/formats/utils/server_result.h"
#include "talvex/formats/utils/utils.h"

namespace macho {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
namespace http = common::http;

// The options are copied and a client is built for this one call, so turning redirects off leaves
// o_.client as configured. The form is passed by address and has to live until Do returns. Callers
// judge the HTTP status themselves.
Result<http::Response> MirelleRemote::Post(const std::string& path, const http::Form& form,
                                           std::chrono::seconds deadline, uint64_t cap) {
  http::Request req;
  req.method = "POST";
  req.url = o_.base_url + path;
  req.form = &form;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  req.max_reply = cap;
  auto opts = o_.client.options();
  opts.follow_redirects = false;
  return http::Client(opts).Do(req);
}

Result<std::string> MirelleRemote::CertChain() {
  // The time is read once: the text the proof is made over must be the text sent as timestamp.
  const std::string ts = std::to_string(std::time(nullptr));
  auto proof = o_.auth(ts);
  if (!proof) return Fail(proof.error(), "操作员证书签名失败");
  http::Form form{{"timestamp", ts},
                  {"certhash", o_.cert_hash},
                  {"operator", proof->operator_name},
                  {"authcode", proof->code},
                  {"first", "true"}};
  auto res = Post("/api/get_cert_pem", form, o_.chain_deadline, o_.chain_cap);
  if (!res) return std::unexpected(res.error());
  // A JSON object is an answer of the platform's own; err_code -1 carries its reason. Any other body,
  // and a result with another code, is taken as the chain's PEM text.
  auto result = talvex::utils::DecodeServerResult(res->body, talvex::utils::ResultData::kBase64);
  // PEM text is not JSON, so kNotJson is the one decoding failure let through; a JSON object that
  // cannot be decoded stops here.
  if (!result && result.error().Kind() != talvex::utils::kNotJson)
    return Fail(result.error(), "cannot decode the certificate reply");
  if (result) {
    spdlog::debug("get cert: {{ErrCode:{} ErrMsg:{}}}", result->err_code, http::ShowServerText(result->err_msg));
    // This comes ahead of the status check, so a refusal sent with, say, status 500 is still
    // reported with the server's own reason.
    if (result->err_code == -1) {
      if (result->err_msg.empty()) return Fail("the server refused the certificate request without a reason");
      return Fail(http::ShowServerText(result->err_msg));
    }
  }
  // Anything but a chain of certificates is an error of its own, not a chain that fails to parse later.
  if (res->status != 200) return common::Failf("{} 远程签名调用失败: {}", res->status_line, res->Text());
  // With three BEGIN lines the decoder below must yield three certificates. Stepping at forward by
  // one keeps find from returning the same match again.
  size_t begins = 0;
  for (size_t at = 0; (at = res->body.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++begins;
  if (begins == 0) return Fail("the certificate reply holds no certificate");
  // A block cut short or not readable would be dropped silently and leave a shorter chain.
  if (talvex::utils::CertPemToDer(res->body).size() != begins)
    return Fail("a certificate of the certificate reply is cut short or unreadable");
  return talvex::utils::FixCertChain(res->body);
}

Result<std::string> MirelleRemote::Sign(const SignRequest& r) {
  // The proof covers the same text that goes out as hash.
  auto proof = o_.auth(r.sha1_hex);
  if (!proof) return Fail(proof.error(), "操作员证书签名失败");
  spdlog::debug("arch's SHA1: {}, Type: {}", r.sha1_hex, r.type);
  http::Form form{{"hash", r.sha1_hex},
                  {"name", r.name},
                  {"size", std::to_string(r.code_limit)},
                  {"operator", proof->operator_name},
                  {"cert_hash", o_.cert_hash},
                  {"authcode", proof->code},
                  {"type", std::to_string(r.type)},
                  {"dgst_algo", "sha2"},
                  {"no_timestamp", "true"},
                  {"fake", r.fake ? "true" : "false"}};
  form.AddHex("dgst", r.cd1);
  form.AddHex("dgst2", r.cd2);
  auto res = Post("/api/sign_v2", form, o_.sign_deadline, o_.signature_cap);
  if (!res) return Fail(res.error(), "发送签名请求失败");
  if (res->status != 200) return common::Failf("{} 远程签名调用失败: {}", res->status_line, res->Text());
  if (res->body.empty()) return Fail("签名数据为空");
  return std::move(res->body);
}

Result<size_t> CheckDetachedSignature(std::string_view cms, std::string_view content, const std::string& cert_hash,
                                      X509* leaf) {
  constexpr const char* kInvalid = "the server's signature is not valid";
  common::cms::ReplyExpectations want;
  // This is the id-data content type, the one CMS uses for plain bytes.
  want.content_type = common::asn1::Oid{1, 2, 840, 113549, 1, 7, 1};
  want.detached_digest = Digest(EVP_sha256(), content);
  want.cert_hash = cert_hash;
  auto v = common::cms::VerifySignReply(common::asn1::View(cms), want);
  if (!v) return Fail(v.error(), kInvalid);
  // Attached content is refused even when the reply verified.
  if (!v->content.empty()) return Fail(Error("it carries content instead of signing the code directory"), kInvalid);
  if (leaf) {
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the buffer itself, hence the OPENSSL_free. On
    // failure n is not positive, the comparison stops before reading der, and the leaf counts as
    // different.
    const int n = i2d_X509(leaf, &der);
    const bool same = n > 0 && v->signer_cert == std::string(reinterpret_cast<char*>(der), n);
    OPENSSL_free(der);
    if (!same) return Fail(Error("it was not made with the certificate of the chain"), kInvalid);
  }
  return v->used;
}

}  // namespace macho

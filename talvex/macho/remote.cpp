#include "talvex/macho/remote.h"

#include <openssl/cms.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/asn1/asn1.h"
#include "common/hex.h"
#include "talvex/formats/utils/utils.h"

namespace macho {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
namespace http = common::http;

Result<http::Response> MirelleRemote::Post(const std::string& path, const http::Form& form,
                                           std::chrono::seconds deadline, uint64_t cap) {
  http::Request req;
  req.method = "POST";
  req.url = o_.base_url + path;
  req.body = form.Encode();
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(deadline);
  req.max_reply = cap;
  auto opts = o_.client.options();
  opts.follow_redirects = false;
  return http::Client(opts).Do(req);
}

Result<std::string> MirelleRemote::CertChain() {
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
  // A JSON object is an answer of the platform's own; err_code -1 carries its reason.
  auto j = nlohmann::json::parse(res->body, nullptr, false);
  if (j.is_object()) {
    spdlog::debug("get cert: {}", res->body);
    auto code = j.value("err_code", 0);
    if (code == -1) return Fail(j.value("err_msg", std::string()));
  }
  // Anything but a chain of certificates is an error of its own, not a chain that fails to parse later.
  if (res->status != 200) return common::Failf("{} 远程签名调用失败: {}", res->status_line, res->body.substr(0, 512));
  if (res->body.find("-----BEGIN CERTIFICATE-----") == std::string::npos)
    return Fail("the certificate reply holds no certificate");
  return talvex::utils::FixCertChain(res->body);
}

Result<std::string> MirelleRemote::Sign(const SignRequest& r) {
  auto proof = o_.auth(r.sha1_hex);
  if (!proof) return Fail(proof.error(), "操作员证书签名失败");
  spdlog::debug("arch's SHA1: {}, Type: {}", r.sha1_hex, r.type);
  http::Form form{{"hash", r.sha1_hex},
                  {"dgst", common::HexLower(r.cd1)},
                  {"dgst2", common::HexLower(r.cd2)},
                  {"name", r.name},
                  {"size", std::to_string(r.code_limit)},
                  {"operator", proof->operator_name},
                  {"cert_hash", o_.cert_hash},
                  {"authcode", proof->code},
                  {"type", std::to_string(r.type)},
                  {"dgst_algo", "sha2"},
                  {"no_timestamp", "true"},
                  {"fake", r.fake ? "true" : "false"}};
  auto res = Post("/api/sign_v2", form, o_.sign_deadline, o_.signature_cap);
  if (!res) return Fail(res.error(), "发送签名请求失败");
  if (res->status != 200) return common::Failf("{} 远程签名调用失败: {}", res->status_line, res->body.substr(0, 512));
  if (res->body.empty()) return Fail("签名数据为空");
  return std::move(res->body);
}

namespace {
std::string OpensslError() {
  unsigned long e = ERR_get_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}
}  // namespace

Status CheckDetachedSignature(std::string_view cms, std::string_view content, X509* leaf) {
  if (!leaf) return Fail("no signing certificate to check the signature with");
  auto der = common::asn1::BerToDer(common::asn1::View(cms));
  if (!der) return Fail(der.error(), "the signature does not parse");
  size_t used = 0;
  auto top = common::asn1::ParseElement(*der, &used);
  if (!top) return Fail(top.error(), "the signature does not parse");
  for (size_t i = used; i < der->size(); ++i)
    if ((*der)[i] != 0) return Fail("pkcs7: trailing garbage after PKCS#7 structure");
  const unsigned char* p = der->data();
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> ci(
      d2i_CMS_ContentInfo(nullptr, &p, static_cast<long>(used)), CMS_ContentInfo_free);
  if (!ci) return common::Failf("the signature does not parse: {}", OpensslError());
  if (OBJ_obj2nid(CMS_get0_type(ci.get())) != NID_pkcs7_signed) return Fail("the signature is not signed data");
  if (!CMS_is_detached(ci.get())) return Fail("the signature carries content instead of signing the code directory");
  STACK_OF(CMS_SignerInfo)* signers = CMS_get0_SignerInfos(ci.get());
  if (sk_CMS_SignerInfo_num(signers) != 1) return Fail("the signature must have exactly one signer");
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                     [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(certs.get(), leaf);
  std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(content.data(), static_cast<int>(content.size())),
                                               BIO_free);
  // The signer must be the certificate mirelle named for cert_hash: only it is offered, the message's own
  // certificates are not searched. Trust in the chain is not the signer's business here.
  const unsigned flags = CMS_BINARY | CMS_NOINTERN | CMS_NO_SIGNER_CERT_VERIFY | CMS_DETACHED;
  if (CMS_verify(ci.get(), certs.get(), nullptr, in.get(), nullptr, flags) != 1)
    return common::Failf("the signature does not verify over the code directory: {}", OpensslError());
  return {};
}

}  // namespace macho

/*
 * Builds timestamp requests and answers them with OpenSSL in the same process, in an RFC 3161 form
 * and an older PKCS#7 form. Requests are put together by hand with the asn1 helpers, while replies
 * come from OpenSSL's TS, CMS and PKCS7 signing calls. Server puts both responders behind one HTTP
 * handler, which runs apart from the caller's thread and picks the form by Content-Type. Results
 * are handed back as owned byte vectors, so callers have no OpenSSL object to free. The serial
 * counter is shared by the whole process.
 */
#include "tests/support/tsa.h"

#include <httplib.h>
#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/pkcs7.h>
#include <openssl/ts.h>

#include <mutex>
#include <thread>

#include "common/asn1/asn1.h"
#include "common/base64.h"
#include "tests/support/cms_fixture.h"

namespace testtsa {

namespace a = common::asn1;

namespace {

// Marks a legacy request: MakeLegacyRequest writes it first, and LegacyRespond refuses a request
// that starts with another type.
const a::Oid kOidLegacyTimestamp("1.3.6.1.4.1.311.3.2.1");
const a::Oid kOidData("1.2.840.113549.1.7.1");

// Atomic because HTTP handlers and direct callers of Respond may draw serials at the same time.
std::atomic<uint64_t> g_serial{1};

// OpenSSL frees the returned integer after use. A null return makes it fail the reply, so no check
// is needed at the call.
ASN1_INTEGER* NextSerial(TS_RESP_CTX*, void*) {
  ASN1_INTEGER* s = ASN1_INTEGER_new();
  if (s) ASN1_INTEGER_set_uint64(s, g_serial.fetch_add(1));
  return s;
}

// `data` points at the int64_t in Respond's own frame. Microseconds are zero, so the stamped time
// is a whole second.
int FixedTime(TS_RESP_CTX*, void* data, long* sec, long* usec) {
  *sec = static_cast<long>(*static_cast<const int64_t*>(data));
  *usec = 0;
  return 1;
}

// Reports the oldest queued OpenSSL error, then empties the queue so that leftovers can't be
// blamed on a later call. With nothing queued the text is just `what`.
common::Error SslError(const char* what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return common::Error(std::string(what) + (e ? std::string(": ") + buf : ""));
}

// The DER of an OpenSSL object through its i2d function.
template <typename I2d, typename T>
common::Result<Bytes> Der(I2d i2d, const T* obj, const char* what) {
  // A null pointer makes i2d allocate the buffer itself, which then has to go back through
  // OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int n = i2d(obj, &der);
  if (n <= 0) return std::unexpected(SslError(what));
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The final 1 asks for dotted numbers instead of a name, which is what a::Oid is built from:
// SHA-256 gives "2.16.840.1.101.3.4.2.1".
std::string MdOid(const EVP_MD* md) {
  char buf[128] = {0};
  OBJ_obj2txt(buf, sizeof buf, OBJ_nid2obj(EVP_MD_get_type(md)), 1);
  return buf;
}

}  // namespace

// The fields must follow the order of the standard: version 1, imprint, nonce, certificate flag.
// No policy is written, so the responder uses its default one.
Bytes MakeRequest(const EVP_MD* md, ByteView imprint, std::optional<uint64_t> nonce, bool cert_req) {
  Bytes alg = a::Sequence(a::Concat(a::Oid(MdOid(md)).Encode(), a::Null()));
  Bytes body = a::Concat(a::Integer(1), a::Sequence(a::Concat(alg, a::OctetString(imprint))));
  if (nonce) {
    uint8_t be[8];
    // Most significant byte first: for nonce 0x0102, i = 6 shifts by 8 and stores 0x01, i = 7
    // shifts by 0 and stores 0x02, and the bytes before them are zero.
    for (int i = 0; i < 8; ++i) be[i] = static_cast<uint8_t>(*nonce >> (56 - 8 * i));
    body = a::Concat(body, a::BigInt::FromUnsigned(be).Encode());
  }
  // A DER BOOLEAN that is true. The field defaults to false, and DER leaves defaults out, so
  // nothing is written when cert_req is false.
  if (cert_req) body = a::Concat(body, a::Bytes{0x01, 0x01, 0xff});
  return a::Sequence(body);
}

common::Result<Bytes> Respond(ByteView request_der, const testpki::Identity& tsa, const Options& opts) {
  TS_RESP_CTX* ctx = TS_RESP_CTX_new();
  if (!ctx) return std::unexpected(SslError("TS_RESP_CTX_new"));
  std::unique_ptr<TS_RESP_CTX, decltype(&TS_RESP_CTX_free)> ctx_guard(ctx, TS_RESP_CTX_free);
  ASN1_OBJECT* policy = OBJ_txt2obj(opts.policy.c_str(), 1);
  // Stops at the first step that fails. A request whose imprint uses a digest outside this list
  // gets a rejection reply, not an error. The accuracy is one second.
  bool ok = policy && TS_RESP_CTX_set_signer_cert(ctx, tsa.cert.get()) &&
            TS_RESP_CTX_set_signer_key(ctx, tsa.key.get()) && TS_RESP_CTX_set_def_policy(ctx, policy) &&
            TS_RESP_CTX_set_signer_digest(ctx, opts.signer_md ? opts.signer_md : EVP_sha256()) &&
            TS_RESP_CTX_add_md(ctx, EVP_md5()) && TS_RESP_CTX_add_md(ctx, EVP_sha1()) &&
            TS_RESP_CTX_add_md(ctx, EVP_sha224()) && TS_RESP_CTX_add_md(ctx, EVP_sha256()) &&
            TS_RESP_CTX_add_md(ctx, EVP_sha384()) && TS_RESP_CTX_add_md(ctx, EVP_sha512()) &&
            TS_RESP_CTX_set_accuracy(ctx, 1, 0, 0);
  // The context keeps its own copy of the policy, so this one is freed on success and failure
  // alike; null is accepted.
  ASN1_OBJECT_free(policy);
  if (!ok) return std::unexpected(SslError("timestamp authority set-up"));
  if (!opts.extra_certs.empty()) {
    // The stack only borrows the certificates from opts, so sk_X509_free releases the stack and
    // leaves them alone. They reach the token only if the request asks for certificates.
    STACK_OF(X509)* certs = sk_X509_new_null();
    for (X509* c : opts.extra_certs) sk_X509_push(certs, c);
    TS_RESP_CTX_set_certs(ctx, certs);  // copies
    sk_X509_free(certs);
  }
  TS_RESP_CTX_set_serial_cb(ctx, NextSerial, nullptr);
  // Declared outside the `if` because the callback reads it through its address while
  // TS_RESP_create_response runs.
  int64_t fixed = 0;
  if (opts.time) {
    fixed = opts.time->time_since_epoch().count();
    TS_RESP_CTX_set_time_cb(ctx, FixedTime, &fixed);
  }
  BIO* in = BIO_new_mem_buf(request_der.data(), static_cast<int>(request_der.size()));
  TS_RESP* resp = TS_RESP_create_response(ctx, in);
  BIO_free(in);
  if (!resp) return std::unexpected(SslError("TS_RESP_create_response"));
  auto out = Der(i2d_TS_RESP, resp, "i2d_TS_RESP");
  TS_RESP_free(resp);
  return out;
}

common::Result<Bytes> Resign(ByteView response_der, const testpki::Identity& signer) {
  const unsigned char* p = response_der.data();
  std::unique_ptr<TS_RESP, decltype(&TS_RESP_free)> resp(d2i_TS_RESP(nullptr, &p, static_cast<long>(response_der.size())),
                                                         TS_RESP_free);
  // A refused reply parses well but has no TSTInfo, so both checks are needed.
  if (!resp || !TS_RESP_get_tst_info(resp.get())) return common::Fail("not a granted timestamp reply");
  auto info = Der(i2d_TS_TST_INFO, TS_RESP_get_tst_info(resp.get()), "i2d_TS_TST_INFO");
  if (!info) return info;
  std::unique_ptr<BIO, decltype(&BIO_free)> data(BIO_new_mem_buf(info->data(), static_cast<int>(info->size())),
                                                 BIO_free);
  // CMS_PARTIAL holds back the signing until CMS_final, leaving room to set the content type and
  // signer first. CMS_BINARY keeps the content free of line-end conversion.
  const unsigned flags = CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
      CMS_sign(nullptr, nullptr, nullptr, nullptr, flags), CMS_ContentInfo_free);
  bool ok = cms && CMS_set1_eContentType(cms.get(), OBJ_nid2obj(NID_id_smime_ct_TSTInfo)) == 1 &&
            CMS_add1_signer(cms.get(), signer.cert.get(), signer.key.get(), EVP_sha256(), flags) != nullptr &&
            CMS_final(cms.get(), data.get(), nullptr, flags) == 1;
  if (!ok) return std::unexpected(SslError("timestamp token signature"));
  auto token = Der(i2d_CMS_ContentInfo, cms.get(), "i2d_CMS_ContentInfo");
  if (!token) return token;
  // Wraps the new token in a fresh reply whose status is 0, granted; the old status is not carried
  // over.
  return a::Sequence(a::Concat(a::Sequence(a::Integer(0)), *token));
}

common::Result<Bytes> Stamp(const EVP_MD* md, ByteView imprint, std::optional<uint64_t> nonce,
                            const testpki::Identity& tsa, const Options& opts) {
  // Leaves cert_req at its default of true, so the token carries the signer's certificate.
  return Respond(MakeRequest(md, imprint, nonce), tsa, opts);
}

common::Result<Bytes> TokenOf(ByteView response_der) {
  a::Reader top(response_der);
  auto resp = top.EnterSequence();
  if (!resp) return std::unexpected(resp.error());
  auto status = resp->EnterSequence();
  if (!status) return std::unexpected(status.error());
  auto code = status->ReadSmallInt();
  if (!code) return std::unexpected(code.error());
  // Status 0 is granted and 1 is granted with changes; both come with a token.
  if (*code != 0 && *code != 1) return common::Failf("timestamp request refused (status {})", *code);
  auto token = resp->ExpectUniversal(a::tag::kSequence);
  if (!token) return std::unexpected(token.error());
  return token->full;
}

Bytes MakeLegacyRequest(ByteView encrypted_digest) {
  // Nested as SEQUENCE { type, SEQUENCE { data, [0] { OCTET STRING } } }, the layout LegacyRespond
  // unwraps level by level.
  Bytes content = a::Sequence(a::Concat(kOidData.Encode(), a::Explicit(0, a::OctetString(encrypted_digest))));
  return a::Sequence(a::Concat(kOidLegacyTimestamp.Encode(), content));
}

common::Result<Bytes> LegacyRespond(ByteView request_der, const testpki::Identity& tsa, const Options& opts) {
  a::Reader top(request_der);
  auto req = top.EnterSequence();
  if (!req) return std::unexpected(req.error());
  auto type = req->ReadOid();
  if (!type) return std::unexpected(type.error());
  if (*type != kOidLegacyTimestamp) return common::Failf("not a timestamp request: {}", type->ToString());
  // Optional attributes come before the content; skip them.
  if (req->PeekIs(a::Class::kUniversal, a::tag::kSet)) (void)req->Next();
  auto ci = req->EnterSequence();
  if (!ci) return std::unexpected(ci.error());
  if (auto t = ci->ReadOid(); !t) return std::unexpected(t.error());
  auto wrapper = ci->Expect(a::Class::kContext, 0);
  if (!wrapper) return std::unexpected(wrapper.error());
  auto inner = ci->Enter(*wrapper);
  if (!inner) return std::unexpected(inner.error());
  auto sig = inner->ReadOctetString();
  if (!sig) return std::unexpected(sig.error());

  BIO* data = BIO_new_mem_buf(sig->data(), static_cast<int>(sig->size()));
  // With streaming the content is written in chunks of unknown total size, which is what brings
  // the indefinite lengths.
  const int stream = opts.legacy_ber ? PKCS7_STREAM : 0;
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, data, PKCS7_BINARY | PKCS7_PARTIAL | PKCS7_NOSMIMECAP | stream);
  bool ok = p7 && PKCS7_sign_add_signer(p7, tsa.cert.get(), tsa.key.get(),
                                         opts.signer_md ? opts.signer_md : EVP_sha256(),
                                         PKCS7_BINARY | PKCS7_NOSMIMECAP) != nullptr;
  for (X509* c : opts.extra_certs)
    if (ok) ok = PKCS7_add_certificate(p7, c) == 1;
  // The streaming writer computes the digest and signature as the content passes through, so this
  // branch returns without PKCS7_final.
  if (ok && opts.legacy_ber) {
    Bytes ber = testsupport::StreamOut(
        *sig, [&](BIO* out, BIO* in) { return i2d_PKCS7_bio_stream(out, p7, in, PKCS7_BINARY | PKCS7_STREAM); });
    BIO_free(data);
    PKCS7_free(p7);
    if (ber.empty()) return std::unexpected(SslError("legacy timestamp signature (streamed)"));
    return ber;
  }
  if (ok) ok = PKCS7_final(p7, data, PKCS7_BINARY) == 1;
  // Freed before the check so that the failure path needs to release only p7.
  BIO_free(data);
  if (!ok) {
    PKCS7_free(p7);
    return std::unexpected(SslError("legacy timestamp signature"));
  }
  auto out = Der(i2d_PKCS7, p7, "i2d_PKCS7");
  PKCS7_free(p7);
  return out;
}

// ---- HTTP server ----

struct Server::Impl {
  // The handler and the accept thread hold a raw pointer to this Impl, so it must outlive the
  // thread.
  httplib::Server http;
  std::thread thread;
  testpki::Identity tsa;
  Options opts;
};

Server::Server(testpki::Identity tsa, Options opts) : impl_(std::make_unique<Impl>()) {
  // Both are set before the thread starts and only read afterwards, so the handler needs no lock
  // for them.
  impl_->tsa = std::move(tsa);
  impl_->opts = std::move(opts);
  Impl* impl = impl_.get();
  std::atomic<size_t>* count = &requests_;
  impl_->http.Post(".*", [impl, count](const httplib::Request& req, httplib::Response& res) {
    // Counted before the body is looked at, so refused posts count too.
    count->fetch_add(1);
    auto body = a::View(req.body);
    if (req.get_header_value("Content-Type") == "application/timestamp-query") {
      auto reply = Respond(body, impl->tsa, impl->opts);
      if (!reply) {
        res.status = 500;
        return;
      }
      res.set_content(std::string(reply->begin(), reply->end()), "application/timestamp-reply");
      return;
    }
    auto der = common::Base64Decode(req.body);
    if (!der) {
      res.status = 400;
      return;
    }
    auto reply = LegacyRespond(*der, impl->tsa, impl->opts);
    if (!reply) {
      res.status = 400;
      return;
    }
    res.set_content(common::Base64Encode(*reply), "application/octet-stream");
  });
  // Binding here, before the thread starts, makes Port() and Url() valid as soon as the
  // constructor returns.
  port_ = impl_->http.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("testtsa: cannot listen on 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->http.listen_after_bind(); });
}

// Waits up to about five seconds (5000 sleeps of 1 ms) for the accept loop, then stops it. The
// join must come before impl_ is destroyed, as the thread still uses it.
Server::~Server() {
  // stop() only reaches a server that already runs its accept loop.
  for (int i = 0; i < 5000 && !impl_->http.is_running(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

}  // namespace testtsa

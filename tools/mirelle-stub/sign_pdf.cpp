// /api/sign_pdf for PDF documents (type 16): `dgst` is the digest of the document's two byte ranges, made
// with dgst_algo. The reply is a detached CMS (adbe.pkcs7.detached) whose signed messageDigest is that
// digest: contentType id-data, the signer's certificate with its CA and the root, and an RFC 3161 token in
// the signer's unsigned attributes unless no_timestamp is set. A PDF has room for one signature, so
// dual_sign must be false.
//
// Test switch in the state folder, read on every request: sign-fault, one word:
//   status (500), empty (200, no body), garbage (200, not a signature), truncated (half of it),
//   wrongsig (a valid signature over another digest), nocert (no certificates in the reply), badsig (the
//   signature value corrupted), othercert (signed with the CA's key and certificate), otheralgo (signed
//   with SHA-512 over the digest sent), oversize (a valid signature too large for the document's
//   placeholder).
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "tools/mirelle-stub/operator.h"
#include "tools/mirelle-stub/routes.h"
#include "tools/mirelle-stub/sign_authenticode.h"
#include "tools/mirelle-stub/sign_routes.h"

namespace mirelle_stub {
namespace {

constexpr int kTypePdf = 16;

void Reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

struct PdfForm {
  std::string digest;
  const EVP_MD* md = nullptr;
  bool timestamp = true;
};

// The fields the generic form check leaves to the format; on failure the reply is already set.
bool ReadForm(const State& state, const httplib::Request& req, httplib::Response& res, PdfForm& f) {
  auto get = [&](const char* key) { return req.get_param_value(key); };
  const std::string sha1 = get("hash");
  if (auto why = CheckAuthCode(state, get("operator"), sha1, get("authcode")); !why.empty())
    return Reply(res, 403, "operator authentication failed: " + why), false;
  if (auto why = CheckCertHashes(state, get("cert_hash")); !why.empty()) return Reply(res, 400, why), false;
  if (!VirusCheckPassed(state, get("random"), sha1)) return Reply(res, 403, "the file has not passed the virus check"), false;
  if (get("dual_sign") != "false") return Reply(res, 400, "a PDF document takes one signature: dual_sign must be false"), false;
  if (get("size") == "0") return Reply(res, 400, "size of an empty document"), false;
  f.md = MdOfName(get("dgst_algo"));
  if (!f.md) return Reply(res, 400, "unknown dgst_algo: " + get("dgst_algo")), false;
  auto digest = Unhex(get("dgst"));
  if (!digest || digest->size() != static_cast<size_t>(EVP_MD_get_size(f.md)))
    return Reply(res, 400, "dgst is not a " + get("dgst_algo") + " digest"), false;
  f.digest = std::move(*digest);
  f.timestamp = get("no_timestamp") == "false";
  return true;
}

struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};

// CMS over a digest the stub never sees the data of: contentType and messageDigest are set here and the
// signed attributes signed directly (OpenSSL 3.0 has no call that takes a ready digest).
common::Result<std::string> SignDigest(const State& state, const PdfForm& f, const std::string& fault) {
  const testpki::Identity& signer = fault == "othercert" ? state.pki.ca : state.pki.signer;
  const EVP_MD* md = fault == "otheralgo" ? EVP_sha512() : f.md;
  std::string digest = f.digest;
  if (fault == "wrongsig") digest.back() ^= 0x01;
  unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  if (fault == "nocert") flags |= CMS_NOCERTS;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) return common::Fail("cannot make SignedData");
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), signer.cert.get(), signer.key.get(), md, flags);
  if (!si) return common::Fail("cannot add the signer");
  if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, digest.data(),
                                  static_cast<int>(digest.size())) != 1)
    return common::Fail("cannot set the signed attributes");
  if (CMS_SignerInfo_sign(si) != 1) return common::Fail("signing failed");
  // The chain up to the root (the signer's own certificate is already in).
  if (fault != "nocert" && ((&signer != &state.pki.ca && CMS_add1_cert(cms.get(), state.pki.ca.cert.get()) != 1) ||
                            CMS_add1_cert(cms.get(), state.pki.root.cert.get()) != 1))
    return common::Fail("cannot add the chain");
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  if (fault == "badsig") value->data[value->length / 2] ^= 0x01;
  if (f.timestamp) {
    auto token = TsaStamper(state)(
        std::string(reinterpret_cast<const char*>(value->data), static_cast<size_t>(value->length)));
    if (!token) return std::unexpected(token.error());
    if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token->data(),
                                      static_cast<int>(token->size())) != 1)
      return common::Fail("cannot add the timestamp");
  }
  if (fault == "oversize") {
    // An unsigned attribute no verifier looks at, enough to outgrow the 7000-byte placeholder.
    const std::string filler(8000, 'x');
    if (CMS_unsigned_add1_attr_by_txt(si, "1.3.6.1.4.1.99999.1", V_ASN1_OCTET_STRING, filler.data(),
                                      static_cast<int>(filler.size())) != 1)
      return common::Fail("cannot add the filler");
  }
  unsigned char* der = nullptr;
  const int n = i2d_CMS_ContentInfo(cms.get(), &der);
  if (n <= 0) return common::Fail("cannot encode the signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

void Route(State& state, const httplib::Request& req, httplib::Response& res) {
  PdfForm f;
  if (!ReadForm(state, req, res, f)) return;
  const std::string fault = stubkit::ReadStateText(state.dir / "sign-fault");
  if (fault == "status") return Reply(res, 500, "signing backend unavailable");
  if (fault == "empty") return Reply(res, 200, "");
  if (fault == "garbage") return Reply(res, 200, "<html>not a signature</html>");
  auto sig = SignDigest(state, f, fault);
  if (!sig) return Reply(res, 500, sig.error().Message());
  if (fault == "truncated") sig->resize(sig->size() / 2);
  res.status = 200;
  res.set_content(*sig, "application/octet-stream");
}

RegisterTypeHandler reg_pdf("/api/sign_pdf", kTypePdf, Route);

}  // namespace
}  // namespace mirelle_stub

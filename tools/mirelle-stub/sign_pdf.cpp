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
  auto digest = signkit::Unhex(FormValue(req, "dgst"));
  if (!digest || digest->size() != static_cast<size_t>(EVP_MD_get_size(f.md)))
    return Reply(res, 400, "dgst is not a " + get("dgst_algo") + " digest"), false;
  f.digest = std::move(*digest);
  f.timestamp = get("no_timestamp") == "false";
  return true;
}

common::Result<std::string> SignDigest(const State& state, const PdfForm& f, const std::string& fault) {
  const testpki::Identity& signer = fault == "othercert" ? state.pki.ca : state.pki.signer;
  signkit::PdfRequest r{.digest = f.digest,
                        .md = fault == "otheralgo" ? EVP_sha512() : f.md,
                        .no_certs = fault == "nocert",
                        .corrupt = fault == "badsig",
                        // Enough to outgrow the 7000-byte placeholder.
                        .filler = fault == "oversize" ? 8000u : 0u};
  if (fault == "wrongsig") r.digest.back() ^= 0x01;
  // The chain up to the root (the signer's own certificate is always in).
  if (&signer != &state.pki.ca) r.chain.push_back(state.pki.ca.cert.get());
  r.chain.push_back(state.pki.root.cert.get());
  if (f.timestamp) r.stamp = TsaStamper(state);
  return signkit::PdfSignature(r, signer);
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

// /api/sign_v2 for JAR (type 4) and APK (type 15) files.
//
//   type 4:  `dgst` is the hex of a JAR signature file; the reply is a detached PKCS#7 over it (signed
//            attributes, the stub's signer, its CA and the root), with an RFC 3161 token unless no_timestamp is set.
//   type 15: `dgst` is the hex of an APK v2 content digest (SHA-256 or SHA-512 as dgst_algo says); the
//            reply is a complete APK Signing Block with one v2 signer.
//
// Test switch in the state folder, read on every request: sign-fault, one word:
//   status (500), empty (200, no body), garbage (200, not a signature), truncated (half of it),
//   wrongsig (a valid signature over other data), nocert (no certificates in the reply),
//   cafirst (the CA certificate listed before the signer's: still a good JAR reply, a bad APK block, whose
//   first certificate must be the signer's), badsig (the signature value corrupted), othercert (signed
//   with the CA's key and certificate instead of the one asked for).
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

#include "common/zip/apk.h"
#include "common/zip/jar.h"
#include "tools/mirelle-stub/operator.h"
#include "tools/mirelle-stub/routes.h"
#include "tools/mirelle-stub/sign_authenticode.h"
#include "tools/mirelle-stub/sign_routes.h"

namespace mirelle_stub {
namespace {

constexpr int kTypeJar = 4;
constexpr int kTypeApk = 15;

void Reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

struct Form {
  std::string data;  // dgst decoded
  const EVP_MD* md = nullptr;
  bool timestamp = true;
};

// The fields every request carries; on failure the reply is already set.
bool ReadForm(const State& state, int type, const httplib::Request& req, httplib::Response& res, Form& f) {
  if (!CheckOperatorFields(state, req, res)) return false;
  auto get = [&](const char* key) { return req.get_param_value(key); };
  const std::string sha1 = get("hash");
  if (get("name").empty() || get("size").empty() || get("size").find_first_not_of("0123456789") != std::string::npos)
    return Reply(res, 400, "name and size are required"), false;
  for (const char* flag : {"ac", "dual_sign", "no_timestamp"}) {
    if (get(flag) != "true" && get(flag) != "false") return Reply(res, 400, std::string(flag) + " must be true or false"), false;
  }
  if (get("dual_sign") == "true") return Reply(res, 400, "dual signing is not offered for JAR and APK files"), false;
  if (auto why = CheckCertHashes(state, get("cert_hash")); !why.empty()) return Reply(res, 400, why), false;
  if (!VirusCheckPassed(state, get("random"), sha1)) return Reply(res, 403, "the file has not passed the virus check"), false;
  f.md = MdOfName(get("dgst_algo"));
  if (!f.md) return Reply(res, 400, "unknown dgst_algo: " + get("dgst_algo")), false;
  auto data = Unhex(get("dgst"));
  if (!data || data->empty()) return Reply(res, 400, "dgst is not hex"), false;
  f.data = std::move(*data);
  f.timestamp = get("no_timestamp") == "false";
  if (type == kTypeApk) {
    if (EVP_MD_get_type(f.md) != NID_sha256 && EVP_MD_get_type(f.md) != NID_sha512)
      return Reply(res, 400, "APK signature scheme v2 signs SHA-256 or SHA-512 digests only"), false;
    if (f.data.size() != static_cast<size_t>(EVP_MD_get_size(f.md)))
      return Reply(res, 400, "dgst is not a content digest of dgst_algo"), false;
  } else {
    // A signature file: a main section naming the manifest's digests, then one section per entry.
    auto sections = common::jar::SplitManifest(f.data);
    if (!sections || sections->empty() || !f.data.starts_with("Signature-Version: 1.0\r\n"))
      return Reply(res, 400, "dgst is not a JAR signature file"), false;
    auto main = common::jar::ParseSection(sections->front());
    const std::string key = std::string(common::jar::HashName(f.md)) + "-Digest-Manifest-Main-Attributes";
    if (!main || !common::jar::Find(*main, key))
      return Reply(res, 400, "the signature file has no " + key + " for dgst_algo"), false;
    for (size_t i = 1; i < sections->size(); ++i) {
      auto s = common::jar::ParseSection((*sections)[i]);
      if (!s || !common::jar::Find(*s, "Name"))
        return Reply(res, 400, "the signature file has a section without a name"), false;
    }
  }
  return true;
}

std::string Der(PKCS7* p7) {
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

// A detached PKCS#7 over the signature file, optionally timestamped (id-aa-timeStampToken).
const testpki::Identity& Signer(const State& state, const std::string& fault) {
  return fault == "othercert" ? state.pki.ca : state.pki.signer;
}

common::Result<std::string> SignJar(const State& state, const Form& f, const std::string& fault) {
  std::string data = f.data;
  if (fault == "wrongsig") data.back() ^= 0x01;
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOSMIMECAP | PKCS7_PARTIAL;
  if (fault == "nocert" || fault == "cafirst") flags |= PKCS7_NOCERTS;
  PKCS7* p7 = PKCS7_sign(nullptr, nullptr, nullptr, in, flags);
  bool ok = p7 && PKCS7_sign_add_signer(p7, Signer(state, fault).cert.get(), Signer(state, fault).key.get(), f.md, flags);
  if (ok && fault != "nocert") {
    if (fault == "cafirst") {
      ok = PKCS7_add_certificate(p7, state.pki.ca.cert.get()) && PKCS7_add_certificate(p7, state.pki.root.cert.get()) &&
           PKCS7_add_certificate(p7, Signer(state, fault).cert.get());
    } else {
      // The whole chain, root included, as a verifier holding only the root expects it.
      ok = PKCS7_add_certificate(p7, state.pki.ca.cert.get()) && PKCS7_add_certificate(p7, state.pki.root.cert.get());
    }
  }
  ok = ok && PKCS7_final(p7, in, flags);
  BIO_free(in);
  if (!ok) {
    PKCS7_free(p7);
    return common::Fail("PKCS#7 signing failed");
  }
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7), 0);
  if (fault == "badsig") si->enc_digest->data[si->enc_digest->length / 2] ^= 0x01;
  if (f.timestamp) {
    auto token = TsaStamper(state)(std::string(reinterpret_cast<char*>(si->enc_digest->data),
                                               static_cast<size_t>(si->enc_digest->length)));
    if (!token) {
      PKCS7_free(p7);
      return std::unexpected(token.error());
    }
    ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(seq, token->data(), static_cast<int>(token->size()));
    if (PKCS7_add_attribute(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, seq) != 1) {
      ASN1_STRING_free(seq);
      PKCS7_free(p7);
      return common::Fail("cannot add the timestamp");
    }
  }
  std::string out = Der(p7);
  PKCS7_free(p7);
  if (out.empty()) return common::Fail("PKCS#7 encoding failed");
  return out;
}

common::Result<std::string> SignApk(const State& state, const Form& f, const std::string& fault) {
  std::string digest = f.data;
  if (fault == "wrongsig") digest.back() ^= 0x01;
  std::vector<std::string> certs;
  if (fault == "cafirst") certs.push_back(testpki::CertDer(state.pki.ca.cert.get()));
  const testpki::Identity& signer = Signer(state, fault);
  if (fault != "nocert") certs.push_back(testpki::CertDer(signer.cert.get()));
  auto block = common::apk::BuildSigningBlock(signer.key.get(), signer.cert.get(), f.md, digest, &certs);
  if (!block) return block;
  if (fault == "badsig") (*block)[block->size() / 2] ^= 0x01;
  return block;
}

void Route(int type, State& state, const httplib::Request& req, httplib::Response& res) {
  Form f;
  if (!ReadForm(state, type, req, res, f)) return;
  const std::string fault = stubkit::ReadStateText(state.dir / "sign-fault");
  if (fault == "status") return Reply(res, 500, "signing backend unavailable");
  if (fault == "empty") return Reply(res, 200, "");
  if (fault == "garbage") return Reply(res, 200, "<html>not a signature</html>");
  auto sig = type == kTypeJar ? SignJar(state, f, fault) : SignApk(state, f, fault);
  if (!sig) return Reply(res, 500, sig.error().Message());
  if (fault == "truncated") sig->resize(sig->size() / 2);
  res.status = 200;
  res.set_content(*sig, "application/octet-stream");
}

RegisterTypeHandler reg_jar("/api/sign_v2", kTypeJar, [](State& s, const httplib::Request& q, httplib::Response& r) {
  Route(kTypeJar, s, q, r);
});
RegisterTypeHandler reg_apk("/api/sign_v2", kTypeApk, [](State& s, const httplib::Request& q, httplib::Response& r) {
  Route(kTypeApk, s, q, r);
});

}  // namespace
}  // namespace mirelle_stub

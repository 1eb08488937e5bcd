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
  auto data = signkit::Unhex(FormValue(req, "dgst"));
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

const testpki::Identity& Signer(const State& state, const std::string& fault) {
  return fault == "othercert" ? state.pki.ca : state.pki.signer;
}

// A detached PKCS#7 over the signature file with the whole chain, root included, as a verifier holding only
// the root expects it.
common::Result<std::string> SignJar(const State& state, const Form& f, const std::string& fault) {
  const testpki::Identity& signer = Signer(state, fault);
  signkit::JarRequest r{.signature_file = f.data, .md = f.md, .corrupt = fault == "badsig"};
  if (fault == "wrongsig") r.signature_file.back() ^= 0x01;
  if (fault == "cafirst") r.certs = {state.pki.ca.cert.get(), state.pki.root.cert.get(), signer.cert.get()};
  else if (fault != "nocert") r.certs = {signer.cert.get(), state.pki.ca.cert.get(), state.pki.root.cert.get()};
  if (f.timestamp) r.stamp = TsaStamper(state);
  return signkit::JarSignature(r, signer);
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

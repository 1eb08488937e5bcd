// Signing routes: the virus-check gate, the upload, and digest signing of PE images.
//
// Test switches in the state folder, read on every request:
//   need-antivirus  present: /api/need_antivirus answers "true" and /api/sign wants the upload token.
//   sign-fault      one word making /api/sign misbehave: "status" (500), "garbage" (200, not PKCS#7),
//                   "empty" (200, no body), "truncated" (200, half a signature), "wrongsig" (a valid
//                   signature over other indirect data), "flipped" (a genuine signature with its last byte
//                   flipped), "forged" (the right indirect data, no certificate, a junk signature value).
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>

#include "common/asn1/asn1.h"
#include "common/strings.h"
#include "tools/mirelle-stub/operator.h"
#include "tools/mirelle-stub/routes.h"
#include "tools/mirelle-stub/sign_routes.h"

namespace mirelle_stub {
namespace {

// Compared as text with the type OID that ParseIndirectData finds in the client's dgst.
constexpr const char* kPeImageData = "1.3.6.1.4.1.311.2.1.15";
constexpr int kTypePe = 6;

// Guards g_uploads, which lives in memory only: upload tokens are forgotten when the process ends.
// It is a different mutex from the one in operator.cpp.
std::mutex g_mu;
std::map<std::string, std::string> g_uploads;  // upload token -> SHA-1 hex of the uploaded file

std::string Lower(std::string_view s) { return common::AsciiLower(s); }

// For " ab\r\n" the first kept index is 1 and the last is 2, so two characters remain. Text of
// blanks alone gives an empty string, and the early return keeps npos out of substr.
std::string Trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

void Reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// Returns raw bytes, not hexadecimal: 20 of them for SHA-1. The length is passed explicitly, so
// the data may contain zero bytes.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Length and lower case are both strict, because the hashes are afterwards compared as plain text.
bool IsHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// The three virus-check headers: the operator's code must verify over the payload.
bool HeadersAuthorised(const State& state, const httplib::Request& req, httplib::Response& res) {
  const std::string op = req.get_header_value("X-Pellion-Operator");
  const std::string code = req.get_header_value("X-Pellion-Authcode");
  const std::string payload = req.get_header_value("X-Pellion-Payload");
  // A malformed header gets 400 before any signature work; a code that does not verify gets 403.
  // Either way the reply is already set and the caller just returns.
  if (op.empty() || code.empty() || !IsHex(payload, 40)) {
    Reply(res, 400, "missing or malformed X-Pellion headers");
    return false;
  }
  // The signature covers the 40 characters of the payload, not the 20 bytes they stand for.
  if (auto why = CheckAuthCode(state, op, payload, code); !why.empty()) {
    Reply(res, 403, "operator authentication failed: " + why);
    return false;
  }
  return true;
}

}  // namespace

// Each comma-separated entry must name the one signer, ignoring case and surrounding blanks; a
// single foreign hash refuses the whole list.
std::string CheckCertHashes(const State& state, const std::string& hashes) {
  const std::string signer = Lower(stubkit::ReadStateText(state.dir / "signer.sha1"));
  if (hashes.empty()) return "cert_hash is required";
  // The "<=" makes a trailing comma count: for "ab," the second round starts at 3, the size, and
  // checks an empty entry. For "ab" the next start is 3, past the size of 2, and the loop ends.
  for (size_t start = 0; start <= hashes.size();) {
    size_t comma = std::min(hashes.find(',', start), hashes.size());
    if (Lower(Trim(hashes.substr(start, comma - start))) != signer)
      return "unknown signing certificate: " + hashes.substr(start, comma - start);
    start = comma + 1;
  }
  return {};
}

namespace {

// Everything /api/sign checks before it signs; on failure the reply is already set.
struct SignForm {
  // The decoded DER from dgst, not its hexadecimal; ReadSignForm makes sure it is not empty.
  std::string indirect_data;
  signkit::IndirectDataInfo info;
  bool dual = false;
  bool timestamp = true;
  std::string desc, desc_url;
};

// Fills f only once every check has passed, so on false it is untouched. The operator is checked
// first, then the file type, the certificate, the virus check and the digest.
bool ReadSignForm(const State& state, const httplib::Request& req, httplib::Response& res, SignForm& f, int type,
                  const char* type_oid) {
  if (!CheckOperatorFields(state, req, res)) return false;
  auto get = [&](const char* key) { return req.get_param_value(key); };
  const std::string sha1 = get("hash");
  // Reply returns nothing; the comma operator sends it and then yields false, as in the refusals
  // below.
  if (get("type") != std::to_string(type)) return Reply(res, 400, "file type not supported: " + get("type")), false;

  if (auto why = CheckCertHashes(state, get("cert_hash")); !why.empty()) return Reply(res, 400, why), false;

  if (!VirusCheckPassed(state, get("random"), sha1))
    return Reply(res, 403, "the file has not passed the virus check"), false;

  // Read through FormValue because a very long value is left in the body and would look empty
  // through get.
  auto der = signkit::Unhex(FormValue(req, "dgst"));
  if (!der || der->empty()) return Reply(res, 400, "dgst is not hex"), false;
  auto info = signkit::ParseIndirectData(*der);
  if (!info) return Reply(res, 400, "dgst: " + info.error().Message()), false;
  // Keeps a route from signing data of another kind than the type it was registered for.
  if (info->type_oid != type_oid) return Reply(res, 400, "dgst is not " + std::string(type_oid) + " data"), false;
  const EVP_MD* named = MdOfName(get("dgst_algo"));
  // Compared by algorithm number, since OpenSSL can hold several EVP_MD objects for one algorithm.
  if (!named || EVP_MD_get_type(named) != EVP_MD_get_type(info->md))
    return Reply(res, 400, "dgst_algo does not match the digest"), false;

  f.indirect_data = std::move(*der);
  f.info = *info;
  // Only the exact text "true" switches these options: by default there is one signature, with a
  // timestamp.
  f.dual = get("dual_sign") == "true";
  f.timestamp = get("no_timestamp") != "true";
  f.desc = get("desc");
  f.desc_url = get("desc_url");
  return true;
}

// The test CA goes along as the chain, and a default-constructed Stamper stands for no timestamp.
common::Result<std::string> SignPe(const State& state, const SignForm& f) {
  return signkit::AuthenticodeSignature({f.indirect_data, f.info.md, f.desc, f.desc_url}, f.dual, state.pki.signer,
                                       {state.pki.ca.cert.get()}, f.timestamp ? TsaStamper(state) : Stamper());
}

// A SignedData a forger without the key could send: the client's own indirect data, no certificate, and a
// signature value of junk under a made-up issuer.
std::string Forged(const std::string& indirect_data) {
  namespace a = common::asn1;
  const std::string junk(256, '\x42');
  const a::Bytes sha256 = a::Sequence(a::Concat(a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 1}.Encode(), a::Null()));
  // A CMS SignerInfo in its fixed order: version, issuer with serial number, digest algorithm,
  // signature algorithm, signature value. It has no signed attributes.
  const a::Bytes si = a::Sequence(a::Concat(
      a::Integer(1), a::Sequence(a::Concat(a::Sequence(a::Utf8String("Forged Issuer")), a::Integer(7))), sha256,
      a::Sequence(a::Concat(a::Oid{1, 2, 840, 113549, 1, 1, 1}.Encode(), a::Null())), a::OctetString(a::View(junk))));
  // The optional certificates field would sit between the content and the signer set; leaving it
  // out is what makes this a signature without a certificate.
  const a::Bytes sd = a::Sequence(a::Concat(
      a::Integer(1), a::Set(sha256),
      a::Sequence(a::Concat(a::Oid{1, 3, 6, 1, 4, 1, 311, 2, 1, 4}.Encode(), a::Explicit(0, a::View(indirect_data)))),
      a::Set(si)));
  const a::Bytes ci = a::Sequence(a::Concat(a::Oid{1, 2, 840, 113549, 1, 7, 2}.Encode(), a::Explicit(0, sd)));
  return std::string(ci.begin(), ci.end());
}

void Install(httplib::Server& server, State& state) {
  server.Get("/api/need_antivirus", [&state](const httplib::Request& req, httplib::Response& res) {
    if (!HeadersAuthorised(state, req, res)) return;
    Reply(res, 200, std::filesystem::exists(state.dir / "need-antivirus") ? "true" : "false");
  });

  server.Post("/api/upload_file", [&state](const httplib::Request& req, httplib::Response& res) {
    if (!HeadersAuthorised(state, req, res)) return;
    if (req.get_header_value("X-Pellion-Filename").empty()) return Reply(res, 400, "X-Pellion-Filename is required");
    // The operator's code was verified over the payload header, so requiring the body's hash to
    // equal it ties the code to these very bytes.
    const std::string sha1 = signkit::Hex(Digest(EVP_sha1(), req.body));
    if (sha1 != req.get_header_value("X-Pellion-Payload")) return Reply(res, 400, "upload does not match its payload");
    std::string token = stubkit::RandomHex(16);
    {
      // The server runs handlers on several threads, so the map is changed under the lock; the
      // reply is built after its release.
      std::lock_guard lock(g_mu);
      g_uploads[token] = sha1;
    }
    Reply(res, 200, token);
  });
}

RegisterRoutes reg(Install);

}  // namespace

// The form is checked before the fault switch is read, so a bad request gets its usual refusal
// under any fault. The first three faults answer without signing; the others alter the input or
// the result.
void SignAuthenticodeRoute(State& state, const httplib::Request& req, httplib::Response& res, int type,
                           const char* type_oid) {
  SignForm form;
  if (!ReadSignForm(state, req, res, form, type, type_oid)) return;
  const std::string fault = stubkit::ReadStateText(state.dir / "sign-fault");
  if (fault == "status") return Reply(res, 500, "signing backend unavailable");
  if (fault == "empty") return Reply(res, 200, "");
  if (fault == "garbage") return Reply(res, 200, "<html>not a signature</html>");
  // Changed before signing, so the signature itself verifies but covers a digest other than the
  // file's.
  if (fault == "wrongsig") form.indirect_data.back() ^= 0x01;  // the last byte is digest data
  auto sig = SignPe(state, form);
  if (!sig) return Reply(res, 500, sig.error().Message());
  // Integer division: 4001 bytes become 2000, so the outer DER length no longer matches what
  // arrives.
  if (fault == "truncated") sig->resize(sig->size() / 2);
  if (fault == "flipped") sig->back() ^= 0x01;
  // Replaces the genuine signature, which has still been made first; a signing failure therefore
  // gives 500 under this fault too.
  if (fault == "forged") *sig = Forged(form.indirect_data);
  res.status = 200;
  res.set_content(*sig, "application/octet-stream");
}

namespace {

// The type is given twice: once as the key for the dispatcher in main.cpp, once for the form
// check, which compares it with the type field again. Both must agree.
RegisterTypeHandler reg_pe("/api/sign", kTypePe, [](State& state, const httplib::Request& req, httplib::Response& res) {
  SignAuthenticodeRoute(state, req, res, kTypePe, kPeImageData);
});

}  // namespace

// Shared opening check of a signing form; on false the reply is set. The file's SHA-1 is also the
// signed payload, so a code made for one file does not fit another.
bool CheckOperatorFields(const State& state, const httplib::Request& req, httplib::Response& res) {
  auto get = [&](const char* key) { return req.get_param_value(key); };
  const std::string sha1 = get("hash");
  if (!IsHex(sha1, 40) || !IsHex(get("md5"), 32)) return Reply(res, 400, "hash and md5 must be lower-case hex"), false;
  if (get("operator").empty()) return Reply(res, 400, "operator is required"), false;
  if (auto why = CheckAuthCode(state, get("operator"), sha1, get("authcode")); !why.empty())
    return Reply(res, 403, "operator authentication failed: " + why), false;
  return true;
}

// Without the need-antivirus file any token passes, even an empty one. With it, the token must
// belong to an upload of the same SHA-1, so one obtained for file A does not admit file B.
bool VirusCheckPassed(const State& state, const std::string& token, const std::string& sha1) {
  if (!std::filesystem::exists(state.dir / "need-antivirus")) return true;
  std::lock_guard lock(g_mu);
  auto it = g_uploads.find(token);
  return it != g_uploads.end() && it->second == sha1;
}

}  // namespace mirelle_stub

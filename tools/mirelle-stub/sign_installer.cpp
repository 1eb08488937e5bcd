// Signing routes of cabinets and installers (digests on /api/sign) and of catalogs (the whole file on
// /api/sign_with_upload, answered with the signed catalog).
//
// Test switch in the state folder: catalog-fault with "other" returns a signed catalog listing other files,
// "unsigned" the catalog without a signer.
#include <openssl/evp.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "common/catalog/catalog.h"
#include "common/hex.h"
#include "common/strings.h"
#include "tools/mirelle-stub/operator.h"
#include "tools/mirelle-stub/sign_routes.h"

namespace mirelle_stub {
namespace {

// Serves two kinds of signing. Cabinets and installers are thin registrations that pass their type
// number and expected indirect-data OID to the shared SignAuthenticodeRoute. Catalogs go through
// SignCatalog, which checks the form's shape, compares the declared hashes, size and name with the
// uploaded bytes, authenticates the operator, and only then parses the catalog and signs its trust
// list. Each check answers at once on failure, so later steps can rely on the earlier ones.
constexpr int kTypeMsi = 7, kTypeCab = 8;
constexpr const char* kSipInfo = "1.3.6.1.4.1.311.2.1.30";
constexpr const char* kCabData = "1.3.6.1.4.1.311.2.1.25";

void Reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// Lower-case output matters: SignCatalog compares it as text, so a client sending upper-case
// hashes is refused.
std::string HexDigest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return common::HexLower(std::string_view(reinterpret_cast<char*>(out), n));
}

// The span borrows the string's storage, so the string must outlive it.
std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// The upload form's members in the client's order: each exactly once, "file" the only file member.
const std::vector<std::string> kUploadFields = {"iscat", "dgst_algo", "name",         "size",     "hash",
                                                "dual_sign", "ac",    "desc",         "desc_url", "ts",
                                                "no_timestamp", "operator", "cert_hash", "authcode", "md5",
                                                "file"};

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// The form's shape: members, their kinds, the query and the cookie. Empty when all is well.
std::string CheckUploadForm(const httplib::Request& req) {
  if (!req.is_multipart_form_data()) return "the upload must be multipart/form-data";
  // `want` is a copy because it gets sorted, while the error text still lists kUploadFields in its
  // own order.
  std::vector<std::string> got, want = kUploadFields;
  for (const auto& [name, part] : req.files) {
    got.push_back(name);
    // Refuses both mismatches: a "file" member without a filename, and any other member that has
    // one.
    if ((name == "file") != !part.filename.empty()) return "only the member file is a file: " + name;
  }
  // req.files iterates in name order, so the expected list is sorted to match. Repeated members
  // stay in `got`, so a second "hash" makes the lists differ.
  std::sort(want.begin(), want.end());
  if (got != want) return "form fields must be " + Joined(kUploadFields) + ", each once; got " + Joined(got);
  if (!req.params.empty()) return "the upload takes no query parameters";
  return CheckLangCookie(req);
}

// /api/sign_with_upload: every field the client sends is checked against the file it uploads.
void SignCatalog(State& state, const httplib::Request& req, httplib::Response& res) {
  if (auto why = CheckUploadForm(req); !why.empty()) return Reply(res, 400, why);
  // CheckUploadForm has already proved each member present, so an empty result means the client
  // sent it empty.
  auto field = [&](const char* name) -> std::string { return req.get_file_value(name).content; };
  const std::string file = field("file");
  const std::string sha1 = HexDigest(EVP_sha1(), file);
  if (field("hash") != sha1) return Reply(res, 400, "hash is not the SHA-1 of the file");
  if (field("md5") != HexDigest(EVP_md5(), file)) return Reply(res, 400, "md5 is not the MD5 of the file");
  if (field("size") != std::to_string(file.size())) return Reply(res, 400, "size is not the file's size");
  const std::string name = field("name");
  // The explicit length 2 keeps the zero byte in the search set; as a plain C string it would end
  // after the slash.
  if (name.empty() || name.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
    return Reply(res, 400, "name must be the input's base name");
  // Only the last path component counts: a filename of "out/a.cat" matches the name "a.cat".
  if (std::filesystem::path(req.get_file_value("file").filename).filename() != name)
    return Reply(res, 400, "name is not the uploaded file's name");
  // An empty value passes. The field is only checked: timestamps below come from the stub's own
  // TSA.
  if (field("ts").find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return Reply(res, 400, "ts holds a line break");
  if (field("iscat") != "true") return Reply(res, 400, "only catalog files are signed by upload");
  // Anything but the two exact words is refused, so the later comparisons with "true" can take
  // everything else as false.
  for (const char* flag : {"dual_sign", "ac", "no_timestamp"}) {
    if (field(flag) != "true" && field(flag) != "false") return Reply(res, 400, std::string(flag) + " is not a boolean");
  }
  if (field("operator").empty()) return Reply(res, 400, "operator is required");
  // The code is verified over the hash computed from the upload, which ties the operator's
  // approval to these bytes.
  if (auto why = CheckAuthCode(state, field("operator"), sha1, field("authcode")); !why.empty())
    return Reply(res, 403, "operator authentication failed: " + why);
  if (auto why = CheckCertHashes(state, field("cert_hash")); !why.empty()) return Reply(res, 400, why);
  const EVP_MD* md = MdOfName(field("dgst_algo"));
  if (!md) return Reply(res, 400, "unknown dgst_algo: " + field("dgst_algo"));
  auto cat = common::catalog::ParseBer(Bytes(file));
  if (!cat) return Reply(res, 400, cat.error().Message());

  // A copy, because the fault below may alter it while `cat` keeps the list as parsed.
  std::string ctl = cat->ctl;
  const std::string fault = stubkit::ReadStateText(state.dir / "catalog-fault");
  if (fault == "unsigned") {
    res.status = 200;
    return res.set_content(common::catalog::Unsigned(*cat), "application/octet-stream");
  }
  // Flips one bit before signing, so the signature is valid over the altered list. The length does
  // not change.
  if (fault == "other") ctl.back() ^= 0x01;
  // An empty Stamper means no timestamp is requested.
  Stamper stamp = field("no_timestamp") == "true" ? Stamper() : TsaStamper(state);
  // The content type is set to the trust list's OID here, in place of Authenticode indirect data.
  const signkit::SignRequest sr{ctl, md, field("desc"), field("desc_url"), common::catalog::kCtlOid};
  auto sig = signkit::AuthenticodeSignature(sr, field("dual_sign") == "true", state.pki.signer,
                                            {state.pki.ca.cert.get()}, stamp);
  // A failure here is the stub's own, hence 500; an unreadable catalog was answered with 400
  // above.
  if (!sig) return Reply(res, 500, sig.error().Message());
  res.status = 200;
  res.set_content(*sig, "application/octet-stream");
}

// The handler holds `state` by reference, so it must outlive the server.
void Install(httplib::Server& server, State& state) {
  server.Post("/api/sign_with_upload",
              [&state](const httplib::Request& req, httplib::Response& res) { SignCatalog(state, req, res); });
}

RegisterRoutes reg(Install);

// The type number is given twice, once to select the handler and once for the shared route's own
// use; keep the two the same.
RegisterTypeHandler reg_cab("/api/sign", kTypeCab, [](State& state, const httplib::Request& req,
                                                      httplib::Response& res) {
  SignAuthenticodeRoute(state, req, res, kTypeCab, kCabData);
});

// Differs from the cabinet registration only in its type and OID: type 7 expects the OID ending in
// 30, type 8 the one ending in 25.
RegisterTypeHandler reg_msi("/api/sign", kTypeMsi, [](State& state, const httplib::Request& req,
                                                      httplib::Response& res) {
  SignAuthenticodeRoute(state, req, res, kTypeMsi, kSipInfo);
});

}  // namespace
}  // namespace mirelle_stub

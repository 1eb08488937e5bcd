// /api/sign_v2 for Apple code (type 18 macOS bundle, 19 iOS bundle, 20 single file): checks every field the
// client sends, reads the code directories it was sent, and answers a detached CMS SignedData over `dgst`
// made with the Apple signing identity, carrying the cdhash property list (1.2.840.113635.100.9.1).
// A single file (3 blobs) sends its SHA-256 code directory alone; a bundle executable SHA-1 then SHA-256.
// Placeholder requests (fake=true) must carry zero code slots.
//
// Test switch in the state folder: "apple-fault" holding "status" (500), "empty" (200, no body), "garbage"
// (200, not CMS), "wrongsig" (a valid signature over other bytes), "othersigner" (signed by another key),
// "grow" (placeholder replies lack the cdhash attribute, so the real one is longer than reserved),
// "bundle-status" (500 for a bundle's main executable only, after its nested code was signed).
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/byteio.h"
#include "common/strings.h"
#include "tools/mirelle-stub/apple.h"
#include "tools/mirelle-stub/operator.h"

namespace mirelle_stub {
namespace {

// Turns one posted form into a detached signature, in stages that each rely on the one before.
// HandleSignV2 checks the plain fields first, then decodes the hexadecimal with UnhexLower, has
// ReadCodeDirectory parse each blob, and compares the parsed values with the form. Only a request
// that passes all of this reaches the fault switch, so a malformed one gets its 400 whatever the
// switch says. CdHashPlist and SignDetached then work from the parsed directories. Nothing is kept
// between requests; refusals leave through Reply as plain text.
void Reply(httplib::Response& res, int status, const std::string& text) {
  res.status = status;
  res.set_content(text, "text/plain");
}

// True for an empty string as well, so the caller has to check the length itself, as the 40-digit
// test on "hash" does.
bool IsLowerHex(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Lower-case hexadecimal to bytes, checked and decoded in one pass; false for an odd length or any other
// character.
bool UnhexLower(std::string_view h, std::string& out) {
  // Built once, on first use. Entries that are not digits hold -1, so upper-case 'A' is refused
  // while 'a' gives 10.
  static const std::array<int8_t, 256> kValue = [] {
    std::array<int8_t, 256> v;
    v.fill(-1);
    for (int c = '0'; c <= '9'; ++c) v[c] = static_cast<int8_t>(c - '0');
    for (int c = 'a'; c <= 'f'; ++c) v[c] = static_cast<int8_t>(c - 'a' + 10);
    return v;
  }();
  // An empty input passes and gives empty output. HandleSignV2 relies on this for a missing dgst2
  // and tests dgst for emptiness separately.
  if (h.size() % 2) return false;
  out.resize(h.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) {
    // The cast to uint8_t keeps bytes above 0x7f from becoming negative indexes where char is
    // signed.
    const int hi = kValue[static_cast<uint8_t>(h[2 * i])], lo = kValue[static_cast<uint8_t>(h[2 * i + 1])];
    // One test covers both digits: -1 has its sign bit set, so the OR is negative if either lookup
    // failed. For "3f" the values are 3 and 15, giving 3 << 4 | 15 = 0x3f.
    if ((hi | lo) < 0) return false;
    out[i] = static_cast<char>(hi << 4 | lo);
  }
  return true;
}

// Does not check bounds: the caller must know that four bytes exist at `at`.
uint32_t Be32(const std::string& s, size_t at) { return common::Be32(reinterpret_cast<const uint8_t*>(s.data()) + at); }

// Gives raw bytes, not hexadecimal: 20 for SHA-1, 32 for SHA-256. The length is passed to the
// string because a digest may contain zero bytes.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Usable only after ReadCodeDirectory has returned an empty text; on a failure some members may
// already be set. hash_type is 1 for SHA-1 and 2 for SHA-256.
struct CodeDirectory {
  std::string blob;
  int hash_type = 0;
  uint32_t code_limit = 0;
  bool zero_code_slots = true;
  std::string identifier;
};

// Reads the fields the platform looks at; empty text = fine, else the reason.
std::string ReadCodeDirectory(std::string blob, CodeDirectory& cd) {
  // The size test must come first: it covers every fixed offset read below, the last being byte
  // 37.
  if (blob.size() < 52 || Be32(blob, 0) != 0xfade0c02) return "not a code directory";
  if (Be32(blob, 4) != blob.size()) return "code directory length does not match";
  if (Be32(blob, 8) < 0x20200) return "code directory version too old";
  const uint32_t hash_offset = Be32(blob, 16), ident_offset = Be32(blob, 20), n_code = Be32(blob, 28);
  cd.code_limit = Be32(blob, 32);
  const uint8_t hash_size = static_cast<uint8_t>(blob[36]);
  cd.hash_type = static_cast<uint8_t>(blob[37]);
  if (!((cd.hash_type == 1 && hash_size == 20) || (cd.hash_type == 2 && hash_size == 32))) return "unknown hash type";
  // Computed in 64 bits because the 32-bit product could wrap: 0x08000000 slots of 32 bytes would
  // come to 0. For example, slots at offset 200 with three SHA-256 hashes need a blob of exactly
  // 200 + 96 = 296 bytes.
  if (uint64_t{hash_offset} + uint64_t{n_code} * hash_size != blob.size()) return "code slots do not end the blob";
  if (ident_offset >= blob.size()) return "identifier outside the blob";
  // Reads up to the first zero byte. The terminator c_str() guarantees stops it at the end of the
  // blob if the identifier has none of its own.
  cd.identifier = std::string(blob.c_str() + ident_offset);
  // The slots run from hash_offset to the end, as checked above, so the search sees nothing else.
  // A directory with no slots at all also counts as zero.
  cd.zero_code_slots = blob.find_first_not_of('\0', hash_offset) == std::string::npos;
  // Moved last, since every check above still reads the local blob.
  cd.blob = std::move(blob);
  return {};
}

// Lists one hash per directory, in the order given. Each is the digest of the whole blob, made
// with that directory's own hash type.
std::string CdHashPlist(const std::vector<CodeDirectory>& cds) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
      "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n<dict>\n\t<key>cdhashes</key>\n"
      "\t<array>\n";
  for (const auto& cd : cds) {
    // SHA-256 is cut from 32 bytes to 20, so both kinds of entry have the same length; SHA-1 is 20
    // already.
    std::string h = Digest(cd.hash_type == 1 ? EVP_sha1() : EVP_sha256(), cd.blob).substr(0, 20);
    // 20 bytes encode to 28 characters, and EVP_EncodeBlock adds a zero byte, so 29 of the 32 are
    // written. The resize to n drops the rest.
    std::string b64(32, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()),
                            reinterpret_cast<const unsigned char*>(h.data()), static_cast<int>(h.size()));
    b64.resize(n);
    x += "\t\t<data>\n\t\t" + b64 + "\n\t\t</data>\n";
  }
  return x + "\t</array>\n</dict>\n</plist>\n";
}

// Returns DER, or an empty string when signing fails. A null cdhash_plist leaves the attribute
// out.
std::string SignDetached(const testpki::Identity& signer, X509* intermediate, std::string_view content,
                         const std::string* cdhash_plist) {
  // The deleter frees the stack alone, not the certificates in it: `intermediate` is borrowed from
  // the caller.
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> certs(sk_X509_new_null(),
                                                                     [](STACK_OF(X509)* s) { sk_X509_free(s); });
  sk_X509_push(certs.get(), intermediate);
  // CMS_PARTIAL postpones the signature until CMS_final, so that the attribute added in between is
  // covered by it. CMS_BINARY keeps OpenSSL from translating line endings in the content.
  const unsigned flags = CMS_BINARY | CMS_DETACHED | CMS_PARTIAL | CMS_NOSMIMECAP;
  CMS_ContentInfo* cms = CMS_sign(signer.cert.get(), signer.key.get(), certs.get(), nullptr, flags);
  if (!cms) return {};
  if (cdhash_plist) {
    CMS_SignerInfo* si = sk_CMS_SignerInfo_value(CMS_get0_SignerInfos(cms), 0);
    ASN1_OBJECT* oid = OBJ_txt2obj("1.2.840.113635.100.9.1", 1);
    CMS_signed_add1_attr_by_OBJ(si, oid, V_ASN1_OCTET_STRING, cdhash_plist->data(),
                                static_cast<int>(cdhash_plist->size()));
    ASN1_OBJECT_free(oid);
  }
  BIO* in = BIO_new_mem_buf(content.data(), static_cast<int>(content.size()));
  std::string der;
  if (CMS_final(cms, in, nullptr, flags) == 1) {
    unsigned char* out = nullptr;
    int n = i2d_CMS_ContentInfo(cms, &out);
    if (n > 0) der.assign(reinterpret_cast<char*>(out), n);
    OPENSSL_free(out);
  }
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return der;
}

void HandleSignV2(const State& state, const httplib::Request& req, httplib::Response& res) {
  // By reference: the code directories are several MiB of hexadecimal.
  static const std::string kNone;
  // Returns kNone for an absent field, so a missing field and an empty one are treated alike
  // below.
  auto get = [&](const char* k) -> const std::string& {
    auto it = req.params.find(k);
    return it == req.params.end() ? kNone : it->second;
  };
  const std::string& type = get("type");
  if (type != "18" && type != "19" && type != "20") return Reply(res, 400, "file type not supported: " + type);
  const std::string& sha1 = get("hash");
  if (sha1.size() != 40 || !IsLowerHex(sha1)) return Reply(res, 400, "hash must be 40 lower-case hex digits");
  if (get("operator").empty()) return Reply(res, 400, "operator is required");
  if (auto why = CheckAuthCode(state, get("operator"), sha1, get("authcode")); !why.empty())
    return Reply(res, 403, "operator authentication failed: " + why);
  const auto& signer = AppleSigner(state);
  // Both sides are lowered, so the client may send the thumbprint in either case, unlike "hash".
  if (common::AsciiLower(get("cert_hash")) != common::AsciiLower(testpki::Sha1Thumbprint(signer.cert.get())))
    return Reply(res, 400, "unknown signing certificate: " + get("cert_hash"));
  if (get("dgst_algo") != "sha2") return Reply(res, 400, "dgst_algo must be sha2");
  if (get("no_timestamp") != "true") return Reply(res, 400, "Apple code is signed without timestamp");
  const std::string& fake = get("fake");
  if (fake != "true" && fake != "false") return Reply(res, 400, "fake must be true or false");
  if (get("name").empty()) return Reply(res, 400, "name is required");
  const std::string& size = get("size");
  // Ten digits are enough for the largest 32-bit code limit, 4294967295.
  if (size.empty() || size.size() > 10 || size.find_first_not_of("0123456789") != std::string::npos)
    return Reply(res, 400, "size must be a decimal number");
  // Read where they lie in the body: each is several MiB of hexadecimal for a large file.
  const std::string_view dgst = FormValue(req, "dgst"), dgst2 = FormValue(req, "dgst2");
  std::string cd1, cd2;
  if (dgst.empty() || !UnhexLower(dgst, cd1) || !UnhexLower(dgst2, cd2))
    return Reply(res, 400, "dgst and dgst2 must be lower-case hex");
  std::vector<CodeDirectory> cds(dgst2.empty() ? 1 : 2);
  if (auto why = ReadCodeDirectory(std::move(cd1), cds[0]); !why.empty()) return Reply(res, 400, "dgst: " + why);
  if (!dgst2.empty())
    if (auto why = ReadCodeDirectory(std::move(cd2), cds[1]); !why.empty()) return Reply(res, 400, "dgst2: " + why);
  if (cds.size() == 1 && cds[0].hash_type != 2) return Reply(res, 400, "a lone code directory must be SHA-256");
  if (cds.size() == 2 && (cds[0].hash_type != 1 || cds[1].hash_type != 2))
    return Reply(res, 400, "dgst must be the SHA-1 and dgst2 the SHA-256 code directory");
  // These comparisons need every directory parsed, so they follow the reading above.
  for (const auto& cd : cds) {
    // Compared as text, so leading zeros are refused: a limit of 4096 matches "4096" but not
    // "04096".
    if (std::to_string(cd.code_limit) != size) return Reply(res, 400, "size differs from the code limit");
    if (cd.identifier != cds[0].identifier) return Reply(res, 400, "code directories name different code");
    if (fake == "true" && !cd.zero_code_slots) return Reply(res, 400, "a placeholder request carries code slots");
    if (fake == "false" && cd.zero_code_slots) return Reply(res, 400, "a signing request without code slots");
  }

  const std::string fault = stubkit::ReadStateText(state.dir / "apple-fault");
  if (fault == "status") return Reply(res, 500, "signing backend unavailable");
  // Types 18 and 19 fail here while type 20 goes on to be signed.
  if (fault == "bundle-status" && type != "20") return Reply(res, 500, "signing backend unavailable");
  if (fault == "empty") return Reply(res, 200, "");
  if (fault == "garbage") return Reply(res, 200, "<html>not a signature</html>");
  // The signature covers the first directory only: the SHA-1 one of a pair, or the lone SHA-256
  // one. The second is represented only by its hash in the property list.
  std::string_view content = cds[0].blob;
  // Declared outside the branch because `content` may point into it until SignDetached returns.
  std::string spoiled;
  if (fault == "wrongsig") {
    spoiled = cds[0].blob;
    spoiled.back() ^= 0x01;
    content = spoiled;
  }
  // Made from the untouched directories, so under "wrongsig" the listed hashes still fit what the
  // client sent and only the signed content differs.
  const std::string plist = CdHashPlist(cds);
  // Under "grow" only the placeholder reply loses the attribute; the real one keeps it.
  const bool with_plist = !(fault == "grow" && fake == "true");
  // Has to outlive `id`, which may point at it during signing.
  testpki::Identity other;
  const testpki::Identity* id = &signer;
  if (fault == "othersigner") {
    other.key = testpki::GenerateRsa();
    testpki::CertSpec spec;
    spec.common_name = signer.cert ? "Developer ID Application: Someone Else (ZZZZZ99999)" : "";
    spec.organizational_unit = "ZZZZZ99999";
    spec.eku = {"codeSigning"};
    // Issued by the same CA as the usual signer, so the chain still builds and only the leaf
    // certificate and key differ.
    other.cert = testpki::Issue(spec, other.key.get(), state.pki.ca.cert.get(), state.pki.ca.key.get());
    id = &other;
  }
  std::string cms = SignDetached(*id, state.pki.ca.cert.get(), content, with_plist ? &plist : nullptr);
  if (cms.empty()) return Reply(res, 500, "signing failed");
  res.status = 200;
  res.set_content(cms, "application/pkcs7-signature");
}

void SignRoute(State& state, const httplib::Request& req, httplib::Response& res) { HandleSignV2(state, req, res); }

// One handler serves all three types and reads "type" from the form again, so a further type needs
// both a registration here and a place in the check in HandleSignV2.
RegisterTypeHandler reg_mac("/api/sign_v2", 18, SignRoute);
RegisterTypeHandler reg_ios("/api/sign_v2", 19, SignRoute);
RegisterTypeHandler reg_file("/api/sign_v2", 20, SignRoute);

}  // namespace
}  // namespace mirelle_stub

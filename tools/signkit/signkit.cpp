/*
 * Builds signatures in three forms, Authenticode and jar as PKCS#7 and PDF as CMS, and returns
 * each as DER. AuthenticodeSignature runs BuildSignedData once, or twice when a second signature
 * is to be nested in the first. In all three forms the signed attributes or content are settled
 * first, then the signature value is made, and then the optional Stamper is called on that value.
 * Its token goes into an unsigned attribute, which the signature does not cover. ParseIndirectData
 * serves the step before, reading the digest and its algorithm out of the data to be signed.
 */
#include "tools/signkit/signkit.h"

#include <openssl/asn1.h>
#include <openssl/cms.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>

#include "common/asn1/asn1.h"
#include "common/hex.h"
#include "common/strings.h"
#include "tests/support/tsa.h"

namespace signkit {

using common::Fail;
using common::Result;

namespace {

// The first two mark signed attributes, set before signing; the last two mark unsigned ones, added
// to the finished signature.
constexpr const char* kSpcSpOpusInfo = "1.3.6.1.4.1.311.2.1.12";
constexpr const char* kSpcStatementType = "1.3.6.1.4.1.311.2.1.11";
constexpr const char* kSpcNestedSignature = "1.3.6.1.4.1.311.2.4.1";
constexpr const char* kSpcRfc3161 = "1.3.6.1.4.1.311.3.3.1";

struct P7Free { void operator()(PKCS7* p) const { PKCS7_free(p); } };
struct ObjFree { void operator()(ASN1_OBJECT* o) const { ASN1_OBJECT_free(o); } };
// PKCS7_dataInit returns a chain of BIOs, and BIO_free would release just the first of them.
struct BioFree { void operator()(BIO* b) const { BIO_free_all(b); } };
using ObjPtr = std::unique_ptr<ASN1_OBJECT, ObjFree>;

// The 1 accepts dotted numbers and refuses names; text that does not parse gives a null pointer.
ObjPtr Obj(const char* dotted) { return ObjPtr(OBJ_txt2obj(dotted, 1)); }

namespace asn1 = common::asn1;

std::string Str(const asn1::Bytes& b) { return std::string(b.begin(), b.end()); }

std::string OpusInfo(const std::string& desc, const std::string& url) {
  asn1::Bytes body;
  // programName [0] EXPLICIT SpcString (unicode [0] IMPLICIT BMPString); moreInfo [1] EXPLICIT SpcLink (url [0]).
  if (!desc.empty()) {
    // BmpString returns a complete element with its own tag. Parsing it recovers the bare content,
    // which can then carry context tag 0 instead, as IMPLICIT tagging requires.
    auto bmp = asn1::ParseOne(asn1::BmpString(desc));
    if (bmp) asn1::Append(body, asn1::Explicit(0, asn1::Tlv(asn1::Class::kContext, false, 0, bmp->content)));
  }
  if (!url.empty()) asn1::Append(body, asn1::Explicit(1, asn1::Tlv(asn1::Class::kContext, false, 0, asn1::View(url))));
  return Str(asn1::Sequence(body));
}

// Takes the complete DER of a SEQUENCE, header included, as the attribute's value.
// X509at_add1_attr stores a copy and makes the list when *attrs is null, so the local attribute is
// freed whether or not adding worked.
bool AddAttr(STACK_OF(X509_ATTRIBUTE)** attrs, const char* oid, const std::string& der_sequence) {
  ObjPtr obj = Obj(oid);
  X509_ATTRIBUTE* a = X509_ATTRIBUTE_create_by_OBJ(nullptr, obj.get(), V_ASN1_SEQUENCE,
                                                   reinterpret_cast<const unsigned char*>(der_sequence.data()),
                                                   static_cast<int>(der_sequence.size()));
  if (!a) return false;
  bool ok = X509at_add1_attr(attrs, a) != nullptr;
  X509_ATTRIBUTE_free(a);
  return ok;
}

}  // namespace

std::string Hex(const std::string& bytes) { return common::HexLower(bytes); }

// Takes either letter case, and empty input gives an empty result. "4F" becomes 4 * 16 + 15 = 79,
// a single byte.
Result<std::string> Unhex(std::string_view hex) {
  if (hex.size() % 2) return Fail("odd number of hex digits");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = val(hex[i]), lo = val(hex[i + 1]);
    if (hi < 0 || lo < 0) return Fail("not a hex digit");
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// Expects a SEQUENCE of exactly two SEQUENCEs: the data, of which just the leading type OID is
// read, and a DigestInfo with algorithm and digest. The ExpectEnd calls refuse extra elements
// after either the DigestInfo or the digest inside it.
Result<IndirectDataInfo> ParseIndirectData(const std::string& der) {
  auto top = asn1::ParseOne(asn1::View(der));
  if (!top || !top->IsUniversal(asn1::tag::kSequence)) return Fail("indirect data is not one SEQUENCE");
  asn1::Reader body(top->content);
  auto data = body.EnterSequence();
  if (!data) return Fail(data.error(), "indirect data");
  IndirectDataInfo info;
  auto type = data->ReadOid();
  if (!type) return Fail(type.error(), "indirect data type");
  info.type_oid = type->ToString();
  auto dinfo = body.EnterSequence();
  if (!dinfo) return Fail(dinfo.error(), "DigestInfo");
  if (auto end = body.ExpectEnd(); !end) return Fail(end.error(), "indirect data");
  auto alg = dinfo->EnterSequence();
  if (!alg) return Fail(alg.error(), "DigestInfo");
  auto alg_oid = alg->ReadOid();
  if (!alg_oid) return Fail(alg_oid.error(), "digest algorithm");
  info.digest_oid = alg_oid->ToString();
  auto digest = dinfo->ReadOctetString();
  if (!digest) return Fail(digest.error(), "digest");
  if (auto end = dinfo->ExpectEnd(); !end) return Fail(end.error(), "DigestInfo");
  info.digest = Str(*digest);
  ObjPtr obj = Obj(info.digest_oid.c_str());
  info.md = obj ? EVP_get_digestbyobj(obj.get()) : nullptr;
  if (!info.md || EVP_MD_get_type(info.md) == NID_md5) return Fail("unsupported digest algorithm " + info.digest_oid);
  // Ensures that info.digest has the size info.md produces, so a 20-byte digest labelled SHA-256,
  // which needs 32, is refused.
  if (static_cast<size_t>(EVP_MD_get_size(info.md)) != info.digest.size())
    return Fail("digest length does not match its algorithm");
  return info;
}

Result<std::string> BuildSignedData(const SignRequest& req, const testpki::Identity& signer,
                                    const std::vector<X509*>& chain, const std::string& nested,
                                    const Stamper& stamp) {
  // The steps depend on their order. The signed attributes must be in place before
  // PKCS7_dataFinal, which signs them; the real content replaces a plain one after that; the
  // timestamp needs the signature value, so it comes later still. An error at any step returns
  // without a partial signature.
  std::unique_ptr<PKCS7, P7Free> p7(PKCS7_new());
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return Fail("cannot make SignedData");
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), signer.cert.get(), signer.key.get(), req.md);
  if (!si) return Fail("cannot add the signer");
  ObjPtr ctype = Obj(req.content_type.c_str());
  if (!PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, ctype.release()))
    return Fail("cannot set the content type");
  // SpcStatementType: individual code signing (1.3.6.1.4.1.311.2.1.21).
  const std::string statement = Str(asn1::Sequence(asn1::Oid("1.3.6.1.4.1.311.2.1.21").Encode()));
  if (!AddAttr(&si->auth_attr, kSpcSpOpusInfo, OpusInfo(req.description, req.description_url)) ||
      !AddAttr(&si->auth_attr, kSpcStatementType, statement))
    return Fail("cannot add the Authenticode attributes");
  PKCS7_add_certificate(p7.get(), signer.cert.get());
  for (X509* c : chain) PKCS7_add_certificate(p7.get(), c);
  // A plain data content stands in while signing, because OpenSSL's streaming calls know how to
  // digest that type. The contentType attribute set above already names the real one.
  if (!PKCS7_content_new(p7.get(), NID_pkcs7_data)) return Fail("cannot set the content");

  // The message digest covers the content of the SpcIndirectDataContent, without its SEQUENCE header.
  auto top = asn1::ParseOne(asn1::View(req.indirect_data));
  if (!top) return Fail(top.error(), "indirect data");
  {
    // Only the content bytes are written: for a SEQUENCE 30 03 followed by three bytes, those
    // three are hashed. PKCS7_dataFinal then adds the messageDigest attribute and signs the
    // attributes.
    std::unique_ptr<BIO, BioFree> bio(PKCS7_dataInit(p7.get(), nullptr));
    if (!bio) return Fail("cannot start the signature");
    if (BIO_write(bio.get(), top->content.data(), static_cast<int>(top->content.size())) !=
        static_cast<int>(top->content.size()))
      return Fail("cannot digest the content");
    (void)BIO_flush(bio.get());
    if (!PKCS7_dataFinal(p7.get(), bio.get())) return Fail("signing failed");
  }
  // Now the whole SEQUENCE goes in, header included, so the encoded message carries two or more
  // bytes that the digest left out. PKCS7_set_content takes ownership on success, so content is
  // freed here just on failure.
  PKCS7* content = PKCS7_new();
  content->type = Obj(req.content_type.c_str()).release();
  content->d.other = ASN1_TYPE_new();
  ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
  ASN1_STRING_set(seq, req.indirect_data.data(), static_cast<int>(req.indirect_data.size()));
  ASN1_TYPE_set(content->d.other, V_ASN1_SEQUENCE, seq);
  if (!PKCS7_set_content(p7.get(), content)) {
    PKCS7_free(content);
    return Fail("cannot set the indirect data");
  }

  if (stamp) {
    std::string value(reinterpret_cast<const char*>(ASN1_STRING_get0_data(si->enc_digest)),
                      static_cast<size_t>(ASN1_STRING_length(si->enc_digest)));
    auto token = stamp(value);
    if (!token) return Fail(token.error(), "timestamp");
    if (!AddAttr(&si->unauth_attr, kSpcRfc3161, *token)) return Fail("cannot add the timestamp");
  }
  if (!nested.empty() && !AddAttr(&si->unauth_attr, kSpcNestedSignature, nested))
    return Fail("cannot add the nested signature");

  unsigned char* out = nullptr;
  int len = i2d_PKCS7(p7.get(), &out);
  if (len <= 0) return Fail("cannot encode the signature");
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(len));
  OPENSSL_free(out);
  return der;
}

// Ignores letter case; an unknown name gives null, which the caller has to check before signing.
const EVP_MD* MdOfName(const std::string& name) {
  const std::string n = common::AsciiLower(name);
  if (n == "sha1") return EVP_sha1();
  if (n == "sha2" || n == "sha256") return EVP_sha256();
  if (n == "sha384") return EVP_sha384();
  if (n == "sha512") return EVP_sha512();
  return nullptr;
}

Stamper TsaStamper(const testpki::Identity& tsa) {
  // Captures the identity by copy, so the stamper may outlive the argument. The imprint is SHA-256
  // of the signature value, whichever digest the signature itself uses.
  return [tsa](const std::string& value) -> Result<std::string> {
    unsigned char imprint[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(value.data(), value.size(), imprint, &n, EVP_sha256(), nullptr);
    uint64_t nonce = 0;
    RAND_bytes(reinterpret_cast<unsigned char*>(&nonce), sizeof nonce);
    // The shift clears the top bit, keeping the nonce below 2^63 so it cannot read as negative.
    auto resp = testtsa::Stamp(EVP_sha256(), testtsa::ByteView(imprint, n), nonce >> 1, tsa);
    if (!resp) return std::unexpected(resp.error());
    auto token = testtsa::TokenOf(*resp);
    if (!token) return std::unexpected(token.error());
    return std::string(token->begin(), token->end());
  };
}

Result<std::string> AuthenticodeSignature(const SignRequest& req, bool dual, const testpki::Identity& signer,
                                          const std::vector<X509*>& chain, const Stamper& stamp) {
  std::string nested;
  // The nested signature must exist first, because the outer one embeds its DER. It takes the
  // other digest: SHA-256 beside a SHA-1 request, SHA-1 beside any other. Each signature gets its
  // own timestamp, as stamp runs once per build.
  if (dual) {
    SignRequest other = req;
    other.md = EVP_MD_get_type(req.md) == NID_sha1 ? EVP_sha256() : EVP_sha1();
    auto n = BuildSignedData(other, signer, chain, {}, stamp);
    if (!n) return n;
    nested = std::move(*n);
  }
  return BuildSignedData(req, signer, chain, nested, stamp);
}

namespace {

std::string Der(PKCS7* p7) {
  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7, &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

struct CmsFree {
  void operator()(CMS_ContentInfo* c) const { CMS_ContentInfo_free(c); }
};

}  // namespace

Result<std::string> JarSignature(const JarRequest& req, const testpki::Identity& signer) {
  BIO* in = BIO_new_mem_buf(req.signature_file.data(), static_cast<int>(req.signature_file.size()));
  // PARTIAL puts off reading the input and signing until PKCS7_final, so the signer and
  // certificates can be added first. NOCERTS keeps the signer's own certificate out unless
  // req.certs lists it.
  const int flags = PKCS7_DETACHED | PKCS7_BINARY | PKCS7_NOSMIMECAP | PKCS7_PARTIAL | PKCS7_NOCERTS;
  std::unique_ptr<PKCS7, P7Free> p7(PKCS7_sign(nullptr, nullptr, nullptr, in, flags));
  bool ok = p7 && PKCS7_sign_add_signer(p7.get(), signer.cert.get(), signer.key.get(), req.md, flags);
  // After one failure the remaining steps are skipped, yet control still reaches the BIO_free
  // below.
  for (X509* c : req.certs) ok = ok && PKCS7_add_certificate(p7.get(), c);
  ok = ok && PKCS7_final(p7.get(), in, flags);
  BIO_free(in);
  if (!ok) return Fail("PKCS#7 signing failed");
  PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(PKCS7_get_signer_info(p7.get()), 0);
  // Flips one bit in the middle byte, number 128 of a 256-byte value. The length stays the same,
  // so the result still parses but no longer verifies. This comes before stamping, so the token
  // covers the changed value.
  if (req.corrupt) si->enc_digest->data[si->enc_digest->length / 2] ^= 0x01;
  if (req.stamp) {
    auto token = req.stamp(std::string(reinterpret_cast<char*>(si->enc_digest->data),
                                       static_cast<size_t>(si->enc_digest->length)));
    if (!token) return std::unexpected(token.error());
    ASN1_STRING* seq = ASN1_STRING_type_new(V_ASN1_SEQUENCE);
    ASN1_STRING_set(seq, token->data(), static_cast<int>(token->size()));
    // On success the signer info owns seq; on failure it is still ours to free.
    if (PKCS7_add_attribute(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, seq) != 1) {
      ASN1_STRING_free(seq);
      return Fail("cannot add the timestamp");
    }
  }
  std::string out = Der(p7.get());
  if (out.empty()) return Fail("PKCS#7 encoding failed");
  return out;
}

// CMS over a digest the stub never sees the data of: contentType and messageDigest are set here and the
// signed attributes signed directly (OpenSSL 3.0 has no call that takes a ready digest).
Result<std::string> PdfSignature(const PdfRequest& req, const testpki::Identity& signer) {
  unsigned flags = CMS_DETACHED | CMS_BINARY | CMS_PARTIAL | CMS_NOSMIMECAP;
  if (req.no_certs) flags |= CMS_NOCERTS;
  std::unique_ptr<CMS_ContentInfo, CmsFree> cms(CMS_sign(nullptr, nullptr, nullptr, nullptr, flags));
  if (!cms) return Fail("cannot make SignedData");
  CMS_SignerInfo* si = CMS_add1_signer(cms.get(), signer.cert.get(), signer.key.get(), req.md, flags);
  if (!si) return Fail("cannot add the signer");
  // The digest goes in as given, so it must have been made with req.md, the algorithm the signer
  // info names. Length -1 tells OpenSSL that the pointer is an object, not raw bytes.
  if (CMS_signed_add1_attr_by_NID(si, NID_pkcs9_contentType, V_ASN1_OBJECT, OBJ_nid2obj(NID_pkcs7_data), -1) != 1 ||
      CMS_signed_add1_attr_by_NID(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, req.digest.data(),
                                  static_cast<int>(req.digest.size())) != 1)
    return Fail("cannot set the signed attributes");
  // Signs the attributes set so far, so later additions must be unsigned ones.
  if (CMS_SignerInfo_sign(si) != 1) return Fail("signing failed");
  if (!req.no_certs) {
    for (X509* c : req.chain)
      if (CMS_add1_cert(cms.get(), c) != 1) return Fail("cannot add the chain");
  }
  ASN1_OCTET_STRING* value = CMS_SignerInfo_get0_signature(si);
  if (req.corrupt) value->data[value->length / 2] ^= 0x01;
  if (req.stamp) {
    auto token = req.stamp(std::string(reinterpret_cast<const char*>(value->data), static_cast<size_t>(value->length)));
    if (!token) return std::unexpected(token.error());
    if (CMS_unsigned_add1_attr_by_NID(si, NID_id_smime_aa_timeStampToken, V_ASN1_SEQUENCE, token->data(),
                                      static_cast<int>(token->size())) != 1)
      return Fail("cannot add the timestamp");
  }
  // Enlarges the output without touching the signature: a filler of 5000 adds 5000 bytes plus the
  // attribute's headers.
  if (req.filler > 0) {
    const std::string filler(req.filler, 'x');
    if (CMS_unsigned_add1_attr_by_txt(si, "1.3.6.1.4.1.99999.1", V_ASN1_OCTET_STRING, filler.data(),
                                      static_cast<int>(filler.size())) != 1)
      return Fail("cannot add the filler");
  }
  unsigned char* der = nullptr;
  const int n = i2d_CMS_ContentInfo(cms.get(), &der);
  if (n <= 0) return Fail("cannot encode the signature");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace signkit

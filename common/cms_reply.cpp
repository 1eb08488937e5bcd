/*
 * Checks a signature that came back as PKCS#7 signed data: that it parses, that the first signer's
 * signature verifies with a certificate carried in the same structure, and that it matches what
 * the caller expects. VerifySignReply measures the outer element, converts it from BER to DER and
 * hands it to CheckSignedData, which parses, finds the signer, verifies, and then compares.
 * CheckEmbedded walks the signer's unsigned attributes and calls CheckSignedData again, one level
 * deeper, for nested signatures and timestamp tokens. Results travel upwards in Checked. No
 * certificate chain is built here; the certificates are handed back to the caller.
 */
#include "common/cms_reply.h"

#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "common/hex.h"
#include "common/strings.h"

namespace common::cms {
namespace {

namespace a = asn1;
using a::Bytes;
using a::ByteView;
using a::Class;

const a::Oid kSignedData{1, 2, 840, 113549, 1, 7, 2};
const a::Oid kAttrContentType{1, 2, 840, 113549, 1, 9, 3};
const a::Oid kAttrMessageDigest{1, 2, 840, 113549, 1, 9, 4};
// Each value of this unsigned attribute is a whole ContentInfo, so CheckEmbedded can pass it to
// CheckSignedData as it stands. The two timestamp token attributes below work the same way.
const a::Oid kAttrNestedSignature{1, 3, 6, 1, 4, 1, 311, 2, 4, 1};
const a::Oid kAttrTimestampToken{1, 3, 6, 1, 4, 1, 311, 3, 3, 1};      // RFC 3161 token, Authenticode place
const a::Oid kAttrTimestampTokenCms{1, 2, 840, 113549, 1, 9, 16, 2, 14};  // RFC 3161 token, CMS place
// The value here is a bare SignerInfo without certificates, so its signer is looked up among those
// of the enclosing signed data.
const a::Oid kAttrCounterSignature{1, 2, 840, 113549, 1, 9, 6};
const a::Oid kTstInfo{1, 2, 840, 113549, 1, 9, 16, 1, 4};
const a::Oid kAttrSigningTime{1, 2, 840, 113549, 1, 9, 5};

// Nested signatures nest again; a real file has one or two levels.
constexpr int kMaxNesting = 8;

// These deleters let unique_ptr release the OpenSSL objects on the many early error returns.
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PssFree {
  void operator()(RSA_PSS_PARAMS* p) const { RSA_PSS_PARAMS_free(p); }
};
struct IntFree {
  void operator()(ASN1_INTEGER* i) const { ASN1_INTEGER_free(i); }
};

// Makes a plain error with no kind set here; Embedded gives failures inside carried signatures
// their kind.
std::unexpected<Error> Bad(std::string text) { return std::unexpected(Error(std::move(text))); }

std::string Str(ByteView b) { return std::string(reinterpret_cast<const char*>(b.data()), b.size()); }

// The digests we accept from a signer; MD5 and unknown algorithms are refused.
const EVP_MD* DigestOf(const a::Oid& oid) {
  // The table holds the functions, not their results, so a digest object is fetched only for the
  // identifier that matches.
  static const std::pair<a::Oid, const EVP_MD* (*)()> table[] = {
      {a::Oid{1, 3, 14, 3, 2, 26}, EVP_sha1},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 4}, EVP_sha224},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 1}, EVP_sha256},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 2}, EVP_sha384},
      {a::Oid{2, 16, 840, 1, 101, 3, 4, 2, 3}, EVP_sha512},
  };
  for (const auto& [o, f] : table)
    if (o == oid) return f();
  // Callers must test for null and refuse: passed on as a digest, null would mean something else
  // to OpenSSL, as VerifyValue uses it for Ed25519.
  return nullptr;
}

// Gives OpenSSL's identifier objects the same accepted list as DigestOf, so RSA-PSS parameters
// cannot bring in a digest that a signer may not use.
const EVP_MD* DigestOfObj(const ASN1_OBJECT* obj) {
  if (!obj) return nullptr;
  char buf[128];
  // The last argument 1 asks for dotted numbers even where OpenSSL knows a name, because the Oid
  // is built from the numeric text.
  if (OBJ_obj2txt(buf, sizeof buf, obj, 1) <= 0) return nullptr;
  return DigestOf(a::Oid(std::string_view(buf)));
}

enum class SigKind { kRsa, kRsaPss, kEcdsa, kEd25519 };

// Reduces an algorithm identifier to the family of key it needs. A digest implied by the
// identifier is not taken from here: VerifyValue gets its digest from the SignerInfo's digest
// algorithm. No value means the algorithm is unsupported.
std::optional<SigKind> SignatureKindOf(const a::Oid& oid) {
  const auto& arcs = oid.Arcs();
  const a::Oid rsa_prefix{1, 2, 840, 113549, 1, 1};
  if (oid == a::Oid{1, 2, 840, 113549, 1, 1, 10}) return SigKind::kRsaPss;
  // The size test comes first, so that std::equal has enough arcs to compare and arcs[6] exists.
  // For 1.2.840.113549.1.1.11 the first six arcs match the prefix and n is 11, which gives kRsa; a
  // last arc of 4 falls through and ends as unsupported.
  if (arcs.size() == 7 && std::equal(rsa_prefix.Arcs().begin(), rsa_prefix.Arcs().end(), arcs.begin())) {
    const uint64_t n = arcs[6];
    if (n == 1 || n == 5 || (n >= 11 && n <= 14)) return SigKind::kRsa;
  }
  if (oid == a::Oid{1, 2, 840, 10045, 2, 1} || oid == a::Oid{1, 2, 840, 10045, 4, 1}) return SigKind::kEcdsa;
  // Accepts any last arc under the six-arc prefix: 1.2.840.10045.4.3.2 has seven arcs, and
  // dropping the last leaves the prefix. The size test also keeps end() - 1 valid for an empty
  // identifier.
  if (arcs.size() == 7 && a::Oid{1, 2, 840, 10045, 4, 3}.Arcs() == std::vector<uint64_t>(arcs.begin(), arcs.end() - 1))
    return SigKind::kEcdsa;
  if (oid == a::Oid{1, 3, 101, 112}) return SigKind::kEd25519;
  return std::nullopt;
}

struct Algorithm {
  a::Oid oid;
  a::RawElement params;  // empty when absent
  bool has_params = false;
};

// Consumes one AlgorithmIdentifier from the reader: an identifier and at most one parameter
// element. The parameters stay undecoded, since their form depends on the algorithm; VerifyValue
// decodes them for RSA-PSS.
Result<Algorithm> ReadAlgorithm(a::Reader& r) {
  auto seq = r.EnterSequence();
  if (!seq) return std::unexpected(seq.error());
  Algorithm alg;
  auto oid = seq->ReadOid();
  if (!oid) return std::unexpected(oid.error());
  alg.oid = *oid;
  if (!seq->Empty()) {
    auto p = seq->Next();
    if (!p) return std::unexpected(p.error());
    alg.params = std::move(*p);
    alg.has_params = true;
  }
  if (auto s = seq->ExpectEnd(); !s) return std::unexpected(s.error());
  return alg;
}

// One signer as the SignerInfo gives it, with the raw pieces the checks need.
struct SignerInfo {
  // Tells which identification is filled in: issuer and serial when true, ski when false.
  // FindSigner reads only the matching ones.
  bool by_issuer_serial = true;
  Bytes issuer;   // full DER of the issuer Name
  // Kept as a complete element, because FindSigner hands its full encoding to OpenSSL to decode.
  a::RawElement serial;
  Bytes ski;      // subject key identifier, for the [0] form
  Algorithm digest;
  std::optional<a::RawElement> signed_attrs;  // [0] IMPLICIT SET OF Attribute
  Algorithm signature_alg;
  Bytes signature;
  std::optional<a::RawElement> unsigned_attrs;
};

// Takes one SignerInfo from the reader and leaves the reader behind it. It serves both the signer
// set of a SignedData and the value of a countersignature attribute. The fields must be read in
// this order, since DER gives them no names, only positions and a few tags.
Result<SignerInfo> ReadSignerInfo(a::Reader& set) {
  auto r = set.EnterSequence();
  if (!r) return std::unexpected(r.error());
  SignerInfo si;
  // The version must be a readable small integer, but its value is not used: the tag of the next
  // element decides how the signer is identified.
  if (auto v = r->ReadSmallInt(); !v) return std::unexpected(v.error());
  if (r->PeekIs(Class::kContext, 0)) {
    auto e = r->Next();
    if (!e) return std::unexpected(e.error());
    // An implicitly tagged octet string is primitive in DER, so its content is the key identifier
    // itself, with no inner header to strip.
    if (e->constructed) return Bad("the signer's key identifier is not an octet string");
    si.by_issuer_serial = false;
    si.ski = e->content;
  } else {
    auto ias = r->EnterSequence();
    if (!ias) return std::unexpected(ias.error());
    auto issuer = ias->ExpectUniversal(a::tag::kSequence);
    if (!issuer) return std::unexpected(issuer.error());
    si.issuer = issuer->full;
    auto serial = ias->ExpectUniversal(a::tag::kInteger);
    if (!serial) return std::unexpected(serial.error());
    si.serial = std::move(*serial);
    if (auto s = ias->ExpectEnd(); !s) return std::unexpected(s.error());
  }
  auto dg = ReadAlgorithm(*r);
  if (!dg) return std::unexpected(dg.error());
  si.digest = std::move(*dg);
  // Tag [0] appears a second time here with another meaning. After the digest algorithm it can
  // only be the signed attributes, as the key identifier form was consumed above.
  auto sa = r->Optional(Class::kContext, 0);
  if (!sa) return std::unexpected(sa.error());
  if (*sa) {
    if (!(*sa)->constructed) return Bad("the signed attributes are not a constructed set");
    si.signed_attrs = std::move(**sa);
  }
  auto alg = ReadAlgorithm(*r);
  if (!alg) return std::unexpected(alg.error());
  si.signature_alg = std::move(*alg);
  auto sig = r->ReadOctetString();
  if (!sig) return std::unexpected(sig.error());
  si.signature = std::move(*sig);
  auto ua = r->Optional(Class::kContext, 1);
  if (!ua) return std::unexpected(ua.error());
  if (*ua) {
    if (!(*ua)->constructed) return Bad("the unsigned attributes are not a constructed set");
    si.unsigned_attrs = std::move(**ua);
  }
  // Leftover elements are an error, so nothing in a SignerInfo goes unread without notice.
  if (auto s = r->ExpectEnd(); !s) return std::unexpected(s.error());
  return si;
}

struct SignedData {
  a::Oid content_type;
  // Missing for a detached signature. CheckSignedData compares and returns the full element, while
  // the digest covers its value only.
  std::optional<a::RawElement> content;  // the element inside eContent [0]
  // CheckSignedData keeps pointers into this vector through Found, so it must not change while a
  // Found is in use.
  std::vector<a::RawElement> certificates;
  SignerInfo first;
};

// `der` is one DER ContentInfo (BER was converted before).
Result<SignedData> ReadSignedData(ByteView der) {
  a::Reader top(der);
  auto ci = top.EnterSequence();
  if (!ci) return std::unexpected(ci.error());
  auto type = ci->ReadOid();
  if (!type) return std::unexpected(type.error());
  if (*type != kSignedData) return Bad("the reply is not PKCS#7 signed data (content type " + type->ToString() + ")");
  auto wrap = ci->Expect(Class::kContext, 0);
  if (!wrap) return std::unexpected(wrap.error());
  if (!wrap->constructed) return Bad("the signed data is not wrapped in a constructed [0]");
  // Each level is closed with ExpectEnd as soon as its last field is read, so extra elements
  // beside the signed data are refused rather than ignored.
  if (auto s = ci->ExpectEnd(); !s) return std::unexpected(s.error());
  auto in = ci->Enter(*wrap);
  if (!in) return std::unexpected(in.error());
  auto sd = in->EnterSequence();
  if (!sd) return std::unexpected(sd.error());
  if (auto s = in->ExpectEnd(); !s) return std::unexpected(s.error());

  SignedData out;
  if (auto v = sd->ReadSmallInt(); !v) return std::unexpected(v.error());
  // The set of digest algorithms is stepped over; the one that counts is named in the SignerInfo.
  if (auto d = sd->ExpectUniversal(a::tag::kSet); !d) return std::unexpected(d.error());
  auto eci = sd->EnterSequence();
  if (!eci) return std::unexpected(eci.error());
  auto ctype = eci->ReadOid();
  if (!ctype) return std::unexpected(ctype.error());
  out.content_type = *ctype;
  // Absence is allowed here and means a detached signature. Whether that is acceptable is decided
  // later, by CheckSignedData from the expectations and by CheckEmbedded for nested signatures and
  // tokens.
  auto econtent = eci->Optional(Class::kContext, 0);
  if (!econtent) return std::unexpected(econtent.error());
  if (*econtent) {
    if (!(*econtent)->constructed) return Bad("the encapsulated content is not a constructed [0]");
    auto cr = eci->Enter(**econtent);
    if (!cr) return std::unexpected(cr.error());
    auto inner = cr->Next();
    if (!inner) return std::unexpected(inner.error());
    if (auto s = cr->ExpectEnd(); !s) return std::unexpected(s.error());
    out.content = std::move(*inner);
  }
  if (auto s = eci->ExpectEnd(); !s) return std::unexpected(s.error());

  auto certs = sd->Optional(Class::kContext, 0);
  if (!certs) return std::unexpected(certs.error());
  if (*certs) {
    if (!(*certs)->constructed) return Bad("the certificate set is not a constructed [0]");
    auto cr = sd->Enter(**certs);
    if (!cr) return std::unexpected(cr.error());
    while (!cr->Empty()) {
      auto c = cr->Next();
      if (!c) return std::unexpected(c.error());
      // Only X.509 certificates can sign; the other choices are skipped.
      if (c->IsUniversal(a::tag::kSequence)) out.certificates.push_back(std::move(*c));
    }
  }
  // The revocation lists are read only to move past them and to check their form; their content is
  // not used.
  auto crls = sd->Optional(Class::kContext, 1);
  if (!crls) return std::unexpected(crls.error());
  if (*crls && !(*crls)->constructed) return Bad("the revocation list set is not a constructed [1]");

  auto signers = sd->EnterSet();
  if (!signers) return std::unexpected(signers.error());
  if (signers->Empty()) return Bad("the signature has no signer");
  // Reads the first signer of the set; the later checks work on that one.
  auto first = ReadSignerInfo(*signers);
  if (!first) return Fail(first.error(), "signer info");
  out.first = std::move(*first);
  if (auto s = sd->ExpectEnd(); !s) return std::unexpected(s.error());
  return out;
}

// Computes the certificate thumbprint in the form ThumbprintListed compares: lower-case hex, 40
// characters for the 20 bytes of SHA-1.
std::string Sha1Hex(ByteView data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha1(), nullptr);
  return HexLower(std::span<const uint8_t>(md, n));
}

Result<Bytes> Digest(const EVP_MD* md, ByteView data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), out, &n, md, nullptr) != 1) return Bad("digest failed");
  return Bytes(out, out + n);
}

struct Found {
  std::unique_ptr<X509, X509Free> cert;
  // Borrowed from the certificate vector given to FindSigner, which must outlive this.
  const a::RawElement* der = nullptr;
};

// Finds the certificate the SignerInfo points at, by issuer and serial or by subject key
// identifier, and returns the first match in the order of the list. Finding it proves nothing yet;
// the caller still has to verify the signature with its key.
Result<Found> FindSigner(const SignerInfo& si, const std::vector<a::RawElement>& certificates) {
  std::unique_ptr<ASN1_INTEGER, IntFree> serial;
  if (si.by_issuer_serial) {
    const unsigned char* p = si.serial.full.data();
    serial.reset(d2i_ASN1_INTEGER(nullptr, &p, static_cast<long>(si.serial.full.size())));
    if (!serial) return Bad("the signer's serial number cannot be read");
  }
  for (const auto& c : certificates) {
    const unsigned char* p = c.full.data();
    std::unique_ptr<X509, X509Free> x(d2i_X509(nullptr, &p, static_cast<long>(c.full.size())));
    // d2i_X509 moves p past what it read, so p short of the end means the element holds more than
    // a certificate.
    if (!x || p != c.full.data() + c.full.size()) continue;  // unreadable certificates cannot be the signer
    bool match = false;
    if (si.by_issuer_serial) {
      unsigned char* enc = nullptr;
      int len = i2d_X509_NAME(X509_get_issuer_name(x.get()), &enc);
      // The issuer is compared as encoded bytes, so the same name written with another string type
      // does not match. The length test stands before std::equal because enc stays null when
      // encoding fails, and because the ranges must be equally long.
      match = len > 0 && static_cast<size_t>(len) == si.issuer.size() &&
              std::equal(si.issuer.begin(), si.issuer.end(), enc) &&
              ASN1_INTEGER_cmp(X509_get0_serialNumber(x.get()), serial.get()) == 0;
      OPENSSL_free(enc);
    } else {
      // Null when the certificate has no subject key identifier extension; such a certificate
      // cannot match this form.
      const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x.get());
      match = ski && static_cast<size_t>(ASN1_STRING_length(ski)) == si.ski.size() &&
              std::equal(si.ski.begin(), si.ski.end(), ASN1_STRING_get0_data(ski));
    }
    if (match) return Found{std::move(x), &c};
  }
  if (certificates.empty()) return Bad("the reply carries no certificate to check the signature with");
  return Bad("the signer's certificate is not in the reply");
}

// Checks the raw signature value over signed_bytes with the certificate's key. The caller chooses
// the bytes: the content itself, or the signed attributes re-tagged as a SET. Their digest is
// computed inside OpenSSL, so they must be passed undigested.
Status VerifyValue(X509* cert, const SignerInfo& si, const EVP_MD* md, ByteView signed_bytes) {
  // Borrowed from the certificate, so it is not freed here and is valid as long as cert is.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  if (!key) return Bad("the signer certificate's public key cannot be read");
  auto kind = SignatureKindOf(si.signature_alg.oid);
  if (!kind) return Bad("unsupported signature algorithm " + si.signature_alg.oid.ToString());
  const int id = EVP_PKEY_get_base_id(key);
  // The algorithm comes from the SignerInfo and the key from the certificate, so the two can
  // disagree. A plain RSA key may make PKCS#1 or PSS signatures, but a key restricted to PSS is
  // refused for PKCS#1.
  const bool key_fits = (*kind == SigKind::kRsa && id == EVP_PKEY_RSA) ||
                        (*kind == SigKind::kRsaPss && (id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS)) ||
                        (*kind == SigKind::kEcdsa && id == EVP_PKEY_EC) ||
                        (*kind == SigKind::kEd25519 && id == EVP_PKEY_ED25519);
  if (!key_fits) return Bad("the signature algorithm does not fit the signer certificate's key");

  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally, and OpenSSL requires a null digest for it.
  const EVP_MD* use_md = *kind == SigKind::kEd25519 ? nullptr : md;
  std::unique_ptr<RSA_PSS_PARAMS, PssFree> pss;
  if (*kind == SigKind::kRsaPss) {
    if (!si.signature_alg.has_params) return Bad("RSA-PSS signature without parameters");
    const unsigned char* p = si.signature_alg.params.full.data();
    pss.reset(d2i_RSA_PSS_PARAMS(nullptr, &p, static_cast<long>(si.signature_alg.params.full.size())));
    if (!pss) return Bad("RSA-PSS parameters cannot be read");
    // An omitted hash field means SHA-1, the default of the RSA-PSS parameters. A signer that
    // names SHA-256 but leaves this field out is therefore refused by the comparison below.
    const EVP_MD* pss_md = pss->hashAlgorithm ? DigestOfObj(pss->hashAlgorithm->algorithm) : EVP_sha1();
    if (!pss_md || EVP_MD_get_type(pss_md) != EVP_MD_get_type(md))
      return Bad("RSA-PSS digest differs from the signer's digest");
  }
  // pctx is set by this call and belongs to ctx, so it must not be freed. The RSA-PSS settings
  // below can only be made after it and before the verification.
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, use_md, nullptr, key) != 1)
    return Bad("cannot set up the signature check");
  if (pss) {
    const EVP_MD* mgf_md = pss->maskHash ? DigestOfObj(pss->maskHash->algorithm) : EVP_sha1();
    // An omitted salt length means 20 bytes, the default of the parameters. A value that cannot be
    // converted comes back as -1 and is refused by the test for a negative salt.
    long salt = pss->saltLength ? ASN1_INTEGER_get(pss->saltLength) : 20;
    if (!mgf_md || salt < 0 || EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, mgf_md) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, static_cast<int>(salt)) != 1)
      return Bad("unsupported RSA-PSS parameters");
  }
  // The one-shot call is needed because Ed25519 has no update and final steps. Only 1 is success:
  // a mismatch gives 0 and other errors may be negative, so a plain truth test would be wrong.
  int ok = EVP_DigestVerify(ctx.get(), si.signature.data(), si.signature.size(), signed_bytes.data(),
                            signed_bytes.size());
  if (ok != 1) return Bad("the signature value does not verify with the signer certificate");
  return {};
}

// The content octets a CMS digest covers: the value of the element inside eContent (DER).
ByteView DigestedContent(const a::RawElement& content) { return content.content; }

// What one level of signed data yields once it has been verified. CheckSignedData fills it for the
// reply and again for every nested signature or token.
struct Checked {
  std::vector<std::string> certificates;
  std::vector<VerifiedTimestamp> timestamps;
  std::string cert_der;
  std::string sha1;
  std::string digest_name;
  // Counts nested signatures at every depth below this one: two side by side, one of them holding
  // another, give 3.
  int nested = 0;
  a::Oid content_type;
  std::optional<a::RawElement> content;
};

// Verifies one SignerInfo made over `content` (the octets a digest covers; nothing when detached).
// Gives the signed messageDigest attribute when there are signed attributes.
Result<std::optional<Bytes>> VerifySigner(const SignerInfo& si, X509* cert, const EVP_MD* md,
                                          const std::optional<a::Oid>& content_type,
                                          std::optional<ByteView> content) {
  // Stays empty for a detached signature. The message digest then has nothing to be compared with
  // here, and CheckSignedData compares it with the expected detached digest, if the caller gave
  // one.
  std::optional<Bytes> content_digest;
  if (content) {
    auto d = Digest(md, *content);
    if (!d) return std::unexpected(d.error());
    content_digest = std::move(*d);
  }
  if (!si.signed_attrs) {
    if (!content) return Bad("a detached signature without signed attributes cannot be checked");
    if (auto s = VerifyValue(cert, si, md, *content); !s) return std::unexpected(s.error());
    // An empty optional is success without a message digest, which differs from an error; callers
    // must test both layers of the result.
    return std::optional<Bytes>{};
  }
  std::optional<Bytes> message_digest;
  std::optional<a::Oid> attr_type;
  a::Reader attrs(si.signed_attrs->content);
  while (!attrs.Empty()) {
    auto at = a::ReadAttribute(attrs);
    if (!at) return std::unexpected(at.error());
    const a::Oid& type = at->type;
    a::Reader& values = at->values;
    // Other attributes are not interpreted, but they are still covered by the signature, which is
    // checked over the whole set.
    if (type != kAttrMessageDigest && type != kAttrContentType) continue;
    const bool is_md = type == kAttrMessageDigest;
    // With two values it would be unclear which one the signature vouches for, so a repeated
    // attribute is refused even when both are equal.
    if ((is_md && message_digest) || (!is_md && attr_type)) return Bad("a signed attribute is given twice");
    if (is_md) {
      auto v = values.ReadOctetString();
      if (!v) return std::unexpected(v.error());
      message_digest = std::move(*v);
    } else {
      auto v = values.ReadOid();
      if (!v) return std::unexpected(v.error());
      attr_type = std::move(*v);
    }
    // Both attributes must hold exactly one value.
    if (auto s = values.ExpectEnd(); !s) return std::unexpected(s.error());
  }
  if (!message_digest) return Bad("the signed attributes hold no message digest");
  if (content_type && attr_type && *attr_type != *content_type)
    return Bad("the signed content type differs from the content's");
  // This ties the content to the signature. The signature value covers only the attributes, so
  // without this comparison any content could stand beside a valid signature.
  if (content_digest && *message_digest != *content_digest)
    return Bad("the signed message digest does not match the content");
  // The signature covers the attributes as a DER SET (universal tag), not as the [0] they travel in.
  Bytes set = si.signed_attrs->full;
  // Replaces the tag byte 0xA0 by that of a SET. Both tags take one byte and the length is
  // unchanged, so the rest of the encoding stays as it is.
  set[0] = 0x31;
  if (auto s = VerifyValue(cert, si, md, set); !s) return std::unexpected(s.error());
  return message_digest;
}

// Declared ahead because CheckEmbedded and CheckSignedData call each other. The depth is 0 for the
// reply itself and grows by one with each level.
Result<Checked> CheckSignedData(ByteView der, const ReplyExpectations& want, int depth);

// The signing-time attribute among signed attributes, when there is one that reads.
std::optional<std::chrono::sys_seconds> SigningTime(const SignerInfo& si) {
  // An absent or unreadable time gives no value instead of an error, so a countersignature that
  // verifies is still reported, without its time.
  if (!si.signed_attrs) return std::nullopt;
  a::Reader attrs(si.signed_attrs->content);
  while (!attrs.Empty()) {
    auto at = attrs.EnterSequence();
    if (!at) return std::nullopt;
    auto type = at->ReadOid();
    if (!type) return std::nullopt;
    if (*type != kAttrSigningTime) continue;
    auto values = at->EnterSet();
    if (!values) return std::nullopt;
    auto v = values->Next();
    if (!v) return std::nullopt;
    auto t = a::DecodeTime(*v);
    if (!t) return std::nullopt;
    return *t;
  }
  return std::nullopt;
}

// The genTime of a TSTInfo held in an OCTET STRING.
std::optional<std::chrono::sys_seconds> GenTime(const a::RawElement& token_content) {
  a::Reader r(token_content.content);
  auto tst = r.EnterSequence();
  if (!tst) return std::nullopt;
  // Skips four elements so that the next one read is the time. CheckEmbedded calls this after
  // CheckImprint, which has already refused a token whose content is not an octet string.
  for (int i = 0; i < 4 && !tst->Empty(); ++i) {  // version, policy, imprint, serial
    if (auto e = tst->Next(); !e) return std::nullopt;
  }
  auto t = tst->Next();
  if (!t) return std::nullopt;
  auto v = a::DecodeTime(*t);
  if (!v) return std::nullopt;
  return *v;
}

std::unexpected<Error> Embedded(const Error& cause, std::string context, int kind) {
  return std::unexpected(Error::Wrap(cause, std::move(context)).WithKind(kind));
}

// The TSTInfo's message imprint must be the digest of the signature value it stamps.
Status CheckImprint(const a::RawElement& token_content, ByteView signature) {
  // The content of the octet string is itself the DER of the TSTInfo, which is why a new reader is
  // opened on it.
  if (!token_content.IsUniversal(a::tag::kOctetString)) return Bad("the timestamp token holds no TSTInfo");
  a::Reader r(token_content.content);
  auto tst = r.EnterSequence();
  if (!tst) return std::unexpected(tst.error());
  if (auto v = tst->ReadSmallInt(); !v) return std::unexpected(v.error());
  if (auto p = tst->ReadOid(); !p) return std::unexpected(p.error());
  auto imprint = tst->EnterSequence();
  if (!imprint) return std::unexpected(imprint.error());
  auto alg = ReadAlgorithm(*imprint);
  if (!alg) return std::unexpected(alg.error());
  auto hashed = imprint->ReadOctetString();
  if (!hashed) return std::unexpected(hashed.error());
  const EVP_MD* md = DigestOf(alg->oid);
  if (!md) return Bad("unsupported timestamp imprint algorithm " + alg->oid.ToString());
  // The imprint names its own digest algorithm, which may differ from the signer's and from the
  // one the token is signed with. It is taken over the raw signature value, not over the signed
  // content.
  auto d = Digest(md, signature);
  if (!d) return std::unexpected(d.error());
  if (*d != *hashed) return Bad("the timestamp stamps another signature");
  return {};
}

// Nested signatures, RFC 3161 tokens and legacy countersignatures carried by `si`.
Status CheckEmbedded(const SignerInfo& si, const std::vector<a::RawElement>& certificates,
                     const ReplyExpectations& want, int depth, int* nested,
                     std::vector<VerifiedTimestamp>* stamps) {
  // Unsigned attributes are not covered by the signer's signature, so whatever they carry has to
  // prove itself with its own.
  if (!si.unsigned_attrs) return {};
  // With the limit of 8, a signature at depth 7 may still carry others (7 + 1 is not above 8),
  // while one at depth 8 is refused as soon as it has unsigned attributes, whatever they are. This
  // bounds the recursion on a crafted reply.
  if (depth + 1 > kMaxNesting) return Bad("embedded signatures nest too deep");
  a::Reader attrs(si.unsigned_attrs->content);
  while (!attrs.Empty()) {
    auto at = a::ReadAttribute(attrs);
    if (!at) return std::unexpected(at.error());
    const a::Oid& type = at->type;
    a::Reader& values = at->values;
    // One attribute may hold several values, and each is checked as a separate signature or
    // timestamp. Attributes of other types are passed over.
    while (!values.Empty()) {
      auto v = values.Next();
      if (!v) return std::unexpected(v.error());
      if (type == kAttrNestedSignature) {
        // Fresh expectations: the content sent and the detached digest describe the outer
        // signature and would not fit a nested one.
        ReplyExpectations w;
        w.cert_hash = want.cert_hash;  // every signer of the reply must be one the user asked for
        auto n = CheckSignedData(v->full, w, depth + 1);
        if (!n) return Embedded(n.error(), "nested signature", kBadNested);
        // The nested signature has to carry its own content, because nothing here could supply a
        // detached one. The timestamps found inside it are verified but not added to stamps, which
        // lists those of this level.
        if (!n->content) return Embedded(Error("it holds no content"), "nested signature", kBadNested);
        *nested += 1 + n->nested;
      } else if (type == kAttrTimestampToken || type == kAttrTimestampTokenCms) {
        ReplyExpectations w;
        // Only the content type is demanded. The thumbprint list is not passed on, because a
        // timestamp is signed by the timestamp authority and not by the user's certificate.
        w.content_type = kTstInfo;
        auto t = CheckSignedData(v->full, w, depth + 1);
        if (!t) return Embedded(t.error(), "timestamp", kBadTimestamp);
        if (!t->content) return Embedded(Error("the token holds no TSTInfo"), "timestamp", kBadTimestamp);
        // A token can be valid in itself and still belong to another signature; this comparison
        // binds it to the present one.
        if (auto s = CheckImprint(*t->content, si.signature); !s) return Embedded(s.error(), "timestamp", kBadTimestamp);
        stamps->push_back({true, GenTime(*t->content), std::move(t->cert_der), std::move(t->certificates)});
      } else if (type == kAttrCounterSignature) {
        a::Reader one(v->full);
        auto cs = ReadSignerInfo(one);
        if (!cs) return Embedded(cs.error(), "countersignature", kBadTimestamp);
        const EVP_MD* md = DigestOf(cs->digest.oid);
        if (!md)
          return Embedded(Error("unsupported digest algorithm " + cs->digest.oid.ToString()), "countersignature",
                          kBadTimestamp);
        auto cert = FindSigner(*cs, certificates);
        if (!cert) return Embedded(cert.error(), "countersignature", kBadTimestamp);
        // A countersignature signs the signature value, so that value takes the place of the
        // content. No content type is given, so a content type attribute is not compared.
        auto ok = VerifySigner(*cs, cert->cert.get(), md, std::nullopt, ByteView(si.signature));
        if (!ok) return Embedded(ok.error(), "countersignature", kBadTimestamp);
        VerifiedTimestamp stamp{false, SigningTime(*cs), Str(cert->der->full), {}};
        // The countersigner's issuers can only be in the enclosing set, so the whole set is
        // recorded with the stamp.
        for (const auto& c : certificates) stamp.certificates.push_back(Str(c.full));
        stamps->push_back(std::move(stamp));
      }
    }
  }
  return {};
}

// Verifies one level of signed data completely. The comparisons with the expected type and content
// come before any cryptography, the signature next, and the thumbprint and the embedded signatures
// last, so these two work on a signature already known to hold.
Result<Checked> CheckSignedData(ByteView der, const ReplyExpectations& want, int depth) {
  auto sd = ReadSignedData(der);
  if (!sd) return std::unexpected(sd.error());
  const SignerInfo& si = sd->first;

  if (want.content_type && sd->content_type != *want.content_type)
    return Bad("the signature holds " + sd->content_type.ToString() + " content, not " +
               want.content_type->ToString());
  if (want.content) {
    if (!sd->content) return Bad("the signature holds no content, but should sign what was sent");
    // Compares the whole element, tag and length included, so the expected content must be given
    // in that form too.
    if (Str(sd->content->full) != *want.content) return Bad("the signature signs other data than what was sent");
  }
  const EVP_MD* md = DigestOf(si.digest.oid);
  if (!md) return Bad("unsupported digest algorithm " + si.digest.oid.ToString());
  auto signer = FindSigner(si, sd->certificates);
  if (!signer) return std::unexpected(signer.error());

  std::optional<ByteView> content;
  // The digest leaves out the element's own header: for content 30 03 02 01 05 it covers 02 01 05.
  if (sd->content) content = DigestedContent(*sd->content);
  auto message_digest = VerifySigner(si, signer->cert.get(), md, sd->content_type, content);
  if (!message_digest) return std::unexpected(message_digest.error());
  if (want.detached_digest) {
    // Without signed attributes VerifySigner succeeds but has no digest to give, so an expected
    // digest cannot be confirmed and the reply is refused.
    if (!*message_digest) return Bad("the signature carries no message digest to compare");
    if (Str(**message_digest) != *want.detached_digest)
      return Bad("the signed message digest is not the digest that was sent");
  }

  Checked out;
  for (const auto& c : sd->certificates) out.certificates.push_back(Str(c.full));
  out.cert_der = Str(signer->der->full);
  out.sha1 = Sha1Hex(signer->der->full);
  out.digest_name = AsciiLower(EVP_MD_get0_name(md));
  out.content_type = sd->content_type;
  out.content = sd->content;
  // An empty list accepts any signer whose signature verified.
  if (!want.cert_hash.empty() && !ThumbprintListed(want.cert_hash, out.sha1))
    return Bad("the signer certificate " + out.sha1 + " is not the one asked for (" + want.cert_hash + ")");
  if (want.check_embedded) {
    if (auto s = CheckEmbedded(si, sd->certificates, want, depth, &out.nested, &out.timestamps); !s)
      return std::unexpected(s.error());
  }
  return out;
}

}  // namespace

// Looks for a thumbprint in a comma-separated list, ignoring letter case and the blanks and tabs
// around an item. Items must match as a whole, so a shortened thumbprint is not found.
bool ThumbprintListed(const std::string& cert_hash, const std::string& sha1_hex) {
  const std::string have = AsciiLower(sha1_hex);
  size_t start = 0;
  while (start <= cert_hash.size()) {
    // The last item has no comma, so npos is cut down to the size of the list. For "AA, bb" the
    // items start at 0 and 3; after the second, start becomes 7, past the size of 6, and the loop
    // ends.
    size_t comma = std::min(cert_hash.find(',', start), cert_hash.size());
    std::string item = cert_hash.substr(start, comma - start);
    auto b = item.find_first_not_of(" \t");
    auto e = item.find_last_not_of(" \t");
    // An item of blanks only, as left by a trailing comma, is skipped, so an empty thumbprint
    // never matches.
    if (b != std::string::npos && AsciiLower(item.substr(b, e - b + 1)) == have) return true;
    start = comma + 1;
  }
  return false;
}

Result<VerifiedReply> VerifySignReply(ByteView reply, const ReplyExpectations& want) {
  if (reply.empty()) return Bad("the server's signature is empty");
  size_t used = 0;
  // Parsed by the BER rules because a reply may use encodings DER forbids, such as indefinite
  // lengths. The number of bytes used is needed to tell the structure from what follows it.
  auto outer = a::ParseElement(reply, &used, a::Rules::kBer);
  if (!outer) return Fail(outer.error(), "the server's signature is not PKCS#7");
  auto rest = reply.subspan(used);
  // Bytes after the structure are accepted only if the caller allows padding and every one is
  // zero. With 994 bytes of structure in a reply of 1000, the last six must be zero.
  if (!rest.empty() && (!want.allow_zero_padding || std::any_of(rest.begin(), rest.end(), [](uint8_t b) { return b; })))
    return Bad("the server's signature is not PKCS#7: trailing garbage after PKCS#7 structure");
  auto der = a::BerToDer(reply.first(used));
  if (!der) return Fail(der.error(), "the server's signature is not PKCS#7");
  auto checked = CheckSignedData(*der, want, 0);
  if (!checked) return Fail(checked.error(), "the server's signature does not hold");
  VerifiedReply v;
  // Counts bytes of the reply as received, not of the DER made from it, whose length can differ. A
  // caller can cut off the padding with it.
  v.used = used;
  v.content_type = std::move(checked->content_type);
  // Left at its default for a detached signature; otherwise it is the DER element with its tag and
  // length.
  if (checked->content) v.content = Str(checked->content->full);
  v.signer_cert = std::move(checked->cert_der);
  v.signer_sha1 = std::move(checked->sha1);
  v.digest_name = std::move(checked->digest_name);
  v.nested = checked->nested;
  v.certificates = std::move(checked->certificates);
  v.timestamps = std::move(checked->timestamps);
  return v;
}

}  // namespace common::cms

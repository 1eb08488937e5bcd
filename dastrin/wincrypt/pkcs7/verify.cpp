/*
 * Checks PKCS#7 signatures and turns signed attributes into display text. The message-level check
 * takes the embedded content and the parsed certificates, runs the per-signer check on the signers
 * in turn and stops at the first failure. A signer check hashes the content, compares that hash
 * with the messageDigest attribute when authenticated attributes are present, and then verifies
 * the encrypted digest with the key of the certificate picked by issuer and serial number. The
 * attribute half dispatches on the attribute type and reports decoding trouble inside its result
 * or in the log, not through a failed return.
 */
#include "dastrin/wincrypt/pkcs7/verify.h"

#include "dastrin/foundation/message.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <spdlog/spdlog.h>

#include <ctime>

namespace pkcs7 {

namespace a = common::asn1;
using common::Fail;
using common::Failf;

// ---- verification ----

Result<Cert> SignerInfo::FindCertificate(const std::vector<Cert>& certs) const {
  // Issuers are compared as DER bytes, so names that print alike but are encoded differently do
  // not match. The wanted encoding is computed once for the whole loop.
  const Octets issuer = IssuerAndSerialNumber.IssuerName.Encode();
  for (const auto& c : certs) {
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(X509_get_issuer_name(c.get()), &der);
    // A zero or negative length from OpenSSL counts as no match, and the sizes are compared before
    // std::equal so that it cannot read past the end of der.
    bool same_issuer = n > 0 && static_cast<size_t>(n) == issuer.size() && std::equal(issuer.begin(), issuer.end(), der);
    OPENSSL_free(der);
    if (!same_issuer) continue;
    const ASN1_INTEGER* serial = X509_get0_serialNumber(c.get());
    unsigned char* sder = nullptr;
    int sn = i2d_ASN1_INTEGER(serial, &sder);
    bool same_serial = false;
    if (sn > 0) {
      // i2d_ASN1_INTEGER writes a whole element, so tag and length are parsed off before the
      // comparison: serial 5 is encoded as 02 01 05 and just 05 is compared.
      auto e = a::ParseOne(ByteView(sder, static_cast<size_t>(sn)));
      same_serial = e && e->content == IssuerAndSerialNumber.SerialNumber.Content();
    }
    OPENSSL_free(sder);
    if (same_serial) return c;
  }
  return Fail("pkcs7: certificate missing from signedData");
}

std::pair<Cert, Status> Verify(const SignerInfo& si, ByteView content, const std::vector<Cert>& certs) {
  auto [hash, found] = x509tools::PkixDigestToHash(si.DigestAlgorithm);
  if (!found || !x509tools::HashMd(hash))
    return {nullptr, Failf("pkcs7: unknown hash with OID {}", si.DigestAlgorithm.Algorithm.ToString())};
  auto digest = x509tools::Digest(hash, content);
  if (!digest) return {nullptr, std::unexpected(digest.error())};
  // With authenticated attributes the signature covers the attributes, and the content is bound in
  // through messageDigest. Both steps are needed: without the comparison below, a valid attribute
  // signature would be accepted over different content.
  if (!si.AuthenticatedAttributes.items.empty()) {
    auto md = si.AuthenticatedAttributes.GetOne(OidAttributeMessageDigest);
    if (!md) return {nullptr, std::unexpected(md.error())};
    auto want = a::DecodeOctetString(*md);
    if (!want) return {nullptr, std::unexpected(want.error())};
    // Sizes go first because CRYPTO_memcmp reads digest->size() bytes from both buffers. A 20-byte
    // attribute against a 32-byte SHA-256 digest already fails on the size.
    if (want->size() != digest->size() || CRYPTO_memcmp(want->data(), digest->data(), digest->size()) != 0)
      return {nullptr, Fail("pkcs7: content digest does not match")};
    // From here digest holds the hash of the encoded attributes instead of the content hash, so
    // the key check below is the same for both cases.
    auto attrs = si.AuthenticatedAttributes.Bytes();
    if (!attrs) return {nullptr, std::unexpected(attrs.error())};
    digest = x509tools::Digest(hash, *attrs);
    if (!digest) return {nullptr, std::unexpected(digest.error())};
  }
  // Failures up to this lookup return a null certificate; later ones return the certificate
  // together with the failed status.
  auto cert = si.FindCertificate(certs);
  if (!cert) return {nullptr, std::unexpected(cert.error())};
  EVP_PKEY* pub = X509_get0_pubkey(cert->get());
  // The already computed digest is passed, not the data. The second attempt below runs just for
  // the RSA verification kind of error, and its outcome then replaces the first; other errors are
  // returned unchanged.
  auto st = x509tools::PkixVerify(pub, si.DigestAlgorithm, si.DigestEncryptionAlgorithm, *digest,
                                  si.EncryptedDigest);
  // Some timestamp services sign the bare digest, without a DigestInfo.
  if (!st && st.error().Kind() == x509tools::kRsaVerificationError)
    st = x509tools::Verify(pub, *digest, si.EncryptedDigest);
  return {*cert, st};
}

Result<Signature> Verify(const SignedData& sd) {
  auto content = sd.ContentInfo.Bytes();
  if (!content) return std::unexpected(content.error());
  // The outer result says whether decoding worked, the inner value whether there is content at
  // all. A detached signature ends here and needs the overload that takes the content as an
  // argument.
  if (!*content) return Fail("pkcs7: missing content");
  auto certs = sd.Certificates.Parse();
  if (!certs) return Failf("pkcs7: {}", certs.error().Message());
  if (certs->empty()) return Fail("pkcs7: certificate missing from signedData");
  // Without this test the loop below would run zero times and an unsigned message would come back
  // as a success with a null certificate.
  if (sd.SignerInfos.empty()) return Fail("pkcs7: no signers in signedData");
  Signature out;
  for (const auto& si : sd.SignerInfos) {
    auto [cert, st] = Verify(si, **content, *certs);
    if (!st) return std::unexpected(st.error());
    out.signer = si;
    out.Certificate = cert;
  }
  // Moved after the loop because the signer checks read this list by reference. out.Certificate
  // holds its own reference and is not affected.
  out.Intermediates = std::move(*certs);
  return out;
}

// ---- names ----

std::string GetOIDName(const Oid& oid) {
  static const std::vector<std::pair<const Oid*, const char*>> names = {
      {&OidSHA1, "SHA1"},
      {&OidSHA224, "SHA224"},
      {&OidSHA256, "SHA256"},
      {&OidSHA384, "SHA384"},
      {&OidSHA512, "SHA512"},
      {&OidPKCS1RSAEncryption, "RSA"},
      {&OidPKCS1ECDSAEncryption, "ECDSA"},
      {&OidSpcIndirectDataContent, "SPC_INDIRECT_DATA_OBJID"},
      {&OidData, "Pkcs7-Data"},
      {&OidTimeStampToken, "id-ct-TSTInfo"},
  };
  // A linear search by value; an OID that is not in the table is returned in its ToString() form.
  for (const auto& [o, name] : names)
    if (*o == oid) return name;
  return oid.ToString();
}

std::string FormatLocalTime(std::chrono::sys_seconds t) {
  std::time_t tt = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[96];
  // strftime returns the length without the terminator, or 0 when the text does not fit, which
  // yields an empty string. If the zone has no name, %Z writes nothing and the loop below trims
  // the space left before it.
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  std::string s(buf, n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// ---- readable attributes ----

namespace {

constexpr const char* kParseError = "解析{{.Info}}发生错误";

// Without a caller's localizer the names follow the current language of the message catalogue.
std::string Localize(const Localizer& l, std::string_view id, const common::TemplateData& data = {}) {
  // An empty std::function tests false, which is what the nullptr default argument of
  // ReadableString produces.
  if (l) return l(id, data);
  return dastrin::message::Get()->loc.Localize(id, &data);
}

// The first value of the attribute; further values are ignored.
Result<RawElement> FirstValue(const Attribute& at) {
  size_t used = 0;
  return a::ParseElement(at.Values.content, &used);
}

// SpcSpOpusInfo: program name (unicode choice) and more-info URL; parts decoded before a failure stay.
std::pair<std::string, std::string> DecodeOpusInfo(const Attribute& at, std::optional<common::Error>* err) {
  std::string name, url;
  auto fail = [&](const common::Error& e) { *err = e; };
  auto v = FirstValue(at);
  // The comma expression runs fail first and then yields the pair, so one return statement both
  // sets *err and hands back what was decoded so far.
  if (!v) return fail(v.error()), std::pair{name, url};
  if (!v->IsUniversal(a::tag::kSequence))
    return fail(a::StructureError("tags don't match (SpcSpOpusInfo)")), std::pair{name, url};
  a::Reader r(v->content);
  // The outer result is the decoding status, the inner value tells whether the field is present.
  // An absent field leaves its string empty and is no error.
  auto prog = r.Optional(a::Class::kContext, 0);
  if (!prog) return fail(prog.error()), std::pair{name, url};
  if (*prog) {
    auto choice = a::ParseOne((*prog)->content);
    if (!choice) return fail(choice.error()), std::pair{name, url};
    if (choice->Is(a::Class::kContext, 0)) {
      // The [0] tag replaces the string's own tag, so the content is rewrapped as a BMPString for
      // the decoder: bytes 00 41 become "A". Another choice leaves the name empty.
      auto s = a::DecodeString(a::RawElement::Make(a::Class::kUniversal, a::tag::kBmpString, false, choice->content));
      if (!s) return fail(s.error()), std::pair{name, url};
      name = *s;
    }
  }
  auto more = r.Optional(a::Class::kContext, 1);
  if (!more) return fail(more.error()), std::pair{name, url};
  if (*more) {
    auto link = a::ParseOne((*more)->content);
    if (!link) return fail(link.error()), std::pair{name, url};
    if (link->Is(a::Class::kContext, 0)) {
      // Same rewrapping, here as IA5String. A link of another kind than [0] leaves url empty.
      auto s = a::DecodeString(a::RawElement::Make(a::Class::kUniversal, a::tag::kIa5String, false, link->content));
      if (!s) return fail(s.error()), std::pair{name, url};
      url = *s;
    }
  }
  return {name, url};
}

}  // namespace

// Name is set before decoding in each branch, so an attribute that cannot be read still has its
// label. On failure wrap_failure empties Value and fills Err.
ReadableAttribute ReadableString(const Attribute& at, const Localizer& l) {
  ReadableAttribute out;
  auto wrap_failure = [&](const common::Error& cause, const char* info) {
    out.Value.clear();
    out.Err = common::Error::Wrap(cause, Localize(l, kParseError, {{"Info", info}}));
  };
  if (at.Type == OidAttributeContentType) {
    out.Name = Localize(l, "内容类型");
    auto v = FirstValue(at);
    // A missing first value and a failed decode are merged into one result, so a single test below
    // handles both.
    auto oid = v ? a::DecodeOid(*v) : Result<Oid>(std::unexpected(v.error()));
    if (!oid) wrap_failure(oid.error(), "Content-Type");
    else out.Value = GetOIDName(*oid);
  } else if (at.Type == OidSpcSpOpusInfo) {
    out.Name = Localize(l, "信息描述");
    // A decoding failure here goes to the log and leaves out.Err empty, so a caller that stops on
    // Err carries on with the partial text. With both parts empty, Value is two spaces.
    std::optional<common::Error> err;
    auto [name, url] = DecodeOpusInfo(at, &err);
    if (err) spdlog::error("{} {}", Localize(l, kParseError, {{"Info", "SPC_SP_OPUS_INFO"}}), err->Message());
    out.Value = name + "  " + url;
  } else if (at.Type == OidAttributeSigningTime) {
    out.Name = Localize(l, "签名时间");
    auto v = FirstValue(at);
    auto t = v ? a::DecodeTime(*v) : Result<std::chrono::sys_seconds>(std::unexpected(v.error()));
    if (!t) wrap_failure(t.error(), "PKCS9_SIGNING_TIME");
    else out.Value = FormatLocalTime(*t);
  } else if (at.Type == OidSpcStatementType) {
    out.Name = Localize(l, "用途声明");
    auto v = FirstValue(at);
    common::Status st = v ? common::Status{} : common::Status(std::unexpected(v.error()));
    if (st) {
      a::Reader r(v->content);
      // The parse serves as a shape check: the value must be a SEQUENCE that starts with an OID.
      if (!v->IsUniversal(a::tag::kSequence)) {
        st = std::unexpected(a::StructureError("tags don't match (SpcSpStatementType)"));
      } else if (auto oid = r.ReadOid(); !oid) {
        st = std::unexpected(oid.error());
      }
    }
    if (!st) wrap_failure(st.error(), "SPC_SP_STATEMENT_INFO");
    else out.Value = "Microsoft Individual Code Signing";
  } else if (at.Type == OidAttributeMessageDigest) {
    out.Name = Localize(l, "信息摘要");
    auto v = FirstValue(at);
    // Shown as the byte count in brackets followed by hex, so a SHA-1 digest starts with [20].
    auto d = v ? a::DecodeOctetString(*v) : Result<Octets>(std::unexpected(v.error()));
    if (!d) wrap_failure(d.error(), "MESSAGE_DIGEST");
    else out.Value = fmt::format("[{}]{}", d->size(), a::Hex(*d));
  } else if (at.Type == OidOrvalmarkSignOperator) {
    out.Name = Localize(l, "防伪标识");
    auto v = FirstValue(at);
    auto s = v ? a::DecodeString(*v) : Result<std::string>(std::unexpected(v.error()));
    if (!s) wrap_failure(s.error(), "OPERATOR_AUTH");
    else out.Value = *s;
  } else if (at.Type == OidSigningCert) {
    out.Name = Localize(l, "签名证书");
    // The whole value set is dumped as hex without decoding, element headers included, so this
    // branch cannot set Err.
    out.Value = a::Hex(at.Values.content);
  } else if (at.Type == OidSigningCertV2) {
    out.Name = Localize(l, "签名证书V2");
    out.Value = a::Hex(at.Values.content);
  } else {
    out.Name = at.Type.ToString();
    out.Value = a::Hex(at.Values.content);
  }
  return out;
}

}  // namespace pkcs7

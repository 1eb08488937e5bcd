/*
 * Turns PKCS#7 messages into records and back, and looks up attributes and certificates in them.
 * The entry points set up a Reader that passes down through the message, signed data, signer info
 * and attribute decoders, each taking one element and leaving the Reader behind it. Content info,
 * certificates, CRLs and issuer names are captured as encoded bytes, which the Encode methods
 * reuse. Certificates go through OpenSSL only when a caller asks for them, whereas CRLs are
 * checked during decoding. The first error ends a decode without a partial record.
 */
#include "dastrin/wincrypt/pkcs7/pkcs7.h"

#include <openssl/err.h>
#include <spdlog/spdlog.h>

#include <algorithm>

namespace pkcs7 {

namespace a = common::asn1;
using common::Fail;
using common::Failf;

const Oid OidData("1.2.840.113549.1.7.1");
const Oid OidSignedData("1.2.840.113549.1.7.2");
const Oid OidAttributeContentType("1.2.840.113549.1.9.3");
const Oid OidAttributeMessageDigest("1.2.840.113549.1.9.4");
const Oid OidAttributeSigningTime("1.2.840.113549.1.9.5");
const Oid OidAttributeCounterSign("1.2.840.113549.1.9.6");
const Oid OidSigningCert("1.2.840.113549.1.9.16.2.12");
const Oid OidSigningCertV2("1.2.840.113549.1.9.16.2.47");
const Oid OidTimeStampToken("1.2.840.113549.1.9.16.1.4");
const Oid OidSHA1("1.3.14.3.2.26");
const Oid OidSHA224("2.16.840.1.101.3.4.2.4");
const Oid OidSHA256("2.16.840.1.101.3.4.2.1");
const Oid OidSHA384("2.16.840.1.101.3.4.2.2");
const Oid OidSHA512("2.16.840.1.101.3.4.2.3");
const Oid OidPKCS1RSAEncryption("1.2.840.113549.1.1.1");
const Oid OidPKCS1ECDSAEncryption("1.2.840.10045.2.1");
const Oid OidSpcIndirectDataContent("1.3.6.1.4.1.311.2.1.4");
const Oid OidSpcSpOpusInfo("1.3.6.1.4.1.311.2.1.12");
const Oid OidSpcStatementType("1.3.6.1.4.1.311.2.1.11");
const Oid OidSpcNestedSignature("1.3.6.1.4.1.311.2.4.1");
const Oid OidSpcTimeStampToken("1.3.6.1.4.1.311.3.3.1");
const Oid OIDMicrosoftWHQLCrypto("1.3.6.1.4.1.311.10.3.5");
const Oid OidOrvalmarkSignOperator("1.3.6.1.4.1.32473.1.1.1");

common::Error ErrNoAttribute(const Oid& id) {
  return common::Error("attribute not found: " + id.ToString()).WithKind(kErrNoAttribute);
}

// Follows the chain of causes, so the answer stays true after a caller has wrapped the original
// error in context of its own. The kind decides, not the message text.
bool IsErrNoAttribute(const common::Error& e) {
  for (const common::Error* p = &e; p; p = p->Cause())
    if (p->Kind() == kErrNoAttribute) return true;
  return false;
}

namespace {

bool OnlyZeros(ByteView b) {
  // An empty view counts as all zeros, so a message with nothing after it passes the trailing-data
  // checks.
  return std::all_of(b.begin(), b.end(), [](uint8_t c) { return c == 0; });
}

// Re-wraps the content of a captured element under the header its place requires.
Octets Rewrap(const Octets& raw, a::Class c, uint32_t t) {
  // Only the outer header is replaced; the content octets are copied as they are. If raw does not
  // parse as an element it is returned unchanged, so the caller gets no sign of the failure.
  auto e = a::ParseOne(raw);
  if (!e) return raw;
  return a::Tlv(c, true, t, e->content);
}

Octets EncodeList(const AttributeList& l, uint32_t n) {
  // An absent list yields no octets at all, while a list that was present but empty yields a bare
  // header: A0 00 for n = 0, A1 00 for n = 1.
  if (!l.present && l.items.empty()) return {};
  Octets body;
  for (const auto& at : l.items) a::Append(body, at.Encode());
  return a::Tlv(a::Class::kContext, true, n, body);
}

Result<ContentInfo> DecodeContentInfo(a::Reader& r) {
  auto e = r.ExpectUniversal(a::tag::kSequence);
  if (!e) return std::unexpected(e.error());
  auto in = r.Enter(*e);
  if (!in) return std::unexpected(in.error());
  auto type = in->ReadOid();
  if (!type) return std::unexpected(type.error());
  ContentInfo ci;
  // Raw takes the complete element, header included, so whatever follows the type is preserved
  // without being decoded here. ContentInfo::Unmarshal parses it again on demand.
  ci.Raw = std::move(e->full);
  ci.ContentType = std::move(*type);
  return ci;
}

Result<ContentInfoSignedData> DecodeContentInfoSignedData(a::Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return std::unexpected(in.error());
  ContentInfoSignedData out;
  auto type = in->ReadOid();
  if (!type) return std::unexpected(type.error());
  out.ContentType = std::move(*type);
  auto wrapper = in->Optional(a::Class::kContext, 0);
  if (!wrapper) return std::unexpected(wrapper.error());
  if (*wrapper) {
    // Encode puts the content back under a constructed [0], so a primitive one could not be
    // written back as it was read.
    if (!(*wrapper)->constructed) return std::unexpected(a::StructureError("primitive [0] content"));
    auto inner = in->Enter(**wrapper);
    if (!inner) return std::unexpected(inner.error());
    auto sd = DecodeSignedData(*inner);
    if (!sd) return std::unexpected(sd.error());
    out.Content = std::move(*sd);
    out.has_content = true;
  }
  return out;
}

Result<std::vector<Cert>> ParseCertificates(const Octets& raw, bool strict) {
  std::vector<Cert> out;
  // A message without a certificate set gives an empty list, not an error.
  if (raw.empty()) return out;
  size_t n = 0;
  auto set = a::ParseElement(raw, &n);
  if (!set) return std::unexpected(set.error());
  ByteView rest = set->content;
  while (!rest.empty()) {
    size_t used = 0;
    auto e = a::ParseElement(rest, &used);
    if (!e) {
      if (!strict) spdlog::error("asn1 fail: {}", a::Hex(rest));
      return std::unexpected(e.error());
    }
    // The view has to advance before the skip below; otherwise the continue would meet the same
    // element again and never end.
    rest = rest.subspan(used);
    // In strict mode this test is bypassed on purpose: an element of another kind goes on to
    // d2i_X509 and fails the call there.
    if (!strict && !e->IsUniversal(a::tag::kSequence)) {
      spdlog::error("unknown certchain rest: {}", a::Hex(e->full));
      continue;
    }
    const unsigned char* p = e->full.data();
    X509* c = d2i_X509(nullptr, &p, static_cast<long>(e->full.size()));
    // d2i_X509 moves p past what it consumed. Stopping short of the end means that octets are left
    // over inside the element, so the certificate is released and treated as malformed.
    if (c && p != e->full.data() + e->full.size()) {
      X509_free(c);
      c = nullptr;
    }
    // A failed d2i call leaves entries in OpenSSL's per-thread error queue, where a later,
    // unrelated check could pick them up. Clearing also drops entries that were queued before this
    // call.
    ERR_clear_error();
    if (!c) {
      if (!strict) spdlog::error("parse x509 fail: {}", e->Describe());
      return Fail("x509: malformed certificate");
    }
    // Ownership passes to the shared pointer, whose deleter calls X509_free. An early return for a
    // later element therefore releases the certificates already collected.
    out.emplace_back(c, X509Free{});
  }
  return out;
}

}  // namespace

// ---- Attribute ----

Octets Attribute::Encode() const { return a::Sequence(a::Concat(Type.Encode(), Values.Encode())); }

// The value is not parsed here; it becomes the SET content as given. For 04 01 AA the attribute's
// SET is 31 03 04 01 AA.
Attribute Attribute::Make(const Oid& type, ByteView value_der) {
  Attribute at;
  at.Type = type;
  at.Values = RawElement::Make(a::Class::kUniversal, a::tag::kSet, true, Octets(value_der.begin(), value_der.end()));
  return at;
}

// The pointer refers into items, so it is valid only until the list is changed or destroyed. With
// duplicates the first match is returned.
const Attribute* AttributeList::Find(const Oid& id) const {
  for (const auto& at : items)
    if (at.Type == id) return &at;
  return nullptr;
}

Result<RawElement> AttributeList::GetOne(const Oid& id) const {
  const Attribute* at = Find(id);
  if (!at) return std::unexpected(ErrNoAttribute(id));
  size_t used = 0;
  auto v = a::ParseElement(at->Values.content, &used);
  if (!v) return v;
  // The one element must fill the SET. For 04 01 AA 04 01 BB the parser uses 3 of 6 octets, so the
  // call fails instead of silently picking the first value.
  if (used != at->Values.content.size()) return Failf("attribute {}: expected one, found multiple", id.ToString());
  return v;
}

Result<Octets> AttributeList::Bytes() const {
  Octets body;
  // The body is built as in EncodeList, and only the outer tag differs: a signer info carries the
  // list under A0, but its digest is computed with the SET tag 31 in that place. Sorting here
  // would break digests made over the received order.
  for (const auto& at : items) a::Append(body, at.Encode());
  return a::Set(body);
}

Result<AttributeList> DecodeAttributeList(const RawElement& list) {
  AttributeList out;
  // Set before any attribute is read, so that an empty list element is told apart from a missing
  // one when it is encoded.
  out.present = true;
  a::Reader r(list.content);
  while (!r.Empty()) {
    auto in = r.EnterSequence();
    if (!in) return std::unexpected(in.error());
    Attribute at;
    auto type = in->ReadOid();
    if (!type) return std::unexpected(type.error());
    at.Type = std::move(*type);
    auto values = in->Next();
    if (!values) return std::unexpected(values.error());
    at.Values = std::move(*values);
    out.items.push_back(std::move(at));
  }
  return out;
}

// ---- SignerInfo ----

Octets SignerInfo::Encode() const {
  Octets body = a::Integer(Version);
  a::Append(body, a::Sequence(a::Concat(IssuerAndSerialNumber.IssuerName.Encode(),
                                        IssuerAndSerialNumber.SerialNumber.Encode())));
  a::Append(body, DigestAlgorithm.Encode());
  // The optional lists can be appended without a test, because EncodeList returns an empty buffer
  // for an absent one. The argument is the context tag number and has to match the one
  // DecodeSignerInfo looks for.
  a::Append(body, EncodeList(AuthenticatedAttributes, 0));
  a::Append(body, DigestEncryptionAlgorithm.Encode());
  a::Append(body, a::OctetString(EncryptedDigest));
  a::Append(body, EncodeList(UnauthenticatedAttributes, 1));
  return a::Sequence(body);
}

Result<SignerInfo> DecodeSignerInfo(a::Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return std::unexpected(in.error());
  SignerInfo si;
  auto version = in->ReadSmallInt();
  if (!version) return std::unexpected(version.error());
  si.Version = *version;
  auto ias = in->EnterSequence();
  if (!ias) return std::unexpected(ias.error());
  auto issuer = ias->Next();
  if (!issuer) return std::unexpected(issuer.error());
  si.IssuerAndSerialNumber.IssuerName = std::move(*issuer);
  auto serial = ias->ReadInteger();
  if (!serial) return std::unexpected(serial.error());
  si.IssuerAndSerialNumber.SerialNumber = std::move(*serial);
  auto dalg = AlgorithmIdentifier::Read(*in);
  if (!dalg) return std::unexpected(dalg.error());
  si.DigestAlgorithm = std::move(*dalg);
  auto auth = in->Optional(a::Class::kContext, 0);
  if (!auth) return std::unexpected(auth.error());
  if (*auth) {
    auto l = DecodeAttributeList(**auth);
    if (!l) return std::unexpected(l.error());
    si.AuthenticatedAttributes = std::move(*l);
  }
  auto ealg = AlgorithmIdentifier::Read(*in);
  if (!ealg) return std::unexpected(ealg.error());
  si.DigestEncryptionAlgorithm = std::move(*ealg);
  auto sig = in->ReadOctetString();
  if (!sig) return std::unexpected(sig.error());
  si.EncryptedDigest = std::move(*sig);
  auto unauth = in->Optional(a::Class::kContext, 1);
  if (!unauth) return std::unexpected(unauth.error());
  if (*unauth) {
    auto l = DecodeAttributeList(**unauth);
    if (!l) return std::unexpected(l.error());
    si.UnauthenticatedAttributes = std::move(*l);
  }
  return si;
}

// ---- ContentInfo ----

Result<RawElement> ContentInfo::Unmarshal() const {
  // Works from Raw alone, so a ContentInfo built by hand with only ContentType set cannot be read
  // this way.
  a::Reader top(Raw);
  auto in = top.EnterSequence();
  if (!in) return std::unexpected(in.error());
  auto type = in->ReadOid();
  if (!type) return std::unexpected(type.error());
  auto wrapper = in->Next();
  if (!wrapper) {
    // Input that ends after the type is reported as a syntax error, which Bytes relies on to
    // recognise a message without content. An element that is there but unreadable keeps its own
    // error.
    if (in->Empty()) return std::unexpected(a::SyntaxError("sequence truncated"));
    return std::unexpected(wrapper.error());
  }
  size_t used = 0;
  return a::ParseElement(wrapper->content, &used, a::Rules::kDer, in->Depth() + 1);
}

Result<std::optional<Octets>> ContentInfo::Bytes() const {
  auto inner = Unmarshal();
  if (!inner) {
    // Every syntax error from Unmarshal counts as absent content, while errors of other classes
    // are passed on.
    if (a::IsSyntaxError(inner.error())) return std::optional<Octets>{};
    return std::unexpected(inner.error());
  }
  return std::optional<Octets>(std::move(inner->content));
}

Octets ContentInfo::Encode() const {
  // Once Raw is filled it wins: changing ContentType alone has no effect on the output until Raw
  // is cleared or replaced.
  if (!Raw.empty()) return Rewrap(Raw, a::Class::kUniversal, a::tag::kSequence);
  return a::Sequence(ContentType.Encode());
}

// ---- RawCertificates ----

Result<std::vector<Cert>> RawCertificates::Parse() const { return ParseCertificates(Raw, false); }
Result<std::vector<Cert>> RawCertificates::ParseStrict() const { return ParseCertificates(Raw, true); }

Octets RawCertificates::Encode() const {
  if (Raw.empty()) return {};
  return Rewrap(Raw, a::Class::kContext, 0);
}

// ---- SignedData ----

Result<SignedData> DecodeSignedData(a::Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return std::unexpected(in.error());
  SignedData sd;
  auto version = in->ReadSmallInt();
  if (!version) return std::unexpected(version.error());
  sd.Version = *version;
  auto algs = in->EnterSet();
  if (!algs) return std::unexpected(algs.error());
  while (!algs->Empty()) {
    auto alg = AlgorithmIdentifier::Read(*algs);
    if (!alg) return std::unexpected(alg.error());
    sd.DigestAlgorithmIdentifiers.push_back(std::move(*alg));
  }
  auto ci = DecodeContentInfo(*in);
  if (!ci) return std::unexpected(ci.error());
  sd.ContentInfo = std::move(*ci);
  auto certs = in->Optional(a::Class::kContext, 0);
  if (!certs) return std::unexpected(certs.error());
  if (*certs) sd.Certificates.Raw = std::move((*certs)->full);
  auto crls = in->Optional(a::Class::kContext, 1);
  if (!crls) return std::unexpected(crls.error());
  if (*crls) {
    // Kept apart from the list itself, so that an empty [1] is written back as A1 00.
    sd.crls_present = true;
    a::Reader cr((*crls)->content, a::Rules::kDer, in->Depth() + 1);
    while (!cr.Empty()) {
      auto crl = cr.Next();
      if (!crl) return std::unexpected(crl.error());
      // The CRL is decoded only as a check and freed at once; the record keeps the encoded
      // element. It must be consumed to its last octet, and X509_CRL_free accepts the null pointer
      // of a failed decode.
      const unsigned char* p = crl->full.data();
      X509_CRL* x = d2i_X509_CRL(nullptr, &p, static_cast<long>(crl->full.size()));
      bool whole = x && p == crl->full.data() + crl->full.size();
      X509_CRL_free(x);
      ERR_clear_error();
      if (!whole) return std::unexpected(a::StructureError("invalid certificate revocation list"));
      sd.CRLs.push_back(std::move(*crl));
    }
  }
  auto signers = in->EnterSet();
  if (!signers) return std::unexpected(signers.error());
  while (!signers->Empty()) {
    auto si = DecodeSignerInfo(*signers);
    if (!si) return std::unexpected(si.error());
    sd.SignerInfos.push_back(std::move(*si));
  }
  return sd;
}

Octets SignedData::Encode() const {
  Octets algs;
  // Algorithms, CRLs and signers are written in list order with no sorting, so the order read from
  // the input is the order written.
  for (const auto& alg : DigestAlgorithmIdentifiers) a::Append(algs, alg.Encode());
  Octets body = a::Concat(a::Integer(Version), a::Set(algs), ContentInfo.Encode(), Certificates.Encode());
  if (crls_present || !CRLs.empty()) {
    Octets c;
    for (const auto& crl : CRLs) a::Append(c, crl.Encode());
    a::Append(body, a::Tlv(a::Class::kContext, true, 1, c));
  }
  Octets signers;
  for (const auto& si : SignerInfos) a::Append(signers, si.Encode());
  a::Append(body, a::Set(signers));
  return a::Sequence(body);
}

Octets ContentInfoSignedData::Encode() const {
  Octets body = ContentType.Encode();
  if (has_content) a::Append(body, a::Explicit(0, Content.Encode()));
  return a::Sequence(body);
}

// ---- entry points ----

Result<ContentInfoSignedData> Unmarshal(ByteView der) {
  a::Reader r(der);
  auto msg = DecodeContentInfoSignedData(r);
  if (!msg) return msg;
  // Zero fill after the message is tolerated: a rest of 00 00 00 passes, while 00 01 fails.
  if (!OnlyZeros(r.Rest())) return Fail(kTrailingGarbage);
  return msg;
}

Result<ContentInfoSignedData> UnmarshalBer(ByteView ber) {
  auto der = a::BerToDer(ber);
  if (!der) return std::unexpected(der.error());
  return Unmarshal(*der);
}

Result<std::vector<SignedData>> UnmarshalNest(ByteView der) {
  std::vector<SignedData> out;
  a::Reader r(der);
  while (!r.Empty()) {
    auto msg = DecodeContentInfoSignedData(r);
    if (!msg) return std::unexpected(msg.error());
    // A message without content still adds an entry, a default SignedData, so the result has one
    // entry for each message read.
    out.push_back(std::move(msg->Content));
  }
  return out;
}

Result<SignedData> UnmarshalSignerInfo(ByteView der) {
  a::Reader r(der);
  auto si = DecodeSignerInfo(r);
  if (!si) return std::unexpected(si.error());
  if (!OnlyZeros(r.Rest())) return Fail(kTrailingGarbage);
  // The signer is placed in an otherwise default SignedData so that callers get the same type as
  // from a full message. Its version is 0, and content and certificates are empty, so the signer's
  // certificate has to come from elsewhere.
  SignedData sd;
  sd.SignerInfos.push_back(std::move(*si));
  return sd;
}

}  // namespace pkcs7

/*
 * Decodes PKCS#7 signed data into records and encodes the records back, and uses both to nest one
 * signature in another. Internal readers walk the fields in their fixed order, stop at the first
 * error and refuse leftover elements inside a structure, since the records have no place to keep
 * them for writing back. The public decoders run a reader at the front of a buffer and can report
 * its length, which is how concatenated signatures are separated. The encoders mirror the readers
 * field by field, so a field added to one side must be added to the other at the same position.
 */
#include "talvex/formats/utils/pkcs7.h"

#include <spdlog/spdlog.h>

namespace talvex::utils {
namespace {

using asn1::Class;
using common::Result;
namespace tag = asn1::tag;

// Parameters are kept raw and optional, so an explicit NULL and absent parameters remain distinct
// and are each written back as they came.
Result<AlgorithmIdentifier> ReadAlgorithm(asn1::Reader& r) {
  auto seq = r.EnterSequence();
  if (!seq) return std::unexpected(seq.error());
  AlgorithmIdentifier a;
  auto oid = seq->ReadOid();
  if (!oid) return std::unexpected(oid.error());
  a.Algorithm = *oid;
  if (!seq->Empty()) {
    auto p = seq->Next();
    if (!p) return std::unexpected(p.error());
    a.Parameters = std::move(*p);
  }
  if (auto end = seq->ExpectEnd(); !end) return std::unexpected(end.error());
  return a;
}

Result<std::vector<Attribute>> ReadAttributes(const asn1::Reader& parent, const asn1::RawElement& e) {
  // A primitive [0]/[1] would be written back constructed: refuse it as the other readers do.
  if (!e.constructed) return std::unexpected(asn1::StructureError("primitive attribute set"));
  // The context tag stands in place of the SET tag, so entering the element leads straight to the
  // attributes, with no SET header in between.
  auto r = parent.Enter(e);
  if (!r) return std::unexpected(r.error());
  std::vector<Attribute> out;
  while (!r->Empty()) {
    auto seq = r->EnterSequence();
    if (!seq) return std::unexpected(seq.error());
    Attribute a;
    auto oid = seq->ReadOid();
    if (!oid) return std::unexpected(oid.error());
    a.Type = *oid;
    auto values = seq->ExpectUniversal(tag::kSet);
    if (!values) return std::unexpected(values.error());
    a.Values = std::move(*values);
    if (auto end = seq->ExpectEnd(); !end) return std::unexpected(end.error());
    // Stored order is the encoded order; EncodeAttributes depends on it to reproduce the input.
    out.push_back(std::move(a));
  }
  return out;
}

Result<SignerInfo> ReadSignerInfo(asn1::Reader& r) {
  auto seq = r.EnterSequence();
  if (!seq) return std::unexpected(seq.error());
  SignerInfo s;
  auto version = seq->ReadSmallInt();
  if (!version) return std::unexpected(version.error());
  s.Version = *version;
  {
    auto ias = seq->EnterSequence();
    if (!ias) return std::unexpected(ias.error());
    // The issuer name is taken as one raw element, so its string types and inner encoding survive
    // unchanged.
    auto issuer = ias->Next();
    if (!issuer) return std::unexpected(issuer.error());
    s.IssuerAndSerialNumber.Issuer = std::move(*issuer);
    auto serial = ias->ReadInteger();
    if (!serial) return std::unexpected(serial.error());
    s.IssuerAndSerialNumber.SerialNumber = *serial;
    if (auto end = ias->ExpectEnd(); !end) return std::unexpected(end.error());
  }
  auto digest = ReadAlgorithm(*seq);
  if (!digest) return std::unexpected(digest.error());
  s.DigestAlgorithm = std::move(*digest);
  auto auth = seq->Optional(Class::kContext, 0);
  if (!auth) return std::unexpected(auth.error());
  // Absent and empty differ: a missing [0] leaves the optional unset, while a present but empty
  // one gives an empty vector, which is written back as A0 00.
  if (*auth) {
    auto attrs = ReadAttributes(*seq, **auth);
    if (!attrs) return std::unexpected(attrs.error());
    s.AuthenticatedAttributes = std::move(*attrs);
  }
  auto enc = ReadAlgorithm(*seq);
  if (!enc) return std::unexpected(enc.error());
  s.DigestEncryptionAlgorithm = std::move(*enc);
  auto sig = seq->ReadOctetString();
  if (!sig) return std::unexpected(sig.error());
  s.EncryptedDigest = std::move(*sig);
  // The [1] attributes come after the signature value and are not covered by it, which is what
  // allows them to be edited without signing again.
  auto unauth = seq->Optional(Class::kContext, 1);
  if (!unauth) return std::unexpected(unauth.error());
  if (*unauth) {
    auto attrs = ReadAttributes(*seq, **unauth);
    if (!attrs) return std::unexpected(attrs.error());
    s.UnauthenticatedAttributes = std::move(*attrs);
  }
  if (auto end = seq->ExpectEnd(); !end) return std::unexpected(end.error());
  return s;
}

Result<ContentInfo> ReadContentInfo(asn1::Reader& r) {
  auto seq = r.EnterSequence();
  if (!seq) return std::unexpected(seq.error());
  ContentInfo c;
  auto oid = seq->ReadOid();
  if (!oid) return std::unexpected(oid.error());
  c.Type = *oid;
  auto content = seq->Optional(Class::kContext, 0);
  if (!content) return std::unexpected(content.error());
  // A raw element must be constructed here because ParseSignedData later reads its content as
  // another encoded element.
  if (*content && !(*content)->constructed) return std::unexpected(asn1::StructureError("primitive [0] content"));
  if (*content) c.Content = std::move(**content);
  if (auto end = seq->ExpectEnd(); !end) return std::unexpected(end.error());
  return c;
}

Result<SignedData> ReadSignedData(asn1::Reader& r) {
  auto seq = r.EnterSequence();
  if (!seq) return std::unexpected(seq.error());
  SignedData sd;
  auto version = seq->ReadSmallInt();
  if (!version) return std::unexpected(version.error());
  sd.Version = *version;
  {
    auto algs = seq->EnterSet();
    if (!algs) return std::unexpected(algs.error());
    while (!algs->Empty()) {
      auto a = ReadAlgorithm(*algs);
      if (!a) return std::unexpected(a.error());
      sd.DigestAlgorithms.push_back(std::move(*a));
    }
  }
  auto ci = ReadContentInfo(*seq);
  if (!ci) return std::unexpected(ci.error());
  // The inner content stays raw, as the signers' digests depend on its exact bytes.
  sd.ContentInfo = std::move(*ci);
  // The two optional sets are told apart by tag alone and must be tried in this order, [0] before
  // [1]. Their contents are not decoded, so certificates and revocation lists of any form pass
  // through.
  auto certs = seq->Optional(Class::kContext, 0);
  if (!certs) return std::unexpected(certs.error());
  if (*certs && !(*certs)->constructed) return std::unexpected(asn1::StructureError("primitive certificate set"));
  if (*certs) sd.Certificates = std::move(**certs);
  auto crls = seq->Optional(Class::kContext, 1);
  if (!crls) return std::unexpected(crls.error());
  if (*crls && !(*crls)->constructed) return std::unexpected(asn1::StructureError("primitive revocation list set"));
  if (*crls) sd.CRLS = std::move(**crls);
  {
    auto signers = seq->EnterSet();
    if (!signers) return std::unexpected(signers.error());
    // An empty SET is accepted here. Code that needs a signer has to check `SignerInfos` itself,
    // as Attach does.
    while (!signers->Empty()) {
      auto s = ReadSignerInfo(*signers);
      if (!s) return std::unexpected(s.error());
      sd.SignerInfos.push_back(std::move(*s));
    }
  }
  if (auto end = seq->ExpectEnd(); !end) return std::unexpected(end.error());
  return sd;
}

// Runs `read` on a reader over `in` and reports how much it took.
template <typename F>
auto DecodeFront(ByteView in, size_t* consumed, F read) -> decltype(read(std::declval<asn1::Reader&>())) {
  asn1::Reader r(in);
  auto v = read(r);
  // `consumed` is written only on success, so after an error it still holds the caller's value.
  // Bytes beyond the element are not an error at this level.
  if (v && consumed) *consumed = r.Offset();
  return v;
}

Bytes EncodeAttributes(Class c, uint32_t t, const std::vector<Attribute>& attrs) {
  Bytes content;
  // Attributes are written in stored order without sorting. The signature covers the authenticated
  // ones, so reordering them could make it fail to verify.
  for (const auto& a : attrs) asn1::Append(content, Encode(a));
  return asn1::Tlv(c, true, t, content);
}

}  // namespace

Result<ContentInfo> DecodeContentInfo(ByteView in, size_t* consumed) {
  return DecodeFront(in, consumed, ReadContentInfo);
}
Result<SignedData> DecodeSignedData(ByteView in, size_t* consumed) {
  return DecodeFront(in, consumed, ReadSignedData);
}

Result<Container> DecodeContainer(ByteView in, size_t* consumed) {
  // The type is stored but not compared with the signed-data identifier: whatever it says, the
  // content of [0] is read as signed data. A missing [0] is accepted and leaves `SD` unset.
  return DecodeFront(in, consumed, [](asn1::Reader& r) -> Result<Container> {
    auto seq = r.EnterSequence();
    if (!seq) return std::unexpected(seq.error());
    Container c;
    auto oid = seq->ReadOid();
    if (!oid) return std::unexpected(oid.error());
    c.OID = *oid;
    auto wrapper = seq->Optional(Class::kContext, 0);
    if (!wrapper) return std::unexpected(wrapper.error());
    if (*wrapper) {
      if (!(*wrapper)->constructed) return std::unexpected(asn1::StructureError("primitive [0] EXPLICIT"));
      auto inner = seq->Enter(**wrapper);
      if (!inner) return std::unexpected(inner.error());
      auto sd = ReadSignedData(*inner);
      if (!sd) return std::unexpected(sd.error());
      // The wrapper may hold exactly one element; a second one would be lost when Encode rebuilds
      // the wrapper from `SD`.
      if (auto end = inner->ExpectEnd(); !end) return std::unexpected(end.error());
      c.SD = std::move(*sd);
    }
    if (auto end = seq->ExpectEnd(); !end) return std::unexpected(end.error());
    return c;
  });
}

Bytes Encode(const AlgorithmIdentifier& a) {
  Bytes content = a.Algorithm.Encode();
  if (a.Parameters) asn1::Append(content, a.Parameters->Encode());
  return asn1::Sequence(content);
}

Bytes Encode(const ContentInfo& c) {
  Bytes content = c.Type.Encode();
  // `Content` already includes its [0] header, so it is appended as it is. Wrapping it again would
  // nest two headers.
  if (c.Content) asn1::Append(content, c.Content->Encode());
  return asn1::Sequence(content);
}

Bytes Encode(const Attribute& a) { return asn1::Sequence(asn1::Concat(a.Type.Encode(), a.Values.Encode())); }

Bytes Encode(const SignerInfo& s) {
  Bytes content = asn1::Integer(s.Version);
  asn1::Append(content, asn1::Sequence(asn1::Concat(s.IssuerAndSerialNumber.Issuer.Encode(),
                                                    s.IssuerAndSerialNumber.SerialNumber.Encode())));
  asn1::Append(content, Encode(s.DigestAlgorithm));
  // A set optional is written even when its vector is empty; to drop the field, the caller must
  // reset the optional.
  if (s.AuthenticatedAttributes) asn1::Append(content, EncodeAttributes(Class::kContext, 0, *s.AuthenticatedAttributes));
  asn1::Append(content, Encode(s.DigestEncryptionAlgorithm));
  asn1::Append(content, asn1::OctetString(s.EncryptedDigest));
  if (s.UnauthenticatedAttributes) {
    asn1::Append(content, EncodeAttributes(Class::kContext, 1, *s.UnauthenticatedAttributes));
  }
  return asn1::Sequence(content);
}

Bytes Encode(const SignedData& sd) {
  Bytes content = asn1::Integer(sd.Version);
  Bytes algs;
  for (const auto& a : sd.DigestAlgorithms) asn1::Append(algs, Encode(a));
  asn1::Append(content, asn1::Set(algs));
  // The order is fixed by the format and matches ReadSignedData: content, then [0] certificates,
  // then [1] revocation lists, then the signers.
  asn1::Append(content, Encode(sd.ContentInfo));
  if (sd.Certificates) asn1::Append(content, sd.Certificates->Encode());
  if (sd.CRLS) asn1::Append(content, sd.CRLS->Encode());
  Bytes signers;
  for (const auto& s : sd.SignerInfos) asn1::Append(signers, Encode(s));
  asn1::Append(content, asn1::Set(signers));
  return asn1::Sequence(content);
}

Bytes Encode(const Container& c) {
  Bytes content = c.OID.Encode();
  // Unlike ContentInfo, this record holds decoded signed data without its wrapper, so the [0]
  // header is made anew and gets the right length after edits.
  if (c.SD) asn1::Append(content, asn1::Explicit(0, Encode(*c.SD)));
  return asn1::Sequence(content);
}

// The value becomes the SET's content without being parsed, and is copied, so the caller's buffer
// may go away. Attach also passes several concatenated elements, which then share the one SET.
Attribute NewAttribute(const asn1::Oid& type, ByteView encoded_value) {
  return Attribute{type, asn1::RawElement::Make(Class::kUniversal, tag::kSet, true,
                                                Bytes(encoded_value.begin(), encoded_value.end()))};
}

Result<SignedData> ParseSignedData(ByteView der) {
  if (der.empty()) return common::Fail("invalid data length");
  auto ci = DecodeContentInfo(der);
  if (!ci) return std::unexpected(ci.error());
  if (!ci->Content) return std::unexpected(asn1::StructureError("content info without content"));
  // The content of the [0] element is the signed data's own SEQUENCE, so the second decoding
  // starts past the wrapper's header.
  return DecodeSignedData(ci->Content->content);
}

Result<std::vector<SignedData>> ParseNestSig(ByteView content) {
  std::vector<SignedData> out;
  // Each pass takes one element and moves on by its size: 1000 bytes holding elements of 600 and
  // 400 bytes give two records. Empty content gives an empty list, and one bad element fails the
  // whole call.
  while (!content.empty()) {
    size_t used = 0;
    auto c = DecodeContainer(content, &used);
    if (!c) return std::unexpected(c.error());
    if (!c->SD) return std::unexpected(asn1::StructureError("nested signature without signed data"));
    out.push_back(std::move(*c->SD));
    content = content.subspan(used);
  }
  return out;
}

// The new signature is inserted without being decoded here. It must be a complete ContentInfo,
// because that is what ParseNestSig expects when it later reads the attribute.
Result<Bytes> Attach(ByteView existing, ByteView signature) {
  auto sd = ParseSignedData(existing);
  if (!sd) return common::Fail(sd.error(), "附加签名失败");
  if (sd->SignerInfos.empty()) return common::Fail("附加签名失败: 原签名没有签名者");
  auto& signer = sd->SignerInfos.front();
  if (!signer.UnauthenticatedAttributes) signer.UnauthenticatedAttributes.emplace();
  auto& attrs = *signer.UnauthenticatedAttributes;
  for (size_t i = 0; i < attrs.size(); ++i) spdlog::debug("unAuthAttr: {}: {}", i, attrs[i].Type.ToString());
  // Nested signatures share one attribute: if the first signer already has one, the new signature
  // is appended after those in its SET, otherwise a new attribute is added at the end.
  auto it = std::find_if(attrs.begin(), attrs.end(), [](const Attribute& a) { return a.Type == kOidNestedSignature; });
  if (it == attrs.end()) {
    attrs.push_back(NewAttribute(kOidNestedSignature, signature));
  } else {
    Bytes content = it->Values.content;
    asn1::Append(content, signature);
    *it = NewAttribute(kOidNestedSignature, content);
  }
  // The outer type is written as signed data regardless of the one in `existing`, since
  // ParseSignedData does not hand that type on.
  return Encode(Container{kOidSignedData, std::move(*sd)});
}

}  // namespace talvex::utils

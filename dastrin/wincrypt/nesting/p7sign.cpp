/*
 * Decodes a PKCS#7 message into plain structs, adds a further message to an unauthenticated
 * attribute and writes the result back as DER. The Read functions hand a Reader down from
 * container to signed data to signer infos and attributes, and the Encode functions mirror them
 * field by field, so a change on one side needs its counterpart on the other. Parts that need no
 * interpretation stay as RawElement, while optionals and presence flags record which optional
 * fields the input had. MergeSignature joins both halves: parse, edit the first signer, Marshal.
 * The first error ends a parse and no partial result is returned.
 */
#include "dastrin/wincrypt/nesting/p7sign.h"

#include <algorithm>

namespace p7sign {

namespace a = common::asn1;
using a::Reader;

// The extern declarations in the header give these constants external linkage. A namespace-scope
// const without such a declaration would be private to this translation unit, and other users
// would fail to link.
const Oid oidPKCS7SignedData("1.2.840.113549.1.7.2");
const Oid oidSpcNestedSignature("1.3.6.1.4.1.311.2.4.1");

namespace {

// Carries the error of one Result type over to a function that returns another. Call it only once
// the check on r has failed, since error() has no meaning on a Result that holds a value.
template <typename T>
std::unexpected<common::Error> Err(const Result<T>& r) {
  return std::unexpected(r.error());
}

Result<AlgorithmIdentifier> ReadAlg(Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return Err(in);
  AlgorithmIdentifier alg;
  auto oid = in->ReadOid();
  if (!oid) return Err(oid);
  alg.Algorithm = std::move(*oid);
  // Missing parameters and an explicit NULL stay apart: the first leaves Parameters unset and
  // EncodeAlg writes nothing, the second is kept as the element 05 00 and written again.
  if (!in->Empty()) {
    auto p = in->Next();
    if (!p) return Err(p);
    alg.Parameters = std::move(*p);
  }
  return alg;
}

Result<std::vector<Attribute>> ReadAttributes(const RawElement& list, int depth) {
  std::vector<Attribute> out;
  Reader r(list.content, a::Rules::kDer, depth);
  while (!r.Empty()) {
    auto in = r.EnterSequence();
    if (!in) return Err(in);
    Attribute at;
    auto type = in->ReadOid();
    if (!type) return Err(type);
    at.Type = std::move(*type);
    auto values = in->ExpectUniversal(a::tag::kSet);
    if (!values) return Err(values);
    at.Values = std::move(*values);
    out.push_back(std::move(at));
  }
  return out;
}

Result<signerInfo> ReadSignerInfo(Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return Err(in);
  signerInfo si;
  auto v = in->ReadSmallInt();
  if (!v) return Err(v);
  si.Version = *v;
  auto ias = in->EnterSequence();
  if (!ias) return Err(ias);
  auto issuer = ias->Next();
  if (!issuer) return Err(issuer);
  si.IssuerAndSerialNumber.Issuer = std::move(*issuer);
  auto serial = ias->ReadInteger();
  if (!serial) return Err(serial);
  si.IssuerAndSerialNumber.SerialNumber = std::move(*serial);
  auto dalg = ReadAlg(*in);
  if (!dalg) return Err(dalg);
  si.DigestAlgorithm = std::move(*dalg);
  auto auth = in->Optional(a::Class::kContext, 0);
  if (!auth) return Err(auth);
  if (*auth) {
    auto l = ReadAttributes(**auth, in->Depth() + 1);
    if (!l) return Err(l);
    si.AuthenticatedAttributes = std::move(*l);
    // Records that [0] was there even if it held no attributes. Without the flag an empty list
    // would vanish on encoding, and the two octets A0 00 would be lost.
    si.auth_present = true;
  }
  auto ealg = ReadAlg(*in);
  if (!ealg) return Err(ealg);
  si.DigestEncryptionAlgorithm = std::move(*ealg);
  auto sig = in->ReadOctetString();
  if (!sig) return Err(sig);
  si.EncryptedDigest = std::move(*sig);
  auto unauth = in->Optional(a::Class::kContext, 1);
  if (!unauth) return Err(unauth);
  if (*unauth) {
    auto l = ReadAttributes(**unauth, in->Depth() + 1);
    if (!l) return Err(l);
    si.UnauthenticatedAttributes = std::move(*l);
    si.unauth_present = true;
  }
  return si;
}

Result<SignedData> ReadSignedData(Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return Err(in);
  SignedData sd;
  auto v = in->ReadSmallInt();
  if (!v) return Err(v);
  sd.Version = *v;
  auto algs = in->EnterSet();
  if (!algs) return Err(algs);
  while (!algs->Empty()) {
    auto alg = ReadAlg(*algs);
    if (!alg) return Err(alg);
    sd.DigestAlgorithms.push_back(std::move(*alg));
  }
  auto ci = in->EnterSequence();
  if (!ci) return Err(ci);
  auto type = ci->ReadOid();
  if (!type) return Err(type);
  sd.ContentInfo.Type = std::move(*type);
  auto content = ci->Optional(a::Class::kContext, 0);
  if (!content) return Err(content);
  sd.ContentInfo.Content = std::move(*content);
  auto certs = in->Optional(a::Class::kContext, 0);
  if (!certs) return Err(certs);
  sd.Certificates = std::move(*certs);
  auto crls = in->Optional(a::Class::kContext, 1);
  if (!crls) return Err(crls);
  sd.CRLS = std::move(*crls);
  auto signers = in->EnterSet();
  if (!signers) return Err(signers);
  while (!signers->Empty()) {
    auto si = ReadSignerInfo(*signers);
    if (!si) return Err(si);
    sd.SignerInfos.push_back(std::move(*si));
  }
  return sd;
}

Result<Container> ReadContainer(Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return Err(in);
  Container c;
  auto oid = in->ReadOid();
  if (!oid) return Err(oid);
  c.OID = std::move(*oid);
  auto wrapper = in->Optional(a::Class::kContext, 0);
  if (!wrapper) return Err(wrapper);
  // A container without [0] is accepted: SD stays unset, and Marshal writes the OID alone for it.
  if (*wrapper) {
    auto inner = in->Enter(**wrapper);
    if (!inner) return Err(inner);
    auto sd = ReadSignedData(*inner);
    if (!sd) return Err(sd);
    c.SD = std::move(*sd);
  }
  return c;
}

// DER order of a SET OF: encodings compared as octet strings, the shorter padded with zero octets.
bool DerLess(const Octets& x, const Octets& y) {
  size_t n = std::min(x.size(), y.size());
  for (size_t i = 0; i < n; ++i)
    if (x[i] != y[i]) return x[i] < y[i];
  // After an equal prefix the extra octets of the longer operand decide. 01 sorts before 01 02,
  // because 02 is greater than the zero padding; 01 and 01 00 tie in both directions.
  const Octets& longer = x.size() > y.size() ? x : y;
  bool tail_nonzero = std::any_of(longer.begin() + static_cast<std::ptrdiff_t>(n), longer.end(),
                                  [](uint8_t b) { return b != 0; });
  return tail_nonzero && y.size() > x.size();
}

Octets SetOf(std::vector<Octets> items) {
  // The sort is stable, so encodings that tie under DerLess keep their input order.
  std::stable_sort(items.begin(), items.end(), DerLess);
  Octets body;
  for (const auto& i : items) a::Append(body, i);
  return a::Set(body);
}

Octets EncodeAlg(const AlgorithmIdentifier& alg) {
  Octets body = alg.Algorithm.Encode();
  if (alg.Parameters) a::Append(body, alg.Parameters->Encode());
  return a::Sequence(body);
}

// Writes the list in stored order, unlike SetOf. The signer's signature covers the authenticated
// attributes, so sorting them here could change the signed octets.
Octets EncodeAttributes(const std::vector<Attribute>& l, uint32_t n) {
  Octets body;
  for (const auto& at : l) a::Append(body, a::Sequence(a::Concat(at.Type.Encode(), at.Values.Encode())));
  return a::Tlv(a::Class::kContext, true, n, body);
}

Octets EncodeSignerInfo(const signerInfo& si) {
  Octets body = a::Integer(si.Version);
  a::Append(body, a::Sequence(a::Concat(si.IssuerAndSerialNumber.Issuer.Encode(),
                                        si.IssuerAndSerialNumber.SerialNumber.Encode())));
  a::Append(body, EncodeAlg(si.DigestAlgorithm));
  // Either condition is enough, so a list filled by code that did not set the flag is still
  // written.
  if (si.auth_present || !si.AuthenticatedAttributes.empty())
    a::Append(body, EncodeAttributes(si.AuthenticatedAttributes, 0));
  a::Append(body, EncodeAlg(si.DigestEncryptionAlgorithm));
  a::Append(body, a::OctetString(si.EncryptedDigest));
  if (si.unauth_present || !si.UnauthenticatedAttributes.empty())
    a::Append(body, EncodeAttributes(si.UnauthenticatedAttributes, 1));
  return a::Sequence(body);
}

Octets EncodeSignedData(const SignedData& sd) {
  std::vector<Octets> algs, signers;
  for (const auto& alg : sd.DigestAlgorithms) algs.push_back(EncodeAlg(alg));
  for (const auto& si : sd.SignerInfos) signers.push_back(EncodeSignerInfo(si));
  Octets ci = sd.ContentInfo.Type.Encode();
  if (sd.ContentInfo.Content) a::Append(ci, sd.ContentInfo.Content->Encode());
  Octets body = a::Concat(a::Integer(sd.Version), SetOf(std::move(algs)), a::Sequence(ci));
  if (sd.Certificates) a::Append(body, sd.Certificates->Encode());
  if (sd.CRLS) a::Append(body, sd.CRLS->Encode());
  a::Append(body, SetOf(std::move(signers)));
  return a::Sequence(body);
}

}  // namespace

Octets Marshal(const Container& c) {
  Octets body = c.OID.Encode();
  if (c.SD) a::Append(body, a::Explicit(0, EncodeSignedData(*c.SD)));
  return a::Sequence(body);
}

Result<SignedData> ParseSignedData(ByteView der) {
  if (der.empty()) return common::Fail("p7sign: invalid data length");
  Reader r(der);
  auto in = r.EnterSequence();
  if (!in) return Err(in);
  auto type = in->ReadOid();
  if (!type) return Err(type);
  auto content = in->Optional(a::Class::kContext, 0);
  if (!content) return Err(content);
  if (!r.Empty()) return std::unexpected(a::SyntaxError("contentInfo trailing data"));
  // Marshal writes the wrapper constructed: a primitive one would not be the signature that was read.
  if (*content && !(*content)->constructed) return std::unexpected(a::StructureError("primitive [0] content"));
  // Views memory owned by content, which has to outlive inner. Without a [0] element the view is
  // empty, and ReadSignedData then finds no SEQUENCE to enter.
  ByteView inner_bytes = *content ? ByteView((*content)->content) : ByteView();
  Reader inner(inner_bytes, a::Rules::kDer, 1);
  auto sd = ReadSignedData(inner);
  if (!sd) return Err(sd);
  if (!inner.Empty()) return std::unexpected(a::SyntaxError("SignedData trailing data"));
  return sd;
}

Result<std::vector<SignedData>> ParseNestSig(ByteView der) {
  std::vector<SignedData> out;
  Reader r(der);
  while (!r.Empty()) {
    auto c = ReadContainer(r);
    if (!c) return Err(c);
    // A container without signed data still adds a default SignedData, so positions in the result
    // match positions in the input.
    out.push_back(c->SD ? std::move(*c->SD) : SignedData{});
  }
  return out;
}

Result<Octets> MergeSignature(ByteView base, ByteView nested) {
  auto sd = ParseSignedData(base);
  if (!sd) return common::Fail(sd.error(), "p7sign: merge signture failed");
  if (sd->SignerInfos.empty())
    return common::Fail(common::Error("signature has no signer"), "p7sign: merge signture failed");
  signerInfo& si = sd->SignerInfos[0];
  Attribute* found = nullptr;
  // The loop runs to the end, so with several attributes of this type the last one receives the
  // new signature.
  for (auto& at : si.UnauthenticatedAttributes)
    if (at.Type == oidSpcNestedSignature) found = &at;
  if (found) {
    // The SET is rebuilt rather than extended in place because its header depends on the content
    // length. With 100 octets present and 200 added, the length changes from 64 to 82 01 2C. The
    // new signature goes after those already there.
    Octets content = found->Values.content;
    a::Append(content, nested);
    found->Values = RawElement::Make(a::Class::kUniversal, a::tag::kSet, true, std::move(content));
  } else {
    Attribute at;
    at.Type = oidSpcNestedSignature;
    at.Values = RawElement::Make(a::Class::kUniversal, a::tag::kSet, true, Octets(nested.begin(), nested.end()));
    si.UnauthenticatedAttributes.push_back(std::move(at));
    si.unauth_present = true;
  }
  // sd is moved from last, because si and found refer to data inside it. ParseSignedData does not
  // return the outer OID, so it is supplied here.
  return Marshal(Container{oidPKCS7SignedData, std::move(*sd)});
}

}  // namespace p7sign

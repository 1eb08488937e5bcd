// Decoding and byte-for-byte re-encoding of PKCS#7 messages, hostile input, and the certificate set.
#include "dastrin/wincrypt/pkcs7/pkcs7.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include "tests/support/testpki.h"

namespace {

namespace a = common::asn1;
using a::Bytes;

// A signed-data message made by OpenSSL over `data` (content included, authenticated attributes on).
Bytes OpenSslSigned(const testpki::Identity& id, const std::string& data, int flags = PKCS7_BINARY) {
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // PKCS7_BINARY keeps OpenSSL from translating line endings, so the embedded content is exactly
  // `data`. The signer's certificate is added by default.
  PKCS7* p7 = PKCS7_sign(id.cert.get(), id.key.get(), nullptr, in, flags);
  BIO_free(in);
  unsigned char* der = nullptr;
  // With der null, i2d_PKCS7 allocates the buffer and returns its length; the bytes are copied out
  // before OPENSSL_free releases it.
  int n = i2d_PKCS7(p7, &der);
  Bytes out(der, der + n);
  OPENSSL_free(der);
  PKCS7_free(p7);
  return out;
}

// The keys and one signed message are made once and shared by all tests here. Tests that alter the
// message work on a copy, since a change to *msg_ would leak into the tests that follow.
class Pkcs7 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testpki::Pki(testpki::Make());
    msg_ = new Bytes(OpenSslSigned(pki_->leaf_rsa, "payload"));
  }
  static void TearDownTestSuite() {
    delete pki_;
    delete msg_;
  }
  static testpki::Pki* pki_;
  static Bytes* msg_;
};
testpki::Pki* Pkcs7::pki_ = nullptr;
Bytes* Pkcs7::msg_ = nullptr;

TEST_F(Pkcs7, DecodeEncodeKeepsBytesAndZeroPadding) {
  auto m = pkcs7::Unmarshal(*msg_);
  ASSERT_TRUE(m.has_value()) << m.error().Message();
  EXPECT_EQ(m->Encode(), *msg_);
  ASSERT_EQ(m->Content.SignerInfos.size(), 1u);
  EXPECT_EQ(m->Content.Version, 1);
  EXPECT_EQ(m->ContentType, pkcs7::OidSignedData);

  Bytes padded = *msg_;
  // Zero bytes after the structure are accepted, as when a signature is padded to an 8-byte
  // boundary in a PE file. The 1 pushed afterwards sits behind eight zeros, so the whole tail has
  // to be examined, not just its first byte.
  padded.insert(padded.end(), 8, 0);
  EXPECT_TRUE(pkcs7::Unmarshal(padded).has_value());
  padded.push_back(1);
  auto bad = pkcs7::Unmarshal(padded);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "pkcs7: trailing garbage after PKCS#7 structure");
}

TEST_F(Pkcs7, AddingAnUnauthenticatedAttributeKeepsEverythingElse) {
  auto m = pkcs7::Unmarshal(*msg_);
  ASSERT_TRUE(m.has_value());
  auto& si = m->Content.SignerInfos[0];
  ASSERT_FALSE(si.UnauthenticatedAttributes.present);
  // Copied before the change, because these are the bytes the signature covers; if re-encoding
  // altered them, the signature would no longer verify.
  Bytes auth_before = *si.AuthenticatedAttributes.Bytes();
  // The complete message becomes the attribute's value, the way a nested Authenticode signature is
  // carried. Unauthenticated attributes lie outside the signed bytes, so adding one needs no new
  // signature.
  si.UnauthenticatedAttributes.items.push_back(pkcs7::Attribute::Make(pkcs7::OidSpcNestedSignature, *msg_));
  Bytes out = m->Encode();

  auto back = pkcs7::Unmarshal(out);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  const auto& bsi = back->Content.SignerInfos[0];
  EXPECT_EQ(*bsi.AuthenticatedAttributes.Bytes(), auth_before);
  EXPECT_EQ(bsi.EncryptedDigest, si.EncryptedDigest);
  EXPECT_EQ(back->Content.ContentInfo.Raw, m->Content.ContentInfo.Raw);
  EXPECT_EQ(back->Content.Certificates.Raw, m->Content.Certificates.Raw);
  ASSERT_EQ(bsi.UnauthenticatedAttributes.items.size(), 1u);
  EXPECT_EQ(bsi.UnauthenticatedAttributes.items[0].Values.content, *msg_);
  auto nested = pkcs7::UnmarshalNest(bsi.UnauthenticatedAttributes.items[0].Values.content);
  ASSERT_TRUE(nested.has_value());
  ASSERT_EQ(nested->size(), 1u);
  // UnmarshalNest yields the SignedData of each message without the outer ContentInfo, so the
  // comparison is with Content.Encode() and not with *msg_.
  EXPECT_EQ((*nested)[0].Encode(), pkcs7::Unmarshal(*msg_)->Content.Encode());
}

TEST_F(Pkcs7, BerInputGoesThroughTheBerEntryPointOnly) {
  // A BER form of the message: the outer SEQUENCE with an indefinite length.
  auto top = a::ParseOne(*msg_);
  ASSERT_TRUE(top.has_value());
  // 0x30 0x80 opens a SEQUENCE of indefinite length, and the two zero bytes added below close it.
  // The content in between stays DER, so the outer header is the only difference from *msg_.
  Bytes ber = {0x30, 0x80};
  a::Append(ber, top->content);
  ber.insert(ber.end(), {0, 0});
  auto strict = pkcs7::Unmarshal(ber);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(strict.error().Message(), "asn1: syntax error: indefinite length found (not DER)");
  auto lenient = pkcs7::UnmarshalBer(ber);
  ASSERT_TRUE(lenient.has_value()) << lenient.error().Message();
  // Encoding writes a definite length again, which gives back the original DER.
  EXPECT_EQ(lenient->Encode(), *msg_);
}

TEST_F(Pkcs7, HostileInputNeverCrashes) {
  // Every truncation fails cleanly; so does every single-byte change that breaks the structure.
  for (size_t n = 0; n < msg_->size(); ++n) {
    // The outer length covers the whole message, so each prefix, from 0 bytes to one byte short,
    // ends too early.
    auto r = pkcs7::Unmarshal(a::ByteView(msg_->data(), n));
    ASSERT_FALSE(r.has_value()) << n;
  }
  Bytes mutated = *msg_;
  uint32_t x = 7;
  for (int i = 0; i < 3000; ++i) {
    // A fixed seed makes the sequence the same on each run, so a failure can be repeated. Unsigned
    // arithmetic wraps: the first round gives 3429651764, whose top byte 204 is the new value,
    // while the bits above the lowest eight choose the position.
    x = x * 1103515245u + 12345u;
    size_t pos = (x >> 8) % mutated.size();
    uint8_t old = mutated[pos];
    mutated[pos] = static_cast<uint8_t>(x >> 24);
    auto r = pkcs7::Unmarshal(mutated);
    // Whether decoding succeeds is not asserted, since a change inside the signature, for example,
    // leaves the structure intact. A message that does decode must also survive encoding.
    if (r) (void)r->Encode();
    (void)pkcs7::UnmarshalNest(mutated);
    (void)pkcs7::UnmarshalSignerInfo(mutated);
    // Restoring the byte keeps each round to a single change; otherwise damage would pile up and
    // the later rounds would fail early in the decoder.
    mutated[pos] = old;
  }
  struct Case { const char* name; Bytes input; const char* text; };
  Bytes deep;
  // 200 headers take 400 bytes, and the 400 zeros that follow supply 200 end markers. The nesting
  // is therefore balanced, and depth alone is the reason to refuse it.
  for (int i = 0; i < 200; ++i) deep.insert(deep.end(), {0x30, 0x80});
  deep.resize(deep.size() + 400, 0);
  // The over-long row declares 2147483647 content bytes but supplies one, so the length has to be
  // checked against the input that is left.
  std::vector<Case> cases = {
      {"empty", {}, "asn1: syntax error: sequence truncated"},
      {"over-long length", {0x30, 0x84, 0x7f, 0xff, 0xff, 0xff, 0x06}, "asn1: syntax error: data truncated"},
      {"not a sequence", a::Integer(3), "asn1: structure error: tags don't match (class 0 tag 16 expected, got class 0 tag 2)"},
  };
  for (const auto& c : cases) {
    auto r = pkcs7::Unmarshal(c.input);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
  }
  auto nested = pkcs7::UnmarshalBer(deep);
  ASSERT_FALSE(nested.has_value());
  EXPECT_EQ(nested.error().Message(), "asn1: syntax error: nesting too deep");
}

TEST_F(Pkcs7, ContentInfoEdgeCases) {
  // Signed-data type without [0] content: an empty SignedData.
  Bytes bare = a::Sequence(pkcs7::OidSignedData.Encode());
  auto m = pkcs7::Unmarshal(bare);
  ASSERT_TRUE(m.has_value());
  EXPECT_TRUE(m->Content.SignerInfos.empty());
  EXPECT_TRUE(m->Content.Certificates.Raw.empty());
  // The missing [0] stays missing when encoded; it is not replaced by an empty SignedData.
  EXPECT_EQ(m->Encode(), bare);

  // Another content type whose [0] content decodes as SignedData is accepted.
  auto orig = pkcs7::Unmarshal(*msg_);
  // The type says plain data, yet [0] holds a SignedData SEQUENCE; decoding goes by the structure
  // and does not insist on the type.
  Bytes other = a::Sequence(a::Concat(pkcs7::OidData.Encode(), a::Explicit(0, orig->Content.Encode())));
  auto o = pkcs7::Unmarshal(other);
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ(o->Content.SignerInfos.size(), 1u);

  struct Case { const char* name; Bytes raw; std::optional<Bytes> content; bool error; };
  Bytes indirect = a::Sequence(a::Concat(a::Integer(1), a::OctetString(a::ToBytes("x"))));
  // The result is the content octets of the element inside [0], without its tag and length, which
  // is what a PKCS#7 message digest covers: 04 03 61 62 63 gives "abc". A missing or empty [0] is
  // a success with no value, which keeps it apart from a decoding error.
  std::vector<Case> cases = {
      {"type only", a::Sequence(pkcs7::OidData.Encode()), std::nullopt, false},
      {"empty wrapper", a::Sequence(a::Concat(pkcs7::OidData.Encode(), a::Explicit(0, {}))), std::nullopt, false},
      {"data", a::Sequence(a::Concat(pkcs7::OidData.Encode(), a::Explicit(0, a::OctetString(a::ToBytes("abc"))))),
       a::ToBytes("abc"), false},
      {"indirect data", a::Sequence(a::Concat(pkcs7::OidSpcIndirectDataContent.Encode(), a::Explicit(0, indirect))),
       a::ParseOne(indirect)->content, false},
      {"type is not an OID", a::Sequence(a::Integer(1)), std::nullopt, true},
  };
  for (const auto& c : cases) {
    pkcs7::ContentInfo ci;
    // Bytes works from Raw alone, so no other field has to be filled in.
    ci.Raw = c.raw;
    auto b = ci.Bytes();
    ASSERT_EQ(b.has_value(), !c.error) << c.name;
    if (!c.error) {
      EXPECT_EQ(*b, c.content) << c.name;
    }
  }
}

TEST_F(Pkcs7, AttributesGetOne) {
  Bytes v1 = a::OctetString(a::ToBytes("one")), v2 = a::OctetString(a::ToBytes("two"));
  pkcs7::AttributeList l;
  // One attribute holding two values is ambiguous and must fail. Two attributes of the same type
  // with one value each, tried next, give the first in list order.
  l.items.push_back(pkcs7::Attribute::Make(pkcs7::OidAttributeMessageDigest, a::Concat(v1, v2)));
  auto multi = l.GetOne(pkcs7::OidAttributeMessageDigest);
  ASSERT_FALSE(multi.has_value());
  EXPECT_EQ(multi.error().Message(), "attribute 1.2.840.113549.1.9.4: expected one, found multiple");

  l.items.clear();
  l.items.push_back(pkcs7::Attribute::Make(pkcs7::OidAttributeMessageDigest, v1));
  l.items.push_back(pkcs7::Attribute::Make(pkcs7::OidAttributeMessageDigest, v2));
  auto first = l.GetOne(pkcs7::OidAttributeMessageDigest);
  ASSERT_TRUE(first.has_value());
  // `full` is the whole element, tag and length included.
  EXPECT_EQ(first->full, v1);

  auto none = l.GetOne(pkcs7::OidAttributeSigningTime);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message(), "attribute not found: 1.2.840.113549.1.9.5");
  EXPECT_TRUE(pkcs7::IsErrNoAttribute(none.error()));
  // Callers can tell an absent attribute from a malformed one, so a duplicate value must not pass
  // for "not found".
  EXPECT_FALSE(pkcs7::IsErrNoAttribute(multi.error()));

  // Bytes: the SET OF form, attributes in list order (not sorted).
  auto set = l.Bytes();
  ASSERT_TRUE(set.has_value());
  // 0x31 is the universal SET tag. Inside a SignerInfo the same attributes carry the context tag
  // [0], but the signature is computed over this form.
  EXPECT_EQ((*set)[0], 0x31);
  EXPECT_EQ(*set, a::Set(a::Concat(l.items[0].Encode(), l.items[1].Encode())));
}

TEST_F(Pkcs7, CertificateSetBothBehaviours) {
  Bytes c1 = a::ToBytes(testpki::CertDer(pki_->leaf_rsa.cert.get()));
  Bytes c2 = a::ToBytes(testpki::CertDer(pki_->intermediate.cert.get()));
  Bytes attr_cert = a::Tlv(a::Class::kContext, true, 1, a::Sequence(a::Integer(1)));
  // The two numbers are the expected certificate counts, with -1 for a failed parse.
  struct Case { const char* name; Bytes content; int lenient; int strict; };
  Bytes corrupt = c2;
  // XOR with a nonzero mask changes the byte whatever its value, so the copy is sure to differ
  // from c2.
  corrupt[corrupt.size() / 2] ^= 0xff;
  corrupt[10] ^= 0x55;
  // The two parsers part ways only on the attribute certificate: Parse skips it and returns 2,
  // ParseStrict fails. Damaged elements fail in both, even after a good first certificate.
  std::vector<Case> cases = {
      {"two certificates", a::Concat(c1, c2), 2, 2},
      {"attribute certificate between", a::Concat(c1, attr_cert, c2), 2, -1},
      {"corrupt certificate", a::Concat(c1, corrupt), -1, -1},
      {"broken element", a::Concat(c1, Bytes{0x30, 0x05, 0x01}), -1, -1},
      {"empty set", {}, 0, 0},
  };
  for (const auto& c : cases) {
    pkcs7::RawCertificates rc;
    rc.Raw = a::Tlv(a::Class::kContext, true, 0, c.content);
    auto l = rc.Parse();
    auto s = rc.ParseStrict();
    EXPECT_EQ(l ? static_cast<int>(l->size()) : -1, c.lenient) << c.name;
    EXPECT_EQ(s ? static_cast<int>(s->size()) : -1, c.strict) << c.name;
  }
  // An empty Raw stands for an absent set: it parses to an empty list and encodes to no bytes at
  // all.
  pkcs7::RawCertificates none;
  EXPECT_TRUE(none.Parse()->empty());
  EXPECT_TRUE(none.Encode().empty());
}

TEST_F(Pkcs7, NestedRunsAndLoneSigners) {
  auto m = pkcs7::Unmarshal(*msg_);
  auto two = pkcs7::UnmarshalNest(a::Concat(*msg_, *msg_));
  ASSERT_TRUE(two.has_value());
  EXPECT_EQ(two->size(), 2u);
  EXPECT_TRUE(pkcs7::UnmarshalNest({})->empty());
  Bytes with_zero = *msg_;
  // Unlike Unmarshal, the nested form allows no zero padding; even one extra zero is an error.
  with_zero.push_back(0);
  EXPECT_FALSE(pkcs7::UnmarshalNest(with_zero).has_value());

  Bytes signer = m->Content.SignerInfos[0].Encode();
  Bytes padded = signer;
  padded.insert(padded.end(), 4, 0);
  // A lone signer comes back wrapped in a SignedData with nothing else filled in, so it fits code
  // that expects one. Zero padding is accepted here.
  auto one = pkcs7::UnmarshalSignerInfo(padded);
  ASSERT_TRUE(one.has_value());
  ASSERT_EQ(one->SignerInfos.size(), 1u);
  EXPECT_EQ(one->SignerInfos[0].Encode(), signer);
  EXPECT_TRUE(one->DigestAlgorithmIdentifiers.empty());
  // A second signer is not read as another entry; its nonzero bytes count as trailing garbage.
  auto twice = pkcs7::UnmarshalSignerInfo(a::Concat(signer, signer));
  ASSERT_FALSE(twice.has_value());
  EXPECT_EQ(twice.error().Message(), "pkcs7: trailing garbage after PKCS#7 structure");
}

}  // namespace

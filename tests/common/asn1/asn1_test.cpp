/*
 * Checks the ASN.1 reader, the encoders and the BER-to-DER conversion, mostly with tables of hex
 * input set against exact bytes or exact error texts, so rewording a library message breaks tests
 * here. Errors come in two classes, syntax for bytes that are badly encoded or cut short and
 * structure for good bytes of an unexpected shape, and the tests pin which one is given. H builds
 * the inputs and CheckTree walks a parsed tree. A generated certificate and a CMS message streamed
 * by OpenSSL supply larger input than the hand-written rows.
 */
#include "common/asn1/asn1.h"

#include <gtest/gtest.h>
#include <openssl/bio.h>
#include <openssl/cms.h>

#include <functional>

#include "tests/support/testpki.h"
#include "tests/support/cms_fixture.h"

namespace {

using namespace common::asn1;

// Takes digits in pairs and skips a space only where a pair would begin: `--i` followed by the
// loop's `i += 2` moves on by one. "3005 0201" gives 30 05 02 01. Group digits in whole octets,
// since a space inside a pair would be read as a digit.
Bytes H(std::string_view hex) {
  Bytes out;
  // Setting bit 0x20 lowers a letter's case: 'F' (0x46) becomes 'f' (0x66), which gives 15.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    if (hex[i] == ' ') { --i; continue; }
    out.push_back(static_cast<uint8_t>(nib(hex[i]) * 16 + nib(hex[i + 1])));
  }
  return out;
}

// Every element of a DER tree, recursively: its kept encoding equals the input bytes it came from,
// and re-encoding it from its parts gives the same bytes.
void CheckTree(ByteView der, int depth = 0) {
  Reader r(der, Rules::kDer, depth);
  while (!r.Empty()) {
    // Taken before Next, which advances the reader; the two offsets then bound the whole element,
    // header included.
    size_t start = r.Offset();
    auto e = r.Next();
    // A fatal assertion returns from this call only, so outer levels of the recursion carry on,
    // though the test is still marked as failed.
    ASSERT_TRUE(e.has_value()) << e.error().Message();
    ASSERT_EQ(e->full, Bytes(der.begin() + start, der.begin() + r.Offset()));
    ASSERT_EQ(e->Rebuilt().Encode(), e->full);
    // Only constructed content holds further elements. The depth is handed on because each level
    // makes a new Reader, which would otherwise start counting from zero.
    if (e->constructed) CheckTree(e->content, depth + 1);
  }
}

TEST(Asn1Der, CertificateTreeKeepsEveryElementsBytes) {
  auto pki = testpki::Make();
  std::string der = testpki::CertDer(pki.leaf_rsa.cert.get());
  auto one = ParseOne(View(der));
  ASSERT_TRUE(one.has_value()) << one.error().Message();
  EXPECT_EQ(one->Encode(), ToBytes(der));
  CheckTree(View(der));
}

// The rules belong to the row because a form such as an indefinite length is an error in DER but
// allowed in BER.
struct Hostile {
  const char* name;
  Bytes input;
  Rules rules;
  const char* text;
};

TEST(Asn1Der, HostileInputGivesSyntaxError) {
  Bytes deep;
  // Writes 200 openings of an indefinite-length SEQUENCE (30 80); the next loop adds 200 end
  // markers (00 00). Every level is closed, so depth is the only thing wrong with this input.
  for (int i = 0; i < 200; ++i) { deep.push_back(0x30); deep.push_back(0x80); }
  for (int i = 0; i < 200; ++i) { deep.push_back(0); deep.push_back(0); }
  // Each row should break one rule. In "length beyond size_t", 89 announces nine length octets
  // holding 2^64, one more than a 64-bit size_t can hold. In "non-minimal length", 81 05 spends an
  // extra octet on a length below 128.
  std::vector<Hostile> cases = {
      {"empty", {}, Rules::kDer, "asn1: syntax error: data truncated"},
      {"header only", H("30"), Rules::kDer, "asn1: syntax error: data truncated"},
      {"content truncated", H("3005 0201"), Rules::kDer, "asn1: syntax error: data truncated"},
      {"huge length", H("308f ffffffffffffffffffffffffffffff"), Rules::kDer, "asn1: syntax error: length too large"},
      {"length beyond size_t", H("3089 010000000000000000"), Rules::kBer, "asn1: syntax error: length too large"},
      {"length longer than data", H("3084 7fffffff 00"), Rules::kDer, "asn1: syntax error: data truncated"},
      {"indefinite in DER", H("3080 0000"), Rules::kDer, "asn1: syntax error: indefinite length found (not DER)"},
      {"non-minimal length", H("3081 05 0203010001"), Rules::kDer, "asn1: syntax error: non-minimal length"},
      {"leading zero length", H("3082 0005 0203010001"), Rules::kDer,
       "asn1: syntax error: superfluous leading zeros in length"},
      {"non-minimal tag", H("1f05 00"), Rules::kDer, "asn1: syntax error: non-minimal tag"},
      {"tag too large", H("1fffffffff7f 00"), Rules::kDer, "asn1: syntax error: base 128 integer too large"},
      {"unterminated indefinite", H("3080 020100"), Rules::kBer, "asn1: syntax error: data truncated"},
      {"indefinite primitive", H("0480 0000"), Rules::kBer, "asn1: syntax error: indefinite length on a primitive element"},
      {"deep indefinite nesting", deep, Rules::kBer, "asn1: syntax error: nesting too deep"},
      {"trailing data", H("0500 00"), Rules::kDer, "asn1: syntax error: trailing data"},
      {"primitive SEQUENCE", H("1003 020100"), Rules::kDer, "asn1: syntax error: primitive SEQUENCE or SET"},
      {"primitive SET", H("1100"), Rules::kBer, "asn1: syntax error: primitive SEQUENCE or SET"},
  };
  for (const auto& c : cases) {
    auto r = ParseOne(c.input, c.rules);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.text) << c.name;
    EXPECT_TRUE(IsSyntaxError(r.error())) << c.name;
    EXPECT_FALSE(IsStructureError(r.error())) << c.name;
  }
}

TEST(Asn1Der, ReaderDepthLimitAndStructureErrors) {
  // 70 nested SEQUENCEs: the reader stops at its depth limit instead of recursing on.
  Bytes b = Null();
  // Wraps the previous value once more on each pass, with a NULL at the centre. The count must
  // stay above the reader's depth limit, or the walk would reach the NULL and succeed.
  for (int i = 0; i < 70; ++i) b = Sequence(b);
  // A std::function, so that the lambda can call itself through the captured reference. The first
  // error is passed up unchanged through every level, which lets the test compare its text.
  std::function<common::Status(Reader&)> walk = [&](Reader& r) -> common::Status {
    auto in = r.EnterSequence();
    if (!in) return std::unexpected(in.error());
    if (in->PeekIs(Class::kUniversal, tag::kSequence)) return walk(*in);
    return in->ReadNull();
  };
  Reader r(b);
  auto s = walk(r);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "asn1: syntax error: nesting too deep");

  // Valid DER of the wrong type, so the failure has to be a structure error.
  Bytes five = Integer(5);
  Reader r2(five);
  auto o = r2.ReadOid();
  ASSERT_FALSE(o.has_value());
  EXPECT_TRUE(IsStructureError(o.error()));
  EXPECT_FALSE(IsSyntaxError(o.error()));
  EXPECT_EQ(r2.Offset(), 0u);  // a mismatch consumes nothing

  // Running out of elements counts as a syntax error, even though no octet is malformed.
  Reader r3(ByteView{});
  auto e = r3.ReadInteger();
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "asn1: syntax error: sequence truncated");

  // A primitive [0] whose octets happen to read as an INTEGER is not entered as if it held elements.
  Bytes prim = Tlv(Class::kContext, false, 0, Integer(5));
  Reader r4(prim);
  auto p = r4.Next();
  ASSERT_TRUE(p.has_value());
  // Next accepts the element, as its encoding is valid; it is Enter that refuses it for being
  // primitive.
  auto in = r4.Enter(*p);
  ASSERT_FALSE(in.has_value());
  EXPECT_EQ(in.error().Message(), "asn1: structure error: primitive class 2 tag 0 has no elements");
}

TEST(Asn1Der, ObjectIdentifiers) {
  struct Case { const char* dotted; const char* hex; };
  // The first two arcs share one number, 40 * first + second: 1.2 gives 42 (2a). For 2.999 it is
  // 1079 = 8 * 128 + 55, which takes two octets, 88 37.
  std::vector<Case> cases = {
      {"1.2.840.113549.1.7.2", "06092a864886f70d010702"},
      {"1.3.6.1.4.1.311.2.4.1", "060a2b060104018237020401"},
      {"2.5.29.37.0", "0604551d2500"},
      {"2.999.3", "0603883703"},
      {"0.0", "060100"},
  };
  for (const auto& c : cases) {
    Oid oid(c.dotted);
    EXPECT_EQ(Hex(oid.Encode()), c.hex) << c.dotted;
    Bytes enc = H(c.hex);
    Reader r(enc);
    auto back = r.ReadOid();
    ASSERT_TRUE(back.has_value()) << c.dotted;
    EXPECT_EQ(back->ToString(), c.dotted);
  }
  // Refused in turn: a single arc, a first arc above 2, and an empty arc.
  EXPECT_FALSE(Oid::Parse("1").has_value());
  EXPECT_FALSE(Oid::Parse("3.1").has_value());
  EXPECT_FALSE(Oid::Parse("1..2").has_value());
  EXPECT_EQ(Oid::FromContent(H("2a8680")).error().Message(), "asn1: syntax error: truncated base 128 integer");
  EXPECT_EQ(Oid::FromContent(H("2a8001")).error().Message(), "asn1: syntax error: invalid object identifier");
  EXPECT_EQ(Oid::FromContent({}).error().Message(), "asn1: syntax error: zero length OBJECT IDENTIFIER");
}

TEST(Asn1Der, Integers) {
  struct Case { int64_t v; const char* hex; };
  // The values sit where the length changes: 128 needs a leading 00 because 80 alone means -128,
  // and -129 no longer fits one octet.
  std::vector<Case> cases = {{0, "020100"}, {127, "02017f"}, {128, "02020080"}, {-1, "0201ff"},
                             {-128, "020180"}, {-129, "0202ff7f"}, {256, "02020100"},
                             {INT64_MIN, "02088000000000000000"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Hex(Integer(c.v)), c.hex) << c.v;
    Bytes enc = H(c.hex);
    Reader r(enc);
    auto back = r.ReadSmallInt();
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, c.v);
  }
  // Serial numbers beyond 64 bits stay whole.
  Bytes big = H("00ff112233445566778899aabbccddeeff");
  auto bi = BigInt::FromContent(big);
  ASSERT_TRUE(bi.has_value());
  EXPECT_FALSE(bi->ToInt64().has_value());
  // FromUnsigned drops surplus zeros but keeps one here, as the next octet, ff, has its top bit
  // set and would read as negative.
  EXPECT_EQ(BigInt::FromUnsigned(H("0000ff112233445566778899aabbccddeeff")), *bi);
  EXPECT_EQ(BigInt::FromContent(H("0001")).error().Message(), "asn1: syntax error: integer not minimally-encoded");
  EXPECT_EQ(BigInt::FromContent(H("ff80")).error().Message(), "asn1: syntax error: integer not minimally-encoded");
  EXPECT_EQ(BigInt::FromContent({}).error().Message(), "asn1: syntax error: empty integer");
}

TEST(Asn1Der, StringsAndTimes) {
  auto bmp = ParseOne(BmpString("签名 ok"));
  ASSERT_TRUE(bmp.has_value());
  EXPECT_EQ(DecodeString(*bmp).value(), "签名 ok");
  EXPECT_EQ(Hex(BmpString("A")), "1e020041");
  // Three content octets cannot be split into two-octet characters.
  EXPECT_FALSE(DecodeString(*ParseOne(H("1e03004100"))).has_value());
  EXPECT_FALSE(DecodeString(*ParseOne(Integer(1))).has_value());

  using namespace std::chrono;
  sys_seconds t = sys_days(year(2020) / 10 / 30) + hours(5) + minutes(18) + seconds(39);
  EXPECT_EQ(DecodeTime(*ParseOne(UtcTime(t))).value(), t);
  EXPECT_EQ(DecodeTime(*ParseOne(GeneralizedTime(t))).value(), t);
  EXPECT_EQ(Hex(UtcTime(t)), Hex(Tlv(Class::kUniversal, false, tag::kUtcTime, View("201030051839Z"))));
  struct Case { uint32_t t; const char* text; bool ok; };
  std::vector<Case> cases = {
      {tag::kGeneralizedTime, "20201030131839+0800", true}, {tag::kGeneralizedTime, "20201030051839.123Z", true},
      {tag::kUtcTime, "2010300518Z", true},  {tag::kUtcTime, "201330051839Z", false},
      {tag::kUtcTime, "201030051839", false}, {tag::kGeneralizedTime, "2020103005Z", false},
      {tag::kUtcTime, "", false},
  };
  for (const auto& c : cases) {
    // Built with Tlv rather than the time encoders, so that malformed text can reach DecodeTime.
    auto r = DecodeTime(*ParseOne(Tlv(Class::kUniversal, false, c.t, View(c.text))));
    EXPECT_EQ(r.has_value(), c.ok) << c.text;
    // Leaves out the accepted row without seconds (11 characters), which cannot equal t. The floor
    // drops the .123, and 13:18:39+0800 is 05:18:39 in UTC.
    if (c.ok && std::string_view(c.text).size() > 12) {
      EXPECT_EQ(floor<seconds>(*r), t) << c.text;
    }
  }
}

TEST(Asn1Ber, IndefiniteLengthsAndConstructedStrings) {
  struct Case { const char* name; const char* ber; const char* der; };
  // Lengths follow from the inside out: in "nested indefinite" the [0] holds three octets, so the
  // SEQUENCE holds five. In "trailing bytes kept" the first 0000 closes the SEQUENCE and the
  // second is copied as it is.
  std::vector<Case> cases = {
      {"der unchanged", "3006020101040100", "3006020101040100"},
      {"indefinite sequence", "3080 020101 0000", "3003020101"},
      {"nested indefinite", "3080 a080 0401ff 0000 0000", "3005a0030401ff"},
      {"constructed octet string", "2480 0402aabb 0401cc 0000", "0403aabbcc"},
      {"long-form length", "3081 03 020101", "3003020101"},
      {"trailing bytes kept", "3080 0500 0000 0000", "30020500 0000"},
  };
  for (const auto& c : cases) {
    auto r = BerToDer(H(c.ber));
    ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().Message();
    EXPECT_EQ(Hex(*r), Hex(H(c.der))) << c.name;
  }
  // A constructed OCTET STRING may only be joined from OCTET STRING pieces, and this one holds an
  // INTEGER.
  EXPECT_FALSE(BerToDer(H("2480 0201ff 0000")).has_value());
}

// OpenSSL streams CMS as BER with indefinite lengths; after conversion OpenSSL must still verify it.
TEST(Asn1Ber, StreamedCmsConvertsToVerifiableDer) {
  auto pki = testpki::Make();
  const std::string data = "hello ber";
  Bytes ber = testsupport::StreamedCms(pki.leaf_rsa.cert.get(), pki.leaf_rsa.key.get(), data);
  ASSERT_GE(ber.size(), 2u);
  ASSERT_EQ(ber[1], 0x80);  // indefinite length at the top
  EXPECT_FALSE(ParseOne(ber).has_value());

  auto der = BerToDer(ber);
  ASSERT_TRUE(der.has_value()) << der.error().Message();
  auto top = ParseOne(*der);
  ASSERT_TRUE(top.has_value()) << top.error().Message();
  // CheckTree reads under DER rules, so this also shows that no indefinite length is left at any
  // level.
  CheckTree(*der);

  // d2i_CMS_ContentInfo moves the pointer it is given past what it read, hence a separate
  // variable.
  const unsigned char* q = der->data();
  CMS_ContentInfo* back = d2i_CMS_ContentInfo(nullptr, &q, static_cast<long>(der->size()));
  ASSERT_NE(back, nullptr);
  BIO* content = BIO_new(BIO_s_mem());
  // No trust store is passed, so the signer's chain is not checked, but the signature over the
  // content is. The signer's certificate has to come from the message itself, and CMS_BINARY keeps
  // the content from being treated as text.
  EXPECT_EQ(CMS_verify(back, nullptr, nullptr, nullptr, content, CMS_NO_SIGNER_CERT_VERIFY | CMS_BINARY), 1);
  char* p = nullptr;
  long n = BIO_get_mem_data(content, &p);
  // p points into the BIO's own memory without a terminating zero, so it is copied by length
  // before BIO_free.
  EXPECT_EQ(std::string(p, static_cast<size_t>(n)), data);
  BIO_free(content);
  CMS_ContentInfo_free(back);
}

}  // namespace

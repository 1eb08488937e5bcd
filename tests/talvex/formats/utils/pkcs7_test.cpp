/*
 * Checks parsing, re-encoding and nesting of PKCS#7 signatures against ones made by osslsigncode.
 * The fixture writes one set of keys and one unsigned PE to a shared temporary directory;
 * Signature signs that PE and hands back the DER, and VerifyAttached puts a DER signature on the
 * PE again and asks the tool for its verdict. In between, the tests pass the bytes through
 * ParseSignedData, Attach and Encode. Output files are named by the caller, so a reused name
 * replaces the earlier file.
 */
#include "talvex/formats/utils/pkcs7.h"

#include <gtest/gtest.h>

#include "common/process.h"
#include "tests/support/cms_fixture.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace asn1 = common::asn1;
using talvex::utils::Attach;
using talvex::utils::ParseNestSig;
using talvex::utils::ParseSignedData;
using testsupport::TempDir;

namespace {

// A tool that cannot be started is recorded as a non-fatal failure, and a default result is
// returned so that the caller still has something to inspect.
common::ProcessResult RunTool(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : common::ProcessResult{};
}


// One PKI and one unsigned PE shared by the tests; signatures made with osslsigncode.
class Pkcs7Test : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite, so the tests share these input files and must
  // not modify them.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testpki::Make().WriteTo(dir_->path());
    auto pe = testpe::MakePe(false, 512);
    testsupport::WriteBytes(Path("a.exe"), std::string(pe.begin(), pe.end()));
  }
  static void TearDownTestSuite() {
    delete dir_;
    // With repeated runs the suite is set up again, so no pointer to the deleted directory is left
    // behind in between.
    dir_ = nullptr;
  }
  // Usable only between suite set-up and tear-down, since it dereferences dir_.
  static std::filesystem::path Path(const std::string& n) { return dir_->path() / n; }

  // Signs a.exe with `hash` and returns the DER signature osslsigncode extracts.
  static asn1::Bytes Signature(const std::string& hash, const std::string& name) {
    auto signed_pe = Path(name + ".exe");
    // If signing failed, a leftover file would otherwise be extracted and pass for this run's
    // signature.
    std::filesystem::remove(signed_pe);
    auto s = RunTool({"osslsigncode", "sign", "-certs", Path("chain.pem").string(), "-key", Path("leaf.key").string(),
                      "-h", hash, "-in", Path("a.exe").string(), "-out", signed_pe.string()});
    // Non-fatal checks are needed here: the ASSERT macros return without a value, which a function
    // returning Bytes cannot do.
    EXPECT_EQ(s.exit_code, 0) << s.out << s.err;
    auto der = testsign::ExtractSignature(signed_pe);
    EXPECT_TRUE(der) << der.error().Message();
    // A failed extraction gives empty bytes, which the calling test then meets as a parse error.
    return der ? asn1::Bytes(der->begin(), der->end()) : asn1::Bytes();
  }

  // osslsigncode's verdict on a.exe carrying `sig`.
  static common::ProcessResult VerifyAttached(const asn1::Bytes& sig, const std::string& name) {
    testsupport::WriteBytes(Path(name + ".sig"), std::string(sig.begin(), sig.end()));
    auto out = Path(name + "-attached.exe");
    // As in Signature, an old output must not stand in for the result of a failed attach.
    std::filesystem::remove(out);
    auto a = RunTool({"osslsigncode", "attach-signature", "-sigin", Path(name + ".sig").string(), "-CAfile",
                      Path("root.pem").string(), "-in",
                      Path("a.exe").string(), "-out", out.string()});
    EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
    // The verdict is returned unchecked; callers judge both the exit code and the count of
    // verified signatures in the output.
    return RunTool({"osslsigncode", "verify", "-CAfile", Path("root.pem").string(), "-in", out.string()});
  }

  static TempDir* dir_;
};
TempDir* Pkcs7Test::dir_ = nullptr;

TEST_F(Pkcs7Test, DecodeEncodeKeepsEveryByte) {
  for (std::string hash : {"sha256", "sha1"}) {
    auto der = Signature(hash, "rt-" + hash);
    auto sd = ParseSignedData(der);
    ASSERT_TRUE(sd) << sd.error().Message();
    ASSERT_EQ(sd->SignerInfos.size(), 1u);
    EXPECT_TRUE(sd->SignerInfos[0].AuthenticatedAttributes.has_value());
    EXPECT_TRUE(sd->Certificates.has_value());
    // ParseSignedData returns only the inner SignedData, so it has to be wrapped with its content
    // type again before the bytes can equal the input.
    auto again = talvex::utils::Encode(talvex::utils::Container{talvex::utils::kOidSignedData, *sd});
    // Byte equality matters because the signer's digest covers encoded attributes; an equivalent
    // but different encoding could break the signature.
    EXPECT_EQ(again, der) << hash;
  }
}

TEST_F(Pkcs7Test, AttachNestsAndKeepsTheRest) {
  auto outer = Signature("sha256", "outer");
  auto inner1 = Signature("sha1", "inner1");
  auto inner2 = Signature("sha512", "inner2");

  auto once = Attach(outer, inner1);
  ASSERT_TRUE(once) << once.error().Message();
  // The second call takes the result of the first, so it meets an outer signature that already has
  // a nested one.
  auto twice = Attach(*once, inner2);
  ASSERT_TRUE(twice) << twice.error().Message();

  // Independent check: osslsigncode sees and verifies all signatures.
  auto v = VerifyAttached(*twice, "nested");
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  // The tool counts the outer signature too: 1 + 2 nested here, 1 + 1 for the single attach below.
  EXPECT_NE(v.out.find("Number of verified signatures: 3"), std::string::npos) << v.out;
  auto v1 = VerifyAttached(*once, "nested1");
  EXPECT_EQ(v1.exit_code, 0) << v1.out << v1.err;
  EXPECT_NE(v1.out.find("Number of verified signatures: 2"), std::string::npos) << v1.out;

  // One nested-signature attribute at the end, holding both signatures in order.
  auto sd = ParseSignedData(*twice);
  ASSERT_TRUE(sd);
  const auto& attrs = *sd->SignerInfos[0].UnauthenticatedAttributes;
  // Two attaches must still leave one attribute; a second one of the same type would make this 2.
  ASSERT_EQ(attrs.size(), 1u);
  EXPECT_EQ(attrs[0].Type, talvex::utils::kOidNestedSignature);
  // The value content is the complete DER of each signature back to back, in the order attached,
  // without separators.
  EXPECT_EQ(attrs[0].Values.content, asn1::Concat(inner1, inner2));
  // The boundary between the two has to come from their own DER lengths.
  auto nested = ParseNestSig(attrs[0].Values.content);
  ASSERT_TRUE(nested) << nested.error().Message();
  ASSERT_EQ(nested->size(), 2u);
  // Matching the second entry to inner2 shows that parsing keeps the order as well.
  EXPECT_EQ((*nested)[1].SignerInfos[0].EncryptedDigest,
            ParseSignedData(inner2)->SignerInfos[0].EncryptedDigest);

  // Put the original attributes back: every other byte is the original signature's.
  auto restored = *sd;
  // Reset makes the optional absent, the state it had in outer, which is different from present
  // but empty.
  restored.SignerInfos[0].UnauthenticatedAttributes.reset();
  EXPECT_EQ(talvex::utils::Encode(talvex::utils::Container{talvex::utils::kOidSignedData, restored}), outer);
}

TEST_F(Pkcs7Test, AttachExtendsAnExistingNestedAttributeInPlace) {
  auto outer = Signature("sha256", "outer2");
  auto inner1 = Signature("sha1", "inner3");
  auto inner2 = Signature("sha384", "inner4");
  // An unrelated unauthenticated attribute before and after the nested one.
  auto sd = ParseSignedData(outer);
  ASSERT_TRUE(sd);
  auto other = talvex::utils::NewAttribute(asn1::Oid{1, 2, 3, 4}, asn1::Null());
  // Placing the nested attribute in the middle exposes both a new attribute added at the end and
  // any reordering.
  sd->SignerInfos[0].UnauthenticatedAttributes = {
      other, talvex::utils::NewAttribute(talvex::utils::kOidNestedSignature, inner1), other};
  auto prepared = talvex::utils::Encode(talvex::utils::Container{talvex::utils::kOidSignedData, *sd});

  auto out = Attach(prepared, inner2);
  ASSERT_TRUE(out) << out.error().Message();
  auto got = ParseSignedData(*out);
  ASSERT_TRUE(got);
  const auto& attrs = *got->SignerInfos[0].UnauthenticatedAttributes;
  // Still three: the existing attribute was extended and no fourth one added.
  ASSERT_EQ(attrs.size(), 3u);
  EXPECT_EQ(attrs[0].Type, (asn1::Oid{1, 2, 3, 4}));
  EXPECT_EQ(attrs[1].Type, talvex::utils::kOidNestedSignature);
  EXPECT_EQ(attrs[1].Values.content, asn1::Concat(inner1, inner2));
  EXPECT_EQ(attrs[2].Values.Encode(), other.Values.Encode());
  // Only the nested attribute grew: the bytes before and after it are unchanged.
  auto old_attr = talvex::utils::Encode(sd->SignerInfos[0].UnauthenticatedAttributes->at(1));
  auto pos = std::search(prepared.begin(), prepared.end(), old_attr.begin(), old_attr.end());
  ASSERT_NE(pos, prepared.end());
  // Tail is the number of bytes after the old attribute. With 1000 prepared bytes, the attribute
  // at 900 and 60 bytes long, it is 100 - 60 = 40. Both buffers are then compared from their ends,
  // because the added signature shifts the offsets behind it.
  size_t tail = static_cast<size_t>(prepared.end() - pos) - old_attr.size();
  EXPECT_TRUE(std::equal(prepared.end() - static_cast<ptrdiff_t>(tail), prepared.end(),
                         out->end() - static_cast<ptrdiff_t>(tail)));
}

TEST_F(Pkcs7Test, BadInputGivesErrors) {
  auto good = Signature("sha256", "bad");
  auto no_signers = ParseSignedData(good);
  ASSERT_TRUE(no_signers);
  // Leaves a well-formed SignedData without a signer, so there is no SignerInfo whose attributes
  // could take the nested signature.
  no_signers->SignerInfos.clear();
  auto empty_signers = talvex::utils::Encode(talvex::utils::Container{talvex::utils::kOidSignedData, *no_signers});

  struct Case {
    std::string what;
    asn1::Bytes in;
    std::string want;  // part of the error text
  };
  // Each row reaches a different stage. The 200-byte cut leaves an outer length that promises more
  // than is there, a syntax error, while 04 01 00 is a complete OCTET STRING and fails only
  // because a sequence is expected.
  std::vector<Case> cases = {
      {"empty", {}, "附加签名失败: invalid data length"},
      {"truncated", asn1::Bytes(good.begin(), good.begin() + 200), "附加签名失败: asn1: syntax error"},
      {"not a sequence", {0x04, 0x01, 0x00}, "附加签名失败: asn1: structure error"},
      {"content info without content", asn1::Sequence(talvex::utils::kOidSignedData.Encode()), "附加签名失败"},
      {"no signers", empty_signers, "附加签名失败: "},
      // Fuzzer find: a primitive [0] was read and then written back as a constructed one.
      {"primitive signed attributes",
       asn1::ToBytes(testsupport::PrimitiveSignedAttributes(std::string(good.begin(), good.end()))),
       "附加签名失败: asn1: structure error: primitive attribute set"},
  };
  for (const auto& c : cases) {
    // The bad bytes go in as the outer signature; the one to be nested is valid in each case, so
    // it cannot cause the error.
    auto r = Attach(c.in, good);
    ASSERT_FALSE(r) << c.what;
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(r.error().Message().rfind(c.want, 0), 0u) << c.what << ": " << r.error().Message();
  }
  // Bytes after the ContentInfo are ignored.
  auto padded = good;
  padded.insert(padded.end(), 16, 0);
  EXPECT_TRUE(ParseSignedData(padded));

  // Empty content means no nested signatures and is not an error.
  auto none = ParseNestSig({});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // 30 05 announces a sequence of five bytes that do not follow. The whole list is refused,
  // although the first signature in it is good.
  auto trailing = asn1::Concat(good, asn1::Bytes{0x30, 0x05});
  EXPECT_FALSE(ParseNestSig(trailing));
}

// osslsigncode 2.5 writes the WIN_CERTIFICATE header before the DER, 2.9 the DER alone; the tests take both.
TEST_F(Pkcs7Test, ExtractedSignaturesOfEitherOsslsigncodeVersion) {
  const auto der = Signature("sha256", "either");
  ASSERT_FALSE(der.empty());
  // The length field of the header counts its own 8 bytes as well as the DER.
  const uint32_t len = static_cast<uint32_t>(8 + der.size());
  // Little-endian fields: length, revision 0x0200, type 0x0002 for PKCS signed data. For 1000
  // bytes of DER the length is 1008, stored as F0 03 00 00.
  std::vector<uint8_t> header = {static_cast<uint8_t>(len), static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len >> 16),
                                 static_cast<uint8_t>(len >> 24), 0x00, 0x02, 0x02, 0x00};
  struct Case {
    const char* name;
    std::vector<uint8_t> raw;
  };
  std::vector<uint8_t> v25 = header, padded = header;
  v25.insert(v25.end(), der.begin(), der.end());
  padded.insert(padded.end(), der.begin(), der.end());
  // The header length does not include these five zeros, so the result has to stop before them to
  // equal the DER.
  padded.insert(padded.end(), 5, 0);
  const Case cases[] = {{"2.9: DER only", der}, {"2.5: header and DER", v25}, {"2.5: header, DER, padding", padded}};
  for (const auto& c : cases) {
    auto got = testsign::SignatureOfExtract(c.raw);
    ASSERT_TRUE(got) << c.name << ": " << got.error().Message();
    EXPECT_EQ(*got, der) << c.name;
  }
}

}  // namespace

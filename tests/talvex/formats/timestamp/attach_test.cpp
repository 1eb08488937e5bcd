// AttachTS and RemoveTS on signatures made by osslsigncode, timestamped by tsa-stub and checked with
// osslsigncode once they are back in the image.
#include "talvex/formats/timestamp/attach.h"

#include <gtest/gtest.h>

#include "common/process.h"
#include "common/tsp/client.h"
#include "talvex/formats/utils/pkcs7.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace asn1 = common::asn1;
namespace u = talvex::utils;
namespace fs = std::filesystem;
using talvex::timestamp::AttachTS;
using talvex::timestamp::RemoveTS;
using testsupport::TempDir;

const asn1::Oid kCounterSignature{1, 2, 840, 113549, 1, 9, 6};
const asn1::Oid kRfc3161{1, 3, 6, 1, 4, 1, 311, 3, 3, 1};

common::ProcessResult RunTool(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : common::ProcessResult{};
}

// A timestamp source that records the protocol of every request before passing it on.
class Recorder : public common::tsp::Timestamper {
 public:
  explicit Recorder(common::tsp::Timestamper& inner) : inner_(inner) {}
  common::Result<common::tsp::Token> Timestamp(const common::tsp::Request& r) override {
    legacy.push_back(r.Legacy);
    return inner_.Timestamp(r);
  }
  std::vector<bool> legacy;

 private:
  common::tsp::Timestamper& inner_;
};

std::vector<asn1::Oid> UnauthTypes(const u::SignedData& sd) {
  std::vector<asn1::Oid> out;
  for (const auto& a : sd.SignerInfos.at(0).UnauthenticatedAttributes.value_or(std::vector<u::Attribute>{}))
    out.push_back(a.Type);
  return out;
}

// The nested signatures of the first signer, decoded.
std::vector<u::SignedData> Nested(const u::SignedData& sd) {
  for (const auto& a : sd.SignerInfos.at(0).UnauthenticatedAttributes.value_or(std::vector<u::Attribute>{}))
    if (a.Type == u::kOidNestedSignature) return u::ParseNestSig(a.Values.content).value();
  return {};
}

class AttachTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    testpki::Make().WriteTo(dir_->path());
    auto pe = testpe::MakePe(true, 777);
    testsupport::WriteBytes(Path("a.exe"), std::string(pe.begin(), pe.end()));
    stub_ = new testsupport::StubProcess("tsa-stub", dir_->path() / "tsa");
  }
  static void TearDownTestSuite() {
    delete stub_;
    delete dir_;
  }
  void SetUp() override { testsupport::WriteBytes(Path("tsa") / "tsa-fault", "\n"); }

  static fs::path Path(const std::string& n) { return dir_->path() / n; }

  static common::tsp::TimestampConfig Config() {
    common::tsp::TimestampConfig c;
    c.URLs = {stub_->url() + "/rfc3161"};
    c.MsURLs = {stub_->url() + "/authenticode"};
    c.Timeout = std::chrono::seconds(30);
    c.TrustAnchors = {.system_roots = false, .ca_files = {Path("tsa/tsa-root.pem").string()}};
    return c;
  }

  // a.exe signed by osslsigncode with `hash`, then optionally `nest_hash` nested: its signature.
  static asn1::Bytes Signature(const std::string& name, const std::string& hash, const std::string& nest_hash = "") {
    auto sign = [&](const fs::path& in, const fs::path& out, const std::string& h, bool nest) {
      std::vector<std::string> argv{"osslsigncode", "sign", "-certs", Path("chain.pem").string(), "-key",
                                    Path("leaf.key").string(), "-h", h, "-in", in.string(), "-out", out.string()};
      if (nest) argv.push_back("-nest");
      auto r = RunTool(argv);
      EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    };
    fs::remove(Path(name + "-1.exe"));
    sign(Path("a.exe"), Path(name + "-1.exe"), hash, false);
    fs::path last = Path(name + "-1.exe");
    if (!nest_hash.empty()) {
      fs::remove(Path(name + "-2.exe"));
      sign(last, Path(name + "-2.exe"), nest_hash, true);
      last = Path(name + "-2.exe");
    }
    fs::remove(Path(name + ".der"));
    auto e = RunTool({"osslsigncode", "extract-signature", "-in", last.string(), "-out", Path(name + ".der").string()});
    EXPECT_EQ(e.exit_code, 0) << e.out << e.err;
    return asn1::ToBytes(testsupport::ReadBytes(Path(name + ".der")));
  }

  // osslsigncode's verdict on a.exe carrying `sig`, with both roots.
  static common::ProcessResult Verify(const asn1::Bytes& sig, const std::string& name) {
    testsupport::WriteBytes(Path(name + ".p7"), std::string(sig.begin(), sig.end()));
    auto out = Path(name + "-stamped.exe");
    fs::remove(out);
    auto a = RunTool({"osslsigncode", "attach-signature", "-sigin", Path(name + ".p7").string(), "-CAfile",
                      Path("root.pem").string(), "-TSA-CAfile", Path("tsa/tsa-root.pem").string(), "-in",
                      Path("a.exe").string(), "-out", out.string()});
    EXPECT_EQ(a.exit_code, 0) << a.out << a.err;
    return RunTool({"osslsigncode", "verify", "-CAfile", Path("root.pem").string(), "-TSA-CAfile",
                Path("tsa/tsa-root.pem").string(), "-in", out.string()});
  }

  static size_t Count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }

  static TempDir* dir_;
  static testsupport::StubProcess* stub_;
};
TempDir* AttachTest::dir_ = nullptr;
testsupport::StubProcess* AttachTest::stub_ = nullptr;

TEST_F(AttachTest, EverySignerGetsTheRightKindOfTimestamp) {
  struct Case {
    std::string name, hash, nest;
    std::vector<bool> requests;  // legacy?, in order
    int signatures;
  };
  const std::vector<Case> cases = {
      {"sha256", "sha256", "", {false}, 1},
      {"sha1", "sha1", "", {true}, 1},
      {"dual", "sha1", "sha256", {true, false}, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto sig = Signature(c.name, c.hash, c.nest);
    const auto before = u::ParseSignedData(sig).value();
    common::tsp::TsClient client(Config());
    Recorder rec(client);
    auto stamped = AttachTS(sig, rec, "spec");
    ASSERT_TRUE(stamped) << stamped.error().Message();
    EXPECT_EQ(rec.legacy, c.requests);
    auto after = u::ParseSignedData(*stamped).value();
    // The new attribute is the last of the outer signer's (the nested-signature attribute keeps its place).
    auto types = UnauthTypes(after);
    auto old_types = UnauthTypes(before);
    const asn1::Oid want = c.hash == "sha1" ? kCounterSignature : kRfc3161;
    ASSERT_EQ(types.size(), old_types.size() + 1);
    EXPECT_EQ(types.back(), want);
    EXPECT_TRUE(std::equal(old_types.begin(), old_types.end(), types.begin()));
    // A counter-signature brings the authority's certificates; a token keeps them inside.
    const size_t certs_before = before.Certificates->content.size(), certs_after = after.Certificates->content.size();
    if (c.hash == "sha1") {
      EXPECT_GT(certs_after, certs_before);
      EXPECT_TRUE(std::equal(before.Certificates->content.begin(), before.Certificates->content.end(),
                             after.Certificates->content.begin()));
    } else {
      EXPECT_EQ(after.Certificates->full, before.Certificates->full);
    }
    // The signed parts are untouched.
    EXPECT_EQ(after.ContentInfo.Content->full, before.ContentInfo.Content->full);
    EXPECT_EQ(after.SignerInfos[0].EncryptedDigest, before.SignerInfos[0].EncryptedDigest);
    if (!c.nest.empty()) {
      auto nested = Nested(after);
      ASSERT_EQ(nested.size(), 1u);
      EXPECT_EQ(UnauthTypes(nested[0]), std::vector<asn1::Oid>{kRfc3161});
    }
    auto v = Verify(*stamped, c.name);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_NE(v.out.find("Number of verified signatures: " + std::to_string(c.signatures)), std::string::npos) << v.out;
    EXPECT_EQ(Count(v.out, "Timestamp Server Signature verification: ok"), static_cast<size_t>(c.signatures)) << v.out;

    // Removing gives back a signature without timestamps at any depth that still verifies; with only
    // RFC 3161 tokens it is the original byte for byte.
    auto removed = RemoveTS(*stamped);
    ASSERT_TRUE(removed) << removed.error().Message();
    auto plain = u::ParseSignedData(*removed).value();
    EXPECT_EQ(UnauthTypes(plain), old_types);
    for (const auto& n : Nested(plain)) EXPECT_TRUE(UnauthTypes(n).empty());
    if (c.hash != "sha1") {
      EXPECT_EQ(*removed, sig);
    }
    auto rv = Verify(*removed, c.name + "-removed");
    EXPECT_EQ(rv.exit_code, 0) << rv.out << rv.err;
    EXPECT_EQ(Count(rv.out, "Timestamp Server Signature verification"), 0u) << rv.out;
  }
}

TEST_F(AttachTest, SecondTimestampIsAddedNotReplacedAndRemovalTakesBoth) {
  const auto sig = Signature("twice", "sha256");
  common::tsp::TsClient client(Config());
  auto once = AttachTS(sig, client);
  ASSERT_TRUE(once);
  auto twice = AttachTS(*once, client);
  ASSERT_TRUE(twice);
  EXPECT_EQ(UnauthTypes(u::ParseSignedData(*twice).value()), (std::vector<asn1::Oid>{kRfc3161, kRfc3161}));
  auto removed = RemoveTS(*twice);
  ASSERT_TRUE(removed);
  EXPECT_EQ(*removed, sig);
}

TEST_F(AttachTest, RemoveWithoutTimestampsFailsEveryTime) {
  const auto sig = Signature("none", "sha1", "sha256");
  for (int i = 0; i < 2; ++i) {  // the "found" state belongs to one call
    auto r = RemoveTS(sig);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "数字签名没有时间戳");
    EXPECT_EQ(r.error().Kind(), talvex::timestamp::kNoTimestamp);
  }
}

TEST_F(AttachTest, NestedTimestampAloneIsRemoved) {
  // Outer signer without a timestamp, nested one with: the removal succeeds and reaches it.
  auto outer = Signature("outer", "sha1");
  auto inner = Signature("inner", "sha256");
  common::tsp::TsClient client(Config());
  auto inner_stamped = AttachTS(inner, client);
  ASSERT_TRUE(inner_stamped);
  auto both = u::Attach(outer, *inner_stamped);
  ASSERT_TRUE(both);
  auto removed = RemoveTS(*both);
  ASSERT_TRUE(removed) << removed.error().Message();
  auto n = Nested(u::ParseSignedData(*removed).value());
  ASSERT_EQ(n.size(), 1u);
  EXPECT_TRUE(UnauthTypes(n[0]).empty());
  auto expected = u::Attach(outer, inner);
  ASSERT_TRUE(expected);
  EXPECT_EQ(*removed, *expected);
}

TEST_F(AttachTest, FailuresCarryTheirContexts) {
  const auto sig = Signature("fail", "sha256");
  // An unknown digest algorithm in the signer: re-encode with another OID.
  auto sd = u::ParseSignedData(sig).value();
  sd.SignerInfos[0].DigestAlgorithm.Algorithm = asn1::Oid("1.2.3.4");
  auto odd = u::Encode(u::Container{u::kOidSignedData, sd});
  common::tsp::TsClient client(Config());
  EXPECT_EQ(AttachTS(odd, client).error().Message(), "递归附加发生错误: 请求时间戳发生错误: unsupport algorithm");

  testsupport::WriteBytes(Path("tsa") / "tsa-fault", "wrong-nonce\n");
  auto r = AttachTS(sig, client);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("递归附加发生错误: 请求时间戳发生错误: timestamping[[", 0), 0u) << r.error().Message();
  EXPECT_NE(r.error().Message().find("request nonce mismatch"), std::string::npos);

  // A failure inside a nested signature names the spec.
  auto dual = Signature("fail-dual", "sha1", "sha256");
  common::tsp::TimestampConfig conf = Config();
  conf.URLs = {"http://127.0.0.1:1/nothing-here"};
  testsupport::WriteBytes(Path("tsa") / "tsa-fault", "\n");
  common::tsp::TsClient half(conf);
  r = AttachTS(dual, half, "MySpec");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("递归附加发生错误: 附加Nest时间戳[MySpec]失败: 请求时间戳发生错误: timestamping[[", 0), 0u)
      << r.error().Message();

  EXPECT_EQ(AttachTS(asn1::Bytes{}, client).error().Message().rfind("解析数字签名发生错误: ", 0), 0u);
  EXPECT_EQ(RemoveTS(asn1::ToBytes("junk")).error().Message().rfind("解析数字签名发生错误: ", 0), 0u);
}

TEST_F(AttachTest, DeepNestingIsRefused) {
  auto sig = Signature("deep", "sha256");
  asn1::Bytes chain = sig;
  for (int i = 0; i < talvex::timestamp::kMaxNesting + 2; ++i) chain = u::Attach(sig, chain).value();
  common::tsp::TsClient client(Config());
  auto r = RemoveTS(chain);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("nested signatures deeper than"), std::string::npos) << r.error().Message();
  // Within the limit it works.
  asn1::Bytes ok = sig;
  for (int i = 0; i < 3; ++i) ok = u::Attach(sig, ok).value();
  EXPECT_EQ(RemoveTS(ok).error().Kind(), talvex::timestamp::kNoTimestamp);
}

}  // namespace

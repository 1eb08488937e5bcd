// The signing fixtures themselves, checked by independent tools: the PE writer's images are signed and
// verified by osslsigncode, the test TSA's replies by `openssl ts -verify` and osslsigncode.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/asn1/asn1.h"
#include "common/process.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/support/tsa.h"

namespace {

using testsupport::TempDir;

// The key material is generated once for the suite and shared through a static pointer. The
// directory is a plain member, so each test has its own files and cannot read another test's
// output.
class Fixtures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    pki_ = new testpki::Pki(testpki::Make());
  }
  static void TearDownTestSuite() {
    delete pki_;
    pki_ = nullptr;
  }
  // Puts the PEM and key files on disk before each test body, because the command-line tools take
  // chain.pem, leaf.key and root.pem by path.
  void SetUp() override { pki_->WriteTo(dir_.path()); }

  common::ProcessResult Run(const std::vector<std::string>& argv) {
    common::ProcessOptions opts;
    // Timestamp servers are on 127.0.0.1: never go through a proxy from the environment.
    opts.env = {{"http_proxy", std::nullopt}, {"HTTP_PROXY", std::nullopt}, {"no_proxy", "127.0.0.1"}};
    auto r = common::RunProcess(argv, opts);
    // A tool that cannot be started records a non-fatal failure and yields a default result, so
    // callers still have to check the exit code or output themselves.
    EXPECT_TRUE(r.has_value()) << argv[0];
    return r ? *r : common::ProcessResult{};
  }

  static testpki::Pki* pki_;
  TempDir dir_;
};
testpki::Pki* Fixtures::pki_ = nullptr;

TEST_F(Fixtures, PeImagesSignAndVerifyWithBothTimestampKinds) {
  testtsa::Server tsa(pki_->tsa);
  struct Case { bool pe32plus; size_t extra; const char* hash; const char* ts_flag; };
  // Between them the rows cover both values of pe32plus, both digests and both protocols: -ts asks
  // for an RFC 3161 token, -t for the older Authenticode countersignature.
  std::vector<Case> cases = {{false, 0, "sha1", "-ts"}, {true, 5000, "sha256", "-ts"}, {false, 17, "sha256", "-t"}};
  for (const auto& c : cases) {
    auto in = dir_ / "in.exe";
    auto out = dir_ / "out.exe";
    auto pe = testpe::MakePe(c.pe32plus, c.extra);
    testsupport::WriteBytes(in, std::string(pe.begin(), pe.end()));
    // The paths are reused by each row, so the old output goes first; verify can then only read
    // what this row's signing wrote.
    std::filesystem::remove(out);
    auto sign = Run({"osslsigncode", "sign", "-certs", (dir_ / "chain.pem").string(), "-key",
                     (dir_ / "leaf.key").string(), "-h", c.hash, "-n", "fixture", c.ts_flag, tsa.Url(), "-in",
                     in.string(), "-out", out.string()});
    ASSERT_EQ(sign.exit_code, 0) << sign.out << sign.err;
    auto verify = Run({"osslsigncode", "verify", "-CAfile", (dir_ / "root.pem").string(), "-TSA-CAfile",
                       (dir_ / "root.pem").string(), "-in", out.string()});
    EXPECT_EQ(verify.exit_code, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("Signature verification: ok"), std::string::npos) << verify.out;
    EXPECT_NE(verify.out.find("Timestamp Server Signature verification: ok"), std::string::npos) << verify.out;
  }
  // One request for each row, three in all, shows that every signature was stamped by this server.
  EXPECT_EQ(tsa.Requests(), cases.size());
}

TEST_F(Fixtures, TimestampRepliesVerifyWithOpenSsl) {
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest("data", 4, digest, &n, EVP_sha256(), nullptr);
  // EVP_Digest set n to 32, so the view spans the whole array. The eight bytes of the number all
  // differ, so a truncated or byte-swapped value would not match the text searched for below.
  auto resp = testtsa::Stamp(EVP_sha256(), {digest, n}, 0x1122334455667788ULL, pki_->tsa);
  ASSERT_TRUE(resp.has_value()) << resp.error().Message();
  testsupport::WriteBytes(dir_ / "resp.tsr", std::string(resp->begin(), resp->end()));
  // Passing the digest in hex lets openssl compare the imprint without needing the data in a file.
  auto v = Run({"openssl", "ts", "-verify", "-digest", common::asn1::Hex({digest, n}), "-in",
                (dir_ / "resp.tsr").string(), "-CAfile", (dir_ / "root.pem").string()});
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("Verification: OK"), std::string::npos) << v.out << v.err;
  auto text = Run({"openssl", "ts", "-reply", "-in", (dir_ / "resp.tsr").string(), "-text"});
  EXPECT_NE(text.out.find("0x1122334455667788"), std::string::npos) << text.out;

  // The token is the exact tail of the reply.
  auto token = testtsa::TokenOf(*resp);
  ASSERT_TRUE(token.has_value());
  // Comparing from the back for the token's length ties its last byte to the reply's last byte,
  // whatever precedes it.
  EXPECT_TRUE(std::equal(token->rbegin(), token->rend(), resp->rbegin()));

  // A request OpenSSL cannot read gets a rejection, which TokenOf reports.
  std::vector<uint8_t> junk = {0x30, 0x03, 0x02, 0x01, 0x07};
  // The junk is well-formed DER, a SEQUENCE holding INTEGER 7, but no timestamp request. Respond
  // still returns a value: the refusal travels inside the reply.
  auto rejected = testtsa::Respond(junk, pki_->tsa);
  ASSERT_TRUE(rejected.has_value());
  EXPECT_FALSE(testtsa::TokenOf(*rejected).has_value());
}

}  // namespace

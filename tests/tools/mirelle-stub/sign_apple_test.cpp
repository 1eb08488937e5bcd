// /api/sign_v2 for Apple code: code directories of a MiB or more of hexadecimal are read where they lie in the
// request body (not copied into the parameters) and get the same checks as small ones; an escaped value
// still reads as its decoded text.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/cms_reply.h"
#include "common/hex.h"
#include "common/http/client.h"
#include "talvex/macho/blobs.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/tools/mirelle-stub/operator_client.h"

namespace http = common::http;

namespace {

// Enrols an operator with a fresh stub before the test, then asks it to sign Apple code
// directories sent as hexadecimal text. Accepted replies are verified as CMS signatures over the
// digest of the directory the case names, and refused ones are matched by status and message.
// Enrolment has to precede signing, since the requests carry codes made with the enrolled key. The
// state files are read as text, so Trimmed cuts their line ends before a token or hash is used.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

class StubSignApple : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_ / "state");
    key_ = testpki::GenerateRsa();
    http::Form f;
    f.Add("csr", stubtest::CsrPem(key_.get()));
    f.Add("token", Trimmed(testsupport::ReadBytes(stub_->state() / "install-token")));
    auto r = http::Client().PostForm(stub_->url() + "/api/gen_operate_cert", f);
    // A fatal failure in SetUp keeps the test body from running, so no case is tried without an
    // enrolled operator.
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    cert_hash_ = Trimmed(testsupport::ReadBytes(stub_->state() / "apple-signer.sha1"));
  }

  // Declared before stub_ so that it outlives the process object using it.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  testpki::Key key_;
  std::string cert_hash_;
};

TEST_F(StubSignApple, LargeCodeDirectoriesAreCheckedWhereTheyLie) {
  // 40,000 SHA-256 slots: 1.28 MB of hexadecimal, past the size left in the body.
  constexpr uint32_t kBig = 40000u * 4096;
  macho::CodeDirectorySpec spec;
  spec.identifier = "com.example.big";
  spec.md = EVP_sha256();
  spec.n_code_slots = 40000;
  spec.code_limit = kBig;
  // Built before code_slots is set. The one spec is reused, so the order matters: placeholder,
  // then real, then small.
  const std::string placeholder = macho::MakeCodeDirectory(spec);
  // A SHA-256 slot takes 32 bytes, so 40,000 slots take 1,280,000 bytes.
  const std::string slots(40000 * 32, '\x5a');
  spec.code_slots = slots;
  const std::string real = macho::MakeCodeDirectory(spec);
  // Two slots of 4096 bytes of code give the limit of 8192, and two digests of 32 bytes give the
  // 64 bytes taken below.
  spec.n_code_slots = 2;
  spec.code_limit = 8192;
  spec.code_slots = std::string_view(slots).substr(0, 64);
  const std::string small = macho::MakeCodeDirectory(spec);
  ASSERT_GE(2 * placeholder.size(), 1u << 20);

  std::string bad_digit = common::HexLower(real);
  // The bad digit sits close to the end, so a check that looked only at the start of a large value
  // would miss it.
  bad_digit[bad_digit.size() - 3] = 'G';
  std::string escaped;  // every digit percent-escaped: read through the decoded parameters
  // For example the digit a is sent as %61, three characters for one.
  for (char c : common::HexLower(placeholder)) escaped += fmt::format("%{:02X}", static_cast<int>(c));
  struct Case {
    const char* name;
    std::string dgst_text;  // as sent
    std::string cd;         // what the signature must be over; empty: refused
    // Text of the form field that tells a placeholder request from a real one; the stub must find
    // the slots in agreement with it.
    const char* fake;
    uint32_t size;
    int status;
    const char* says;
  };
  const Case cases[] = {
      {"large placeholder", common::HexLower(placeholder), placeholder, "true", kBig, 200, ""},
      {"large real", common::HexLower(real), real, "false", kBig, 200, ""},
      {"small real", common::HexLower(small), small, "false", 8192, 200, ""},
      {"escaped large placeholder", escaped, placeholder, "true", kBig, 200, ""},
      {"large with a bad digit", bad_digit, "", "false", kBig, 400, "dgst and dgst2 must be lower-case hex"},
      {"large with an odd length", common::HexLower(real).substr(1), "", "false", kBig, 400,
       "dgst and dgst2 must be lower-case hex"},
      {"large placeholder as a real request", common::HexLower(placeholder), "", "false", kBig, 400,
       "a signing request without code slots"},
      {"large real as a placeholder", common::HexLower(real), "", "true", kBig, 400,
       "a placeholder request carries code slots"},
      {"large with the wrong size", common::HexLower(real), "", "false", 8192, 400, "size differs from the code limit"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sha1(40, 'c');
    http::Form form{{"type", "20"},       {"hash", sha1},       {"operator", "Op1"},
                    {"authcode", stubtest::AuthCode(key_.get(), sha1)},
                    {"cert_hash", cert_hash_}, {"dgst_algo", "sha2"}, {"no_timestamp", "true"},
                    {"fake", c.fake},     {"name", "big"},      {"size", std::to_string(c.size)},
                    {"dgst2", ""}};
    http::Request req;
    req.method = "POST";
    req.url = stub_->url() + "/api/sign_v2";
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    // Appended after encoding, so the percent escapes of the escaped case go out as written
    // instead of being escaped again.
    req.body = form.Encode() + "&dgst=" + c.dgst_text;
    auto r = http::Client().Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    ASSERT_EQ(r->status, c.status) << r->body;
    if (c.status != 200) {
      EXPECT_NE(r->body.find(c.says), std::string::npos) << r->body;
      continue;
    }
    common::cms::ReplyExpectations want;
    // The PKCS #7 data content type.
    want.content_type = common::asn1::Oid{1, 2, 840, 113549, 1, 7, 1};
    // The digest is computed here from the binary directory, so a signature over truncated or
    // undecoded text would not verify.
    want.detached_digest = macho::Digest(EVP_sha256(), c.cd);
    want.cert_hash = cert_hash_;
    auto v = common::cms::VerifySignReply(common::asn1::View(r->body), want);
    EXPECT_TRUE(v) << v.error().Message();
  }
}

}  // namespace

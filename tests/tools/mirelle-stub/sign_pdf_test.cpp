// /api/sign_pdf of the stub: every field of the digest form is checked, and a good request gets a detached
// CMS whose message digest is the digest sent, made by the stub's signer and verifying with it.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <map>
#include <string>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/cms_reply.h"
#include "common/hex.h"
#include "common/http/client.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/tools/mirelle-stub/operator_client.h"

namespace http = common::http;

namespace {

// The state files are read whole, line end included, and the token goes into a form. Left on, a
// newline would be sent as part of the token. Other trailing blanks stay.
std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Every byte outside the URL's unreserved set goes out as %XX, so a space becomes %20 and not "+".
// The string's length counts, not a terminator: the operator value in Good() is four bytes, Op1
// and a zero, and is sent as Op1%00. Taking the bytes as unsigned char keeps isalnum defined above
// 0x7F.
std::string Escape(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') out.push_back(static_cast<char>(c));
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// Each test gets its own stub process and state folder, and an operator key enrolled through the
// stub's own API. The key must live as long as the fixture, since Good() makes the authentication
// code with it.
class StubSignPdf : public ::testing::Test {
 protected:
  // The order matters: the stub has to be up before its install token and signer thumbprint can be
  // read from the state folder. A failed ASSERT here keeps the test body from running, so no test
  // works with an operator that was not enrolled.
  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_ / "state");
    key_ = testpki::GenerateRsa();
    http::Form f;
    f.Add("csr", stubtest::CsrPem(key_.get()));
    f.Add("token", Trimmed(testsupport::ReadBytes(stub_->state() / "install-token")));
    auto r = http::Client().PostForm(stub_->url() + "/api/gen_operate_cert", f);
    ASSERT_TRUE(r && r->status == 200) << (r ? r->body : r.error().Message());
    signer_sha1_ = Trimmed(testsupport::ReadBytes(stub_->state() / "signer.sha1"));
  }

  // The form talvex sends for a PDF, keys in its order.
  Fields Good(const std::string& digest) {
    // The file hash is made up. It has to be the same string in the authcode and in the hash
    // field, which is why changing hash alone is answered as a failed authentication.
    const std::string sha1(40, 'a');
    return {{"ac", "true"},          {"authcode", stubtest::AuthCode(key_.get(), sha1)},
            {"cert_hash", signer_sha1_}, {"desc", ""},
            {"desc_url", ""},        {"dgst", common::HexLower(digest)},
            {"dgst_algo", "sha256"}, {"dual_sign", "false"},
            {"hash", sha1},          {"md5", std::string(32, 'b')},
            {"name", "doc.pdf"},     {"no_timestamp", "true"},
            {"operator", std::string("Op1\0", 4)}, {"random", ""},
            {"size", "1234"},        {"ts", "Orvalmark"},
            {"type", "16"}};
  }

  // The body is joined in the order of the vector, so a test controls field order as well as
  // content. A transport failure is recorded without ending the test, and an empty Response is
  // returned so that callers can still read from the result.
  http::Response Post(const std::string& path, const Fields& fields, bool cookie = true) {
    http::Request req;
    req.method = "POST";
    req.url = stub_->url() + path;
    req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
    if (cookie) req.cookies.emplace_back("lang", "en-us");
    for (const auto& [k, v] : fields) req.body += (req.body.empty() ? "" : "&") + Escape(k) + "=" + Escape(v);
    auto r = http::Client().Do(req);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : http::Response{};
  }

  // Members are destroyed in reverse order, so the stub process object goes before the folder that
  // holds its state.
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  testpki::Key key_;
  std::string signer_sha1_;
};

// The value is replaced in place, so the field keeps its position and the form still passes the
// order check. A key that is not in the form changes nothing.
Fields With(Fields f, const std::string& key, const std::string& value) {
  for (auto& [k, v] : f)
    if (k == key) v = value;
  return f;
}

// The field goes away altogether, which differs from With(f, key, ""): an empty value is legal for
// random, a missing field is not.
Fields Without(Fields f, const std::string& key) {
  std::erase_if(f, [&](const auto& kv) { return kv.first == key; });
  return f;
}

TEST_F(StubSignPdf, ChecksEveryField) {
  const std::string digest(32, '\x5a');
  const Fields good = Good(digest);
  Fields swapped = good;
  // The set of fields stays complete; ac and authcode merely trade places, so order is the one
  // thing wrong.
  std::swap(swapped[0], swapped[1]);
  // An empty says skips the check of the message text, and sent is read for status 200 alone.
  struct Case {
    std::string what;
    Fields form;
    int status;
    std::string says;
    std::string path = "/api/sign_pdf";
    bool cookie = true;
    std::string sent = {};  // the digest in the form, for a good request
  };
  const std::string digest512(64, '\x11');
  // A refused case differs from the good request in a single point, so the expected text shows
  // which check answered. The values are chosen for that: 20 bytes make 40 hex digits where sha256
  // needs 64, while the upper-case digest has the right 64 and fails on case alone.
  const std::vector<Case> cases = {
      {"good", good, 200, "", "/api/sign_pdf", true, digest},
      {"good, timestamped, SHA-512",
       With(With(With(good, "no_timestamp", "false"), "dgst_algo", "sha512"), "dgst", common::HexLower(digest512)), 200,
       "", "/api/sign_pdf", true, digest512},
      {"other operator key", With(good, "authcode", stubtest::AuthCode(testpki::GenerateRsa().get(), std::string(40, 'a'))),
       403, "operator authentication failed"},
      {"unknown operator", With(good, "operator", "Op7"), 403, "unknown operator"},
      {"code over another file", With(good, "hash", std::string(40, 'c')), 403, "operator authentication failed"},
      {"other certificate", With(good, "cert_hash", std::string(40, '0')), 400, ""},
      {"dual signing", With(good, "dual_sign", "true"), 400, "dual_sign must be false"},
      {"md5 digest", With(good, "dgst_algo", "md5"), 400, "unknown dgst_algo"},
      {"digest of another length", With(good, "dgst", common::HexLower(std::string(20, '\x01'))), 400,
       "is not a sha256 digest"},
      {"upper-case digest", With(good, "dgst", std::string(64, 'A')), 400, "dgst must be lower-case hex"},
      {"boolean spelt otherwise", With(good, "ac", "1"), 400, "ac must be true or false"},
      {"size zero", With(good, "size", "0"), 400, "size"},
      {"size not a number", With(good, "size", "12k"), 400, "size must be a decimal number"},
      {"md5 not hex", With(good, "md5", std::string(32, 'z')), 400, "md5"},
      {"a path as name", With(good, "name", "../doc.pdf"), 400, "base name"},
      {"random missing", Without(good, "random"), 400, "form fields must be"},
      {"fields out of order", swapped, 400, "form fields must be"},
      {"no lang cookie", good, 400, "lang cookie", "/api/sign_pdf", false},
      {"PDF type on the PE route", good, 400, "file type not supported", "/api/sign"},
      {"PE type on the PDF route", With(good, "type", "6"), 400, "file type not supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Post(c.path, c.form, c.cookie);
    EXPECT_EQ(r.status, c.status) << r.body;
    if (!c.says.empty()) {
      EXPECT_NE(r.body.find(c.says), std::string::npos) << r.body;
    }
    // A refusal has no CMS to verify. Below this point a failed ASSERT ends the test with its
    // remaining cases, whereas the EXPECTs let the loop go on.
    if (c.status != 200) continue;
    // A detached CMS over exactly the digest sent, by the stub's signer.
    common::cms::ReplyExpectations want;
    want.detached_digest = c.sent;
    // This OID is the plain data content type of CMS, which the reply has to name although the
    // content itself is left out.
    want.content_type = common::asn1::Oid{1, 2, 840, 113549, 1, 7, 1};
    want.cert_hash = signer_sha1_;
    auto v = common::cms::VerifySignReply(common::asn1::View(r.body), want);
    ASSERT_TRUE(v.has_value()) << v.error().Message();
    // Detached means that no content comes back. The count of used bytes must equal the body size,
    // so nothing may follow the CMS.
    EXPECT_TRUE(v->content.empty());
    EXPECT_EQ(v->used, r.body.size());
  }
}

TEST_F(StubSignPdf, VirusCheckWantsTheUpload) {
  // An empty file switches the check on, and it is written after the stub has started, so the stub
  // must notice it while running. The form is otherwise a good one, which leaves the flag as the
  // cause of the 403.
  testsupport::WriteBytes(stub_->state() / "need-antivirus", "");
  auto r = Post("/api/sign_pdf", Good(std::string(32, '\x01')));
  EXPECT_EQ(r.status, 403) << r.body;
  EXPECT_NE(r.body.find("virus check"), std::string::npos) << r.body;
}

}  // namespace

// The stub's operator endpoints driven over HTTP with OpenSSL on the client side.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "common/http/client.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace http = common::http;
using namespace std::string_literals;

namespace {

std::string CsrPem(EVP_PKEY* key, const EVP_MD* md = EVP_sha1()) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_pubkey(req.get(), key);
  X509_REQ_sign(req.get(), key, md);
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_REQ(b.get(), req.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, n);
}

// Authentication code: SHA-1 PKCS#1 v1.5 signature, least significant byte first, lower-case hex.
std::string AuthCode(EVP_PKEY* key, const std::string& payload) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key);
  size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::string hex;
  for (auto it = sig.rbegin(); it != sig.rend(); ++it) hex += fmt::format("{:02x}", static_cast<unsigned char>(*it));
  return hex;
}

std::string Now(long offset = 0) {
  return std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count() +
      offset);
}

class StubOperator : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_ / "state");
    token_ = testsupport::ReadBytes(stub_->state() / "install-token");
    while (!token_.empty() && token_.back() == '\n') token_.pop_back();
  }
  http::Response Post(const std::string& path, const http::Form& form) {
    auto r = http::Client().PostForm(stub_->url() + path, form);
    EXPECT_TRUE(r) << r.error().Message();
    return r ? *r : http::Response{};
  }
  // err_code and err_msg of a test reply.
  std::pair<int, std::string> Test(const std::string& authcode, const std::string& op, const std::string& ts) {
    auto r = Post("/api/operator/test", {{"authcode", authcode}, {"operator", op}, {"timestamp", ts}});
    EXPECT_EQ(r.status, 200) << r.body;
    auto j = nlohmann::json::parse(r.body, nullptr, false);
    if (!j.is_object()) return {-1, r.body};
    return {j.value("err_code", -1), j.value("err_msg", "")};
  }
  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string token_;
};

TEST_F(StubOperator, IssuesOnlyForTheInstallToken) {
  auto key = testpki::GenerateRsa();
  auto small = testpki::GenerateRsa(1024);
  struct Case {
    std::string what;
    http::Form form;
    int status;
  };
  std::vector<Case> cases = {
      {"wrong token", {{"csr", CsrPem(key.get())}, {"token", token_ + "x"}}, 400},
      {"empty token", {{"csr", CsrPem(key.get())}, {"token", ""}}, 400},
      {"no csr", {{"token", token_}}, 400},
      {"garbage csr", {{"csr", "-----BEGIN CERTIFICATE REQUEST-----\nAAAA\n-----END CERTIFICATE REQUEST-----\n"},
                       {"token", token_}}, 400},
      {"short key", {{"csr", CsrPem(small.get())}, {"token", token_}}, 400},
      {"good", {{"csr", CsrPem(key.get())}, {"token", token_}}, 200},
  };
  for (const auto& c : cases) {
    auto r = Post("/api/gen_operate_cert", c.form);
    EXPECT_EQ(r.status, c.status) << c.what << ": " << r.body;
    // The token is never echoed back.
    EXPECT_EQ(r.body.find(token_), std::string::npos) << c.what;
    if (c.status != 200) continue;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(r.body.data());
    testpki::Cert cert(d2i_X509(nullptr, &p, static_cast<long>(r.body.size())), testpki::CertFree{});
    ASSERT_TRUE(cert);
    EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(cert.get()), key.get()), 1);
    char buf[256];
    X509_NAME_oneline(X509_get_issuer_name(cert.get()), buf, sizeof buf);
    EXPECT_NE(std::string(buf).find("talvex"), std::string::npos) << buf;
  }
  // One record per issued certificate.
  auto records = nlohmann::json::parse(testsupport::ReadBytes(stub_->state() / "operators.json"));
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["name"], "Op1");
}

TEST_F(StubOperator, ChecksAuthenticationCodes) {
  auto key = testpki::GenerateRsa();
  auto other = testpki::GenerateRsa();
  ASSERT_EQ(Post("/api/gen_operate_cert", {{"csr", CsrPem(key.get())}, {"token", token_}}).status, 200);

  std::string ts = Now();
  std::string good = AuthCode(key.get(), ts);
  std::string upper = good;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  std::string big_endian;  // the conventional byte order is not what the client sends
  for (size_t i = good.size(); i >= 2; i -= 2) big_endian += good.substr(i - 2, 2);
  struct Case {
    std::string what;
    std::string code, op, ts;
    bool ok;
  };
  std::vector<Case> cases = {
      {"good, name with its NUL", good, "Op1\0"s, ts, true},
      {"good, plain name", good, "Op1", ts, true},
      {"other key", AuthCode(other.get(), ts), "Op1\0"s, ts, false},
      {"most significant byte first", big_endian, "Op1\0"s, ts, false},
      {"upper-case hex", upper, "Op1\0"s, ts, false},
      {"other payload", good, "Op1\0"s, Now(1), false},
      {"unknown operator", good, "Op9\0"s, ts, false},
      {"stale timestamp", AuthCode(key.get(), Now(-3600)), "Op1\0"s, Now(-3600), false},
      {"not a number", AuthCode(key.get(), "abc"), "Op1\0"s, "abc", false},
      {"odd hex", good.substr(1), "Op1\0"s, ts, false},
  };
  for (const auto& c : cases) {
    auto [code, msg] = Test(c.code, c.op, c.ts);
    if (c.ok) EXPECT_EQ(code, 0) << c.what << ": " << msg;
    else EXPECT_NE(code, 0) << c.what;
  }
  auto missing = Post("/api/operator/test", {{"authcode", good}, {"timestamp", ts}});
  EXPECT_EQ(missing.status, 400);
}

}  // namespace

// The pellion operator installation against an in-process pellion server that answers what each case needs:
// a certificate for the request's key, none, garbage, one for another key, a refusal. What is installed is read
// back with winplat-admin and xmllint; the request as the server received it.
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>

#include "common/process.h"
#include "dastrin/foundation/utils.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/services/operator_install.h"
#include "dastrin/services/poller.h"
#include "dastrin/services/setting.h"
#include "platform/system.h"
#include "tests/dastrin/remote/fake_pellion.h"
#include "tests/dastrin/services/service_fixture.h"
#include "tests/support/testpki.h"

namespace {

using servicetest::ServiceTest;
using servicetest::Tool;

std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> ReadCsr(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509_REQ* r = PEM_read_bio_X509_REQ(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  return {r, X509_REQ_free};
}

std::string CommonName(X509_NAME* name) {
  char buf[256] = {};
  X509_NAME_get_text_by_NID(name, NID_commonName, buf, sizeof buf);
  return buf;
}

class PellionInstallTest : public ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    ca_.key = testpki::GenerateRsa();
    ca_.cert = testpki::Issue({.common_name = "Test Operator CA", .is_ca = true}, ca_.key.get());
    dastrin::services::SetCommandPoller([this] {
      std::lock_guard lock(mu_);
      polled_ = dastrin::remote::GetToolConnectInfo();
      cv_.notify_all();
    });
  }
  void TearDown() override {
    dastrin::services::SetCommandPoller(nullptr);
    ServiceTest::TearDown();
  }
  // The certificate the operator CA issues for `key`, named after the request.
  std::string Issue(const ::pellion::InstallOperatorReq& req, EVP_PKEY* key = nullptr) {
    auto csr = ReadCsr(req.csr_pem());
    if (!csr) return "no request";
    auto cert = testpki::Issue({.common_name = CommonName(X509_REQ_get_subject_name(csr.get()))},
                               key ? key : X509_REQ_get0_pubkey(csr.get()), ca_.cert.get(), ca_.key.get());
    issued_ = testpki::Sha1Thumbprint(cert.get());
    return testpki::CertPem(cert.get());
  }
  common::Result<drpc::EmptyResponse> Install(const std::string& token = "TOKEN-1") {
    dastrin::services::Setting svc(std::make_shared<dastrin::services::Registry>(), {dir() / "bin", {}});
    drpc::InstallOperatorReq req;
    req.set_platform(drpc::PPellion);
    req.set_addr(fake_.address());
    req.set_token(token);
    return svc.InstallOperator(ctx, req);
  }
  std::optional<dastrin::remote::ToolConnectInfo> WaitForPoller() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(5), [&] { return polled_.has_value(); });
    return polled_;
  }
  std::string Listed() { return Tool({testsupport::BinPath("winplat-admin").string(), "list"}); }

  remotetest::FakePellion fake_;
  testpki::Identity ca_;
  std::string issued_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<dastrin::remote::ToolConnectInfo> polled_;
};

TEST_F(PellionInstallTest, InstallsTheCertificateForItsOwnKey) {
  fake_.SetInstallReply([this](const auto& req) { return Issue(req); });
  auto r = Install();
  ASSERT_TRUE(r) << r.error().Message();

  // What the server received: a header of version 1 only, the token, this machine's address, a request in
  // the user's name with a 2048-bit RSA key.
  auto installs = fake_.Installs();
  ASSERT_EQ(installs.size(), 1u);
  const auto& req = installs[0];
  EXPECT_EQ(req.header().version(), 1);
  EXPECT_EQ(req.header().operator_sha1(), "");
  EXPECT_EQ(req.header().signature(), "");
  EXPECT_EQ(req.header().timestamp(), 0u);
  EXPECT_EQ(req.token(), "TOKEN-1");
  EXPECT_EQ(req.mac(), dastrin::utils::GetMacAddr());
  auto csr = ReadCsr(req.csr_pem());
  ASSERT_TRUE(csr);
  EXPECT_EQ(X509_REQ_verify(csr.get(), X509_REQ_get0_pubkey(csr.get())), 1);
  EXPECT_EQ(EVP_PKEY_get_bits(X509_REQ_get0_pubkey(csr.get())), 2048);
  EXPECT_EQ(CommonName(X509_REQ_get_subject_name(csr.get())), dastrin::services::CurrentUserName());

  // Installed: the certificate with a key that cannot be exported, the entry, the audit row, the poller.
  const std::string listed = Listed();
  const auto line = listed.find(issued_);
  ASSERT_NE(line, std::string::npos) << listed;
  EXPECT_NE(listed.find("not exportable", line), std::string::npos) << listed;
  EXPECT_EQ(Xpath("string(/CONFIG/SERVERS/Server[@Name='Pellion']/@Addr)"), fake_.address());
  EXPECT_EQ(Xpath("string(/CONFIG/SERVERS/Server[@Name='Pellion']/@Operator)"), issued_);
  EXPECT_EQ(AuditRows(), "【设置】安装Pellion操作员" + dastrin::services::CurrentUserName());
  auto polled = WaitForPoller();
  ASSERT_TRUE(polled);
  EXPECT_EQ(polled->address, fake_.address());
  EXPECT_EQ(polled->operatorHash, issued_);
}

TEST_F(PellionInstallTest, AnswersThatInstallNothingAreRefused) {
  auto other_key = testpki::GenerateRsa();
  struct Case {
    const char* what;
    std::function<std::string(const ::pellion::InstallOperatorReq&)> reply;
    grpc::Status status;
    std::string error;
  };
  const Case cases[] = {
      {"no certificate", [](const auto&) { return std::string(); }, grpc::Status::OK, "操作员安装失败"},
      {"no PEM block", [](const auto&) { return std::string("certificate follows"); }, grpc::Status::OK,
       "操作员安装失败"},
      {"not a certificate", [](const auto&) { return std::string("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"); },
       grpc::Status::OK, "操作员安装失败"},
      // A certificate for another key would install an operator that can never sign.
      {"another key", [&](const auto& req) { return Issue(req, other_key.get()); }, grpc::Status::OK, "操作员安装失败"},
      {"refused", nullptr, grpc::Status(grpc::StatusCode::UNKNOWN, "invalid install token"), " invalid install token"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fake_.SetInstallReply(c.reply);
    fake_.Answer(c.status);
    auto r = Install();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), c.error);
  }
  EXPECT_EQ(fake_.Installs().size(), 4u);  // the refused call is not recorded
  EXPECT_EQ(Listed().find(issued_), std::string::npos);
  EXPECT_EQ(Xpath("count(/CONFIG/SERVERS/Server[@Name='Pellion'])"), "0");
  EXPECT_EQ(AuditRows(), "");
  std::lock_guard lock(mu_);
  EXPECT_FALSE(polled_);
}

TEST_F(PellionInstallTest, OtherPlatformsAreRefused) {
  dastrin::services::Setting svc(std::make_shared<dastrin::services::Registry>(), {dir() / "bin", {}});
  for (int platform : {0, 7}) {
    drpc::InstallOperatorReq req;
    req.set_platform(static_cast<drpc::Platform>(platform));
    req.set_token("http://127.0.0.1:1/a/b/c");
    auto r = svc.InstallOperator(ctx, req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "未知平台签名");
  }
  EXPECT_EQ(fake_.Installs().size(), 0u);
}

// The name the request carries: the passwd entry's full name, else the login, as getent reads them.
TEST(CurrentUserNameTest, FullNameElseLogin) {
  std::string line = Tool({"getent", "passwd", std::to_string(::getuid())});
  std::vector<std::string> fields;
  for (size_t at = 0;;) {
    size_t colon = line.find(':', at);
    fields.push_back(line.substr(at, colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  ASSERT_GE(fields.size(), 5u);
  const auto names = winplat::NamesFromPasswd(fields[0], fields[4]);
  EXPECT_EQ(dastrin::services::CurrentUserName(), names.display.empty() ? names.login : names.display);
}

}  // namespace

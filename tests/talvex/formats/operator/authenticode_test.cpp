#include "talvex/formats/operator/authenticode.h"

#include <openssl/pem.h>

#include <thread>

#include <httplib.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <mutex>
#include <sstream>

#include "common/process.h"
#include "platform/keys.h"
#include "talvex/formats/config/config.h"
#include "talvex/formats/i18n/ui18n.h"
#include "talvex/formats/operator/certstore.h"
#include "talvex/formats/operator/csr.h"
#include "tests/support/stub_process.h"
#include "tests/talvex/formats/operator/fixture.h"

namespace auth = talvex::authenticode;
using talvex::ui18n::Tr;
using namespace std::string_literals;

namespace {

// Captures everything logged through the default logger while alive.
class LogCapture {
 public:
  LogCapture() : old_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto logger = std::make_shared<spdlog::logger>("capture", sink);
    logger->set_level(spdlog::level::trace);
    spdlog::set_default_logger(logger);
  }
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string Text() const { return out_.str(); }

 private:
  std::ostringstream out_;
  std::shared_ptr<spdlog::logger> old_;
};

std::string ReadToken(const std::filesystem::path& state) {
  std::string t = testsupport::ReadBytes(state / "install-token");
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
  return t;
}

TEST(CreateCSR, OperatorProfile) {
  testsupport::TempDir dir;
  auto r = talvex::csr::CreateCSR({}, "");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->CSR.starts_with("-----BEGIN CERTIFICATE REQUEST-----\n"));
  EXPECT_TRUE(r->PrivateKey.starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  testsupport::WriteBytes(dir / "req.pem", r->CSR);
  auto text = common::RunProcess({"openssl", "req", "-in", (dir / "req.pem").string(), "-verify", "-noout", "-text"});
  ASSERT_TRUE(text);
  EXPECT_EQ(text->exit_code, 0) << text->err;
  EXPECT_NE(text->out.find("Signature Algorithm: sha1WithRSAEncryption"), std::string::npos) << text->out;
  EXPECT_NE(text->out.find("Public-Key: (2048 bit)"), std::string::npos);
  EXPECT_NE(text->out.find("Subject: \n"), std::string::npos) << text->out;
  EXPECT_NE(text->out.find("Attributes:\n            (none)"), std::string::npos) << text->out;

  // The block holds PKCS#8, whatever its label says, and it is the request's key.
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(r->PrivateKey.data(), -1), BIO_free);
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  ASSERT_EQ(PEM_read_bio(bio.get(), &name, &header, &data, &len), 1);
  testsupport::WriteBytes(dir / "key.der", std::string(reinterpret_cast<char*>(data), len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  auto p8 = common::RunProcess({"openssl", "pkey", "-inform", "DER", "-in", (dir / "key.der").string(), "-pubout"});
  auto req_pub = common::RunProcess({"openssl", "req", "-in", (dir / "req.pem").string(), "-pubkey", "-noout"});
  ASSERT_TRUE(p8 && req_pub);
  EXPECT_EQ(p8->exit_code, 0) << p8->err;
  EXPECT_EQ(p8->out, req_pub->out);

  EXPECT_FALSE(talvex::csr::CreateCSR({}, "secret"));
}

class OperatorFlow : public optest::PlatformRoot {
 protected:
  void SetUp() override { talvex::config::Lang = "zh-cn"; }
};

TEST_F(OperatorFlow, InstallAndTestAgainstTheStub) {
  testsupport::StubProcess stub("mirelle-stub", dir_ / "stub");
  std::string token = ReadToken(stub.state());
  ASSERT_FALSE(token.empty());

  LogCapture logs;
  auth::Auth a;
  EXPECT_FALSE(a.Init(""));
  EXPECT_EQ(a.Init("").error().Message(), Tr(1502));
  ASSERT_TRUE(a.Init(stub.url()));
  EXPECT_EQ(a.certStore, "syscert");

  // Before installation there is nothing to sign with.
  auto none = auth::OperatorTest(stub.url());
  ASSERT_FALSE(none);
  std::string chain = Tr(1501) + ": " + Tr(1500) + ": certificate talvex don't exist,  ";
  EXPECT_EQ(none.error().Message().rfind(chain, 0), 0u) << none.error().Message();

  // A wrong code is refused and installs nothing.
  auto wrong = a.Install(token + "0");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), Tr(1427, "400 Bad Request"s));
  EXPECT_TRUE(winplat::ListKeyContainers()->empty());

  auto ok = a.Install(token);
  ASSERT_TRUE(ok) << ok.error().Message();
  auto containers = winplat::ListKeyContainers();
  ASSERT_TRUE(containers);
  ASSERT_EQ(containers->size(), 1u);
  // The credential lies under $WINPLAT_ROOT.
  EXPECT_TRUE(containers->front().folder.starts_with((dir_ / "winplat").string())) << containers->front().folder;

  auto tested = auth::OperatorTest(stub.url());
  EXPECT_TRUE(tested) << tested.error().Message();

  // The code of an arbitrary payload verifies with the issued certificate's key once reversed.
  auto sig = auth::Sign("payload"s);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(sig->operator_name, "Op1\0"s);
  EXPECT_EQ(auth::OperatorNameForHeader(sig->operator_name), "Op1");
  EXPECT_EQ(sig->code.size(), 512u);
  EXPECT_EQ(sig->code.find_first_not_of("0123456789abcdef"), std::string::npos);
  auto found = talvex::certstore::FindCertByIssuer("talvex");
  ASSERT_TRUE(found);
  std::string cert_der(reinterpret_cast<const char*>(found->first->pbCertEncoded), found->first->cbCertEncoded);
  talvex::certstore::FreeCert(found->first);
  testsupport::WriteBytes(dir_ / "op.der", cert_der);
  auto pub = common::RunProcess({"openssl", "x509", "-inform", "DER", "-in", (dir_ / "op.der").string(), "-pubkey",
                                 "-noout"});
  ASSERT_TRUE(pub);
  testsupport::WriteBytes(dir_ / "pub.pem", pub->out);
  std::string raw;
  for (size_t i = 0; i < sig->code.size(); i += 2) raw.push_back(static_cast<char>(std::stoi(sig->code.substr(i, 2), nullptr, 16)));
  testsupport::WriteBytes(dir_ / "sig.bin", std::string(raw.rbegin(), raw.rend()));
  testsupport::WriteBytes(dir_ / "payload", "payload");
  auto v = common::RunProcess({"openssl", "dgst", "-sha1", "-verify", (dir_ / "pub.pem").string(), "-signature",
                               (dir_ / "sig.bin").string(), (dir_ / "payload").string()});
  ASSERT_TRUE(v);
  EXPECT_EQ(v->exit_code, 0) << v->out << v->err;
  // The certificate chains to the stub's operator CA through its issuing CA.
  auto chain_ok = common::RunProcess({"openssl", "verify", "-CAfile", (stub.state() / "operator-ca.pem").string(),
                                      "-untrusted", (stub.state() / "operator-issuer.pem").string(),
                                      "-purpose", "sslclient", (dir_ / "op.der").string()});
  ASSERT_TRUE(chain_ok);
  EXPECT_EQ(chain_ok->exit_code, 0) << chain_ok->out << chain_ok->err;

  // Neither the one-time code nor the key reaches the log.
  std::string log = logs.Text();
  EXPECT_NE(log.find(Tr(1426)), std::string::npos) << log;
  EXPECT_NE(log.find(Tr(1429)), std::string::npos) << log;
  EXPECT_NE(log.find("400 Bad Requestinvalid install token"), std::string::npos) << log;
  EXPECT_EQ(log.find(token), std::string::npos);
  EXPECT_EQ(log.find("PRIVATE KEY"), std::string::npos);
}

TEST_F(OperatorFlow, ANewerInstallationSignsFromThenOn) {
  testsupport::StubProcess stub("mirelle-stub", dir_ / "stub");
  std::string token = ReadToken(stub.state());
  auth::Auth a;
  ASSERT_TRUE(a.Init(stub.url()));
  ASSERT_TRUE(a.Install(token));
  // The container name and the not-before time have a resolution of one second.
  std::time_t start = std::time(nullptr);
  while (std::time(nullptr) == start) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  auto again = a.Install(token);
  ASSERT_TRUE(again) << again.error().Message();
  auto sig = auth::Sign("x"s);
  ASSERT_TRUE(sig);
  EXPECT_EQ(sig->operator_name, "Op2\0"s);
  EXPECT_TRUE(auth::OperatorTest(stub.url()));
  // The stub keeps its record across restarts.
  stub.Stop();
  testsupport::StubProcess restarted("mirelle-stub", dir_ / "stub");
  EXPECT_TRUE(auth::OperatorTest(restarted.url()));
}

// A stand-in for the test endpoint that answers as told and records the request.
class FakeTestEndpoint {
 public:
  FakeTestEndpoint() {
    srv_.Post("/api/operator/test", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      body_ = req.body;
      cookie_ = req.get_header_value("Cookie");
      content_type_ = req.get_header_value("Content-Type");
      res.status = status_;
      res.set_content(reply_, "application/json");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~FakeTestEndpoint() {
    srv_.stop();
    thread_.join();
  }
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    reply_ = std::move(body);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::string body_, cookie_, content_type_;

 private:
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  int status_ = 200;
  std::string reply_;
};

TEST_F(OperatorFlow, TestReplies) {
  optest::OperatorIssuer issuer;
  auto op = issuer.Issue("Op1", std::time(nullptr) - 60);
  auto der = testpki::CertDer(op.cert.get());
  auto key = optest::KeyDer(op.key.get());
  ASSERT_TRUE(talvex::certstore::ImportCertAndKey(optest::Bytes(der), optest::Bytes(key)));

  FakeTestEndpoint fake;
  struct Case {
    int status;
    std::string reply;
    std::string want;  // "" = success; otherwise the error message, or its start when ending in "…"
  };
  std::vector<Case> cases = {
      {200, "{}", ""},
      {200, "null", ""},
      {200, R"({"err_code":0,"err_msg":"fine","data":{"x":1}})", ""},
      {200, R"({"ERR_CODE":3,"Err_Msg":"case-insensitive names"})", "case-insensitive names"},
      {200, R"({"err_code":1001,"err_msg":"operator expired"})", "operator expired"},
      {200, R"({"err_code":"1"})", Tr(2110) + ": …"},
      {200, R"({"err_code":1.5})", Tr(2110) + ": …"},
      {200, "not json", Tr(2110) + ": …"},
      {200, "[]", Tr(2110) + ": …"},
      {500, "internal", "internal"},
  };
  for (const auto& c : cases) {
    fake.Answer(c.status, c.reply);
    auto r = auth::OperatorTest(fake.url());
    if (c.want.empty()) {
      EXPECT_TRUE(r) << c.reply << ": " << r.error().Message();
    } else if (c.want.ends_with("…")) {
      ASSERT_FALSE(r) << c.reply;
      std::string prefix = c.want.substr(0, c.want.size() - std::string("…").size());
      EXPECT_EQ(r.error().Message().rfind(prefix, 0), 0u) << c.reply << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.reply;
      EXPECT_EQ(r.error().Message(), c.want);
    }
  }
  // The request: form members in name order, the name's U+0000 as %00, the language cookie.
  EXPECT_EQ(fake.content_type_, "application/x-www-form-urlencoded");
  EXPECT_EQ(fake.cookie_, "lang=zh-cn");
  EXPECT_TRUE(fake.body_.starts_with("authcode=")) << fake.body_;
  EXPECT_NE(fake.body_.find("&operator=Op1%00&timestamp="), std::string::npos) << fake.body_;

  // Nothing listening: a send failure.
  fake.Answer(200, "{}");
  auto dead = auth::OperatorTest("http://127.0.0.1:1");
  ASSERT_FALSE(dead);
  EXPECT_EQ(dead.error().Message().rfind(Tr(2108) + ": ", 0), 0u) << dead.error().Message();
}

}  // namespace

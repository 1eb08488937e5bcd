// The settings service in process: server entries and the operator certificate in the store, the mirelle
// install URL, audit pages against sqlite3, the language, and feedback posted to an HTTPS fake.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>

#include "common/hex.h"
#include "dastrin/services/setting.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/core.h"
#include "tests/dastrin/services/service_fixture.h"
#include "tests/support/http_server.h"
#include "tests/support/testpki.h"

namespace {

using dastrin::services::ParseMirelleInstallURL;
using dastrin::services::Paths;
using dastrin::services::Setting;
using servicetest::ServiceTest;

// Calls a settings service built by Service() and compares its replies with what sqlite3 and
// xmllint read from the same files. The loaded configuration, the audit database path and the
// language belong to the process and not to the service object, so a step that changes one of them
// affects the calls after it. FeedbackTest extends the fixture with a log file and a local HTTPS
// server whose handler records the posted form. The install URL cases call the parser alone and
// need no fixture.
class SettingTest : public ServiceTest {
 protected:
  // Reads log_ at the time of the call, so a fixture that wants a log sets the path first, as
  // FeedbackTest::SetUp does. An empty host means no feedback endpoint.
  Setting Service(std::string feedback_host = {}) {
    return Setting(std::make_shared<dastrin::services::Registry>(), Paths{dir() / "bin", log_}, {feedback_host});
  }
  // Puts a certificate named `cn` with its key into the user's MY store; its thumbprint.
  std::string Install(const std::string& cn) {
    auto key = testpki::GenerateRsa();
    auto cert = testpki::Issue({.common_name = cn}, key.get());
    auto pfx = certutil::EncodePkcs12(key.get(), cert.get(), {}, "pw");
    // EXPECT rather than ASSERT: gtest's ASSERT macros return no value and do not compile in a
    // function that returns a string.
    EXPECT_TRUE(pfx);
    EXPECT_TRUE(dastrin::core::ImportPFXCert(std::string(pfx->begin(), pfx->end()), "pw", false));
    auto parsed = certutil::ParseCertificate(common::asn1::ToBytes(testpki::CertDer(cert.get())));
    return parsed ? (*parsed)->SHA1 : "";
  }

  std::filesystem::path log_;
};

TEST_F(SettingTest, ServerEntriesShowTheOperatorFromTheStore) {
  auto svc = Service();
  const std::string hash = Install("Operator Zhang");
  struct Case {
    const char* what;
    std::optional<dastrin::config::ServerConfig> entry;
    std::string addr, op, hash;
  };
  // Without an entry the placeholder for a missing operator comes in the hash field and the name
  // is empty. With an operator gone from the store the message takes the name field and the hash
  // is the configured one. Forty letters A have the length of a SHA-1 thumbprint in hex and match
  // nothing installed.
  const Case cases[] = {
      {"no entry", std::nullopt, "尚未设置地址", "", "尚未安装操作员证书"},
      {"operator in the store", dastrin::config::ServerConfig{"", "10.0.0.1:8080", hash}, "10.0.0.1:8080",
       "Operator Zhang", hash},
      {"operator gone", dastrin::config::ServerConfig{"", "10.0.0.1:8080", std::string(40, 'A')}, "10.0.0.1:8080",
       "操作员证书未加载或已被移除，请重新安装", std::string(40, 'A')},
  };
  for (const char* name : {"Mirelle", "Pellion"}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(name) + ": " + c.what);
      ASSERT_TRUE(dastrin::config::Conf().Load(config()));  // the entries of the case alone
      if (c.entry) {
        auto e = *c.entry;
        e.Name = name;
        ASSERT_TRUE(dastrin::config::Conf().SetServerConfig(e));
      }
      auto r = std::string(name) == "Mirelle" ? svc.GetMirelleServer(ctx, {}) : svc.GetPellionServer(ctx, {});
      ASSERT_TRUE(r);
      EXPECT_EQ(r->addr(), c.addr);
      EXPECT_EQ(r->operator_(), c.op);
      EXPECT_EQ(r->operator_hash(), c.hash);
      // SetServerConfig wrote this file; if it stayed, the next round's Load would read the entry
      // back instead of starting empty.
      std::filesystem::remove(config());
    }
  }
}

TEST_F(SettingTest, SetMirelleServerStoresAndAudits) {
  auto svc = Service();
  drpc::SetMirelleServerReq req;
  req.set_addr("https://sign.example:8443");
  ASSERT_TRUE(svc.SetMirelleServer(ctx, req));
  EXPECT_EQ(Xpath("string(/CONFIG/SERVERS/Server[@Name='Mirelle']/@Addr)"), "https://sign.example:8443");
  EXPECT_EQ(AuditRows(), "【设置】修改远程服务地址为https://sign.example:8443");
  // No operator yet: the entry has an address and still shows the placeholder for the operator.
  auto r = svc.GetMirelleServer(ctx, {});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->addr(), "https://sign.example:8443");
}

TEST_F(SettingTest, AuditPagesAgreeWithSqlite) {
  auto svc = Service();
  // Numbers divisible by 3 become key entries: 0, 3 and so on to 21, which makes 8 of them against
  // 15 plain ones.
  for (int i = 0; i < 23; ++i)
    ASSERT_TRUE(dastrin::db::AddAuditLog(fmt::format("{} entry {}", i % 3 ? "plain" : "key", i)));
  struct Case {
    std::string key;
    int64_t pagesize;
  };
  for (const Case& c : {Case{"", 5}, Case{"key", 3}, Case{"plain", 20}, Case{"nothing", 4}}) {
    SCOPED_TRACE(c.key);
    const std::string where = c.key.empty() ? "" : " WHERE log LIKE '%" + c.key + "%'";
    const int total = std::stoi(Sql("SELECT count(*) FROM audit_logs" + where + ";"));
    const std::string newest_first = Sql("SELECT id || ' ' || log FROM audit_logs" + where + " ORDER BY id DESC;");
    std::string paged;
    // Pages count from 1 and the loop ends at the first empty one. For "key" with 3 a page, the 8
    // rows come as 3, 3 and 2, and page 4 is empty.
    for (int64_t page = 1;; ++page) {
      drpc::GetAuditLogReq req;
      req.mutable_page()->set_page(page);
      req.mutable_page()->set_pagesize(c.pagesize);
      req.set_key(c.key);
      auto r = svc.GetAuditLogs(ctx, req);
      ASSERT_TRUE(r);
      // Counts the matching rows, not those of the page, and must hold on the empty last page too.
      EXPECT_EQ(r->count(), total);
      if (r->list().empty()) break;
      EXPECT_LE(r->list_size(), c.pagesize);
      for (const auto& l : r->list()) {
        // Rebuilds the text of newest_first, so the comparison after the loop catches a row
        // missing, repeated or misplaced at a page border.
        paged += (paged.empty() ? "" : "\n") + std::to_string(l.id()) + " " + l.log();
        EXPECT_EQ(l.create_at(), Sql("SELECT create_at FROM audit_logs WHERE id = " + std::to_string(l.id()) + ";"));
      }
    }
    EXPECT_EQ(paged, newest_first);
  }
  // Without a page: the first page of the default size.
  drpc::GetAuditLogReq bare;
  auto r = svc.GetAuditLogs(ctx, bare);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count(), 23);
  EXPECT_EQ(r->list_size(), 20);
}

TEST_F(SettingTest, LanguageSwitchesLaterTextsAndFailures) {
  auto svc = Service();
  auto before = svc.GetLanguage(ctx, {});
  ASSERT_TRUE(before);
  EXPECT_EQ(before->lang(), "zh");  // nothing stored yet

  drpc::Language en;
  en.set_lang("en");
  ASSERT_TRUE(svc.SetLanguage(ctx, en));
  EXPECT_EQ(svc.GetLanguage(ctx, {})->lang(), "en");
  EXPECT_EQ(Xpath("string(/CONFIG/LANGUAGE)"), "en");
  EXPECT_EQ(svc.GetPellionServer(ctx, {})->addr(), "The address has not been set");
  drpc::SetMirelleServerReq addr;
  addr.set_addr("h:1");
  ASSERT_TRUE(svc.SetMirelleServer(ctx, addr));
  // A single row, in English: the text is in the language set when the entry is written, and the
  // language change itself left no row.
  EXPECT_EQ(AuditRows(), "[Setting] Modify the remote service address to h:1");

  // A failure reads English too: the audit database cannot be opened.
  dastrin::db::SetPath(dir().path());
  // SQLite cannot open a folder as its database. The path stays this way, so the Chinese failure
  // at the end has the same cause.
  auto failed = svc.GetAuditLogs(ctx, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "Failed to load the logs");

  drpc::Language zh;
  ASSERT_TRUE(svc.SetLanguage(ctx, zh));  // empty: Simplified Chinese
  EXPECT_EQ(svc.GetAuditLogs(ctx, {}).error().Message(), "日志加载失败");
}

TEST(MirelleInstallUrlTest, HostPortSchemeAndToken) {
  dastrin::message::SetLangLocalizer("zh");
  struct Case {
    const char* url;
    std::string server, token;  // server empty: refused
  };
  // The path must have exactly three segments, the last being the token. The scheme is kept for
  // https and dropped for http, a missing port becomes 443 or 80, and query and fragment are cut
  // off. The token is percent-decoded: %54 is T and %35 is 5, giving T5.
  const Case cases[] = {
      {"http://sign.example/api/install/TOKEN1", "sign.example:80", "TOKEN1"},
      {"http://sign.example:8443/a/b/T2", "sign.example:8443", "T2"},
      {"https://sign.example/a/b/T3", "https://sign.example:443", "T3"},  // never https with port 80
      {"https://sign.example:8443/a/b/T4?x=1#f", "https://sign.example:8443", "T4"},
      {"http://127.0.0.1:9/a/b/%54%35", "127.0.0.1:9", "T5"},
      {"http://[::1]:9/a/b/T6", "[::1]:9", "T6"},
      {"http://sign.example/a/b/c/T7", "", ""},  // four segments
      {"http://sign.example/a/T8", "", ""},      // two
      {"http://sign.example/a/b/", "", ""},      // no token
      {"ftp://sign.example/a/b/T9", "", ""},
      {"sign.example/a/b/T10", "", ""},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto r = ParseMirelleInstallURL(c.url);
    if (c.server.empty()) {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Message(), "安装地址解析失败");
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->server, c.server);
    EXPECT_EQ(r->token, c.token);
  }
}

// Feedback goes to an HTTPS fake that the service trusts through CURL_CA_BUNDLE.
class FeedbackTest : public SettingTest {
 protected:
  void SetUp() override {
    SettingTest::SetUp();
    log_ = dir() / "dastrin.log";
    std::string lines;
    for (int i = 1; i <= 150; ++i) lines += "line " + std::to_string(i) + "\n";
    testsupport::WriteBytes(log_, lines);
    // Runs on the server's side while the test thread waits, hence the lock around what the test
    // reads later. status_ is read per request, so a test sets it before Send.
    fake_.srv().Post("/feedback", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu_);
      posted_ = req.params;
      type_ = req.get_header_value("Content-Type");
      res.status = status_;
      res.set_content("ok", "text/plain");
    });
    fake_.Start();
  }
  // Builds a new service for each call because the host is fixed at construction. The space and
  // ampersand in the message and the non-ASCII user would not arrive intact from a form sent
  // without encoding.
  common::Result<drpc::EmptyResponse> Send(const std::string& host) {
    auto svc = Service(host);
    drpc::FeedbackInfos req;
    req.set_user("张三");
    req.set_msg("it & works");
    req.set_access_page("/settings");
    return svc.Feedback(ctx, req);
  }

  testsupport::HttpsServer fake_{dir() / "tls"};
  testsupport::ScopedEnv bundle_{"CURL_CA_BUNDLE", (dir() / "tls" / "ca.pem").string()};
  std::mutex mu_;
  std::multimap<std::string, std::string> posted_;
  std::string type_;
  int status_ = 200;
};

TEST_F(FeedbackTest, PostsTheFormAndTheLogTail) {
  ASSERT_TRUE(Send(fake_.host_port()));
  std::lock_guard lock(mu_);
  EXPECT_EQ(type_, "application/x-www-form-urlencoded");
  EXPECT_EQ(posted_.find("user")->second, "张三");
  EXPECT_EQ(posted_.find("message")->second, "it & works");
  EXPECT_EQ(posted_.find("access_page")->second, "/settings");
  const std::string logs = posted_.find("user_logs")->second;
  EXPECT_EQ(logs.substr(0, 8), "line 51\n");
  EXPECT_EQ(logs.substr(logs.size() - 9), "line 150\n");
  EXPECT_EQ(AuditRows(), "【反馈】提交反馈日志(张三)");
}

TEST_F(FeedbackTest, FailuresAreReportedAndNotAudited) {
  struct Case {
    const char* what;
    std::string host;
    int status;
    std::string error;
  };
  const Case cases[] = {
      {"answer 500", fake_.host_port(), 500, "fail to submit the feedback: 500 Internal Server Error"},
      {"answer 302", fake_.host_port(), 302, "fail to submit the feedback: 302 Found"},
      {"nobody listening", "127.0.0.1:1", 200, "fail to submit the feedback: "},
      {"no host set", "", 200, "fail to submit the feedback: no feedback endpoint is set (DASTRIN_FEEDBACK_HOST)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    status_ = c.status;
    auto r = Send(c.host);
    ASSERT_FALSE(r);
    // Compared as a prefix, since for a refused connection the table stops at the colon and leaves
    // out the transport's own wording.
    EXPECT_EQ(r.error().Message().substr(0, c.error.size()), c.error);
  }
  // A server whose certificate is not trusted is not talked to.
  testsupport::ScopedEnv untrusted("CURL_CA_BUNDLE", "");
  status_ = 200;
  EXPECT_FALSE(Send(fake_.host_port()));
  // The four calls of the table and the untrusted one have failed by now, and none may have left a
  // row.
  EXPECT_EQ(AuditRows(), "");
}

}  // namespace

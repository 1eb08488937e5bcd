// The management operations end to end: the built dastrin, called by the independent Python client
// (tools/dastrin-call --calls on Debian's python3-grpcio); what it changes read back with sqlite3,
// xmllint, openssl and winplat-admin; tsa-stub for the speed test; an HTTPS fake in this process for feedback.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "dastrin/foundation/config.h"
#include "tests/support/dastrin_home.h"
#include "tests/support/http_server.h"
#include "tests/support/local_api.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::ApiCall;
using testsupport::ApiOutcome;
using testsupport::StubProcess;

// A tool's answer without its final line feed.
std::string Tool(const std::vector<std::string>& argv, const std::vector<std::pair<std::string, std::string>>& env = {}) {
  // The checks here are non-fatal. A tool that ran but exited non-zero still returns whatever it
  // printed, and one that could not be run gives an empty string, so the caller's own comparison
  // fails as well.
  common::ProcessOptions o;
  for (const auto& [k, v] : env) o.env[k] = v;
  auto r = common::RunProcess(argv, o);
  EXPECT_TRUE(r && r->exit_code == 0) << argv[0] << ": " << (r ? r->err : r.error().Message());
  if (!r) return {};
  std::string out = r->out;
  // Just one line feed goes, so several rows stay separated: "a\nb\n" becomes "a\nb", the form in
  // which the audit log comparisons below spell two rows.
  if (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

// One dastrin of its own (configuration, database, platform root, log file), and calls to it.
class Dastrin {
 public:
  // A second call restarts dastrin on the same home_, so configuration, database and log carry
  // over from the first run.
  void Start(std::vector<std::pair<std::string, std::string>> env = {}) {
    // Let go of the previous run first. The assignment below builds the new process before it
    // releases the old one, so without this line two would share one configuration, database and
    // log.
    proc_.reset();
    auto launch = home_.Start(std::move(env));
    launch.args.insert(launch.args.end(), {"-debug", "-logPath", home_.log().string()});
    // The log doubles as the ready file, so this path and the -logPath argument must stay the
    // same.
    launch.ready_file = home_.log().string();
    proc_ = std::make_unique<StubProcess>("dastrin", launch);
  }
  // Outcomes are read by position, one for each call in the order given. Needs a prior Start(),
  // since proc_ is null until then.
  std::vector<ApiOutcome> Calls(const std::vector<Json>& calls) {
    return testsupport::CallLocalApi(proc_->host_port(), calls);
  }
  // at(0) throws when no outcome came back, which fails the test instead of reading past the end.
  ApiOutcome Call(const std::string& service, const std::string& method, Json request = {}) {
    return Calls({ApiCall(service, method, std::move(request))}).at(0);
  }
  // Reads the database file directly, beside the running dastrin, so a row has to be committed
  // before the call that caused it is answered.
  std::string Sql(const std::string& sql) { return Tool({"sqlite3", "-batch", home_.db().string(), sql}); }
  // Wrap paths in string(...): a missing node then reads as an empty string, while a bare path
  // that matches nothing makes xmllint exit non-zero and trips the check in Tool.
  std::string Xpath(const std::string& expr) { return Tool({"xmllint", "--xpath", expr, home_.config().string()}); }
  // Runs under this home's environment and needs no running dastrin, so a test can fill the
  // certificate store before Start().
  std::string Admin(const std::vector<std::string>& args) {
    std::vector<std::string> argv{testsupport::BinPath("winplat-admin").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    return Tool(argv, home_.Env());
  }
  std::string Log() const { return testsupport::ReadBytes(home_.log()); }
  const testsupport::DastrinHome& home() const { return home_; }

 private:
  // Declared before proc_ so that it is destroyed after it: the process handle goes while its
  // files still exist.
  testsupport::DastrinHome home_;
  std::unique_ptr<StubProcess> proc_;
};

// Inheriting from Dastrin lets the test bodies call Start, Calls, Sql and the rest directly. dir_
// is scratch space for the tests' own files and stubs, apart from dastrin's home.
class ManageE2e : public ::testing::Test, protected Dastrin {
 protected:
  testsupport::TempDir dir_;
};

// Names of the rules as listed, newest first, "*" marking the default.
std::vector<std::string> RuleNames(const ApiOutcome& list) {
  // Keeps the order of the reply, so comparing the result also checks the sorting. A list of B and
  // then the default A gives {"B", "A*"}. A call without a reply throws at at(0).
  std::vector<std::string> out;
  for (const auto& r : list.replies.at(0)["list"])
    out.push_back(r["name"].get<std::string>() + (r["default_rule"].get<bool>() ? "*" : ""));
  return out;
}

TEST_F(ManageE2e, RulesThroughTheClientAndAcrossARestart) {
  Start();
  const std::string rules = "DastrinSignRuleService";
  // `from` goes out as a number and is read back as a name: 3 returns as "Pellion" and 1 as
  // "Local" in the checks below.
  auto add = [&](const std::string& name, bool def, int from) {
    return ApiCall(rules, "AddSignRule", {{"name", name}, {"default_rule", def}, {"from", from},
                                          {"timestamp", "Orvalmark"}, {"skip_trusted", true}});
  };
  // The third add repeats the name A with other values. It has to be refused, leaving the first A
  // with its default mark and its source.
  auto r = Calls({add("A", true, 3), add("B", false, 1), add("A", false, 0), ApiCall(rules, "GetSignRuleList")});
  EXPECT_EQ(r[0].status, "OK");
  EXPECT_EQ(r[1].status, "OK");
  EXPECT_EQ(r[2].status, "UNKNOWN");
  EXPECT_EQ(r[2].details, "规则名称已存在");
  EXPECT_EQ(RuleNames(r[3]), (std::vector<std::string>{"B", "A*"}));
  // These are whole listed entries, ids included. b serves below as the body of the update
  // requests, and its id is used again after the restart.
  Json b = r[3].replies[0]["list"][0], a = r[3].replies[0]["list"][1];
  EXPECT_EQ(a["from"], "Pellion");
  EXPECT_EQ(b["from"], "Local");
  // The configuration holds the source by name, not by the number that was sent, and the flag as
  // "1".
  EXPECT_EQ(Xpath("string(/CONFIG/RULES/RULE[@Name='A']/@For)"), "Pellion");
  EXPECT_EQ(Xpath("string(/CONFIG/RULES/RULE[@Name='A']/@SkipSgined)"), "1");

  // Rename onto A: refused; keep its name and become the default; an unknown id changes nothing.
  Json onto_a = b, keep = b, ghost = b;
  // All three start as copies of B's entry. The first two keep B's id and so address B; ghost gets
  // an id that no rule has.
  onto_a["name"] = "A";
  keep["default_rule"] = true;
  ghost["id"] = "no-such-id";
  ghost["name"] = "Ghost";
  ghost["default_rule"] = false;
  r = Calls({ApiCall(rules, "UpdateSignRule", onto_a), ApiCall(rules, "UpdateSignRule", keep),
             ApiCall(rules, "UpdateSignRule", ghost), ApiCall(rules, "GetSignRuleList")});
  EXPECT_EQ(r[0].details, "规则名称已存在");
  // A rule's own unchanged name does not count as a duplicate; otherwise no rule could be edited
  // without renaming it.
  EXPECT_EQ(r[1].status, "OK");
  EXPECT_EQ(r[2].status, "OK");
  // There is one default at a time: B gaining the mark took it from A. No Ghost appears although
  // its update was answered OK, so an update does not create a rule.
  EXPECT_EQ(RuleNames(r[3]), (std::vector<std::string>{"B*", "A"}));

  // The file is what the next start reads.
  Start();
  // B's id was read before the restart, so this deletion works only if ids are stored and not
  // handed out anew at each start.
  r = Calls({ApiCall(rules, "GetSignRuleList"), ApiCall(rules, "DeleteSignRule", {{"rule_id", b["id"]}}),
             ApiCall(rules, "DeleteSignRule", {{"rule_id", "no-such-id"}}), ApiCall(rules, "GetSignRuleList")});
  EXPECT_EQ(RuleNames(r[0]), (std::vector<std::string>{"B*", "A"}));
  EXPECT_EQ(r[2].status, "OK");
  // Deleting the default rule passes the mark to the one that remains, and deleting an unknown id
  // removes nothing.
  EXPECT_EQ(RuleNames(r[3]), std::vector<std::string>{"A*"});
  // Rows from both runs are counted. Four fits the two adds, B's update and B's deletion, with
  // none for the refused calls or the unknown ids.
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE log LIKE '【签名规则】%';"), "4");
}

TEST_F(ManageE2e, SpeedTestAgainstTsaStub) {
  StubProcess tsa("tsa-stub", dir_ / "tsa");
  Start();
  // One string carries both addresses, separated by a comma, authenticode first and rfc3161
  // second. The reply has a field for each.
  const std::string pair = tsa.url() + "/authenticode," + tsa.url() + "/rfc3161";
  auto r = Call("DastrinSignRuleService", "TimestampSpeedTest", {{"timestamp", pair}});
  ASSERT_EQ(r.status, "OK") << r.details;
  // regex_match must cover the whole text, so exactly two decimals are required: "耗时：12.34ms"
  // passes, "耗时：12.3ms" does not.
  const std::regex time(R"(耗时：\d+\.\d{2}ms)");
  EXPECT_TRUE(std::regex_match(r.replies[0]["rfc3161"].get<std::string>(), time)) << r.replies[0];
  EXPECT_TRUE(std::regex_match(r.replies[0]["authenticode"].get<std::string>(), time)) << r.replies[0];

  // Written into the directory of the stub that is already running, after the good measurement, so
  // both measurements use the same process and addresses.
  testsupport::WriteBytes(dir_ / "tsa" / "tsa-fault", "slow\n");
  const auto start = std::chrono::steady_clock::now();
  r = Call("DastrinSignRuleService", "TimestampSpeedTest", {{"timestamp", pair}});
  const auto took = std::chrono::steady_clock::now() - start;
  // A timestamp server that does not answer in time is a result, not a failed call: the status
  // stays OK and each field carries the failure text.
  ASSERT_EQ(r.status, "OK");
  EXPECT_EQ(r.replies[0]["rfc3161"], "测速失败！");
  EXPECT_EQ(r.replies[0]["authenticode"], "测速失败！");
  // If each address uses up its 5 s, two in a row would take 10 s and miss this bound, so the two
  // measurements have to overlap.
  EXPECT_LT(took, std::chrono::seconds(9));  // about 5 s, plus the client's own start
}

TEST_F(ManageE2e, AuditPagesLanguageAndEnglishFailures) {
  Start();
  std::vector<Json> calls;
  // Seven address changes, h0:1 to h6:1, leave seven audit rows. In pages of three that makes 3, 3
  // and 1, so the last page is a partial one.
  for (int i = 0; i < 7; ++i)
    calls.push_back(ApiCall("DastrinSettingService", "SetMirelleServer", {{"addr", "h" + std::to_string(i) + ":1"}}));
  for (int page = 1; page <= 3; ++page)
    calls.push_back(ApiCall("DastrinSettingService", "GetAuditLogs", {{"page", {{"page", page}, {"pagesize", 3}}}, {"key", "地址"}}));
  auto r = Calls(calls);
  std::vector<std::string> paged;
  for (int page = 0; page < 3; ++page) {
    // The seven setter outcomes come first, so page 1 is r[7] and page 3 is r[9].
    const auto& reply = r[7 + page].replies.at(0);
    // count is the number of all matching rows, not the length of this page: it has to be 7 on the
    // last page too, which lists a single row.
    EXPECT_EQ(std::to_string(reply["count"].get<int>()), Sql("SELECT count(*) FROM audit_logs WHERE log LIKE '%地址%';"));
    for (const auto& l : reply["list"]) paged.push_back(l["log"]);
  }
  std::string newest_first;
  for (const auto& p : paged) newest_first += (newest_first.empty() ? "" : "\n") + p;
  // Joined together, the pages must equal the whole table from newest to oldest. A row repeated or
  // skipped at a page border, or sorted differently, would show here.
  EXPECT_EQ(newest_first, Sql("SELECT log FROM audit_logs ORDER BY id DESC;"));
  EXPECT_EQ(paged.size(), 7u);

  // In English: the language is kept, and a refusal reads English.
  r = Calls({ApiCall("DastrinSettingService", "SetLanguage", {{"lang", "en"}}),
             ApiCall("DastrinSettingService", "GetLanguage"),
             ApiCall("DastrinCertService", "DeleteCert", {{"from", "All"}, {"cert_hash", "00"}}),
             ApiCall("DastrinSignRuleService", "TimestampSpeedTest", {{"timestamp", ""}})});
  EXPECT_EQ(r[1].replies.at(0)["lang"], "en");
  EXPECT_EQ(r[2].status, "UNKNOWN");
  EXPECT_EQ(r[2].details, "The certificate could not be obtained or has been deleted, try to refresh");
  // The English wording is left open for this refusal; only the Chinese term must be gone.
  EXPECT_EQ(r[3].details.find("时间戳"), std::string::npos) << r[3].details;
  EXPECT_EQ(Xpath("string(/CONFIG/LANGUAGE)"), "en");
}

TEST_F(ManageE2e, CertificatesImportListExportDelete) {
  auto pki = testpki::Make();
  pki.WriteTo(dir_ / "pki");
  // The bundle is made by openssl with its own password, different from the one used for the
  // export below, so mixing up the two would show.
  Tool({"openssl", "pkcs12", "-export", "-in", (dir_ / "pki" / "leaf.pem").string(), "-inkey",
        (dir_ / "pki" / "leaf.key").string(), "-passout", "pass:in-pw", "-out", (dir_ / "leaf.pfx").string()});
  // Worked out from the certificate itself, independently of dastrin, and then used both as the
  // key for export and deletion and as the expected hash in the list.
  const std::string hash = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
  Start();
  const std::string certs = "DastrinCertService";
  // Nothing configured: the stream without a refresh is exactly three messages.
  auto r = Calls({ApiCall(certs, "GetCertListASYNC", {{"from", "All"}}),
                  ApiCall(certs, "ImportCert", {{"method", "PFXFILE"}, {"cert_file", (dir_ / "leaf.pfx").string()},
                                                {"password", "in-pw"}}),
                  ApiCall(certs, "GetCertList", {{"from", "Local"}, {"refresh", true}}),
                  ApiCall(certs, "ExportCert", {{"format", "PFX"}, {"cert_hash", hash},
                                                {"cert_file_name", (dir_ / "out.pfx").string()}, {"password", "out-pw"}}),
                  ApiCall(certs, "DeleteCert", {{"from", "Local"}, {"cert_hash", hash}}),
                  ApiCall(certs, "GetCertList", {{"from", "Local"}, {"refresh", true}}),
                  ApiCall(certs, "ImportCert", {{"method", "PEMFILE"}, {"cert_file", (dir_ / "pki" / "leaf.pem").string()},
                                                {"key_file", (dir_ / "pki" / "leaf.key").string()}}),
                  ApiCall(certs, "InstallTestCert"),
                  ApiCall(certs, "GetCertList", {{"from", "Local"}, {"refresh", true}})});
  // Positions in r: 0 stream, 1 PFX import, 2 list, 3 export, 4 delete, 5 list, 6 PEM import, 7
  // test certificates, 8 list. The order matters, as the export needs the imported certificate and
  // the deletion must follow the export.
  ASSERT_EQ(r[0].replies.size(), 3u);
  EXPECT_EQ(r[0].replies[0]["async_status"], "正在获取本地证书...");
  EXPECT_EQ(r[0].replies[1]["async_status"], "本地证书获取成功！");
  EXPECT_EQ(r[0].replies[2]["async_status"], "全部证书加载完成。");
  for (size_t i : {1u, 3u, 4u, 6u, 7u}) EXPECT_EQ(r[i].status, "OK") << i << ": " << r[i].details;
  ASSERT_EQ(r[2].replies[0]["list"].size(), 1u);
  EXPECT_EQ(r[2].replies[0]["list"][0]["hash"], hash);
  EXPECT_EQ(r[2].replies[0]["list"][0]["common_name"], "Test Publisher RSA");
  EXPECT_TRUE(r[2].replies[0]["list"][0]["key_exportable"].get<bool>());
  // The store is empty again at this point, so the three certificates in the last list all come
  // from the calls after the deletion.
  EXPECT_TRUE(r[5].replies[0]["list"].empty());
  EXPECT_EQ(r[8].replies[0]["list"].size(), 3u);  // the PEM import and the two test certificates

  // The exported file as openssl reads it.
  auto info = common::RunProcess({"openssl", "pkcs12", "-info", "-in", (dir_ / "out.pfx").string(), "-passin",
                                  "pass:out-pw", "-nodes"},
                                 {.merge_stderr = true});
  ASSERT_TRUE(info);
  EXPECT_EQ(info->exit_code, 0) << info->out;
  EXPECT_NE(info->out.find("subject=C = CN, O = Test Publisher Ltd, CN = Test Publisher RSA"), std::string::npos)
      << info->out;
  // -nodes prints the key unencrypted, which gives this header and not "BEGIN ENCRYPTED PRIVATE
  // KEY". It shows that the export contains the private key and not just the certificate.
  EXPECT_NE(info->out.find("BEGIN PRIVATE KEY"), std::string::npos);
  // The store as the platform's own tool lists it.
  const std::string listed = Admin({"list"});
  EXPECT_NE(listed.find("Test Publisher RSA"), std::string::npos) << listed;
  // Five fits the two imports, the export, the deletion and the test certificates; the listing
  // calls leave no row.
  EXPECT_EQ(Sql("SELECT count(*) FROM audit_logs WHERE log LIKE '【证书管理】%';"), "5");
}

// Feedback reaches the HTTPS fake of this process; dastrin trusts it through CURL_CA_BUNDLE.
TEST_F(ManageE2e, FeedbackToAnHttpsEndpoint) {
  testsupport::HttpsServer fake(dir_ / "tls");
  // Guards user, logs and status, which the handler uses on a server thread while the test body
  // uses them on its own.
  std::mutex mu;
  std::string user, logs;
  int status = 200;
  fake.srv().Post("/feedback", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mu);
    user = req.get_param_value("user");
    logs = req.get_param_value("user_logs");
    res.status = status;
  });
  fake.Start();
  // Address and CA reach dastrin through its environment, so the fake has to be up before dastrin
  // starts.
  Start({{"DASTRIN_FEEDBACK_HOST", fake.host_port()}, {"CURL_CA_BUNDLE", fake.ca().string()}});
  const Json info = {{"user", "李四"}, {"msg", "hello"}, {"access_page", "/rules"}};
  auto ok = Call("DastrinSettingService", "Feedback", info);
  EXPECT_EQ(ok.status, "OK") << ok.details;
  {
    // The lock has to end with this block. Held across the next Call, it would block the handler
    // while the test waits for that handler's answer.
    std::lock_guard lock(mu);
    EXPECT_EQ(user, "李四");
    EXPECT_NE(logs.find("listening on"), std::string::npos) << logs;  // the tail of dastrin's own log
    // Turns the second post into an HTTP failure; the code has to appear in the details of the
    // refusal below.
    status = 500;
  }
  auto refused = Call("DastrinSettingService", "Feedback", info);
  EXPECT_EQ(refused.status, "UNKNOWN");
  EXPECT_NE(refused.details.find("500"), std::string::npos) << refused.details;
  // The query returns the whole table, so a row for the refused second attempt would show up as a
  // second line.
  EXPECT_EQ(Sql("SELECT log FROM audit_logs;"), "【反馈】提交反馈日志(李四)");
}

// A mirelle operator installed through the client: dastrin runs the real talvex install against mirelle-stub,
// over plain HTTP and, for a second user, over HTTPS (the stub's --tls, trusted through CURL_CA_BUNDLE);
// installation URLs that name no server or token, and unknown platforms, are refused before talvex runs.
TEST_F(ManageE2e, MirelleOperatorInstalledByTalvex) {
  StubProcess plain("mirelle-stub", dir_ / "plain");
  StubProcess tls("mirelle-stub", dir_ / "tls", std::vector<std::string>{"--tls"});
  // Both stubs run on this machine; no_proxy keeps a proxy set in the surrounding environment from
  // catching those requests.
  const std::vector<std::pair<std::string, std::string>> env = {
      {"CURL_CA_BUNDLE", (dir_ / "tls" / "root.pem").string()}, {"no_proxy", "127.0.0.1,localhost"}};
  Start(env);
  // The stubs write their tokens into their own directories, so they have to be started before
  // these reads.
  const std::string plain_token = testsupport::ReadLine(dir_ / "plain" / "install-token");
  const std::string tls_token = testsupport::ReadLine(dir_ / "tls" / "install-token");
  // For this platform the token field carries the whole installation URL, and no separate addr is
  // sent.
  auto install = [](const char* platform, const std::string& url) {
    return ApiCall("DastrinSettingService", "InstallOperator", {{"platform", platform}, {"token", url}});
  };
  // With the token added the path has three segments: api, install, token. The HTTPS case further
  // down uses /a/b/ and is accepted too, so the number of segments counts and not their names.
  const std::string base = "http://" + plain.host_port() + "/api/install/";
  const Json server = ApiCall("DastrinSettingService", "GetMirelleServer");
  auto r = Calls({server, install("PUnknown", base + plain_token),
                  install("PMirelle", "http://" + plain.host_port() + "/api/op/install/" + plain_token),
                  install("PMirelle", base), install("PMirelle", base + "not-the-token"),
                  install("PMirelle", base + plain_token), server});
  EXPECT_EQ(r[0].replies.at(0)["addr"], "尚未设置地址");
  EXPECT_EQ(r[1].details, "未知平台签名");
  EXPECT_EQ(r[2].details, "安装地址解析失败");  // four segments
  EXPECT_EQ(r[3].details, "安装地址解析失败");  // no token
  EXPECT_EQ(r[4].details, "操作员安装失败");    // the platform refused the token
  // The good URL comes last, so this also shows that the four refusals before it left nothing
  // behind that blocks an installation.
  ASSERT_EQ(r[5].status, "OK") << r[5].details << Log();

  // The entry names the operator the stub issued, found in the store by the word talvex's issuer holds.
  const Json op = Json::parse(testsupport::ReadBytes(dir_ / "plain" / "operators.json")).back();
  const Json& entry = r[6].replies.at(0);
  EXPECT_EQ(entry["addr"], plain.host_port());
  EXPECT_EQ(entry["operator_hash"], op["sha1"]);
  EXPECT_EQ(entry["operator"], op["name"]);
  EXPECT_EQ(Xpath("string(/CONFIG/SERVERS/Server[@Name='Mirelle']/@Operator)"), op["sha1"].get<std::string>());
  const std::string listed = Admin({"list"});
  EXPECT_NE(listed.find(op["sha1"].get<std::string>()), std::string::npos) << listed;
  // Five installations were asked for and one row is expected: the refused ones leave no trace in
  // the audit log.
  EXPECT_EQ(Sql("SELECT log FROM audit_logs;"), "【设置】安装远程操作员" + op["name"].get<std::string>());
  // dastrin runs with -debug here, so the token has to stay out of the detailed log as well.
  EXPECT_EQ(Log().find(plain_token), std::string::npos) << Log();

  // https stays https: the entry keeps the scheme and talvex reached the TLS stub.
  Dastrin other;
  // A second home with its own configuration and store, so nothing from the plain HTTP
  // installation can satisfy the checks that follow.
  other.Start(env);
  auto t = other.Calls({install("PMirelle", "https://" + tls.host_port() + "/a/b/" + tls_token), server});
  ASSERT_EQ(t[0].status, "OK") << t[0].details << other.Log();
  const Json tls_op = Json::parse(testsupport::ReadBytes(dir_ / "tls" / "operators.json")).back();
  EXPECT_EQ(t[1].replies.at(0)["addr"], "https://" + tls.host_port());
  EXPECT_EQ(t[1].replies.at(0)["operator_hash"], tls_op["sha1"]);
  EXPECT_EQ(other.Log().find(tls_token), std::string::npos) << other.Log();
}

// The user's name as an operator request carries it: the passwd full name, else the login (getent's view).
std::string UserName() {
  const std::string line = Tool({"getent", "passwd", std::to_string(::getuid())});
  std::vector<std::string> f;
  // Splits at each colon and keeps empty fields, so the positions stay fixed: 0 is the login and 4
  // the full-name field. For the last field colon is npos, and substr cuts the oversized length to
  // what is left.
  for (size_t at = 0;;) {
    size_t colon = line.find(':', at);
    f.push_back(line.substr(at, colon - at));
    if (colon == std::string::npos) break;
    at = colon + 1;
  }
  // Also covers a getent call that failed, where Tool returned an empty line and the split gave a
  // single empty field.
  if (f.size() < 5) return {};
  // The field may hold more after a comma: "Full Name,Room 1" gives "Full Name". Without a comma
  // the whole field is taken.
  const std::string full = f[4].substr(0, f[4].find(','));
  // A name of nothing but blanks counts as missing: "u:x:1000:1000::/home/u:/bin/sh" gives "u".
  return full.find_first_not_of(" \t") == std::string::npos ? f[0] : full;
}

// pellion through the client: an operator installed from pellion-stub, a local certificate shared by one
// user's dastrin and redeemed, listed and deleted by another's; no token ever in a log.
class PellionE2e : public ::testing::Test {
 protected:
  // Starting the stub comes first, because the token is read from a file in its directory.
  void SetUp() override {
    stub_ = std::make_unique<StubProcess>("pellion-stub", dir_ / "stub", std::vector<std::string>{"--hold-ms", "200"});
    token_ = testsupport::ReadLine(state() / "install-token");
  }
  fs::path state() const { return dir_ / "stub"; }
  std::string Line(const std::string& file) const { return testsupport::ReadLine(state() / file); }
  // A call without a reply gives an empty string, so the comparison reports a mismatch instead of
  // the test breaking off. When there is a reply, the field must be in it.
  static std::string ValueOf(const ApiOutcome& o, const char* field) {
    return o.replies.empty() ? std::string() : o.replies[0][field].get<std::string>();
  }
  static std::vector<std::string> Hashes(const ApiOutcome& list) {
    std::vector<std::string> out;
    for (const auto& c : list.replies.at(0)["list"]) out.push_back(c["hash"]);
    return out;
  }
  // Here the server address and the token travel in separate fields, unlike the single URL of a
  // mirelle installation.
  Json Install(const std::string& token) {
    return ApiCall("DastrinSettingService", "InstallOperator",
                   {{"platform", "PPellion"}, {"addr", stub_->host_port()}, {"token", token}});
  }

  testsupport::TempDir dir_;
  std::unique_ptr<StubProcess> stub_;
  std::string token_;
};

TEST_F(PellionE2e, OperatorInstalledFromTheServer) {
  Dastrin d;
  d.Start();
  // The refused token goes before the good one, so the checks after it also show that a failed
  // attempt does not stand in the way of the next.
  auto r = d.Calls({ApiCall("DastrinSettingService", "GetPellionServer"), Install("not-the-token"), Install(token_),
                    ApiCall("DastrinSettingService", "GetPellionServer"),
                    ApiCall("DastrinCertService", "GetCertList", {{"from", "Pellion"}, {"refresh", true}})});
  EXPECT_EQ(ValueOf(r[0], "addr"), "尚未设置地址");
  EXPECT_EQ(r[1].status, "UNKNOWN");
  EXPECT_EQ(r[1].details, " invalid install token");
  ASSERT_EQ(r[2].status, "OK") << r[2].details;
  // The hash dastrin reports is then looked up in the certificate store, among the certificates
  // the stub issued and in the configuration file; all of them have to agree.
  const std::string op = ValueOf(r[3], "operator_hash");
  EXPECT_EQ(ValueOf(r[3], "addr"), stub_->host_port());
  EXPECT_EQ(ValueOf(r[3], "operator"), UserName());
  EXPECT_EQ(Hashes(r[4]), std::vector<std::string>{Line("signer.sha1")});  // the server's own certificate

  // The certificate in the store, issued by the server's operator CA, its key not exportable; the entry in
  // the configuration file; the server saw both installations.
  const std::string listed = d.Admin({"list"});
  // The position is kept so that "not exportable" is searched from this entry on; a match earlier
  // in the listing does not count.
  const auto at = listed.find(op);
  ASSERT_NE(at, std::string::npos) << listed;
  EXPECT_NE(listed.find("not exportable", at), std::string::npos) << listed;
  EXPECT_TRUE(fs::exists(state() / "operators" / (op + ".pem")));
  EXPECT_EQ(d.Xpath("string(/CONFIG/SERVERS/Server[@Name='Pellion']/@Addr)"), stub_->host_port());
  EXPECT_EQ(d.Xpath("string(/CONFIG/SERVERS/Server[@Name='Pellion']/@Operator)"), op);
  // The refused attempt counts too: the server decides about the token, so both requests have to
  // reach it.
  EXPECT_EQ(testsupport::RequestCounts(state()).at("InstallOperator"), 2);
  EXPECT_EQ(d.Sql("SELECT log FROM audit_logs;"), "【设置】安装Pellion操作员" + UserName());
  EXPECT_EQ(d.Log().find(token_), std::string::npos);
}

TEST_F(PellionE2e, ShareRedeemListAndDelete) {
  // The owner: the certificate to share in its store; sharing needs an operator first.
  Dastrin owner;
  // Imported before dastrin starts, straight into the store of this home.
  owner.Admin({"import", (state() / "shared.p12").string(), "--password-file", (state() / "shared.pass").string()});
  owner.Start();
  const std::string shared = Line("shared.sha1");
  // The requester: the server's ready operator, its entry seeded into the configuration.
  Dastrin requester;
  requester.Admin({"import", (state() / "operator.p12").string(), "--password-file", (state() / "operator.pass").string()});
  {
    // Written with dastrin's own configuration class and before Start(), because dastrin reads the
    // file when it starts. The entry consists of name, address and operator hash, which spares
    // this user an installation.
    dastrin::config::Store st;
    ASSERT_TRUE(st.Load(requester.home().config()));
    ASSERT_TRUE(st.SetServerConfig({"Pellion", stub_->host_port(), Line("operator.sha1")}));
  }
  requester.Start();
  const std::string requester_name = Tool({"openssl", "x509", "-noout", "-subject", "-nameopt", "multiline", "-in",
                                           (state() / "operators" / (Line("operator.sha1") + ".pem")).string()});
  // The multiline form prints a line like "commonName                = Some Name". Adding 10 skips
  // the word commonName, and the next line skips "= ". cn then runs to the end of the output, so
  // commonName has to be the subject's last line.
  const std::string name = requester_name.substr(requester_name.find("commonName") + 10);
  const std::string cn = name.substr(name.find('=') + 2);

  const Json share = {{"cert_hash", shared}, {"share_to", cn}, {"valid_month", 3}};
  // The same share request is sent before and after the installation, so the operator is the only
  // difference between the refusal and the success.
  auto r = owner.Calls({ApiCall("DastrinCertService", "ShareCert", share), Install(token_),
                        ApiCall("DastrinCertService", "ShareCert", share)});
  EXPECT_EQ(r[0].details, "请先安装操作员");
  ASSERT_EQ(r[1].status, "OK") << r[1].details;
  ASSERT_EQ(r[2].status, "OK") << r[2].details;
  const std::string token = ValueOf(r[2], "token");
  ASSERT_FALSE(token.empty());

  // All five run in order as one user: redeem, redeem again, list, delete, list. The second
  // redemption must not disturb the certificate gained by the first.
  auto q = requester.Calls({ApiCall("DastrinCertService", "InstallShareCert", {{"token", token}}),
                            ApiCall("DastrinCertService", "InstallShareCert", {{"token", token}}),
                            ApiCall("DastrinCertService", "GetCertList", {{"from", "Share"}, {"refresh", true}}),
                            ApiCall("DastrinCertService", "DeleteCert", {{"from", "Share"}, {"cert_hash", shared}}),
                            ApiCall("DastrinCertService", "GetCertList", {{"from", "Share"}, {"refresh", true}})});
  EXPECT_EQ(q[0].status, "OK") << q[0].details;
  EXPECT_EQ(q[1].status, "UNKNOWN");  // a token is redeemed once
  // rfind with position 0 tests for a prefix; what follows the colon is left open.
  EXPECT_EQ(q[1].details.rfind("共享证书安装失败: ", 0), 0u) << q[1].details;
  EXPECT_EQ(Hashes(q[2]), std::vector<std::string>{shared});
  EXPECT_EQ(q[3].status, "OK") << q[3].details;
  EXPECT_TRUE(Hashes(q[4]).empty());
  const auto counts = testsupport::RequestCounts(state());
  // Two share calls were made but one arrived: without an operator dastrin refuses on its own,
  // before asking the server.
  EXPECT_EQ(counts.at("ShareCert"), 1);
  // Two fits the two redemptions, the second of which was refused by its answer and not held back
  // locally.
  EXPECT_EQ(counts.at("UnionOperator"), 2);
  EXPECT_EQ(counts.at("DelCerts"), 1);
  // Two rows, oldest first: the installation and the successful share. The share refused for want
  // of an operator is not recorded.
  EXPECT_EQ(owner.Sql("SELECT log FROM audit_logs ORDER BY id;"),
            "【设置】安装Pellion操作员" + UserName() + "\n【证书管理】向" + cn + "共享证书Shared Test Publisher");
  // Both tokens are searched for in both logs, the share token and the installation token alike.
  for (const auto* d : {&owner, &requester}) {
    EXPECT_EQ(d->Log().find(token), std::string::npos);
    EXPECT_EQ(d->Log().find(token_), std::string::npos);
  }

  // Without an operator, a redeemed token installs one first.
  Dastrin fresh;
  fresh.Start();
  // The token sent here is the installation token, not a share token, and addr comes along because
  // this home has no server configured. The owner has already installed with the same token, so
  // the stub accepts it more than once.
  auto f = fresh.Calls({ApiCall("DastrinCertService", "InstallShareCert", {{"token", token_}, {"addr", stub_->host_port()}}),
                        ApiCall("DastrinSettingService", "GetPellionServer")});
  EXPECT_EQ(f[0].status, "OK") << f[0].details;
  EXPECT_EQ(ValueOf(f[1], "addr"), stub_->host_port());
  EXPECT_EQ(ValueOf(f[1], "operator"), UserName());
}

}  // namespace

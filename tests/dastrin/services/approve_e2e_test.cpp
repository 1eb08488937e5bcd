// Signing with a shared certificate, end to end: the requester is talvex pellion with its own store (A), the
// certificate's owner is a dastrin process with another store (B) whose command poller answers pellion-stub,
// and the owner's user interface is an independent client on the ApproveSign stream (Debian's gRPC for
// Python, tools/dastrin-call --calls). What the owner decides reaches the requester; approved files
// verify with osslsigncode; the audit rows are read with the sqlite3 program. Durations are shortened through
// DASTRIN_POLLER_TIMES.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/process.h"
#include "dastrin/foundation/config.h"
#include "tests/support/dastrin_home.h"
#include "tests/support/local_api.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/talvex/command/talvex_run.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Json = nlohmann::json;
using Steady = std::chrono::steady_clock;
using testsupport::ReadLine;
using testsupport::StubProcess;

const std::string kTalvexFailed = "request pellion-server signing failed";

std::string Source() {
  const char* dir = std::getenv("SUITE_SOURCE_DIR");
  return dir ? dir : SUITE_SOURCE_DIR_DEFAULT;
}

// What the user interface's client saw on one ApproveSign call.
struct UiOutcome {
  std::string status, details;
  std::vector<Json> requests;  // {msg_id, msg, approve, skip_next_interval}
};

// dastrin's log line once a new interface is on the approval stream (requests go to it from then on).
const std::string kStreamOpen = "services: approval stream open";

// An interface opened by the test. One waiting for a file ("until_file") gets it at the latest when this goes
// away, so that a test stopped early by a failed assertion does not wait for the client's deadline.
class OpenedUi {
 public:
  OpenedUi(std::future<UiOutcome> call, std::string until) : call_(std::move(call)), until_(std::move(until)) {}
  OpenedUi(OpenedUi&&) = default;
  ~OpenedUi() {
    if (!until_.empty() && call_.valid()) testsupport::WriteBytes(until_, "");
  }
  UiOutcome get() { return call_.get(); }

 private:
  std::future<UiOutcome> call_;
  std::string until_;
};

// Lines of `text` holding `what`.
int Count(const std::string& text, const std::string& what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

class ApprovalRoadTest : public ::testing::Test {
 protected:
  // pellion-stub; the requester's store A with the stub's operator; the owner's store B with operator2 and
  // the certificate operator2 shares with the requester; dastrin as operator2 with `times`.
  void Start(const std::string& times) {
    pellion_ = std::make_unique<StubProcess>("pellion-stub", state_, std::vector<std::string>{"--hold-ms", "200"});
    requester_ = ReadLine(state_ / "operator.sha1");
    owner_ = ReadLine(state_ / "operator2.sha1");
    shared_ = ReadLine(state_ / "shared.sha1");
    Import(store_a_, "operator");
    Import(home_.winplat(), "operator2");
    Import(home_.winplat(), "shared");
    Py({"share", "--owner", "operator2", "--to", "operator", "--credential", "shared"});
    dastrin::config::Store st;
    ASSERT_TRUE(st.Load(home_.config()).has_value());
    ASSERT_TRUE(st.SetServerConfig({"Pellion", pellion_->host_port(), owner_}).has_value());
    dastrin_ = std::make_unique<StubProcess>(
        "dastrin", home_.Start({{"DASTRIN_POLLER_TIMES", times}, {"no_proxy", "127.0.0.1,localhost"}}));
  }

  // dastrin ends cleanly on SIGTERM (under ThreadSanitizer: without a report, which would end it at once).
  void TearDown() override {
    if (dastrin_) {
      EXPECT_EQ(dastrin_->Stop(SIGTERM), 0) << dastrin_->Output();
    }
  }

  void Import(const fs::path& root, const std::string& stem) {
    common::ProcessOptions o;
    o.env["WINPLAT_ROOT"] = root.string();
    auto r = common::RunProcess({testsupport::BinPath("winplat-admin").string(), "import",
                                 (state_ / (stem + ".p12")).string(), "--password-file",
                                 (state_ / (stem + ".pass")).string()},
                                o);
    ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().Message());
  }

  // tests/support/pellion_client.py against the stub; its standard output.
  std::string Py(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"/usr/bin/python3", "-s", "-B", Source() + "/tests/support/pellion_client.py",
                                  args[0], "--proto", Source() + "/proto", "--server", pellion_->host_port(),
                                  "--state", state_.string()};
    argv.insert(argv.end(), args.begin() + 1, args.end());
    common::ProcessOptions o;
    o.timeout = 60s;
    auto r = common::RunProcess(argv, o);
    if (!r || r->exit_code != 0)
      throw std::runtime_error("pellion_client.py " + args[0] + ": " + (r ? r->out + r->err : r.error().Message()));
    return r->out;
  }

  // One ApproveSign call of the user interface (see tools/dastrin-call for `call`'s fields). The client's
  // own deadline stays below `harness`, so a call that waits in vain reports what it saw.
  UiOutcome Ui(Json call, std::chrono::seconds harness = 120s) const {
    call["service"] = "DastrinSignService";
    call["method"] = "ApproveSign";
    auto r = testsupport::CallLocalApi(dastrin_->host_port(), {call}, harness).at(0);
    return {r.status, r.details, r.replies};
  }
  // An interface on its way, returned once dastrin has it on the stream (its log line), so requests made
  // afterwards may go to it.
  OpenedUi OpenUi(Json call) const {
    const int before = Count(Log(), kStreamOpen);
    auto ui = std::async(std::launch::async, [this, call] { return Ui(call); });
    const auto end = Steady::now() + 60s;
    while (Count(Log(), kStreamOpen) == before && Steady::now() < end &&
           ui.wait_for(20ms) != std::future_status::ready) {
    }
    EXPECT_GT(Count(Log(), kStreamOpen), before) << "the interface is not on the stream\n" << Log();
    return OpenedUi(std::move(ui), call.value("until_file", std::string()));
  }
  // A file for "until_file", and the step that makes it: the interfaces waiting on it close their side.
  std::string UntilFile(const std::string& name) const { return (dir_ / ("close-" + name)).string(); }
  void Close(const std::string& name) const { testsupport::WriteBytes(UntilFile(name), ""); }

  // talvex pellion with store A, as `op`, with the shared certificate (or `cert`).
  talvextest::Run Request(const std::string& name, const std::string& op = "", const std::string& cert = "") {
    const fs::path in = dir_ / (name + ".exe");
    auto pe = testpe::MakePe(true, 300);
    testsupport::WriteBytes(in, std::string(pe.begin(), pe.end()));
    return talvextest::RunTalvex(store_a_,
                                 {"pellion", "-i", in.string(), "-o", Out(name).string(), "-s",
                                  pellion_->host_port(), "-u", op.empty() ? requester_ : op, "--cert_hash",
                                  cert.empty() ? shared_ : cert,
                                  "--cert_from", "share"},
                                 "en_US.UTF-8", false, {{"TALVEX_PELLION_TIMEOUT", "60"}});
  }
  fs::path Out(const std::string& name) const { return dir_ / (name + "-signed.exe"); }

  testsign::Verdict Verify(const std::string& name, const fs::path& root = {}) {
    const fs::path ca = root.empty() ? state_ / "root.pem" : root;
    return testsign::VerifyWith(Out(name), ca, ca);
  }

  // The audit rows, oldest first, as the sqlite3 program reads them.
  std::vector<std::string> Audit() const {
    auto r = common::RunProcess({"sqlite3", "-batch", home_.db().string(), "select log from audit_logs order by id;"});
    EXPECT_TRUE(r && r->exit_code == 0);
    std::vector<std::string> rows;
    std::string line;
    for (char c : r ? r->out : std::string()) {
      if (c != '\n') {
        line += c;
        continue;
      }
      rows.push_back(line);
      line.clear();
    }
    return rows;
  }

  std::string Log() const { return dastrin_->Output(); }

  testsupport::TempDir dir_;
  fs::path state_ = dir_ / "pellion";
  fs::path store_a_ = dir_ / "store-a";
  testsupport::DastrinHome home_;
  std::unique_ptr<StubProcess> pellion_;
  std::unique_ptr<StubProcess> dastrin_;
  std::string requester_, owner_, shared_;
};

// The owner refuses, approves and asks to skip, is not asked again while that lasts, is asked again once it
// ran out, and does not answer.
TEST_F(ApprovalRoadTest, OwnersDecisionsReachTheRequester) {
  Start("approve=4s,remember=12s,retry=200ms,max_retry=1s,empty_gap=100ms,call=5s");
  const std::string who = "Pellion Operator";  // the requester's name as the stub names its ready operators
  const std::string prompt_start = "请求签名！ (文件:";

  // Refused: talvex fails with the reason, nothing is written.
  {
    auto ui = OpenUi({{"answers", Json::array({{{"approve", false}}})}});
    auto r = Request("refused");
    auto u = ui.get();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(kTalvexFailed), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("The other side did not agree to sign"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Out("refused")));
    ASSERT_EQ(u.requests.size(), 1u);
    const std::string prompt = u.requests[0]["msg"];
    EXPECT_NE(prompt.find(prompt_start + "refused.exe, 算法:sha256)"), std::string::npos) << prompt;
    EXPECT_EQ(Audit(), (std::vector<std::string>{"【共享签名】请求签名(" + prompt + ")",
                                                 "【共享签名】拒绝签名请求(" + prompt + ")"}));
  }

  // Approved with skip: two rows for the answer, and a file osslsigncode verifies. Within the window the next
  // request is signed without a prompt, although the interface is still open.
  Steady::time_point approved;
  {
    auto ui = OpenUi({{"answers", Json::array({{{"approve", true}, {"skip_next_interval", true}}})},
                      {"until_file", UntilFile("approved")}});
    auto r = Request("approved");
    approved = Steady::now();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto again = Request("remembered");
    // The decision came a little before `approved`: a margin for that.
    ASSERT_LT(Steady::now() - approved, 8s) << "too slow to stay inside the shortened window";
    Close("approved");
    auto u = ui.get();
    auto v = Verify("approved");
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, 1) << v.text;
    ASSERT_EQ(u.requests.size(), 1u) << "the remembered request was shown";
    const std::string prompt = u.requests[0]["msg"];
    EXPECT_NE(prompt.find(prompt_start + "approved.exe, 算法:sha256)"), std::string::npos) << prompt;
    const std::string name = prompt.substr(0, prompt.find("请求签名"));
    auto rows = Audit();
    ASSERT_EQ(rows.size(), 5u);
    EXPECT_EQ(rows[2], "【共享签名】请求签名(" + prompt + ")");
    EXPECT_EQ(rows[3], "【共享签名】允许签名请求(" + prompt + ")");
    EXPECT_EQ(rows[4], "【共享签名】15分钟内签名请求免批准( (For: " + name + "))");
    EXPECT_EQ(name.rfind(who, 0), 0u) << name;

    EXPECT_EQ(again.exit_code, 0) << again.out << again.err;
    auto w = Verify("remembered");
    EXPECT_TRUE(w.ok) << w.text;
    EXPECT_EQ(Count(Log(), "接到Pellion批准请求"), 2) << Log();
  }

  // After the window: asked again; no answer ends in the time-out reason.
  std::this_thread::sleep_until(approved + 12s + 200ms);
  {
    auto ui = OpenUi({{"answers", Json::array({{{"silent", true}}})}, {"until_file", UntilFile("unanswered")}});
    const auto start = Steady::now();
    auto r = Request("unanswered");
    const auto took = Steady::now() - start;
    Close("unanswered");
    auto u = ui.get();
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(kTalvexFailed), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Operation timeout"), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(Out("unanswered")));
    EXPECT_GE(took, 4s);
    EXPECT_LT(took, 15s);
    EXPECT_EQ(u.requests.size(), 1u);
    EXPECT_EQ(Count(Log(), "pellion: approve\n"), 1) << Log();
    // Given up: the request is neither answered nor audited later.
    EXPECT_EQ(Audit().size(), 6u);
  }
}

// The owner imported a PFX holding the leaf and its intermediate (both land in MY) and shares it through the
// local API: the share carries the chain, so the requester's signature verifies against the root alone,
// whether or not the owner trusts that root; a chain without its root is logged as such. The second row's PKI
// has the first's names, so MY then holds two intermediates of one name: the chain takes the leaf's issuer.
TEST_F(ApprovalRoadTest, SharedCertificateFromAPfxCarriesItsChain) {
  Start("approve=20s,retry=200ms,max_retry=1s,empty_gap=100ms,call=5s");
  struct Row {
    const char* name;
    bool owner_trusts_root;
  } rows[] = {{"root in the owner's ROOT", true}, {"root unknown to the owner", false}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const auto pki = testpki::Make();
    const fs::path pfx = dir_ / (std::string(row.name) + ".p12"), root = dir_ / (std::string(row.name) + "-root.pem");
    testsupport::WriteBytes(pfx, testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(),
                                                 {pki.intermediate.cert.get()}, "pfx-pass"));
    testsupport::WriteBytes(root, testpki::CertPem(pki.root.cert.get()));
    if (row.owner_trusts_root) {
      common::ProcessOptions o;
      o.env["WINPLAT_ROOT"] = home_.winplat().string();
      auto r = common::RunProcess(
          {testsupport::BinPath("winplat-admin").string(), "add-cert", root.string(), "--store", "ROOT"}, o);
      ASSERT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().Message());
    }
    const std::string leaf = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
    auto api = testsupport::CallLocalApi(
        dastrin_->host_port(),
        {testsupport::ApiCall("DastrinCertService", "ImportCert",
                              {{"method", "PFXFILE"}, {"cert_file", pfx.string()}, {"password", "pfx-pass"}}),
         testsupport::ApiCall("DastrinCertService", "ShareCert",
                              {{"cert_hash", leaf}, {"share_to", "Pellion Operator 1"}, {"valid_month", 1}})});
    ASSERT_EQ(api.at(0).status, "OK") << api.at(0).details;
    ASSERT_EQ(api.at(1).status, "OK") << api.at(1).details << Log();
    Py({"redeem", "--to", "operator", "--token", api.at(1).replies.at(0)["token"].get<std::string>()});

    const std::string name = row.owner_trusts_root ? "trusted" : "untrusted";
    auto ui = OpenUi({{"answers", Json::array({{{"approve", true}}})}});
    auto r = Request(name, "", leaf);
    auto u = ui.get();
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err << Log();
    EXPECT_EQ(u.requests.size(), 1u);
    auto v = Verify(name, root);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(Count(Log(), "core: the chain of shared certificate " + leaf + " does not end in a self-signed"),
              row.owner_trusts_root ? 0 : 1)
        << Log();
  }
}

// A stop text from the server ends the poller; a new operator installation starts a new one.
TEST_F(ApprovalRoadTest, StopTextEndsThePollerAndAnInstallationRestartsIt) {
  Start("retry=100ms,max_retry=200ms,empty_gap=100ms");
  const auto polls = [&] { return testsupport::RequestCounts(state_)["GetCommands"]; };
  const auto wait = [&](const std::function<bool()>& done) {
    for (auto end = Steady::now() + 10s; !done() && Steady::now() < end;) std::this_thread::sleep_for(50ms);
    return done();
  };
  ASSERT_TRUE(wait([&] { return polls() >= 2; })) << "the poller polls the stub";
  testsupport::WriteBytes(state_ / "pellion-fault", "invalid-operator\n");
  ASSERT_TRUE(wait([&] { return Count(Log(), "services: get command exit") == 1; })) << Log();
  EXPECT_EQ(Count(Log(), "services: get command failed rpc error: code = Unknown desc = invalid operator"), 1) << Log();
  const int after = polls();
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(polls(), after);

  testsupport::WriteBytes(state_ / "pellion-fault", "\n");
  auto r = testsupport::CallLocalApi(
      dastrin_->host_port(),
      {testsupport::ApiCall("DastrinSettingService", "InstallOperator",
                            {{"platform", "PPellion"}, {"addr", pellion_->host_port()},
                             {"token", ReadLine(state_ / "install-token")}})});
  ASSERT_EQ(r.at(0).status, "OK") << r.at(0).details;
  EXPECT_TRUE(wait([&] { return polls() >= after + 2; })) << Log();
}

// A stream that closes while its request waits: the request stays pending and another interface answers it.
TEST_F(ApprovalRoadTest, StreamClosedMidRequestLeavesItToAnotherInterface) {
  Start("approve=20s,retry=200ms,max_retry=1s,empty_gap=100ms,call=5s");
  auto request = std::async(std::launch::async, [&] { return Request("handed-over"); });
  auto first = Ui({{"answers", Json::array({{{"close", true}}})}});
  ASSERT_EQ(first.requests.size(), 1u);
  EXPECT_EQ(first.status, "CANCELLED");
  Json answer = first.requests[0];
  answer["approve"] = true;
  // Open until the request has ended, so that a request shown again would reach it.
  auto second_ui = OpenUi({{"send", Json::array({answer})}, {"until_file", UntilFile("second")}});
  auto r = request.get();
  Close("second");
  auto second = second_ui.get();
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_TRUE(Verify("handed-over").ok);
  EXPECT_TRUE(second.requests.empty()) << "a request shown once is not shown again";
  const std::string prompt = answer["msg"];
  EXPECT_EQ(Audit(), (std::vector<std::string>{"【共享签名】请求签名(" + prompt + ")",
                                               "【共享签名】允许签名请求(" + prompt + ")"}));
}

// An interface that is shown nothing and would wait for a first request: its call ends at its own deadline,
// before its caller's, and tells so.
TEST_F(ApprovalRoadTest, AnInterfaceShownNothingEndsBeforeItsCallerGivesUp) {
  Start("approve=20s,retry=200ms,max_retry=1s,empty_gap=100ms,call=5s");
  const auto start = Steady::now();
  auto u = Ui({{"each", {{"approve", true}}}}, 30s);
  EXPECT_EQ(u.status, "DEADLINE_EXCEEDED") << u.details;
  EXPECT_TRUE(u.requests.empty());
  EXPECT_LT(Steady::now() - start, 30s);
  // dastrin ends its side too once it sees the call gone.
  const auto end = Steady::now() + 30s;
  while (Count(Log(), "services: approval stream closed") == 0 && Steady::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(Count(Log(), "services: approval stream closed"), 1) << Log();
}

// Two interfaces at once: every request is shown to exactly one of them.
TEST_F(ApprovalRoadTest, TwoInterfacesGetDifferentRequests) {
  Start("approve=20s,retry=200ms,max_retry=1s,empty_gap=100ms,call=5s");
  // Both on the stream before the requests come; both close once every run has ended, however the
  // requests were split between them (one of them may be shown none).
  const Json call = {{"each", {{"approve", true}}}, {"until_file", UntilFile("two")}};
  auto ui1 = OpenUi(call);
  auto ui2 = OpenUi(call);
  std::vector<std::future<talvextest::Run>> runs;
  for (int i = 0; i < 6; ++i)
    runs.push_back(std::async(std::launch::async, [this, i] { return Request("two-" + std::to_string(i)); }));
  for (int i = 0; i < 6; ++i) {
    auto r = runs[i].get();
    EXPECT_EQ(r.exit_code, 0) << i << r.out << r.err;
    EXPECT_TRUE(Verify("two-" + std::to_string(i)).ok) << i;
  }
  Close("two");
  auto u1 = ui1.get(), u2 = ui2.get();
  std::set<std::string> ids;
  for (const auto* u : {&u1, &u2})
    for (const auto& m : u->requests) EXPECT_TRUE(ids.insert(m["msg_id"].get<std::string>()).second) << m;
  EXPECT_EQ(ids.size(), 6u) << "shown to the interfaces: " << u1.requests.size() << " (" << u1.status << ": "
                            << u1.details << ") and " << u2.requests.size() << " (" << u2.status << ": " << u2.details
                            << ")";
}

// 20 requests of 5 operators installed with the stub's reusable installation token, all at once.
TEST_F(ApprovalRoadTest, TwentyRequestsFromFiveOperators) {
  Start("approve=30s,retry=200ms,max_retry=1s,empty_gap=100ms,call=10s");
  std::vector<std::future<std::string>> installs;
  for (int i = 1; i <= 5; ++i)
    installs.push_back(std::async(std::launch::async,
                                  [this, i] { return Py({"install", "--name", "Requester " + std::to_string(i)}); }));
  std::vector<std::string> ops;
  for (int i = 1; i <= 5; ++i) {
    installs[i - 1].get();
    ops.push_back(ReadLine(state_ / ("Requester " + std::to_string(i) + ".sha1")));
    Import(store_a_, "Requester " + std::to_string(i));
  }
  std::vector<std::future<std::string>> shares;
  for (int i = 1; i <= 5; ++i)
    shares.push_back(std::async(std::launch::async, [this, i] {
      return Py({"share", "--owner", "operator2", "--to", "Requester " + std::to_string(i), "--credential", "shared"});
    }));
  for (auto& s : shares) s.get();
  auto ui = OpenUi({{"each", {{"approve", true}}}, {"until_file", UntilFile("many")}});
  std::vector<std::future<talvextest::Run>> runs;
  for (int i = 0; i < 20; ++i)
    runs.push_back(std::async(std::launch::async, [&, i] { return Request("many-" + std::to_string(i), ops[i % 5]); }));
  for (int i = 0; i < 20; ++i) {
    auto r = runs[i].get();
    EXPECT_EQ(r.exit_code, 0) << i << r.out << r.err;
    auto v = Verify("many-" + std::to_string(i));
    EXPECT_TRUE(v.ok) << i << v.text;
  }
  Close("many");
  auto u = ui.get();
  std::set<std::string> ids;
  std::map<std::string, int> per_requester;
  for (const auto& m : u.requests) {
    ids.insert(m["msg_id"].get<std::string>());
    const std::string msg = m["msg"];
    ++per_requester[msg.substr(0, msg.find(" 请求签名"))];
  }
  EXPECT_EQ(ids.size(), 20u);
  EXPECT_EQ(per_requester, (std::map<std::string, int>{{"Requester 1", 4}, {"Requester 2", 4}, {"Requester 3", 4},
                                                       {"Requester 4", 4}, {"Requester 5", 4}}));
  int asked = 0, permitted = 0;
  for (const auto& row : Audit()) {
    asked += row.starts_with("【共享签名】请求签名(");
    permitted += row.starts_with("【共享签名】允许签名请求(");
  }
  EXPECT_EQ(asked, 20);
  EXPECT_EQ(permitted, 20);
}

}  // namespace

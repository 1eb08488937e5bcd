// The command poller and approval agent against an in-process pellion server that sends any command: what
// each SIGN_START is answered with (a signature checked with the certificate's public key by OpenSSL, or
// the reason), which certificates may sign at all, remembered decisions, commands that are dropped, server
// text in prompts, and the poller's life: stop texts, back-off, the spacing of empty polls, a bound on
// handler tasks, the deadline of SignDone. Durations are shortened; the owner's answers are given on the
// approval queue as the relay gives them.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "common/base64.h"
#include "common/strings.h"
#include "dastrin/foundation/message.h"
#include "dastrin/remote/approval.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/remote/poller.h"
#include "dastrin/services/poller.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "tests/dastrin/remote/fake_pellion.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

using namespace std::chrono_literals;
using remotetest::FakePellion;
using Steady = std::chrono::steady_clock;
namespace remote = dastrin::remote;

// Small keys, self-signed certificates: only the keys' signatures matter here.
testpki::Key KeyOf() { return testpki::GenerateRsa(1024); }

// The owner at the user interface: takes every request from the approval queue and answers it as the
// policy says (none: never answers).
class Owner {
 public:
  struct Answer {
    bool agree;
    double validty;
  };
  using Policy = std::function<std::optional<Answer>(const std::string& prompt)>;

  explicit Owner(Policy policy) : policy_(std::move(policy)), thread_([this] { Loop(); }) {}
  ~Owner() {
    stop_ = true;
    remote::ApproveSignCh().Wake();
    thread_.join();
  }
  std::vector<std::string> Prompts() const {
    std::lock_guard lock(mu_);
    return prompts_;
  }
  std::vector<Steady::time_point> Times() const {
    std::lock_guard lock(mu_);
    return times_;
  }

 private:
  void Loop() {
    while (auto r = remote::ApproveSignCh().Take([this] { return stop_.load(); })) {
      {
        std::lock_guard lock(mu_);
        prompts_.push_back(r->Msg);
        times_.push_back(Steady::now());
      }
      if (auto a = policy_(r->Msg)) r->Answer(a->agree, a->validty);
    }
  }

  Policy policy_;
  mutable std::mutex mu_;
  std::vector<std::string> prompts_;
  std::vector<Steady::time_point> times_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

Owner::Policy Always(bool agree, double validty = 0) {
  return [=](const std::string&) { return Owner::Answer{agree, validty}; };
}

std::string Digest(const std::string& algo, const std::string& data = "content") {
  std::string out(algo == "sha1" ? SHA_DIGEST_LENGTH : SHA256_DIGEST_LENGTH, '\0');
  auto* p = reinterpret_cast<unsigned char*>(out.data());
  if (algo == "sha1") SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), p);
  else SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), p);
  return out;
}

struct Request {
  std::string cert;
  std::string algo = "sha256";
  std::string requester = "Requester A";
  std::string requester_sha1 = "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1";
  std::string file = "app.exe";
  std::string digest;  // empty: the digest of "content" with `algo`
};

::pellion::Command SignStart(const std::string& event, const Request& r) {
  const nlohmann::json package = {{"cert_sha1", r.cert},
                                  {"signature", common::Base64Encode(r.digest.empty() ? Digest(r.algo) : r.digest)},
                                  {"hash_algo", r.algo},
                                  {"file_name", r.file},
                                  {"operator_name", r.requester},
                                  {"operator_sha1", r.requester_sha1}};
  ::pellion::Command c;
  c.set_command(::pellion::SIGN_START);
  c.set_event_id(event);
  c.set_content(package.dump());
  return c;
}

// PKCS#1 v1.5 over `digest` with the certificate's public key.
bool Verifies(X509* cert, const std::string& algo, const std::string& digest, const std::string& sig) {
  EVP_PKEY* pub = X509_get0_pubkey(cert);
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new(pub, nullptr), EVP_PKEY_CTX_free);
  return EVP_PKEY_verify_init(ctx.get()) == 1 && EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), algo == "sha1" ? EVP_sha1() : EVP_sha256()) == 1 &&
         EVP_PKEY_verify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                         reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) == 1;
}

class PollerTest : public ::testing::Test {
 protected:
  PollerTest() : root_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}

  void SetUp() override {
    dastrin::message::SetLangLocalizer("zh");
    dastrin::services::SetCommandPoller(remote::RunGetCommand);
    remote::SetPollerTiming({.retry = 20ms,
                             .max_retry = 160ms,
                             .poll = 2s,
                             .empty_gap = 100ms,
                             .approve = 600ms,
                             .remember = 1500ms,
                             .call = 1s});
      op_key_ = KeyOf();
    op_cert_ = testpki::Issue({"Owner " + std::to_string(++serial_)}, op_key_.get());
    op_ = testpki::Sha1Thumbprint(op_cert_.get());
    Import(op_key_, op_cert_);
    for (const char* name : {"shared", "ended", "unshared", "keyless"}) {
      auto key = KeyOf();
      auto cert = testpki::Issue({std::string("Publisher ") + name, "Test Publisher Ltd", "CN", false, -1, {"codeSigning"}},
                                 key.get());
      certs_[name] = cert;
      if (std::string(name) != "keyless") Import(key, cert);
    }
    // The shares this operator made, as the server lists them.
    ::pellion::GetShareCertsResp shares;
    for (auto [name, end] : {std::pair{"shared", "2999-01-01 00:00:00"}, std::pair{"ended", "2001-01-01 00:00:00"},
                             std::pair{"keyless", "2999-01-01 00:00:00"}}) {
      auto* c = shares.add_certs();
      c->set_sha1(Sha1(name));
      c->set_cert_pem(testpki::CertPem(certs_[name].get()));
      c->set_key(std::string("share-") + name);
      c->set_status("accepted");
      c->set_operator_name("Requester A");
      c->set_created_at("2000-01-01 00:00:00");
      c->set_expire_time(end);
    }
    server_.SetShares(shares);
  }
  void TearDown() override {
    EXPECT_TRUE(remote::StopGetCommand(5s));
    remote::ForgetDecisions();
  }

  void Import(const testpki::Key& key, const testpki::Cert& cert) {
    ASSERT_TRUE(dastrin::mscrypt::ImportCert(testpki::Pkcs12(key.get(), cert.get(), {}, "pw"), "pw", true).has_value());
  }
  std::string Sha1(const std::string& name) { return testpki::Sha1Thumbprint(certs_.at(name).get()); }
  // As an operator installation does it.
  void Start() { dastrin::services::StartCommandPoller(server_.address(), op_); }

  // The SignDone for `event`; fails the test after a while without one.
  ::pellion::SignDoneReq DoneFor(const std::string& event, std::chrono::milliseconds timeout = 5s) {
    const auto end = Steady::now() + timeout;
    while (Steady::now() < end) {
      for (const auto& d : server_.Dones())
        if (d.req.event_id() == event) return d.req;
      std::this_thread::sleep_for(5ms);
    }
    ADD_FAILURE() << "no SignDone for " << event;
    return {};
  }

  static inline int serial_ = 0;
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_;
  testpki::Key op_key_;
  testpki::Cert op_cert_;
  std::string op_;
  std::map<std::string, testpki::Cert> certs_;
  FakePellion server_;
};

TEST_F(PollerTest, EachSignStartIsAnsweredWithASignatureOrAReason) {
  struct Case {
    const char* name;
    Request req;
    std::optional<Owner::Answer> answer;  // none: the owner does not answer
    bool prompted;
    std::string reason;  // empty: a signature by the certificate
  };
  const std::string refused = "Reason: The other side did not agree to sign";
  const std::string not_shared = "Reason: The certificate is not shared by its owner";
  const std::vector<Case> cases = {
      {"approved, SHA-256", {Sha1("shared")}, Owner::Answer{true, 0}, true, ""},
      {"approved, SHA-1", {Sha1("shared"), "sha1"}, Owner::Answer{true, 0}, true, ""},
      {"thumbprint in lower case", {common::AsciiLower(Sha1("shared"))}, Owner::Answer{true, 0}, true, ""},
      {"refused", {Sha1("shared")}, Owner::Answer{false, 0}, true, refused},
      {"not answered", {Sha1("shared")}, std::nullopt, true, "Reason: Operation timeout"},
      {"a key in the store, never shared", {Sha1("unshared")}, Owner::Answer{true, 0}, false, not_shared},
      {"a share that has ended", {Sha1("ended")}, Owner::Answer{true, 0}, false, not_shared},
      {"a certificate nobody has", {std::string(40, 'B')}, Owner::Answer{true, 0}, false, not_shared},
      {"shared, its key gone from the store", {Sha1("keyless")}, Owner::Answer{true, 0}, true, "Reason: "},
      {"a digest of the wrong length", {Sha1("shared"), "sha256", "A", "A1", "a.exe", "short"}, Owner::Answer{true, 0},
       true, "Reason: "},
  };
  Start();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Owner owner([&](const std::string&) { return c.answer; });
    const std::string event = "ev-" + std::to_string(++n);
    server_.Queue({SignStart(event, c.req)});
    auto done = DoneFor(event);
    EXPECT_EQ(owner.Prompts().size(), c.prompted ? 1u : 0u);
    if (c.reason.empty()) {
      EXPECT_TRUE(done.reason().empty()) << done.reason();
      const std::string digest = c.req.digest.empty() ? Digest(c.req.algo) : c.req.digest;
      EXPECT_TRUE(Verifies(certs_.at("shared").get(), c.req.algo, digest, done.signature()));
    } else {
      EXPECT_TRUE(done.signature().empty());
      if (c.reason == "Reason: ") {
        EXPECT_TRUE(done.reason().starts_with("Reason: ") && done.reason().size() > 8) << done.reason();
        EXPECT_NE(done.reason(), refused);
      } else {
        EXPECT_EQ(done.reason(), c.reason);
      }
    }
  }
}

TEST_F(PollerTest, ShareListUnavailableRefusesWithoutAsking) {
  server_.AnswerFor("GetShareCerts", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Owner owner(Always(true));
  Start();
  server_.Queue({SignStart("ev", {Sha1("shared")})});
  auto done = DoneFor("ev");
  EXPECT_EQ(done.reason(), "Reason: The certificate's share could not be checked");
  EXPECT_TRUE(done.signature().empty());
  EXPECT_TRUE(owner.Prompts().empty());
}

TEST_F(PollerTest, MalformedCommandsAreDroppedWithoutAnswer) {
  auto with = [&](const std::string& event, std::function<void(nlohmann::json&)> edit) {
    auto c = SignStart(event, {Sha1("shared")});
    auto j = nlohmann::json::parse(c.content());
    edit(j);
    c.set_content(j.dump());
    return c;
  };
  std::vector<::pellion::Command> commands = {
      with("upper-case algorithm", [](auto& j) { j["hash_algo"] = "SHA256"; }),
      with("sha384", [](auto& j) { j["hash_algo"] = "sha384"; }),
      with("no algorithm", [](auto& j) { j.erase("hash_algo"); }),
      with("digest not base64", [](auto& j) { j["signature"] = "**not base64**"; }),
      with("a number for a text", [](auto& j) { j["file_name"] = 7; }),
  };
  ::pellion::Command not_json = SignStart("not json", {Sha1("shared")});
  not_json.set_content("{\"cert_sha1\": ");
  commands.push_back(not_json);
  for (auto type : {::pellion::NEW_CERT, ::pellion::DEL_CERT, ::pellion::SIGN_DONE}) {
    auto c = SignStart(std::string("type ") + ::pellion::CommandType_Name(type), {Sha1("shared")});
    c.set_command(type);
    commands.push_back(c);
  }
  // Keys in another case are still read, as the server's side writes them.
  auto upper = with("keys in upper case", [](auto& j) {
    nlohmann::json u;
    for (auto& [k, v] : j.items()) u[common::AsciiUpper(k)] = v;
    j = u;
  });
  commands.push_back(upper);
  Owner owner(Always(true));
  Start();
  server_.Queue(commands);
  auto done = DoneFor("keys in upper case");
  EXPECT_FALSE(done.signature().empty());
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server_.Dones().size(), 1u);
  EXPECT_EQ(owner.Prompts().size(), 1u);
}

// A command that is not JSON is logged by where it broke, never by what it holds (names, digests).
TEST_F(PollerTest, MalformedCommandLogsNothingOfItsContent) {
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  auto previous = spdlog::default_logger();
  spdlog::set_default_logger(logger);
  const std::string marker = "MARKER-c41d07";
  ::pellion::Command broken = SignStart("broken", {Sha1("shared")});
  broken.set_content(R"({"hash_algo":"sha256","file_name":"secret-)" + marker + R"(.exe","operator_name":"Eve)");
  Owner owner(Always(true));
  Start();
  // One reply: the broken command is handled before the good one.
  server_.Queue({broken, SignStart("good", {Sha1("shared")})});
  EXPECT_FALSE(DoneFor("good").signature().empty());
  // No poller thread may be logging into the capture when it goes.
  EXPECT_TRUE(remote::StopGetCommand(5s));
  spdlog::set_default_logger(previous);
  const std::string text = log.str();
  const size_t offset = broken.content().size();
  EXPECT_NE(text.find("unmarshal sign pkg failed invalid JSON at byte offset " + std::to_string(offset)),
            std::string::npos)
      << text;
  EXPECT_EQ(text.find(marker), std::string::npos) << text;
  EXPECT_EQ(owner.Prompts().size(), 1u);
}

TEST_F(PollerTest, ServerTextLosesControlCharactersInThePrompt) {
  Owner owner(Always(false));
  Start();
  Request r{Sha1("shared")};
  r.requester = "Eve\x1b[2J\r\nAdmin\x07";
  r.file = "a\nb\x1b]0;x\x07.exe";
  server_.Queue({SignStart("ev", r)});
  DoneFor("ev");
  ASSERT_EQ(owner.Prompts().size(), 1u);
  const std::string prompt = owner.Prompts()[0];
  for (char c : prompt) EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 || c == 0x7f) << prompt;
  EXPECT_NE(prompt.find("Eve"), std::string::npos);
  EXPECT_NE(prompt.find("请求签名！ (文件:a b"), std::string::npos) << prompt;
}

TEST_F(PollerTest, RememberedApprovalCoversOneRequesterAndOneCertificate) {
  // The second shared certificate, in the store and listed.
  auto key = KeyOf();
  auto other = testpki::Issue({"Publisher Two", "Test Publisher Ltd", "CN", false, -1, {"codeSigning"}}, key.get());
  Import(key, other);
  ::pellion::GetShareCertsResp shares;
  for (X509* c : {certs_["shared"].get(), other.get()}) {
    auto* e = shares.add_certs();
    e->set_sha1(testpki::Sha1Thumbprint(c));
    e->set_cert_pem(testpki::CertPem(c));
    e->set_key("k");
  }
  server_.SetShares(shares);
  const double remember = 1.5;
  Owner owner(Always(true, remember));
  Start();

  struct Step {
    const char* name;
    std::string cert;
    std::string requester_sha1;
    std::chrono::milliseconds before;  // waited first
    bool prompted;
  };
  const std::string a = "A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1A1", b = "B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2B2";
  const std::string two = testpki::Sha1Thumbprint(other.get());
  const Step steps[] = {
      {"first request: asked, remembered", Sha1("shared"), a, 0ms, true},
      {"same requester, same certificate", Sha1("shared"), a, 0ms, false},
      {"same requester, lower-case thumbprints", common::AsciiLower(Sha1("shared")), common::AsciiLower(a), 0ms, false},
      {"another requester", Sha1("shared"), b, 0ms, true},
      {"same requester, another certificate", two, a, 0ms, true},
      {"after the remembered time", Sha1("shared"), a, 1600ms, true},
  };
  size_t prompts = 0;
  int n = 0;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    std::this_thread::sleep_for(s.before);
    const std::string event = "ev-" + std::to_string(++n);
    Request r{s.cert};
    r.requester_sha1 = s.requester_sha1;
    server_.Queue({SignStart(event, r)});
    auto done = DoneFor(event);
    EXPECT_FALSE(done.signature().empty()) << done.reason();
    if (s.prompted) ++prompts;
    EXPECT_EQ(owner.Prompts().size(), prompts);
  }
}

TEST_F(PollerTest, RememberedRefusalRefusesAtOnce) {
  Owner owner(Always(false, 60));
  Start();
  for (const char* event : {"first", "second"}) {
    server_.Queue({SignStart(event, {Sha1("shared")})});
    EXPECT_EQ(DoneFor(event).reason(), "Reason: The other side did not agree to sign") << event;
  }
  EXPECT_EQ(owner.Prompts().size(), 1u);
}

TEST_F(PollerTest, CommandsOfOneReplyAreAskedOneAfterAnother) {
  std::mutex mu;
  std::vector<Steady::time_point> answered;
  Owner owner([&](const std::string&) {
    std::this_thread::sleep_for(150ms);
    std::lock_guard lock(mu);
    answered.push_back(Steady::now());
    return Owner::Answer{true, 0};
  });
  Start();
  server_.Queue({SignStart("one", {Sha1("shared")}), SignStart("two", {Sha1("shared")})});
  DoneFor("two");
  auto shown = owner.Times();
  ASSERT_EQ(shown.size(), 2u);
  std::lock_guard lock(mu);
  EXPECT_GE(shown[1], answered[0]);
}

TEST_F(PollerTest, StopTextsEndThePollerAndAnInstallationStartsANewOne) {
  const char* texts[] = {"invalid operator", "操作员无效", "操作员证书已过期", "operator cert expired"};
  for (const char* text : texts) {
    SCOPED_TRACE(text);
    server_.AnswerFor("GetCommands", grpc::Status(grpc::StatusCode::UNKNOWN, text));
    const size_t before = server_.Polls().size();
    Start();
    const auto end = Steady::now() + 3s;
    while ((server_.Polls().size() == before || remote::GetCommandRunning()) && Steady::now() < end)
      std::this_thread::sleep_for(5ms);
    EXPECT_FALSE(remote::GetCommandRunning());
    EXPECT_EQ(server_.Polls().size(), before + 1);

    // The operator installed anew: a new poller, which polls on.
    server_.AnswerFor("GetCommands", grpc::Status::OK);
    Start();
    const auto later = Steady::now() + 3s;
    while (server_.Polls().size() < before + 3 && Steady::now() < later) std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(remote::GetCommandRunning());
    EXPECT_GE(server_.Polls().size(), before + 3);
    ASSERT_TRUE(remote::StopGetCommand(5s));
  }
  // The same text with another code is an ordinary error.
  server_.AnswerFor("GetCommands", grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid operator"));
  Start();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(remote::GetCommandRunning());
}

TEST_F(PollerTest, RepeatedErrorsBackOffAndAStartRequestWakesThePoller) {
  remote::SetPollerTiming({.retry = 40ms, .max_retry = 320ms, .poll = 2s, .empty_gap = 100ms, .approve = 1s,
                           .remember = 1s, .call = 1s});
  server_.AnswerFor("GetCommands", grpc::Status(grpc::StatusCode::UNAVAILABLE, "down"));
  Start();
  const auto end = Steady::now() + 3s;
  while (server_.Polls().size() < 7 && Steady::now() < end) std::this_thread::sleep_for(5ms);
  auto polls = server_.Polls();
  ASSERT_GE(polls.size(), 7u);
  // 40, 80, 160, 320, then 320 ms again: never shorter than the wait before, never past the cap.
  std::vector<double> gaps;
  for (size_t i = 1; i < 7; ++i) gaps.push_back(std::chrono::duration<double, std::milli>(polls[i] - polls[i - 1]).count());
  const double want[] = {40, 80, 160, 320, 320, 320};
  for (size_t i = 0; i < gaps.size(); ++i) {
    EXPECT_GE(gaps[i], want[i] - 5) << "gap " << i;
    EXPECT_LT(gaps[i], want[i] + 250) << "gap " << i;
  }
  // A start request (a new installation) during the wait: the next poll comes at once.
  server_.AnswerFor("GetCommands", grpc::Status::OK);
  const size_t seen = server_.Polls().size();
  std::this_thread::sleep_for(20ms);
  const auto asked = Steady::now();
  Start();
  const auto until = Steady::now() + 2s;
  while (server_.Polls().size() <= seen && Steady::now() < until) std::this_thread::sleep_for(2ms);
  ASSERT_GT(server_.Polls().size(), seen);
  EXPECT_LT(server_.Polls()[seen] - asked, 150ms);
}

TEST_F(PollerTest, EmptyPollsAreSpaced) {
  server_.SetHold(0ms);
  Start();
  std::this_thread::sleep_for(1050ms);
  auto polls = server_.Polls();
  // About one poll per 100 ms, never a tight loop. The times are the server's: each arrival lags its start by
  // a varying delay (long under ThreadSanitizer), so single gaps may look shorter than the spacing, the whole
  // run by at most one such delay.
  ASSERT_GE(polls.size(), 5u);
  EXPECT_LE(polls.size(), 12u);
  for (size_t i = 1; i < polls.size(); ++i) EXPECT_GE(polls[i] - polls[i - 1], 30ms) << i;
  EXPECT_GE(polls.back() - polls.front(), (polls.size() - 1) * 100ms - 100ms);
}

TEST_F(PollerTest, HandlerTasksAreBoundedAndSignDoneHasADeadline) {
  remote::SetPollerTiming({.retry = 20ms, .max_retry = 160ms, .poll = 2s, .empty_gap = 10ms, .approve = 3s,
                           .remember = 1s, .call = 400ms});
  server_.SetPerReply(1);
  server_.SetHold(0ms);
  std::vector<::pellion::Command> many;
  for (int i = 0; i < 3 * remote::kMaxHandlerTasks; ++i) many.push_back(SignStart("ev" + std::to_string(i), {Sha1("shared")}));
  server_.Queue(many);
  // When each request was shown, on the clock of the server's arrival times.
  std::mutex mu;
  std::vector<std::chrono::system_clock::time_point> shown;
  Owner silent([&](const std::string&) {
    std::lock_guard lock(mu);
    shown.push_back(std::chrono::system_clock::now());
    return std::nullopt;
  });
  Start();
  ASSERT_TRUE(server_.WaitDones(remote::kMaxHandlerTasks, 30s));
  // Every handler waits for its answer, and a handler's place is free only once its SignDone has arrived:
  // requests shown minus SignDones arrived (the handlers waiting) never exceed the bound, and reach it while
  // the first ones wait.
  {
    std::unique_lock lock(mu);
    const auto shown_before = shown;
    lock.unlock();
    // Taken after: it holds every SignDone that came before any of those requests.
    const auto dones = server_.Dones();
    size_t most = 0;
    for (size_t i = 0; i < shown_before.size(); ++i) {
      const size_t ended = static_cast<size_t>(
          std::count_if(dones.begin(), dones.end(), [&](const auto& d) { return d.arrived <= shown_before[i]; }));
      most = std::max(most, i + 1 - std::min(ended, i + 1));
    }
    EXPECT_EQ(most, static_cast<size_t>(remote::kMaxHandlerTasks)) << shown_before.size() << " shown";
  }
  for (const auto& d : server_.Dones()) {
    EXPECT_EQ(d.req.reason(), "Reason: Operation timeout");
    // SignDone came with the shortened deadline of 400 ms.
    EXPECT_GT(d.deadline, d.arrived);
    EXPECT_LE(d.deadline - d.arrived, 410ms);  // as carried on the wire, rounded up
  }
}

}  // namespace

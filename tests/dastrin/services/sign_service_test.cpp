// The signing service in this process, against the platform store of the test (a code-signing certificate
// and an ordinary one imported into MY), sign rules in a configuration file of the test, and bin folders
// with the real talvex or stand-in programs: every failure of a Sign call, the sign modes of a rule, and a
// language switch.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "common/process.h"
#include "dastrin/api/fake_streams.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "dastrin/services/sign.h"
#include "dastrin/wincrypt/core.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using dastrin::api::RecordingStream;
using dastrin::services::SignService;
using Sent = std::vector<std::pair<std::string, drpc::StateLevel>>;

// One platform root for the whole program: the engine keeps its store open across calls.
struct Platform {
  testsupport::TempDir dir;
  testpki::Pki pki = testpki::Make();
  std::string leaf, other;  // thumbprints: a code-signing certificate, an ordinary one
  Platform() {
    testsupport::RemoveAtExit(dir.path());
    ::setenv("WINPLAT_ROOT", (dir / "winplat").c_str(), 1);
    pki.WriteTo(dir / "pki");
    Import(testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {pki.intermediate.cert.get()}, "pw"));
    Import(testpki::Pkcs12(pki.tsa.key.get(), pki.tsa.cert.get(), {}, "pw"));
    auto r = common::RunProcess({testsupport::BinPath("winplat-admin").string(), "add-cert",
                                 (dir / "pki" / "intermediate.pem").string(), "--store", "CA"});
    if (!r || r->exit_code != 0) throw std::runtime_error("winplat-admin add-cert failed");
    leaf = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
    other = testpki::Sha1Thumbprint(pki.tsa.cert.get());
  }
  void Import(const std::string& p12) {
    testsupport::WriteBytes(dir / "x.p12", p12);
    testsupport::WriteBytes(dir / "pw", "pw\n");
    auto r = common::RunProcess({testsupport::BinPath("winplat-admin").string(), "import", (dir / "x.p12").string(),
                                 "--password-file", (dir / "pw").string()});
    if (!r || r->exit_code != 0) throw std::runtime_error("winplat-admin import failed");
  }
};

Platform& P() {
  static Platform* p = new Platform();
  return *p;
}

class SignServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    P();
    dastrin::message::SetLangLocalizer("zh");
    ASSERT_TRUE(dastrin::config::Conf().Load(dir_ / "config.xml"));
    fs::create_directories(dir_ / "bin");
    registry_ = std::make_shared<dastrin::services::Registry>();
    ASSERT_TRUE(registry_->RefreshCerts([] { return false; }, dastrin::api::CertSource::Local));
    // A mirelle certificate as a refresh would have listed it.
    auto m = std::make_shared<certutil::Certificate>();
    m->SHA1 = kMirelleHash;
    m->From = "Mirelle";
    registry_->AddCertificates(dastrin::api::CertSource::Mirelle, {m});
    svc_ = std::make_unique<SignService>(registry_, dastrin::services::Paths{dir_ / "bin", {}});
  }

  std::string Rule(const std::string& from, const std::string& sha1, const std::string& sha2 = "",
                   const std::string& skip = "0", const std::string& ts = "") {
    dastrin::config::Rule r;
    r.Name = "rule" + std::to_string(++rules_);
    r.For = from;
    r.CertHash = sha1;
    r.SHA2CertHash = sha2;
    r.SkipSgined = skip;
    r.Timestamp = ts;
    EXPECT_TRUE(dastrin::config::Conf().AddRule(r));
    return r.ID;
  }
  // A stand-in talvex in the bin folder.
  void Talvex(const std::string& body) {
    std::ofstream(dir_ / "bin" / "talvex") << body;
    fs::permissions(dir_ / "bin" / "talvex", fs::perms::owner_all);
  }
  fs::path Pe(const std::string& name) {
    auto pe = testpe::MakePe(false, 512);
    testsupport::WriteBytes(dir_ / name, std::string(pe.begin(), pe.end()));
    return dir_ / name;
  }
  struct Outcome {
    Sent sent;
    std::string status;  // empty: the stream ended normally
  };
  Outcome Sign(const std::string& file, const std::string& rule, drpc::SignMode mode) {
    drpc::SignReq req;
    req.set_file_name(file);
    req.set_rule_id(rule);
    req.set_sign_mode(mode);
    RecordingStream<drpc::SignResp> s;
    auto r = svc_->Sign(req, s);
    Outcome o;
    for (const auto& m : s.Sent()) {
      EXPECT_TRUE(m.file_name() == file || m.file_name() == fs::path(file).filename().string()) << m.file_name();
      o.sent.push_back({m.state_msg(), m.state_level()});
    }
    if (!r) o.status = r.error().Message();
    return o;
  }

  static constexpr const char* kMirelleHash = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
  testsupport::TempDir dir_;
  int rules_ = 0;
  std::shared_ptr<dastrin::services::Registry> registry_;
  std::unique_ptr<SignService> svc_;
};

constexpr auto N = drpc::StateNormal;
constexpr auto S = drpc::StateSuccess;
constexpr auto F = drpc::StateFailed;

// Every way a Sign call can fail, each with the messages it sends and how the stream ends.
TEST_F(SignServiceTest, EveryFailureOfTheSigningStream) {
  ASSERT_TRUE(dastrin::config::Conf().SetServerAddr("Mirelle", "127.0.0.1:9"));
  const std::string local = Rule("Local", P().leaf, P().leaf);
  const std::string mirelle = Rule("Mirelle", kMirelleHash, kMirelleHash);
  const std::string mirelle_skip = Rule("Mirelle", kMirelleHash, "", "1");
  const fs::path pe = Pe("app.exe");
  testsupport::WriteBytes(dir_ / "junk.exe", "not a program");
  testsupport::WriteBytes(dir_ / "setup.msi", "an installer");
  testsupport::WriteBytes(dir_ / "SETUP.MSI", "an installer");
  const std::string pe_bytes = testsupport::ReadBytes(pe);

  struct Case {
    const char* what;
    std::string talvex;  // the bin folder's talvex: empty = none
    std::string file, rule;
    drpc::SignMode mode;
    Sent sent;
    std::string status;
    const char* force = nullptr;
  };
  const std::string failed_line = "#!/bin/sh\nprintf 'mirelle>签名失败! (no such certificate)' >&2; exit 1\n";
  const std::vector<Case> cases = {
      {"file status", "", (dir_ / "absent.exe").string(), local, drpc::SHA2Sign, {{"签名失败！ (读取文件失败)", F}}, ""},
      {"no such rule", "", pe.string(), "no-such-rule", drpc::SHA2Sign, {{"签名失败！ (未找到指定规则)", F}}, ""},
      {"neither certificate known", "", pe.string(), Rule("Local", std::string(40, 'B'), std::string(40, 'C')),
       drpc::SHA2Sign, {{"签名失败！ (未指定签名证书)", F}}, ""},
      // The rule's source picks the index entry: the local certificate is not a mirelle one.
      {"certificate of another source", "", pe.string(), Rule("Mirelle", P().leaf), drpc::SHA2Sign,
       {{"签名失败！ (未指定签名证书)", F}}, ""},
      {"local dual signature of an installer", "", (dir_ / "setup.msi").string(), local, drpc::DualSign,
       {{"开始签名...", N}, {"本地双签名不支持MSI文件，请使用Pellion服务", F}}, ""},
      {"local signature of a file the engine refuses", "", (dir_ / "junk.exe").string(), local, drpc::SHA2Sign,
       {{"开始签名...", N}, {"签名失败！(…)", F}}, ""},
      {"the engine failing abnormally", "", pe.string(), local, drpc::SHA2Sign, {{"开始签名...", N}, {"签名失败！", F}},
       "", "sign-crash"},
      {"the remote run not started", "junk, not a program", pe.string(), mirelle, drpc::SHA2Sign,
       {{"签名失败！(…Exec format error)", F}}, ""},
      {"talvex failing with its reason", failed_line, pe.string(), mirelle, drpc::SHA2Sign,
       {{"签名失败! (no such certificate)", F}}, ""},
      {"talvex failing without a word", "#!/bin/sh\nexit 3\n", pe.string(), mirelle, drpc::SHA2Sign,
       {{"签名失败！(exit status 3)", F}}, ""},
      // talvex's success line goes out only once the file is replaced: here it never is.
      {"no signed file to move", "#!/bin/sh\nprintf 'mirelle>sign successfully!\\n'\n", pe.string(), mirelle,
       drpc::SHA2Sign, {{"签名失败！ (写入文件失败)", F}}, ""},
      {"timestamp route", "", pe.string(), local, drpc::AppendTS, {{"开始进行时间戳补签...", N}, {"追加时间戳失败！", F}},
       "无法读取签名核心组件"},
      {"rule of another platform", "", pe.string(), Rule("Other", P().other), drpc::SHA2Sign, {}, "未知平台签名"},
      {"no talvex", "", pe.string(), mirelle, drpc::SHA2Sign, {}, "无法读取签名核心组件"},
      {"no temporary folder beside the file", "#!/bin/sh\nexit 0\n", "/proc/version", mirelle, drpc::SHA2Sign, {},
       "创建临时存储区出错"},
      {"no server entry", "#!/bin/sh\nexit 0\n", pe.string(), Rule("Pellion", "", kMirelleHash), drpc::SHA2Sign,
       {{"签名失败！ (未指定签名证书)", F}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    fs::remove(dir_ / "bin" / "talvex", ec);
    if (!c.talvex.empty()) Talvex(c.talvex);
    std::optional<testsupport::ScopedEnv> force;
    if (c.force) force.emplace("DASTRIN_FORCE", c.force);
    auto o = Sign(c.file, c.rule, c.mode);
    ASSERT_EQ(o.sent.size(), c.sent.size());
    for (size_t i = 0; i < o.sent.size(); ++i) {
      const std::string& want = c.sent[i].first;
      if (auto dots = want.find("…"); dots != std::string::npos) {
        EXPECT_TRUE(o.sent[i].first.starts_with(want.substr(0, dots))) << o.sent[i].first;
        EXPECT_TRUE(o.sent[i].first.ends_with(want.substr(dots + 3))) << o.sent[i].first;
        EXPECT_GT(o.sent[i].first.size(), want.size()) << o.sent[i].first;
      } else {
        EXPECT_EQ(o.sent[i].first, want);
      }
      EXPECT_EQ(o.sent[i].second, c.sent[i].second) << i;
    }
    EXPECT_EQ(o.status, c.status);
    // Nothing failed halfway: the user's file is as it was, and no temporary folder is left beside it.
    EXPECT_TRUE(testsupport::ReadBytes(pe) == pe_bytes) << "the file changed";
    for (const auto& e : fs::directory_iterator(dir_.path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".dastrin-")) << e.path();
  }

  // A configuration without the entry a rule needs: only a change after start can cause it.
  ASSERT_TRUE(dastrin::config::Conf().SetServerAddr("Mirelle", ""));
  Talvex("#!/bin/sh\nexit 0\n");
  EXPECT_EQ(Sign(pe.string(), mirelle, drpc::SHA2Sign).status, "读取配置出错");

  // The extension test is exact, as the rule for local installers is: capitals are signed (and fail here
  // as any file the engine cannot sign).
  auto caps = Sign((dir_ / "SETUP.MSI").string(), local, drpc::DualSign);
  ASSERT_EQ(caps.sent.size(), 2u);
  EXPECT_NE(caps.sent[1].first, "本地双签名不支持MSI文件，请使用Pellion服务");

  // A relative name is taken from the service's current folder; one it cannot read fails the first step.
  const fs::path old = fs::current_path();
  fs::create_directory(dir_ / "gone");
  fs::current_path(dir_ / "gone");
  fs::remove(dir_ / "gone");
  auto gone = Sign("app.exe", local, drpc::SHA2Sign);
  fs::current_path(old);
  EXPECT_EQ(gone.sent, (Sent{{"签名失败！ (读取文件路径失败)", F}}));
}

TEST_F(SignServiceTest, SkippedAndSignedRemoteRuns) {
  ASSERT_TRUE(dastrin::config::Conf().SetServerAddr("Mirelle", "127.0.0.1:9"));
  const fs::path pe = Pe("app.exe");
  const std::string before = testsupport::ReadBytes(pe);
  ::chmod(pe.c_str(), 0751);
  // talvex said it skipped the file and wrote nothing: the file stays, no failure follows.
  Talvex("#!/bin/sh\nprintf 'mirelle>skip the valid signature.\\n'\n");
  auto skipped = Sign(pe.string(), Rule("Mirelle", kMirelleHash, "", "1"), drpc::SHA2Sign);
  EXPECT_EQ(skipped.sent, (Sent{{"skip the valid signature.\n", S}}));
  EXPECT_EQ(skipped.status, "");
  EXPECT_EQ(testsupport::ReadBytes(pe), before);

  // A run that writes its output: the input path it gets is absolute, the output lies in a folder beside it,
  // and the output takes the file's place with the file's mode.
  Talvex("#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --in) in=$2;; --out) out=$2;; esac; shift; done\n"
         "echo \"$in|$(dirname \"$(dirname \"$out\")\")|$OS\" > " + (dir_ / "seen").string() + "\n"
         "printf 'signed' > \"$out\"; printf 'mirelle>sign successfully!\\n'\n");
  const fs::path old = fs::current_path();
  fs::current_path(dir_.path());
  auto done = Sign("app.exe", Rule("Mirelle", kMirelleHash), drpc::SHA2Sign);
  fs::current_path(old);
  EXPECT_EQ(done.sent, (Sent{{"sign successfully!\n", S}}));
  EXPECT_EQ(testsupport::ReadBytes(pe), "signed");
  EXPECT_EQ(fs::status(pe).permissions() & fs::perms::all, static_cast<fs::perms>(0751));
  EXPECT_EQ(testsupport::ReadBytes(dir_ / "seen"),
            pe.string() + "|" + fs::canonical(dir_.path()).string() + "|Windows_NT\n");
}

// The user interface going away mid-stream ends no run: talvex runs to its end and the signed file takes the
// input's place all the same.
TEST_F(SignServiceTest, ADroppedStreamStillFinishesTheRun) {
  ASSERT_TRUE(dastrin::config::Conf().SetServerAddr("Mirelle", "127.0.0.1:9"));
  Talvex("#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --out) out=$2;; esac; shift; done\n"
         "printf 'mirelle>begin\\n'; sleep 1; printf 'signed' > \"$out\"; printf 'mirelle>sign successfully!\\n'\n");
  const fs::path pe = Pe("app.exe");
  drpc::SignReq req;
  req.set_file_name(pe.string());
  req.set_rule_id(Rule("Mirelle", kMirelleHash));
  req.set_sign_mode(drpc::SHA2Sign);
  RecordingStream<drpc::SignResp> s;
  s.Cancel();
  auto r = svc_->Sign(req, s);
  EXPECT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(s.Sent().empty());
  EXPECT_EQ(testsupport::ReadBytes(pe), "signed");
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".dastrin-")) << e.path();
}

TEST_F(SignServiceTest, SignModesOfARule) {
  // Certificates of the test's own in the registry: SHA-1 and SHA-256 ones, one expired.
  auto cert = [](const std::string& hash, const std::string& sign_hash, bool expired) {
    auto c = std::make_shared<certutil::Certificate>();
    c->SHA1 = hash;
    c->SignHash = sign_hash;
    c->From = "Mirelle";
    c->Subject.CommonName = "cn-" + hash.substr(0, 2);
    c->NotAfter = std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()) +
                  std::chrono::hours(expired ? -24 : 24 * 365);
    return c;
  };
  registry_->AddCertificates(dastrin::api::CertSource::Mirelle,
                             {cert("S1", "SHA1", false), cert("S2", "SHA256", false), cert("EX", "SHA256", true)});
  struct Case {
    std::string sha1, sha2, ts;
    std::vector<drpc::SignMode> modes;
    std::string error;
  };
  using M = std::vector<drpc::SignMode>;
  const Case cases[] = {
      {"S1", "", "", M{drpc::SHA1Sign}, ""},
      {"S1", "", "Orvalmark", M{drpc::SHA1Sign, drpc::AppendTS}, ""},
      {"S1", "S2", "", M{drpc::DualSign, drpc::SHA2Sign, drpc::SHA2Append, drpc::SHA1Sign}, ""},
      {"", "S2", "", M{drpc::SHA2Sign, drpc::SHA2Append, drpc::SHA1Sign}, ""},
      {"S2", "S1", "", M{drpc::SHA2Sign, drpc::SHA2Append, drpc::SHA1Sign}, ""},  // dual needs SHA-256 second
      {"NOPE", "", "x", M{drpc::AppendTS}, ""},
      {"S1", "EX", "", M{}, "签名证书 (cn-EX) 已过期"},
  };
  for (const auto& c : cases) {
    drpc::GetSignModeReq req;
    req.set_rule_id(Rule("Mirelle", c.sha1, c.sha2, "0", c.ts));
    grpc::ServerContext ctx;
    auto r = svc_->GetSignModes(ctx, req);
    if (!c.error.empty()) {
      ASSERT_FALSE(r) << c.sha1 << c.sha2;
      EXPECT_EQ(r.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().Message();
    M got;
    for (const auto& m : r->modes()) got.push_back(m.mode());
    EXPECT_EQ(got, c.modes) << c.sha1 << "," << c.sha2;
  }
  drpc::GetSignModeReq none;
  none.set_rule_id("no-such-rule");
  grpc::ServerContext ctx;
  auto r = svc_->GetSignModes(ctx, none);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->modes_size(), 0);
  // The texts follow the language.
  dastrin::message::SetLangLocalizer("en");
  none.set_rule_id(Rule("Mirelle", "S1", "S2"));
  r = svc_->GetSignModes(ctx, none);
  ASSERT_TRUE(r && r->modes_size() == 4);
  EXPECT_EQ(r->modes(1).desc(), "SHA256 signature (not compatible with XP, support RFC3161)");
}

// With English chosen, the service's failures read English; back in Chinese, Chinese again.
TEST_F(SignServiceTest, FailuresFollowTheLanguage) {
  const fs::path pe = Pe("app.exe");
  const std::string other = Rule("Other", P().other);
  struct Case {
    const char* lang;
    std::string rule_missing, platform;
  };
  const Case cases[] = {
      {"en", "Signing failed! (the specified rule was not found)", "Signing platform unknown"},
      {"zh", "签名失败！ (未找到指定规则)", "未知平台签名"},
  };
  for (const auto& c : cases) {
    dastrin::message::SetLangLocalizer(c.lang);
    EXPECT_EQ(Sign(pe.string(), "none", drpc::SHA2Sign).sent, (Sent{{c.rule_missing, F}})) << c.lang;
    EXPECT_EQ(Sign(pe.string(), other, drpc::SHA2Sign).status, c.platform) << c.lang;
  }
}

}  // namespace

namespace {

// Signing calls on many files at once, locally and through a stand-in talvex, while other calls refresh the
// registry and list it (scripts/sanitize runs this under ThreadSanitizer).
TEST_F(SignServiceTest, RefreshesWhileSigning) {
  ASSERT_TRUE(dastrin::config::Conf().SetServerAddr("Mirelle", "127.0.0.1:9"));
  Talvex("#!/bin/sh\nwhile [ $# -gt 0 ]; do case \"$1\" in --out) out=$2;; esac; shift; done\n"
         "printf 'signed' > \"$out\"; printf 'mirelle>sign successfully!\\n'\n");
  const std::string local = Rule("Local", P().leaf, P().leaf);
  const std::string mirelle = Rule("Mirelle", kMirelleHash);
  std::atomic<bool> stop{false};
  std::thread refresher([&] {
    while (!stop) {
      (void)registry_->RefreshCerts([] { return false; }, dastrin::api::CertSource::Local);
      (void)registry_->List(dastrin::api::CertSource::Local);
    }
  });
  std::vector<std::thread> signers;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    const fs::path file = Pe("par" + std::to_string(i) + ".exe");
    signers.emplace_back([&, i, file] {
      const bool remote = i % 2;
      auto o = Sign(file.string(), remote ? mirelle : local, drpc::SHA2Sign);
      if (!o.sent.empty() && o.sent.back().second == drpc::StateSuccess) ++good;
    });
  }
  for (auto& t : signers) t.join();
  stop = true;
  refresher.join();
  EXPECT_EQ(good, 8);
  for (int i = 0; i < 8; i += 2) {
    auto v = testsign::VerifyWith(dir_ / ("par" + std::to_string(i) + ".exe"), P().dir / "pki" / "root.pem",
                                  P().dir / "pki" / "root.pem");
    EXPECT_TRUE(v.ok) << v.text;
  }
}

}  // namespace

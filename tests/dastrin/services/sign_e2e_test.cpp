// Signing by rule through the local API, as the user interface does it (dastrin-call, Python): the message
// sequences and levels of each route and mode, osslsigncode's verdict on every file afterwards, the audit
// rows (sqlite3), verification verdicts and signature trees, removal of signatures and timestamps, cabinets
// and catalogs, and many signing calls at once.
#include <signal.h>

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include "platform/errors.h"
#include "platform/trust.h"
#include "proto/sign_rule.pb.h"
#include "tests/dastrin/services/ui_fixture.h"
#include "tests/support/hold.h"
#include "tests/support/hostile_replies.h"
#include "tests/support/openssl_ca.h"

namespace {

namespace fs = std::filesystem;
using uitest::Ui;
using Seq = std::vector<std::pair<std::string, drpc::StateLevel>>;

constexpr auto N = drpc::StateNormal;
constexpr auto S = drpc::StateSuccess;
constexpr auto W = drpc::StateWarning;
constexpr auto F = drpc::StateFailed;

class SignE2eTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ui_ = new Ui();
    ui_->Start();
  }
  static void TearDownTestSuite() {
    delete ui_;
    ui_ = nullptr;
  }
  static Seq Messages(const std::vector<drpc::SignResp>& sent) {
    Seq out;
    for (const auto& m : sent) out.push_back({m.state_msg(), m.state_level()});
    return out;
  }
  static Ui* ui_;
};
Ui* SignE2eTest::ui_ = nullptr;

const Seq kLocal = {{"开始签名...", N}, {"签名成功", S}};
const Seq kMirelle = {{"开始签名, 读取文件\n", S}, {"发送文件摘要，进行签名...\n", S}, {"签名成功!\n", S}};
const Seq kAppendTs = {{"开始进行时间戳补签...", N}, {"追加时间戳成功！", S}};
// talvex pellion's lines in Chinese (dastrin passes its language, Chinese by default) read like sign's.
const Seq kPellion = kMirelle;

TEST_F(SignE2eTest, EachRouteAndModeSignsAFileOsslsigncodeVerifies) {
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> before;  // (rule, mode) runs first
    std::string rule, mode;
    Seq sent;
    int signatures, timestamps;
  };
  const std::vector<Case> cases = {
      {"local SHA-1", {}, "local", "SHA1Sign", kLocal, 1, 1},
      {"local SHA-256", {}, "local", "SHA2Sign", kLocal, 1, 1},
      {"local dual", {}, "local", "DualSign", kLocal, 2, 2},
      {"local appended", {{"local-nots", "SHA1Sign"}}, "local-nots", "SHA2Append", kLocal, 2, 0},
      {"local timestamp only", {{"local-nots", "SHA2Sign"}}, "local", "AppendTS", kAppendTs, 1, 1},
      {"mirelle SHA-1", {}, "mirelle", "SHA1Sign", kMirelle, 1, 1},
      {"mirelle SHA-256", {}, "mirelle", "SHA2Sign", kMirelle, 1, 1},
      {"mirelle dual", {}, "mirelle", "DualSign", kMirelle, 2, 2},
      {"mirelle appended", {{"mirelle-nots", "SHA1Sign"}}, "mirelle-nots", "SHA2Append", kMirelle, 2, 0},
      {"mirelle timestamp only", {{"mirelle-nots", "SHA2Sign"}}, "mirelle-tsa", "AppendTS", kAppendTs, 1, 1},
      {"pellion SHA-1", {}, "pellion", "SHA1Sign", kPellion, 1, 1},
      {"pellion SHA-256", {}, "pellion", "SHA2Sign", kPellion, 1, 1},
      {"pellion dual", {}, "pellion", "DualSign", kPellion, 2, 2},
      {"pellion appended", {{"pellion-nots", "SHA1Sign"}}, "pellion-nots", "SHA2Append", kPellion, 2, 0},
      {"pellion timestamp only", {{"pellion-nots", "SHA2Sign"}}, "pellion-tsa", "AppendTS", kAppendTs, 1, 1},
      // A rule's own pair of timestamp servers reaches talvex as its text.
      {"mirelle custom timestamp pair", {}, "mirelle-tsa", "DualSign", kMirelle, 2, 2},
      {"pellion custom timestamp pair", {}, "pellion-tsa", "SHA2Sign", kPellion, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = ui_->Pe("route" + std::to_string(++n) + ".exe");
    for (const auto& [rule, mode] : c.before) ASSERT_EQ(ui_->Sign(file, rule, mode).back().state_level(), S);
    std::string status;
    auto sent = ui_->Sign(file, c.rule, c.mode, &status);
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(Messages(sent), c.sent);
    // The service's own messages name the file as asked; talvex's relayed lines by its base name.
    for (const auto& m : sent)
      EXPECT_EQ(m.file_name(), m.state_level() == N || c.rule.starts_with("local") || c.mode == "AppendTS"
                                   ? file.string() : file.filename().string());
    auto v = ui_->Verify(file);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, c.signatures) << v.text;
    EXPECT_EQ(v.timestamps, c.timestamps) << v.text;
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      EXPECT_FALSE(e.path().filename().string().starts_with(".dastrin-")) << "left behind: " << e.path();
  }
  // Every signing run left its audit rows (timestamp-only runs write none).
  const auto audit = ui_->Audit();
  for (int i = 1; i <= n; ++i) {
    const std::string base = "route" + std::to_string(i) + ".exe";
    EXPECT_NE(std::find(audit.begin(), audit.end(), "【签名】开始签名 " + base), audit.end()) << base;
    EXPECT_NE(std::find(audit.begin(), audit.end(), "【签名】签名成功 " + base), audit.end()) << base;
  }
}

// A certificate another operator shares: its owner answers the signing requests (one per signature value)
// while the stream runs, and the file verifies.
TEST_F(SignE2eTest, SharedCertificateSignsWithItsOwnerAnswering) {
  struct Case {
    const char* mode;
    int requests, signatures;
    const char* before = nullptr;  // a local rule's signature first (no timestamp)
  };
  const Case cases[] = {{"SHA2Sign", 1, 1}, {"DualSign", 2, 2}, {"SHA1Sign", 1, 1}, {"SHA2Append", 1, 2, "local-nots"}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    const fs::path file = ui_->Pe("shared" + std::to_string(++n) + ".exe");
    if (c.before) {
      ASSERT_EQ(ui_->Sign(file, c.before, "SHA1Sign").back().state_level(), S);
    }
    auto owner = std::async(std::launch::async, [&] {
      return ui_->PellionClient({"owner", "--as", "operator2", "--credential", "shared", "--count",
                                 std::to_string(c.requests), "--seconds", "60"});
    });
    std::string status;
    auto sent = ui_->Sign(file, "share", c.mode, &status);
    const std::string answered = owner.get();
    EXPECT_EQ(status, "OK");
    EXPECT_EQ(Messages(sent), kPellion);
    size_t lines = 0;
    for (size_t at = answered.find("answered "); at != std::string::npos; at = answered.find("answered ", at + 1)) ++lines;
    EXPECT_EQ(lines, static_cast<size_t>(c.requests)) << answered;
    EXPECT_NE(answered.find(file.filename().string()), std::string::npos) << answered;
    auto v = ui_->Verify(file);
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.signatures, c.signatures) << v.text;
    const auto audit = ui_->Audit();
    EXPECT_NE(std::find(audit.begin(), audit.end(), "【签名】签名成功 " + file.filename().string()), audit.end());
  }
  // The owner refuses: talvex's failure line with the reason ends the stream, the file is untouched.
  const fs::path file = ui_->Pe("refused-share.exe");
  const std::string before = testsupport::ReadBytes(file);
  auto owner = std::async(std::launch::async, [&] {
    return ui_->PellionClient({"owner", "--as", "operator2", "--credential", "shared", "--refuse", "not today",
                               "--count", "1", "--seconds", "60"});
  });
  auto sent = ui_->Sign(file, "share", "SHA2Sign");
  (void)owner.get();
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().state_level(), F);
  EXPECT_NE(sent.back().state_msg().find("not today"), std::string::npos) << sent.back().state_msg();
  EXPECT_TRUE(testsupport::ReadBytes(file) == before);
}

TEST_F(SignE2eTest, RemoteFailuresAndSkips) {
  // Already validly signed and the rule skips such files: talvex says so, nothing moves, nothing fails.
  const fs::path signed_file = ui_->Pe("skip.exe");
  ASSERT_EQ(ui_->Sign(signed_file, "mirelle", "SHA2Sign").back().state_level(), S);
  const std::string before = testsupport::ReadBytes(signed_file);
  EXPECT_EQ(Messages(ui_->Sign(signed_file, "mirelle-skip", "SHA2Sign")), (Seq{{"跳过数字签名有效的文件\n", S}}));
  EXPECT_TRUE(testsupport::ReadBytes(signed_file) == before);

  // The platform refuses: talvex's own failure line is the last message, with no second one.
  testsupport::WriteBytes(ui_->mirelle().state() / "sign-fault", "status\n");
  const fs::path file = ui_->Pe("refused.exe");
  const std::string unsigned_bytes = testsupport::ReadBytes(file);
  auto sent = ui_->Sign(file, "mirelle", "SHA2Sign");
  fs::remove(ui_->mirelle().state() / "sign-fault");
  ASSERT_GE(sent.size(), 2u);
  EXPECT_EQ(sent.back().state_level(), F);
  EXPECT_TRUE(sent.back().state_msg().starts_with("签名失败! (")) << sent.back().state_msg();
  for (size_t i = 0; i + 1 < sent.size(); ++i) EXPECT_EQ(sent[i].state_level(), S);
  EXPECT_TRUE(testsupport::ReadBytes(file) == unsigned_bytes);
  const auto audit = ui_->Audit();
  EXPECT_NE(std::find(audit.begin(), audit.end(), "【签名】签名失败(refused.exe,Err: exit status 1)"), audit.end());

  // The timestamp route on an unsigned file: the failure message, then the call's own error.
  std::string status;
  sent = ui_->Sign(file, "mirelle-tsa", "AppendTS", &status);
  EXPECT_EQ(Messages(sent), (Seq{{"开始进行时间戳补签...", N}, {"追加时间戳失败！", F}}));
  EXPECT_TRUE(status.starts_with("UNKNOWN: ")) << status;
}

// A server that pads its signature with zero bytes: the file gets the signature alone on both remote routes.
TEST_F(SignE2eTest, PaddedServerSignaturesAreEmbeddedWithoutThePadding) {
  const fs::path mirelle_state = ui_->mirelle().state(), pellion_state = ui_->pellion().state();
  for (const std::string rule : {"mirelle", "pellion"}) {
    SCOPED_TRACE(rule);
    const fs::path file = ui_->Pe("padded-" + rule + ".exe");
    const auto before = fs::file_size(file);
    const fs::path state = rule == "mirelle" ? mirelle_state : pellion_state;
    fs::remove(state / "reply-unpadded");
    if (rule == "mirelle") testsupport::PadReply(state, "/api/sign", std::string(5 << 20, '\0'));
    else testsupport::WriteBytes(state / "pellion-fault", "padded\n");
    auto sent = ui_->Sign(file, rule, "SHA2Sign");
    fs::remove(state / (rule == "mirelle" ? "reply-override" : "pellion-fault"));
    EXPECT_EQ(Messages(sent), kMirelle);
    auto v = ui_->Verify(file);
    EXPECT_TRUE(v.ok) << v.text;
    const std::string unpadded = testsupport::ReadBytes(state / "reply-unpadded");
    ASSERT_FALSE(unpadded.empty());
    // The signature, its table entry's header and the alignment.
    EXPECT_LE(fs::file_size(file), before + unpadded.size() + 64);
  }
}

TEST_F(SignE2eTest, SignModesVerdictsAndTrees) {
  auto modes = ui_->Do("GetSignModes", "rule_id: " + Ui::Quote(ui_->rule("mirelle"))).As<drpc::GetSignModeResp>();
  ASSERT_EQ(modes.size(), 1u);
  std::vector<drpc::SignMode> got;
  for (const auto& m : modes[0].modes()) got.push_back(m.mode());
  EXPECT_EQ(got, (std::vector<drpc::SignMode>{drpc::DualSign, drpc::SHA2Sign, drpc::SHA2Append, drpc::SHA1Sign,
                                              drpc::AppendTS}));

  const fs::path unsigned_file = ui_->Pe("plain.exe"), sha2 = ui_->Pe("sha2.exe"), bare = ui_->Pe("bare.exe"),
                 dual = ui_->Pe("dual.exe");
  ASSERT_EQ(ui_->Sign(sha2, "local", "SHA2Sign").back().state_level(), S);
  ASSERT_EQ(ui_->Sign(bare, "local-nots", "SHA2Sign").back().state_level(), S);
  ASSERT_EQ(ui_->Sign(dual, "mirelle", "DualSign").back().state_level(), S);
  struct Case {
    fs::path file;
    std::string msg;
    drpc::StateLevel level;
  };
  const Case verdicts[] = {
      {sha2, "签名有效！(SHA256)", S},
      {bare, "签名有效！(SHA256, 无时间戳)", W},
      {dual, "签名有效！(双签名)", S},
  };
  for (const auto& c : verdicts) {
    auto r = ui_->Do("VerifySign", "file_name: " + Ui::Quote(c.file.string())).As<drpc::SignVerifyResp>();
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].verify_msg(), c.msg) << c.file;
    EXPECT_EQ(r[0].state_level(), c.level) << c.file;
  }
  auto plain = ui_->Do("VerifySign", "file_name: " + Ui::Quote(unsigned_file.string())).As<drpc::SignVerifyResp>();
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].verify_msg().starts_with("签名无效！(")) << plain[0].verify_msg();
  EXPECT_EQ(plain[0].state_level(), F);

  // The tree of a dual-signed, timestamped file: two envelopes, five children each, the first one's
  // timestamp envelope under its fifth child.
  auto tree = ui_->Do("SigDetail", "file_name: " + Ui::Quote(dual.string())).As<drpc::SigDetailResp>();
  ASSERT_EQ(tree.size(), 1u);
  ASSERT_EQ(tree[0].list_size(), 2) << tree[0].DebugString();
  EXPECT_EQ(tree[0].result(), "获取签名详情成功！");
  EXPECT_EQ(tree[0].state_level(), S);
  for (int i = 0; i < 2; ++i) {
    const auto& env = tree[0].list(i);
    EXPECT_EQ(env.key(), "0-" + std::to_string(i));
    EXPECT_EQ(env.title(), "数字信封" + std::to_string(i + 1));
    ASSERT_EQ(env.children_size(), 5);
    for (int j = 0; j < 5; ++j) EXPECT_EQ(env.children(j).key(), env.key() + "-" + std::to_string(j));
    EXPECT_TRUE(env.children(0).title().starts_with("摘要算法："));
    EXPECT_EQ(env.children(2).title(), "签名证书链");
    ASSERT_GE(env.children(2).children_size(), 1);
    EXPECT_EQ(env.children(2).children(0).children_size(), 4);
  }
  const auto& ts = tree[0].list(0).children(4);
  EXPECT_TRUE(ts.title() == "RFC3161时间戳" || ts.title() == "附属时间戳") << ts.title();
  ASSERT_GE(ts.children_size(), 1);
  EXPECT_EQ(ts.children(0).key(), "0-0-4-0");
  EXPECT_EQ(ts.children(0).title(), "数字信封1");

  auto none = ui_->Do("SigDetail", "file_name: " + Ui::Quote(unsigned_file.string())).As<drpc::SigDetailResp>();
  ASSERT_EQ(none.size(), 1u);
  EXPECT_EQ(none[0].list_size(), 0);
  EXPECT_EQ(none[0].state_level(), F);
  EXPECT_TRUE(none[0].result().starts_with("未获取到签名！"));
}

TEST_F(SignE2eTest, RemovingTimestampsAndSignatures) {
  const fs::path file = ui_->Pe("strip.exe");
  ASSERT_EQ(ui_->Sign(file, "mirelle", "SHA2Sign").back().state_level(), S);
  ASSERT_EQ(ui_->Verify(file).timestamps, 1);

  auto r = ui_->Do("RemoveTimestamp", "file_name: " + Ui::Quote(file.string())).As<drpc::RemoveResp>();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result(), "删除时间戳成功");
  auto v = ui_->Verify(file);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.timestamps, 0) << v.text;

  r = ui_->Do("RemoveSignture", "file_name: " + Ui::Quote(file.string())).As<drpc::RemoveResp>();
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].result(), "删除数字签名成功");
  v = ui_->Verify(file);
  EXPECT_FALSE(v.ok);
  EXPECT_NE(v.text.find("No signature found"), std::string::npos) << v.text;

  // A failure reaches the user interface as the call's error, with talvex's reason; the file is untouched.
  const fs::path text = ui_->dir() / "files" / "notes.txt";
  testsupport::WriteBytes(text, "not a signed format\n");
  auto refused = ui_->Do("RemoveSignture", "file_name: " + Ui::Quote(text.string()));
  EXPECT_TRUE(refused.status.starts_with("UNKNOWN: ")) << refused.status;
  EXPECT_TRUE(refused.replies.empty());
  EXPECT_EQ(testsupport::ReadBytes(text), "not a signed format\n");
}

// dastrin-call's exit status, which scripts go by: a call that ends with OK but whose last reply says
// StateFailed (a failed signing, an invalid signature) is a failure too, apart from an error status.
TEST_F(SignE2eTest, DastrinCallExitStatusFollowsTheOutcome) {
  const fs::path good = ui_->Pe("exit-good.exe"), plain = ui_->Pe("exit-plain.exe"),
                 refused = ui_->Pe("exit-refused.exe"), text = ui_->dir() / "files" / "exit-notes.txt";
  testsupport::WriteBytes(text, "not a signed format\n");
  const auto file = [](const fs::path& f) { return "file_name: " + Ui::Quote(f.string()); };
  const auto sign = [&](const fs::path& f, const std::string& rule, const std::string& mode) {
    return file(f) + " rule_id: " + Ui::Quote(ui_->rule(rule)) + " sign_mode: " + mode;
  };
  const fs::path fault = ui_->mirelle().state() / "sign-fault";
  struct Case {
    const char* what;
    std::string op, request;
    int exit_code;
    bool status_ok;
    bool platform_refuses = false;
  };
  const Case cases[] = {
      {"a signing that succeeds", "Sign", sign(good, "local-nots", "SHA2Sign"), 0, true},
      {"a valid signature without timestamp (StateWarning)", "VerifySign", file(good), 0, true},
      {"a signing the platform refuses", "Sign", sign(refused, "mirelle", "SHA2Sign"), 3, true, true},
      {"a signing of a file that is not there", "Sign", sign(ui_->dir() / "files" / "gone.exe", "local", "SHA2Sign"),
       3, true},
      {"the verdict on an unsigned file", "VerifySign", file(plain), 3, true},
      {"the signature tree of an unsigned file", "SigDetail", file(plain), 3, true},
      {"a timestamp for an unsigned file (an error status)", "Sign", sign(plain, "mirelle-tsa", "AppendTS"), 1, false},
      {"a removal from a text file (an error status)", "RemoveSignture", file(text), 1, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.platform_refuses) testsupport::WriteBytes(fault, "status\n");
    auto r = ui_->Do(c.op, c.request);
    fs::remove(fault);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.status;
    EXPECT_EQ(r.ok(), c.status_ok) << r.status;
  }
  EXPECT_TRUE(ui_->Verify(good).ok);
  EXPECT_FALSE(ui_->Verify(plain).ok);
}

// An image signed by two parties (a second certificate-table entry by another signer) verifies by its first
// signature. Appending on each route, adding a timestamp and removing the timestamps would write the first
// signature back alone: each fails with the reason and leaves the file byte for byte; a plain signing still
// replaces both.
TEST_F(SignE2eTest, SecondPartysSignatureIsNeverDropped) {
  const std::string reason = "证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名";
  const fs::path file = ui_->Pe("two-parties.exe");
  ASSERT_EQ(ui_->Sign(file, "local-nots", "SHA1Sign").back().state_level(), S);
  auto added = testsign::AddSecondSigner(ui_->dir() / "pki", file);
  ASSERT_TRUE(added) << added.error().Message();
  const std::string two = testsupport::ReadBytes(file);
  auto verdict = ui_->Do("VerifySign", "file_name: " + Ui::Quote(file.string())).As<drpc::SignVerifyResp>();
  ASSERT_EQ(verdict.size(), 1u);
  EXPECT_EQ(verdict[0].verify_msg(), "签名有效！(SHA1, 无时间戳)");

  struct Case {
    const char* what;
    std::string rule, mode;
    std::string says;  // in the last message
  };
  const Case cases[] = {
      {"local append", "local-nots", "SHA2Append", "签名失败！(" + reason + ")"},
      {"mirelle append", "mirelle-nots", "SHA2Append", reason},
      {"pellion append", "pellion-nots", "SHA2Append", reason},
      {"timestamp", "local", "AppendTS", "追加时间戳失败！"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = ui_->Sign(file, c.rule, c.mode);
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back().state_level(), F);
    EXPECT_NE(sent.back().state_msg().find(c.says), std::string::npos) << sent.back().state_msg();
    EXPECT_TRUE(testsupport::ReadBytes(file) == two);
  }
  auto removed = ui_->Do("RemoveTimestamp", "file_name: " + Ui::Quote(file.string()));
  EXPECT_NE(removed.status.find(reason), std::string::npos) << removed.status;
  EXPECT_TRUE(testsupport::ReadBytes(file) == two);

  ASSERT_EQ(ui_->Sign(file, "local-nots", "SHA2Sign").back().state_level(), S);
  auto v = ui_->Verify(file);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.signatures, 1) << v.text;
}

TEST_F(SignE2eTest, CabinetsAndCatalogs) {
  const fs::path dir = ui_->dir() / "pack";
  fs::create_directories(dir);
  testsupport::WriteBytes(dir / "说明文档.txt", "readme\n");
  const fs::path exe = ui_->Pe("packed.exe");
  auto cab = ui_->Do("MakeCab", "file_name: " + Ui::Quote((dir / "说明文档.txt").string()) + " file_name: " +
                                    Ui::Quote(exe.string()) + " output: " + Ui::Quote((dir / "安装包.cab").string()));
  ASSERT_TRUE(cab.ok()) << cab.status;
  auto listing = common::RunProcess({"gcab", "-l", (dir / "安装包.cab").string()});
  ASSERT_TRUE(listing && listing->exit_code == 0);
  EXPECT_NE(listing->out.find("说明文档.txt"), std::string::npos) << listing->out;
  EXPECT_NE(listing->out.find("packed.exe"), std::string::npos) << listing->out;

  const fs::path dll = ui_->Pe("工具.dll", 900);
  auto cat = ui_->Do("MakeCat", "file_name: " + Ui::Quote(exe.string()) + " file_name: " + Ui::Quote(dll.string()) +
                                    " output: " + Ui::Quote((dir / "files.cat").string()));
  ASSERT_TRUE(cat.ok()) << cat.status;
  // The catalog signed by an independent signer; each member then verifies through it.
  ASSERT_TRUE(testsign::Sign(ui_->dir() / "pki", dir / "files.cat", dir / "files-signed.cat"));
  for (const fs::path& member : {exe, dll}) {
    auto v = common::RunProcess({"osslsigncode", "verify", "-CAfile", (ui_->dir() / "pki" / "root.pem").string(),
                                 "-catalog", (dir / "files-signed.cat").string(), "-in", member.string()},
                                testsign::LocalOnly());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->exit_code, 0) << member << v->out << v->err;
  }

  for (const char* op : {"MakeCab", "MakeCat"}) {
    auto empty = ui_->Do(op, "output: " + Ui::Quote((dir / "x").string()));
    EXPECT_EQ(empty.status, "UNKNOWN: 打包参数不正确") << op;
  }
}

// Files only a catalog of the database vouches for (winplat-admin makecat, the catalog signed, winplat-admin
// addcat): VerifySign judges them valid and describes the catalog's signature (its digest, its timestamp or
// none), as winplat-admin verify and osslsigncode -catalog agree. A catalog whose signer was revoked before
// it signed still fails, on the revocation.
TEST_F(SignE2eTest, CatalogMembersAreDescribedByTheirCatalog) {
  using namespace std::chrono_literals;
  const fs::path dir = ui_->dir() / "catdb", crl = ui_->home().winplat() / "crl" / "intermediate.crl";
  fs::create_directories(dir);
  fs::create_directories(crl.parent_path());
  // The ECDSA leaf, which no rule signs with, revoked by its issuer an hour ago; the list goes with the test.
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  testcrl::OpensslCa ca(dir / "ca", ui_->pki().intermediate);
  ASSERT_TRUE(ca.Revoke(ui_->pki().leaf_ec.cert.get(), now - 1h));
  auto list = ca.Crl(now - 1h, now + 24h);
  ASSERT_TRUE(list) << list.error().Message();
  testsupport::WriteBytes(crl, *list);
  testsupport::WriteBytes(dir / "crl.pem", *list);
  struct Drop {
    fs::path p;
    ~Drop() { fs::remove(p); }
  } drop{crl};

  struct Case {
    const char* what;
    std::string rule, mode;  // dastrin signs the catalog; no rule: osslsigncode with the revoked leaf
    std::string says;
    drpc::StateLevel level;
  };
  const Case cases[] = {
      {"SHA-256, timestamped", "local", "SHA2Sign", "签名有效！(SHA256)", S},
      {"SHA-1, no timestamp", "local-nots", "SHA1Sign", "签名有效！(SHA1, 无时间戳)", W},
      {"dual, timestamped", "local", "DualSign", "签名有效！(双签名)", S},
      {"signer revoked", "", "", "", F},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string name = "listed" + std::to_string(++n);
    // Contents of its own: the first catalog of the database that lists a digest is the one judged.
    const fs::path member = ui_->Pe(name + ".exe", 1300 + n), cat = dir / (name + ".cat");
    ui_->Admin({"makecat", cat.string(), member.string()});
    if (c.rule.empty()) {
      testsign::SignOptions o;
      o.ec_key = true;
      ASSERT_TRUE(testsign::Sign(ui_->dir() / "pki", cat, dir / (name + "-signed.cat"), o));
      fs::rename(dir / (name + "-signed.cat"), cat);
    } else {
      ASSERT_EQ(ui_->Sign(cat, c.rule, c.mode).back().state_level(), S);
    }
    ui_->Admin({"addcat", cat.string()});

    auto r = ui_->Do("VerifySign", "file_name: " + Ui::Quote(member.string())).As<drpc::SignVerifyResp>();
    ASSERT_EQ(r.size(), 1u);
    const bool valid = c.level != F;
    if (valid) EXPECT_EQ(r[0].verify_msg(), c.says);
    else EXPECT_EQ(r[0].verify_msg(), "签名无效！(" + winplat::SystemErrorText(winplat::CERT_E_REVOKED) + ")");
    EXPECT_EQ(r[0].state_level(), c.level);
    // The platform's verdict on the same road, and osslsigncode's with the same revocation list.
    auto admin = ui_->RunAdmin({"verify", member.string(), "--revocation"});
    EXPECT_EQ(admin.exit_code == 0, valid) << admin.out << admin.err;
    EXPECT_NE(admin.out.find("(catalog " + (ui_->home().winplat() / "catroot" / cat.filename()).string() + ")"),
              std::string::npos)
        << admin.out;
    auto v = common::RunProcess({"osslsigncode", "verify", "-CAfile", (ui_->dir() / "roots.pem").string(), "-TSA-CAfile",
                                 (ui_->dir() / "roots.pem").string(), "-CRLfile", (dir / "crl.pem").string(),
                                 "-catalog", cat.string(), "-in", member.string()},
                                testsign::LocalOnly());
    ASSERT_TRUE(v);
    EXPECT_EQ(v->exit_code == 0, valid) << v->out << v->err;
  }
}

// A local certificate whose PFX brings its intermediate along (openssl pkcs12 -export -certfile), imported with
// winplat-admin import (every certificate into MY), only its root added to ROOT: a local rule's signature
// carries that intermediate, found by its signature (CA holds a namesake of another key), so osslsigncode with
// the root alone, winplat-admin verify and VerifySign pass.
TEST_F(SignE2eTest, LocalSignatureCarriesTheIntermediateOfAnImportedPfx) {
  const testpki::Pki pki = testpki::Make();
  const fs::path own = ui_->dir() / "own";
  pki.WriteTo(own);
  ASSERT_TRUE(testsign::PfxWithIntermediate(own, own / "signer.p12", "pfx pw"));
  testsupport::WriteBytes(own / "pw", "pfx pw\n");
  ui_->Admin({"import", (own / "signer.p12").string(), "--password-file", (own / "pw").string()});
  ui_->Admin({"add-cert", (own / "root.pem").string(), "--store", "ROOT"});
  const std::string thumb = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
  ASSERT_TRUE(ui_->Do("GetCertList", "from: Local refresh: true").ok());
  ASSERT_TRUE(ui_->Do("AddSignRule", "name: \"own-pfx\" from: Local cert_hash: " + Ui::Quote(thumb) +
                                         " sha2_cert_hash: " + Ui::Quote(thumb))
                  .ok());
  auto rules = ui_->Do("GetSignRuleList", "page: 1 pagesize: 100").As<drpc::GetSignRuleResp>();
  ASSERT_EQ(rules.size(), 1u);
  std::string rule;
  for (const auto& r : rules[0].list())
    if (r.name() == "own-pfx") rule = r.id();
  ASSERT_FALSE(rule.empty()) << rules[0].DebugString();

  const fs::path file = ui_->Pe("own-pfx.exe");
  auto sent = ui_->Do("Sign", "file_name: " + Ui::Quote(file.string()) + " rule_id: " + Ui::Quote(rule) +
                                  " sign_mode: SHA2Sign")
                  .As<drpc::SignResp>();
  EXPECT_EQ(Messages(sent), kLocal);
  auto sig = testsign::ExtractSignature(file);
  ASSERT_TRUE(sig) << sig.error().Message();
  auto carried = testsign::CarriedCertificates(std::string(sig->begin(), sig->end()));
  ASSERT_TRUE(carried) << carried.error().Message();
  EXPECT_EQ(*carried, (std::vector<std::string>{testpki::CertPem(pki.leaf_rsa.cert.get()),
                                                testpki::CertPem(pki.intermediate.cert.get()),
                                                testpki::CertPem(pki.root.cert.get())}));
  auto v = testsign::VerifyWith(file, own / "root.pem", own / "root.pem");
  EXPECT_TRUE(v.ok) << v.text;
  auto admin = ui_->RunAdmin({"verify", file.string()});
  EXPECT_EQ(admin.exit_code, 0) << admin.out;
  auto verdict = ui_->Do("VerifySign", "file_name: " + Ui::Quote(file.string())).As<drpc::SignVerifyResp>();
  ASSERT_EQ(verdict.size(), 1u);
  EXPECT_EQ(verdict[0].verify_msg(), "签名有效！(SHA256, 无时间戳)");
}

// A call naming a symbolic link rewrites the file the link leads to (run folder, temporary and rename beside
// that file); the link stays the same link, and the messages and audit rows name the link as requested.
TEST_F(SignE2eTest, CallsThroughASymbolicLinkRewriteItsTarget) {
  struct Case {
    const char* what;
    std::string before;  // a local rule signing the target first (SHA2Sign), by its own name
    std::string op, rule, mode;
    bool ok;
    int signatures, timestamps;
  };
  const Case cases[] = {
      {"local sign, timestamped (on a working copy)", "", "Sign", "local", "SHA2Sign", true, 1, 1},
      {"local sign (new file beside the target)", "", "Sign", "local-nots", "SHA2Sign", true, 1, 0},
      {"remote sign", "", "Sign", "mirelle", "SHA2Sign", true, 1, 1},
      {"RemoveSignture", "local-nots", "RemoveSignture", "", "", false, 0, 0},
      {"RemoveTimestamp", "local", "RemoveTimestamp", "", "", true, 1, 0},
      {"AppendTS", "local-nots", "Sign", "local", "AppendTS", true, 1, 1},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path dir = ui_->dir() / ("linked" + std::to_string(++n));
    fs::create_directories(dir / "out");
    const fs::path target = dir / "out" / "target.exe", link = dir / "link.exe";
    fs::rename(ui_->Pe("linked" + std::to_string(n) + ".exe"), target);
    fs::create_symlink("out/target.exe", link);
    if (!c.before.empty()) {
      ASSERT_EQ(ui_->Sign(target, c.before, "SHA2Sign").back().state_level(), S);
    }
    if (c.op == "Sign") {
      std::string status;
      auto sent = ui_->Sign(link, c.rule, c.mode, &status);
      EXPECT_EQ(status, "OK");
      ASSERT_FALSE(sent.empty());
      EXPECT_EQ(sent.back().state_level(), S) << sent.back().state_msg();
      for (const auto& m : sent)
        EXPECT_TRUE(m.file_name() == link.string() || m.file_name() == "link.exe") << m.file_name();
    } else {
      auto r = ui_->Do(c.op, "file_name: " + Ui::Quote(link.string()));
      EXPECT_TRUE(r.ok()) << r.status;
    }
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(fs::read_symlink(link), "out/target.exe");
    auto v = ui_->Verify(target);
    EXPECT_EQ(v.ok, c.ok) << v.text;
    EXPECT_EQ(v.signatures, c.signatures) << v.text;
    EXPECT_EQ(v.timestamps, c.timestamps) << v.text;
    EXPECT_EQ(testsupport::SortedNames(dir), (std::vector<std::string>{"link.exe", "out"}));
    EXPECT_EQ(testsupport::SortedNames(dir / "out"), (std::vector<std::string>{"target.exe"}));
    if (c.op == "Sign" && c.mode != "AppendTS") {
      const auto audit = ui_->Audit();
      EXPECT_EQ(audit.end()[-2], "【签名】开始签名 link.exe");
      EXPECT_EQ(audit.back(), "【签名】签名成功 link.exe");
    }
  }

  // A link to a FIFO, a folder or nothing: every call refuses it, and what the link leads to stays as it was.
  const fs::path dir = ui_->dir() / "linked-odd";
  fs::create_directories(dir / "out" / "folder.exe");
  testsupport::WriteBytes(dir / "out" / "folder.exe" / "inside", "kept\n");
  ASSERT_EQ(::mkfifo((dir / "out" / "pipe.exe").c_str(), 0600), 0);
  for (const char* to : {"out/pipe.exe", "out/folder.exe", "out/gone.exe"}) {
    SCOPED_TRACE(to);
    const fs::path link = dir / "link.exe";
    fs::remove(link);
    fs::create_symlink(to, link);
    for (const char* rule : {"local", "mirelle"}) {
      SCOPED_TRACE(rule);
      for (const char* mode : {"SHA2Sign", "AppendTS"})
        EXPECT_EQ(Messages(ui_->Sign(link, rule, mode)), (Seq{{"签名失败！ (读取文件失败)", F}})) << mode;
    }
    for (const char* op : {"RemoveSignture", "RemoveTimestamp"}) {
      auto r = ui_->Do(op, "file_name: " + Ui::Quote(link.string()));
      EXPECT_EQ(r.status, "UNKNOWN: 文件读取错误") << op;
    }
    EXPECT_EQ(fs::read_symlink(link), to);
    EXPECT_EQ(testsupport::SortedNames(dir), (std::vector<std::string>{"link.exe", "out"}));
    EXPECT_EQ(testsupport::SortedNames(dir / "out"), (std::vector<std::string>{"folder.exe", "pipe.exe"}));
    EXPECT_TRUE(fs::is_fifo(dir / "out" / "pipe.exe"));
    EXPECT_EQ(testsupport::SortedNames(dir / "out" / "folder.exe"), (std::vector<std::string>{"inside"}));
    EXPECT_EQ(testsupport::ReadBytes(dir / "out" / "folder.exe" / "inside"), "kept\n");
  }
}

TEST_F(SignE2eTest, TenSigningCallsAtOnceAndTwoOnOneFile) {
  std::vector<fs::path> files;
  for (int i = 0; i < 10; ++i) files.push_back(ui_->Pe("many" + std::to_string(i) + ".exe", 700 + i));
  std::vector<std::future<std::vector<drpc::SignResp>>> calls;
  for (int i = 0; i < 10; ++i) {
    const std::string rule = i % 3 == 0 ? "local" : i % 3 == 1 ? "mirelle" : "pellion";
    calls.push_back(std::async(std::launch::async, [&, i, rule] { return ui_->Sign(files[i], rule, "DualSign"); }));
  }
  for (int i = 0; i < 10; ++i) {
    auto sent = calls[i].get();
    EXPECT_EQ(Messages(sent), i % 3 == 0 ? kLocal : i % 3 == 1 ? kMirelle : kPellion) << i;
    auto v = ui_->Verify(files[i]);
    EXPECT_TRUE(v.ok && v.signatures == 2) << i << v.text;
  }
  // Two calls on one file take turns: the file ends with one whole, valid signature.
  const fs::path one = ui_->Pe("one.exe");
  auto a = std::async(std::launch::async, [&] { return ui_->Sign(one, "mirelle", "SHA2Sign"); });
  auto b = std::async(std::launch::async, [&] { return ui_->Sign(one, "mirelle", "SHA2Sign"); });
  EXPECT_EQ(Messages(a.get()), kMirelle);
  EXPECT_EQ(Messages(b.get()), kMirelle);
  auto v = ui_->Verify(one);
  EXPECT_TRUE(v.ok && v.signatures == 1) << v.text;
}

}  // namespace

namespace {

// The start latch: calls made while the registry is still being filled wait for it (here the mirelle list
// hangs until its deadline), and are then served.
TEST_F(SignE2eTest, CallsWaitUntilTheRegistryIsFilled) {
  testsupport::WriteBytes(ui_->mirelle().state() / "cert-fault", "slow\n");
  ui_->Start({{"DASTRIN_REMOTE_TIMEOUT", "2"}});
  const auto start = std::chrono::steady_clock::now();
  auto c = ui_->Do("GetSignModes", "rule_id: \"none\"");
  const auto waited = std::chrono::steady_clock::now() - start;
  fs::remove(ui_->mirelle().state() / "cert-fault");
  EXPECT_TRUE(c.ok()) << c.status;
  EXPECT_GE(waited, std::chrono::milliseconds(1000));
  const std::string out = ui_->dastrin().Output();
  const size_t failed = out.find("refresh all certs get mirelle failed");
  EXPECT_NE(failed, std::string::npos) << out;
  EXPECT_LT(out.find("listening on"), failed) << out;
  ui_->Start();
}

// The children's deadline setting: a shared certificate whose owner never answers would hold talvex for the
// approval's 300 s; the deadline ends it with what it started, the file untouched and no folder left.
TEST_F(SignE2eTest, ChildDeadlineEndsARunWaitingForItsOwner) {
  ui_->Start({{"DASTRIN_CHILD_DEADLINE", "3"}});
  const fs::path file = ui_->Pe("unanswered.exe");
  const std::string before = testsupport::ReadBytes(file);
  const auto start = std::chrono::steady_clock::now();
  std::string status;
  auto sent = ui_->Sign(file, "share", "SHA2Sign", &status);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(status, "OK");
  ASSERT_FALSE(sent.empty());
  EXPECT_EQ(sent.back().state_level(), F);
  EXPECT_TRUE(sent.back().state_msg().starts_with("签名失败！(")) << sent.back().state_msg();
  EXPECT_NE(sent.back().state_msg().find("timed out after 3000 ms"), std::string::npos) << sent.back().state_msg();
  EXPECT_GE(took, std::chrono::milliseconds(2900));
  EXPECT_LT(took, std::chrono::seconds(60));
  EXPECT_TRUE(ui_->Audit().back().starts_with("【签名】签名失败(unanswered.exe,Err: ")) << ui_->Audit().back();
  EXPECT_TRUE(testsupport::ReadBytes(file) == before);
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".dastrin-")) << "left behind: " << e.path();
  ui_->Start();
}

// A stop signal while talvex writes: the run's children end with it, the folder beside the file goes, and the
// file is whole: the original bytes (the run was cut off) or a signed file that verifies.
TEST_F(SignE2eTest, StopSignalDuringARunLeavesTheFileWhole) {
  const fs::path file = ui_->Pe("big.exe", 48u << 20);
  const std::string original = testsupport::ReadBytes(file);
  auto call = std::async(std::launch::async, [&] {
    return ui_->Do("Sign", "file_name: " + Ui::Quote(file.string()) + " rule_id: " +
                               Ui::Quote(ui_->rule("mirelle-nots")) + " sign_mode: SHA2Sign");
  });
  // Wait for the run's folder to appear beside the file, then stop the service.
  bool running = false;
  for (int i = 0; i < 1000 && !running; ++i) {
    for (const auto& e : fs::directory_iterator(file.parent_path()))
      running = running || e.path().filename().string().starts_with(".dastrin-");
    if (!running) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(running);
  EXPECT_EQ(ui_->dastrin().Stop(SIGTERM), 0);
  (void)call.get();
  for (const auto& e : fs::directory_iterator(file.parent_path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".dastrin-")) << "left behind: " << e.path();
  if (testsupport::ReadBytes(file) != original) {
    auto v = ui_->Verify(file);
    EXPECT_TRUE(v.ok) << v.text;
  }
  fs::remove(file);
  ui_->Start();
}

// Until `done` holds, looking again every 5 ms, 30 s at most; whether it came to hold.
bool Await(const std::function<bool()>& done) {
  for (int i = 0; i < 6000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return done();
}

// The platform signer signs a large unsigned image where it lies. When another program writes to it between
// the hash and the write (the signer holds there: WINPLAT_SIGN_HOLD), the signature would cover other bytes:
// the call fails and nothing is written, the file stays as that program left it. Left alone, it is signed.
TEST_F(SignE2eTest, LocalSigningInPlaceFailsWhenTheFileChangesMeanwhile) {
  const fs::path hold = ui_->dir() / "sign-hold";
  fs::create_directories(hold);
  ui_->Start({{"WINPLAT_SIGN_HOLD", hold.string()}});
  auto write_at = [](const fs::path& f, std::streamoff at, const std::string& bytes) {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(at);
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;
  };
  const Case cases[] = {
      {"left alone", nullptr},
      {"a byte of its section rewritten", [&](const fs::path& f) { write_at(f, 16 << 20, "X"); }},
      {"bytes added at its end",
       [&](const fs::path& f) { std::ofstream(f, std::ios::app | std::ios::binary) << "appended"; }},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // The smallest image signed in place: 32 MiB.
    const fs::path file = ui_->Pe("held" + std::to_string(++n) + ".exe", 32u << 20);
    auto call = std::async(std::launch::async, [&] { return ui_->Sign(file, "local-nots", "SHA2Sign"); });
    bool held = false;
    for (int i = 0; i < 2000 && !held; ++i) {
      held = fs::exists(hold / "sign-held");
      if (!held) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(held) << "the signer never held";
    if (c.change) c.change(file);
    const std::string changed = testsupport::ReadBytes(file);
    fs::remove(hold / "sign-held");
    auto sent = call.get();
    ASSERT_FALSE(sent.empty());
    if (!c.change) {
      EXPECT_EQ(Messages(sent), kLocal);
      EXPECT_TRUE(ui_->Verify(file).ok) << ui_->Verify(file).text;
      continue;
    }
    EXPECT_EQ(sent.back().state_level(), F);
    EXPECT_TRUE(sent.back().state_msg().starts_with("签名失败！")) << sent.back().state_msg();
    EXPECT_TRUE(testsupport::ReadBytes(file) == changed) << "the signer wrote to the changed file";
    EXPECT_TRUE(ui_->Audit().back().starts_with("【签名】签名失败")) << ui_->Audit().back();
    fs::remove(file);
  }
  ui_->Start();
}

// Every road that puts a new file in the place of the user's file, while another program writes ten bytes
// into it: the local signer's new file beside it (held before it writes: WINPLAT_SIGN_HOLD) and its working
// copy (a rule with a timestamp), the mirelle route's run folder (the stand-in holds the request), and the
// talvex runs of the timestamp and removal tools (held before talvex writes: TALVEX_WRITE_HOLD). Each fails
// and tells the user why, the file holds exactly that program's bytes, and nothing is left beside it.
TEST_F(SignE2eTest, EveryRoadKeepsAChangeMadeWhileItWorks) {
  const fs::path hold = ui_->dir() / "hold", work = ui_->dir() / "files" / "held";
  ui_->Start({{"WINPLAT_SIGN_HOLD", hold.string()}, {"TALVEX_WRITE_HOLD", hold.string()}});
  const std::string changed = "the file changed while it was being signed";
  struct Case {
    const char* what;
    std::string signed_by;  // a rule signing the file first (SHA2Sign), or none
    std::function<std::string(const fs::path&)> call;  // what the user sees
    bool stub_holds;  // the mirelle stand-in holds, else the hold folder
    std::string says;
  };
  auto sign = [&](const std::string& rule, const std::string& mode) {
    return [=](const fs::path& f) {
      auto sent = ui_->Sign(f, rule, mode);
      EXPECT_FALSE(sent.empty());
      if (sent.empty()) return std::string();
      EXPECT_EQ(sent.back().state_level(), F);
      return sent.back().state_msg();
    };
  };
  auto tool = [&](const std::string& op) {
    return [=](const fs::path& f) { return ui_->Do(op, "file_name: " + Ui::Quote(f.string())).status; };
  };
  const Case cases[] = {
      {"local, through a new file beside it", "", sign("local-nots", "SHA2Sign"), false,
       "签名失败！(0x80092003: 写入或读取文件时出错。 (" + changed + "))"},
      {"local with a timestamp, through a working copy", "", sign("local", "SHA2Sign"), false,
       "签名失败！(文件写入失败: " + changed + ")"},
      {"mirelle route", "", sign("mirelle-nots", "SHA2Sign"), true, "签名失败！(" + changed + ")"},
      {"timestamp only, through talvex", "local-nots", sign("mirelle-tsa", "AppendTS"), false,
       "追加时间戳失败！ (" + changed + ")"},
      {"signature removal, through talvex", "local-nots", tool("RemoveSignture"), false, changed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(work);
    fs::create_directories(work);
    const fs::path file = ui_->Pe("held/held.exe");
    if (!c.signed_by.empty()) {
      ASSERT_EQ(ui_->Sign(file, c.signed_by, "SHA2Sign").back().state_level(), S);
    }
    std::string kept;
    auto change = [&] {
      std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
      io.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
      io.write("0123456789", 10);
      io.close();
      kept = testsupport::ReadBytes(file);
    };
    std::string said;
    if (c.stub_holds) {
      const fs::path state = ui_->dir() / "mirelle";
      testsupport::WriteBytes(state / "sign-hold", "1\n");
      auto call = std::async(std::launch::async, [&] { return c.call(file); });
      EXPECT_TRUE(Await([&] { return fs::exists(state / "sign-held"); })) << "the stand-in never held";
      change();
      fs::remove(state / "sign-hold");
      fs::remove(state / "sign-held");
      said = call.get();
    } else {
      said = testsupport::WhileHeld(hold, [&] { return c.call(file); }, change);
    }
    EXPECT_NE(said.find(c.says), std::string::npos) << said;
    EXPECT_TRUE(testsupport::ReadBytes(file) == kept) << "the other program's write is lost";
    EXPECT_EQ(testsupport::SortedNames(work), std::vector<std::string>{"held.exe"});
  }
  fs::remove_all(work);
  ui_->Start();
}

// File names holding a line feed and ESC, or a backslash and "n", a C1 control, a line separator and a
// right-to-left override: each log entry stays on its line with all of them escaped (the backslash too, so
// the name's "\n" reads apart from a line feed), so a name can neither forge an entry (the log's tail goes
// out with Feedback) nor reach a terminal as a control; the audit rows hold the names as given (sqlite3).
TEST_F(SignE2eTest, ControlCharactersOfNamesAreEscapedInTheLog) {
  ui_->Start({}, true);
  const std::string forged = "2030-01-01 00:00:00 UTC [info] services: forged entry";
  const struct {
    std::string name, logged;
  } names[] = {
      {"evil\n" + forged + "\x1b[2J.exe", "evil\\n" + forged + "\\033[2J.exe"},
      // A backslash and "n" (no line break, but it read as one), a C1 CSI, a line separator and a
      // right-to-left override.
      {"lit\\n" + forged + " \xc2\x9b" "1m \xe2\x80\xa8 \xe2\x80\xae" "exe.txt.exe",
       "lit\\\\n" + forged + " \\u009b1m \\u2028 \\u202eexe.txt.exe"},
  };
  for (const auto& n : names) {
    const fs::path file = ui_->Pe(n.name);
    EXPECT_EQ(Messages(ui_->Sign(file, "local-nots", "SHA2Sign")), kLocal);
    EXPECT_TRUE(ui_->Verify(file).ok);
    EXPECT_EQ(Messages(ui_->Sign(file, "mirelle-nots", "SHA2Sign")), kMirelle);
  }
  // A failing call logs the name with its reason.
  EXPECT_EQ(Messages(ui_->Sign(ui_->dir() / "files" / ("gone\n" + forged), "local", "SHA2Sign")),
            (Seq{{"签名失败！ (读取文件失败)", F}}));
  ui_->dastrin().Stop();
  const std::string log = testsupport::ReadBytes(ui_->home().log());
  for (const std::string raw : {"\x1b", "\xc2\x9b", "\xe2\x80\xa8", "\xe2\x80\xae"})
    EXPECT_EQ(log.find(raw), std::string::npos) << "raw " << testing::PrintToString(raw) << " in the log";
  size_t lines = 0;
  for (size_t start = 0; start < log.size(); ++lines) {
    size_t nl = log.find('\n', start);
    if (nl == std::string::npos) nl = log.size();
    EXPECT_FALSE(log.substr(start, nl - start).starts_with(forged)) << log.substr(start, nl - start);
    start = nl + 1;
  }
  EXPECT_GT(lines, 3u);
  for (const auto& n : names) EXPECT_NE(log.find(n.logged), std::string::npos) << log;
  EXPECT_NE(log.find("gone\\n" + forged), std::string::npos) << log;
  // The rows of both runs hold the name as given: a search by the name finds them.
  for (const auto& n : names) {
    auto rows = common::RunProcess({"sqlite3", ui_->home().db().string(),
                                    "select count(*) from audit_logs where log in ('【签名】开始签名 " + n.name +
                                        "', '【签名】签名成功 " + n.name + "');"});
    ASSERT_TRUE(rows && rows->exit_code == 0);
    EXPECT_EQ(rows->out, "4\n");
  }
  ui_->Start();
}

// The hidden entries beside `file` that a run makes while it works: its folder (".dastrin-XXXXXX"), the
// signer's copy (".NAME.XXXXXX") and that copy's own temporaries.
std::vector<std::string> LeftBeside(const fs::path& file) {
  std::vector<std::string> out;
  for (const auto& name : testsupport::SortedNames(file.parent_path()))
    if (name.starts_with(".dastrin-") || (name.starts_with(".") && name.find(file.filename().string()) != name.npos))
      out.push_back(name);
  return out;
}

// talvex replaced by a bash script `body` for one test. Afterwards the real one is back with a running
// service, and the group of `child` (the script, its group's leader) does not outlive the test.
class StandInTalvex {
 public:
  StandInTalvex(Ui& ui, const std::string& body) : ui_(ui), link_(ui.home().bin() / "talvex") {
    fs::remove(link_);
    testsupport::WriteBytes(link_, "#!/bin/bash\n" + body);
    fs::permissions(link_, fs::perms::owner_all);
  }
  ~StandInTalvex() {
    if (child > 0) ::kill(-child, SIGKILL);
    fs::remove(link_);
    fs::create_symlink(testsupport::BinPath("talvex"), link_);
    ui_.Start();
  }
  // Lines that write the script's process id to `pid` (whole, by a rename).
  static std::string WritePid(const fs::path& pid) {
    const std::string part = pid.string() + ".part";
    return "echo $$ > '" + part + "'\nmv '" + part + "' '" + pid.string() + "'\n";
  }
  pid_t child = -1;

 private:
  Ui& ui_;
  fs::path link_;
};

std::string SignRequest(const fs::path& file, const std::string& rule, const std::string& mode) {
  return "file_name: " + Ui::Quote(file.string()) + " rule_id: " + Ui::Quote(rule) + " sign_mode: " + mode;
}

// dastrin takes its stop signals blocked, by sigwait; its children start with nothing blocked and the stop
// signals at their default action, so the stop that ends their groups reaches them. Here talvex is a script that becomes `sleep` (bash keeps the
// signal state it was given for the program it execs): the stop ends it, its run fails as a failed child's
// does (the audit rows closed), its folder goes, the file keeps its bytes and dastrin ends in its window.
TEST_F(SignE2eTest, StopSignalEndsARunningChild) {
  const fs::path pid = ui_->dir() / "child-pid";
  StandInTalvex talvex(*ui_, StandInTalvex::WritePid(pid) + "exec sleep 600\n");
  const fs::path file = ui_->Pe("stopped.exe");
  const std::string before = testsupport::ReadBytes(file);
  auto call = std::async(std::launch::async,
                         [&] { return ui_->Do("Sign", SignRequest(file, ui_->rule("mirelle-nots"), "SHA2Sign")); });
  ASSERT_TRUE(Await([&] { return fs::exists(pid); }));
  const pid_t child = talvex.child = std::stoi(testsupport::ReadLine(pid));
  const fs::path proc = "/proc/" + std::to_string(child);
  (void)Await([&] { return testsupport::ReadBytes(proc / "comm") == "sleep\n"; });
  // The waiting child's signal state, as the kernel shows it.
  const std::string status = testsupport::ReadBytes(proc / "status");
  const std::string lines = status.substr(std::min(status.find("SigBlk:"), status.size()));
  unsigned long long blocked = ~0ull, ignored = ~0ull;
  ASSERT_EQ(std::sscanf(lines.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << status;
  EXPECT_EQ(blocked, 0u) << status;
  for (int sig : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) EXPECT_EQ(ignored & (1ull << (sig - 1)), 0u) << sig << status;

  EXPECT_EQ(ui_->dastrin().Stop(SIGTERM), 0);
  (void)call.get();
  EXPECT_NE(::kill(-child, 0), 0) << "the child's group lives on";
  EXPECT_EQ(LeftBeside(file), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::ReadBytes(file) == before);
  const auto audit = ui_->Audit();
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(audit.end() - 2, audit.end()),
            (std::vector<std::string>{"【签名】开始签名 stopped.exe",
                                      "【签名】签名失败(stopped.exe,Err: signal: terminated)"}));
}

// A child that does not end on the stop's SIGTERM (here a stopped one, which cannot act on it) is killed with
// its group before dastrin exits: its run returns as failed, closing the audit row, and its folder goes.
TEST_F(SignE2eTest, StopSignalKillsAChildThatDoesNotEndOnIt) {
  const fs::path pid = ui_->dir() / "frozen-pid";
  StandInTalvex talvex(*ui_, StandInTalvex::WritePid(pid) + "exec sleep 600\n");
  const fs::path file = ui_->Pe("frozen.exe");
  const std::string before = testsupport::ReadBytes(file);
  auto call = std::async(std::launch::async,
                         [&] { return ui_->Do("Sign", SignRequest(file, ui_->rule("mirelle-nots"), "SHA2Sign")); });
  ASSERT_TRUE(Await([&] { return fs::exists(pid); }));
  const pid_t child = talvex.child = std::stoi(testsupport::ReadLine(pid));
  const fs::path proc = "/proc/" + std::to_string(child);
  // Once it is `sleep`, the script's `mv` has been waited for: the group is that one process.
  ASSERT_TRUE(Await([&] { return testsupport::ReadBytes(proc / "comm") == "sleep\n"; }));
  ASSERT_EQ(::kill(-child, SIGSTOP), 0);
  // The third field of stat is the state: T once stopped.
  ASSERT_TRUE(Await([&] {
    const std::string s = testsupport::ReadBytes(proc / "stat");
    return s.size() > s.rfind(')') + 2 && s[s.rfind(')') + 2] == 'T';
  }));
  ASSERT_EQ(LeftBeside(file).size(), 1u);  // the run's folder

  EXPECT_EQ(ui_->dastrin().Stop(SIGTERM), 0);
  (void)call.get();
  EXPECT_NE(::kill(-child, 0), 0) << "the child's group lives on";
  EXPECT_EQ(LeftBeside(file), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::ReadBytes(file) == before);
  const auto audit = ui_->Audit();
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(audit.end() - 2, audit.end()),
            (std::vector<std::string>{"【签名】开始签名 frozen.exe", "【签名】签名失败(frozen.exe,Err: signal: killed)"}));
}

// A stop while the local signer waits on a timestamp server that answers slowly (a dual signature, so the
// signer works on a copy beside the file): the signer gives up the wait, removes its copy and closes the audit
// row as failed, and dastrin ends in its window with the file as it was and nothing beside it.
TEST_F(SignE2eTest, StopSignalCancelsALocalSignWaitingOnTheTimestampServer) {
  const fs::path tsa = ui_->dir() / "tsa";
  struct Restore {
    fs::path fault;
    ~Restore() {
      fs::remove(fault);
      ui_->Start();
    }
  } restore{tsa / "tsa-fault"};
  const fs::path file = ui_->Pe("slowstamp.exe");
  const std::string before = testsupport::ReadBytes(file);
  const int asked = testsupport::RequestCounts(tsa)["authenticode"];
  testsupport::WriteBytes(tsa / "tsa-fault", "slow\n");
  auto call = std::async(std::launch::async,
                         [&] { return ui_->Do("Sign", SignRequest(file, ui_->rule("local"), "DualSign")); });
  // The first signature is made on the copy; its timestamp request is now waiting on the server.
  ASSERT_TRUE(Await([&] { return testsupport::RequestCounts(tsa)["authenticode"] > asked; }));
  ASSERT_FALSE(LeftBeside(file).empty()) << "the signer's copy";

  const auto stop = std::chrono::steady_clock::now();
  EXPECT_EQ(ui_->dastrin().Stop(SIGTERM), 0);
  // The signer ended by itself, well before the window (5 s) would have cut it off.
  EXPECT_LT(std::chrono::steady_clock::now() - stop, std::chrono::seconds(4));
  (void)call.get();
  EXPECT_EQ(LeftBeside(file), std::vector<std::string>{});
  EXPECT_TRUE(testsupport::ReadBytes(file) == before);
  const auto audit = ui_->Audit();
  ASSERT_GE(audit.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(audit.end() - 2, audit.end()),
            (std::vector<std::string>{"【签名】开始签名 slowstamp.exe", "【签名】签名失败 slowstamp.exe"}));
  EXPECT_NE(ui_->dastrin().Output().find("timestamping: the program is stopping"), std::string::npos)
      << ui_->dastrin().Output();
}

// talvex's success line reaches the caller only once the signed file is in its place. Here talvex is the
// real one followed by a hold: its output is written and its success line printed, and the service has read
// that line, but the file is not replaced yet. Released, the stream ends with the success and the file
// verifies; stopped there, the file keeps its bytes, the audit row says failed and no success was sent.
TEST_F(SignE2eTest, SuccessIsSentOnlyOnceTheFileIsInPlace) {
  const fs::path pid = ui_->dir() / "held-pid", hold = ui_->dir() / "held-hold";
  StandInTalvex talvex(*ui_, "'" + testsupport::BinPath("talvex").string() + "' \"$@\"\nstatus=$?\n" +
                                 StandInTalvex::WritePid(pid) + "while [ -e '" + hold.string() +
                                 "' ]; do sleep 0.01; done\nexit $status\n");
  const std::string read_success = "mirelle: sign out mirelle>签名成功!";
  for (const bool stop : {false, true}) {
    SCOPED_TRACE(stop ? "stopped" : "released");
    const fs::path file = ui_->Pe(stop ? "held-stopped.exe" : "held-released.exe");
    const std::string before = testsupport::ReadBytes(file);
    fs::remove(pid);
    testsupport::WriteBytes(hold, "");
    const auto seen = [&] {
      const std::string out = ui_->dastrin().Output();
      size_t n = 0;
      for (size_t at = out.find(read_success); at != std::string::npos; at = out.find(read_success, at + 1)) ++n;
      return n;
    };
    const size_t seen_before = seen();
    auto call = std::async(std::launch::async,
                           [&] { return ui_->Do("Sign", SignRequest(file, ui_->rule("mirelle-nots"), "SHA2Sign")); });
    ASSERT_TRUE(Await([&] { return fs::exists(pid); }));
    talvex.child = std::stoi(testsupport::ReadLine(pid));
    ASSERT_TRUE(Await([&] { return seen() > seen_before; })) << ui_->dastrin().Output();
    EXPECT_TRUE(testsupport::ReadBytes(file) == before);
    if (stop) EXPECT_EQ(ui_->dastrin().Stop(SIGTERM), 0);
    else fs::remove(hold);
    const auto sent = Messages(call.get().As<drpc::SignResp>());
    if (!stop) {
      EXPECT_EQ(sent, kMirelle);
      EXPECT_TRUE(ui_->Verify(file).ok) << ui_->Verify(file).text;
      EXPECT_EQ(ui_->Audit().back(), "【签名】签名成功 held-released.exe");
      continue;
    }
    EXPECT_EQ(std::count(sent.begin(), sent.end(), kMirelle.back()), 0) << "the success was sent";
    EXPECT_TRUE(testsupport::ReadBytes(file) == before);
    EXPECT_EQ(LeftBeside(file), std::vector<std::string>{});
    EXPECT_EQ(ui_->Audit().back(), "【签名】签名失败(held-stopped.exe,Err: signal: terminated)");
  }
}

}  // namespace

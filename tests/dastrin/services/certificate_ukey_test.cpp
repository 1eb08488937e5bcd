// The USB-key and EV enrolment operations of the certificate service, end to end: the built dastrin with
// SoftHSM2 tokens behind the eToken stand-in module (token faults through its control file), ev-stub over
// HTTPS for both enrolment peers, and an independent Python client (Debian's grpcio) reading the real
// stream. Tokens are checked with pkcs11-tool, the log with a plain search after the run.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <thread>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/process.h"
#include "tests/support/dastrin_home.h"
#include "tests/support/local_api.h"
#include "tests/support/softhsm.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using testsupport::DastrinHome;
using testsupport::StubProcess;

// The PINs are long, distinctive strings because one test searches dastrin's log for them as plain
// substrings; a short number could match a time or an offset there and fail it for nothing.
const std::string kSoPin = "SOPIN-31337";
const std::string kPinA = "PIN-A-7781";
const std::string kPinB = "PIN-B-9042";

// These texts are compared byte for byte with what dastrin streams. kFailed is a prefix that ends
// in a full-width comma, and the tests append the call's error details to it directly.
const std::string kCsr = "创建证书签名请求(CSR) ...";
const std::string kGen = "在UKEY中生成私钥 ...";
const std::string kDone = "导入EV代码签名证书成功";
const std::string kFailed = "导入EV代码签名证书失败，";

using Outcome = testsupport::ApiOutcome;

// One entry for the client's call list. Nothing is sent until the list goes through Calls, so a
// test can line up several calls for a single client run.
Json Call(const char* method, Json request) { return testsupport::ApiCall("DastrinCertService", method, std::move(request)); }

// A progress message: only state_msg is filled.
// A step of the client that writes a stand-in's switch file between calls.
Json Write(const fs::path& file, const std::string& text) { return Json{{"write", file.string()}, {"text", text}}; }

// Progress and Final build whole messages, so comparing with them also rules out extra or missing
// fields. Final carries its text twice, in result and in state_msg, which is how the closing
// message of an installation differs from a progress message with code 0.
Json Progress(const std::string& text) { return Json{{"result", ""}, {"code", 0}, {"state_msg", text}}; }
Json Final(const std::string& text, int code) { return Json{{"result", text}, {"code", code}, {"state_msg", text}}; }

// Fixture with two lifetimes. ev-stub and its state directory are shared by the suite, so its
// request record and code lists grow from test to test. The tokens belong to one test, and dastrin
// with its home is replaced at each Start, which a test may call several times.
class CertificateUKey : public ::testing::Test {
 protected:
  // The directory has to exist first, because the stub is given a path inside it.
  static void SetUpTestSuite() {
    state_ = new testsupport::TempDir();
    ev_ = new StubProcess("ev-stub", state_->path() / "state");
  }
  static void TearDownTestSuite() {
    // Reverse of the set-up order: the stub goes before the directory that holds its state.
    delete ev_;
    delete state_;
  }
  void SetUp() override {
    // The stub outlives a single test, so a fault left by the last one, or by one that stopped at
    // a failed ASSERT, would change the replies here. The request record and the code lists are
    // kept on purpose.
    for (const char* f : {"ev-fault", "bv-fault", "reply-override"}) fs::remove(ev_->state() / f);
  }

  static fs::path EvState() { return ev_->state(); }
  static void WriteState(const char* file, const std::string& text) { testsupport::WriteBytes(EvState() / file, text); }
  // Registers a fresh code with the stub and returns it. The process id and a counter shared by
  // both kinds keep codes distinct: in process 4711 the first two calls could give
  // INIT-SECRET-4711-1 and bv-SECRET-4711-2.
  static std::string NewCode(const char* file, const std::string& prefix) {
    static int n = 0;
    const std::string code = prefix + std::to_string(::getpid()) + "-" + std::to_string(++n);
    // The temporary stream is closed at the end of this statement, so the code is in the stub's
    // file before the caller can send it.
    std::ofstream(EvState() / file, std::ios::app) << code << "\n";
    return code;
  }
  static std::string CaCode() { return NewCode("init-code", "INIT-SECRET-"); }
  static std::string BvCode() { return NewCode("bv-code", "bv-SECRET-"); }
  // Reads the stub's record anew on each call, one JSON object per line, and gives an empty list
  // if nothing was recorded yet. It includes requests of earlier tests, so a caller interested in
  // its own takes the size beforehand as a mark.
  static std::vector<Json> Records() {
    std::vector<Json> out;
    std::ifstream in(EvState() / "requests.jsonl");
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(Json::parse(line));
    return out;
  }

  // Token faults for the dastrin process: lines of the stand-in module's control file.
  void Control(const std::string& lines) { ASSERT_TRUE(common::WriteFileAtomic(control_, lines, 0600)); }

  // Brings up a new dastrin with a new home, configuration, log and empty control file. A
  // verification made before does not carry over, which the tests that loop over rows rely on. The
  // tokens in hsm stay as they are.
  void Start(bool module = true) {
    // The running process has to go first, because the next line replaces the home directory it
    // works in.
    dastrin_.reset();
    home_ = std::make_unique<DastrinHome>();
    if (module) {
      fs::create_directories(home_->bin() / "lib");
      // dastrin loads its token module from this path under its own bin directory; without the
      // link, building the PKCS#11 context fails with this path in the error.
      fs::create_symlink(testsupport::EtokenShimModule(), home_->bin() / "lib" / "libeToken.so");
    }
    control_ = home_->dir() / "shim-control";
    Control("");
    // Both enrolment peers are the same ev-stub: the Brevant address comes from this configuration
    // file, the other one from the environment variable below. The stub tells them apart by
    // request path.
    testsupport::WriteBytes(home_->config(), "<CONFIG><BREVANT>" + ev_->host_port() + "</BREVANT></CONFIG>\n");
    auto launch = home_->Start({{"DASTRIN_EV_HOST", ev_->host_port()},
                                {"CURL_CA_BUNDLE", (EvState() / "root.pem").string()},
                                {"ETOKEN_SHIM_CONTROL", control_.string()}});
    // Debug level makes the log as talkative as the tests can get it, so that a search for secrets
    // in it means something.
    launch.args.insert(launch.args.end(), {"-debug", "-logPath", home_->log().string()});
    launch.ready_file = home_->log().string();
    dastrin_ = std::make_unique<StubProcess>("dastrin", launch);
  }

  // Runs the whole list in one client, in order, and returns one outcome per entry. Write entries
  // count too, so an index into the result is the index in the list passed in.
  std::vector<Outcome> Calls(const std::vector<Json>& calls) {
    return testsupport::CallLocalApi(dastrin_->host_port(), calls);
  }

  // Counts how often a piece of pkcs11-tool's listing text occurs, such as "Certificate Object". A
  // listing that fails records a test failure of its own, so a returned 0 is not mistaken for an
  // empty token.
  int Objects(const testsupport::SoftToken& t, const std::string& pin, std::string_view kind) {
    auto r = hsm.Pkcs11Tool({"--token-label", t.label, "--login", "--pin", pin, "--list-objects"});
    EXPECT_TRUE(r && r->first == 0) << (r ? r->second : r.error().Message());
    int n = 0;
    if (r)
      for (size_t at = 0; (at = r->second.find(std::string(kind), at)) != std::string::npos; ++at) ++n;
    return n;
  }

  // Members are destroyed in reverse order: dastrin_ goes first, then its home, then the tokens.
  // Keep this order, or the process would lose its files and tokens while still running.
  testsupport::SoftHsm hsm;
  std::unique_ptr<DastrinHome> home_;
  std::unique_ptr<StubProcess> dastrin_;
  fs::path control_;

  static inline testsupport::TempDir* state_ = nullptr;
  static inline StubProcess* ev_ = nullptr;
};

// Follows two tokens through a survey, a good initialisation, a refused one and a second survey,
// then checks the result from outside dastrin.
TEST_F(CertificateUKey, InitialiseAndSurveyTokens) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  auto b = hsm.AddToken("beta", kSoPin, kPinB);
  Start();
  // Written after Start, so the module must take up a changed control file while dastrin is
  // running. Only beta has such a line; alpha shows support_fips true without one.
  Control("fips " + b.serial + " 1 1 0\n");  // supported, switched off
  const std::string new_pin = "NEWPIN-5150";
  // FinalizeP11Ctx stands before the second survey, so that survey must also work after the
  // context has been torn down.
  auto r = Calls({Call("CheckUKeyStatus", {{"first", true}}),
                  Call("InitUKey", {{"ukey_name", "renamed"}, {"user_pin", new_pin}, {"admin_pin", kSoPin},
                                    {"slot_id", static_cast<int32_t>(a.slot)}}),
                  Call("InitUKey", {{"ukey_name", "nope"}, {"user_pin", new_pin}, {"admin_pin", "WRONG-SO-5531"},
                                    {"slot_id", static_cast<int32_t>(b.slot)}}),
                  Call("FinalizeP11Ctx", Json::object()), Call("CheckUKeyStatus", {{"first", true}})});
  ASSERT_EQ(r[0].status, "OK") << r[0].details;
  EXPECT_EQ(r[0].replies[0]["code"], 0);
  EXPECT_EQ(r[0].replies[0]["result"], "检测设备状态正常");
  // Keyed by label, so the order of the list does not matter. Two entries with the same label
  // would collapse into one and fail the size check below.
  std::map<std::string, Json> listed;
  for (const auto& t : r[0].replies[0]["list"]) listed[t["label"]] = t;
  ASSERT_EQ(listed.size(), 2u) << r[0].replies[0].dump();
  EXPECT_EQ(listed["alpha"]["serial_number"], a.serial);
  EXPECT_EQ(listed["alpha"]["slot_id"], static_cast<int32_t>(a.slot));
  EXPECT_EQ(listed["alpha"]["support_fips"], true);
  EXPECT_EQ(listed["beta"]["support_fips"], false);
  EXPECT_EQ(listed["alpha"]["product_id"], "SoftHSM project");

  ASSERT_EQ(r[1].status, "OK") << r[1].details;
  EXPECT_EQ(r[1].replies[0], (Json{{"code", 0}, {"result", "初始化设备成功"}}));
  EXPECT_EQ(r[2].status, "UNKNOWN");
  // Only the fixed prefix is compared; the text after it is the cause of the failure.
  EXPECT_TRUE(r[2].details.starts_with("初始化设备失败: ")) << r[2].details;
  EXPECT_EQ(r[3].status, "OK");
  ASSERT_EQ(r[4].status, "OK") << r[4].details;
  std::set<std::string> labels;
  for (const auto& t : r[4].replies[0]["list"]) labels.insert(t["label"]);
  // Shows both initialisations at once: alpha took its new name, and beta still has its old one,
  // so the attempt with the wrong administrator PIN did not rename it.
  EXPECT_EQ(labels, (std::set<std::string>{"renamed", "beta"}));

  // The new user PIN opens the token for pkcs11-tool; the old one no longer does.
  auto ok = hsm.Pkcs11Tool({"--token-label", "renamed", "--login", "--pin", new_pin, "--list-objects"});
  // A set result means that the tool ran at all; whether the login worked is told by its exit
  // status, checked separately.
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 0) << ok->second;
  auto old = hsm.Pkcs11Tool({"--token-label", "renamed", "--login", "--pin", kPinA, "--list-objects"});
  ASSERT_TRUE(old);
  EXPECT_NE(old->first, 0) << old->second;
}

// A label longer than the token's 32 bytes is cut after its last whole character: eleven "中" (33 bytes)
// become ten, blank-padded, as pkcs11-tool reads the token, and CheckUKeyStatus shows them as they are.
TEST_F(CertificateUKey, ALongLabelIsCutAtACharacter) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  Start();
  std::string eleven;
  for (int i = 0; i < 11; ++i) eleven += "中";
  // Each character is 3 bytes, so ten take 30. A plain cut at 32 bytes would keep the first two
  // bytes of the eleventh and leave broken UTF-8.
  const std::string ten = eleven.substr(0, 30);
  auto r = Calls({Call("InitUKey", {{"ukey_name", eleven}, {"user_pin", kPinA}, {"admin_pin", kSoPin},
                                    {"slot_id", static_cast<int32_t>(a.slot)}}),
                  Call("CheckUKeyStatus", {{"first", true}})});
  ASSERT_EQ(r[0].status, "OK") << r[0].details;
  ASSERT_EQ(r[1].status, "OK") << r[1].details;
  ASSERT_EQ(r[1].replies[0]["list"].size(), 1u) << r[1].replies[0].dump();
  EXPECT_EQ(r[1].replies[0]["list"][0]["label"], ten) << r[1].replies[0].dump();
  auto slots = hsm.Pkcs11Tool({"--list-token-slots"});
  ASSERT_TRUE(slots && slots->first == 0) << (slots ? slots->second : slots.error().Message());
  // The newline is part of the searched text, so a stray byte left after the tenth character would
  // break the match.
  EXPECT_NE(slots->second.find("token label        : " + ten + "\n"), std::string::npos) << slots->second;
}

// A user PIN outside the token's length range (SoftHSM2: 4 to 255) is refused before the token is touched:
// pkcs11-tool sees the same label and the same key pair and certificate afterwards. The shortest PIN the token
// takes goes through and wipes it.
TEST_F(CertificateUKey, UserPinOfAWrongLengthLeavesTheTokenAsItWas) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  const std::vector<std::string> login = {"--token-label", "alpha", "--login", "--pin", kPinA};
  // Runs one pkcs11-tool command logged in to alpha; the login options are put in front of the
  // given ones.
  auto with = [&](std::vector<std::string> extra) {
    extra.insert(extra.begin(), login.begin(), login.end());
    auto r = hsm.Pkcs11Tool(extra);
    EXPECT_TRUE(r && r->first == 0) << (r ? r->second : r.error().Message());
  };
  with({"--keypairgen", "--key-type", "rsa:1024", "--id", "01", "--label", "kept"});
  testsupport::TempDir tmp;
  // This key is made outside the token and is not the pair generated above. The test needs a
  // certificate object on the token that could be lost, not one that matches its key.
  auto key = testpki::GenerateRsa();
  auto cert = testpki::Issue({"Kept Publisher"}, key.get());
  testsupport::WriteBytes(tmp.path() / "cert.der", testpki::CertDer(cert.get()));
  with({"--write-object", (tmp.path() / "cert.der").string(), "--type", "cert", "--id", "01", "--label", "kept"});
  // Snapshot of the token from outside dastrin: the slot listing holds the label, the object
  // listing the keys and the certificate. Both are kept as whole texts, so comparing two snapshots
  // shows any difference in them.
  auto token = [&] {
    auto slots = hsm.Pkcs11Tool({"--list-token-slots"});
    auto objects = hsm.Pkcs11Tool({"--token-label", "alpha", "--login", "--pin", kPinA, "--list-objects"});
    EXPECT_TRUE(slots && objects);
    return std::make_pair(slots ? slots->second : "", objects ? objects->second : "");
  };
  // The checks that follow make sure the snapshot really contains a label, the PIN range, a key
  // and a certificate; otherwise two equally empty listings would pass as unchanged.
  const auto before = token();
  ASSERT_NE(before.first.find("token label        : alpha"), std::string::npos) << before.first;
  ASSERT_NE(before.first.find("pin min/max        : 4/255"), std::string::npos) << before.first;
  ASSERT_NE(before.second.find("Private Key Object; RSA"), std::string::npos) << before.second;
  ASSERT_NE(before.second.find("Certificate Object"), std::string::npos) << before.second;

  Start();
  const Json slot = static_cast<int32_t>(a.slot);
  // Lengths 1, 3 and 256: one far below the range and one just outside either end of 4 to 255.
  const std::vector<std::string> refused = {"1", "123", std::string(256, '7')};
  std::vector<Json> calls;
  for (const auto& pin : refused)
    calls.push_back(
        Call("InitUKey", {{"ukey_name", "wiped"}, {"user_pin", pin}, {"admin_pin", kSoPin}, {"slot_id", slot}}));
  auto r = Calls(calls);
  ASSERT_EQ(r.size(), refused.size());
  for (size_t i = 0; i < refused.size(); ++i) {
    // The length identifies the row better than a PIN of 256 digits would.
    SCOPED_TRACE(refused[i].size());
    EXPECT_EQ(r[i].status, "UNKNOWN");
    EXPECT_EQ(r[i].details, "指定的口令太长或太短");  // CKR_PIN_LEN_RANGE
  }
  EXPECT_EQ(token(), before);

  // Same request with a PIN of exactly 4 characters. It shows that the refusals above came from
  // the length and not from the slot, the label or the administrator PIN.
  auto shortest = Calls({Call("InitUKey", {{"ukey_name", "wiped"}, {"user_pin", "2468"}, {"admin_pin", kSoPin},
                                           {"slot_id", slot}})});
  ASSERT_EQ(shortest[0].status, "OK") << shortest[0].details;
  auto gone = hsm.Pkcs11Tool({"--token-label", "wiped", "--login", "--pin", "2468", "--list-objects"});
  ASSERT_TRUE(gone && gone->first == 0) << (gone ? gone->second : gone.error().Message());
  // The text "Object;" is common to the key and certificate entries of the listing, so finding
  // none means the token is empty.
  EXPECT_EQ(gone->second.find("Object;"), std::string::npos) << gone->second;
}

// Tells two kinds of nothing apart: with a module but no token the survey succeeds with an empty
// list, while without the module the call itself fails and sends no reply.
TEST_F(CertificateUKey, NoTokenAndNoModule) {
  Start();
  auto none = Calls({Call("CheckUKeyStatus", {{"first", true}})});
  ASSERT_EQ(none[0].status, "OK") << none[0].details;
  EXPECT_EQ(none[0].replies[0], (Json{{"code", 0}, {"result", "未检测到设备"}, {"list", Json::array()}}));

  // Start makes a new home, so the link from the first half is gone and the path in the error
  // below is that of the new home.
  Start(/*module=*/false);
  auto missing = Calls({Call("CheckUKeyStatus", {{"first", true}})});
  EXPECT_EQ(missing[0].status, "UNKNOWN");
  EXPECT_EQ(missing[0].details, "构建PKCS11上下文失败，" + (home_->bin() / "lib" / "libeToken.so").string());
  EXPECT_TRUE(missing[0].replies.empty());
}

// The latest verification's code picks the road of the next installation.
TEST_F(CertificateUKey, RouteFollowsTheLatestVerification) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  const Json slot = static_cast<int32_t>(a.slot);
  // One row per order of verifications. verify_status runs parallel to codes, and road is read
  // from the requests that reached the stub, not from what dastrin says.
  struct Row {
    const char* name;
    std::vector<std::string> codes;  // "CA", "BV" for fresh good codes, else the code itself
    std::vector<std::string> verify_status;
    const char* road;  // "ca", "brevant", or "none" (nothing verified for the road taken)
  } rows[] = {
      {"bv- code", {"BV"}, {"OK"}, "brevant"},
      {"bv- code, then another", {"BV", "CA"}, {"OK", "OK"}, "ca"},
      {"another code, then bv-", {"CA", "BV"}, {"OK", "OK"}, "brevant"},
      {"bv alone goes to the CA", {"bv"}, {"UNKNOWN"}, "none"},
      {"a bv- code that fails", {"bv-unknown"}, {"UNKNOWN"}, "none"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh dastrin per row; otherwise a verification from the row before could serve the
    // installation in the rows that expect none.
    Start();
    // The record already holds earlier rows and tests. Requests of this row start at this index.
    const size_t mark = Records().size();
    std::vector<Json> calls;
    for (const auto& c : row.codes) {
      // "CA" and "BV" are placeholders for new registered codes. Other texts, here "bv" and
      // "bv-unknown", are sent literally and were not registered, so their verification fails.
      const std::string code = c == "CA" ? CaCode() : c == "BV" ? BvCode() : c;
      calls.push_back(Call("VerifyUKeyInfo", {{"init_code", code}, {"slot_id", slot}}));
    }
    calls.push_back(Call("InstallEVCert", {{"pin", kPinA}, {"slot_id", slot}}));
    auto r = Calls(calls);
    for (size_t i = 0; i < row.codes.size(); ++i) {
      EXPECT_EQ(r[i].status, row.verify_status[i]) << r[i].details;
      if (r[i].status != "OK") continue;
      const Json& v = r[i].replies[0];
      EXPECT_EQ(v["code"], 0);
      EXPECT_EQ(v["result"], "验证设备状态成功");
      if (row.codes[i] == "BV") {
        EXPECT_EQ(v["label"], "Brevant Test OU");
        EXPECT_EQ(v["cert_name"], "Brevant Test Publisher");
        EXPECT_EQ(v["organization"], "Brevant Test Ltd");
        EXPECT_EQ(v["product"], "EV Code Signing");
        EXPECT_EQ(v["expiration"], "");
        EXPECT_EQ(v["max_failed"], 0);
      } else {
        EXPECT_EQ(v["label"], "EV Code Signing");
        EXPECT_EQ(v["cert_name"], "EV Test Publisher");
        EXPECT_EQ(v["expiration"], "2027-03-05");
        EXPECT_EQ(v["max_failed"], 15);
      }
    }
    // This picks the fourth row. "bv" lacks the dash, so it does not count as a Brevant code and
    // goes to the other peer unchanged.
    if (row.codes[0] == "bv") {
      // Sent to the CA as it is.
      auto recs = Records();
      // Guards the index below: without a new request, recs[mark] would be past the end.
      ASSERT_GT(recs.size(), mark);
      EXPECT_EQ(recs[mark]["path"], "/api/ev-code-listener.php");
      // The body is form-encoded: %22 is a double quote and %3A a colon, so this looks for
      // "initializationCode":"bv" in the JSON inside it.
      EXPECT_NE(recs[mark]["body"].get<std::string>().find("%22initializationCode%22%3A%22bv%22"), std::string::npos)
          << recs[mark]["body"];
      EXPECT_EQ(r[0].details, "初始码无效，已使用或已过期");
    }
    const Outcome& install = r.back();
    std::string road = "none";
    // Verification and installation on the CA road share one path, so there the body must also
    // name createCertificate. On the Brevant road issue-cert has a path of its own, and the path
    // is enough.
    for (size_t i = mark; i < Records().size(); ++i) {
      const Json rec = Records()[i];
      if (rec["path"] == "/api/v1/km/order/issue-cert") road = "brevant";
      if (rec["path"] == "/api/ev-code-listener.php" && rec["body"].get<std::string>().find("createCertificate") !=
                                                            std::string::npos)
        road = "ca";
    }
    EXPECT_EQ(road, row.road);
    if (road == "brevant") {
      EXPECT_EQ(install.status, "OK") << install.details;
      // This road announces no signing request, so its stream is one message shorter than that of
      // the CA road.
      EXPECT_EQ(install.replies, (std::vector<Json>{Progress(kGen), Progress(kDone), Final(kDone, 0)}));
    } else if (road == "ca") {
      EXPECT_EQ(install.status, "OK") << install.details;
      EXPECT_EQ(install.replies,
                (std::vector<Json>{Progress(kCsr), Progress(kGen), Progress(kDone), Final(kDone, 0)}));
    } else {
      EXPECT_EQ(install.status, "UNKNOWN");
      EXPECT_EQ(install.details, "no initialization code has been verified for a USB key");
      // With nothing verified, no progress message is sent; the failure is the whole stream.
      EXPECT_EQ(install.replies, (std::vector<Json>{Final(kFailed + install.details, -1)}));
    }
  }
}

// Every outcome of an installation on both roads as the stream carries it: the progress messages, then
// one final message with the failure (code -1) and the call's error status, or success (code 0).
TEST_F(CertificateUKey, InstallationOutcomesOnTheStream) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  const Json slot = static_cast<int32_t>(a.slot);
  Start();
  // A row sets at most one obstacle: a fault at the peer, a fault in the token module or a wrong
  // PIN. The progress texts are listed separately from the error because they can differ, as in
  // the Brevant refusal, where the stream says "7: expired" and the error text starts with
  // "expired".
  struct Row {
    const char* name;
    bool brevant;
    const char* fault;    // ev-fault / bv-fault line
    const char* control;  // control-file line of the token module
    std::string pin;
    std::string error;    // prefix of the error text; "" for success
    std::vector<std::string> progress;  // "*": the error text
  } rows[] = {
      {"CA: key generation", false, "", "", "WRONG-PIN-1201", "密码不正确！", {"在UKEY中生成私钥失败，密码不正确！"}},
      {"CA: request signing", false, "", "fail C_Sign 0x30", kPinA, "signer sign failed: ", {kCsr, kGen}},
      {"CA: exchange", false, "status500 createCertificate", "", kPinA, "500 Internal Server Error: oops",
       {kCsr, kGen, "*"}},
      {"CA: reply", false, "badjson createCertificate", "", kPinA, "invalid JSON at byte offset ", {kCsr, kGen, "*"}},
      {"CA: refusal", false, "refuse createCertificate", "", kPinA, "The initialization code was revoked",
       {kCsr, kGen, "*"}},
      {"CA: bundle", false, "nocert createCertificate", "", kPinA, "无效的P7b格式证书", {kCsr, kGen, "*"}},
      {"CA: import", false, "", "fail C_CreateObject 0x30", kPinA, "create cert object fail : ", {kCsr, kGen, "*"}},
      {"CA: success", false, "", "", kPinA, "", {kCsr, kGen, kDone}},
      {"Brevant: key generation", true, "", "", "WRONG-PIN-1202", "密码不正确！", {"在UKEY中生成私钥失败，密码不正确！"}},
      {"Brevant: request creation", true, "", "fail C_Sign 0x30", kPinA, "signer sign failed: ", {"*"}},
      {"Brevant: token information", true, "", "fail C_GetTokenInfo 0x30 after C_GenerateKeyPair", kPinA, "",
       {kGen}},
      {"Brevant: exchange", true, "status500 issue-cert", "", kPinA, "500 Internal Server Error: oops", {kGen, "*"}},
      {"Brevant: refusal", true, "refuse issue-cert", "", kPinA, "expired", {kGen, "7: expired"}},
      {"Brevant: certificates", true, "privkey-only issue-cert", "", kPinA, "无效的P7b格式证书", {kGen, "*"}},
      {"Brevant: import", true, "", "fail C_CreateObject 0x30", kPinA, "create cert object fail : ", {kGen, "*"}},
      {"Brevant: success", true, "", "", kPinA, "", {kGen, kDone}},
  };
  // One client run: per row the switches, a verification, the installation.
  std::vector<Json> calls;
  // Adds five entries per row: three switch files, a verification and an installation. The reading
  // loop below steps by the same five, so the two must change together.
  for (const auto& row : rows) {
    // Both peers' fault files are written for every row, the unused one empty, so a fault does not
    // leak into the next row.
    calls.push_back(Write(EvState() / "ev-fault", row.brevant ? "" : row.fault));
    calls.push_back(Write(EvState() / "bv-fault", row.brevant ? row.fault : ""));
    // Goes through the client's list and not through Control, because the change has to happen
    // between two calls of the same client run.
    calls.push_back(Write(control_, row.control));
    calls.push_back(Call("VerifyUKeyInfo", {{"init_code", row.brevant ? BvCode() : CaCode()}, {"slot_id", slot}}));
    calls.push_back(Call("InstallEVCert", {{"pin", row.pin}, {"slot_id", slot}}));
  }
  auto r = Calls(calls);
  ASSERT_EQ(r.size(), calls.size());
  size_t at = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Skips the three writes. In the first row the verification is at index 3 and the installation
    // at 4; in the second they are at 8 and 9.
    at += 3;
    // The verification must succeed under the row's faults too. That is why the token information
    // fault is worded to begin after C_GenerateKeyPair: it then strikes in the installation.
    ASSERT_EQ(r[at].status, "OK") << r[at].details;
    const Outcome& o = r[at + 1];
    at += 2;
    // Taken from the row's name and not from an empty error text, since the token information row
    // has no fixed error text and yet must fail.
    const bool success = std::string(row.name).ends_with("success");
    std::vector<Json> want;
    // "*" stands for the error the call itself reported, so the stream has to repeat that text in
    // full, although only its beginning is fixed by the row.
    for (const auto& p : row.progress) want.push_back(Progress(p == "*" ? o.details : p));
    if (success) {
      EXPECT_EQ(o.status, "OK") << o.details;
      want.push_back(Final(kDone, 0));
    } else {
      EXPECT_EQ(o.status, "UNKNOWN");
      EXPECT_TRUE(o.details.starts_with(row.error)) << o.details;
      // An empty prefix matches anything, so this keeps a failure without any text from passing.
      EXPECT_FALSE(o.details.empty());
      want.push_back(Final(kFailed + o.details, -1));
    }
    EXPECT_EQ(o.replies, want);
  }
  // Only the two successes left their key pairs: every failure after a key pair was made removed it.
  EXPECT_EQ(Objects(a, kPinA, "Private Key Object; RSA"), 2);
  EXPECT_EQ(Objects(a, kPinA, "Public Key Object; RSA 2048 bits"), 2);
  // The CA road leaves two certificates on the token and the Brevant road three. The failed
  // imports of both roads add none.
  EXPECT_EQ(Objects(a, kPinA, "Certificate Object"), 2 + 3);
}

// A stop of dastrin while the peer holds the certificate request: the stop cuts the call off, the request
// ends with it, and the key pair made for it leaves the token before dastrin exits (pkcs11-tool lists what
// was there before the call, a pair of another enrolment included).
TEST_F(CertificateUKey, AStopDuringAHeldRequestRemovesTheNewKeyPair) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  const Json slot = static_cast<int32_t>(a.slot);
  // Returns the whole listing, so comparing two of them notices a lost old object as well as a
  // leftover new one.
  auto objects = [&] {
    auto r = hsm.Pkcs11Tool({"--token-label", "alpha", "--login", "--pin", kPinA, "--list-objects"});
    EXPECT_TRUE(r && r->first == 0) << (r ? r->second : r.error().Message());
    return r ? r->second : std::string();
  };
  Start();
  // Puts a finished enrolment on the token first. Without it the comparison could not show that
  // the clean-up spares key pairs it did not make.
  const auto kept = Calls({Call("VerifyUKeyInfo", {{"init_code", CaCode()}, {"slot_id", slot}}),
                           Call("InstallEVCert", {{"pin", kPinA}, {"slot_id", slot}})});
  ASSERT_EQ(kept[1].status, "OK") << kept[1].details;
  struct Row {
    const char* name;
    bool brevant;
    const char* file;
    const char* step;
  } rows[] = {
      {"outside CA", false, "ev-fault", "createCertificate"},
      {"Brevant", true, "bv-fault", "issue-cert"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Needed in each row because the row before ends by stopping dastrin; the token keeps its
    // contents.
    Start();
    const std::string before = objects();
    ASSERT_NE(before.find("Private Key Object; RSA"), std::string::npos) << before;
    auto verified = Calls({Call("VerifyUKeyInfo", {{"init_code", row.brevant ? BvCode() : CaCode()}, {"slot_id", slot}})});
    ASSERT_EQ(verified[0].status, "OK") << verified[0].details;
    // The stub writes this file when it holds a request. A leftover must not make the test stop
    // dastrin too early.
    fs::remove(EvState() / "waiting");
    // Set after the verification has succeeded, so that the installation is what gets held.
    WriteState(row.file, std::string("slow ") + row.step);
    // The call blocks until the peer answers or dastrin stops, so it runs on its own thread while
    // this one watches the stub and triggers the stop.
    auto install = std::async(std::launch::async, [&] {
      return Calls({Call("InstallEVCert", {{"pin", kPinA}, {"slot_id", slot}})});
    });
    // Compares the full content including the newline, since the file may be seen before its text
    // has been written.
    auto held = [&] {
      return fs::exists(EvState() / "waiting") &&
             testsupport::ReadBytes(EvState() / "waiting") == std::string(row.step) + "\n";
    };
    const auto start = std::chrono::steady_clock::now();
    while (!held() && std::chrono::steady_clock::now() - start < std::chrono::seconds(60))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // On failure the test returns here, and the future's destructor still waits for the client run
    // to end.
    ASSERT_TRUE(held());
    // The stop has to come while the request is held, and exit status 0 shows that dastrin ended
    // in order in spite of it.
    EXPECT_EQ(dastrin_->Stop(), 0);
    const auto r = install.get();
    // Lifts the hold for the next row and for later tests, after the client has finished.
    WriteState(row.file, "");
    ASSERT_EQ(r.size(), 1u);
    EXPECT_NE(r[0].status, "OK");
    EXPECT_EQ(objects(), before);
    const std::string log = testsupport::ReadBytes(home_->log());
    // The log belongs to this row's home, so the line cannot stem from the row before.
    EXPECT_NE(log.find("removing the key pair it made"), std::string::npos) << log;
  }
}

// A verification serves the token it was made for; a certificate for another key is refused and the new key
// pair removed; neither PINs nor codes reach the log.
TEST_F(CertificateUKey, VerificationIsBoundAndSecretsStayOutOfTheLog) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  auto b = hsm.AddToken("beta", kSoPin, kPinB);
  const Json slot_a = static_cast<int32_t>(a.slot), slot_b = static_cast<int32_t>(b.slot);
  Start();
  const std::string ca_code = CaCode(), bv_code = BvCode(), new_pin = "NEWPIN-8093";
  // One verification for alpha, tried on beta first and then on alpha. The last call succeeding
  // shows that the refused attempt did not use the verification up.
  auto r = Calls({Call("VerifyUKeyInfo", {{"init_code", ca_code}, {"slot_id", slot_a}}),
                  Call("InstallEVCert", {{"pin", kPinB}, {"slot_id", slot_b}}),
                  Call("InstallEVCert", {{"pin", kPinA}, {"slot_id", slot_a}})});
  ASSERT_EQ(r[0].status, "OK") << r[0].details;
  EXPECT_EQ(r[1].status, "UNKNOWN");
  EXPECT_EQ(r[1].details, "the initialization code was verified for another USB key");
  EXPECT_EQ(r[1].replies, (std::vector<Json>{Final(kFailed + r[1].details, -1)}));
  EXPECT_EQ(Objects(b, kPinB, "Object;"), 0);
  ASSERT_EQ(r[2].status, "OK") << r[2].details;
  EXPECT_EQ(Objects(a, kPinA, "Private Key Object; RSA"), 1);
  EXPECT_EQ(Objects(a, kPinA, "Certificate Object"), 2);

  // Set only now, after the CA enrolment; from here on the stub issues a certificate for a
  // different key.
  WriteState("bv-fault", "otherkey issue-cert");
  auto other = Calls({Call("VerifyUKeyInfo", {{"init_code", bv_code}, {"slot_id", slot_b}}),
                      Call("InstallEVCert", {{"pin", kPinB}, {"slot_id", slot_b}})});
  ASSERT_EQ(other[0].status, "OK") << other[0].details;
  EXPECT_EQ(other[1].status, "UNKNOWN");
  EXPECT_EQ(other[1].details, "the issued certificate does not carry the key generated on the USB key");
  EXPECT_EQ(Objects(b, kPinB, "Object;"), 0);  // the new key pair was removed, nothing imported
  // Sends a new user PIN and the administrator PIN through dastrin, so that the log search below
  // covers them as well.
  auto init = Calls({Call("InitUKey", {{"ukey_name", "gamma"}, {"user_pin", new_pin}, {"admin_pin", kSoPin},
                                       {"slot_id", slot_b}})});
  EXPECT_EQ(init[0].status, "OK") << init[0].details;

  // The module was in use: the stop still ends with status 0.
  EXPECT_EQ(dastrin_->Stop(), 0);
  // Read after the stop, so lines written during the shutdown are searched too.
  const std::string log = testsupport::ReadBytes(home_->log());
  // This and the next check prove that the log is at debug level and covers the installations; an
  // empty log would pass the search for secrets without showing anything.
  ASSERT_NE(log.find("[debug]"), std::string::npos) << "the run logged at debug level";
  ASSERT_NE(log.find("InstallEVCert"), std::string::npos) << log;
  // The extract code is made up by the stub, so it has to be taken from its recorded reply. The
  // request's target ends with this test's unique code, which singles out the record. The reply is
  // a JSON text stored inside a JSON record, hence the second parse.
  std::string extract;
  for (const auto& rec : Records())
    if (rec["path"] == "/api/v1/km/order/csr-param/" && rec["target"].get<std::string>().ends_with(bv_code))
      extract = Json::parse(rec["reply"].get<std::string>())["data"]["message"]["extract_code"];
  // Makes sure the reply was found, so the search below really looks for the extract code.
  ASSERT_FALSE(extract.empty());
  for (const std::string& secret : {kPinA, kPinB, kSoPin, new_pin, ca_code, bv_code, extract})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret;
}

// A reply that is not JSON fails with where it broke: nothing of its body (a label, a certificate, an
// extract code) reaches the stream or the log.
TEST_F(CertificateUKey, MalformedRepliesShowNothingOfTheirBody) {
  auto a = hsm.AddToken("alpha", kSoPin, kPinA);
  const Json slot = static_cast<int32_t>(a.slot);
  Start();
  const std::string marker = "MARKER-8e21b4";
  const std::string ca = "/api/ev-code-listener.php", csr = "/api/v1/km/order/csr-param/",
                    issue = "/api/v1/km/order/issue-cert";
  // Each cut inside a string value, which the parser's own text would have quoted.
  const std::string label = R"({"result":"success","label":")" + marker + " Code Signing";
  // In this raw string \n is a backslash and an n, a valid JSON escape. The parser therefore gets
  // past it and fails at the cut end.
  const std::string p7b = R"({"result":"success","p7b":"-----BEGIN PKCS7-----\nMII)" + marker + "AbCd";
  const std::string extract = R"({"code":0,"data":{"message":{"extract_code":")" + marker + "-7731";
  const std::string cert = R"({"code":0,"data":{"message":{"cert":"-----BEGIN CERTIFICATE-----\nMII)" + marker;
  // The stub's override file names the path and the status on its first line; the rest is the body
  // to send as it stands.
  auto override = [&](const std::string& path, const std::string& body) {
    return Write(EvState() / "reply-override", path + " 200\n" + body);
  };
  // Thirteen entries: even indexes write the override file, odd ones are calls. The calls at 3 and
  // 9 run without an override, because the installations at 5 and 11 need a good verification
  // before them. The first override must be lifted for that, as verification and installation of
  // the CA road use the same path.
  auto r = Calls({override(ca, label), Call("VerifyUKeyInfo", {{"init_code", CaCode()}, {"slot_id", slot}}),
                  Write(EvState() / "reply-override", ""),
                  Call("VerifyUKeyInfo", {{"init_code", CaCode()}, {"slot_id", slot}}), override(ca, p7b),
                  Call("InstallEVCert", {{"pin", kPinA}, {"slot_id", slot}}),
                  override(csr, extract), Call("VerifyUKeyInfo", {{"init_code", BvCode()}, {"slot_id", slot}}),
                  Write(EvState() / "reply-override", ""),
                  Call("VerifyUKeyInfo", {{"init_code", BvCode()}, {"slot_id", slot}}), override(issue, cert),
                  Call("InstallEVCert", {{"pin", kPinA}, {"slot_id", slot}}),
                  Write(EvState() / "reply-override", "")});
  ASSERT_EQ(r.size(), 13u);
  ASSERT_EQ(r[3].status, "OK") << r[3].details;
  ASSERT_EQ(r[9].status, "OK") << r[9].details;
  // Pairs the index of each failing call with the body it received.
  const std::pair<size_t, const std::string*> failed[] = {{1, &label}, {5, &p7b}, {7, &extract}, {11, &cert}};
  for (const auto& [at, body] : failed) {
    SCOPED_TRACE(at);
    EXPECT_EQ(r[at].status, "UNKNOWN");
    // The bodies end inside a string, so the parser breaks at their end and the offset equals
    // their length. The label body has 29 bytes up to the opening quote, 13 of marker and 13 of "
    // Code Signing", which gives 55.
    EXPECT_EQ(r[at].details, "invalid JSON at byte offset " + std::to_string(body->size()));
    // Only the two installations have a closing stream message to compare.
    if (at == 5 || at == 11) {
      ASSERT_FALSE(r[at].replies.empty());
      EXPECT_EQ(r[at].replies.back(), Final(kFailed + r[at].details, -1));
    }
  }
  EXPECT_EQ(dastrin_->Stop(), 0);
  const std::string log = testsupport::ReadBytes(home_->log());
  // Shows that the failures did reach the log, so the missing marker below is not due to a silent
  // log.
  ASSERT_NE(log.find("invalid JSON at byte offset"), std::string::npos) << log;
  // Goes through every outcome, the successful ones included, and looks for the marker's first
  // part, so a body quoted only in part is noticed too.
  for (const auto& o : r) {
    EXPECT_EQ(o.details.find("MARKER"), std::string::npos) << o.details;
    for (const auto& m : o.replies) EXPECT_EQ(m.dump().find("MARKER"), std::string::npos) << m.dump();
  }
  EXPECT_EQ(log.find("MARKER"), std::string::npos) << log;
}

}  // namespace

// The USB-key manager against SoftHSM2 tokens behind the eToken stand-in module. What it leaves on a token is
// checked with pkcs11-tool (opensc) against SoftHSM2's own module and with the openssl command, not by
// reading it back through our binding.
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <openssl/obj_mac.h>
#include <openssl/sha.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "common/hex.h"
#include "common/process.h"
#include "dastrin/foundation/message.h"
#include "dastrin/foundation/pkcs11_text.h"
#include "dastrin/keys/ukey.h"
#include "tests/support/softhsm.h"
#include "tests/support/testpki.h"

namespace {

using namespace std::chrono_literals;
using dastrin::p11::Manager;
using Clock = std::chrono::steady_clock;

// Both PINs go to AddToken for every token of the fixture, so a test that passes another value is
// testing a refusal or has just set that value with InitUKey.
const std::string kSoPin = "12345678";
const std::string kUserPin = "1111";

// Hashes the raw bytes, embedded zeros included, and returns 64 lower-case hex digits. The case
// matters: the result is compared as a string with IDs that the regular expressions below match as
// [0-9a-f]+.
std::string Sha256Hex(const std::string& b) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(b.data()), b.size(), d);
  return common::HexLower(std::string_view(reinterpret_cast<const char*>(d), sizeof d));
}

// Returns the tool's standard output. A failure is recorded with EXPECT, so the calling test goes
// on: with whatever was printed if the tool ran and exited non-zero, or with an empty string if
// there was no result at all.
std::string RunTool(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r && r->exit_code == 0) << argv[0] << " " << (r ? r->err : r.error().Message());
  return r ? r->out : std::string();
}

// Each test runs on a fresh fixture with four initialised tokens. Managers are locals of the test
// body, so they are destroyed before hsm and the token descriptions; keep it that way, because a
// manager works against the module that hsm provides.
class UKey : public ::testing::Test {
 protected:
  void SetUp() override {
    (void)spdlog::default_logger();  // made before any thread of the manager logs
    // Several tests compare error messages with literal Chinese text, so the language is fixed
    // before anything can produce one.
    dastrin::message::SetLangLocalizer("zh");
    a = hsm.AddToken("alpha", kSoPin, kUserPin);
    b = hsm.AddToken("beta", kSoPin, kUserPin);
    c = hsm.AddToken("gamma", kSoPin, kUserPin);
    d = hsm.AddToken("delta", kSoPin, kUserPin);
  }

  // change_wait bounds how long CheckUKeyExist(false) waits for a change, so tests that expect a
  // prompt answer leave it long and the time-out test shortens it. The 300 ms pause is what the
  // call counts in the listener test are worked out from.
  std::unique_ptr<Manager> NewManager(std::chrono::milliseconds change_wait = 5000ms) {
    dastrin::p11::Options o;
    o.change_wait = change_wait;
    o.wait_failure_pause = 300ms;
    auto m = std::make_unique<Manager>(o);
    m->WaitHotPlug(hsm.bin().string());
    return m;
  }

  testsupport::SoftHsm hsm;
  testsupport::SoftToken a, b, c, d;
};

TEST_F(UKey, SurveyListsFipsCapableTokensOnly) {
  ASSERT_FALSE(a.serial.empty());
  hsm.shim().SetFips(b.serial.c_str(), 0, 0, 0);  // no feature object
  hsm.shim().SetFips(c.serial.c_str(), 1, 0, 0);  // feature object without FIPS support
  hsm.shim().SetFips(d.serial.c_str(), 1, 1, 0);  // supported, switched off
  auto m = NewManager();
  auto map = m->CheckUKeyExist(true);
  ASSERT_TRUE(map) << map.error().Message();
  std::set<CK_SLOT_ID> slots;
  for (auto& [slot, info] : *map) slots.insert(slot);
  // The filter goes by FIPS support, not by whether the mode is switched on: alpha keeps the
  // defaults and delta is supported but off, and both are listed, while beta and gamma drop out.
  EXPECT_EQ(slots, (std::set<CK_SLOT_ID>{a.slot, d.slot}));
  EXPECT_EQ(map->at(a.slot)->Info.Label, "alpha");
  EXPECT_EQ(map->at(a.slot)->Info.SerialNumber, a.serial);
  EXPECT_TRUE(map->at(a.slot)->SupportFips->Support);
  EXPECT_TRUE(map->at(a.slot)->SupportFips->State);
  EXPECT_FALSE(map->at(d.slot)->SupportFips->State);

  // Asking for a filtered slot directly fails, and the two reasons stay distinct: no feature
  // object at all for beta, a feature object that denies support for gamma.
  auto nb = m->GetUKeyInfo(b.slot);
  ASSERT_FALSE(nb);
  EXPECT_EQ(nb.error().Message(), "No SUPPORT GET FIPS");
  auto nc = m->GetUKeyInfo(c.slot);
  ASSERT_FALSE(nc);
  EXPECT_EQ(nc.error().Message(), "设备未支持FIPS 140-2 L3标准");
}

TEST_F(UKey, LoadFailures) {
  testsupport::TempDir empty;
  Manager none;
  none.SetResPath(empty.path().string());
  auto r = none.CheckUKeyExist(true);
  ASSERT_FALSE(r);
  // The message names the full path that was tried, built from the resource path plus
  // lib/libeToken.so, so this also pins down where the module is looked for.
  EXPECT_EQ(r.error().Message(), "构建PKCS11上下文失败，" + (empty.path() / "lib/libeToken.so").string());
  EXPECT_FALSE(none.Loaded());

  // A failed C_Initialize leaves nothing loaded: the next call starts the module for real.
  auto m = NewManager();
  hsm.shim().FailNextInitialize(CKR_DEVICE_ERROR);
  auto first = m->Init();
  ASSERT_FALSE(first);
  EXPECT_EQ(dastrin::pkcs11::ReturnCode(first.error()), CKR_DEVICE_ERROR);
  EXPECT_FALSE(m->Loaded());
  auto map = m->CheckUKeyExist(true);
  ASSERT_TRUE(map) << map.error().Message();
  EXPECT_EQ(map->size(), 4u);
}

TEST_F(UKey, InitUKeySetsANewUserPin) {
  auto m = NewManager();
  ASSERT_TRUE(m->InitUKey(a.slot, "relabelled", "24682468", kSoPin));
  CK_SLOT_ID slot = 0;
  CK_ULONG retry = 0, pin_len = 0;
  char label[33];
  // The return value is the number of token initialisations so far, and the out parameters
  // describe the latest one. InitUKeyChecksTheUserPinLengthFirst relies on that count.
  ASSERT_EQ(hsm.shim().LastInitTokenInit(&slot, &retry, label, &pin_len), 1);
  EXPECT_EQ(slot, a.slot);
  EXPECT_EQ(retry, 15u);
  // PKCS#11 labels are 32 bytes, padded with blanks and not terminated: 10 characters of
  // "relabelled" plus 22 spaces. The buffer has 33 bytes to leave room for the closing zero.
  EXPECT_EQ(std::string(label), "relabelled" + std::string(22, ' '));
  EXPECT_EQ(pin_len, kSoPin.size());

  // Independently: the new user PIN opens the token, the old one no longer does.
  auto ok = hsm.Pkcs11Tool({"--token-label", "relabelled", "--login", "--pin", "24682468", "--list-objects"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 0) << ok->second;
  auto old = hsm.Pkcs11Tool({"--token-label", "relabelled", "--login", "--pin", kUserPin, "--list-objects"});
  ASSERT_TRUE(old);
  EXPECT_NE(old->first, 0);
  // A non-zero exit alone could also mean that the label was not found; the error name shows that
  // the token was reached and refused the old PIN.
  EXPECT_NE(old->second.find("CKR_PIN_INCORRECT"), std::string::npos) << old->second;
}

TEST_F(UKey, InitUKeyFailures) {
  auto m = NewManager();
  // The vendor call reports success without a session.
  hsm.shim().ZeroSessionOnInit(1);
  auto zero = m->InitUKey(a.slot, "x", "24682468", kSoPin);
  ASSERT_FALSE(zero);
  // There is no underlying error to wrap here, so the message is the bare text. The two cases
  // below have a cause and are matched by the same text followed by a colon.
  EXPECT_EQ(zero.error().Message(), "初始化设备失败");
  // Switched off again so that the next two calls fail for their own reasons and not for the
  // missing session.
  hsm.shim().ZeroSessionOnInit(0);
  // A wrong SO PIN: the wrapped cause.
  auto wrong = m->InitUKey(a.slot, "x", "24682468", "87654321");
  ASSERT_FALSE(wrong);
  // rfind with position 0 can only match at the start, so this is a prefix test; the text of the
  // cause after the colon is left open.
  EXPECT_EQ(wrong.error().Message().rfind("初始化设备失败: ", 0), 0u) << wrong.error().Message();
  // An unknown slot.
  auto none = m->InitUKey(0x7FFF0000, "x", "24682468", kSoPin);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message().rfind("初始化设备失败: ", 0), 0u);
}

// The user PIN is measured against the token's range (SoftHSM2: 4 to 255 bytes) before anything is sent; a
// token that cannot tell its range is not initialised either.
TEST_F(UKey, InitUKeyChecksTheUserPinLengthFirst) {
  auto m = NewManager();
  struct Row {
    const char* name;
    std::string pin;
    const char* fail;  // the shim's C_GetTokenInfo answer, when not OK
    std::string error;
  } rows[] = {
      {"one byte", "1", nullptr, "指定的口令太长或太短"},
      {"below the minimum", "246", nullptr, "指定的口令太长或太短"},
      {"above the maximum", std::string(256, '8'), nullptr, "指定的口令太长或太短"},
      {"token information unavailable", "24682468", "0x30", "初始化设备失败: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CK_SLOT_ID slot = 0;
    CK_ULONG retry = 0, pin_len = 0;
    char label[33];
    // Taken before the call as the baseline; the same count afterwards proves that no
    // initialisation reached the module.
    const int calls = hsm.shim().LastInitTokenInit(&slot, &retry, label, &pin_len);
    // Base 16 accepts the 0x prefix, so "0x30" becomes 48. Rows without a fail value run against
    // the token's real answer.
    if (row.fail) hsm.shim().Fail("C_GetTokenInfo", std::stoul(row.fail, nullptr, 16), nullptr);
    auto r = m->InitUKey(a.slot, "wiped", row.pin, kSoPin);
    // Cleared before the ASSERT, which leaves the test at once on failure, and before the next row
    // or pkcs11-tool needs a truthful answer.
    hsm.shim().Fail(nullptr, CKR_OK, nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message().rfind(row.error, 0), 0u) << r.error().Message();
    if (!row.fail) {
      EXPECT_EQ(dastrin::pkcs11::ReturnCode(r.error()), CKR_PIN_LEN_RANGE);
    }
    EXPECT_EQ(hsm.shim().LastInitTokenInit(&slot, &retry, label, &pin_len), calls) << "the token was initialised";
  }
  // The old PIN still opens the untouched token.
  auto ok = hsm.Pkcs11Tool({"--token-label", "alpha", "--login", "--pin", kUserPin, "--list-objects"});
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->first, 0) << ok->second;

  // Both ends of the range are taken.
  for (const std::string& pin : {std::string("2468"), std::string(255, '9')}) {
    // The same slot is wiped and initialised again in each pass, so the PIN from the previous pass
    // no longer counts.
    ASSERT_TRUE(m->InitUKey(a.slot, "edge", pin, kSoPin)) << pin.size();
    auto in = hsm.Pkcs11Tool({"--token-label", "edge", "--login", "--pin", pin, "--list-objects"});
    ASSERT_TRUE(in);
    EXPECT_EQ(in->first, 0) << in->second;
  }
}

TEST_F(UKey, GenKeyPairAndSign) {
  auto m = NewManager();
  auto wrong = m->GenKeyPair(a.slot, "0000", "ev");
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), "密码不正确！");

  auto signer = m->GenKeyPair(a.slot, kUserPin, "ev");
  ASSERT_TRUE(signer) << signer.error().Message();
  const auto& pub = (*signer)->Public();
  // 256 bytes are 2048 bits. The exponent bytes 1, 0, 1 are big-endian 0x010001, which is 65537.
  EXPECT_EQ(pub.modulus.size(), 256u);
  EXPECT_EQ(pub.exponent, (dastrin::pkcs11::Bytes{1, 0, 1}));
  // A second key pair while the first signer's session is logged in: the login is accepted.
  auto second = m->GenKeyPair(a.slot, kUserPin, "ev2");
  ASSERT_TRUE(second) << second.error().Message();
  (*second)->Finalize();

  const std::string data = "to be signed by the token";
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), digest);
  auto sig = (*signer)->Sign(digest, NID_sha256);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_EQ(hsm.shim().LastSignInputLen(), 51u);  // 19-byte DigestInfo prefix + 32 digest bytes
  // 16 bytes is the right length for MD5, so it is the algorithm that is refused here. The next
  // call has an accepted algorithm with 20 bytes where SHA-256 needs 32, so there it is the
  // length.
  auto md5 = (*signer)->Sign(std::span<const uint8_t>(digest, 16), NID_md5);
  EXPECT_FALSE(md5);
  auto short_digest = (*signer)->Sign(std::span<const uint8_t>(digest, 20), NID_sha256);
  EXPECT_FALSE(short_digest);

  // pkcs11-tool sees a sensitive, never-extractable RSA private key.
  auto list = hsm.Pkcs11Tool({"--token-label", "alpha", "--login", "--pin", kUserPin, "--list-objects"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->first, 0) << list->second;
  // The lazy middle group skips whatever attribute lines stand between the key's heading and its
  // Access line; group 2 is the list of access flags.
  std::regex priv_re("Private Key Object; RSA[^\\n]*\\n(\\s+[^\\n]*\\n)*?\\s+Access:\\s+([^\\n]*)");
  std::smatch pm;
  ASSERT_TRUE(std::regex_search(list->second, pm, priv_re)) << list->second;
  const std::string access = pm[2].str();
  EXPECT_NE(access.find("sensitive"), std::string::npos) << access;
  EXPECT_NE(access.find("never extractable"), std::string::npos) << access;
  // "never extractable" contains the word too, so a plain search would always hit. Only a flag
  // that begins the list or directly follows a comma counts as extractable.
  EXPECT_FALSE(std::regex_search(access, std::regex("(^|, )extractable"))) << access;
  EXPECT_NE(list->second.find("Public Key Object; RSA 2048 bits"), std::string::npos) << list->second;
  EXPECT_NE(list->second.find("label:      ev"), std::string::npos);

  // OpenSSL verifies the signature with the public key as pkcs11-tool reads it from the token.
  testsupport::TempDir dir;
  auto read = hsm.Pkcs11Tool({"--token-label", "alpha", "--read-object", "--type", "pubkey", "--label", "ev",
                              "--output-file", (dir / "pub.der").string()});
  ASSERT_TRUE(read);
  ASSERT_EQ(read->first, 0) << read->second;
  testsupport::WriteBytes(dir / "data", data);
  testsupport::WriteBytes(dir / "sig", std::string(sig->begin(), sig->end()));
  auto verify = common::RunProcess({"openssl", "dgst", "-sha256", "-verify", (dir / "pub.der").string(), "-keyform",
                                    "DER", "-signature", (dir / "sig").string(), (dir / "data").string()},
                                   {.timeout = 30s});
  ASSERT_TRUE(verify);
  EXPECT_EQ(verify->exit_code, 0) << verify->out << verify->err;
  EXPECT_NE(verify->out.find("Verified OK"), std::string::npos);

  // Both keys carry CKA_ID = SHA-256 of the public key, the ID ImportCert gives the certificate.
  const std::string id = Sha256Hex(testsupport::ReadBytes(dir / "pub.der"));
  std::regex id_re("ID:\\s+([0-9a-f]+)");
  int with_id = 0;
  // Goes through every ID line of the listing. The second key pair, ev2, is on the token as well
  // but has a different public key, so exactly two lines match: the private and the public half of
  // ev.
  for (auto it = std::sregex_iterator(list->second.begin(), list->second.end(), id_re); it != std::sregex_iterator();
       ++it)
    with_id += (*it)[1].str() == id;
  EXPECT_EQ(with_id, 2) << list->second;
  (*signer)->Finalize();
}

TEST_F(UKey, ImportCertChain) {
  auto pki = testpki::Make();
  // These are borrowed pointers; pki owns the certificates and has to outlive every use of chain.
  X509* chain[] = {pki.leaf_rsa.cert.get(), pki.intermediate.cert.get()};
  auto m = NewManager();
  auto wrong = m->ImportCert(a.slot, "0000", "ev-cert", chain);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Message(), dastrin::ui18n::Tr(CKR_PIN_INCORRECT));
  ASSERT_TRUE(m->ImportCert(a.slot, kUserPin, "ev-cert", chain));

  // The IDs pkcs11-tool shows are SHA-256 of each certificate's own public key as the openssl command
  // extracts it.
  testsupport::TempDir dir;
  // A multiset compares without regard to listing order, yet still notices a certificate that was
  // stored twice or is missing.
  std::multiset<std::string> want;
  for (X509* cert : chain) {
    testsupport::WriteBytes(dir / "c.pem", testpki::CertPem(cert));
    testsupport::WriteBytes(dir / "pub.pem", RunTool({"openssl", "x509", "-in", (dir / "c.pem").string(), "-noout", "-pubkey"}));
    RunTool({"openssl", "pkey", "-pubin", "-in", (dir / "pub.pem").string(), "-outform", "DER", "-out",
         (dir / "pub.der").string()});
    want.insert(Sha256Hex(testsupport::ReadBytes(dir / "pub.der")));
  }
  // No PIN is passed, so this also shows that the certificates can be read without logging in.
  auto list = hsm.Pkcs11Tool({"--token-label", "alpha", "--list-objects", "--type", "cert"});
  ASSERT_TRUE(list);
  ASSERT_EQ(list->first, 0) << list->second;
  // Group 1 is the label and group 3 the ID; group 2 only swallows the attribute lines between
  // them.
  std::regex cert_re("Certificate Object; type = X\\.509 cert\\s+label:\\s+([^\\n]*)\\n(\\s+[^\\n]*\\n)*?\\s+ID:\\s+([0-9a-f]+)");
  std::multiset<std::string> got;
  for (auto it = std::sregex_iterator(list->second.begin(), list->second.end(), cert_re); it != std::sregex_iterator();
       ++it) {
    EXPECT_EQ((*it)[1].str(), "ev-cert");
    got.insert((*it)[3].str());
  }
  EXPECT_EQ(got, want) << list->second;

  // The certificate bytes on the token are the DER certificate (read back by pkcs11-tool).
  auto der = hsm.Pkcs11Tool({"--token-label", "alpha", "--read-object", "--type", "cert", "--id", *want.begin(),
                             "--output-file", (dir / "out.der").string()});
  ASSERT_TRUE(der);
  ASSERT_EQ(der->first, 0) << der->second;
  const std::string out = testsupport::ReadBytes(dir / "out.der");
  // The ID used for reading is the smallest hash in the set, and which certificate that belongs to
  // depends on the generated keys, so either one is accepted.
  EXPECT_TRUE(out == testpki::CertDer(chain[0]) || out == testpki::CertDer(chain[1]));
}

TEST_F(UKey, PinsNeverReachTheLog) {
  std::ostringstream log;
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(log));
  logger->set_level(spdlog::level::trace);
  auto previous = spdlog::default_logger();
  // Replaced before the manager is created, so that its threads log into the captured stream from
  // the start.
  spdlog::set_default_logger(logger);
  const std::string so = "SO-PIN-8231", user = "USER-PIN-5519", wrong = "WRONG-PIN-7706";
  {
    auto m = NewManager();
    ASSERT_TRUE(m->InitUKey(a.slot, "logged", user, kSoPin));
    EXPECT_FALSE(m->InitUKey(a.slot, "logged", user, so));
    EXPECT_FALSE(m->GenKeyPair(a.slot, wrong, "k"));
    EXPECT_FALSE(m->ImportCert(a.slot, wrong, "k", {}));
    ASSERT_TRUE(m->CheckUKeyExist(true));
  }
  // The inner block has ended and destroyed the manager by now, so its work is over before the
  // logger is swapped back and the stream is read.
  spdlog::set_default_logger(previous);
  const std::string text = log.str();
  // Without this check an empty capture would let the PIN searches pass without proving anything.
  EXPECT_FALSE(text.empty());
  for (const auto& pin : {so, user, wrong, kSoPin}) EXPECT_EQ(text.find(pin), std::string::npos) << pin;
}

TEST_F(UKey, HotPlugIsSeenAtOnce) {
  auto m = NewManager(5000ms);
  ASSERT_TRUE(m->CheckUKeyExist(true));
  for (bool unplug : {true, false}) {
    SCOPED_TRACE(unplug ? "unplug" : "plug");
    auto waiter = std::async(std::launch::async, [&] {
      auto t0 = Clock::now();
      auto r = m->CheckUKeyExist(false);
      return std::make_pair(Clock::now() - t0, std::move(r));
    });
    // Gives the waiter time to enter its wait, so that the change arrives while it is blocked.
    std::this_thread::sleep_for(100ms);
    if (unplug) hsm.shim().Unplug(a.slot);
    else hsm.shim().Plug(a.slot);
    auto [took, r] = waiter.get();
    ASSERT_TRUE(r);
    // The limit lies well below the 5000 ms change_wait, so a pass means that the event ended the
    // wait and not the time-out. The measured time includes the 100 ms sleep.
    EXPECT_LT(took, 2000ms);
    EXPECT_EQ(r->count(a.slot), unplug ? 0u : 1u);
    EXPECT_EQ(r->count(b.slot), 1u);
  }
  // With no change the wait ends at its time-out.
  auto quiet = NewManager(400ms);
  auto t0 = Clock::now();
  ASSERT_TRUE(quiet->CheckUKeyExist(false));
  EXPECT_GE(Clock::now() - t0, 400ms);
}

TEST_F(UKey, FinalizeAndReload) {
  auto m = NewManager(5000ms);
  ASSERT_TRUE(m->CheckUKeyExist(true));
  m->Finalize();
  m->Finalize();  // harmless
  EXPECT_FALSE(m->Loaded());
  EXPECT_TRUE(m->Tokens().empty());
  // After a reload the listener waits on the new context and sees the next removal.
  auto map = m->CheckUKeyExist(true);
  ASSERT_TRUE(map);
  EXPECT_EQ(map->size(), 4u);
  // Finalize has ended the wait on the old context, so this call returns early only if the
  // listener was started again after the reload.
  auto waiter = std::async(std::launch::async, [&] { return m->CheckUKeyExist(false); });
  std::this_thread::sleep_for(200ms);
  hsm.shim().Unplug(b.slot);
  auto r = waiter.get();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->count(b.slot), 0u);
}

// dastrin run as a child process is driven through the shim's control file instead of its functions.
TEST_F(UKey, ControlFileForOtherProcesses) {
  testsupport::TempDir dir;
  const auto control = dir / "control";
  // Set before the manager loads the module. It is declared ahead of the manager, so the variable
  // is restored only after the manager is gone.
  testsupport::ScopedEnv env("ETOKEN_SHIM_CONTROL", control.string());
  // Writes a temporary file and renames it over the control file. A rename within one directory
  // replaces the target in one step, so a reader sees the old commands or the new ones, never half
  // a line.
  auto write = [&](const std::string& text) {
    testsupport::WriteBytes(dir / "control.tmp", text);
    std::filesystem::rename(dir / "control.tmp", control);
  };
  write("");
  auto m = NewManager(5000ms);
  ASSERT_TRUE(m->CheckUKeyExist(true));
  auto t0 = Clock::now();
  write("unplug " + std::to_string(a.slot) + "\nfips " + b.serial + " 0 0 0\n");
  // Starts from the current survey, because the listener may have noticed the removal before the
  // first wait; the loop then has nothing to do. The 2000 ms limit is checked only between calls,
  // so the check after the loop catches a single call that took longer.
  dastrin::p11::UKeyMap map = m->Tokens();
  while (map.count(a.slot) && Clock::now() - t0 < 2000ms) {
    auto r = m->CheckUKeyExist(false);
    ASSERT_TRUE(r);
    map = *r;
  }
  EXPECT_EQ(map.count(a.slot), 0u);
  EXPECT_LT(Clock::now() - t0, 2000ms);
  auto nb = m->GetUKeyInfo(b.slot);
  ASSERT_FALSE(nb);
  EXPECT_EQ(nb.error().Message(), "No SUPPORT GET FIPS");
}

TEST_F(UKey, ListenerDoesNotSpinOnAModuleWithoutBlockingWaits) {
  hsm.shim().WaitUnsupported(1);
  auto m = NewManager();
  ASSERT_TRUE(m->CheckUKeyExist(true));
  const int before = hsm.shim().WaitCalls();
  std::this_thread::sleep_for(1500ms);
  const int calls = hsm.shim().WaitCalls() - before;
  // 1500 ms divided by pauses of 300 ms gives about 5 calls; 7 leaves room for timing. The lower
  // bound shows that the listener keeps trying after a failed wait and does not give up.
  EXPECT_LE(calls, 7);  // paused 300 ms after each failed wait
  EXPECT_GE(calls, 2);
}

}  // namespace

// The local signing facade: its error rule, the certificate lists, digest signing, verification with the
// detail tree, and the file-property dialog's calls on the recorded desktop.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <future>
#include <thread>
#include <vector>

#include "common/process.h"
#include "dastrin/foundation/message.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "platform/certstore.h"
#include "platform/errors.h"
#include "platform/ui.h"
#include "tests/platform/fixture.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using namespace dastrin;

// Built on the first call and kept until the process ends, so each test sees the same keys and
// thumbprints and the raw pointers taken with get() stay valid throughout.
const testpki::Pki& Pki() {
  static auto* pki = new testpki::Pki(testpki::Make());
  return *pki;
}

// Points WINPLAT_ROOT at a fresh temporary directory and imports two certificates into it.
// GoogleTest builds a new fixture object for each test, so what one test adds to a store does not
// reach the next, and exact counts can be asserted.
class CoreTest : public ::testing::Test {
 protected:
  CoreTest() : env_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}
  void SetUp() override {
    const auto& pki = Pki();
    // A code-signing certificate and a server certificate, both with keys.
    ASSERT_TRUE(mscrypt::ImportCert(testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(),
                                                    {pki.intermediate.cert.get()}, "pw"),
                                    "pw", true)
                    .has_value());
    // Issued by the same intermediate as the code-signing leaf, so the issuer cannot be what
    // separates the two in the certificate lists. Its key is generated anew for each test, which
    // is why tests take its thumbprint from server_ and not from Pki().
    testpki::CertSpec server{"Web Server"};
    server.eku = {"serverAuth"};
    server_key_ = testpki::GenerateRsa();
    server_ = testpki::Issue(server, server_key_.get(), pki.intermediate.cert.get(), pki.intermediate.key.get());
    ASSERT_TRUE(mscrypt::ImportCert(testpki::Pkcs12(server_key_.get(), server_.get(), {}, "pw"), "pw", false)
                    .has_value());
  }
  // Must stay declared before env_: members are constructed in declaration order, and the
  // constructor derives the value of env_ from dir_.path(). Destruction runs in reverse, so the
  // directory outlives env_.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
  testpki::Key server_key_;
  testpki::Cert server_;
};

TEST_F(CoreTest, UserCertsSplitIntoLocalAndOther) {
  // The chain is completed from CA and ROOT.
  winplat::HCERTSTORE ca = winplat::CertOpenStore(winplat::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                  winplat::CERT_SYSTEM_STORE_CURRENT_USER, u"CA");
  const std::string mid = testpki::CertDer(Pki().intermediate.cert.get());
  // CERT_STORE_ADD_NEW refuses a certificate the store already holds, so this also requires that
  // the import in SetUp did not leave the intermediate in CA. The size is passed explicitly
  // because DER may contain zero bytes.
  ASSERT_TRUE(winplat::CertAddEncodedCertificateToStore(ca, winplat::X509_ASN_ENCODING,
                                                        reinterpret_cast<const winplat::BYTE*>(mid.data()),
                                                        static_cast<winplat::DWORD>(mid.size()),
                                                        winplat::CERT_STORE_ADD_NEW, nullptr));
  winplat::CertCloseStore(ca, 0);
  auto local = core::GetUserCerts(true, true, true);
  auto other = core::GetUserCerts(false, false, false);
  ASSERT_TRUE(local.has_value() && other.has_value());
  ASSERT_EQ(local->size(), 1u);
  ASSERT_EQ(other->size(), 1u);
  EXPECT_EQ((*local)[0]->SHA1, testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get()));
  EXPECT_EQ((*local)[0]->From, "Local");
  // Counts PEM headers. The ++at steps off the start of the last hit, otherwise find would return
  // the same position forever; with two blocks the third search gives npos and the result is 2.
  auto blocks = [](const std::string& pem) {
    size_t n = 0;
    for (size_t at = 0; (at = pem.find("-----BEGIN CERTIFICATE-----", at)) != std::string::npos; ++at) ++n;
    return n;
  };
  EXPECT_GE(blocks((*local)[0]->ChainPEM), 2u);  // the signer and its issuer
  EXPECT_EQ((*other)[0]->SHA1, testpki::Sha1Thumbprint(server_.get()));
  EXPECT_EQ((*other)[0]->From, "Other");
  EXPECT_EQ(blocks((*other)[0]->ChainPEM), 1u);  // no chain asked for: its own certificate only
}

TEST_F(CoreTest, ErrorsOfTheLookupsBecomeTheOperationsTexts) {
  const std::string hash = testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get());
  std::string lower = hash;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // The lookup is case-sensitive: the same thumbprint in lower case counts as not found.
  auto d = core::GetCertDetail(lower, false, false);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), "Get certificate detail failed");
  // Forty hex digits have the shape of a SHA-1 thumbprint, so the call fails because no
  // certificate matches and not because the argument is malformed.
  auto e = core::ExportCertPFX(std::string(40, 'A'), "pw", (dir_.path() / "x.pfx").string());
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().Message(), "证书读取失败！");
  auto s = core::SignData(std::string(40, 'A'), std::string(20, 'x'), 3, false);
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().Message(), "证书读取失败！");
  // With show set: neither a record nor an error.
  auto shown = core::GetCertDetail(hash, true, false);
  // Success can carry an empty record, so callers have to test the result and then the pointer
  // before using it. FindCertByIssuer follows the same rule when nothing matches.
  ASSERT_TRUE(shown.has_value());
  EXPECT_FALSE(*shown);
  auto none = core::FindCertByIssuer("nobody at all");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
}

TEST_F(CoreTest, SignDataAndInvertSig) {
  const std::string hash = testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get());
  std::string digest(20, '\0');
  // SignData takes a finished digest, not the message. SHA1 writes exactly 20 bytes, so the string
  // is sized beforehand; 7 is the length of "payload" without its terminator.
  SHA1(reinterpret_cast<const unsigned char*>("payload"), 7, reinterpret_cast<unsigned char*>(digest.data()));
  auto sig = core::SignData(hash, digest, 3, true);
  ASSERT_TRUE(sig.has_value()) << sig.error().Message();
  EVP_PKEY* pub = X509_get0_pubkey(Pki().leaf_rsa.cert.get());
  // Checks a signature against the digest directly. Naming SHA-1 makes OpenSSL expect the PKCS#1
  // encoding of a 20-byte SHA-1 digest. EVP_PKEY_verify returns 0 or a negative value on failure,
  // hence the comparison with 1. The public key is borrowed from the certificate and must not be
  // freed here.
  auto verify = [&](const std::string& s) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    EVP_PKEY_verify_init(ctx);
    EVP_PKEY_CTX_set_signature_md(ctx, EVP_sha1());
    int ok = EVP_PKEY_verify(ctx, reinterpret_cast<const unsigned char*>(s.data()), s.size(),
                             reinterpret_cast<const unsigned char*>(digest.data()), digest.size());
    EVP_PKEY_CTX_free(ctx);
    return ok == 1;
  };
  EXPECT_TRUE(verify(*sig));
  std::string little = *sig;
  // InvertSig changes its argument in place and also returns the result: this call relies on the
  // first, the one inside verify below on the second. Reversing twice restores the order OpenSSL
  // accepts.
  core::InvertSig(little);
  EXPECT_FALSE(verify(little));
  EXPECT_TRUE(verify(core::InvertSig(little)));
  // The pairs are copied because InvertSig needs a modifiable string and initializer-list elements
  // are const. The cases cover empty input, even length, and odd length, where the middle byte
  // stays: "abc" becomes "cba".
  for (auto [in, out] : {std::pair<std::string, std::string>{"", ""}, {"a", "a"}, {"ab", "ba"}, {"abc", "cba"}}) {
    EXPECT_EQ(core::InvertSig(in), out);
  }
}

// A task that reopens MY (a just-installed operator certificate must be found) never pulls the store from
// under another task's signature.
TEST_F(CoreTest, SignDataWithRefreshesOnManyTasks) {
  const std::string hash = testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get());
  const std::string digest(32, '\x5a');
  // Workers only count failures, and the check runs after the joins: 8 tasks of 15 signatures make
  // 120 calls. The lambdas capture locals by reference, so each thread has to be joined before
  // this scope ends.
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&] {
      for (int i = 0; i < 15; ++i)
        if (!core::SignData(hash, digest, 4, true)) ++failures;
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(CoreTest, SignVerifyGivesTheVerdictAndTheTree) {
  ASSERT_FALSE(common::FindInPath("osslsigncode").empty());
  Pki().WriteTo(dir_.path());
  winplat::HCERTSTORE root = winplat::CertOpenStore(winplat::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                    winplat::CERT_SYSTEM_STORE_CURRENT_USER, u"ROOT");
  std::string der = testpki::CertDer(Pki().root.cert.get());
  ASSERT_TRUE(winplat::CertAddEncodedCertificateToStore(root, winplat::X509_ASN_ENCODING,
                                                        reinterpret_cast<const winplat::BYTE*>(der.data()),
                                                        static_cast<winplat::DWORD>(der.size()),
                                                        winplat::CERT_STORE_ADD_NEW, nullptr));
  winplat::CertCloseStore(root, 0);
  auto pe = testpe::MakePe(false, 900);
  // Stays unsigned, since signing writes to good.exe; the failure checks below need a file without
  // a signature.
  testsupport::WriteBytes(dir_.path() / "in.exe", std::string(pe.begin(), pe.end()));
  ASSERT_TRUE(testsign::Sign(dir_.path(), dir_.path() / "in.exe", dir_.path() / "good.exe").has_value());
  auto v = core::SignVerify((dir_.path() / "good.exe").string());
  ASSERT_TRUE(v.has_value()) << v.error().Message();
  EXPECT_TRUE(v->verified);
  ASSERT_TRUE(v->detail);
  EXPECT_EQ(v->detail->CertChain.front()->SHA1, testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get()));

  auto bad = core::SignVerify((dir_.path() / "in.exe").string());
  ASSERT_FALSE(bad.has_value());
  // The expected text is assembled from the same translation and system-error calls, so the check
  // does not depend on the active language.
  EXPECT_EQ(bad.error().Message(), "mscrypt SignVerify fail: " + message::Message("验签失败！").Tr() + ": " +
                                       winplat::SystemErrorText(winplat::TRUST_E_NOSIGNATURE));
  auto detail = core::SigDetail((dir_.path() / "in.exe").string());
  ASSERT_FALSE(detail.has_value());
  // rfind with position 0 can match only at the start, which makes this a prefix test; the rest of
  // the message is left open.
  EXPECT_EQ(detail.error().Message().rfind("mscrypt Verify fail: ", 0), 0u);
}

// A failed ASSERT returns only from this helper; the failure is recorded but the calling test
// carries on.
void AddTo(const char16_t* store, const std::string& der) {
  ASSERT_TRUE(platform_test::AddToSystemStore(store, der));
}

// Files signed through the facade are accepted by osslsigncode; its own refusals keep their texts and leave
// the file as it was.
TEST_F(CoreTest, SignFileSignsThroughThePlatformSigner) {
  ASSERT_FALSE(common::FindInPath("osslsigncode").empty());
  Pki().WriteTo(dir_.path());
  AddTo(u"CA", testpki::CertDer(Pki().intermediate.cert.get()));
  AddTo(u"ROOT", testpki::CertDer(Pki().root.cert.get()));
  testsupport::StubProcess tsa("tsa-stub", dir_.path() / "tsa");
  // The stub's root has to be trusted in the platform store as well as handed to osslsigncode in
  // verify below, because the two check timestamps separately.
  ASSERT_TRUE(platform_test::TrustRootPem(tsa.state() / "tsa-root.pem"));
  const std::string servers = tsa.url() + "/authenticode," + tsa.url() + "/rfc3161";
  ASSERT_TRUE(mscrypt::GetMyStore(true).has_value());
  const std::string hash = testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get());
  std::string lower = hash;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  const std::string uncached = message::Message("未加载到该证书，证书可能被移除，可尝试刷新！").Tr();
  const fs::path missing = dir_.path() / "missing.exe";
  const std::string no_file = "stat " + missing.string() + ": " + common::SysErrorText(ENOENT);

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value; if the tool
  // could not be run, an empty result lets the caller continue.
  auto verify = [&](const fs::path& f) {
    auto v = common::RunProcess({"osslsigncode", "verify", "-CAfile", (dir_.path() / "root.pem").string(),
                                 "-TSA-CAfile", (tsa.state() / "tsa-root.pem").string(), "-in", f.string()},
                                testsign::LocalOnly());
    EXPECT_TRUE(v.has_value());
    return v ? *v : common::ProcessResult{};
  };

  struct Row {
    const char* name;
    std::string cert, sha2cert, mode, ts;
    bool exists;
    std::string error;      // empty: success
    const char* timestamp;  // on success: a text osslsigncode must show, or null
  };
  // An empty SHA-256 thumbprint falls back to the SHA-1 certificate, as the second row shows, but
  // one that is given and not found is an error even when the other is valid. Only when both are
  // empty does the "no certificate" text appear.
  const Row rows[] = {
      {"dual, timestamped", hash, hash, "DualSign", servers, true, "", "Timestamp serial number:"},
      {"SHA-256 with the SHA-1 certificate", hash, "", "SHA2Sign", "", true, "", nullptr},
      {"SHA-1 only", hash, "", "SHA1Sign", servers, true, "", "Countersignatures:"},
      {"missing file", hash, hash, "DualSign", servers, false, no_file, nullptr},
      {"missing file, AppendTS", hash, "", "AppendTS", servers, false, no_file, nullptr},
      {"uncached SHA-1 thumbprint", std::string(40, 'A'), hash, "DualSign", servers, true, uncached, nullptr},
      {"lower-case SHA-256 thumbprint", hash, lower, "SHA2Sign", "", true, uncached, nullptr},
      {"no thumbprint at all", "", "", "SHA2Sign", "", true, "mscrypt: no certificate for the SHA256 signature",
       nullptr},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path f = row.exists ? dir_.path() / "app.exe" : missing;
    // Each row starts from a newly written unsigned image, so a signature left by an earlier row
    // cannot make a later one pass.
    auto pe = testpe::MakePe(false, 3000);
    const std::string original(pe.begin(), pe.end());
    if (row.exists) testsupport::WriteBytes(f, original);
    core::SignFileParam p{row.cert, row.sha2cert, f.string(), row.mode, "Test program", "https://example.test/info",
                          row.ts};
    auto r = core::SignFile(p);
    if (!row.error.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), row.error);
      // These refusals stand alone: no underlying error is wrapped in them.
      EXPECT_EQ(r.error().Cause(), nullptr);
      if (row.exists) {
        EXPECT_EQ(testsupport::ReadBytes(f), original);
      } else {
        // A refused call must not create the missing file either.
        EXPECT_FALSE(fs::exists(f));
      }
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto v = verify(f);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    if (row.timestamp) {
      EXPECT_NE(v.out.find(row.timestamp), std::string::npos) << v.out;
    }
  }

  // AppendTS looks up no certificate (a thumbprint that is not cached is ignored) and does not wait for a
  // signing in progress.
  const fs::path f = dir_.path() / "late.exe";
  auto pe = testpe::MakePe(false, 3000);
  testsupport::WriteBytes(f, std::string(pe.begin(), pe.end()));
  ASSERT_TRUE(core::SignFile({hash, "", f.string(), "SHA2Sign", "", "", ""}).has_value());
  // Establishes that there is no timestamp yet, so finding one at the end shows that AppendTS
  // added it.
  EXPECT_EQ(verify(f).out.find("Timestamp serial number:"), std::string::npos);
  // Declared outside the block on purpose. The destructor of a future from std::async waits for
  // its task, so if the assertion below fails, the mutex has to be released first; a future
  // declared after the lock would be destroyed before it and could wait forever.
  std::future<common::Status> appended;
  {
    std::lock_guard<std::mutex> busy(core::signMutex());
    // std::launch::async forces a separate thread. A deferred task would not start during
    // wait_for, which would then never report ready.
    appended = std::async(std::launch::async, [&] {
      return core::SignFile({std::string(40, 'A'), "", f.string(), "AppendTS", "", "", servers});
    });
    ASSERT_EQ(appended.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  }
  auto a = appended.get();
  ASSERT_TRUE(a.has_value()) << a.error().Message();
  auto v = verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_NE(v.out.find("Timestamp serial number:"), std::string::npos) << v.out;
}

TEST_F(CoreTest, ShowPropertyLooksForTheDialogByItsTitle) {
  // Drops the calls recorded so far, so that the count of ten covers this ShowProperty call only.
  winplat::ClearRecordedCalls();
  ASSERT_TRUE(core::ShowProperty("/some/dir/a.exe").has_value());
  // The positioning task looks for the dialog ten times, 50 ms apart, on its own thread: wait for its tenth
  // look, however slow the machine (it records nothing after that one).
  int finds = 0;
  bool executed = false;
  // Recounts the whole record on each poll, so both results are reset first. With 4 looks recorded
  // at one poll and 6 at the next, finds must be 6 and not 10.
  const auto count = [&] {
    finds = 0;
    executed = false;
    for (const auto& line : winplat::RecordedCalls()) {
      if (line.find("FindWindowW class \"#32770\" title \"a.exe 属性\"") != std::string::npos) ++finds;
      if (line.find("ShellExecuteExW") != std::string::npos && line.find("properties") != std::string::npos)
        executed = true;
    }
  };
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Counts once before the first test of the condition and again after each sleep. Ten looks 50 ms
  // apart take about half a second; the 30-second limit only stops a run in which they never
  // arrive, and the checks below then report it.
  for (count(); finds < 10 && std::chrono::steady_clock::now() < end; count())
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(executed);
  EXPECT_EQ(finds, 10);
}

}  // namespace

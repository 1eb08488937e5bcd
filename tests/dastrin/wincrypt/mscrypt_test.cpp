/*
 * Tests the certificate layer over the Windows crypto calls: its error texts, the cached MY store,
 * signing, PFX import and export, searches and chains. Certificates enter a per-test store root
 * either through ImportCert, which brings a private key, or through AddToSystemStore, which brings
 * the certificate alone. GetMyStore(true) then reloads the process-wide cache, and lookups in it
 * return the certificates that sign or export, with openssl checking signatures and PFX files from
 * outside. Because that cache outlives a single test, the fixture refreshes it at the end.
 * Failures are compared by exact text, and often by whether myerr::IsError accepts them.
 */
#include <openssl/pem.h>
#include <openssl/sha.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "common/process.h"
#include "dastrin/wincrypt/binding.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "dastrin/wincrypt/myerr.h"
#include "platform/binding.h"
#include "platform/pfx.h"
#include "platform/ui.h"
#include "tests/platform/fixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

using namespace dastrin;
using namespace dastrin::mscrypt;
namespace fs = std::filesystem;

// Made on first use, shared by the tests of this program and deliberately never freed, so keys are
// generated once. Callers get a const reference and must not change it.
const testpki::Pki& Pki() {
  static testpki::Pki* pki = new testpki::Pki(testpki::Make());
  return *pki;
}

// ---------------------------------------------------------------------------------------------------------
// Error texts

TEST(MyErr, Texts) {
  common::Error b("B");
  struct Case {
    common::Error e;
    std::string text;
    bool is_error;
  };
  // Wrap joins the two texts with ": " even when the outer one is empty, while WrapSys leaves the
  // separator out in that case. A code without a system text is printed as a signed 32-bit number:
  // 0xDEADBEEF is 3735928559, and less 4294967296 that gives -559038737. The plain form uses the
  // English system text and is not accepted by IsError.
  std::vector<Case> cases = {
      {myerr::New("A"), "A", true},
      {myerr::Wrap(b, "A"), "A: B", true},
      {myerr::Wrap(b, ""), ": B", true},
      {myerr::Wrap(std::nullopt, "M"), "M", true},
      {myerr::WrapSys(2, ""), "系统找不到指定的文件。", true},
      {myerr::WrapSys(2, "X"), "X: 系统找不到指定的文件。", true},
      {myerr::WrapSys(0xDEADBEEF, "X"), "X: winapi error #-559038737", true},
      {myerr::Errorf("n={:#x}", 255u), "n=0xff", true},
      {myerr::PlainWrapSys(2, "P"), "P: The system cannot find the file specified.", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.Message(), c.text);
    EXPECT_EQ(myerr::IsError(c.e), c.is_error) << c.text;
  }
  // The plain form prints the same code unsigned.
  EXPECT_EQ(myerr::PlainWrapSys(0xDEADBEEF, "P").Message(), "P: winapi error #3735928559");
  // A wrapped error keeps its cause: the cause's kind is still there to branch on.
  common::Error typed("T");
  typed.WithKind(42);
  auto wrapped = myerr::Wrap(typed, "outer");
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Kind(), 42);
  // The wrapper has a kind of its own, so the 42 is reached only through Cause().
  EXPECT_EQ(wrapped.Kind(), myerr::kKind);
  // Three outcomes: no error stays no error, an error that IsError accepts passes through
  // unchanged, and a plain one is replaced by an error whose text is just the given message.
  EXPECT_FALSE(myerr::ErrorAssimilation(std::nullopt, "M"));
  auto same = myerr::ErrorAssimilation(myerr::New("inner"), "M");
  ASSERT_TRUE(same);
  EXPECT_EQ(same->Message(), "inner");
  auto replaced = myerr::ErrorAssimilation(myerr::PlainWrap(b, "plain"), "M");
  ASSERT_TRUE(replaced);
  EXPECT_EQ(replaced->Message(), "M");
}

// ---------------------------------------------------------------------------------------------------------
// Stores and certificates

class MscryptTest : public ::testing::Test {
 protected:
  // The store root lies inside the temporary directory. dir_ is declared before env_, because the
  // path is needed when env_ is built.
  MscryptTest() : env_("WINPLAT_ROOT", (dir_.path() / "root").string()) {}
  ~MscryptTest() override {
    // Has to come before the refresh below: a forced CertOpenStore failure, as the last test sets,
    // would hit that call too.
    winplat::ClearForced();
    // Drop the process-wide MY cache of this test's root.
    (void)GetMyStore(true);
  }

  // Packs the identity as PKCS#12 and imports it, which is how a certificate gets its private key
  // here. By default the key is not exportable. The ASSERT leaves only this helper, so the calling
  // test goes on after a failed import.
  void Import(const testpki::Identity& id, const std::string& name, bool exportable = false) {
    std::string pfx = testpki::Pkcs12(id.key.get(), id.cert.get(), {}, "pw", name);
    ASSERT_TRUE(ImportCert(pfx, "pw", exportable));
  }
  // Adds the certificate alone, with no key, and behind the back of the cached store.
  void AddTo(const char16_t* store, X509* cert) {
    ASSERT_TRUE(platform_test::AddToSystemStore(store, testpki::CertDer(cert)));
  }
  // Checks a signature with the openssl tool and the certificate's public key. The data argument
  // is the original message and not its digest, because openssl hashes it again with md.
  bool OpensslVerifies(X509* cert, const std::string& data, const std::string& sig, const char* md) {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(bio, X509_get0_pubkey(cert));
    char* p = nullptr;
    long n = BIO_get_mem_data(bio, &p);
    // p points into the memory of the BIO, so the bytes have to be copied out before BIO_free.
    testsupport::WriteBytes(dir_ / "pub.pem", std::string(p, static_cast<size_t>(n)));
    BIO_free(bio);
    testsupport::WriteBytes(dir_ / "data", data);
    testsupport::WriteBytes(dir_ / "sig", sig);
    auto r = common::RunProcess({"openssl", "dgst", std::string("-") + md, "-verify", (dir_ / "pub.pem").string(),
                                 "-signature", (dir_ / "sig").string(), (dir_ / "data").string()});
    return r && r->exit_code == 0;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

// Hashes data for Sign. Algorithm 3 gives the 20 bytes of SHA-1 and any other value the 32 bytes
// of SHA-256, which is also the size of the buffer.
std::string Digest(const std::string& data, int algo) {
  unsigned char md[32];
  if (algo == 3) {
    SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
    return std::string(reinterpret_cast<char*>(md), 20);
  }
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), 32);
}

TEST_F(MscryptTest, MyStoreCacheKeyBearingListAndLookups) {
  const auto& pki = Pki();
  Import(pki.leaf_rsa, "rsa");
  AddTo(u"MY", pki.root.cert.get());  // no key
  auto my = GetMyStore(true);
  ASSERT_TRUE(my) << my.error().Message();
  auto list = (*my)->GetCerts(true);
  ASSERT_TRUE(list);
  // The store holds two certificates now, and the list asked for with true leaves out the one
  // without a key.
  ASSERT_EQ(list->size(), 1u);
  std::string leaf_hash = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
  std::string root_hash = testpki::Sha1Thumbprint(pki.root.cert.get());
  EXPECT_EQ((*list)[0]->Hash, leaf_hash);
  EXPECT_TRUE((*list)[0]->HasKey);
  EXPECT_FALSE((*list)[0]->KeyExportable);
  // In the cache, though not in the list.
  EXPECT_TRUE((*my)->GetCertByHash(root_hash));

  // The cache is keyed by upper-case hex and compared exactly, so the lower-case form misses.
  // GetCertByHash2 accepts it, but its result reports no key even though this certificate was
  // imported with one.
  std::string lower = leaf_hash;
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  auto miss = (*my)->GetCertByHash(lower);
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "未加载到该证书，证书可能被移除，可尝试刷新！");
  EXPECT_FALSE(myerr::IsError(miss.error()));
  auto by2 = (*my)->GetCertByHash2(lower);
  ASSERT_TRUE(by2);
  EXPECT_EQ((*by2)->Hash, leaf_hash);
  EXPECT_FALSE((*by2)->HasKey);
  // Forty hex digits are a well-formed hash that matches nothing, so the search itself reports the
  // error. An empty hash gets a message of its own.
  auto none2 = (*my)->GetCertByHash2(std::string(40, 'A'));
  ASSERT_FALSE(none2);
  EXPECT_EQ(none2.error().Message(), "打开证书库失败: Cannot find object or property.");
  auto empty2 = (*my)->GetCertByHash2("");
  ASSERT_FALSE(empty2);
  EXPECT_EQ(empty2.error().Message(), "操作员证书为空");

  // Another route adds a key-bearing certificate: the cached store answers as before until a refresh.
  Import(pki.leaf_ec, "ec");
  auto cached = GetMyStore(false);
  // my and cached were both obtained before the next refresh, so neither knows the new certificate
  // yet.
  EXPECT_FALSE((*cached)->GetCertByHash(testpki::Sha1Thumbprint(pki.leaf_ec.cert.get())));
  auto fresh = GetMyStore(true);
  EXPECT_TRUE((*fresh)->GetCertByHash(testpki::Sha1Thumbprint(pki.leaf_ec.cert.get())));
}

TEST_F(MscryptTest, DeleteAndCopiesOutliveARefresh) {
  const auto& pki = Pki();
  Import(pki.leaf_rsa, "rsa");
  auto my = GetMyStore(true);
  ASSERT_TRUE(my);
  std::string hash = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
  auto copy = (*my)->GetCertByHash(hash);
  ASSERT_TRUE(copy);
  // A refresh closes the old store and frees its cache; the copy still signs.
  ASSERT_TRUE(GetMyStore(true));
  std::string data = "digest me";
  auto sig = (*copy)->Sign(Digest(data, 3), 3);
  ASSERT_TRUE(sig) << sig.error().Message();
  EXPECT_TRUE(OpensslVerifies(pki.leaf_rsa.cert.get(), data, *sig, "sha1"));

  // A refresh has happened since my was obtained, so the current store is fetched again before
  // anything is deleted.
  auto cur = GetMyStore(false);
  auto missing = (*cur)->DeleteCert(std::string(40, 'B'));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "未加载到该证书，证书可能被移除，可尝试刷新！");
  ASSERT_TRUE((*cur)->DeleteCert(hash));
  // The lookup misses without a refresh, so the deletion reached the cache. The empty list after a
  // refresh then shows that it reached the system store as well.
  EXPECT_FALSE((*cur)->GetCertByHash(hash));
  EXPECT_TRUE(GetMyStore(true).value()->GetCerts(true)->empty());
}

TEST_F(MscryptTest, SigningCopiesSurviveConcurrentRefreshes) {
  const auto& pki = Pki();
  Import(pki.leaf_rsa, "rsa");
  std::string hash = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
  std::string digest = Digest("concurrent", 3);
  // Fills the cache before the threads start, so that the signing threads have a store from their
  // first round.
  ASSERT_TRUE(GetMyStore(true));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  // Two passes start four threads: two that refresh ten times each and two that look up and sign
  // up to ten times each.
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i)
        if (!GetMyStore(true)) ++failures;
    });
    // The point under test is that a certificate, once looked up, stays usable when another thread
    // closes the store it came from. Only an error from GetMyStore or Sign, or a wrong size,
    // counts as a failure.
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        auto my = GetMyStore(false);
        if (!my) {
          ++failures;
          continue;
        }
        auto cert = (*my)->GetCertByHash(hash);
        if (!cert) continue;  // looked up in a store that a refresh just closed
        auto sig = (*cert)->Sign(digest, 3);
        // An RSA signature is as long as the modulus, and 256 bytes belong to a 2048-bit key.
        if (!sig || sig->size() != 256) {
          ADD_FAILURE() << (sig ? "size" : sig.error().Message());
          ++failures;
        }
      }
    });
  }
  // The lambdas hold references to locals of this test, so the threads must end before the test
  // returns and before the counter is read.
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST_F(MscryptTest, SignForms) {
  const auto& pki = Pki();
  Import(pki.leaf_rsa, "rsa");
  auto my = GetMyStore(true);
  auto cert = (*my)->GetCertByHash(testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()));
  ASSERT_TRUE(cert);
  std::string data = "1734400000";
  struct Case {
    int algo;
    std::string digest;
    const char* md;
    std::string error;  // empty: success
  };
  // An unknown algorithm and an empty digest get texts of the wrapper's own. The last row gives a
  // 20-byte SHA-1 digest to the SHA-256 algorithm: that passes the wrapper and is refused by the
  // signing call, whose status 0x80090027 appears in decimal as 2148073511.
  std::vector<Case> cases = {
      {3, Digest(data, 3), "sha1", ""},
      {4, Digest(data, 4), "sha256", ""},
      {5, Digest(data, 4), nullptr, "不支持的签名算法"},
      {3, "", nullptr, "mscrypt: empty digest"},
      {4, Digest(data, 3), nullptr, "procNCryptSignHash: 2148073511, 0, The operation completed successfully."},
  };
  for (const auto& c : cases) {
    auto sig = (*cert)->Sign(c.digest, c.algo);
    if (c.error.empty()) {
      ASSERT_TRUE(sig) << sig.error().Message();
      EXPECT_EQ(sig->size(), 256u);
      EXPECT_TRUE(OpensslVerifies(pki.leaf_rsa.cert.get(), data, *sig, c.md)) << c.algo;
    } else {
      ASSERT_FALSE(sig);
      EXPECT_EQ(sig.error().Message(), c.error);
    }
  }
  // No key-provider information at all.
  auto bare = MSCert::CreateCertContext(testpki::CertDer(pki.root.cert.get()));
  // A certificate built from its DER bytes alone has no link to a key, so signing fails before a
  // provider is involved.
  ASSERT_TRUE(bare);
  auto s = bare->Sign(Digest(data, 3), 3);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().Message(), "使用私钥失效");
  EXPECT_TRUE(myerr::IsError(s.error()));
}

TEST_F(MscryptTest, UnreachableProvidersAreNotKeyBearingButKeepTheirInformation) {
  const auto& pki = Pki();
  struct Case {
    const char16_t* provider;
    std::string error;
  };
  // The smart card provider gets a fixed text of its own. The other name belongs to no installed
  // provider, so the attempt to acquire it fails and the system text is appended.
  std::vector<Case> cases = {
      {kSmartCardProvider, "智能卡不能导出私钥"},
      {u"Vendor Token CSP", "获取加密提供者失败: 没有定义密钥集。"},
  };
  for (const auto& c : cases) {
    std::string der = testpki::CertDer(pki.leaf_rsa.cert.get());
    auto ctx = winplat::CertCreateCertificateContext(winplat::X509_ASN_ENCODING,
                                                     reinterpret_cast<const winplat::BYTE*>(der.data()),
                                                     static_cast<winplat::DWORD>(der.size()));
    // info holds bare pointers to these two strings, so they have to stay alive until the property
    // has been set.
    std::u16string container = u"c", provider = c.provider;
    winplat::CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), winplat::PROV_RSA_FULL, 0, 0, nullptr,
                                      winplat::AT_KEYEXCHANGE};
    ASSERT_TRUE(winplat::CertSetCertificateContextProperty(ctx, winplat::CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    auto cert = MSCert::CreateMSCert(ctx);
    auto st = cert->CreatePrivateKey();
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    // After the failure the provider information can still be read, while the provider handle
    // stays 0, meaning that none is held.
    EXPECT_TRUE(cert->keyProvInfo().has_value());
    EXPECT_EQ(cert->cryptProv(), 0u);
  }
}

TEST_F(MscryptTest, ImportFailures) {
  const auto& pki = Pki();
  std::string pfx = testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {}, "right");
  struct Case {
    std::string data;
    std::string pwd;
    std::string error;
  };
  // Empty data is turned down with the bare message. A wrong password and data that is no PFX get
  // the same message with the system's reason after a colon.
  std::vector<Case> cases = {
      {"", "x", "证书导入失败"},
      {pfx, "wrong", "证书导入失败: 指定的网络密码错误。"},
      {"junk", "x", "证书导入失败: 编码或解码操作过程中出错。"},
  };
  for (const auto& c : cases) {
    auto st = ImportCert(c.data, c.pwd, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Message(), c.error);
    EXPECT_TRUE(myerr::IsError(st.error()));
  }
  // A failed import must leave nothing behind, neither a certificate, with or without a key, nor a
  // key container.
  EXPECT_TRUE(GetMyStore(true).value()->GetCerts(false)->empty());
  EXPECT_TRUE(winplat::ListKeyContainers()->empty());
}

TEST_F(MscryptTest, FindCertByIssuerTakesTheNewestAndTheFirstOfEqualStarts) {
  auto ca_key = testpki::GenerateEc();
  auto ca = testpki::Issue({.common_name = "Talvex Operator CA", .is_ca = true}, ca_key.get());
  // nb shifts the start of validity in seconds from now: -86400 * 10 is ten days ago, -3600 one
  // hour ago. Each call makes a new key, so the thumbprints differ even where the dates agree.
  auto issue = [&](const std::string& cn, long nb) {
    auto k = testpki::GenerateEc();
    return testpki::Issue({.common_name = cn, .not_before_offset = nb, .serial = 0}, k.get(), ca.get(),
                          ca_key.get());
  };
  // Added in this order: old, new-a, new-b (same start as new-a), older.
  auto old_c = issue("Op old", -86400 * 10);
  // new_b is made first: its start is never later than new_a's, so new_a wins whether or not they tie.
  auto new_b = issue("Op new b", -3600);
  auto new_a = issue("Op new a", -3600);
  auto older = issue("Op older", -86400 * 20);
  // new_a goes in before new_b, so if their starts are equal the first one added must win.
  for (auto& c : {old_c, new_a, new_b, older}) AddTo(u"MY", c.get());

  // Part of the issuer's name is enough, and case does not matter.
  auto found = FindCertByIssuer("TALVEX");
  ASSERT_TRUE(found);
  ASSERT_TRUE(*found);
  EXPECT_EQ((*found)->Hash, testpki::Sha1Thumbprint(new_a.get()));
  EXPECT_FALSE((*found)->HasKey);
  auto none = FindCertByIssuer("nobody");
  // No match is a success that holds no certificate, so callers have to test both levels.
  // FindCertBySubject, below, reports the same situation as an error.
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // This search goes by subject in a named store and returns the DER bytes instead of a
  // certificate object.
  auto der = FindCertBySubject("op OLDER", "MY");
  ASSERT_TRUE(der);
  EXPECT_EQ(*der, testpki::CertDer(older.get()));
  auto miss = FindCertBySubject("nobody", "CA");
  ASSERT_FALSE(miss);
  EXPECT_EQ(miss.error().Message(), "查找证书池[nobody]发生错误: 找不到对象或属性。");
}

TEST_F(MscryptTest, ChainsAndExport) {
  const auto& pki = Pki();
  Import(pki.leaf_rsa, "rsa");
  // The intermediate and the root have to be in the stores, since the PFX brought only the leaf
  // and the chain could not be completed without them.
  AddTo(u"CA", pki.intermediate.cert.get());
  AddTo(u"ROOT", pki.root.cert.get());
  auto my = GetMyStore(true);
  auto cert = (*my)->GetCertByHash(testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()));
  ASSERT_TRUE(cert);
  auto chain = (*cert)->GetChain(true);
  ASSERT_TRUE(chain);
  std::vector<std::string> hashes;
  for (auto& c : *chain) hashes.push_back(c->Hash);
  std::string root_hash = testpki::Sha1Thumbprint(pki.root.cert.get());
  // The order is part of the check: leaf first, then its issuer, then the root.
  EXPECT_EQ(hashes, (std::vector<std::string>{testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()),
                                              testpki::Sha1Thumbprint(pki.intermediate.cert.get()), root_hash}));

  // A self-signed certificate held by ROOT comes back twice; its chain store holds it once.
  auto root = MSCert::CreateCertContext(testpki::CertDer(pki.root.cert.get()));
  auto rchain = root->GetChain(false);
  ASSERT_TRUE(rchain);
  ASSERT_EQ(rchain->size(), 2u);
  EXPECT_EQ((*rchain)[1]->Hash, root_hash);
  auto rstore = root->GetChainStore(false);
  ASSERT_TRUE(rstore);
  auto in = (*rstore)->EnumCerts(false);
  ASSERT_TRUE(in);
  // The chain has two entries with the same thumbprint, and they become one certificate in the
  // store.
  EXPECT_EQ((*rstore)->GetCerts(false)->size(), 1u);

  // Not exportable: the PFX holds the chain only, with no password.
  auto out = (dir_ / "x.pfx").string();
  ASSERT_TRUE((*cert)->ExportCertPFX(out, "secret"));
  // "pass:" is the empty password, so opening the file this way shows that "secret" was not used.
  // With -nodes a key would be printed in the clear, which makes the search for "PRIVATE KEY"
  // below conclusive.
  auto r = common::RunProcess({"openssl", "pkcs12", "-in", out, "-passin", "pass:", "-nodes"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_EQ(r->out.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(r->out.find("Test Root CA"), std::string::npos);
  EXPECT_NE(r->out.find("Test Publisher RSA"), std::string::npos);

  // Earlier calls are dropped, so that the list holds only what Show does. The second entry is the
  // dialog, given this very certificate.
  winplat::ClearRecordedCalls();
  (*cert)->Show();
  auto calls = winplat::RecordedCalls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1], "CryptUIDlgViewContext certificate " + (*cert)->Hash);
}

TEST_F(MscryptTest, AMissingProcedureFailsOnlyItsCall) {
  const auto& pki = Pki();
  Import(pki.leaf_rsa, "rsa");
  // The procedure is made missing before the store is loaded, to show that loading and lookup do
  // not depend on it.
  winplat::ForceMissing("Ncrypt.dll", "NCryptSignHash");
  auto my = GetMyStore(true);
  ASSERT_TRUE(my);  // listing still works
  auto cert = (*my)->GetCertByHash(testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()));
  ASSERT_TRUE(cert);
  auto sig = (*cert)->Sign(Digest("x", 3), 3);
  ASSERT_FALSE(sig);
  // The message has to name both the procedure and its library, so that a user can tell what the
  // system lacks.
  EXPECT_NE(sig.error().Message().find("NCryptSignHash"), std::string::npos);
  EXPECT_NE(sig.error().Message().find("Ncrypt.dll"), std::string::npos);

  // Code 5 stands for access denied, and Open appends its English system text.
  winplat::ForceFailure("crypt32.dll", "CertOpenStore", 5);
  auto open = Open("CA");
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().Message(), "打开证书库失败: Access is denied.");
  EXPECT_FALSE(mscrypt::SignerTimeStampEx3Win7().Find());
}

}  // namespace

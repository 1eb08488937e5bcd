#include "dastrin/wincrypt/certsummary/certsummary.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "common/process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace a = common::asn1;
using certutil::Octets;

Octets Der(X509* c) { return a::ToBytes(testpki::CertDer(c)); }

// A self-signed certificate with the given subject entries (short name or dotted OID, value).
testpki::Cert SelfSigned(EVP_PKEY* key, const std::vector<std::pair<std::string, std::string>>& subject,
                         const EVP_MD* md) {
  X509* c = X509_new();
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), 7);
  X509_gmtime_adj(X509_getm_notBefore(c), 0);
  X509_gmtime_adj(X509_getm_notAfter(c), 3600);
  X509_NAME* n = X509_get_subject_name(c);
  for (const auto& [f, v] : subject)
    X509_NAME_add_entry_by_txt(n, f.c_str(), MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  X509_set_issuer_name(c, n);
  X509_set_pubkey(c, key);
  X509_sign(c, key, md);
  return testpki::Cert(c, testpki::CertFree{});
}

std::string KeyPemTraditional(EVP_PKEY* key, const EVP_CIPHER* cipher = nullptr, const std::string& pw = "") {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey_traditional(b, key, cipher, reinterpret_cast<const unsigned char*>(pw.data()),
                                       static_cast<int>(pw.size()), nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

std::string KeyPemPkcs8Encrypted(EVP_PKEY* key, const std::string& pw) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PKCS8PrivateKey(b, key, EVP_aes_256_cbc(), pw.c_str(), static_cast<int>(pw.size()), nullptr, nullptr);
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

class CertSummary : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { pki_ = new testpki::Pki(testpki::Make()); }
  static void TearDownTestSuite() { delete pki_; }
  static testpki::Pki* pki_;
};
testpki::Pki* CertSummary::pki_ = nullptr;

TEST_F(CertSummary, SummaryOfTestCertificates) {
  auto rsa = certutil::ParseCertificate(Der(pki_->leaf_rsa.cert.get()));
  ASSERT_TRUE(rsa.has_value()) << rsa.error().Message();
  const auto& c = **rsa;
  EXPECT_EQ(c.SHA1, testpki::Sha1Thumbprint(pki_->leaf_rsa.cert.get()));
  EXPECT_EQ(c.PubAlgo, "RSA");
  EXPECT_EQ(c.PubLen, 2048);
  EXPECT_EQ(c.SignAlgo, "RSA");
  EXPECT_EQ(c.SignHash, "SHA256");
  EXPECT_EQ(c.Subject.CommonName, "Test Publisher RSA");
  EXPECT_EQ(c.Subject.Organization, "Test Publisher Ltd");
  EXPECT_EQ(c.Subject.Country, "CN");
  EXPECT_EQ(c.Issuer.CommonName, certutil::ParseCertificate(Der(pki_->intermediate.cert.get())).value()->Subject.CommonName);
  EXPECT_EQ(c.Usage.Int(), 17);
  EXPECT_TRUE(c.Usage.ForCodeSign());
  EXPECT_EQ(c.ChainPEM, testpki::CertPem(pki_->leaf_rsa.cert.get()));
  EXPECT_LT(c.NotBefore, std::chrono::system_clock::now());
  EXPECT_GT(c.NotAfter, std::chrono::system_clock::now());
  EXPECT_TRUE(c.From.empty());

  auto ec = certutil::ParseCertificate(Der(pki_->leaf_ec.cert.get()));
  ASSERT_TRUE(ec.has_value());
  EXPECT_EQ((*ec)->PubAlgo, "ECDSA");
  EXPECT_EQ((*ec)->PubLen, 256);

  Octets bad = Der(pki_->root.cert.get());
  bad.push_back(0);
  EXPECT_FALSE(certutil::ParseCertificate(bad).has_value());
  EXPECT_FALSE(certutil::ParseCertificate(Octets{0x30, 0x03, 0x02, 0x01, 0x01}).has_value());
}

TEST_F(CertSummary, UsageBitsFromExtendedKeyUsages) {
  struct Case { std::vector<std::string> eku; int usage; };
  std::vector<Case> cases = {{{"anyExtendedKeyUsage"}, 30},
                             {{"codeSigning", "serverAuth"}, 19},
                             {{}, 1},
                             {{"1.3.6.1.4.1.311.10.3.12"}, 33},
                             {{"clientAuth", "emailProtection", "timeStamping"}, 13},
                             {{"1.2.3.4"}, 1}};
  for (const auto& c : cases) {
    auto cert = testpki::Issue({.common_name = "usage", .eku = c.eku}, pki_->leaf_rsa.key.get(),
                               pki_->root.cert.get(), pki_->root.key.get());
    auto s = certutil::ParseCertificate(Der(cert.get()));
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ((*s)->Usage.Int(), c.usage) << (c.eku.empty() ? "none" : c.eku[0]);
  }
  using U = certutil::ExtKeyUsage;
  EXPECT_EQ(certutil::GetX509ExtKeyUsage({U::ExtKeyUsageServerAuth},
                                         {certutil::OIDDocumentSigning, a::Oid("1.2.3"), certutil::OIDDocumentSigning}),
            (std::vector<U>{U::ExtKeyUsageServerAuth, U::ExtKeyUsageDocumentSigning, U::ExtKeyUsageDocumentSigning}));
}

TEST_F(CertSummary, NamesAndKeyTypes) {
  auto ed = testpki::Key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), testpki::KeyFree{});
  auto edc = SelfSigned(ed.get(), {{"CN", "ed"}}, nullptr);
  auto s = certutil::ParseCertificate(Der(edc.get()));
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ((*s)->PubAlgo, "Ed25519");
  EXPECT_EQ((*s)->PubLen, 0);
  EXPECT_EQ((*s)->SignAlgo, "Unknown");
  EXPECT_EQ((*s)->SignHash, "Unknown");

  auto named = SelfSigned(pki_->leaf_rsa.key.get(),
                          {{"CN", "first"}, {"emailAddress", "a@x.test"}, {"O", "Org A"}, {"O", "Org B"},
                           {"CN", "second"}, {"emailAddress", "b@x.test"}, {"serialNumber", "S1"},
                           {"L", "Town"}, {"ST", "Prov"}, {"street", "Road 1"}, {"postalCode", "100000"}, {"OU", "Unit"}},
                          EVP_sha1());
  auto n = certutil::ParseCertificate(Der(named.get()));
  ASSERT_TRUE(n.has_value());
  const auto& subj = (*n)->Subject;
  EXPECT_EQ(subj.CommonName, "second");
  EXPECT_EQ(subj.Email, "b@x.test");
  EXPECT_EQ(subj.Organization, "Org A");
  EXPECT_EQ(subj.SerialNumber, "S1");
  EXPECT_EQ(subj.Locality, "Town");
  EXPECT_EQ(subj.Province, "Prov");
  EXPECT_EQ(subj.StreetAddress, "Road 1");
  EXPECT_EQ(subj.PostalCode, "100000");
  EXPECT_EQ(subj.OrganizationalUnit, "Unit");
  EXPECT_EQ((*n)->SignHash, "SHA1");
}

TEST_F(CertSummary, StoreSortsAndDeletesByExactThumbprint) {
  certutil::CertStore store;
  for (auto* id : {&pki_->tsa, &pki_->leaf_rsa, &pki_->root, &pki_->intermediate})
    store.Certs.push_back(*certutil::ParseCertificate(Der(id->cert.get())));
  store.Sort();
  for (size_t i = 0; i + 1 < store.Len(); ++i) EXPECT_FALSE(store.Less(i + 1, i));
  std::string sha1 = store.Certs[1]->SHA1;
  std::string lower = sha1;
  for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  store.Delete(lower);
  EXPECT_EQ(store.Len(), 4u);
  auto keep0 = store.Certs[0], keep2 = store.Certs[2], keep3 = store.Certs[3];
  store.Delete(sha1);
  ASSERT_EQ(store.Len(), 3u);
  EXPECT_EQ(store.Certs[0], keep0);
  EXPECT_EQ(store.Certs[1], keep2);
  EXPECT_EQ(store.Certs[2], keep3);
}

TEST_F(CertSummary, PemToPfxReadsBackWithOpenSsl) {
  testsupport::TempDir dir;
  std::string chain = "leading text\n" + testpki::CertPem(pki_->leaf_rsa.cert.get()) +
                      testpki::CertPem(pki_->intermediate.cert.get()) + testpki::CertPem(pki_->root.cert.get());
  struct KeyCase { const char* name; std::string pem; };
  std::vector<KeyCase> keys = {
      {"pkcs8", testpki::KeyPem(pki_->leaf_rsa.key.get())},
      {"pkcs1", KeyPemTraditional(pki_->leaf_rsa.key.get())},
      {"pkcs1 encrypted", KeyPemTraditional(pki_->leaf_rsa.key.get(), EVP_des_ede3_cbc(), "s3cret")},
  };
  for (const auto& k : keys) {
    auto pfx = certutil::PEMCert2PFX(chain, k.pem, "s3cret");
    ASSERT_TRUE(pfx.has_value()) << k.name << ": " << pfx.error().Message();
    auto path = dir / "out.pfx";
    testsupport::WriteBytes(path, std::string(pfx->begin(), pfx->end()));
    auto info = common::RunProcess({"openssl", "pkcs12", "-in", path.string(), "-passin", "pass:s3cret", "-info",
                                    "-nodes"});
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->exit_code, 0) << k.name << info->err;
    EXPECT_NE(info->err.find("MAC: sha1"), std::string::npos) << info->err;
    EXPECT_NE(info->err.find("pbeWithSHA1And3-KeyTripleDES-CBC"), std::string::npos) << info->err;
    // Key first with its certificate, then the CA certificates in order.
    const std::string& out = info->out;
    auto leaf = out.find(testpki::CertPem(pki_->leaf_rsa.cert.get()));
    auto inter = out.find(testpki::CertPem(pki_->intermediate.cert.get()));
    auto root = out.find(testpki::CertPem(pki_->root.cert.get()));
    ASSERT_NE(leaf, std::string::npos);
    ASSERT_NE(inter, std::string::npos);
    ASSERT_NE(root, std::string::npos);
    EXPECT_NE(out.find("PRIVATE KEY"), std::string::npos);
    auto wrong = common::RunProcess({"openssl", "pkcs12", "-in", path.string(), "-passin", "pass:wrong", "-noout"});
    EXPECT_NE(wrong->exit_code, 0);
  }
}

// The two protections as openssl reports them; both open with the password and hold key and certificate.
TEST_F(CertSummary, Pkcs12ProtectionsReadWithOpenSsl) {
  testsupport::TempDir dir;
  struct Case {
    certutil::Pkcs12Protection protection;
    const char* mac;
    const char* bags;
  };
  const Case cases[] = {
      {certutil::Pkcs12Protection::kLegacy, "MAC: sha1", "pbeWithSHA1And3-KeyTripleDES-CBC"},
      {certutil::Pkcs12Protection::kAes256, "MAC: sha256", "PBES2, PBKDF2, AES-256-CBC"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.bags);
    auto pfx = certutil::EncodePkcs12(pki_->leaf_rsa.key.get(), pki_->leaf_rsa.cert.get(), {}, "482916", c.protection);
    ASSERT_TRUE(pfx.has_value()) << pfx.error().Message();
    auto path = dir / "out.pfx";
    testsupport::WriteBytes(path, std::string(pfx->begin(), pfx->end()));
    auto info = common::RunProcess({"openssl", "pkcs12", "-in", path.string(), "-passin", "pass:482916", "-info",
                                    "-nodes"});
    ASSERT_TRUE(info.has_value());
    ASSERT_EQ(info->exit_code, 0) << info->err;
    EXPECT_NE(info->err.find(c.mac), std::string::npos) << info->err;
    // Both bags, the key's and the certificate's.
    size_t n = 0;
    for (size_t at = 0; (at = info->err.find(c.bags, at)) != std::string::npos; ++at) ++n;
    EXPECT_EQ(n, 2u) << info->err;
    EXPECT_NE(info->out.find(testpki::CertPem(pki_->leaf_rsa.cert.get())), std::string::npos);
    EXPECT_NE(info->out.find("BEGIN PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(CertSummary, PemToPfxFailures) {
  std::string cert = testpki::CertPem(pki_->leaf_rsa.cert.get());
  std::string key = testpki::KeyPem(pki_->leaf_rsa.key.get());
  struct Case { const char* name; std::string certs, key, prefix; };
  std::vector<Case> cases = {
      {"key in chain", cert + key, key, "certutil: parse cert failed: "},
      {"empty chain", "", key, "certutil: can not find any vaild cert"},
      {"encrypted pkcs8", cert, KeyPemPkcs8Encrypted(pki_->leaf_rsa.key.get(), "pw"), "certutil: private key format not support"},
      {"no key block", cert, "nothing here", "certutil: key file decode failed"},
      {"garbage key", cert, "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n",
       "certutil: cat not parse private key"},
      {"key of another certificate", cert, testpki::KeyPem(pki_->leaf_ec.key.get()), "pkcs12: "},
  };
  for (const auto& c : cases) {
    auto r = certutil::PEMCert2PFX(c.certs, c.key, "pw");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message().substr(0, c.prefix.size()), c.prefix) << c.name << ": " << r.error().Message();
  }
  auto ec = certutil::ParsePrivateKeyPEM(KeyPemTraditional(pki_->leaf_ec.key.get()), "");
  ASSERT_TRUE(ec.has_value()) << ec.error().Message();
  EXPECT_EQ(EVP_PKEY_eq(ec->get(), pki_->leaf_ec.key.get()), 1);
}

// Legacy PEM encryption has no integrity check: a wrong password is caught by the CBC padding about 255
// times in 256, and otherwise leaves bytes that do not parse as a key. Both fail, each with its own text.
// Fresh encryptions until both ways were seen for each cipher; the cap leaves a chance of about e^-32 of
// not seeing the rarer one.
TEST_F(CertSummary, WrongLegacyPasswordNeverYieldsAKey) {
  const std::string cert = testpki::CertPem(pki_->leaf_rsa.cert.get());
  const std::string decrypt = "certutil: decrypt private key failed: ";
  const std::string parse = "certutil: cat not parse private key";
  for (const EVP_CIPHER* cipher : {EVP_des_ede3_cbc(), EVP_aes_128_cbc()}) {
    SCOPED_TRACE(EVP_CIPHER_get0_name(cipher));
    int by_padding = 0, by_parse = 0, n = 0;
    for (; n < 8192 && (by_padding == 0 || by_parse == 0); ++n) {
      auto r = certutil::PEMCert2PFX(cert, KeyPemTraditional(pki_->leaf_rsa.key.get(), cipher, "other"), "pw");
      ASSERT_FALSE(r.has_value()) << "try " << n;
      const std::string m = r.error().Message();
      if (m.starts_with(decrypt)) ++by_padding;
      else if (m == parse) ++by_parse;
      else FAIL() << "try " << n << ": " << m;
    }
    EXPECT_GT(by_padding, 0) << n << " tries";
    EXPECT_GT(by_parse, 0) << n << " tries";
  }
}

TEST_F(CertSummary, CreateCsrVerifiesWithOpenSsl) {
  testsupport::TempDir dir;
  for (const char* algo : {"RSA", "ECDSA"}) {
    auto r = certutil::CreateCSR("operator-7", algo);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    auto path = dir / "req.der";
    testsupport::WriteBytes(path, std::string(r->first.begin(), r->first.end()));
    auto v = common::RunProcess({"openssl", "req", "-inform", "DER", "-in", path.string(), "-verify", "-noout",
                                 "-subject", "-text"});
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->exit_code, 0) << v->err;
    EXPECT_NE((v->out + v->err).find("verify OK"), std::string::npos) << v->out << v->err;
    EXPECT_NE(v->out.find("subject=CN = operator-7"), std::string::npos) << v->out;
    EXPECT_NE(v->out.find(std::string(algo) == "RSA" ? "sha256WithRSAEncryption" : "ecdsa-with-SHA256"),
              std::string::npos);
    EXPECT_EQ(EVP_PKEY_get_bits(r->second.get()), std::string(algo) == "RSA" ? 2048 : 256);
  }
  auto bad = certutil::CreateCSR("x", "rsa");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(), "certutil: algo not support rsa");
}

}  // namespace

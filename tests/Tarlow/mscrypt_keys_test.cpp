// The key objects of the certificate layer: PVK files and public-key blobs read back by openssl, the provider
// parameters, the temporary container's life, and the errors with their texts.
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>

#include "Tarlow/MSCrypt.h"
#include "Tarlow/MSCryptKeys.h"
#include "common/byteio.h"
#include "common/process.h"
#include "tests/platform/fixture.h"

namespace {

using namespace tarlow;
using platform_test::Pki;
namespace fs = std::filesystem;

std::string Openssl(std::vector<std::string> args) {
  args.insert(args.begin(), "openssl");
  auto r = common::RunProcess(args);
  EXPECT_TRUE(r && r->exit_code == 0) << args[1] << ": " << (r ? r->err : r.error().Message());
  return r ? r->out : std::string();
}

uint32_t Le32(const std::string& s, size_t at) {
  return common::Le32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

class KeyObjectsTest : public platform_test::RootTest {
 protected:
  void SetUp() override {
    testsupport::WriteBytes(Dir() / "leaf.pem", testpki::CertPem(Pki().leaf_rsa.cert.get()));
    modulus_ = Openssl({"x509", "-in", (Dir() / "leaf.pem").string(), "-noout", "-modulus"});
  }
  // The RSA leaf in MY with its key in a container (as a PFX import leaves it); its context.
  winplat::PCCERT_CONTEXT ImportLeaf(bool exportable) {
    const auto& pki = Pki();
    auto pfx = testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {}, "pw");
    EXPECT_TRUE(platform_test::ImportPfx(pfx, u"pw", exportable));
    winplat::HCERTSTORE my = OpenSystem(u"MY");
    winplat::PCCERT_CONTEXT c = winplat::CertEnumCertificatesInStore(my, nullptr);
    winplat::CertCloseStore(my, 0);
    return c;
  }
  std::string modulus_;
};

// SaveToPVK with and without a password: openssl reads the key (RC4 from its legacy provider) and finds the
// certificate's modulus; the header words sit at their offsets; the file is the owner's only, also when it
// replaces a readable one.
TEST_F(KeyObjectsTest, PvkFilesReadByOpenssl) {
  winplat::PCCERT_CONTEXT leaf = ImportLeaf(true);
  ASSERT_NE(leaf, nullptr);
  IPrivateKeyPtr key = CertificatePrivateKey(leaf);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->IsExportable());
  struct Case {
    const char* name;
    std::string password;
  };
  for (const Case& c : {Case{"plain", ""}, Case{"with a password", "pässwort 1"}}) {
    SCOPED_TRACE(c.name);
    const fs::path pvk = Dir() / "key.pvk";
    testsupport::WriteBytes(pvk, "old");
    ::chmod(pvk.c_str(), 0644);
    ASSERT_TRUE(key->SaveToPVK(pvk.string(), c.password));
    struct stat st {};
    ASSERT_EQ(::stat(pvk.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = testsupport::ReadBytes(pvk);
    const bool enc = !c.password.empty();
    const size_t salt = enc ? 16 : 0;
    struct Word {
      size_t offset;
      uint32_t value;
    };
    const Word words[] = {{0, 0xB0B5F11E}, {4, 0}, {8, 2}, {12, enc ? 1u : 0u}, {16, static_cast<uint32_t>(salt)},
                          {20, static_cast<uint32_t>(bytes.size() - 24 - salt)},
                          {24 + salt + 4, 0x2400}};
    for (const auto& w : words) EXPECT_EQ(Le32(bytes, w.offset), w.value) << "offset " << w.offset;
    std::vector<std::string> args = {"rsa", "-inform", "PVK", "-in", pvk.string(), "-noout", "-modulus", "-passin",
                                     "pass:" + c.password};
    if (enc) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    EXPECT_EQ(Openssl(args), modulus_);
  }
  // The public-key information is the certificate's.
  Openssl({"x509", "-in", (Dir() / "leaf.pem").string(), "-pubkey", "-noout", "-out", (Dir() / "pub.pem").string()});
  Openssl({"pkey", "-pubin", "-in", (Dir() / "pub.pem").string(), "-outform", "DER", "-out",
           (Dir() / "pub.der").string()});
  EXPECT_TRUE(key->ExportPublicKeyInfo() == testsupport::ReadBytes(Dir() / "pub.der"));
  winplat::CertFreeCertificateContext(leaf);
}

// A key that may not be exported gives false and no file; a certificate without key-provider property has no
// private key.
TEST_F(KeyObjectsTest, LockedKeysAndCertificatesWithoutKeys) {
  winplat::PCCERT_CONTEXT leaf = ImportLeaf(false);
  IPrivateKeyPtr key = CertificatePrivateKey(leaf);
  ASSERT_TRUE(key);
  EXPECT_FALSE(key->IsExportable());
  for (const char* password : {"", "x"}) {
    EXPECT_FALSE(key->SaveToPVK((Dir() / "locked.pvk").string(), password));
    EXPECT_FALSE(fs::exists(Dir() / "locked.pvk"));
  }
  winplat::CertFreeCertificateContext(leaf);
  const std::string der = testpki::CertDer(Pki().leaf_rsa.cert.get());
  winplat::PCCERT_CONTEXT bare = winplat::CertCreateCertificateContext(
      winplat::X509_ASN_ENCODING, reinterpret_cast<const winplat::BYTE*>(der.data()), static_cast<winplat::DWORD>(der.size()));
  EXPECT_FALSE(CertificatePrivateKey(bare));
  winplat::CertFreeCertificateContext(bare);
}

// The private key's container: its parameters, assigned (kept when the object goes), deleted by Delete.
TEST_F(KeyObjectsTest, PrivateKeyContainerParametersAndDelete) {
  winplat::PCCERT_CONTEXT leaf = ImportLeaf(true);
  IPrivateKeyPtr key = CertificatePrivateKey(leaf);
  ASSERT_TRUE(key);
  EXPECT_TRUE(key->GetAssigned());
  EXPECT_EQ(key->GetProvName(), "Microsoft Enhanced Cryptographic Provider v1.0");
  EXPECT_EQ(key->GetProvType(), winplat::PROV_RSA_FULL);
  EXPECT_EQ(key->GetImpType(), winplat::CRYPT_IMPL_SOFTWARE);
  EXPECT_EQ(key->GetKeySpec(), winplat::AT_KEYEXCHANGE | winplat::AT_SIGNATURE);
  const std::string container = key->GetContainerName();
  EXPECT_TRUE(winplat::GetKeyContainer(container).has_value());
  key.reset();
  EXPECT_TRUE(winplat::GetKeyContainer(container).has_value());
  key = CertificatePrivateKey(leaf);
  EXPECT_TRUE(key->Delete());
  EXPECT_FALSE(winplat::GetKeyContainer(container).has_value());
  EXPECT_FALSE(key->Delete());
  // The certificate's property now names a container that is gone.
  try {
    CertificatePrivateKey(leaf);
    ADD_FAILURE() << "no error";
  } catch (const ECryptProv& e) {
    EXPECT_EQ(e.Message(), "CryptAcquireContext Fail(80090016)");
  }
  winplat::CertFreeCertificateContext(leaf);
}

// Public keys in the temporary container: length, algorithm and a blob openssl reads; two at once share the
// container, and it is gone with the last of them (the first one's end deletes it, the second's finds nothing).
TEST_F(KeyObjectsTest, PublicKeysShareTheTemporaryContainer) {
  const auto& pki = Pki();
  const std::string der = testpki::CertDer(pki.leaf_rsa.cert.get());
  winplat::PCCERT_CONTEXT c = winplat::CertCreateCertificateContext(
      winplat::X509_ASN_ENCODING, reinterpret_cast<const winplat::BYTE*>(der.data()), static_cast<winplat::DWORD>(der.size()));
  IPublicKeyPtr a = CertificatePublicKey(c), b = CertificatePublicKey(c);
  EXPECT_FALSE(a->GetAssigned());
  EXPECT_EQ(a->GetContainerName(), "Ldv-APAczau Nmic Tbfqnbbgh");
  EXPECT_EQ(a->GetLength(), 2048u);
  EXPECT_EQ(a->GetAlgId(), winplat::CALG_RSA_KEYX);
  a.reset();
  EXPECT_FALSE(winplat::GetKeyContainer("Ldv-APAczau Nmic Tbfqnbbgh").has_value());
  testsupport::WriteBytes(Dir() / "pub.blob", b->ExportKey());
  EXPECT_EQ(Openssl({"rsa", "-pubin", "-inform", "MSBLOB", "-in", (Dir() / "pub.blob").string(), "-noout", "-modulus"}),
            modulus_);
  b.reset();
  winplat::CertFreeCertificateContext(c);
  // Nothing of it reached the disk.
  EXPECT_TRUE(winplat::ListKeyContainers()->empty());

  const std::string ec = testpki::CertDer(pki.leaf_ec.cert.get());
  winplat::PCCERT_CONTEXT e = winplat::CertCreateCertificateContext(
      winplat::X509_ASN_ENCODING, reinterpret_cast<const winplat::BYTE*>(ec.data()), static_cast<winplat::DWORD>(ec.size()));
  try {
    CertificatePublicKey(e);
    ADD_FAILURE() << "no error";
  } catch (const EPublicKey& err) {
    EXPECT_EQ(err.Message(), "CryptImportPublicKeyInfo Fail(80090008)");
    EXPECT_STREQ(err.ClassName(), "EPublicKey");
  }
  winplat::CertFreeCertificateContext(e);
}

// The certificate's key slots: a certificate without key has none and deletes none; naming its own container
// again deletes nothing; naming another container deletes the old one and keeps the new one when the key object
// goes; deleting the certificate takes its key along, after it.
TEST_F(KeyObjectsTest, CertificateKeySlots) {
  ImportLeaf(true);
  auto my = TStore::Create();
  my->OpenSystem(winplat::CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  ICertificatesPtr certs = my->GetCertificates();
  ASSERT_EQ(certs->Count(), 1);
  ICertificatePtr cert = certs->GetItems()[0];
  const std::string first = cert->GetPrivateKey()->GetContainerName();

  const std::string der = testpki::CertDer(Pki().leaf_rsa.cert.get());
  auto bare = TCertificate::Create(
      winplat::CertCreateCertificateContext(winplat::X509_ASN_ENCODING, reinterpret_cast<const winplat::BYTE*>(der.data()),
                                            static_cast<winplat::DWORD>(der.size())),
      false);
  EXPECT_FALSE(bare->GetPrivateKey());
  EXPECT_FALSE(bare->DeletePrivateKey());
  EXPECT_EQ(bare->GetPublicKey()->GetLength(), 2048u);

  cert->SetPrivateKey(cert->GetPrivateKey());
  EXPECT_TRUE(winplat::GetKeyContainer(first).has_value());
  EXPECT_EQ(cert->GetPrivateKey()->GetContainerName(), first);

  // The same key in a second container, named instead of the first.
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(Pki().leaf_rsa.key.get());
  unsigned char* buf = nullptr;
  const int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &buf);
  ASSERT_TRUE(winplat::StoreKey("second", winplat::MS_ENHANCED_PROV_W, winplat::PROV_RSA_FULL, winplat::AT_SIGNATURE,
                                std::string(reinterpret_cast<char*>(buf), static_cast<size_t>(n)), true)
                  .has_value());
  OPENSSL_free(buf);
  PKCS8_PRIV_KEY_INFO_free(p8);
  std::u16string container = u"second", provider = winplat::MS_ENHANCED_PROV_W;
  winplat::CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), winplat::PROV_RSA_FULL, 0, 0, nullptr,
                                    winplat::AT_SIGNATURE};
  {
    IPrivateKeyPtr second = std::make_shared<TPrivateKey>(&info);
    cert->SetPrivateKey(second);
    EXPECT_TRUE(second->GetAssigned());
  }
  EXPECT_FALSE(winplat::GetKeyContainer(first).has_value());
  EXPECT_TRUE(winplat::GetKeyContainer("second").has_value());
  EXPECT_EQ(cert->GetPrivateKey()->GetContainerName(), "second");

  EXPECT_TRUE(cert->Delete());
  EXPECT_EQ(certs->Count(), 0);
  EXPECT_FALSE(winplat::GetKeyContainer("second").has_value());
  winplat::HCERTSTORE mine = OpenSystem(u"MY");
  EXPECT_EQ(winplat::CertEnumCertificatesInStore(mine, nullptr), nullptr);
  winplat::CertCloseStore(mine, 0);
}

}  // namespace

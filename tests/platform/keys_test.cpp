/*
 * Follows private keys from import to signing and export, with the openssl command line as the
 * independent judge. Keys arrive in a PFX through ImportPfx or as bare PKCS#8 through a resolver
 * callback. The tests then pick the certificate out of the MY store or build its context from DER,
 * and reach the key through the key-provider property that ties a certificate to a container. A
 * certificate without that property yields no key, so the property has to be set, by import, by
 * hand or by a search of the containers, before acquisition. Signatures and exported files pass to
 * openssl through Dir(), while key folders are inspected under Root().
 */
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>

#include "common/process.h"
#include "platform/root.h"
#include "tests/platform/fixture.h"

namespace {

using namespace winplat;
using platform_test::ImportPfx;
using platform_test::Pki;
using platform_test::RootTest;
namespace fs = std::filesystem;

class KeysTest : public RootTest {
 protected:
  // A PKCS#12 made by the openssl command line from the test PKI's RSA leaf and its issuer.
  std::string OpensslPfx(const std::string& password, bool legacy = false) {
    const auto& pki = Pki();
    // The file names are fixed, so a second call in the same test overwrites the inputs and x.p12
    // of the first.
    testsupport::WriteBytes(Dir() / "leaf.pem", testpki::CertPem(pki.leaf_rsa.cert.get()));
    testsupport::WriteBytes(Dir() / "leaf.key", testpki::KeyPem(pki.leaf_rsa.key.get()));
    testsupport::WriteBytes(Dir() / "ca.pem", testpki::CertPem(pki.intermediate.cert.get()));
    // openssl takes the first line of a file: source as the password, so the newline ends it and
    // is not part of it.
    testsupport::WriteBytes(Dir() / "pw", password + "\n");
    // The leaf goes in with its key, the issuer as an extra certificate without one, and
    // "publisher" becomes the friendly name that the import test reads back.
    auto r = common::RunProcess({"openssl", "pkcs12", "-export", "-inkey", (Dir() / "leaf.key").string(), "-in",
                                 (Dir() / "leaf.pem").string(), "-certfile", (Dir() / "ca.pem").string(), "-name",
                                 "publisher", "-passout", "file:" + (Dir() / "pw").string(), "-out",
                                 (Dir() / "x.p12").string()});
    // This run overwrites x.p12 and passes neither -certfile nor -name, so a legacy PFX holds the
    // leaf and its key but no issuer and no friendly name.
    if (legacy) {
      // Re-encode with the old RC2/3DES algorithms that older tools still write.
      r = common::RunProcess({"openssl", "pkcs12", "-export", "-legacy", "-inkey", (Dir() / "leaf.key").string(),
                              "-in", (Dir() / "leaf.pem").string(), "-passout", "file:" + (Dir() / "pw").string(),
                              "-out", (Dir() / "x.p12").string()});
    }
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
    return testsupport::ReadBytes(Dir() / "x.p12");
  }

  // Starts from the beginning of the store and matches a part of the subject name. Returns null
  // when nothing matches; otherwise the caller must free the context.
  static PCCERT_CONTEXT FindLeaf(HCERTSTORE my) {
    return CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SUBJECT_STR_W,
                                      u"Test Publisher RSA", nullptr);
  }

  // Checks an RSA signature (most significant byte first) over `data` with openssl dgst.
  bool OpensslVerifies(const std::string& data, const std::string& sig, const char* md) {
    testsupport::WriteBytes(Dir() / "pub.pem", [] {
      // A borrowed pointer that belongs to the certificate, so it is not freed here.
      EVP_PKEY* k = X509_get0_pubkey(Pki().leaf_rsa.cert.get());
      BIO* bio = BIO_new(BIO_s_mem());
      PEM_write_bio_PUBKEY(bio, k);
      char* p = nullptr;
      // p points into the BIO's own memory, so the text has to be copied into s before BIO_free.
      long n = BIO_get_mem_data(bio, &p);
      std::string s(p, static_cast<size_t>(n));
      BIO_free(bio);
      return s;
    }());
    testsupport::WriteBytes(Dir() / "data", data);
    testsupport::WriteBytes(Dir() / "sig", sig);
    auto r = common::RunProcess({"openssl", "dgst", std::string("-") + md, "-verify", (Dir() / "pub.pem").string(),
                                 "-signature", (Dir() / "sig").string(), (Dir() / "data").string()});
    // A process that could not be started, a nonzero exit and a missing "Verified OK" all count as
    // not verified, so callers can also use this to expect a bad signature.
    return r && r->exit_code == 0 && r->out.find("Verified OK") != std::string::npos;
  }
};

// Signs the same data twice with one imported key, through CryptoAPI and through CNG, because the
// two return RSA signatures in opposite byte order.
TEST_F(KeysTest, OpensslPfxImportsAndSignsInBothForms) {
  std::string pfx = OpensslPfx("s3cret");
  ASSERT_TRUE(ImportPfx(pfx, u"s3cret", false)) << std::hex << GetLastError();
  HCERTSTORE my = OpenSystem(u"MY");
  EXPECT_EQ(Thumbprints(my).size(), 2u);  // the leaf and its issuer
  PCCERT_CONTEXT leaf = FindLeaf(my);
  ASSERT_NE(leaf, nullptr);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(leaf, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size));
  // The property size is in bytes and the text is UTF-16, hence the halving: 20 bytes give 10
  // units. Reading it back through c_str() stops at the first null, so a counted terminator does
  // not upset the comparison.
  std::u16string friendly(size / 2, u'\0');
  ASSERT_TRUE(CertGetCertificateContextProperty(leaf, CERT_FRIENDLY_NAME_PROP_ID, friendly.data(), &size));
  EXPECT_EQ(Narrow(friendly.c_str()), "publisher");

  std::string data = "1734400000";
  // CryptoAPI form: least significant byte first.
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD spec = 0;
  BOOL free_it = FALSE;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(leaf, 0, nullptr, &prov, &spec, &free_it)) << std::hex << GetLastError();
  // The import put the key in the exchange slot, so the signing calls below must name
  // AT_KEYEXCHANGE too.
  EXPECT_EQ(spec, AT_KEYEXCHANGE);
  HCRYPTHASH hash = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &hash));
  ASSERT_TRUE(CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  DWORD len = 0;
  // With a null buffer the call only reports the size. A 2048-bit RSA signature takes 2048 / 8 =
  // 256 bytes.
  ASSERT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, nullptr, &len));
  ASSERT_EQ(len, 256u);
  std::string sig(len, '\0');
  ASSERT_TRUE(CryptSignHashW(hash, AT_KEYEXCHANGE, nullptr, 0, reinterpret_cast<BYTE*>(sig.data()), &len));
  // The signature as returned must fail and its reverse must pass; checking both pins the byte
  // order down instead of merely allowing for it.
  EXPECT_FALSE(OpensslVerifies(data, sig, "sha1"));
  std::string reversed(sig.rbegin(), sig.rend());
  EXPECT_TRUE(OpensslVerifies(data, reversed, "sha1"));
  // No key in the signature slot.
  EXPECT_FALSE(CryptSignHashW(hash, AT_SIGNATURE, nullptr, 0, reinterpret_cast<BYTE*>(sig.data()), &len));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  // The hash was created from prov, so it is destroyed before the provider handle is released.
  CryptDestroyHash(hash);
  CryptReleaseContext(prov, 0);

  // CNG form over a caller-made SHA-256 digest: most significant byte first.
  size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(leaf, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  // The provider and container names that kp points to lie inside this buffer, so it must stay
  // alive until both CNG handles are open.
  std::vector<BYTE> buf(size);
  ASSERT_TRUE(CertGetCertificateContextProperty(leaf, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  auto* kp = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  NCRYPT_PROV_HANDLE np = 0;
  NCRYPT_KEY_HANDLE nk = 0;
  // NCrypt calls return their status directly, with 0 for success, so these checks do not consult
  // GetLastError.
  ASSERT_EQ(NCryptOpenStorageProvider(&np, kp->pwszProvName, 0), 0);
  ASSERT_EQ(NCryptOpenKey(np, &nk, kp->pwszContainerName, 0, 0), 0);
  unsigned char digest[32];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), digest);
  // PKCS#1 v1.5 padding encodes the hash algorithm next to the digest, so this name must agree
  // with the digest passed in: SHA256 means 32 bytes. The 20 bytes tried further down are the
  // length of a SHA-1 digest.
  BCRYPT_PKCS1_PADDING_INFO pad{u"SHA256"};
  DWORD out = 0;
  ASSERT_EQ(NCryptSignHash(nk, &pad, digest, 32, nullptr, 0, &out, BCRYPT_PAD_PKCS1), 0);
  std::string cng(out, '\0');
  ASSERT_EQ(NCryptSignHash(nk, &pad, digest, 32, reinterpret_cast<BYTE*>(cng.data()), out, &out, BCRYPT_PAD_PKCS1), 0);
  EXPECT_TRUE(OpensslVerifies(data, cng, "sha256"));
  // A digest of the wrong length for the named hash is refused.
  EXPECT_EQ(static_cast<DWORD>(NCryptSignHash(nk, &pad, digest, 20, reinterpret_cast<BYTE*>(cng.data()), out, &out,
                                              BCRYPT_PAD_PKCS1)),
            NTE_INVALID_PARAMETER);
  NCryptFreeObject(nk);
  NCryptFreeObject(np);
  CertFreeCertificateContext(leaf);
  CertCloseStore(my, 0);
}

// Older PFX files use ciphers that current openssl writes only on request. Finding the
// key-provider property on the leaf shows that the private key was taken in as well as the
// certificate.
TEST_F(KeysTest, LegacyEncryptedPfxImports) {
  std::string pfx = OpensslPfx("old", true);
  ASSERT_TRUE(ImportPfx(pfx, u"old", false)) << std::hex << GetLastError();
  HCERTSTORE my = OpenSystem(u"MY");
  PCCERT_CONTEXT leaf = FindLeaf(my);
  EXPECT_NE(leaf, nullptr);
  DWORD size = 0;
  EXPECT_TRUE(CertGetCertificateContextProperty(leaf, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  CertFreeCertificateContext(leaf);
  CertCloseStore(my, 0);
}

// A failed import must leave no trace: neither a key container nor a certificate in MY.
TEST_F(KeysTest, WrongPasswordImportsNothing) {
  std::string pfx = OpensslPfx("right");
  // The empty password is tried as well as a wrong one, since it must not pass for "no password
  // needed" on a protected file.
  for (const std::u16string& pw : {std::u16string(u"wrong"), std::u16string()}) {
    CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfx.size()), reinterpret_cast<BYTE*>(pfx.data())};
    EXPECT_EQ(PFXImportCertStore(&blob, pw.c_str(), CRYPT_EXPORTABLE), nullptr);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PASSWORD);
  }
  // Data that is not a PFX at all must give a decoding error, so that a caller can tell a damaged
  // file from a mistyped password.
  std::string junk = "garbage that is no PKCS#12";
  CRYPT_DATA_BLOB bad{static_cast<DWORD>(junk.size()), reinterpret_cast<BYTE*>(junk.data())};
  EXPECT_EQ(PFXImportCertStore(&bad, u"x", 0), nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
  auto keys = ListKeyContainers();
  ASSERT_TRUE(keys);
  EXPECT_TRUE(keys->empty());
  // The MY folder may exist after the failed attempts, but then it has to be empty.
  EXPECT_FALSE(fs::exists(Root() / "stores" / "MY") && !fs::is_empty(Root() / "stores" / "MY"));
}

// Imports the same PFX twice, first without and then with the exportable flag, and runs the same
// wizard export after each to show that the flag alone decides.
TEST_F(KeysTest, KeyFilesAreOwnerOnlyAndExportableFlagHolds) {
  const auto& pki = Pki();
  std::string pfx = testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {}, "pw");
  ASSERT_TRUE(ImportPfx(pfx, u"pw", false));
  auto keys = ListKeyContainers();
  ASSERT_TRUE(keys);
  ASSERT_EQ(keys->size(), 1u);
  // A reference into the list, so keys must outlive the uses of kc below.
  const auto& kc = (*keys)[0];
  EXPECT_TRUE(kc.exchange.present);
  EXPECT_FALSE(kc.exchange.exportable);
  EXPECT_EQ(kc.exchange.bits, 2048);
  struct stat st {};
  ASSERT_EQ(::stat((Root() / "keys").c_str(), &st), 0);
  // st_mode also carries the file type; the mask leaves the nine permission bits. Folders need
  // 0700 because the owner must be able to enter them, while the files inside get 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(kc.folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  for (const auto& de : fs::directory_iterator(kc.folder)) {
    ASSERT_EQ(::stat(de.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << de.path();
  }

  // Not exportable: the key file API, the PFX export and the wizard all refuse the key.
  auto exported = ExportKey(kc.name, AT_KEYEXCHANGE);
  ASSERT_FALSE(exported);
  EXPECT_EQ(exported.error().Code(), NTE_BAD_KEY_STATE);
  HCERTSTORE my = OpenSystem(u"MY");
  // A null previous context asks for the first certificate in the store.
  PCCERT_CONTEXT leaf = CertEnumCertificatesInStore(my, nullptr);
  ASSERT_NE(leaf, nullptr);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD spec = 0;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(leaf, 0, nullptr, &prov, &spec, nullptr));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(CryptGetUserKey(prov, spec, &key));
  DWORD perm = 0, len = sizeof perm;
  ASSERT_TRUE(CryptGetKeyParam(key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perm), &len, 0));
  EXPECT_EQ(perm & CRYPT_EXPORT, 0u);
  CryptDestroyKey(key);
  CryptReleaseContext(prov, 0);

  std::u16string file = Wide((Dir() / "out.pfx").string());
  CRYPTUI_WIZ_EXPORT_INFO info{sizeof info, file.c_str(), CRYPTUI_WIZ_EXPORT_CERT_CONTEXT, {leaf}, 0, nullptr};
  // The two TRUE values before the password ask for the certificate chain and the private key. The
  // key request is what makes the wizard fail here, since the certificate alone would be
  // exportable.
  CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO with_key{sizeof with_key, CRYPTUI_WIZ_EXPORT_FORMAT_PFX, TRUE, TRUE, u"out", TRUE};
  EXPECT_FALSE(CryptUIWizExport(CRYPTUI_WIZ_NO_UI, nullptr, nullptr, &info, &with_key));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  // The refusal must come without leaving a partial file behind.
  EXPECT_FALSE(fs::exists(Dir() / "out.pfx"));
  // The null data pointer makes this a size query, so the refusal has to come even before any
  // output is requested. The REPORT flag turns a key that cannot be exported into an error instead
  // of a PFX that lacks it.
  CRYPT_DATA_BLOB blob{0, nullptr};
  EXPECT_FALSE(PFXExportCertStoreEx(my, &blob, u"x", nullptr, EXPORT_PRIVATE_KEYS | REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);

  // Exportable after a re-import with the flag: the PFX carries the key, as openssl sees it.
  CertFreeCertificateContext(leaf);
  CertCloseStore(my, 0);
  ASSERT_TRUE(ImportPfx(pfx, u"pw", true));
  my = OpenSystem(u"MY");
  leaf = CertEnumCertificatesInStore(my, nullptr);
  // info still holds the context freed above, so it has to point to the new one before the wizard
  // runs again.
  info.pCertContext = leaf;
  ASSERT_TRUE(CryptUIWizExport(CRYPTUI_WIZ_NO_UI, nullptr, nullptr, &info, &with_key)) << std::hex << GetLastError();
  ASSERT_EQ(::stat((Dir() / "out.pfx").c_str(), &st), 0);
  // The exported file contains the private key, so it gets the same owner-only mode as the stored
  // key files.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // -nodes writes the key out unencrypted, so openssl does not ask for a second passphrase and the
  // key shows up in its output.
  auto r = common::RunProcess({"openssl", "pkcs12", "-in", (Dir() / "out.pfx").string(), "-passin", "pass:out",
                               "-nodes", "-info"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("PRIVATE KEY"), std::string::npos);
  EXPECT_NE(r->out.find("Test Publisher RSA"), std::string::npos);
  CertFreeCertificateContext(leaf);
  CertCloseStore(my, 0);
}

// The operator-credential flow: a key imported through the resolver callback into a new container, the
// certificate bound to it in MY, then signing through the certificate.
struct ResolverState {
  // Names the container to create. The test also passes this string's buffer to the key-provider
  // property, so certificate and key refer to the same container.
  std::u16string container;
  // Counts how often the import asks for a container; one import must ask once.
  int calls = 0;
};

// Called by CryptImportPKCS8 to obtain the container that receives the key. CRYPT_NEWKEYSET makes
// it fail with NTE_EXISTS when the name is taken, so an existing container's key is not replaced,
// and the test expects that same error from the import.
BOOL Resolve(CRYPT_PRIVATE_KEY_INFO*, HCRYPTPROV* prov, void* ctx) {
  auto* st = static_cast<ResolverState*>(ctx);
  ++st->calls;
  return CryptAcquireContextW(prov, st->container.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET);
}

TEST_F(KeysTest, Pkcs8ImportBindsACertificateToANewContainer) {
  const auto& pki = Pki();
  std::string pem = testpki::KeyPem(pki.leaf_rsa.key.get());
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(k);
  // Starting from null makes OpenSSL allocate the output buffer, which is copied into key_der and
  // then released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &der);
  std::string key_der(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  PKCS8_PRIV_KEY_INFO_free(p8);
  EVP_PKEY_free(k);

  ResolverState st{u"talvex container201030131839"};
  // Holds pointers to key_der and st rather than copies, so both must live through the two imports
  // that use it.
  CRYPT_PKCS8_IMPORT_PARAMS params{{static_cast<DWORD>(key_der.size()), reinterpret_cast<BYTE*>(key_der.data())},
                                   &Resolve, &st, nullptr, nullptr};
  ASSERT_TRUE(CryptImportPKCS8(params, 0, nullptr, nullptr)) << std::hex << GetLastError();
  EXPECT_EQ(st.calls, 1);
  // The same container name again: the resolver cannot create it.
  EXPECT_FALSE(CryptImportPKCS8(params, 0, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);

  std::string cert = testpki::CertDer(pki.leaf_rsa.cert.get());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                  reinterpret_cast<const BYTE*>(cert.data()),
                                                  static_cast<DWORD>(cert.size()));
  std::u16string prov_name = MS_ENHANCED_PROV_W;
  // Names the signature slot although the imported key lies in the exchange slot. The spec
  // returned on acquisition below repeats this value, so it tells what the property says, not
  // where the key is.
  CRYPT_KEY_PROV_INFO info{st.container.data(), prov_name.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_SIGNATURE};
  // Set before the add, so that the link to the container goes into the store together with the
  // certificate.
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  HCERTSTORE my = OpenSystem(u"MY");
  ASSERT_TRUE(CertAddCertificateContextToStore(my, c, CERT_STORE_ADD_REPLACE_EXISTING, nullptr));
  CertFreeCertificateContext(c);
  CertCloseStore(my, 0);

  // The store is closed and opened again, so the search works on what was saved and not on the
  // context built above.
  my = OpenSystem(u"MY");
  PCCERT_CONTEXT found = CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CERT_FIND_ISSUER_STR_W, u"signing ca", nullptr);
  CertCloseStore(my, 0);
  ASSERT_NE(found, nullptr);
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  DWORD spec = 0;
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(found, 0, nullptr, &prov, &spec, nullptr));
  EXPECT_EQ(spec, AT_SIGNATURE);
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
  std::string data = "payload";
  ASSERT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
  std::string sig(256, '\0');
  DWORD len = 256;
  // The key sits in the exchange slot, whatever the property says.
  ASSERT_TRUE(CryptSignHashW(h, AT_KEYEXCHANGE, nullptr, 0, reinterpret_cast<BYTE*>(sig.data()), &len));
  // CryptoAPI puts the least significant byte first and openssl expects the opposite, so the
  // signature is turned round in place.
  std::reverse(sig.begin(), sig.end());
  EXPECT_TRUE(OpensslVerifies(data, sig, "sha1"));
  CryptDestroyHash(h);
  CryptReleaseContext(prov, 0);
  CertFreeCertificateContext(found);
}

// Each way of having no usable key has its own error: no property on the certificate, an unknown
// provider, or a known provider without the container.
TEST_F(KeysTest, AcquisitionFailures) {
  const auto& pki = Pki();
  std::string cert = testpki::CertDer(pki.leaf_rsa.cert.get());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(cert.data()),
                                                  static_cast<DWORD>(cert.size()));
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE h = 0;
  // A context built from bare DER carries no key-provider property, so acquisition fails before
  // any provider is looked up.
  EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &h, nullptr, nullptr));
  EXPECT_EQ(GetLastError(), CRYPT_E_NO_KEY_PROPERTY);

  struct Case {
    const char16_t* provider;
    const char16_t* container;
    DWORD error;
  };
  std::vector<Case> cases = {
      {u"Unknown Provider", u"x", NTE_KEYSET_NOT_DEF},
      {MS_SCARD_PROV_W, u"x", NTE_BAD_KEYSET},
      {MS_ENHANCED_PROV_W, u"missing", NTE_BAD_KEYSET},
  };
  for (const auto& cs : cases) {
    // The property structure takes pointers to writable text, so the literals are copied into
    // strings that last for the round.
    std::u16string p = cs.provider, n = cs.container;
    CRYPT_KEY_PROV_INFO info{n.data(), p.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_KEYEXCHANGE};
    // Replaces the property left by the previous round; the one context serves all cases.
    ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
    EXPECT_FALSE(CryptAcquireCertificatePrivateKey(c, 0, nullptr, &h, nullptr, nullptr));
    EXPECT_EQ(GetLastError(), cs.error) << Narrow(p);
  }
  CertFreeCertificateContext(c);

  HCRYPTPROV prov = 0;
  // Without CRYPT_NEWKEYSET a missing container is an error and is not created.
  EXPECT_FALSE(CryptAcquireContextW(&prov, u"nothing", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  NCRYPT_PROV_HANDLE np = 0;
  // The status comes back as a signed number, so it is cast to DWORD before it is compared with
  // the error constant.
  EXPECT_EQ(static_cast<DWORD>(NCryptOpenStorageProvider(&np, u"Nope", 0)), NTE_BAD_PROVIDER);
}

}  // namespace

namespace {

using namespace winplat;
using platform_test::Pki;
using platform_test::RootTest;

// Adds nothing to RootTest; it only gives these tests a suite name of their own.
class RepairTest : public RootTest {};

// Imports an EC key, then takes the certificate as bare DER, without its link to the key, and has
// the link restored by searching the containers for the key that matches.
TEST_F(RepairTest, FindCertificateKeyProvInfoBindsTheMatchingContainer) {
  const auto& pki = Pki();
  std::string pfx = testpki::Pkcs12(pki.leaf_ec.key.get(), pki.leaf_ec.cert.get(), {}, "pw");
  ASSERT_TRUE(platform_test::ImportPfx(pfx, u"pw", false));
  std::string der = testpki::CertDer(pki.leaf_ec.cert.get());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()));
  DWORD size = 0;
  // Confirms that the new context starts without the property, so the acquisition below can only
  // succeed through what the search sets.
  EXPECT_FALSE(CertGetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  ASSERT_TRUE(CryptFindCertificateKeyProvInfo(c, 0, nullptr));
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  DWORD spec = 0;
  // The first flag permits a CNG key handle, and the second has the key compared with the
  // certificate's public key, so a link to the wrong container would fail here.
  ASSERT_TRUE(CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_COMPARE_KEY_FLAG,
                                                nullptr, &key, &spec, nullptr));
  // This value marks the handle as a CNG key, which is why it is released with NCryptFreeObject
  // and not with CryptReleaseContext.
  EXPECT_EQ(spec, CERT_NCRYPT_KEY_SPEC);
  NCryptFreeObject(key);
  CertFreeCertificateContext(c);

  // The root's private key was not imported, so no container matches its certificate and the
  // search must fail rather than bind the EC leaf's key.
  std::string other = testpki::CertDer(pki.root.cert.get());
  PCCERT_CONTEXT r = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(other.data()),
                                                  static_cast<DWORD>(other.size()));
  EXPECT_FALSE(CryptFindCertificateKeyProvInfo(r, 0, nullptr));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);
  CertFreeCertificateContext(r);
}

}  // namespace

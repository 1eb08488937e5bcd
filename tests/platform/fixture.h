#pragma once
// A fresh platform root per test, and a test PKI made once per test program.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/certstore.h"
#include "platform/keys.h"
#include "platform/pfx.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace platform_test {

inline const testpki::Pki& Pki() {
  static testpki::Pki* pki = new testpki::Pki(testpki::Make());
  return *pki;
}

class RootTest : public ::testing::Test {
 protected:
  RootTest() : env_("WINPLAT_ROOT", (dir_.path() / "root").string()) {}
  std::filesystem::path Root() const { return dir_.path() / "root"; }
  const testsupport::TempDir& Dir() const { return dir_; }

  static winplat::HCERTSTORE OpenSystem(const char16_t* name) {
    return winplat::CertOpenStore(winplat::CERT_STORE_PROV_SYSTEM_W, 0, 0, winplat::CERT_SYSTEM_STORE_CURRENT_USER,
                                  name);
  }
  // Adds a DER certificate to a store; returns its context in the store (caller frees).
  static winplat::PCCERT_CONTEXT Add(winplat::HCERTSTORE store, const std::string& der,
                                     winplat::DWORD disposition = winplat::CERT_STORE_ADD_NEW) {
    winplat::PCCERT_CONTEXT out = nullptr;
    if (!winplat::CertAddEncodedCertificateToStore(store, winplat::X509_ASN_ENCODING,
                                                   reinterpret_cast<const winplat::BYTE*>(der.data()),
                                                   static_cast<winplat::DWORD>(der.size()), disposition, &out))
      return nullptr;
    return out;
  }
  static std::string Der(winplat::PCCERT_CONTEXT c) {
    return std::string(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  }
  // Thumbprints of a store in enumeration order.
  static std::vector<std::string> Thumbprints(winplat::HCERTSTORE store) {
    std::vector<std::string> out;
    winplat::PCCERT_CONTEXT c = nullptr;
    while ((c = winplat::CertEnumCertificatesInStore(store, c))) out.push_back(testpki::Sha1Thumbprint(Parsed(c).get()));
    return out;
  }
  static std::shared_ptr<::X509> Parsed(winplat::PCCERT_CONTEXT c) {
    const unsigned char* p = c->pbCertEncoded;
    return std::shared_ptr<::X509>(d2i_X509(nullptr, &p, c->cbCertEncoded), X509_free);
  }

 private:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

// Imports a PKCS#12 into MY through the PFX decoder and the wizard, as the programs do.
inline bool ImportPfx(const std::string& pfx, const std::u16string& password, bool exportable) {
  winplat::CRYPT_DATA_BLOB blob{static_cast<winplat::DWORD>(pfx.size()),
                                reinterpret_cast<winplat::BYTE*>(const_cast<char*>(pfx.data()))};
  winplat::HCERTSTORE temp = winplat::PFXImportCertStore(&blob, password.c_str(), 0);
  if (!temp) return false;
  winplat::CRYPTUI_WIZ_IMPORT_SRC_INFO src{};
  src.dwSize = sizeof src;
  src.dwSubjectChoice = winplat::CRYPTUI_WIZ_IMPORT_SUBJECT_CERT_STORE;
  src.hCertStore = temp;
  src.dwFlags = exportable ? winplat::CRYPT_EXPORTABLE : winplat::CRYPT_USER_PROTECTED;
  src.pwszPassword = password.c_str();
  winplat::HCERTSTORE my = winplat::CertOpenStore(winplat::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                  winplat::CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
  bool ok = winplat::CryptUIWizImport(winplat::CRYPTUI_WIZ_NO_UI, nullptr, nullptr, &src, my);
  winplat::CertCloseStore(my, 0);
  winplat::CertCloseStore(temp, 0);
  return ok;
}

// Adds a DER certificate to one of the current user's system stores (ROOT, CA, MY, ...), by default replacing
// an equal one; false when the store does not open or refuses it.
inline bool AddToSystemStore(const char16_t* store, const std::string& der,
                             winplat::DWORD disposition = winplat::CERT_STORE_ADD_REPLACE_EXISTING) {
  winplat::HCERTSTORE s = winplat::CertOpenStore(winplat::CERT_STORE_PROV_SYSTEM_W, 0, 0,
                                                 winplat::CERT_SYSTEM_STORE_CURRENT_USER, store);
  if (!s) return false;
  const bool ok = winplat::CertAddEncodedCertificateToStore(s, winplat::X509_ASN_ENCODING,
                                                            reinterpret_cast<const winplat::BYTE*>(der.data()),
                                                            static_cast<winplat::DWORD>(der.size()), disposition,
                                                            nullptr);
  winplat::CertCloseStore(s, 0);
  return ok;
}

// Trusts the PEM certificate in `pem_file` (a stand-in server's root) through the ROOT store.
inline bool TrustRootPem(const std::filesystem::path& pem_file,
                         winplat::DWORD disposition = winplat::CERT_STORE_ADD_REPLACE_EXISTING) {
  auto cert = testpki::LoadCertPem(testsupport::ReadBytes(pem_file));
  return AddToSystemStore(u"ROOT", testpki::CertDer(cert.get()), disposition);
}

}  // namespace platform_test

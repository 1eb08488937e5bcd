#pragma once
// Operator certificates made at test time, and a fresh platform root per test.
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace optest {

using testsupport::Bytes;

// PKCS#8 DER of a key.
inline std::string KeyDer(EVP_PKEY* key) {
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  unsigned char* der = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

struct OperatorIssuer {
  testpki::Identity ca;
  explicit OperatorIssuer(const std::string& cn = "talvex Operator Test CA") {
    ca.key = testpki::GenerateRsa();
    ca.cert = testpki::Issue({.common_name = cn, .is_ca = true}, ca.key.get());
  }
  // An operator certificate with a fixed not-before time (seconds since the epoch).
  testpki::Identity Issue(const std::string& name, std::time_t not_before) const {
    testpki::Identity id;
    id.key = testpki::GenerateRsa();
    id.cert = testpki::Issue({.common_name = name}, id.key.get(), ca.cert.get(), ca.key.get());
    ASN1_TIME_set(X509_getm_notBefore(id.cert.get()), not_before);
    X509_sign(id.cert.get(), ca.key.get(), EVP_sha256());
    return id;
  }
};

class PlatformRoot : public ::testing::Test {
 protected:
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_{"WINPLAT_ROOT", (dir_ / "winplat").string()};
};

}  // namespace optest

#pragma once
// CMS messages made by OpenSSL for decoder tests.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// An attached CMS SignedData of `data`, streamed by OpenSSL: BER with indefinite lengths. Empty on failure.
std::vector<uint8_t> StreamedCms(X509* cert, EVP_PKEY* key, const std::string& data);

}  // namespace testsupport

#pragma once
// CMS messages made by OpenSSL for decoder tests.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

// What one of OpenSSL's streaming encoders writes: `encode(out, in)` gets an empty memory BIO for the output
// and one over `data`, the content it streams. Empty when it does not return 1.
std::vector<uint8_t> StreamOut(std::span<const uint8_t> data, const std::function<int(BIO* out, BIO* in)>& encode);

// An attached CMS SignedData of `data`, streamed by OpenSSL: BER with indefinite lengths. Empty on failure.
std::vector<uint8_t> StreamedCms(X509* cert, EVP_PKEY* key, const std::string& data);

// A DER SignedData with its signed-attribute set made primitive ([0] 0xa0 turned into 0x80), as a fuzzer
// found it; empty when the signature has no signed attributes.
std::string PrimitiveSignedAttributes(std::string der);

}  // namespace testsupport

#pragma once
// Small conversions out of OpenSSL objects that several modules need.
#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <string>

namespace common::ossl {

// The string's text in UTF-8 (whatever its ASN.1 string type); empty when it cannot be converted.
std::string Asn1ToUtf8(const ASN1_STRING* s);

// The private key as PKCS#8 PrivateKeyInfo DER; empty on failure. OpenSSL's copy is wiped before it is freed.
std::string Pkcs8Der(EVP_PKEY* key);

}  // namespace common::ossl

#pragma once
// Small conversions out of OpenSSL objects that several modules need.
#include <openssl/asn1.h>
#include <openssl/evp.h>

#include <optional>
#include <string>
#include <string_view>

namespace common::ossl {

// The string's text in UTF-8 (whatever its ASN.1 string type); empty when it cannot be converted.
std::string Asn1ToUtf8(const ASN1_STRING* s);

// The private key as PKCS#8 PrivateKeyInfo DER; empty on failure. OpenSSL's copy is wiped before it is freed.
std::string Pkcs8Der(EVP_PKEY* key);

struct PemBlock {
  std::string type;   // the label: "CERTIFICATE", "RSA PRIVATE KEY", ...
  std::string bytes;  // the decoded content
};
// The first PEM block of `text` whatever its label, text before it skipped; none when there is no block or
// it does not decode. OpenSSL's copy of the bytes is wiped before it is freed (the block may be a key).
std::optional<PemBlock> FirstPemBlock(std::string_view text);

}  // namespace common::ossl

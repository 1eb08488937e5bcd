/*
 * Lets OpenSSL allocate a result, copies it into C++ strings and frees the original, so callers
 * have nothing of OpenSSL's to release.
 */
#include "common/ossl.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <memory>
#include <openssl/x509.h>

namespace common::ossl {

std::string Asn1ToUtf8(const ASN1_STRING* s) {
  unsigned char* out = nullptr;
  int n = ASN1_STRING_to_UTF8(&out, s);
  // Nothing was allocated on failure. The empty result looks the same as that of an empty string.
  if (n < 0) return {};
  std::string r(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return r;
}

std::string Pkcs8Der(EVP_PKEY* key) {
  PKCS8_PRIV_KEY_INFO* p8 = EVP_PKEY2PKCS8(key);
  if (!p8) return {};
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(p8, &out);
  // Freed before the length is checked, so the failure return below leaks nothing.
  PKCS8_PRIV_KEY_INFO_free(p8);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_clear_free(out, static_cast<size_t>(n));
  return s;
}

std::optional<PemBlock> FirstPemBlock(std::string_view text) {
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())),
                                                BIO_free);
  if (!bio) return std::nullopt;
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    // A text without a block leaves an error in OpenSSL's per-thread queue, where a later call's
    // error check could take it for its own.
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name ? name : "", std::string(reinterpret_cast<char*>(data), static_cast<size_t>(len))};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_clear_free(data, static_cast<size_t>(len));
  return b;
}

}  // namespace common::ossl

#pragma once
// The client side of the stub's operator installation, done with OpenSSL: a certificate request, and
// authentication codes as talvex makes them.
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fmt/format.h>

#include <memory>
#include <string>

namespace stubtest {

inline std::string CsrPem(EVP_PKEY* key, const EVP_MD* md = EVP_sha1()) {
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  X509_REQ_set_pubkey(req.get(), key);
  X509_REQ_sign(req.get(), key, md);
  std::unique_ptr<BIO, decltype(&BIO_free)> b(BIO_new(BIO_s_mem()), BIO_free);
  PEM_write_bio_X509_REQ(b.get(), req.get());
  char* p = nullptr;
  long n = BIO_get_mem_data(b.get(), &p);
  return std::string(p, n);
}

// Authentication code: SHA-1 PKCS#1 v1.5 signature, least significant byte first, lower-case hex.
inline std::string AuthCode(EVP_PKEY* key, const std::string& payload) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestSignInit(ctx.get(), nullptr, EVP_sha1(), nullptr, key);
  size_t len = 0;
  EVP_DigestSign(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::string sig(len, '\0');
  EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &len,
                 reinterpret_cast<const unsigned char*>(payload.data()), payload.size());
  std::string hex;
  for (auto it = sig.rbegin(); it != sig.rend(); ++it) hex += fmt::format("{:02x}", static_cast<unsigned char>(*it));
  return hex;
}

}  // namespace stubtest

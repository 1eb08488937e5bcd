/*
 * Creates an RSA key and a certificate request signed with it, and returns both as PEM text in a
 * CSRResp. The key is generated first, then its public half and the non-empty subject fields go
 * into the request, and finally the private half is written as PKCS#8. OpenSSL objects are held by
 * owning pointers, so early error returns release them, and the private key text is wiped when the
 * result is destroyed.
 */
#include "talvex/formats/operator/csr.h"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <memory>

namespace talvex::csr {
namespace {

std::string OpensslError(const char* what) {
  // Reports the oldest queued error and drops the rest, so that leftovers cannot appear in a later
  // message.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  char buf[256] = "unknown error";
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  return std::string(what) + ": " + buf;
}

// Copies the text, because the BIO owns the memory behind `p`.
std::string BioText(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  return std::string(p, static_cast<size_t>(n));
}

}  // namespace

CSRResp::~CSRResp() {
  if (!PrivateKey.empty()) OPENSSL_cleanse(PrivateKey.data(), PrivateKey.size());
}

common::Result<CSRResp> CreateCSR(const CSR& s, const std::string& password) {
  if (!password.empty()) return common::Fail("an encrypted operator key is not supported");
  // Strength 0 means 2048 bits; 1024 is refused by the range check below.
  int bits = s.KeyStrength ? s.KeyStrength : 2048;
  if (bits < 2048 || bits > 8192) return common::Failf("unsupported key size {}", bits);

  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> kctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr),
                                                                   EVP_PKEY_CTX_free);
  EVP_PKEY* raw = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx.get()) != 1 || EVP_PKEY_CTX_set_rsa_keygen_bits(kctx.get(), bits) != 1 ||
      EVP_PKEY_CTX_set_rsa_keygen_primes(kctx.get(), 2) != 1 || EVP_PKEY_generate(kctx.get(), &raw) != 1) {
    return common::Fail(OpensslError("generate key"));
  }
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(raw, EVP_PKEY_free);

  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Version 0 is the encoding of PKCS#10 version 1.
  X509_REQ_set_version(req.get(), 0);
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  auto add = [&](const char* field, const std::string& v) {
    if (!v.empty()) {
      X509_NAME_add_entry_by_txt(name, field, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.data()),
                                 static_cast<int>(v.size()), -1, 0);
    }
  };
  add("C", s.Country);
  add("ST", s.Province);
  add("L", s.Locality);
  add("O", s.Organization);
  add("OU", s.OrganizationalUnit);
  add("CN", s.CommonName);
  add("emailAddress", s.Email);
  // X509_REQ_sign returns the signature length, not 1, so success is any positive value.
  if (X509_REQ_set_pubkey(req.get(), key.get()) != 1 || X509_REQ_sign(req.get(), key.get(), EVP_sha1()) <= 0) {
    return common::Fail(OpensslError("sign certificate request"));
  }

  CSRResp out;
  std::unique_ptr<BIO, decltype(&BIO_free)> rb(BIO_new(BIO_s_mem()), BIO_free);
  if (PEM_write_bio_X509_REQ(rb.get(), req.get()) != 1) return common::Fail(OpensslError("encode request"));
  out.CSR = BioText(rb.get());

  // PKCS#8 DER under the label the platform expects.
  unsigned char* der = nullptr;
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(EVP_PKEY2PKCS8(key.get()),
                                                                               PKCS8_PRIV_KEY_INFO_free);
  // With `der` null, OpenSSL allocates the buffer, which this function then has to free.
  int der_len = p8 ? i2d_PKCS8_PRIV_KEY_INFO(p8.get(), &der) : -1;
  if (der_len <= 0) return common::Fail(OpensslError("encode key"));
  std::unique_ptr<BIO, decltype(&BIO_free)> kb(BIO_new(BIO_s_secmem()), BIO_free);
  int ok = PEM_write_bio(kb.get(), "RSA PRIVATE KEY", "", der, der_len);
  // Wiped and freed before `ok` is checked, so a failed encoding leaves no plain key in this
  // buffer.
  OPENSSL_clear_free(der, static_cast<size_t>(der_len));
  if (ok <= 0) return common::Fail(OpensslError("encode key"));
  out.PrivateKey = BioText(kb.get());
  return out;
}

}  // namespace talvex::csr

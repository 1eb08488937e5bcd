// PEM to PKCS#12, private keys from PEM, and the key pair and request of operator enrolment.
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/x509.h>

#include <cstring>

#include "dastrin/wincrypt/certsummary/certsummary.h"

namespace certutil {

using common::Fail;

namespace {

// Call it right after the failing OpenSSL call: it reads the newest queue entry and then empties
// the queue, so a second call would say "unknown error".
std::string SslReason() {
  unsigned long e = ERR_peek_last_error();
  const char* r = e ? ERR_reason_error_string(e) : nullptr;
  std::string s = r ? r : "unknown error";
  ERR_clear_error();
  return s;
}

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

// The header holds the lines between the BEGIN line and the base64 text, which traditional
// encrypted keys use for their cipher; it is empty for other blocks. The data is already
// base64-decoded.
struct PemBlock {
  std::string name;
  std::string header;
  Octets data;
};

// The next PEM block of `bio`, skipping text before it; nothing when no further block is found.
std::optional<PemBlock> NextBlock(BIO* bio) {
  char *name = nullptr, *header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio, &name, &header, &data, &len) != 1) {
    // Running out of blocks also leaves an error in the queue, which must not surface in a later
    // SslReason. A damaged block ends the reading in the same way.
    ERR_clear_error();
    return std::nullopt;
  }
  PemBlock b{name, header ? header : "", Octets(data, data + len)};
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(data);
  return b;
}

// OpenSSL takes the returned length, so no terminating zero is written. A password longer than the
// buffer is cut to its size.
int PasswordCallback(char* buf, int size, int, void* u) {
  const auto* pw = static_cast<const std::string*>(u);
  int n = static_cast<int>(std::min<size_t>(pw->size(), static_cast<size_t>(size)));
  std::memcpy(buf, pw->data(), static_cast<size_t>(n));
  return n;
}

// d2i over the whole buffer, or nothing.
template <typename F>
EVP_PKEY* Whole(const Octets& der, F parse) {
  const unsigned char* p = der.data();
  EVP_PKEY* k = parse(&p, static_cast<long>(der.size()));
  // A key followed by extra bytes counts as not parsed, so the caller can go on to the next
  // format.
  if (k && p != der.data() + der.size()) {
    EVP_PKEY_free(k);
    k = nullptr;
  }
  // Failed attempts are expected while formats are tried in turn, so their errors are dropped.
  ERR_clear_error();
  return k;
}

}  // namespace

Result<Octets> EncodePkcs12(EVP_PKEY* key, X509* cert, const std::vector<X509*>& cas, const std::string& password,
                            Pkcs12Protection protection) {
  const bool aes = protection == Pkcs12Protection::kAes256;
  const int nid = aes ? NID_aes_256_cbc : NID_pbe_WithSHA1And3_Key_TripleDES_CBC;
  // The stack only borrows the certificates: sk_X509_free below releases the list and leaves them
  // to the caller.
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (X509* c : cas) sk_X509_push(ca, c);
  // The MAC is set below (-1: none here).
  PKCS12* p12 = PKCS12_create(password.c_str(), nullptr, key, cert, ca, nid, nid, 2048, -1, 0);
  sk_X509_free(ca);
  if (!p12) return Fail("pkcs12: " + SslReason());
  // An explicit MAC digest: older Windows imports know no other than SHA-1.
  if (PKCS12_set_mac(p12, password.c_str(), -1, nullptr, 0, 2048, aes ? EVP_sha256() : EVP_sha1()) != 1) {
    PKCS12_free(p12);
    return Fail("pkcs12: " + SslReason());
  }
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  PKCS12_free(p12);
  if (n <= 0) return Fail("pkcs12: " + SslReason());
  Octets out(der, der + n);
  OPENSSL_free(der);
  return out;
}

// The first certificate must belong to the key, and the rest become CA certificates in their
// order: leaf, intermediate, root gives the leaf plus {intermediate, root}. One password serves
// both to decrypt the key and to protect the result.
Result<Octets> PEMCert2PFX(std::string_view certPEM, std::string_view keyPEM, const std::string& password) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size())));
  std::vector<CertRef> certs;
  while (auto block = NextBlock(bio.get())) {
    // The block's label is not looked at, so a key block among the certificates fails the whole
    // call.
    auto c = ParseCertificate(block->data);
    if (!c) return Fail(c.error(), "certutil: parse cert failed");
    certs.push_back(*c);
    if (BIO_eof(bio.get())) break;
  }
  if (certs.empty()) return Fail("certutil: can not find any vaild cert");
  auto key = ParsePrivateKeyPEM(keyPEM, password);
  if (!key) return std::unexpected(key.error());
  std::vector<X509*> cas;
  // These are plain pointers into certs, which has to outlive the encoding.
  for (size_t i = 1; i < certs.size(); ++i) cas.push_back(certs[i]->X509.get());
  return EncodePkcs12(key->get(), certs[0]->X509.get(), cas, password);
}

Result<PrivateKey> ParsePrivateKeyPEM(std::string_view keyPEM, const std::string& password) {
  std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size())));
  auto block = NextBlock(bio.get());
  if (!block) return Fail("certutil: key file decode failed");
  Octets der = block->data;
  // Traditional PEM encryption names its cipher and IV in this header line. The data is decrypted
  // in place, and dropping the padding makes it shorter, hence the resize.
  if (block->header.find("DEK-Info") != std::string::npos) {
    EVP_CIPHER_INFO cipher;
    if (PEM_get_EVP_CIPHER_INFO(block->header.data(), &cipher) != 1)
      return Fail(common::Error(SslReason()), "certutil: decrypt private key failed");
    long len = static_cast<long>(der.size());
    std::string pw = password;
    if (PEM_do_header(&cipher, der.data(), &len, PasswordCallback, &pw) != 1)
      return Fail(common::Error(SslReason()), "certutil: decrypt private key failed");
    der.resize(static_cast<size_t>(len));
  }
  // This form keeps its encryption parameters inside the DER, not in a header, so the step above
  // does not decrypt it; it gets its own message here.
  if (block->name == "ENCRYPTED PRIVATE KEY") return Fail("certutil: private key format not support");
  // The format is found by trying, not from the label: RSA first, then PKCS#8, then EC. Each
  // attempt starts again at the first byte.
  EVP_PKEY* k = Whole(der, [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_RSA, nullptr, p, n); });
  if (!k) {
    k = Whole(der, [](const unsigned char** p, long n) -> EVP_PKEY* {
      PKCS8_PRIV_KEY_INFO* info = d2i_PKCS8_PRIV_KEY_INFO(nullptr, p, n);
      if (!info) return nullptr;
      EVP_PKEY* key = EVP_PKCS82PKEY(info);
      PKCS8_PRIV_KEY_INFO_free(info);
      return key;
    });
  }
  if (!k) k = Whole(der, [](const unsigned char** p, long n) { return d2i_PrivateKey(EVP_PKEY_EC, nullptr, p, n); });
  if (!k) return Fail("certutil: cat not parse private key");
  return PrivateKey(k, KeyFree{});
}

Result<std::pair<Octets, PrivateKey>> CreateCSR(const std::string& cn, const std::string& algo) {
  EVP_PKEY* k = nullptr;
  if (algo == "RSA") k = EVP_RSA_gen(2048);
  else if (algo == "ECDSA") k = EVP_EC_gen("P-256");
  else return Fail("certutil: algo not support " + algo);
  if (!k) return Fail("certutil: key generation failed: " + SslReason());
  PrivateKey key(k, KeyFree{});
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> req(X509_REQ_new(), X509_REQ_free);
  // Points into the request, so the entry added below changes the request itself.
  X509_NAME* name = X509_REQ_get_subject_name(req.get());
  // Version 0 encodes PKCS#10 version 1. Signing comes last because it covers the name and key set
  // before it. The chain stops at the first failure, for instance a common name over 64
  // characters, and SslReason then reports that one.
  bool ok = X509_REQ_set_version(req.get(), 0) == 1 &&
            X509_NAME_add_entry_by_NID(name, NID_commonName, MBSTRING_UTF8,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
            X509_REQ_set_pubkey(req.get(), k) == 1 && X509_REQ_sign(req.get(), k, EVP_sha256()) > 0;
  if (!ok) return Fail("certutil: create request failed: " + SslReason());
  unsigned char* der = nullptr;
  int n = i2d_X509_REQ(req.get(), &der);
  if (n <= 0) return Fail("certutil: create request failed: " + SslReason());
  Octets out(der, der + n);
  OPENSSL_free(der);
  // The caller gets the only lasting copy of the new private key; it is not stored here.
  return std::make_pair(std::move(out), key);
}

}  // namespace certutil

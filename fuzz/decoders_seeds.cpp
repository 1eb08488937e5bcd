// Seeds for the decoder target: signed messages (DER and streamed BER) and a certificate.
#include <openssl/pkcs7.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testpki.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Signs a short fixed text and returns the encoded message, content included, since PKCS7_DETACHED
// is not set.
Bytes Signed(const testpki::Identity& id, bool ber) {
  const std::string data = "fuzz seed";
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  PKCS7* p7 = PKCS7_sign(id.cert.get(), id.key.get(), nullptr, in, PKCS7_BINARY | (ber ? PKCS7_STREAM : 0));
  BIO* out = BIO_new(BIO_s_mem());
  if (ber) {
    // With PKCS7_STREAM, PKCS7_sign leaves the content unread and the signature unfinished. The
    // streaming writer completes both while it encodes, so it gets its own BIO over the data.
    BIO* in2 = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
    i2d_PKCS7_bio_stream(out, p7, in2, PKCS7_BINARY | PKCS7_STREAM);
    BIO_free(in2);
  } else {
    i2d_PKCS7_bio(out, p7);
  }
  char* p = nullptr;
  long n = BIO_get_mem_data(out, &p);
  // The pointer is into memory owned by the BIO, so the bytes are copied out before it is freed.
  Bytes b(p, p + n);
  BIO_free(out);
  BIO_free(in);
  PKCS7_free(p7);
  return b;
}

}  // namespace

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  auto pki = testpki::Make();
  std::vector<Bytes> seeds = {Signed(pki.leaf_rsa, false), Signed(pki.leaf_ec, false), Signed(pki.leaf_rsa, true)};
  // A bare certificate gives the plain ASN.1 readers a valid input that is no signed message.
  std::string cert = testpki::CertDer(pki.tsa.cert.get());
  seeds.emplace_back(cert.begin(), cert.end());
  return seeds;
}


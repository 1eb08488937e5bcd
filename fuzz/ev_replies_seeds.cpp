// Seeds for the EV reply target: a CA reply with a PKCS#7 bundle (DER and BER), Brevant replies with
// certificates, a CA verification reply.
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

#include "common/pem.h"
#include "tests/support/testpki.h"

namespace {

// Copies the characters unchanged, embedded NULs included, because the string's own length sets
// the range.
std::vector<uint8_t> Bytes(const std::string& s) { return {s.begin(), s.end()}; }

// Returns a PKCS#7 signed-data bundle in PEM that carries certificates but no signer.
// PKCS7_add_certificate takes its own reference to each certificate, so the caller still owns a
// and b after PKCS7_free.
std::string Bundle(X509* a, X509* b) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  PKCS7_add_certificate(p7, a);
  PKCS7_add_certificate(p7, b);
  unsigned char* der = nullptr;
  // With der null, i2d_PKCS7 allocates the buffer itself, so it must be released with
  // OPENSSL_free.
  int n = i2d_PKCS7(p7, &der);
  // A failed encoding gives a negative n; treating it as 0 keeps the range empty instead of
  // running it backwards.
  std::string pem = common::pem::Encode("PKCS7", std::vector<uint8_t>(der, der + (n > 0 ? n : 0)));
  OPENSSL_free(der);
  PKCS7_free(p7);
  return pem;
}

// A raw line break is not allowed inside a JSON string, so each becomes a backslash and an n. PEM
// text holds no quotes or backslashes, so nothing else needs escaping.
std::string Escaped(const std::string& s) {
  std::string out;
  for (char c : s) out += c == '\n' ? std::string("\\n") : std::string(1, c);
  return out;
}

}  // namespace

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  auto pki = testpki::Make();
  const std::string bundle = Bundle(pki.leaf_rsa.cert.get(), pki.intermediate.cert.get());
  const std::string ca = testpki::CertPem(pki.intermediate.cert.get()) + testpki::CertPem(pki.root.cert.get());
  const std::string leaf = testpki::CertPem(pki.leaf_rsa.cert.get());
  // The bundle goes in twice, bare and inside a JSON reply. The last seed is the CA chain, a NUL
  // and the leaf, because the target cuts its input at the first NUL to get two certificate texts.
  return {
      Bytes(bundle),
      Bytes(R"({"p7b":")" + Escaped(bundle) + R"(","result":"success","Error":{"code":0,"message":""}})"),
      Bytes(R"({"maxFailedPasswordAttempts":15,"customerInstall":false,"label":"EV","CertDetails":{"Product":"p",)"
            R"("Common Name":"c","Organization":"o","Expiration Date":"March 5, 2027"},"result":"success",)"
            R"("Error":{"code":0,"message":""}})"),
      Bytes(R"({"code":0,"data":{"message_type":1,"message":{"csr_param":{"key_algorithm":"sha256",)"
            R"("common_name":"c","organizational_unit":"u"},"extract_code":"ex"}},"error":[]})"),
      Bytes(R"({"code":0,"data":{"message":{"cert_ca":")" + Escaped(ca) + R"(","cert":")" + Escaped(leaf) +
            R"("}},"error":[{"code":7,"message":"expired"}]})"),
      Bytes(ca + std::string(1, '\0') + leaf),
  };
}

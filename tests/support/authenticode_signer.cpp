/*
 * Builds a PKCS#7 SignedData piece by piece with OpenSSL's low-level calls, so the content type
 * and the signed attributes are set by hand. The signer's attributes must be in place before it
 * signs; certificates and content follow, and the whole is encoded last. A failed check throws
 * std::runtime_error.
 */
#include "tests/support/authenticode_signer.h"

#include <openssl/objects.h>
#include <openssl/pkcs7.h>

#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace testsign {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("authenticode test signer: ") + what);
}

// The content octets of a DER element (without its tag and length).
std::string ContentOctets(const std::string& der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  long len = 0;
  int tag = 0, cls = 0;
  const unsigned char* q = p;
  int r = ASN1_get_object(&q, &len, &tag, &cls, static_cast<long>(der.size()));
  // ASN1_get_object sets bit 0x80 in its result on a parse error, so q and len count only after
  // this test.
  Check(!(r & 0x80), "indirect data is not DER");
  return std::string(reinterpret_cast<const char*>(q), static_cast<size_t>(len));
}

}  // namespace

std::string SignIndirectData(const std::string& indirect_data, EVP_PKEY* key, X509* cert,
                             const std::vector<X509*>& chain, const EVP_MD* md, const std::string& nested) {
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
  Check(p7 && PKCS7_set_type(p7.get(), NID_pkcs7_signed) == 1, "set type");
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), cert, key, md);
  Check(si != nullptr, "add signature");

  ASN1_OBJECT* spc = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  Check(PKCS7_add_signed_attribute(si, NID_pkcs9_contentType, V_ASN1_OBJECT, spc) == 1, "content type");

  // PKCS#7 digests the content without its outer tag and length: for 30 03 02 01 05 only 02 01 05
  // is hashed.
  const std::string content = ContentOctets(indirect_data);
  unsigned char dg[EVP_MAX_MD_SIZE];
  unsigned dlen = 0;
  Check(EVP_Digest(content.data(), content.size(), dg, &dlen, md, nullptr) == 1, "digest");
  ASN1_OCTET_STRING* os = ASN1_OCTET_STRING_new();
  Check(os && ASN1_OCTET_STRING_set(os, dg, static_cast<int>(dlen)) == 1, "message digest");
  Check(PKCS7_add_signed_attribute(si, NID_pkcs9_messageDigest, V_ASN1_OCTET_STRING, os) == 1, "message digest");
  // Signs the encoded signed attributes, not the content itself, so both must be present by now.
  Check(PKCS7_SIGNER_INFO_sign(si) == 1, "sign");
  // This attribute is an unsigned one, so adding it after signing leaves the signature valid.
  if (!nested.empty()) {
    int nid = OBJ_txt2nid("1.3.6.1.4.1.311.2.4.1");
    // OBJ_create registers the OID for the whole process, so later calls find it through
    // OBJ_txt2nid.
    if (nid == NID_undef) nid = OBJ_create("1.3.6.1.4.1.311.2.4.1", "test-nestedSignature", "test nested signature");
    ASN1_STRING* seq = ASN1_STRING_new();
    Check(seq && ASN1_STRING_set(seq, nested.data(), static_cast<int>(nested.size())) == 1, "nested");
    Check(PKCS7_add_attribute(si, nid, V_ASN1_SEQUENCE, seq) == 1, "nested attribute");
  }

  Check(PKCS7_add_certificate(p7.get(), cert) == 1, "certificate");
  for (X509* c : chain) Check(PKCS7_add_certificate(p7.get(), c) == 1, "chain certificate");

  PKCS7* inner = PKCS7_new();
  inner->type = OBJ_txt2obj("1.3.6.1.4.1.311.2.1.4", 1);
  inner->d.other = ASN1_TYPE_new();
  ASN1_STRING* seq = ASN1_STRING_new();
  // A V_ASN1_SEQUENCE value holds the complete element, so tag and length stay in here, unlike in
  // the digest.
  Check(ASN1_STRING_set(seq, indirect_data.data(), static_cast<int>(indirect_data.size())) == 1, "content");
  ASN1_TYPE_set(inner->d.other, V_ASN1_SEQUENCE, seq);
  Check(PKCS7_set_content(p7.get(), inner) == 1, "set content");

  unsigned char* der = nullptr;
  int n = i2d_PKCS7(p7.get(), &der);
  Check(n > 0, "encode");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace testsign

/*
 * Runs content through OpenSSL's streaming encoders into byte vectors, and alters one tag in an
 * already encoded signature.
 */
#include "tests/support/cms_fixture.h"

#include <openssl/bio.h>
#include <openssl/cms.h>

namespace testsupport {

std::vector<uint8_t> StreamOut(std::span<const uint8_t> data, const std::function<int(BIO* out, BIO* in)>& encode) {
  std::vector<uint8_t> bytes;
  BIO* out = BIO_new(BIO_s_mem());
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (out && in && encode(out, in) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    // The pointer belongs to the memory BIO, so the bytes are copied out before it is freed.
    bytes.assign(p, p + n);
  }
  BIO_free(in);
  BIO_free(out);
  return bytes;
}

std::vector<uint8_t> StreamedCms(X509* cert, EVP_PKEY* key, const std::string& data) {
  std::vector<uint8_t> ber;
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  // With CMS_STREAM nothing is digested or signed yet; that happens in i2d_CMS_bio_stream, which
  // reads the data through a BIO of its own.
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_STREAM | CMS_BINARY);
  if (cms) {
    ber = StreamOut(std::span(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                    [&](BIO* out, BIO* in2) { return i2d_CMS_bio_stream(out, cms, in2, CMS_STREAM | CMS_BINARY); });
  }
  BIO_free(in);
  CMS_ContentInfo_free(cms);
  return ber;
}

std::string PrimitiveSignedAttributes(std::string der) {
  // The attribute set opens with the contentType attribute: [0] len, SEQUENCE len, OID 1.2.840.113549.1.9.3.
  const std::string ct("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x09\x03", 11);
  size_t at = der.find(ct);
  if (at == std::string::npos || at < 6) return {};
  const size_t seq = at - 2;
  // The [0] header takes 2, 3 or 4 octets (a0 len, a0 81 len, a0 82 hi lo): with the OID at 100,
  // the SEQUENCE is at 98 and the tag at 96, 95 or 94.
  for (size_t back : {2u, 3u, 4u}) {
    if (static_cast<unsigned char>(der[seq - back]) == 0xa0) {
      der[seq - back] = static_cast<char>(0x80);
      return der;
    }
  }
  return {};
}

}  // namespace testsupport

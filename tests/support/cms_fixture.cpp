#include "tests/support/cms_fixture.h"

#include <openssl/bio.h>
#include <openssl/cms.h>

namespace testsupport {

std::vector<uint8_t> StreamedCms(X509* cert, EVP_PKEY* key, const std::string& data) {
  std::vector<uint8_t> ber;
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  CMS_ContentInfo* cms = CMS_sign(cert, key, nullptr, in, CMS_STREAM | CMS_BINARY);
  BIO* out = BIO_new(BIO_s_mem());
  BIO* in2 = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  if (cms && i2d_CMS_bio_stream(out, cms, in2, CMS_STREAM | CMS_BINARY) == 1) {
    char* p = nullptr;
    long n = BIO_get_mem_data(out, &p);
    ber.assign(p, p + n);
  }
  BIO_free(in);
  BIO_free(in2);
  BIO_free(out);
  CMS_ContentInfo_free(cms);
  return ber;
}

}  // namespace testsupport

/*
 * Packs the certificates of a folder's PEM files into one DER string. The files are listed and
 * sorted, each is parsed from memory, and its certificates join one PKCS7 object that is encoded
 * after the last file. A file that yields no certificate ends the build with an exception.
 */
#include "Tarlow/CertBag.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>

#include <algorithm>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace tarlow {

std::string BuildCertBag(const std::filesystem::path& folder) {
  namespace fs = std::filesystem;
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec))
    if (e.path().extension() == ".pem" && e.is_regular_file(ec)) files.push_back(e.path());
  std::sort(files.begin(), files.end());
  std::unique_ptr<PKCS7, decltype(&PKCS7_free)> p7(PKCS7_new(), PKCS7_free);
  if (!p7 || !PKCS7_set_type(p7.get(), NID_pkcs7_signed) || !PKCS7_content_new(p7.get(), NID_pkcs7_data))
    throw std::runtime_error("cannot make a certificate bag");
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    const std::string pem = text.str();
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
    int count = 0;
    while (X509* x = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr)) {
      // The bag takes its own reference, so x is released here.
      PKCS7_add_certificate(p7.get(), x);
      X509_free(x);
      ++count;
    }
    // The loop ends on a failed read even at a normal end of file, which leaves an entry in
    // OpenSSL's error queue.
    ERR_clear_error();
    if (count == 0) throw std::runtime_error(f.string() + ": no PEM certificate in it");
  }
  // Starting from null makes i2d_PKCS7 allocate the buffer.
  unsigned char* der = nullptr;
  const int n = i2d_PKCS7(p7.get(), &der);
  if (n <= 0) throw std::runtime_error("cannot encode a certificate bag");
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

}  // namespace tarlow

// Seeds for the PE reader: PE32 and PE32+ images made by code, unsigned, signed and signed by two parties.
#include <unistd.h>

#include <openssl/evp.h>
#include <sys/mman.h>

#include <cstdint>
#include <string>
#include <vector>

#include "common/pe/pe.h"
#include "tests/support/authenticode_signer.h"
#include "tests/support/pe_writer.h"
#include "tests/support/testpki.h"

// Each pass adds the unsigned image first, so a failure in a later step costs only the signed
// variants of that image.
std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  std::vector<std::vector<uint8_t>> seeds;
  auto pki = testpki::Make();
  for (bool plus : {false, true}) {
    auto img = testpe::MakePe(plus, plus ? 37 : 0);
    seeds.push_back(img);
    // The same image signed: digest, indirect data, signature, embedded table.
    auto h = common::pe::ParseHeader(img, img.size());
    if (!h) continue;
    common::pe::AuthenticodeHasher hasher(*h, EVP_sha256());
    // The whole image is hashed in one call starting at offset 0, before any padding or signature
    // is added.
    if (!hasher.Update(0, img)) continue;
    auto digest = hasher.Final();
    if (!digest) continue;
    auto indirect = common::pe::PeIndirectData(
        EVP_sha256(), std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(digest->data()), digest->size()));
    if (!indirect) continue;
    std::string sig = testsign::SignIndirectData(*indirect, pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {},
                                                 EVP_sha256());
    int fd = ::memfd_create("seed", MFD_CLOEXEC);
    if (fd < 0) continue;
    std::vector<uint8_t> padded = img;
    // The file is zero-filled to PaddedEnd before the signature is embedded; the bytes added are
    // zeros, and img itself stays as it was.
    padded.resize(h->PaddedEnd(), 0);
    // A short write counts as failure, so EmbedSignature runs only on a complete image.
    if (::write(fd, padded.data(), padded.size()) == static_cast<ssize_t>(padded.size()) &&
        common::pe::EmbedSignature(
            fd, *h, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()), sig.size()))) {
      // Embedding makes the file longer than padded, so its size is measured again.
      off_t end = ::lseek(fd, 0, SEEK_END);
      std::vector<uint8_t> out(static_cast<size_t>(end));
      // pread takes its own offset, so the position left at the end by lseek does not matter.
      if (::pread(fd, out.data(), out.size(), 0) == end) {
        // Signed by two parties: a second certificate-table entry.
        std::vector<uint8_t> two = out;
        // Works on a copy, since out is still needed as the seed with one signature. The second
        // entry repeats the same signature bytes.
        if (testpe::AddCertificateEntry(
                two, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(sig.data()), sig.size())))
          seeds.push_back(std::move(two));
        // Added whether or not the second entry could be made.
        seeds.push_back(std::move(out));
      }
    }
    ::close(fd);
  }
  return seeds;
}

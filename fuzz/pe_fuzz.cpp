// Fuzz entry point for the PE reader: header and certificate-table checks, the Authenticode digest ranges
// and hasher, signature extraction and removal, all on an in-memory file. Any input must give a value or
// an error, never a read outside the image.
#include <sys/mman.h>
#include <unistd.h>

#include <openssl/evp.h>
#include <spdlog/spdlog.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/pe/pe.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

struct MemFile {
  explicit MemFile(std::span<const uint8_t> data) : fd(::memfd_create("fuzz-pe", MFD_CLOEXEC)) {
    if (fd >= 0 && !data.empty()) Check(::write(fd, data.data(), data.size()) == static_cast<ssize_t>(data.size()));
  }
  ~MemFile() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    spdlog::set_level(spdlog::level::off);
    return true;
  }();
  (void)quiet;
  namespace pe = common::pe;
  std::span<const uint8_t> in(data, size);
  auto h = pe::ParseHeader(in, size);
  MemFile file(in);
  if (file.fd < 0) return 0;
  auto disk = pe::ReadHeader(file.fd);
  Check(h.has_value() == disk.has_value());
  if (!h) return 0;
  // The ranges stay inside the file and in order; the table, if any, ends the file.
  auto ranges = pe::DigestRanges(*h);
  uint64_t last = 0;
  for (const auto& r : ranges) {
    Check(r.begin >= last && r.begin <= r.end && r.end <= size);
    last = r.end;
  }
  Check(h->SignedEnd() <= size);
  pe::AuthenticodeHasher hasher(*h, EVP_sha256());
  Check(hasher.Update(0, in).has_value());
  Check(hasher.Final().has_value());
  if (h->Signed()) {
    auto sig = pe::ExtractSignature(file.fd, *h);
    if (sig) Check(sig->size() + pe::kWinCertHeaderSize == h->sig_len);
  }
  MemFile out(std::span<const uint8_t>{});
  if (out.fd >= 0 && pe::WriteUnsigned(file.fd, *h, out.fd)) {
    off_t end = ::lseek(out.fd, 0, SEEK_END);
    Check(end >= 0 && static_cast<uint64_t>(end) == h->PaddedEnd());
  }
  return 0;
}

// Fuzz entry point for the PE reader: header and certificate-table checks, the Authenticode digest ranges
// and hasher, the certificate table's entries, signature extraction and removal, all on an in-memory file.
// Any input must give a value or an error, never a read outside the image.
#include <unistd.h>

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/pe/pe.h"
#include "fuzz/fuzz_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  namespace pe = common::pe;
  std::span<const uint8_t> in(data, size);
  auto h = pe::ParseHeader(in, size);
  fuzz::MemFile file(in);
  if (file.fd < 0) return 0;
  auto disk = pe::ReadHeader(file.fd);
  fuzz::Check(h.has_value() == disk.has_value());
  if (!h) return 0;
  // The ranges stay inside the file and in order; the table, if any, ends the file.
  auto ranges = pe::DigestRanges(*h);
  uint64_t last = 0;
  for (const auto& r : ranges) {
    fuzz::Check(r.begin >= last && r.begin <= r.end && r.end <= size);
    last = r.end;
  }
  fuzz::Check(h->SignedEnd() <= size);
  pe::AuthenticodeHasher hasher(*h, EVP_sha256());
  fuzz::Check(hasher.Update(0, in).has_value());
  fuzz::Check(hasher.Final().has_value());
  if (h->Signed()) {
    size_t entries = 0;
    auto sig = pe::ExtractSignature(file.fd, *h, &entries);
    if (sig) fuzz::Check(entries >= 1 && sig->size() + pe::kWinCertHeaderSize <= h->sig_len);
    // The first entry alone reads whenever the whole table does.
    if (sig) {
      auto alone = pe::ExtractSignature(file.fd, *h);
      fuzz::Check(alone && *alone == *sig);
    }
    // Entries lie inside the table, in order, on 8-byte boundaries.
    uint64_t next = 0;
    (void)pe::ForEachCertEntry(in.subspan(h->sig_pos, h->sig_len), [&](const pe::Range& r) {
      fuzz::Check(r.begin >= next && r.begin % 8 == 0 && r.end <= h->sig_len && r.end - r.begin >= 8);
      next = r.end;
      return true;
    });
  }
  fuzz::MemFile out(std::span<const uint8_t>{});
  if (out.fd >= 0 && pe::WriteUnsigned(file.fd, *h, out.fd)) {
    off_t end = ::lseek(out.fd, 0, SEEK_END);
    fuzz::Check(end >= 0 && static_cast<uint64_t>(end) == h->PaddedEnd());
  }
  return 0;
}

/*
 * Parses PE images, hashes them for Authenticode and adds, reads or removes their certificate
 * table. ParseHeader or ReadHeader comes first, and the offsets in its Header steer the later
 * steps. To sign, DigestPass feeds digests, checksum and an optional output copy from one read;
 * PeIndirectData wraps the digest for the signature, and EmbedSignature then appends the finished
 * signature to the copy and completes the checksum. WriteUnsigned makes a copy without the table.
 * The checksum is a plain sum of words, so its parts can be added in separate steps.
 */
#include "common/pe/pe.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/byteio.h"
#include "common/fanout_read.h"
#include "common/hex.h"
#include "common/md5_sha1.h"

namespace common::pe {

namespace {

// The kind tells callers whether the image itself is at fault or reading and writing it failed.
Error Malformed(std::string text) { return Error(std::move(text)).WithKind(kMalformed); }
Error IoError(Error e) { return e.WithKind(kIo); }

uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
void PutLe32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
  p[2] = static_cast<uint8_t>(v >> 16);
  p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads exactly `len` bytes at `offset`, or fails.
using ReadAt = std::function<Result<std::string>(uint64_t offset, size_t len)>;

// Shared by the memory and descriptor readers through `read`. Sizes are checked before the reads
// that depend on them, in 64-bit arithmetic so that a huge e_lfanew cannot wrap round.
Result<Header> Parse(const ReadAt& read, uint64_t file_size) {
  Header h;
  h.file_size = file_size;
  if (file_size < kMinFileSize) return std::unexpected(Malformed("Corrupt PE file too short"));

  auto lfanew = read(60, 4);
  if (!lfanew) {
    spdlog::error("read e_lfanew: 0 of 4 bytes");
    return std::unexpected(lfanew.error());
  }
  h.e_lfanew = Le32(reinterpret_cast<const uint8_t*>(lfanew->data()));
  const uint64_t lf = h.e_lfanew;
  if (file_size < lf + 160) return std::unexpected(Malformed("Corrupt PE file too short"));

  auto magic = read(lf + 24, 2);
  if (!magic) {
    spdlog::error("read optional header magic: 0 of 2 bytes");
    return std::unexpected(magic.error());
  }
  const uint16_t m = Le16(reinterpret_cast<const uint8_t*>(magic->data()));
  if (m == 0x10b) {
    h.pe32plus = false;
  } else if (m == 0x20b) {
    h.pe32plus = true;
  } else {
    spdlog::error("unknown magic number: {:X}", m);
    return std::unexpected(Malformed("Corrupt PE file found unknown magic"));
  }
  // PE32+ has 16 more bytes before the data directories, but the checksum field does not move.
  // With e_lfanew 128, the checksum is at 216 in both forms; the certificate entry is at 280 and
  // the headers read end at 288 for PE32, against 296 and 304 for PE32+.
  const uint64_t extra = h.pe32plus ? 16 : 0;
  const uint64_t entry = lf + 152 + extra;
  const uint64_t header_len = entry + 8;
  // The offsets below are kept in 32 bits; this test makes the casts lossless.
  if (header_len > std::numeric_limits<uint32_t>::max() || file_size < header_len) {
    return std::unexpected(Malformed("fail to read PE Header"));
  }
  h.checksum_offset = static_cast<uint32_t>(lf + 88);
  h.cert_entry_offset = static_cast<uint32_t>(entry);
  h.header_len = static_cast<uint32_t>(header_len);

  // Only the PE headers proper are read: e_lfanew may point far into the file.
  auto nt = read(lf, static_cast<size_t>(header_len - lf));
  if (!nt) return std::unexpected(Error::Wrap(nt.error(), "fail to read PE Header"));
  const auto* p = reinterpret_cast<const uint8_t*>(nt->data());
  if (std::memcmp(p, "PE\0\0", 4) != 0) return std::unexpected(Malformed("Unrecognized PE file type"));
  h.checksum = Le32(p + 88);
  h.rva_count = Le32(p + 116 + extra);
  // The certificate table is the directory with index 4, so its entry exists from a count of 5.
  if (h.rva_count <= 4) {
    spdlog::debug("RVA count: {}", h.rva_count);
    return std::unexpected(Malformed("Can not handle PE files without certificate table resource"));
  }
  // Unlike the other directories, this entry holds a file offset, not a virtual address. An offset
  // of 0 means unsigned, and the size is then ignored.
  const uint32_t t = Le32(p + 152 + extra);
  const uint32_t s = Le32(p + 156 + extra);
  if (t != 0) {
    if (static_cast<uint64_t>(t) + s != file_size) {
      return std::unexpected(Malformed("Corrupt PE file current signature not at end of file"));
    }
    if (s < kWinCertHeaderSize) {
      return std::unexpected(Malformed("Corrupt PE file certificate table shorter than its 8-byte header"));
    }
    // The table must lie after the headers (the section table included) and after every section's raw
    // data: a table over them would make removal cut the image, and signing re-sign a mangled one.
    const uint16_t sections = Le16(p + 6);
    const uint64_t section_table = lf + 24 + Le16(p + 20);
    // The section table is placed by the optional header size that the image declares, which may
    // be smaller than the fields read above; the larger end counts.
    const uint64_t headers_end = std::max<uint64_t>(header_len, section_table + 40ull * sections);
    if (t < headers_end) {
      return std::unexpected(Malformed("Corrupt PE file certificate table overlaps the PE headers"));
    }
    if (sections > 0) {
      // This range lies inside the file, since it ends at or before `t` and `t` is within the
      // file. With a 16-bit count it is at most 65535 * 40 = 2621400 bytes.
      auto table = read(section_table, 40ull * sections);
      if (!table) return std::unexpected(Error::Wrap(table.error(), "fail to read the section table"));
      const auto* sec = reinterpret_cast<const uint8_t*>(table->data());
      for (uint32_t i = 0; i < sections; ++i, sec += 40) {
        const uint64_t raw_size = Le32(sec + 16), raw_ptr = Le32(sec + 20);
        // Sections without raw data, such as uninitialised ones, occupy nothing in the file and
        // are passed over.
        if (raw_size != 0 && raw_ptr != 0 && raw_ptr + raw_size > t) {
          return std::unexpected(Malformed("Corrupt PE file certificate table overlaps a section's data"));
        }
      }
    }
    h.sig_pos = t;
    h.sig_len = s;
  }
  return h;
}

// Continues after short writes and interrupted calls. A size of 0 succeeds without writing, which
// callers rely on when there is no padding. Positional writes leave the descriptor's own file
// position alone.
Status PWriteAll(int fd, const void* data, size_t size, uint64_t offset) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::pwrite(fd, p, size, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError(SysError("write output", errno)));
    }
    p += n;
    size -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

// The end of the file before `len` bytes is an error, so callers can index the result without
// checking its length again.
Result<std::string> PReadExact(int fd, uint64_t offset, size_t len) {
  std::string buf(len, '\0');
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf.data() + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError(SysError("read input", errno)));
    }
    if (n == 0) return std::unexpected(IoError(Error("the read count is not correct")));
    got += static_cast<size_t>(n);
  }
  return buf;
}

}  // namespace

// `data` may be just the start of a file of `file_size` bytes, as long as it reaches all that
// Parse reads. A read beyond it is kMalformed here, while a descriptor that ends early gives kIo.
Result<Header> ParseHeader(std::span<const uint8_t> data, uint64_t file_size) {
  ReadAt read = [&](uint64_t offset, size_t len) -> Result<std::string> {
    // Testing the offset first keeps the subtraction from wrapping below zero.
    if (offset > data.size() || len > data.size() - offset) {
      return std::unexpected(Malformed("the read count is not correct"));
    }
    return std::string(reinterpret_cast<const char*>(data.data() + offset), len);
  };
  return Parse(read, file_size);
}

Result<Header> ReadHeader(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(IoError(SysError("stat input", errno)));
  if (!S_ISREG(st.st_mode)) return std::unexpected(Malformed("not a regular file"));
  ReadAt read = [fd](uint64_t offset, size_t len) { return PReadExact(fd, offset, len); };
  return Parse(read, static_cast<uint64_t>(st.st_size));
}

// Leaves out the checksum field and the certificate entry, which signing changes, and what follows
// the signed data. For PE32 with e_lfanew 128 the ranges are 0 to 216, 220 to 280, and 288 to the
// signed end. The max turns a signed end inside the headers into an empty range.
std::array<Range, 3> DigestRanges(const Header& h) {
  return {Range{0, h.checksum_offset}, Range{h.checksum_offset + 4ull, h.cert_entry_offset},
          Range{h.header_len, std::max<uint64_t>(h.header_len, h.SignedEnd())}};
}

// A constructor cannot return a Status, so a failed initialisation leaves `ctx_` null, which
// Update and Final report.
AuthenticodeHasher::AuthenticodeHasher(const Header& h, const EVP_MD* md) : h_(h), md_(md), ctx_(EVP_MD_CTX_new()) {
  if (ctx_ && md_ && EVP_DigestInit_ex(ctx_, md_, nullptr) != 1) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

AuthenticodeHasher::~AuthenticodeHasher() { EVP_MD_CTX_free(ctx_); }

// Chunks must come in file order without gaps: the hash is sequential and nothing here checks the
// offsets. Each chunk is clipped to the three ranges. With the PE32 ranges of e_lfanew 128, a
// chunk of 100 bytes at offset 200 gives 16 + 60 + 12 = 88 hashed bytes, the other 12 being the
// two skipped fields.
Status AuthenticodeHasher::Update(uint64_t offset, std::span<const uint8_t> chunk) {
  if (!ctx_) return Fail("digest algorithm not available");
  const uint64_t end = offset + chunk.size();
  for (const Range& r : DigestRanges(h_)) {
    const uint64_t b = std::max(r.begin, offset);
    const uint64_t e = std::min(r.end, end);
    if (b >= e) continue;
    if (EVP_DigestUpdate(ctx_, chunk.data() + (b - offset), static_cast<size_t>(e - b)) != 1) {
      return Fail("digest update failed");
    }
  }
  return {};
}

Result<std::string> AuthenticodeHasher::Final() {
  if (!ctx_) return Fail("digest algorithm not available");
  static constexpr uint8_t kZeros[8] = {};
  // The zeros that align the certificate table belong to the signed image, so they are hashed
  // though the input may lack them. Padding must not exceed the 8 bytes of `kZeros`.
  if (EVP_DigestUpdate(ctx_, kZeros, h_.Padding()) != 1) return Fail("digest update failed");
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return Fail("digest final failed");
  }
  out.resize(len);
  return out;
}

namespace {

// Sum of the bytes of `p` weighted as little-endian 16-bit words, `p` starting at file offset `offset`.
uint64_t WordSum(uint64_t offset, std::span<const uint8_t> p) {
  uint64_t sum = 0;
  size_t i = 0;
  // At an odd offset the first byte is the high half of a word begun in the previous piece. The
  // bytes 12 34 56 cut after the first give 0x12, then 0x3400 + 0x56, the same total as 0x3412 +
  // 0x56 uncut.
  if (offset % 2 && !p.empty()) sum += static_cast<uint64_t>(p[i++]) << 8;
  const uint8_t* q = p.data() + i;
  const size_t n = p.size() - i;
  // Eight bytes at a time: their four words summed as two pairs in the two 32-bit halves of `acc`. Each step
  // adds less than 2^17 to a half, so a run of 2^14 steps cannot carry out of one (three times the speed of a
  // word at a time, which the compiler does not vectorise as well).
  constexpr uint64_t kLowWords = 0x0000FFFF0000FFFFull;
  size_t k = 0;
  while (n - k >= 8) {
    const size_t steps = std::min<size_t>((n - k) / 8, size_t{1} << 14);
    uint64_t acc = 0;
    for (size_t s = 0; s < steps; ++s, k += 8) {
      uint64_t x;
      // memcpy, because `q + k` need not be aligned for a 64-bit load.
      std::memcpy(&x, q + k, 8);
      if constexpr (std::endian::native == std::endian::big) x = std::byteswap(x);
      acc += (x & kLowWords) + ((x >> 16) & kLowWords);
    }
    sum += (acc & 0xFFFFFFFFull) + (acc >> 32);
  }
  for (; k + 1 < n; k += 2) sum += static_cast<uint64_t>(q[k] | (q[k + 1] << 8));
  // A last single byte is the low half of its word; the high half comes with the next piece or
  // counts as zero.
  if (k < n) sum += q[k];
  return sum;
}

}  // namespace

// Adds the whole piece, then takes back the parts inside the zeroed ranges, which leaves the sum
// those fields would give as zeros. Pieces may come in any order but none twice, as a repeated one
// would be counted again.
void ChecksumAccumulator::Update(uint64_t offset, std::span<const uint8_t> piece) {
  sum_ += WordSum(offset, piece);
  for (const Range& z : zeroed_) {
    const uint64_t b = std::max(z.begin, offset), e = std::min(z.end, offset + piece.size());
    if (b < e) sum_ -= WordSum(b, piece.subspan(static_cast<size_t>(b - offset), static_cast<size_t>(e - b)));
  }
}

// Ignores the zeroed ranges, so the final bytes of a field that Update left out can be added.
void ChecksumAccumulator::Put(uint64_t offset, std::span<const uint8_t> piece) { sum_ += WordSum(offset, piece); }

uint32_t ChecksumAccumulator::Finish(uint64_t file_size) const {
  // Works on a copy, so more can be added later. Folding brings the carries back in: 0x2FFFE
  // becomes 0xFFFE + 2 = 0x10000, then 0 + 1 = 1. The file size is added after folding.
  uint64_t s = sum_;
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint32_t>(s + file_size);
}

// The checksum field counts as zero by definition. The certificate entry is left out because its
// value is known only once the signature is: EmbedSignature puts it in then.
ChecksumAccumulator SignedDataChecksum(const Header& h) {
  return ChecksumAccumulator({{h.checksum_offset, h.checksum_offset + 4ull}, {h.cert_entry_offset, h.cert_entry_offset + 8ull}});
}

// Updates a checksum from the changed bytes alone. With checksum 1500 for 1000 bytes the folded
// sum is 500; removing words that sum to 200, adding 300 and growing to 1100 bytes gives 600 +
// 1100 = 1700.
std::optional<uint32_t> AdjustChecksum(uint32_t checksum, uint64_t old_size, const ChecksumAccumulator& removed,
                                       const ChecksumAccumulator& added, uint64_t new_size) {
  // The folded sum is the word sum modulo 0xFFFF, written 0xFFFF rather than 0 for any file that is not all
  // zero bytes.
  if (checksum < old_size || checksum - old_size > 0xFFFF) return std::nullopt;
  constexpr uint64_t kMod = 0xFFFF;
  const uint64_t folded = (checksum - old_size) % kMod;
  // Adding kMod before subtracting keeps the unsigned value from dropping below zero.
  const uint64_t x = (folded + kMod - removed.Sum() % kMod + added.Sum() % kMod) % kMod;
  return static_cast<uint32_t>((x == 0 ? kMod : x) + new_size);
}

// Sets up one consumer per task, runs the shared read, then finishes the digests. The consumers
// refer to locals of this function, so they must not run after it returns. `h` must come from the
// same file.
Result<DigestPassResult> DigestPass(int fd, const Header& h, const DigestPassOptions& opts) {
  if (!opts.md) return Fail("no digest algorithm");
  AuthenticodeHasher auth(h, opts.md);
  Md5Sha1 whole;

  std::vector<ChunkConsumer> consumers;
  // The fields that placed the ranges hashed must read in this pass as they did when the header was parsed:
  // an image whose header changed meanwhile would be hashed over ranges its own header does not name.
  struct Field {
    uint64_t at;
    uint8_t bytes[4];
    size_t len;
  };
  const uint64_t extra = h.pe32plus ? 16 : 0;
  std::vector<Field> fields = {{60, {}, 4}, {h.e_lfanew + 24ull, {}, 2}, {h.e_lfanew + 116ull + extra, {}, 4}};
  PutLe32(fields[0].bytes, h.e_lfanew);
  // The magic, low byte first: 0x10b is stored as 0b 01 and 0x20b as 0b 02.
  fields[1].bytes[0] = 0x0b;
  fields[1].bytes[1] = h.pe32plus ? 0x02 : 0x01;
  PutLe32(fields[2].bytes, h.rva_count);
  consumers.push_back([&](uint64_t off, std::span<const uint8_t> c) -> Status {
    for (const Field& f : fields) {
      // A field may straddle two chunks; each part is then compared with the matching bytes. If a
      // chunk starts at 62, it is checked against bytes 2 and 3 of e_lfanew.
      const ChunkPart part = PartIn(off, c, f.at, f.at + f.len);
      if (!part.bytes.empty() && std::memcmp(part.bytes.data(), f.bytes + (part.offset - f.at), part.bytes.size()) != 0)
        return std::unexpected(IoError(Error("the image changed while it was read")));
    }
    return auth.Update(off, c);
  });
  std::vector<std::unique_ptr<AuthenticodeHasher>> more;
  for (const EVP_MD* md : opts.more_mds) {
    if (!md) return Fail("no digest algorithm");
    // Held by pointer, so the address given to the consumer stays valid when the vector grows.
    more.push_back(std::make_unique<AuthenticodeHasher>(h, md));
    consumers.push_back([m = more.back().get()](uint64_t off, std::span<const uint8_t> c) { return m->Update(off, c); });
  }
  if (opts.whole_file_hashes) whole.AddTo(consumers);
  const uint64_t signed_end = h.SignedEnd();
  if (opts.checksum) {
    consumers.push_back([&](uint64_t off, std::span<const uint8_t> c) -> Status {
      // With whole-file hashes the read goes on into an old certificate table, which must enter
      // neither the checksum nor the copy below.
      if (off < signed_end)
        opts.checksum->Update(off, c.first(static_cast<size_t>(std::min<uint64_t>(c.size(), signed_end - off))));
      return {};
    });
  }
  if (opts.out_fd >= 0) {
    consumers.push_back([&](uint64_t off, std::span<const uint8_t> c) -> Status {
      if (off >= signed_end) return {};
      const size_t n = static_cast<size_t>(std::min<uint64_t>(c.size(), signed_end - off));
      if (auto st = PWriteAll(opts.out_fd, c.data(), n, off); !st) return st;
      // Start write-back of this chunk now (without waiting for it), so the disk works while the digests
      // run and the final fsync of the commit finds little left to do.
      if (opts.start_writeback)
        ::sync_file_range(opts.out_fd, static_cast<off_t>(off), static_cast<off_t>(n), SYNC_FILE_RANGE_WRITE);
      return {};
    });
  }
  // The whole file is read when the whole-file digests want it; else only the signed data.
  const uint64_t read_size = opts.whole_file_hashes ? h.file_size : signed_end;
  if (auto st = FanOutRead(fd, read_size, consumers, {opts.chunk_size, opts.slots}); !st) {
    return std::unexpected(st.error());
  }
  // The input has no such bytes, so no consumer wrote them. The checksum needs no update, as zeros
  // add nothing to it.
  if (opts.out_fd >= 0 && h.Padding() != 0) {
    static constexpr uint8_t kZeros[8] = {};
    if (auto st = PWriteAll(opts.out_fd, kZeros, h.Padding(), signed_end); !st) return std::unexpected(st.error());
  }
  DigestPassResult r;
  auto d = auth.Final();
  if (!d) return std::unexpected(d.error());
  r.digest = std::move(*d);
  // The results keep the order of `more_mds`, which is how a caller matches them up.
  for (auto& m : more) {
    auto md = m->Final();
    if (!md) return std::unexpected(md.error());
    r.more_digests.push_back(std::move(*md));
  }
  if (opts.whole_file_hashes) {
    if (auto st = whole.Finish(r.md5_hex, r.sha1_hex); !st) return std::unexpected(st.error());
  }
  return r;
}

// The length field counts header and padding too. A signature of 1001 bytes gets 7 zeros: 8 + 1001
// + 7 = 1016, a multiple of 8. The outer remainder makes the padding 0, not 8, when the size
// already fits.
std::string WinCertificate(std::span<const uint8_t> pkcs7) {
  const size_t pad = (8 - pkcs7.size() % 8) % 8;
  const size_t total = kWinCertHeaderSize + pkcs7.size() + pad;
  std::string out(total, '\0');
  auto* p = reinterpret_cast<uint8_t*>(out.data());
  PutLe32(p, static_cast<uint32_t>(total));
  p[4] = static_cast<uint8_t>(kWinCertRevision);
  p[5] = static_cast<uint8_t>(kWinCertRevision >> 8);
  p[6] = static_cast<uint8_t>(kWinCertTypePkcsSignedData);
  p[7] = static_cast<uint8_t>(kWinCertTypePkcsSignedData >> 8);
  if (!pkcs7.empty()) std::memcpy(p + kWinCertHeaderSize, pkcs7.data(), pkcs7.size());
  return out;
}

namespace {

Status PutChecksum(int fd, uint32_t checksum_offset, uint32_t checksum) {
  uint8_t field[4];
  PutLe32(field, checksum);
  return PWriteAll(fd, field, sizeof field, checksum_offset);
}

}  // namespace

// `out_fd` must already hold the signed data and its padding, as DigestPass leaves it. A given
// `checksum` must have taken in the signed data with the certificate entry left out; with null the
// checksum field keeps its bytes.
Status EmbedSignature(int out_fd, const Header& h, std::span<const uint8_t> pkcs7, const ChecksumAccumulator* checksum) {
  const uint64_t at = h.PaddedEnd();
  const uint64_t cert_len = kWinCertHeaderSize + pkcs7.size() + (8 - pkcs7.size() % 8) % 8;
  // Both the offset and the size go into 32-bit fields. The limit is tested by subtraction, and
  // before anything is written.
  if (at > std::numeric_limits<uint32_t>::max() || cert_len > std::numeric_limits<uint32_t>::max() - at) {
    return std::unexpected(Malformed("the signed image would exceed 4 GiB"));
  }
  const std::string cert = WinCertificate(pkcs7);
  if (auto st = PWriteAll(out_fd, cert.data(), cert.size(), at); !st) return st;
  // Drops what an earlier, longer content left behind, since the table must end the file.
  if (::ftruncate(out_fd, static_cast<off_t>(at + cert.size())) != 0) {
    return std::unexpected(IoError(SysError("truncate output", errno)));
  }
  uint8_t entry[8];
  PutLe32(entry, static_cast<uint32_t>(at));
  PutLe32(entry + 4, static_cast<uint32_t>(cert.size()));
  if (auto st = PWriteAll(out_fd, entry, sizeof entry, h.cert_entry_offset); !st) return st;
  if (!checksum) return {};
  // A copy, so the caller's accumulator still stands for the signed data alone.
  ChecksumAccumulator sum = *checksum;
  sum.Put(h.cert_entry_offset, entry);
  sum.Put(at, asn1::View(cert));
  return PutChecksum(out_fd, h.checksum_offset, sum.Finish(at + cert.size()));
}

// Sums the file in pieces of up to 1 MiB with the checksum field taken as zero, so the stored
// value has no influence. An empty file gives 0.
Result<uint32_t> ComputeChecksum(int fd, uint32_t checksum_offset) {
  auto size = RegularFileSize(fd);
  if (!size) return std::unexpected(IoError(size.error()));
  ChecksumAccumulator sum({{checksum_offset, checksum_offset + 4ull}});
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(*size, 1u << 20)));
  for (uint64_t off = 0; off < *size;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), *size - off));
    if (auto st = common::PReadExact(fd, buf.data(), want, off); !st) return std::unexpected(IoError(st.error()));
    sum.Update(off, std::span<const uint8_t>(buf.data(), want));
    off += want;
  }
  return sum.Finish(*size);
}

// Must follow all other changes to the file, because the sum covers every byte outside the field.
Status WriteChecksum(int fd, uint32_t checksum_offset) {
  auto sum = ComputeChecksum(fd, checksum_offset);
  if (!sum) return std::unexpected(sum.error());
  return PutChecksum(fd, checksum_offset, *sum);
}

// Passes `each` the range of an entry within the table, header included. When it returns false the
// walk ends with success and the rest stays unchecked. An empty table succeeds without a call.
Status ForEachCertEntry(std::span<const uint8_t> table, const std::function<bool(const Range&)>& each) {
  auto zeros_from = [&](uint64_t at) {
    return std::all_of(table.begin() + static_cast<ptrdiff_t>(at), table.end(), [](uint8_t b) { return b == 0; });
  };
  for (uint64_t at = 0; at < table.size();) {
    // After the first entry, zeros to the end of the table are padding, not an entry.
    const bool short_rest = table.size() - at < kWinCertHeaderSize;
    // Zeros at the very start are not taken as padding: a table must begin with an entry, so they
    // fail the length test below.
    if (at > 0 && (short_rest || Le32(table.data() + at) == 0) && zeros_from(at)) return {};
    if (short_rest) {
      return std::unexpected(Malformed(fmt::format("Corrupt PE file certificate table entry at {} cut short", at)));
    }
    const uint32_t len = Le32(table.data() + at);
    if (len < kWinCertHeaderSize || len > table.size() - at) {
      return std::unexpected(
          Malformed(fmt::format("Corrupt PE file certificate table entry at {} of {} bytes does not fit", at, len)));
    }
    if (!each(Range{at, at + len})) return {};
    // Entries start at multiples of 8: a length of 1001 moves on by 1008. The sum is 64-bit, as a
    // 32-bit length near its limit would wrap. A step past the end just ends the loop.
    at += (static_cast<uint64_t>(len) + 7) / 8 * 8;
  }
  return {};
}

Result<std::string> ExtractSignature(int fd, const Header& h, size_t* entries) {
  if (!h.Signed()) return std::unexpected(Malformed("no certificate table"));
  // Checked before the read, which allocates the full size at once.
  if (h.sig_len > kMaxSignatureSize) {
    return std::unexpected(Malformed(fmt::format("certificate table of {} bytes is too large", h.sig_len)));
  }
  auto raw = PReadExact(fd, h.sig_pos, h.sig_len);
  if (!raw) return std::unexpected(Error::Wrap(raw.error(), "fail to read signature data from file"));
  std::optional<Range> first;
  size_t count = 0;
  auto walked = ForEachCertEntry(asn1::View(*raw), [&](const Range& r) {
    if (!first) first = r;
    ++count;
    // Without `entries` the walk stops at the first entry, so a malformed later one is noticed
    // only when the count is wanted.
    return entries != nullptr;
  });
  if (!walked) return std::unexpected(walked.error());
  if (entries) *entries = count;
  // `first` is set: Parse refuses a table under 8 bytes, so a successful walk has met an entry.
  // The result runs to the entry's declared length and may end in the zeros that WinCertificate
  // adds.
  return raw->substr(kWinCertHeaderSize, first->end - kWinCertHeaderSize);
}

// Copies the signed data, pads it and clears the certificate entry. `checksum` should be a fresh
// accumulator from SignedDataChecksum: the old entry is then left out, and the new one, all zeros,
// adds nothing.
Status WriteUnsigned(int fd, const Header& h, int out_fd, ChecksumAccumulator* checksum) {
  const uint64_t end = h.SignedEnd();
  // For large files this is 1 MiB plus one byte, so chunks can start at odd offsets; WordSum
  // allows for that.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(end, 1u << 20)) + 1);
  for (uint64_t off = 0; off < end;) {
    const size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), end - off));
    ssize_t n = ::pread(fd, buf.data(), want, static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(IoError(SysError("read input", errno)));
    }
    if (n == 0) return std::unexpected(IoError(Failf("unexpected end of file at offset {}", off).error()));
    if (auto st = PWriteAll(out_fd, buf.data(), static_cast<size_t>(n), off); !st) return st;
    if (checksum) checksum->Update(off, std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
    off += static_cast<uint64_t>(n);
  }
  static constexpr uint8_t kZeros[8] = {};
  if (auto st = PWriteAll(out_fd, kZeros, h.Padding(), end); !st) return st;
  if (::ftruncate(out_fd, static_cast<off_t>(h.PaddedEnd())) != 0) {
    return std::unexpected(IoError(SysError("truncate output", errno)));
  }
  // Parse takes a zero offset here as unsigned.
  if (auto st = PWriteAll(out_fd, kZeros, 8, h.cert_entry_offset); !st) return st;
  return checksum ? PutChecksum(out_fd, h.checksum_offset, checksum->Finish(h.PaddedEnd())) : Status{};
}

// Gives the complete DER element, tag and length included, ready to be placed in a sequence. An
// unsupported digest gives an empty view, which IndirectData turns into an error.
std::string_view DigestOidDer(const EVP_MD* md) {
  if (!md) return {};
  switch (EVP_MD_get_type(md)) {
    case NID_md5: return std::string_view("\x06\x08\x2a\x86\x48\x86\xf7\x0d\x02\x05", 10);
    case NID_sha1: return std::string_view("\x06\x05\x2b\x0e\x03\x02\x1a", 7);
    case NID_sha256: return std::string_view("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01", 11);
    case NID_sha384: return std::string_view("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x02", 11);
    case NID_sha512: return std::string_view("\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x03", 11);
    default: return {};
  }
}

namespace {

std::string Str(const asn1::Bytes& b) { return std::string(b.begin(), b.end()); }

}  // namespace

std::string ObsoleteFileLink() {
  static constexpr std::string_view kText = "<<<Obsolete>>>";
  asn1::Bytes utf16;
  for (char c : kText) {
    // The string is big-endian UTF-16, so the zero high byte comes first: "<" is 00 3c. The 14
    // characters make 28 bytes, and the two headers bring the result to 32.
    utf16.push_back(0);
    utf16.push_back(static_cast<uint8_t>(c));
  }
  // SpcLink file [2] holding SpcString unicode [0] (both implicit).
  return Str(asn1::Tlv(asn1::Class::kContext, true, 2, asn1::Tlv(asn1::Class::kContext, false, 0, utf16)));
}

// Builds a sequence of two: the type with its value, then the digest's algorithm with the digest.
// The length of `digest` is not compared with `md`, so the caller must pass a matching pair.
Result<std::string> IndirectData(std::string_view type_oid_der, std::string_view value_der, const EVP_MD* md,
                                 std::span<const uint8_t> digest) {
  const std::string_view oid = DigestOidDer(md);
  if (oid.empty()) return Fail("unsupported digest algorithm for indirect data");
  const asn1::Bytes data = asn1::Sequence(asn1::Concat(asn1::View(type_oid_der), asn1::View(value_der)));
  const asn1::Bytes alg = asn1::Sequence(asn1::Concat(asn1::View(oid), asn1::Null()));
  const asn1::Bytes dinfo = asn1::Sequence(asn1::Concat(alg, asn1::OctetString(digest)));
  return Str(asn1::Sequence(asn1::Concat(data, dinfo)));
}

// Takes apart what IndirectData builds, reading one element from `r`. Algorithm parameters after
// the identifier are not looked at, so it passes with or without the NULL.
Result<IndirectParts> ReadIndirectData(asn1::Reader& r) {
  auto whole = r.ExpectUniversal(asn1::tag::kSequence);
  if (!whole) return std::unexpected(whole.error());
  asn1::Reader in(whole->content);
  IndirectParts p;
  auto data = in.ExpectUniversal(asn1::tag::kSequence);
  if (!data) return std::unexpected(data.error());
  auto info = in.EnterSequence();
  if (!info) return std::unexpected(info.error());
  auto alg = info->EnterSequence();
  if (!alg) return std::unexpected(alg.error());
  auto oid = alg->ReadOid();
  if (!oid) return std::unexpected(oid.error());
  auto digest = info->ReadOctetString();
  if (!digest) return std::unexpected(digest.error());
  // The moves wait until the readers made from these elements are finished with them.
  p.full = std::move(whole->full);
  p.data = std::move(*data);
  p.digest_oid = std::move(*oid);
  p.digest = std::move(*digest);
  return p;
}

Result<std::string> PeIndirectData(const EVP_MD* md, std::span<const uint8_t> digest) {
  // 1.3.6.1.4.1.311.2.1.15 SPC_PE_IMAGE_DATA
  static constexpr std::string_view kPeImageData("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x0f", 12);
  // SpcPeImageData { flags: BIT STRING with no bits, file: [0] SpcLink }
  static constexpr std::string_view kNoFlags("\x03\x01\x00", 3);
  const std::string link = ObsoleteFileLink();
  const asn1::Bytes value =
      asn1::Sequence(asn1::Concat(asn1::View(kNoFlags), asn1::Explicit(0, asn1::View(link))));
  return IndirectData(kPeImageData, Str(value), md, digest);
}

}  // namespace common::pe

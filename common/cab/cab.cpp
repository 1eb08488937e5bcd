/*
 * Parses single-part cabinets and hashes, signs, re-signs or unsigns them through open
 * descriptors. The layout that parsing yields holds the checked header fields and a copy of the
 * header and folder table, and the other steps work from it instead of reading the header again.
 * To sign, a caller reads the header, runs the digest pass with an output descriptor, then embeds
 * the signature made over that digest. A ready signature can be attached without hashing. The body
 * is copied unchanged; what differs between the signed and unsigned forms is the head, its offsets
 * and the signature after the body.
 */
#include "common/cab/cab.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <vector>

#include "common/byteio.h"
#include "common/fanout_read.h"
#include "common/md5_sha1.h"
#include "common/pe/pe.h"

namespace common::cab {

namespace {

// The same limit holds for writing and reading, so a signature embedded here can also be extracted
// here.
constexpr uint64_t kMaxSignatureSize = 64ull << 20;

// The two kinds let a caller tell a bad cabinet from a read or write that failed.
Error Malformed(std::string text) { return Error(std::move(text)).WithKind(kMalformed); }
Error IoError(const Error& e) { return Error(e).WithKind(kIo); }

}  // namespace

// `data` may be just the start of the file, as long as it reaches the end of the folder table;
// `file_size` is the length of the whole file. The functions below rely on the ranges checked here
// and don't check them again.
Result<Layout> ParseHeader(std::span<const uint8_t> data, uint64_t file_size) {
  if (data.size() < 4 || std::memcmp(data.data(), "MSCF", 4) != 0) {
    return std::unexpected(Error("not a cabinet file").WithKind(kNotCabinet));
  }
  if (data.size() < kHeaderSize || file_size < kHeaderSize) {
    return std::unexpected(Malformed("cabinet shorter than its header"));
  }
  Layout l;
  l.file_size = file_size;
  const uint8_t* p = data.data();
  l.header.total_size = Le32(p + 8);
  l.header.offset_files = Le32(p + 16);
  l.header.num_folders = Le16(p + 26);
  l.header.flags = Le16(p + 30);

  // The reserve is read and checked first, then the other flags.
  const uint16_t flags = l.header.flags;
  if (flags & kFlagReserve) {
    if (data.size() < kHeaderSize + kReserveSize) return std::unexpected(Malformed("cabinet shorter than its header"));
    const uint8_t* r = p + kHeaderSize;
    if (Le16(r) != 20) return std::unexpected(Malformed("unknown reserved data"));
    SignatureHeader s;
    s.unknown1 = Le32(r + 4);
    s.cabinet_size = Le32(r + 8);
    s.signature_size = Le32(r + 12);
    s.unknown2 = Le32(r + 16);
    s.unknown3 = Le32(r + 20);
    // The reserve area repeats the cabinet size. Both must agree because the signature is looked
    // for right at that offset.
    if (s.cabinet_size != l.header.total_size) {
      return std::unexpected(Malformed("mismatch between cabinet size and signature header size"));
    }
    // These are the sizes of the reserved areas per folder and per data block. A nonzero folder
    // value would make the entries longer than kFolderSize, and the fixed steps through the table
    // would go wrong.
    if (r[2] != 0 || r[3] != 0) return std::unexpected(Malformed("unknown reserved data"));
    l.sig = s;
  }
  if (flags & (kFlagPrevCabinet | kFlagNextCabinet)) {
    return std::unexpected(Malformed("multipart cab files are not supported"));
  }
  if (flags != 0 && flags != kFlagReserve) return std::unexpected(Malformed("unsupported flags in cabinet file"));

  // The file table must follow the folder table directly: the digest takes the folder entries one by one
  // and then everything from coffFiles on, and signing moves both by the same amount.
  const uint64_t folders_end = uint64_t{l.FoldersOffset()} + uint64_t{kFolderSize} * l.header.num_folders;
  if (l.header.offset_files != folders_end) {
    return std::unexpected(Malformed(fmt::format("the file table (at {}) does not follow the folder table (ending at {})",
                                                 l.header.offset_files, folders_end)));
  }
  if (l.header.total_size < l.header.offset_files) {
    return std::unexpected(Malformed("cabinet size is smaller than its header"));
  }
  const uint64_t sig_size = l.sig ? l.sig->signature_size : 0;
  // The signature directly follows the cabinet and must end the file, so a gap or extra bytes are
  // refused.
  const uint64_t end = uint64_t{l.header.total_size} + sig_size;
  if (file_size < end) return std::unexpected(Malformed("the cabinet is shorter than its header says"));
  if (file_size > end) return std::unexpected(Malformed("trailing garbage after cabinet"));
  // The loop below reads the entries from `data`, so this check has to come before it.
  if (data.size() < folders_end) return std::unexpected(Malformed("cabinet shorter than its folder table"));

  for (uint32_t i = 0; i < l.header.num_folders; ++i) {
    const uint32_t at = Le32(p + l.FoldersOffset() + i * kFolderSize);
    // Each folder's data must start in the body, since signing and unsigning move these offsets
    // along with it. A start equal to the cabinet size is accepted.
    if (at < l.header.offset_files || at > l.header.total_size) {
      return std::unexpected(Malformed(fmt::format("folder {} starts outside the cabinet (at {})", i, at)));
    }
  }
  // SignedHead narrows this total to 32 bits; the limit keeps that cast from losing anything.
  if (l.SignedTotal() > 0xffffffffull - 8) return std::unexpected(Malformed("the cabinet is too large to be signed"));
  l.head.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(folders_end));
  return l;
}

// Reads in two steps, because the folder count is known only from the fixed header. The first read
// takes up to 60 bytes; ten folders without a reserve area need 36 + 80 = 116, so 56 more follow.
// Both reads stop at the file's size, which leaves it to ParseHeader to name what is wrong with a
// short file.
Result<Layout> ReadHeader(int fd) {
  auto size = RegularFileSize(fd);
  if (!size) return std::unexpected(IoError(size.error()));
  // The head is at most 36 + 24 + 8 * 65535 bytes.
  std::vector<uint8_t> head(static_cast<size_t>(std::min<uint64_t>(*size, kHeaderSize + kReserveSize)));
  if (auto st = PReadExact(fd, head.data(), head.size(), 0); !st) return std::unexpected(IoError(st.error()));
  if (head.size() >= kHeaderSize && std::memcmp(head.data(), "MSCF", 4) == 0) {
    const bool reserve = Le16(head.data() + 30) & kFlagReserve;
    const uint64_t want = std::min<uint64_t>(
        *size, kHeaderSize + (reserve ? kReserveSize : 0) + uint64_t{kFolderSize} * Le16(head.data() + 26));
    if (want > head.size()) {
      const size_t have = head.size();
      head.resize(static_cast<size_t>(want));
      if (auto st = PReadExact(fd, head.data() + have, head.size() - have, have); !st) {
        return std::unexpected(IoError(st.error()));
      }
    }
  }
  return ParseHeader(head, *size);
}

// Builds the head as it stands in the signed file: header, reserve area and folder entries, with
// the offsets moved by the shift. Hasher and WriteHead both use it, so the head that is hashed and
// the head that is written agree. They pass a signature size of 0, which EmbedSignature replaces
// later.
std::string SignedHead(const Layout& l, uint32_t signature_size) {
  const uint32_t shift = l.Shift();
  const uint32_t total = static_cast<uint32_t>(l.SignedTotal());
  std::string out(l.head.size() + shift, '\0');
  auto* o = reinterpret_cast<uint8_t*>(out.data());
  const auto* in = reinterpret_cast<const uint8_t*>(l.head.data());
  std::memcpy(o, in, kHeaderSize);
  PutLe32(o + 8, total);
  PutLe32(o + 16, l.header.offset_files + shift);
  PutLe16(o + 30, static_cast<uint16_t>(l.header.flags | kFlagReserve));
  uint8_t* r = o + kHeaderSize;
  if (l.sig) {
    // An earlier signature's reserve area is kept for its unknown fields, the last of which is
    // hashed; both sizes are overwritten below.
    std::memcpy(r, in + kHeaderSize, kReserveSize);
  } else {
    // Fields not set here stay zero from the string's fill.
    PutLe16(r, 20);  // cbCFHeader 20, cbCFFolder 0, cbCFData 0
    PutLe32(r + 4, kSignatureHeaderMagic);
  }
  PutLe32(r + 8, total);
  PutLe32(r + 12, signature_size);
  const uint8_t* fin = in + l.FoldersOffset();
  uint8_t* fout = o + kHeaderSize + kReserveSize;
  for (uint32_t i = 0; i < l.header.num_folders; ++i) {
    std::memcpy(fout + i * kFolderSize, fin + i * kFolderSize, kFolderSize);
    // Data offsets count from the start of the file, so they grow with the head: 100 becomes 124
    // when the 24-byte reserve area is added.
    PutLe32(fout + i * kFolderSize, Le32(fin + i * kFolderSize) + shift);
  }
  return out;
}

// Hashes the head of the signed form at once, so that Update has just the body to add. A
// constructor can't return an error; `failed_` holds it until Update or Final reports it.
Hasher::Hasher(const Layout& l, const EVP_MD* md)
    : begin_(l.header.offset_files), end_(l.header.total_size), ctx_(EVP_MD_CTX_new()) {
  if (!ctx_ || !md || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
    failed_ = true;
    return;
  }
  // The header as signed, without cbReserved1, iCabinet and the reserve area except its last field.
  const std::string head = SignedHead(l, 0);
  const auto* h = reinterpret_cast<const uint8_t*>(head.data());
  // 4 + 26 + 4 bytes. The signature size is among the fields left out, so it can be filled in
  // after the digest is made.
  uint8_t blob[34];
  std::memcpy(blob, h, 4);            // signature "MSCF"
  std::memcpy(blob + 4, h + 8, 26);   // cbCabinet, reserved2, coffFiles, reserved3, version .. setID
  std::memcpy(blob + 30, h + 56, 4);  // the signature header's last field
  failed_ = EVP_DigestUpdate(ctx_, blob, sizeof blob) != 1 ||
            EVP_DigestUpdate(ctx_, h + kHeaderSize + kReserveSize, head.size() - kHeaderSize - kReserveSize) != 1;
}

Hasher::~Hasher() { EVP_MD_CTX_free(ctx_); }

// Takes chunks of the whole file and hashes the part that lies in the body: for a body at [44,
// 1000), a chunk of 512 bytes at 0 adds bytes 44 to 511. Chunks must come in file order without
// gaps, because the digest runs on from one to the next.
Status Hasher::Update(uint64_t offset, std::span<const uint8_t> chunk) {
  if (failed_) return Fail("digest algorithm not available");
  const uint64_t b = std::max(begin_, offset);
  const uint64_t e = std::min(end_, offset + chunk.size());
  if (b < e && EVP_DigestUpdate(ctx_, chunk.data() + (b - offset), static_cast<size_t>(e - b)) != 1) {
    failed_ = true;
    return Fail("digest update failed");
  }
  return {};
}

Result<std::string> Hasher::Final() {
  if (failed_) return Fail("digest algorithm not available");
  std::string out(EVP_MAX_MD_SIZE, '\0');
  unsigned len = 0;
  if (EVP_DigestFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) {
    return Fail("digest final failed");
  }
  // The context is finished; a further Update or Final now fails instead of using it again.
  failed_ = true;
  out.resize(len);
  return out;
}

namespace {

// The signed cabinet's head: everything of the output before its body.
Status WriteHead(const Layout& l, int out_fd) {
  const std::string head = SignedHead(l, 0);
  if (auto st = PWriteAll(out_fd, head.data(), head.size(), 0); !st) return std::unexpected(IoError(st.error()));
  return {};
}

}  // namespace

// One read of the input feeds the cabinet digest, the optional whole-file hashes and the optional
// output. The output then has its head and body but no signature, so EmbedSignature must follow.
Result<DigestPassResult> DigestPass(int fd, const Layout& l, const DigestPassOptions& opts) {
  if (!opts.md) return Fail("no digest algorithm");
  Hasher cab(l, opts.md);
  Md5Sha1 whole;
  std::vector<ChunkConsumer> consumers;
  consumers.push_back([&](uint64_t off, std::span<const uint8_t> c) { return cab.Update(off, c); });
  if (opts.whole_file_hashes) whole.AddTo(consumers);
  // The body goes to the output from the very buffers the digest takes, so the output holds exactly the
  // bytes hashed even when another program writes to the input meanwhile.
  const uint64_t begin = l.header.offset_files, end = l.header.total_size;
  // FanOutRead returns a single status for its reads and its consumers; this flag tells a failed
  // write of the output apart, so that it gets the I/O kind.
  bool write_failed = false;
  if (opts.out_fd >= 0) {
    if (auto st = WriteHead(l, opts.out_fd); !st) return std::unexpected(st.error());
    consumers.push_back([&](uint64_t off, std::span<const uint8_t> c) -> Status {
      const ChunkPart part = PartIn(off, c, begin, end);
      if (part.bytes.empty()) return {};
      // A body byte moves by the shift: with one folder and no signature yet, offset 44 goes to
      // 68.
      auto st = PWriteAll(opts.out_fd, part.bytes.data(), part.bytes.size(), part.offset + l.Shift());
      if (!st) write_failed = true;
      return st;
    });
  }
  // The whole-file hashes also need the old signature behind the cabinet; the digest and the
  // output cut that part off themselves.
  const uint64_t read_size = opts.whole_file_hashes ? l.file_size : l.header.total_size;
  // More slots than the default: a write of the output that waits a moment must not hold the digests up.
  if (auto st = FanOutRead(fd, read_size, consumers, {.slots = 8}); !st) {
    return std::unexpected(write_failed ? IoError(st.error()) : st.error());
  }
  DigestPassResult r;
  auto d = cab.Final();
  if (!d) return std::unexpected(d.error());
  r.digest = std::move(*d);
  if (opts.whole_file_hashes) {
    if (auto st = whole.Finish(r.md5_hex, r.sha1_hex); !st) return std::unexpected(st.error());
  }
  return r;
}

Status EmbedSignature(int out_fd, const Layout& l, std::span<const uint8_t> pkcs7) {
  const uint64_t at = l.SignedTotal();
  // Rounds up to 8 bytes with zeros: 13 gives 13 + 3 = 16, and the outer modulo keeps 16 at 16.
  const uint64_t padded = pkcs7.size() + (8 - pkcs7.size() % 8) % 8;
  if (padded > kMaxSignatureSize) return std::unexpected(Malformed("the signature is too large"));
  std::string block(static_cast<size_t>(padded), '\0');
  if (!pkcs7.empty()) std::memcpy(block.data(), pkcs7.data(), pkcs7.size());
  if (auto st = PWriteAll(out_fd, block.data(), block.size(), at); !st) return std::unexpected(IoError(st.error()));
  // Cuts off whatever a longer output held past the new signature; ParseHeader refuses a file with
  // bytes left there.
  if (::ftruncate(out_fd, static_cast<off_t>(at + padded)) != 0) {
    return std::unexpected(IoError(SysError("truncate output", errno)));
  }
  uint8_t size[4];
  PutLe32(size, static_cast<uint32_t>(padded));
  // Stores the padded length, since ParseHeader adds this field to the cabinet size to find the
  // end of the file.
  if (auto st = PWriteAll(out_fd, size, sizeof size, kSignatureSizeOffset); !st) {
    return std::unexpected(IoError(st.error()));
  }
  return {};
}

Status WriteWithSignature(int fd, const Layout& l, int out_fd, std::span<const uint8_t> pkcs7) {
  // Nothing is hashed here: the body is copied by the kernel.
  if (auto st = WriteHead(l, out_fd); !st) return st;
  const uint64_t begin = l.header.offset_files, end = l.header.total_size;
  // The body moves as one block, as the offsets inside it are in the folder entries that WriteHead
  // has already adjusted.
  if (auto st = KernelCopy(fd, begin, out_fd, begin + l.Shift(), end - begin); !st) {
    return std::unexpected(IoError(st.error()));
  }
  return EmbedSignature(out_fd, l, pkcs7);
}

// Returns the stored block as it is, including zeros that EmbedSignature may have added at the
// end. `read` is set on failure too: 0 when nothing was read, or the short count when the file
// ended early.
Result<std::string> ExtractSignature(int fd, const Layout& l, uint64_t* read) {
  if (read) *read = 0;
  if (!l.Signed()) return std::unexpected(Malformed("the cabinet carries no signature"));
  // The size comes from the file, so it is limited before memory is allocated for it.
  if (l.sig->signature_size > kMaxSignatureSize) {
    return std::unexpected(Malformed(fmt::format("signature of {} bytes is too large", l.sig->signature_size)));
  }
  std::string out(l.sig->signature_size, '\0');
  auto n = PReadUpTo(fd, out.data(), out.size(), l.header.total_size);
  if (!n) return std::unexpected(IoError(n.error()));
  if (read) *read = *n;
  // The file was checked to hold the whole signature; less of it now means it changed meanwhile.
  if (*n != out.size()) return std::unexpected(IoError(Error("unexpected EOF")));
  return out;
}

// Reverses SignedHead: drops the reserve area and its flag and moves the offsets back by its size.
// With one folder, the file table goes from 68 to 44.
Status WriteUnsigned(int fd, const Layout& l, int out_fd) {
  if (!l.sig) return std::unexpected(Malformed("the cabinet carries no signature"));
  // Only [0, cbCabinet) is kept: the signature's own length never decides where the cabinet ends.
  std::string head(kHeaderSize, '\0');
  std::memcpy(head.data(), l.head.data(), kHeaderSize);
  auto* h = reinterpret_cast<uint8_t*>(head.data());
  PutLe32(h + 8, l.header.total_size - kReserveSize);
  PutLe32(h + 16, l.header.offset_files - kReserveSize);
  PutLe16(h + 30, static_cast<uint16_t>(l.header.flags & ~kFlagReserve));
  const auto* fin = reinterpret_cast<const uint8_t*>(l.head.data()) + l.FoldersOffset();
  for (uint32_t i = 0; i < l.header.num_folders; ++i) {
    uint8_t f[kFolderSize];
    std::memcpy(f, fin + i * kFolderSize, kFolderSize);
    // Can't go below zero: ParseHeader made sure each folder starts at or after the file table,
    // which itself lies behind the reserve area.
    PutLe32(f, Le32(f) - kReserveSize);
    head.append(reinterpret_cast<const char*>(f), kFolderSize);
  }
  if (auto st = PWriteAll(out_fd, head.data(), head.size(), 0); !st) return std::unexpected(IoError(st.error()));
  // The new head ends exactly where its file table offset points, so the body goes right behind
  // it.
  if (auto st = PCopy(fd, l.header.offset_files, out_fd, head.size(), l.header.total_size - l.header.offset_files);
      !st) {
    return std::unexpected(IoError(st.error()));
  }
  if (::ftruncate(out_fd, static_cast<off_t>(l.header.total_size - kReserveSize)) != 0) {
    return std::unexpected(IoError(SysError("truncate output", errno)));
  }
  return {};
}

// The structure is built by the PE code; the data type and the link are what mark it as a
// cabinet's. `digest` must have been made with `md`.
Result<std::string> IndirectData(const EVP_MD* md, std::span<const uint8_t> digest) {
  // 1.3.6.1.4.1.311.2.1.25 SPC_CAB_DATA, value: the SpcLink file "<<<Obsolete>>>".
  static constexpr std::string_view kCabData("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x19", 12);
  return pe::IndirectData(kCabData, pe::ObsoleteFileLink(), md, digest);
}

}  // namespace common::cab

#pragma once
// Cabinet files for Authenticode. A signature lives after the cabinet data and is described by a 20-byte
// header reserve area; signing an unsigned cabinet inserts that area (and its 4-byte reserve header) after
// the 36-byte CFHEADER, which moves everything behind it by 24 bytes. The digest covers the cabinet as it
// is once signed, without the fields signing changes.
// No global state: shared by the signing program and the platform layer's cabinet subject package.
#include <openssl/evp.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "common/error.h"

namespace common::cab {

// Error kinds callers branch on.
enum ErrorKind : int {
  kNotCabinet = 1,  // no "MSCF" magic
  kMalformed = 2,   // a cabinet we cannot sign: multipart, foreign reserve, inconsistent sizes or offsets
  kIo = 3,
};

inline constexpr uint32_t kHeaderSize = 36;    // CFHEADER
inline constexpr uint32_t kReserveSize = 24;   // reserve header (4) + signature header (20)
inline constexpr uint32_t kFolderSize = 8;     // CFFOLDER
inline constexpr uint16_t kFlagPrevCabinet = 0x0001;
inline constexpr uint16_t kFlagNextCabinet = 0x0002;
inline constexpr uint16_t kFlagReserve = 0x0004;
inline constexpr uint32_t kSignatureHeaderMagic = 0x00100000;  // Unknown1 as signers write it
inline constexpr uint32_t kSignatureSizeOffset = 48;           // SignatureSize in a signed cabinet

struct Header {  // CFHEADER, little-endian
  uint32_t total_size = 0;    // cbCabinet: the cabinet without its signature
  uint32_t offset_files = 0;  // coffFiles: first CFFILE
  uint16_t num_folders = 0;
  uint16_t flags = 0;
};

struct SignatureHeader {  // the 20-byte header reserve area of a signed cabinet
  uint32_t unknown1 = 0;
  uint32_t cabinet_size = 0;    // equals total_size: where the signature starts
  uint32_t signature_size = 0;  // signature length with its zero padding
  uint32_t unknown2 = 0;
  uint32_t unknown3 = 0;
};

// A cabinet's layout, checked once at parse time:
// - single-part (no previous or next cabinet), flags only 0 or the reserve flag;
// - a reserve is exactly the 20-byte signature header with no per-folder or per-block reserve, and its
//   cabinet size equals the header's;
// - the file table starts right after the folder table (coffFiles is what it must be);
// - every folder's data lies inside the cabinet;
// - the file ends exactly at cabinet size + signature size.
struct Layout {
  uint64_t file_size = 0;
  Header header;
  std::optional<SignatureHeader> sig;  // present when the reserve flag is set
  std::string head;                    // bytes [0, offset_files): header, reserve, folder table

  bool Signed() const { return sig && sig->signature_size != 0; }
  uint32_t FoldersOffset() const { return kHeaderSize + (sig ? kReserveSize : 0); }
  // How far signing moves the file table and data: 24 without a reserve, else 0.
  uint32_t Shift() const { return sig ? 0 : kReserveSize; }
  // The cabinet without its signature, once signed: its total size.
  uint64_t SignedTotal() const { return uint64_t{header.total_size} + Shift(); }
};

// Parses the head of a cabinet (`data` holds at least its first bytes up to the end of the folder table,
// or the whole file) whose whole size is `file_size`.
Result<Layout> ParseHeader(std::span<const uint8_t> data, uint64_t file_size);
// The same from an open file (positional reads).
Result<Layout> ReadHeader(int fd);

// Bytes [0, offset_files + Shift()) of the signed cabinet: the header with the reserve flag, the sizes and
// offsets moved, the signature header (cabinet size, `signature_size`), the folder table moved.
std::string SignedHead(const Layout& l, uint32_t signature_size);

// The Authenticode digest, fed with the input in file order (any chunking; bytes outside the digested
// range are skipped).
class Hasher {
 public:
  Hasher(const Layout& l, const EVP_MD* md);
  ~Hasher();
  Hasher(const Hasher&) = delete;
  Hasher& operator=(const Hasher&) = delete;
  Status Update(uint64_t offset, std::span<const uint8_t> chunk);
  Result<std::string> Final();

 private:
  uint64_t begin_, end_;
  EVP_MD_CTX* ctx_;
  bool failed_ = false;
};

struct DigestPassOptions {
  const EVP_MD* md = nullptr;
  bool whole_file_hashes = false;  // also MD5 and SHA-1 of the whole input
  int out_fd = -1;                 // when set: the signed cabinet without its signature is written here
};

struct DigestPassResult {
  std::string digest;
  std::string md5_hex;
  std::string sha1_hex;
};

// One read of the input for the digest, the whole-file hashes and the output's body (each on its own thread
// over the same buffers): the output holds exactly the bytes hashed.
Result<DigestPassResult> DigestPass(int fd, const Layout& l, const DigestPassOptions& opts);

// Completes an output written by DigestPass: the signature and its zero padding to 8 at the cabinet's end,
// and its padded size in the signature header.
Status EmbedSignature(int out_fd, const Layout& l, std::span<const uint8_t> pkcs7);

// Writes the cabinet of `fd` to `out_fd` with `pkcs7` as its only signature, in place of any it has: the
// signed head, the body (copied by the kernel: nothing is hashed) and the signature with its padding. For timestamp changes.
Status WriteWithSignature(int fd, const Layout& l, int out_fd, std::span<const uint8_t> pkcs7);

// The existing signature (with the padding its size counts). `read`, when given, receives the number of
// bytes read, also on failure.
Result<std::string> ExtractSignature(int fd, const Layout& l, uint64_t* read = nullptr);

// Writes the cabinet without its signature to `out_fd`: the bytes before the signature, with the signature
// header and its reserve header taken out again and every offset moved back. Signing an unsigned cabinet
// and then this gives the original bytes.
Status WriteUnsigned(int fd, const Layout& l, int out_fd);

// The digest of a cabinet as it is, for a catalog that lists it: an unsigned cabinet (no reserve) is not
// hashed as it would be once signed, but over "MSCF", bytes 8-35 of its header, its folder table and
// everything from the first CFFILE on. A signed cabinet gives its Authenticode digest.
Result<std::string> MemberDigest(int fd, const Layout& l, const EVP_MD* md);

// SpcIndirectDataContent of a cabinet: SPC_CAB_DATA with the file link "<<<Obsolete>>>".
Result<std::string> IndirectData(const EVP_MD* md, std::span<const uint8_t> digest);

}  // namespace common::cab

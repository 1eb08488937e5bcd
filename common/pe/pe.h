#pragma once
// PE/COFF images for Authenticode: header checks, the Authenticode digest, the WIN_CERTIFICATE that holds
// the signature, signature extraction and removal, and the SpcIndirectDataContent of a PE image.
// No global state: shared by the signing program and the platform layer's PE subject package.
#include <openssl/evp.h>

#include <array>
#include <functional>
#include <optional>
#include <cstdint>
#include <span>
#include <vector>
#include <string>
#include <string_view>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace common::pe {

// Error kinds callers branch on.
enum ErrorKind : int {
  kMalformed = 1,  // not a PE image we can handle, or a corrupt one
  kIo = 2,         // reading or writing failed
};

inline constexpr uint64_t kMinFileSize = 64;
inline constexpr uint16_t kWinCertRevision = 0x0200;
inline constexpr uint16_t kWinCertTypePkcsSignedData = 0x0002;
inline constexpr size_t kWinCertHeaderSize = 8;
// The largest signature a signing server may send back (signatures are a few KiB; nested and timestamped
// ones stay far below this). Images must leave room for it below 4 GiB before they are sent for signing.
inline constexpr uint64_t kMaxSignatureSize = 64ull << 20;

// What the Authenticode code needs to know of an image's headers. Offsets are file offsets.
struct Header {
  uint64_t file_size = 0;
  uint32_t e_lfanew = 0;             // offset of the "PE\0\0" signature
  bool pe32plus = false;
  uint32_t checksum_offset = 0;      // e_lfanew + 88, 4 bytes
  uint32_t cert_entry_offset = 0;    // data directory 4 (file offset, size): e_lfanew + 152 (+16 for PE32+)
  uint32_t header_len = 0;           // everything up to the end of the certificate-table entry
  uint32_t rva_count = 0;            // NumberOfRvaAndSizes
  uint32_t checksum = 0;
  uint32_t sig_pos = 0;              // existing certificate table, 0 when unsigned
  uint32_t sig_len = 0;

  bool Signed() const { return sig_pos != 0 && sig_len != 0; }
  // End of the signed data: the existing certificate table, or the end of the file.
  uint64_t SignedEnd() const { return Signed() ? sig_pos : file_size; }
  // Zero bytes that follow the signed data to reach a multiple of 8.
  uint32_t Padding() const { return static_cast<uint32_t>((8 - SignedEnd() % 8) % 8); }
  // Where a new WIN_CERTIFICATE starts.
  uint64_t PaddedEnd() const { return SignedEnd() + Padding(); }
};

// Checks the headers of an image held in memory (`data` is the whole file, or at least its first
// e_lfanew + 176 bytes when `file_size` says the file is longer).
Result<Header> ParseHeader(std::span<const uint8_t> data, uint64_t file_size);
// The same, reading only what it needs from an open file (positional reads).
Result<Header> ReadHeader(int fd);

// A half-open byte range of the file.
struct Range {
  uint64_t begin = 0;
  uint64_t end = 0;
};

// The three ranges the Authenticode digest covers, in order: up to the checksum, from the checksum to the
// certificate-table entry, from the end of that entry to the end of the signed data. The digest then takes
// Padding() zero bytes.
std::array<Range, 3> DigestRanges(const Header& h);

// The Authenticode digest fed chunk by chunk in file order.
class AuthenticodeHasher {
 public:
  AuthenticodeHasher(const Header& h, const EVP_MD* md);
  ~AuthenticodeHasher();
  AuthenticodeHasher(const AuthenticodeHasher&) = delete;
  AuthenticodeHasher& operator=(const AuthenticodeHasher&) = delete;

  // Feeds the part of a chunk (at file offset `offset`) that the digest covers. Chunks come in file order.
  Status Update(uint64_t offset, std::span<const uint8_t> chunk);
  // Adds the padding and returns the digest.
  Result<std::string> Final();

 private:
  Header h_;
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
};

// The image checksum fed piece by piece (any order): the sum of the file's little-endian 16-bit words, with
// the bytes of `zeroed` ranges counted as zero. Finish folds it and adds the file size, as ComputeChecksum.
class ChecksumAccumulator {
 public:
  explicit ChecksumAccumulator(std::vector<Range> zeroed = {}) : zeroed_(std::move(zeroed)) {}
  // Adds the bytes of `piece`, which sits at file offset `offset`.
  void Update(uint64_t offset, std::span<const uint8_t> piece);
  // Adds bytes that take the place of zeroed ones, or that follow the file read so far (no zeroing applies).
  void Put(uint64_t offset, std::span<const uint8_t> piece);
  uint32_t Finish(uint64_t file_size) const;
  // The sum so far, unfolded.
  uint64_t Sum() const { return sum_; }
  // Adds a sum another accumulator took (of bytes this one has not been fed).
  void AddSum(uint64_t sum) { sum_ += sum; }

 private:
  std::vector<Range> zeroed_;
  uint64_t sum_ = 0;  // unfolded: folding once at the end gives the same one's-complement sum
};

// An accumulator to feed an image's signed data with when its signature is to change: the checksum field and
// the certificate-table entry count as zero, since both are written anew with the signature.
ChecksumAccumulator SignedDataChecksum(const Header& h);

// The checksum of an image some of whose bytes changed, from the checksum it had: `removed` was fed the
// changed bytes as they were, `added` as they are now, each at its file offset (the checksum is linear in the
// bytes, so nothing else needs reading). None when `checksum` cannot be that of a file of `old_size` bytes.
std::optional<uint32_t> AdjustChecksum(uint32_t checksum, uint64_t old_size, const ChecksumAccumulator& removed,
                                       const ChecksumAccumulator& added, uint64_t new_size);

struct DigestPassOptions {
  const EVP_MD* md = nullptr;        // Authenticode digest algorithm
  std::vector<const EVP_MD*> more_mds;  // further Authenticode digests over the same read, each on its own thread
  bool whole_file_hashes = false;    // also MD5 and SHA-1 of the whole file
  int out_fd = -1;                   // when set: the signed data and its padding are written here, at offset 0
  bool start_writeback = false;      // with out_fd: start write-back of each chunk (the output will be flushed)
  size_t chunk_size = 4u << 20;
  size_t slots = 6;
  ChecksumAccumulator* checksum = nullptr;  // when set: fed the signed data, on a thread of its own
};

struct DigestPassResult {
  std::string digest;   // Authenticode digest, raw bytes
  std::vector<std::string> more_digests;  // with more_mds, in their order
  std::string md5_hex;  // whole-file MD5, lower-case hex (with whole_file_hashes)
  std::string sha1_hex;
};

// One read of the file: the Authenticode digest(s), the whole-file MD5 and SHA-1 and the copy of the signed
// data each run on their own thread over the same buffers.
Result<DigestPassResult> DigestPass(int fd, const Header& h, const DigestPassOptions& opts);

// The WIN_CERTIFICATE holding a PKCS#7 signature: dwLength, wRevision 0x0200, wCertificateType 0x0002,
// the signature, zero bytes up to a multiple of 8 (dwLength counts them).
std::string WinCertificate(std::span<const uint8_t> pkcs7);

// Appends the WIN_CERTIFICATE at h.PaddedEnd() of `out_fd`, which holds the signed data and its padding,
// and points the certificate-table entry at it. Without `checksum` the checksum field is left as it is; with
// it (a SignedDataChecksum fed the signed data), the image checksum of the result is written there.
Status EmbedSignature(int out_fd, const Header& h, std::span<const uint8_t> pkcs7,
                      const ChecksumAccumulator* checksum = nullptr);

// The image checksum of a whole file: the 16-bit one's-complement sum of its little-endian words (an odd
// last byte padded with zero; the checksum field counted as zero) plus the file size. Written into the
// checksum field by WriteChecksum, which reads the whole file again: writers that stream the image feed a
// ChecksumAccumulator instead.
Result<uint32_t> ComputeChecksum(int fd, uint32_t checksum_offset);
Status WriteChecksum(int fd, uint32_t checksum_offset);

// Walks the entries of a certificate table (`table`: the table as the image stores it) in order: `each` gets
// each WIN_CERTIFICATE as a range of `table`, from its 8-byte header to its dwLength, and returns false to
// stop. Entries start on 8-byte boundaries; zero bytes after the last one are padding. Malformed when a
// length is shorter than the header or leaves the table.
Status ForEachCertEntry(std::span<const uint8_t> table, const std::function<bool(const Range&)>& each);

// The existing signature: the content of the certificate table's first entry (after its 8-byte header, up
// to its dwLength; zero padding that dwLength counts is kept). An image signed by several parties holds one
// entry each; `entries`, when set, gets how many the table holds, and the whole table is checked.
Result<std::string> ExtractSignature(int fd, const Header& h, size_t* entries = nullptr);

// Writes to `out_fd` the image without its signature: the bytes before the certificate table (for an
// unsigned image the whole file and zero bytes up to a multiple of 8) with a zeroed certificate-table entry.
// With `checksum` (a SignedDataChecksum), it is fed those bytes as they are copied and the image checksum of
// the result is written; EmbedSignature may take it on from there.
Status WriteUnsigned(int fd, const Header& h, int out_fd, ChecksumAccumulator* checksum = nullptr);

// DER of the digest algorithm's object identifier (MD5, SHA-1, SHA-256, SHA-384, SHA-512), or empty.
std::string_view DigestOidDer(const EVP_MD* md);

// SpcIndirectDataContent: SEQUENCE { SEQUENCE { type, value }, DigestInfo { { oid(md), NULL }, digest } }.
// `type_oid_der` and `value_der` are complete DER elements.
Result<std::string> IndirectData(std::string_view type_oid_der, std::string_view value_der, const EVP_MD* md,
                                 std::span<const uint8_t> digest);
// An SpcIndirectDataContent read back: the whole element, the data SEQUENCE (its type and value not
// checked) and the digest. Whatever follows the element in the reader is left for the caller.
struct IndirectParts {
  asn1::Bytes full;
  asn1::RawElement data;
  asn1::Oid digest_oid;
  asn1::Bytes digest;
};
Result<IndirectParts> ReadIndirectData(asn1::Reader& r);
// The indirect data of a PE image: SPC_PE_IMAGE_DATA with SpcPeImageData { flags '', file "<<<Obsolete>>>" }.
Result<std::string> PeIndirectData(const EVP_MD* md, std::span<const uint8_t> digest);

// DER of the SpcLink file "<<<Obsolete>>>": A2 1E 80 1C and the text in UTF-16 big-endian.
std::string ObsoleteFileLink();

}  // namespace common::pe

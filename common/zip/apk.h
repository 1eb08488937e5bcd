#pragma once
// APK Signature Scheme v2: the chunked content digest of an APK read once as a ZIP-as-tar stream, the
// place of the APK Signing Block (just after the last entry), the block itself (building, parsing and
// verifying its v2 signer) and the patch set that puts a block into the APK.
// No global state: shared by the signing program's APK handler and the mirelle stand-in.
//
// The digest covers exactly what a v2 verifier covers: every byte from the start of the archive to the
// signing block (entries and any bytes between them), the central directory, and the end record whose
// central-directory offset names the block. Only the bytes between the last entry and the central
// directory (an earlier signing block) are left out: the new block replaces them.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/zip/binpatch.h"
#include "common/zip/io.h"
#include "common/zip/zip.h"

namespace common::apk {

inline constexpr size_t kChunkSize = 1 << 20;
inline constexpr uint32_t kV2BlockId = 0x7109871a;
inline constexpr uint32_t kPaddingBlockId = 0x42726577;
inline constexpr char kBlockMagic[] = "APK Sig Block 42";

// Signature algorithm ids of the scheme.
inline constexpr uint32_t kRsaPssSha256 = 0x0101, kRsaPssSha512 = 0x0102, kRsaPkcs1Sha256 = 0x0103,
                          kRsaPkcs1Sha512 = 0x0104, kEcdsaSha256 = 0x0201, kEcdsaSha512 = 0x0202,
                          kDsaSha256 = 0x0301;

struct Digest {
  zip::Directory Inz;     // DirLoc = the input's central-directory offset
  const EVP_MD* Hash = nullptr;
  std::string Value;      // the content digest
  int64_t SigLoc = 0;     // just after the last entry: where the signing block goes
};

// The chunked digest: 1 MiB chunks, each over 0xA5, its length (u32 LE) and its bytes; the top-level digest
// over 0x5A, the chunk count (u32 LE) and the chunk digests. Each section ends with EndSection.
class MerkleHasher : public zip::Writer {
 public:
  explicit MerkleHasher(const EVP_MD* md);
  ~MerkleHasher() override;
  MerkleHasher(const MerkleHasher&) = delete;
  MerkleHasher& operator=(const MerkleHasher&) = delete;

  Status Write(zip::Bytes data) override;
  Status EndSection();
  Result<std::string> Top();
  uint32_t Count() const { return count_; }

 private:
  Status Block(zip::Bytes chunk);
  const EVP_MD* md_;
  EVP_MD_CTX* ctx_;
  std::string buf_;
  size_t n_ = 0;
  std::string blocks_;
  uint32_t count_ = 0;
};

// SHA-256 and SHA-512 are the scheme's content digests; other hash functions fail with a clear error.
Status CheckHash(const EVP_MD* md);

// Reads the ZIP-as-tar stream and returns the v2 content digest with `md`.
Result<Digest> DigestApkStream(std::shared_ptr<zip::Reader> source, const EVP_MD* md);

// One v2 signer as the block carries it.
struct V2Signer {
  std::string signed_data;                                 // the bytes the signatures cover
  std::vector<std::pair<uint32_t, std::string>> digests;   // algorithm, content digest
  std::vector<std::string> certificates;                   // DER, the signer's first
  std::vector<std::pair<uint32_t, std::string>> signatures;
  std::string public_key;                                  // SubjectPublicKeyInfo DER
};

// Parses an APK Signing Block (size, id-value pairs, size, magic); the v2 value's signers.
Result<std::vector<V2Signer>> ParseSigningBlock(std::string_view block);

struct BlockExpectations {
  std::string content_digest;  // what we computed
  const EVP_MD* md = nullptr;  // with this hash function
  std::string cert_hash;       // the user's comma-separated thumbprints; empty = any
};

struct VerifiedBlock {
  std::string signer_cert;  // DER
  std::string signer_sha1;  // lower-case hex
  uint32_t algorithm = 0;
};

// Checks a block a server returned before it goes into an APK: it parses, holds exactly one v2 signer and
// nothing but padding besides; the signer's certificate carries the signer's public key, each of its
// signatures verifies over its signed data, it lists the same algorithms for digests and signatures, and
// its digest for our hash function is the one we computed; the certificate is one the user asked for.
Result<VerifiedBlock> VerifySigningBlock(std::string_view block, const BlockExpectations& want);

// The scheme's algorithm for a key and a content digest (RSA PKCS#1 v1.5 or ECDSA), or 0.
uint32_t AlgorithmFor(EVP_PKEY* key, const EVP_MD* md);

// A block with one v2 signer: `key` signs the signed data holding `content_digest`; the signer's public key
// is `cert`'s. The signed data lists `cert` alone, or `certs` (DER) when given.
Result<std::string> BuildSigningBlock(EVP_PKEY* key, X509* cert, const EVP_MD* md, std::string_view content_digest,
                                      const std::vector<std::string>* certs = nullptr);

// The patches that put `block` at SigLoc (replacing an earlier block) and rewrite the end records.
Result<binpatch::PatchSet> PlaceSigningBlock(Digest& d, std::string block);

}  // namespace common::apk

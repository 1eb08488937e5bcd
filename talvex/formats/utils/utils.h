#pragma once
// Small operations shared by the signing pipeline, the Mach-O signer and the timestamp code.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace talvex::utils {

using ByteSpan = std::span<const uint8_t>;

// The digest of a name, in any letter case: "sha1", "sha2"/"sha256", "sha384", "sha512".
// Anything else fails with "不支持的算法: <lower-cased name>".
common::Result<const EVP_MD*> GetCryptoHash(std::string_view name);

// SHA-1 as 40 lower-case hexadecimal digits.
std::string HashStr(ByteSpan data);

// ---- one-pass copy into several writers ----

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes; 0 means the end of input.
  virtual common::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // For a reader that ends after a known count of bytes: that count.
  virtual std::optional<uint64_t> Remaining() const { return std::nullopt; }
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes bytes; returns how many were taken (fewer than given only together with a reason, or as a short write).
  virtual common::Result<size_t> Write(ByteSpan data) = 0;
};

// Reads a file descriptor from its current position (not owned).
class FdReader : public Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  int fd_;
};

// At most `n` bytes of another reader.
class LimitedReader : public Reader {
 public:
  LimitedReader(Reader& r, uint64_t n) : r_(r), n_(n) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override;
  std::optional<uint64_t> Remaining() const override { return n_; }

 private:
  Reader& r_;
  uint64_t n_;
};

// A running digest as a writer.
class DigestWriter : public Writer {
 public:
  explicit DigestWriter(const EVP_MD* md);
  common::Result<size_t> Write(ByteSpan data) override;
  std::vector<uint8_t> Sum();  // the digest of everything written so far

 private:
  std::shared_ptr<EVP_MD_CTX> ctx_;
};

// Copies `r` to every writer in one pass through a 32 KiB buffer (smaller, at least 1 byte, for a limited
// reader with less left). Returns the bytes written summed over all writers: N input bytes into two
// writers gives 2N. On failure the error carries the total so far in `written` when given.
common::Result<uint64_t> CopyArrayBuffer(std::span<Writer* const> writers, Reader& r, uint64_t* written = nullptr);

// The part of an error text after its last ":", and of that the part after the last "desc =" when there is
// one. Blanks are kept. No error gives "".
std::string GetLastedErr(const common::Error* err);
std::string GetLastedErr(std::string_view text);

// ---- certificates ----

// The bytes of every PEM block of type exactly "CERTIFICATE", in order.
std::vector<std::vector<uint8_t>> CertPemToDer(std::string_view pem);

struct IssuerCert {
  std::vector<uint8_t> key_id;  // subject key identifier of the first certificate of `pem`
  std::string pem;              // the CA certificate, then any further ones; no line feed at the end
};

// The built-in table of issuing CAs that FixCertChain adds.
const std::vector<IssuerCert>& IssuerCerts();
// Builds a table row from a PEM text; the key identifier is read from its first certificate.
common::Result<IssuerCert> MakeIssuerCert(std::string pem);

// `pem` with the PEM of the first table row whose key identifier equals the authority key identifier of
// the first certificate appended after a line feed. Never fails: unusable input comes back unchanged.
std::string FixCertChain(std::string_view pem);
std::string FixCertChain(std::string_view pem, const std::vector<IssuerCert>& table);

}  // namespace talvex::utils

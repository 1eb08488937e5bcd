/*
 * Looks up digests, streams bytes to several writers at once and completes certificate chains.
 * CopyArrayBuffer pulls chunks from a Reader and hands them to the writers in turn, so one pass
 * over the input can feed a DigestWriter and an output together. FixCertChain takes the authority
 * key identifier of the first PEM block and seeks an equal key_id in a table that IssuerCerts
 * builds once through MakeIssuerCert. Both certificate paths split their text with PemBlocks.
 */
#include "talvex/formats/utils/utils.h"
#include "common/strings.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>

#include <spdlog/spdlog.h>

#include "talvex/formats/utils/issuer_certs.h"

namespace talvex::utils {

using common::Result;

Result<const EVP_MD*> GetCryptoHash(std::string_view name) {
  std::string lower = common::AsciiLower(name);
  if (lower == "sha1") return EVP_sha1();
  if (lower == "sha2" || lower == "sha256") return EVP_sha256();
  if (lower == "sha384") return EVP_sha384();
  if (lower == "sha512") return EVP_sha512();
  return common::Fail("不支持的算法: " + lower);
}

std::string HashStr(ByteSpan data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha1(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // High nibble first: the byte 0xA3 gives 'a' from 0xA3 >> 4 = 10, then '3' from 0xA3 & 15 = 3.
    out.push_back(hex[md[i] >> 4]);
    out.push_back(hex[md[i] & 15]);
  }
  return out;
}

Result<size_t> FdReader::Read(std::span<uint8_t> buf) {
  for (;;) {
    ssize_t k = ::read(fd_, buf.data(), buf.size());
    if (k >= 0) return static_cast<size_t>(k);
    // A signal that arrives before data is no failure, so the read is tried again; other errors
    // end it.
    if (errno != EINTR) return std::unexpected(common::SysError("read", errno));
  }
}

Result<size_t> LimitedReader::Read(std::span<uint8_t> buf) {
  if (n_ == 0) return 0;
  // Cutting the buffer keeps the source from being read past the limit: with 100 bytes left and a
  // 32768-byte buffer, 100 are asked for. A short read lowers n_ by what came, leaving the rest
  // for the next call.
  if (buf.size() > n_) buf = buf.first(static_cast<size_t>(n_));
  auto k = r_.Read(buf);
  if (k) n_ -= *k;
  return k;
}

DigestWriter::DigestWriter(const EVP_MD* md) : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  EVP_DigestInit_ex(ctx_.get(), md, nullptr);
}

Result<size_t> DigestWriter::Write(ByteSpan data) {
  if (EVP_DigestUpdate(ctx_.get(), data.data(), data.size()) != 1) return common::Fail("digest update failed");
  return data.size();
}

// Finishes a copy of the context, because finalizing ends a digest. The running one stays open, so
// Write can go on afterwards and Sum can be called again.
std::vector<uint8_t> DigestWriter::Sum() {
  std::shared_ptr<EVP_MD_CTX> copy(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_MD_CTX_copy_ex(copy.get(), ctx_.get());
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_DigestFinal_ex(copy.get(), out.data(), &len);
  out.resize(len);
  return out;
}

Result<uint64_t> CopyArrayBuffer(std::span<Writer* const> writers, Reader& r, uint64_t* written) {
  size_t size = 32768;
  // A limit of 1000 gives a 1000-byte buffer. With nothing left it is still one byte, since a read
  // into an empty buffer gives 0 whatever the source holds.
  if (auto rem = r.Remaining(); rem && *rem < size) size = std::max<size_t>(1, static_cast<size_t>(*rem));
  std::vector<uint8_t> buf(size);
  uint64_t total = 0;
  // Stores the running total before the error goes out. It includes what earlier writers took of
  // the current chunk, so they can be ahead of the one that failed.
  auto fail = [&](const common::Error& e) -> Result<uint64_t> {
    if (written) *written = total;
    return std::unexpected(e);
  };
  for (;;) {
    auto n = r.Read(buf);
    if (!n) return fail(n.error());
    if (*n == 0) break;
    ByteSpan chunk(buf.data(), *n);
    for (Writer* w : writers) {
      auto k = w->Write(chunk);
      if (!k) return fail(k.error());
      total += *k;
      if (*k < chunk.size()) return fail(common::Error("short write"));
    }
  }
  if (written) *written = total;
  return total;
}

// "rpc error: code = 3 desc = bad key" is first cut to " code = 3 desc = bad key", then to " bad
// key". The colon cut comes first, so "desc = a: b" gives " b".
std::string GetLastedErr(std::string_view text) {
  size_t colon = text.rfind(':');
  std::string_view last = colon == std::string_view::npos ? text : text.substr(colon + 1);
  size_t desc = last.rfind("desc =");
  if (desc != std::string_view::npos) last = last.substr(desc + 6);
  return std::string(last);
}

std::string GetLastedErr(const common::Error* err) { return err ? GetLastedErr(err->Message()) : std::string(); }

namespace {

struct PemBlock {
  std::string type;
  std::vector<uint8_t> bytes;
};

// PEM blocks of the text in order; a damaged block is skipped.
std::vector<PemBlock> PemBlocks(std::string_view text) {
  std::vector<PemBlock> out;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())), BIO_free);
  if (!bio) return out;
  for (;;) {
    char* name = nullptr;
    char* header = nullptr;
    unsigned char* data = nullptr;
    long len = 0;
    if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
      unsigned long e = ERR_peek_last_error();
      ERR_clear_error();
      // "No start line" means that no further block follows. Another error concerns one damaged
      // block, and reading resumes behind it unless the text is used up. The queue is cleared
      // either way, so later OpenSSL calls do not see these errors.
      if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) break;
      if (BIO_eof(bio.get())) break;
      continue;
    }
    out.push_back({name, std::vector<uint8_t>(data, data + len)});
    OPENSSL_free(name);
    OPENSSL_free(header);
    OPENSSL_free(data);
  }
  return out;
}

std::vector<uint8_t> KeyIdOf(X509* cert, bool authority) {
  const ASN1_OCTET_STRING* id = authority ? X509_get0_authority_key_id(cert) : X509_get0_subject_key_id(cert);
  if (!id) return {};
  return std::vector<uint8_t>(ASN1_STRING_get0_data(id), ASN1_STRING_get0_data(id) + ASN1_STRING_length(id));
}

}  // namespace

std::vector<std::vector<uint8_t>> CertPemToDer(std::string_view pem) {
  std::vector<std::vector<uint8_t>> out;
  for (auto& b : PemBlocks(pem)) {
    if (b.type == "CERTIFICATE") out.push_back(std::move(b.bytes));
  }
  return out;
}

Result<IssuerCert> MakeIssuerCert(std::string pem) {
  auto ders = CertPemToDer(pem);
  if (ders.empty()) return common::Fail("no certificate in the issuer PEM");
  const unsigned char* p = ders[0].data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(ders[0].size())), X509_free);
  if (!cert) return common::Fail("issuer certificate does not parse");
  auto id = KeyIdOf(cert.get(), false);
  if (id.empty()) return common::Fail("issuer certificate has no subject key identifier");
  while (!pem.empty() && (pem.back() == '\n' || pem.back() == '\r')) pem.pop_back();
  return IssuerCert{std::move(id), std::move(pem)};
}

const std::vector<IssuerCert>& IssuerCerts() {
  // Built on the first call and shared afterwards. A row that fails to parse is logged and left
  // out; the others still count.
  static const std::vector<IssuerCert> table = [] {
    std::vector<IssuerCert> t;
    for (std::string_view pem : kIssuerCertPems) {
      auto row = MakeIssuerCert(std::string(pem));
      if (row) t.push_back(std::move(*row));
      else spdlog::error("built-in issuer certificate: {}", row.error().Message());
    }
    return t;
  }();
  return table;
}

std::string FixCertChain(std::string_view pem, const std::vector<IssuerCert>& table) {
  // The first block is tried as a certificate whatever its type, so a text that starts with a
  // private key comes back unchanged.
  auto blocks = PemBlocks(pem);
  if (blocks.empty()) return std::string(pem);
  const unsigned char* p = blocks[0].bytes.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(
      d2i_X509(nullptr, &p, static_cast<long>(blocks[0].bytes.size())), X509_free);
  // d2i_X509 moves p past what it parsed, so p must land on the end of the block. Leftover bytes
  // queue no OpenSSL error, which is when the preset "trailing data" is logged.
  if (!cert || p != blocks[0].bytes.data() + blocks[0].bytes.size()) {
    unsigned long e = ERR_peek_last_error();
    ERR_clear_error();
    char why[256] = "trailing data";
    if (e) ERR_error_string_n(e, why, sizeof why);
    spdlog::error("parse cert error:{}", why);
    return std::string(pem);
  }
  auto aki = KeyIdOf(cert.get(), true);
  if (aki.empty()) return std::string(pem);
  for (const auto& row : table) {
    if (row.key_id == aki) {
      spdlog::debug("add ca cert.");
      return std::string(pem) + "\n" + row.pem;
    }
  }
  return std::string(pem);
}

std::string FixCertChain(std::string_view pem) { return FixCertChain(pem, IssuerCerts()); }

}  // namespace talvex::utils

/*
 * Computes the content digest of an APK, builds or checks the v2 signing block around it, and
 * works out the patches that put the block into the archive. DigestApkStream feeds MerkleHasher
 * the entries, the central directory and the end record as separate sections, and notes in Digest
 * where the entries end. BuildSigningBlock signs that digest, and VerifySigningBlock can check the
 * block against it. PlaceSigningBlock goes last, because it moves the directory offset held in the
 * Digest.
 */
#include "common/zip/apk.h"

#include <openssl/rsa.h>

#include <algorithm>
#include <cstring>
#include <optional>

#include "common/cms_reply.h"
#include "common/hex.h"
#include "common/zip/tarzip.h"

namespace common::apk {

namespace {

// Deleters for the OpenSSL objects held in unique_ptr here, so early returns release them.
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};

// Least significant byte first: 0x0102 is written as 02 01 00 00.
void PutLe32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
void PutLe64(std::string& s, uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
}
// The length counts the value and not its own four bytes: "abc" becomes 03 00 00 00 and the three
// letters. Applied twice, it makes a list of one element, which BuildSigningBlock relies on. The
// value must be shorter than 4 GiB to fit the prefix.
std::string Prefixed(std::string_view v) {
  std::string s;
  PutLe32(s, static_cast<uint32_t>(v.size()));
  s.append(v);
  return s;
}

// A cursor over length-prefixed little-endian fields; every read is bounded by what is left.
class Cursor {
 public:
  // Holds a view and copies nothing, so the bytes behind it must outlive the cursor and the views
  // it returns.
  explicit Cursor(std::string_view d) : d_(d) {}
  bool Empty() const { return d_.empty(); }
  Result<uint32_t> U32() {
    if (d_.size() < 4) return Fail("APK signing block: truncated field");
    uint32_t v = 0;
    // Starts from the last byte because the field is little-endian: 04 01 00 00 gives 0x0104.
    for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<uint8_t>(d_[static_cast<size_t>(i)]);
    d_.remove_prefix(4);
    return v;
  }
  // The low half comes first. If the high half is missing, the low one is already consumed, so a
  // caller has to give up on the cursor after an error.
  Result<uint64_t> U64() {
    auto lo = U32();
    if (!lo) return std::unexpected(lo.error());
    auto hi = U32();
    if (!hi) return std::unexpected(hi.error());
    return uint64_t{*lo} | uint64_t{*hi} << 32;
  }
  Result<std::string_view> Take(uint64_t n) {
    // n is compared with what is left and not added to an offset, so a huge length from the block
    // cannot wrap around.
    if (n > d_.size()) return Fail("APK signing block: a field runs past its container");
    auto v = d_.substr(0, n);
    d_.remove_prefix(n);
    return v;
  }
  Result<std::string_view> Prefixed() {
    auto n = U32();
    if (!n) return std::unexpected(n.error());
    return Take(*n);
  }

 private:
  std::string_view d_;
};

// A digest or signature record: algorithm id and a length-prefixed value, nothing after it.
std::optional<std::pair<uint32_t, std::string>> AlgoAndValue(std::string_view rec) {
  Cursor r(rec);
  auto algo = r.U32();
  if (!algo) return std::nullopt;
  auto value = r.Prefixed();
  if (!value || !r.Empty()) return std::nullopt;
  // Copies the value, so the record does not depend on the block it was read from.
  return std::make_pair(*algo, std::string(*value));
}

// Which content digest an algorithm uses: SHA-256 or SHA-512 (NID), or 0 for an unknown algorithm.
int ContentDigestOf(uint32_t algo) {
  // AlgorithmFor does not produce the PSS and DSA ids; they are listed because a block to be
  // verified may use them.
  switch (algo) {
    case kRsaPssSha256:
    case kRsaPkcs1Sha256:
    case kEcdsaSha256:
    case kDsaSha256:
      return NID_sha256;
    case kRsaPssSha512:
    case kRsaPkcs1Sha512:
    case kEcdsaSha512:
      return NID_sha512;
    default:
      return 0;
  }
}

Status VerifySignature(EVP_PKEY* key, uint32_t algo, std::string_view data, std::string_view sig) {
  // An unknown id also lands on SHA-256 here, but the test below refuses it before md is used.
  const EVP_MD* md = ContentDigestOf(algo) == NID_sha512 ? EVP_sha512() : EVP_sha256();
  // The algorithm id comes from the block, so it has to fit the type of the key before anything is
  // verified with it.
  const int type = EVP_PKEY_get_base_id(key);
  const bool rsa = algo == kRsaPssSha256 || algo == kRsaPssSha512 || algo == kRsaPkcs1Sha256 || algo == kRsaPkcs1Sha512;
  const bool ec = algo == kEcdsaSha256 || algo == kEcdsaSha512;
  const bool dsa = algo == kDsaSha256;
  if ((rsa && type != EVP_PKEY_RSA) || (ec && type != EVP_PKEY_EC) || (dsa && type != EVP_PKEY_DSA) || (!rsa && !ec && !dsa))
    return Failf("APK signing block: algorithm {:#06x} does not fit the signer's key", algo);
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  // Belongs to ctx, which frees it.
  EVP_PKEY_CTX* pctx = nullptr;
  if (!ctx || EVP_DigestVerifyInit(ctx.get(), &pctx, md, nullptr, key) != 1) return Fail("APK signing block: cannot verify");
  // RSA keys default to PKCS#1 v1.5 padding, so PSS has to be asked for, and before its salt
  // length, which OpenSSL takes just in PSS mode. The salt is as long as the digest: 32 or 64
  // bytes.
  if (algo == kRsaPssSha256 || algo == kRsaPssSha512) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, EVP_MD_get_size(md)) != 1 || EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, md) != 1)
      return Fail("APK signing block: cannot verify");
  }
  // EVP_DigestVerify gives 0 for a wrong signature and may give a negative value for other errors,
  // so anything but 1 is refused.
  if (EVP_DigestVerify(ctx.get(), reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                       reinterpret_cast<const unsigned char*>(data.data()), data.size()) != 1)
    return Fail("APK signing block: the signer's signature does not verify over its signed data");
  return {};
}

std::string Sha1Hex(std::string_view der) {
  // SHA-1 serves here to name a certificate for ThumbprintListed and for messages; the signature
  // check does not use it.
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(der.data(), der.size(), out, &n, EVP_sha1(), nullptr);
  return HexLower(std::string_view(reinterpret_cast<char*>(out), n));
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------
// The content digest.

MerkleHasher::MerkleHasher(const EVP_MD* md) : md_(md), ctx_(EVP_MD_CTX_new()), buf_(kChunkSize, '\0') {}
// ctx_ is a plain pointer owned by the hasher and reused for all its digests.
MerkleHasher::~MerkleHasher() { EVP_MD_CTX_free(ctx_); }

// Hashes one chunk behind the byte 0xa5 and its length, and appends the digest to blocks_. A
// 300-byte chunk gets the prefix a5 2c 01 00 00. The different first byte in Top keeps a chunk
// from being taken for the list of digests.
Status MerkleHasher::Block(zip::Bytes chunk) {
  unsigned char prefix[5] = {0xa5, static_cast<unsigned char>(chunk.size()), static_cast<unsigned char>(chunk.size() >> 8),
                             static_cast<unsigned char>(chunk.size() >> 16), static_cast<unsigned char>(chunk.size() >> 24)};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (!ctx_ || EVP_DigestInit_ex(ctx_, md_, nullptr) != 1 || EVP_DigestUpdate(ctx_, prefix, sizeof prefix) != 1 ||
      EVP_DigestUpdate(ctx_, chunk.data(), chunk.size()) != 1 || EVP_DigestFinal_ex(ctx_, out, &n) != 1)
    return Fail("digest failed");
  blocks_.append(reinterpret_cast<char*>(out), n);
  ++count_;
  return {};
}

// Cuts the stream into chunks of kChunkSize however the caller splits its writes: it completes a
// buffered chunk, hashes whole chunks straight from the input, and buffers the rest. With 10 bytes
// buffered, a write of kChunkSize + 5 completes one chunk and leaves 15. On success n_ is below
// kChunkSize.
Status MerkleHasher::Write(zip::Bytes b) {
  if (n_ > 0 && n_ + b.size() >= kChunkSize) {
    size_t take = kChunkSize - n_;
    std::memcpy(buf_.data() + n_, b.data(), take);
    if (auto s = Block(zip::AsBytes(buf_)); !s) return s;
    n_ = 0;
    b = b.subspan(take);
  }
  while (b.size() >= kChunkSize) {
    if (auto s = Block(b.first(kChunkSize)); !s) return s;
    b = b.subspan(kChunkSize);
  }
  // Fits, because either nothing is buffered and b is shorter than a chunk, or both together are.
  std::memcpy(buf_.data() + n_, b.data(), b.size());
  n_ += b.size();
  return {};
}

// Hashes the short last chunk, so no chunk spans two sections. A section that is empty or ends
// exactly on a chunk boundary adds nothing here.
Status MerkleHasher::EndSection() {
  if (n_ == 0) return {};
  auto s = Block(zip::Bytes(reinterpret_cast<const uint8_t*>(buf_.data()), n_));
  n_ = 0;
  return s;
}

// Closes the open section, then hashes 0x5a, the chunk count and the chunk digests in the order
// they were written. Three SHA-256 chunks give the prefix 5a 03 00 00 00 followed by 96 bytes.
Result<std::string> MerkleHasher::Top() {
  if (auto s = EndSection(); !s) return std::unexpected(s.error());
  unsigned char prefix[5] = {0x5a, static_cast<unsigned char>(count_), static_cast<unsigned char>(count_ >> 8),
                             static_cast<unsigned char>(count_ >> 16), static_cast<unsigned char>(count_ >> 24)};
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  if (EVP_DigestInit_ex(ctx_, md_, nullptr) != 1 || EVP_DigestUpdate(ctx_, prefix, sizeof prefix) != 1 ||
      EVP_DigestUpdate(ctx_, blocks_.data(), blocks_.size()) != 1 || EVP_DigestFinal_ex(ctx_, out, &n) != 1)
    return Fail("digest failed");
  return std::string(reinterpret_cast<char*>(out), n);
}

Status CheckHash(const EVP_MD* md) {
  // A null md is refused as well, so later code can use the digest without testing it again.
  if (md && (EVP_MD_get_type(md) == NID_sha256 || EVP_MD_get_type(md) == NID_sha512)) return {};
  return Failf("APK signature scheme v2 has no algorithm for {}: use sha256 or sha512",
               md ? EVP_MD_get0_name(md) : "this hash");
}

// pos follows the end of the last entry read, and the bytes from the start of the archive up to it
// form the first section. The result keeps the parsed directory, which PlaceSigningBlock needs.
Result<Digest> DigestApkStream(std::shared_ptr<zip::Reader> source, const EVP_MD* md) {
  if (auto s = CheckHash(md); !s) return std::unexpected(s.error());
  auto dir = zip::ReadZipTar(std::move(source));
  if (!dir) return std::unexpected(dir.error());
  MerkleHasher h(md);
  const uint64_t dir_loc = static_cast<uint64_t>(dir->DirLoc);
  uint64_t pos = 0;
  std::vector<uint8_t> buf;
  for (zip::File& f : dir->Files) {
    if (auto s = zip::CheckStart(f, pos); !s) return std::unexpected(s.error());
    // Bytes between entries stay in the APK before the signing block, so they are digested too.
    if (f.Offset > pos) buf.resize(static_cast<size_t>(std::min<uint64_t>(f.Offset - pos, 1u << 20)));
    // Reads the gap in pieces of at most 1 MiB, which bounds the memory: a gap of 2.5 MiB takes
    // three rounds.
    while (pos < f.Offset) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(f.Offset - pos, buf.size()));
      if (auto s = zip::ReadFullAt(*dir->r, pos, std::span<uint8_t>(buf.data(), n)); !s) return std::unexpected(s.error());
      if (auto s = h.Write(zip::Bytes(buf.data(), n)); !s) return std::unexpected(s.error());
      pos += n;
    }
    // The hasher is the sink for the entry's bytes, so they are digested as they are read.
    if (auto n = f.Dump(h); !n) return std::unexpected(n.error());
    auto end = zip::CheckEnd(f, dir_loc);
    if (!end) return std::unexpected(end.error());
    pos = *end;
  }
  // The end of the last entry, which can lie before the directory. Bytes between the two, such as
  // an earlier signing block, are not digested, and PlaceSigningBlock replaces them.
  const int64_t sig = static_cast<int64_t>(pos);
  if (auto s = h.EndSection(); !s) return std::unexpected(s.error());
  const int64_t saved = dir->DirLoc;
  // The v2 scheme digests the end record as if the directory began where the signing block goes.
  // With entries ending at 5000 and the directory at 9096, the digested record says 5000. The real
  // offset is put back below, before a write error is returned.
  dir->DirLoc = sig;
  // The plain end record written below has 32 bits for this offset.
  if (static_cast<uint64_t>(sig) > zip::kMax32) return Fail("ZIP64 is not yet supported");
  zip::StringWriter cd, end;
  auto st = dir->WriteDirectory(cd, end, zip::Zip64::kNever);
  dir->DirLoc = saved;
  if (!st) return std::unexpected(st.error());
  if (auto s = h.Write(zip::AsBytes(cd.out)); !s) return std::unexpected(s.error());
  // Keeps the directory and the end record in separate chunks; Top closes the last section.
  if (auto s = h.EndSection(); !s) return std::unexpected(s.error());
  if (auto s = h.Write(zip::AsBytes(end.out)); !s) return std::unexpected(s.error());
  auto top = h.Top();
  if (!top) return std::unexpected(top.error());
  Digest d;
  d.Inz = std::move(*dir);
  d.Hash = md;
  d.Value = std::move(*top);
  d.SigLoc = sig;
  return d;
}

// ---------------------------------------------------------------------------------------------------------
// The signing block.

Result<std::vector<V2Signer>> ParseSigningBlock(std::string_view block) {
  // Leaves out the string's terminating zero. The block is laid out as size, pairs, size, magic.
  constexpr size_t kMagicLen = sizeof kBlockMagic - 1;
  if (block.size() < 8 + 8 + kMagicLen) return Fail("APK signing block: too short");
  if (block.substr(block.size() - kMagicLen) != std::string_view(kBlockMagic, kMagicLen))
    return Fail("APK signing block: magic not found");
  Cursor head(block.substr(0, 8)), foot(block.substr(block.size() - kMagicLen - 8, 8));
  auto size1 = head.U64();
  auto size2 = foot.U64();
  // Both fields count all but the first eight bytes, so a block of 4096 bytes must say 4088 twice.
  if (!size1 || !size2 || *size1 != *size2 || *size1 != block.size() - 8)
    return Fail("APK signing block: its size fields do not match its length");
  Cursor pairs(block.substr(8, block.size() - 8 - 8 - kMagicLen));
  std::optional<std::string_view> v2;
  while (!pairs.Empty()) {
    auto len = pairs.U64();
    if (!len) return std::unexpected(len.error());
    if (*len < 4) return Fail("APK signing block: a pair is shorter than its id");
    auto pair = pairs.Take(*len);
    if (!pair) return std::unexpected(pair.error());
    Cursor p(*pair);
    // Cannot fail, because pairs shorter than four bytes were refused above.
    const uint32_t id = *p.U32();
    if (id == kV2BlockId) {
      // With two v2 blocks, readers could differ on which one counts, so neither is taken.
      if (v2) return Fail("APK signing block: two v2 signature blocks");
      v2 = pair->substr(4);
    } else if (id != kPaddingBlockId) {
      return Failf("APK signing block: unexpected block {:#010x} (only a v2 signature is accepted)", id);
    }
  }
  if (!v2) return Fail("APK signing block: no v2 signature");
  Cursor outer(*v2);
  auto signers_bytes = outer.Prefixed();
  if (!signers_bytes || !outer.Empty()) return Fail("APK signing block: malformed v2 signer list");
  Cursor signers(*signers_bytes);
  std::vector<V2Signer> out;
  while (!signers.Empty()) {
    auto sb = signers.Prefixed();
    if (!sb) return std::unexpected(sb.error());
    Cursor s(*sb);
    V2Signer v;
    // A failed read hands its error on to the next variable and stops further reading, so the one
    // test of pk covers all three. The lists inside the signed data are read the same way.
    auto sd = s.Prefixed();
    auto sigs = sd ? s.Prefixed() : sd;
    auto pk = sigs ? s.Prefixed() : sigs;
    if (!pk) return std::unexpected(pk.error());
    if (!s.Empty()) return Fail("APK signing block: bytes after a signer's public key");
    // Kept exactly as read and without its length prefix, because the signature covers these
    // bytes.
    v.signed_data.assign(*sd);
    v.public_key.assign(*pk);
    Cursor sdc(*sd);
    auto digests = sdc.Prefixed();
    auto certs = digests ? sdc.Prefixed() : digests;
    auto attrs = certs ? sdc.Prefixed() : certs;
    if (!attrs) return std::unexpected(attrs.error());
    // Empty lists are accepted here; VerifySigningBlock refuses a signer without certificates or
    // signatures.
    for (Cursor c(*digests); !c.Empty();) {
      auto rec = c.Prefixed();
      if (!rec) return std::unexpected(rec.error());
      auto parsed = AlgoAndValue(*rec);
      if (!parsed) return Fail("APK signing block: malformed digest record");
      v.digests.push_back(std::move(*parsed));
    }
    for (Cursor c(*certs); !c.Empty();) {
      auto cert = c.Prefixed();
      if (!cert) return std::unexpected(cert.error());
      v.certificates.emplace_back(*cert);
    }
    for (Cursor c(*sigs); !c.Empty();) {
      auto rec = c.Prefixed();
      if (!rec) return std::unexpected(rec.error());
      auto parsed = AlgoAndValue(*rec);
      if (!parsed) return Fail("APK signing block: malformed signature record");
      v.signatures.push_back(std::move(*parsed));
    }
    out.push_back(std::move(v));
  }
  return out;
}

// Goes from the certificate to the key, from the key to the signatures, and from the signed data
// to the content digest, so the digest is compared after the data holding it has been verified.
Result<VerifiedBlock> VerifySigningBlock(std::string_view block, const BlockExpectations& want) {
  auto signers = ParseSigningBlock(block);
  if (!signers) return std::unexpected(signers.error());
  if (signers->size() != 1) return Failf("APK signing block: {} signers, expected one", signers->size());
  const V2Signer& s = signers->front();
  if (s.certificates.empty()) return Fail("APK signing block: the signer carries no certificate");
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.certificates.front().data());
  std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &p, static_cast<long>(s.certificates.front().size())));
  // d2i_X509 leaves p behind what it read, so bytes after the certificate are refused too.
  if (!cert || p != reinterpret_cast<const unsigned char*>(s.certificates.front().data()) + s.certificates.front().size())
    return Fail("APK signing block: the signer's certificate does not parse");
  p = reinterpret_cast<const unsigned char*>(s.public_key.data());
  std::unique_ptr<EVP_PKEY, PkeyFree> key(d2i_PUBKEY(nullptr, &p, static_cast<long>(s.public_key.size())));
  if (!key) return Fail("APK signing block: the signer's public key does not parse");
  // The signatures are checked with the separate public key field; without this match, signer_cert
  // could name a certificate whose key signed nothing.
  if (EVP_PKEY_eq(key.get(), X509_get0_pubkey(cert.get())) != 1)
    return Fail("APK signing block: the signer's public key is not its certificate's");
  if (s.signatures.empty()) return Fail("APK signing block: the signer has no signature");
  std::vector<uint32_t> sig_algos, digest_algos;
  for (const auto& [algo, sig] : s.signatures) {
    if (ContentDigestOf(algo) == 0) return Failf("APK signing block: unknown signature algorithm {:#06x}", algo);
    // A single bad signature fails the block, even when others verify.
    if (auto v = VerifySignature(key.get(), algo, s.signed_data, sig); !v) return std::unexpected(v.error());
    sig_algos.push_back(algo);
  }
  for (const auto& d : s.digests) digest_algos.push_back(d.first);
  std::sort(sig_algos.begin(), sig_algos.end());
  std::sort(digest_algos.begin(), digest_algos.end());
  // Sorted first, so the order of records does not matter. Digests for both kRsaPkcs1Sha256 and
  // kRsaPkcs1Sha512 with a signature for just the first are refused, which exposes a removed
  // signature.
  if (sig_algos != digest_algos) return Fail("APK signing block: its digests and signatures name different algorithms");
  // A null md gives 0, which matches no digest, because the ids left at this point are all known;
  // the call then ends in the "no digest" error.
  const int want_nid = want.md ? EVP_MD_get_type(want.md) : 0;
  VerifiedBlock out;
  bool ours = false;
  for (const auto& [algo, value] : s.digests) {
    // want holds a value for one hash, so digests made with the other are passed over. If two
    // records use our hash, both must match and the last sets out.algorithm.
    if (ContentDigestOf(algo) != want_nid) continue;
    if (value != want.content_digest) return Fail("APK signing block: it signs a content digest other than ours");
    ours = true;
    out.algorithm = algo;
  }
  if (!ours) return Fail("APK signing block: it holds no digest with the hash function we asked for");
  out.signer_cert = s.certificates.front();
  out.signer_sha1 = Sha1Hex(out.signer_cert);
  // An empty cert_hash accepts a signer with any certificate.
  if (!want.cert_hash.empty() && !cms::ThumbprintListed(want.cert_hash, out.signer_sha1))
    return Failf("APK signing block: signed with certificate {}, which was not asked for", out.signer_sha1);
  return out;
}

// RSA keys get the PKCS#1 v1.5 ids. A null or other md, or another key type such as DSA, gives 0,
// which BuildSigningBlock reports as an error.
uint32_t AlgorithmFor(EVP_PKEY* key, const EVP_MD* md) {
  const bool sha512 = md && EVP_MD_get_type(md) == NID_sha512;
  const bool sha256 = md && EVP_MD_get_type(md) == NID_sha256;
  if (!sha256 && !sha512) return 0;
  switch (EVP_PKEY_get_base_id(key)) {
    case EVP_PKEY_RSA:
      return sha512 ? kRsaPkcs1Sha512 : kRsaPkcs1Sha256;
    case EVP_PKEY_EC:
      return sha512 ? kEcdsaSha512 : kEcdsaSha256;
    default:
      return 0;
  }
}

// Builds from the inside out, since each length prefix needs the finished bytes it covers. key
// must be the private key of cert: the signature comes from key and the public key field from
// cert, and VerifySigningBlock refuses a pair that does not match.
Result<std::string> BuildSigningBlock(EVP_PKEY* key, X509* cert, const EVP_MD* md, std::string_view content_digest,
                                      const std::vector<std::string>* certs) {
  const uint32_t algo = AlgorithmFor(key, md);
  if (algo == 0) return Fail("no APK signature algorithm for this key and hash");
  std::string digest_rec;
  PutLe32(digest_rec, algo);
  digest_rec += Prefixed(content_digest);
  unsigned char* der = nullptr;
  int der_len = i2d_X509(cert, &der);
  if (der_len <= 0) return Fail("cannot encode the certificate");
  std::string cert_der(reinterpret_cast<char*>(der), static_cast<size_t>(der_len));
  OPENSSL_free(der);
  std::string cert_list;
  // A given list replaces the default whole and cert is not added to it, so the signer's
  // certificate must stand first, where VerifySigningBlock looks for it.
  if (certs) {
    for (const auto& c : *certs) cert_list += Prefixed(c);
  } else {
    cert_list = Prefixed(cert_der);
  }
  // Digests, certificates and an empty attribute list, which is four zero bytes. A SHA-256 record
  // is 4 + 4 + 32 = 40 bytes, 44 as a list element, and 48 with the list's own prefix.
  const std::string signed_data =
      Prefixed(Prefixed(digest_rec)) + Prefixed(cert_list) + Prefixed(std::string_view());
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
  size_t sig_len = 0;
  const EVP_MD* sig_md = ContentDigestOf(algo) == NID_sha512 ? EVP_sha512() : EVP_sha256();
  // The call without a buffer asks for the largest possible signature size.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, sig_md, nullptr, key) != 1 ||
      EVP_DigestSign(ctx.get(), nullptr, &sig_len, reinterpret_cast<const unsigned char*>(signed_data.data()),
                     signed_data.size()) != 1)
    return Fail("cannot sign the APK signed data");
  std::string sig(sig_len, '\0');
  if (EVP_DigestSign(ctx.get(), reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                     reinterpret_cast<const unsigned char*>(signed_data.data()), signed_data.size()) != 1)
    return Fail("cannot sign the APK signed data");
  // An ECDSA signature varies in length and is often shorter than the size first reported; the
  // unused tail would otherwise become part of the record.
  sig.resize(sig_len);
  std::string sig_rec;
  PutLe32(sig_rec, algo);
  sig_rec += Prefixed(sig);
  // Must be reset: given a non-null pointer, i2d_PUBKEY would write to the memory just freed.
  der = nullptr;
  int pk_len = i2d_PUBKEY(X509_get0_pubkey(cert), &der);
  if (pk_len <= 0) return Fail("cannot encode the public key");
  std::string pk(reinterpret_cast<char*>(der), static_cast<size_t>(pk_len));
  OPENSSL_free(der);
  const std::string signer = Prefixed(signed_data) + Prefixed(Prefixed(sig_rec)) + Prefixed(pk);
  const std::string value = Prefixed(Prefixed(signer));
  std::string pair;
  // The pair's length counts its four-byte id but not the length field itself.
  PutLe64(pair, 4 + value.size());
  PutLe32(pair, kV2BlockId);
  pair += value;
  // Counts the pair, the second size field and the magic. The first size field is left out, so the
  // block is eight bytes longer than this number.
  const uint64_t size = pair.size() + 8 + (sizeof kBlockMagic - 1);
  std::string block;
  PutLe64(block, size);
  block += pair;
  PutLe64(block, size);
  block.append(kBlockMagic, sizeof kBlockMagic - 1);
  return block;
}

// Makes two patches, both with offsets in the archive as it stands. For SigLoc and directory at
// 5000, a block of 4096, a directory of 300 and a size of 5322, it inserts at 5000, sets DirLoc to
// 9096 and replaces 22 bytes at 5300.
Result<binpatch::PatchSet> PlaceSigningBlock(Digest& d, std::string block) {
  zip::Directory& dir = d.Inz;
  const int64_t old_dir = dir.DirLoc;
  // Keeps the length of the replaced range from going negative.
  if (d.SigLoc > old_dir) return Fail("the signing block's place lies past the central directory");
  binpatch::PatchSet ps;
  ps.Add(d.SigLoc, old_dir - d.SigLoc, std::move(block));
  // block has been moved away, so its size is read from the patch set.
  dir.DirLoc = d.SigLoc + static_cast<int64_t>(ps.Blobs.back()->size());
  zip::StringWriter cd, end;
  // cd is written just to learn the directory's length; `end` gets the new directory offset. After
  // success DirLoc keeps its new value, so the same Digest must not be placed twice.
  auto st = dir.WriteDirectory(cd, end, zip::Zip64::kNever);
  if (!st) {
    dir.DirLoc = old_dir;
    return std::unexpected(st.error());
  }
  // The central directory stays as it is; the end records after it are replaced whole.
  const int64_t old_end = old_dir + static_cast<int64_t>(cd.out.size());
  if (old_end > dir.Size) return Fail("the central directory is longer than the archive");
  ps.Add(old_end, dir.Size - old_end, std::move(end.out));
  return ps;
}

}  // namespace common::apk

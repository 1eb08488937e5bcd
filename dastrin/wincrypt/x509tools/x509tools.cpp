/*
 * Checks signatures over a digest that is already computed, with the scheme taken from two
 * algorithm identifiers. PkixVerify turns the digest OID into a Hash through HashOids and the
 * signature OID into a key type, and perhaps a hash, through sigAlgInfos. It then calls RsaVerify
 * or has OpenSSL check ECDSA, after the local readers have parsed the PSS parameters or the R and
 * S values. HashMd is the one bridge from Hash to OpenSSL's digests. The tables are constant, so
 * calls share no changing state here beyond OpenSSL's error queue.
 */
#include "dastrin/wincrypt/x509tools/x509tools.h"

#include <openssl/err.h>
#include <openssl/rsa.h>

#include <memory>

namespace x509tools {

namespace a = common::asn1;
using common::Fail;
using common::Failf;

// Read in both directions: PkixDigestToHash scans the OIDs, and UnmarshalRSAPSSParameters looks up
// by hash. kNone has no entry, so that lookup fails for it.
const std::map<Hash, Oid> HashOids = {
    {Hash::kMD5, Oid("1.2.840.113549.2.5")},      {Hash::kSHA1, Oid("1.3.14.3.2.26")},
    {Hash::kSHA224, Oid("2.16.840.1.101.3.4.2.4")}, {Hash::kSHA256, Oid("2.16.840.1.101.3.4.2.1")},
    {Hash::kSHA384, Oid("2.16.840.1.101.3.4.2.2")}, {Hash::kSHA512, Oid("2.16.840.1.101.3.4.2.3")},
};

const std::map<Hash, std::string> HashNames = {
    {Hash::kMD5, "MD5"},         {Hash::kSHA1, "SHA1"},       {Hash::kSHA224, "SHA-224"},
    {Hash::kSHA256, "SHA-256"}, {Hash::kSHA384, "SHA-384"}, {Hash::kSHA512, "SHA-512"},
};

const Oid OidMGF1("1.2.840.113549.1.1.8");
const Oid OidSignatureRSAPSS("1.2.840.113549.1.1.10");

using K = PublicKeyAlgorithm;
// A hash of kNone means the OID names only the key type and the digest identifier decides the
// hash. SHA-224 has no row of its own, so it can be used only through such rows. Two OIDs stand
// for RSA with SHA-1.
const std::vector<SigAlgInfo> sigAlgInfos = {
    {Oid("1.2.840.113549.1.1.1"), K::kRSA, Hash::kNone},      {Oid("1.2.840.113549.1.1.10"), K::kRSA, Hash::kNone},
    {Oid("1.2.840.10040.4.1"), K::kDSA, Hash::kNone},         {Oid("1.2.840.10045.2.1"), K::kECDSA, Hash::kNone},
    {Oid("1.2.840.113549.1.1.4"), K::kRSA, Hash::kMD5},       {Oid("1.2.840.113549.1.1.5"), K::kRSA, Hash::kSHA1},
    {Oid("1.3.14.3.2.29"), K::kRSA, Hash::kSHA1},             {Oid("1.2.840.113549.1.1.11"), K::kRSA, Hash::kSHA256},
    {Oid("1.2.840.113549.1.1.12"), K::kRSA, Hash::kSHA384},   {Oid("1.2.840.113549.1.1.13"), K::kRSA, Hash::kSHA512},
    {Oid("1.2.840.10040.4.3"), K::kDSA, Hash::kSHA1},         {Oid("2.16.840.1.101.3.4.3.2"), K::kDSA, Hash::kSHA256},
    {Oid("1.2.840.10045.4.1"), K::kECDSA, Hash::kSHA1},       {Oid("1.2.840.10045.4.3.2"), K::kECDSA, Hash::kSHA256},
    {Oid("1.2.840.10045.4.3.3"), K::kECDSA, Hash::kSHA384},   {Oid("1.2.840.10045.4.3.4"), K::kECDSA, Hash::kSHA512},
};

// ---- AlgorithmIdentifier ----

std::vector<uint8_t> AlgorithmIdentifier::Encode() const {
  std::vector<uint8_t> body = Algorithm.Encode();
  // Absent parameters and an explicit NULL stay different bytes: the SHA-256 identifier starts 30
  // 0b without parameters and 30 0d with NULL, which adds 05 00.
  if (Parameters) a::Append(body, Parameters->Encode());
  return a::Sequence(body);
}

// Takes one SEQUENCE off the reader and leaves what follows it to the caller; Decode is the form
// that also insists on the end of input.
Result<AlgorithmIdentifier> AlgorithmIdentifier::Read(a::Reader& r) {
  auto in = r.EnterSequence();
  if (!in) return std::unexpected(in.error());
  AlgorithmIdentifier out;
  auto oid = in->ReadOid();
  if (!oid) return std::unexpected(oid.error());
  out.Algorithm = std::move(*oid);
  if (!in->Empty()) {
    auto p = in->Next();
    if (!p) return std::unexpected(p.error());
    out.Parameters = std::move(*p);
  }
  return out;
}

Result<AlgorithmIdentifier> AlgorithmIdentifier::Decode(const RawElement& e) {
  auto bytes = e.Encode();
  a::Reader r(bytes);
  auto out = Read(r);
  if (!out) return out;
  if (auto s = r.ExpectEnd(); !s) return std::unexpected(s.error());
  return out;
}

// ---- hashes ----

const EVP_MD* HashMd(Hash h) {
  switch (h) {
    case Hash::kMD5: return EVP_md5();
    case Hash::kSHA1: return EVP_sha1();
    case Hash::kSHA224: return EVP_sha224();
    case Hash::kSHA256: return EVP_sha256();
    case Hash::kSHA384: return EVP_sha384();
    case Hash::kSHA512: return EVP_sha512();
    default: return nullptr;
  }
}

size_t HashSize(Hash h) {
  const EVP_MD* md = HashMd(h);
  // A hash without an OpenSSL digest has size 0, so callers must not take 0 for a real length.
  return md ? static_cast<size_t>(EVP_MD_get_size(md)) : 0;
}

Result<std::vector<uint8_t>> Digest(Hash h, ByteView data) {
  const EVP_MD* md = HashMd(h);
  if (!md) return Fail("unsupported digest algorithm");
  // The buffer starts at the largest digest size and is cut to the length OpenSSL reports, for
  // example 20 bytes for SHA-1.
  std::vector<uint8_t> out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr) != 1) return Fail("digest failed");
  out.resize(n);
  return out;
}

std::pair<Hash, bool> PkixDigestToHash(const AlgorithmIdentifier& digest_alg) {
  for (const auto& [h, oid] : HashOids)
    if (oid == digest_alg.Algorithm) return {h, true};
  return {Hash::kNone, false};
}

// ---- verification ----

namespace {

struct CtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};

// Marks a check that ran and did not succeed. Set-up failures in RsaVerify are plain errors
// without this kind, so a caller can tell the two apart.
common::Error RsaVerificationError() {
  return common::Error(kRsaVerificationText).WithKind(kRsaVerificationError);
}

// The base id separates plain RSA keys from keys typed RSA-PSS, so the latter do not count here
// even for a PSS signature. The key must not be null; callers test that first.
bool IsRsaKey(EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA; }
bool IsEcKey(EVP_PKEY* k) { return EVP_PKEY_get_base_id(k) == EVP_PKEY_EC; }

// RSA verification with the given set-up; any failure of the check is the verifier's own error.
Status RsaVerify(EVP_PKEY* pub, ByteView digest, ByteView sig, const EVP_MD* md, bool pss, int salt_len) {
  std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1) return Fail("crypto/rsa: cannot set up verification");
  bool ok = true;
  if (pss) {
    // The padding has to come first, because OpenSSL refuses the MGF1 digest and salt length until
    // PSS is selected. One digest serves both the message hash and MGF1, which is why the
    // parameter reader demands that they agree.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PSS_PADDING) == 1 &&
         EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx.get(), md) == 1 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(ctx.get(), salt_len) == 1;
  } else {
    // With a digest set, OpenSSL expects a DigestInfo naming that hash inside the padding. With a
    // null one it compares the recovered bytes directly with the given digest.
    ok = EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1);
  }
  if (!ok) {
    // OpenSSL's error queue belongs to the thread, so entries left here could be reported by a
    // later, unrelated call.
    ERR_clear_error();
    return Fail("crypto/rsa: cannot set up verification");
  }
  int r = EVP_PKEY_verify(ctx.get(), sig.data(), sig.size(), digest.data(), digest.size());
  ERR_clear_error();
  // OpenSSL returns 1 only for a good signature; 0 and negative results both end here.
  if (r != 1) return std::unexpected(RsaVerificationError());
  return {};
}

}  // namespace

Status PkixVerify(EVP_PKEY* pub, const AlgorithmIdentifier& digest_alg, const AlgorithmIdentifier& sig_alg,
                  ByteView digest, ByteView signature) {
  auto [hash, found] = PkixDigestToHash(digest_alg);
  if (!found) return Failf("unknown hash with OID {}", digest_alg.Algorithm.ToString());
  // A signature OID missing from the table leaves kUnknown, which ends in the default case below.
  PublicKeyAlgorithm key = PublicKeyAlgorithm::kUnknown;
  Hash sig_hash = Hash::kNone;
  for (const auto& row : sigAlgInfos) {
    if (row.oid == sig_alg.Algorithm) {
      key = row.key;
      sig_hash = row.hash;
      break;
    }
  }
  // ECDSA with SHA-256 over a SHA-1 digest stops here, while the bare RSA OID carries kNone and
  // goes with whichever hash the digest identifier named.
  if (sig_hash != Hash::kNone && sig_hash != hash) return Fail("signature type does not match digest type");
  switch (key) {
    case PublicKeyAlgorithm::kRSA: {
      if (!pub || !IsRsaKey(pub)) return Fail("incorrect key type for signature");
      if (sig_alg.Algorithm == OidSignatureRSAPSS) {
        // The hash in the returned options equals the one passed in, since parameters naming
        // another are refused.
        auto opts = UnmarshalRSAPSSParameters(hash, sig_alg.Parameters ? &*sig_alg.Parameters : nullptr);
        if (!opts) return std::unexpected(opts.error());
        return RsaVerify(pub, digest, signature, HashMd(opts->hash), true, opts->SaltLength);
      }
      return RsaVerify(pub, digest, signature, HashMd(hash), false, 0);
    }
    case PublicKeyAlgorithm::kECDSA: {
      if (!pub || !IsEcKey(pub)) return Fail("incorrect key type for signature");
      auto parsed = UnmarshalEcdsaSignature(signature);
      if (!parsed) return std::unexpected(parsed.error());
      // Re-encode R and S so OpenSSL sees exactly the values that were checked.
      auto der = a::Sequence(a::Concat(parsed->R.Encode(), parsed->S.Encode()));
      std::unique_ptr<EVP_PKEY_CTX, CtxFree> ctx(EVP_PKEY_CTX_new(pub, nullptr));
      // A context that could not be made or set up gives -1 and so fails like a bad signature. No
      // digest is set on it, so the digest bytes go in as they are.
      int r = ctx && EVP_PKEY_verify_init(ctx.get()) == 1
                  ? EVP_PKEY_verify(ctx.get(), der.data(), der.size(), digest.data(), digest.size())
                  : -1;
      ERR_clear_error();
      if (r != 1) return Fail("ECDSA verification failed");
      return {};
    }
    // DSA rows are in the table but reach this case, as do unlisted OIDs.
    default:
      return Fail("unsupported public key algorithm");
  }
}

Status Verify(EVP_PKEY* pub, ByteView digest, ByteView signature) {
  if (!pub || !IsRsaKey(pub)) return Fail("unsupported public key algorithm");
  // The null digest selects the bare comparison in RsaVerify; a mismatch carries
  // kRsaVerificationError just as in PkixVerify.
  return RsaVerify(pub, digest, signature, nullptr, false, 0);
}

Result<EcdsaSignature> UnmarshalEcdsaSignature(ByteView der) {
  auto bad = [] { return Fail("invalid ECDSA signature"); };
  a::Reader top(der);
  auto in = top.EnterSequence();
  // Bytes after the SEQUENCE are refused here, and a third element inside it below, so just one
  // pair of integers is accepted.
  if (!in || !top.Empty()) return bad();
  auto r = in->ReadInteger();
  if (!r) return bad();
  auto s = in->ReadInteger();
  if (!s || !in->Empty()) return bad();
  return EcdsaSignature{std::move(*r), std::move(*s)};
}

// Here h is the hash the digest identifier named; the parameters may confirm it but not change it.
Result<PssOptions> UnmarshalRSAPSSParameters(Hash h, const RawElement* params) {
  auto hash_oid = HashOids.find(h);
  if (hash_oid == HashOids.end()) return Fail("unsupported digest algorithm");
  // An explicit NULL stands for the PSS defaults, SHA-1 with a 20-byte salt, so it fits no other
  // hash. Parameters that are missing altogether are an error instead.
  if (params && params->tag == a::tag::kNull) {
    if (h != Hash::kSHA1) return Fail("RSA-PSS parameters not provided but digest type is not SHA-1");
    return PssOptions{20, Hash::kSHA1};
  }
  auto invalid = [] { return Fail("invalid RSA-PSS parameters"); };
  if (!params) return invalid();
  auto bytes = params->Encode();
  a::Reader top(bytes);
  auto in = top.EnterSequence();
  if (!in || !top.Empty()) return invalid();
  // Hash [0], MGF [1], SaltLength [2] are mandatory here; TrailerField [3] is optional.
  auto hash_w = in->Expect(a::Class::kContext, 0);
  if (!hash_w || !hash_w->constructed) return invalid();
  auto hash_one = a::ParseOne(hash_w->content);
  if (!hash_one) return invalid();
  auto hash_alg = AlgorithmIdentifier::Decode(*hash_one);
  if (!hash_alg) return invalid();
  auto mgf_w = in->Expect(a::Class::kContext, 1);
  if (!mgf_w || !mgf_w->constructed) return invalid();
  auto mgf_one = a::ParseOne(mgf_w->content);
  if (!mgf_one) return invalid();
  auto mgf = AlgorithmIdentifier::Decode(*mgf_one);
  if (!mgf) return invalid();
  auto salt_w = in->Expect(a::Class::kContext, 2);
  if (!salt_w || !salt_w->constructed) return invalid();
  a::Reader salt_r(salt_w->content);
  auto salt = salt_r.ReadSmallInt();
  if (!salt || !salt_r.Empty()) return invalid();
  // The value used when the optional field is absent; a field that is present replaces it before
  // the range check.
  int64_t trailer = 1;
  if (!in->Empty()) {
    auto tr_w = in->Expect(a::Class::kContext, 3);
    if (!tr_w || !tr_w->constructed) return invalid();
    a::Reader tr(tr_w->content);
    auto t = tr.ReadSmallInt();
    if (!t || !tr.Empty()) return invalid();
    trailer = *t;
  }
  if (!in->Empty()) return invalid();

  if (hash_alg->Algorithm != hash_oid->second) return Fail("digest type mismatch in RSA-PSS parameters");
  if (mgf->Algorithm != OidMGF1) return Fail("unsupported MGF in RSA-PSS parameters");
  // MGF1 carries its own hash identifier as its parameter. It must match too, because RsaVerify
  // sets a single digest for both roles.
  if (!mgf->Parameters) return invalid();
  auto mgf_hash = AlgorithmIdentifier::Decode(*mgf->Parameters);
  if (!mgf_hash) return invalid();
  if (mgf_hash->Algorithm != hash_oid->second) return Fail("digest type mismatch in RSA-PSS parameters");
  if (trailer != 0 && trailer != 1) return invalid();
  // The bound of 65536 is tested on the 64-bit value, so the cast to int that follows cannot lose
  // bits.
  if (*salt < 0 || *salt > 0x10000) return invalid();
  int salt_len = static_cast<int>(*salt);
  if (salt_len == 0) salt_len = static_cast<int>(HashSize(h));
  return PssOptions{salt_len, h};
}

}  // namespace x509tools

#pragma once
// PKIX algorithm identifiers and signature checks over a precomputed digest. The hash, RSA and ECDSA
// primitives are OpenSSL's; the identifiers and their parameters are read with the ASN.1 core.
#include <openssl/evp.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace x509tools {

using common::Result;
using common::Status;
using common::asn1::BigInt;
using common::asn1::ByteView;
using common::asn1::Oid;
using common::asn1::RawElement;

// The X.509 AlgorithmIdentifier: algorithm and optional parameters, kept as they came.
struct AlgorithmIdentifier {
  Oid Algorithm;
  std::optional<RawElement> Parameters;

  std::vector<uint8_t> Encode() const;
  static Result<AlgorithmIdentifier> Decode(const RawElement& e);
  static Result<AlgorithmIdentifier> Read(common::asn1::Reader& r);
};

enum class Hash { kNone, kMD5, kSHA1, kSHA224, kSHA256, kSHA384, kSHA512 };
enum class PublicKeyAlgorithm { kUnknown, kRSA, kDSA, kECDSA };

extern const std::map<Hash, Oid> HashOids;
extern const std::map<Hash, std::string> HashNames;
extern const Oid OidMGF1;
extern const Oid OidSignatureRSAPSS;

struct SigAlgInfo {
  Oid oid;
  PublicKeyAlgorithm key;
  Hash hash;
};
extern const std::vector<SigAlgInfo> sigAlgInfos;

// The OpenSSL digest of a hash (nullptr for kNone).
const EVP_MD* HashMd(Hash h);
size_t HashSize(Hash h);
Result<std::vector<uint8_t>> Digest(Hash h, ByteView data);

// Error kind of the RSA verifier's own failure, so callers can try the bare-digest form.
constexpr int kRsaVerificationError = 0x52534101;
constexpr const char* kRsaVerificationText = "crypto/rsa: verification error";

struct EcdsaSignature {
  BigInt R;
  BigInt S;
};

struct PssOptions {
  int SaltLength = 0;
  Hash hash = Hash::kNone;
};

// The hash whose OID is the digest algorithm's (parameters are not looked at).
std::pair<Hash, bool> PkixDigestToHash(const AlgorithmIdentifier& digest_alg);

// Checks `signature` over `digest` with the public key, as the two algorithm identifiers say.
Status PkixVerify(EVP_PKEY* pub, const AlgorithmIdentifier& digest_alg, const AlgorithmIdentifier& sig_alg,
                  ByteView digest, ByteView signature);

// RSASSA-PKCS1-v1_5 over the digest bytes as they are, without a DigestInfo around them.
Status Verify(EVP_PKEY* pub, ByteView digest, ByteView signature);

Result<EcdsaSignature> UnmarshalEcdsaSignature(ByteView der);

// `params` is the parameters element of the signature AlgorithmIdentifier; nullptr when it has none.
Result<PssOptions> UnmarshalRSAPSSParameters(Hash h, const RawElement* params);

}  // namespace x509tools

#pragma once
// The utils module's own minimal view of PKCS#7 signed data: what the program changes is decoded, every
// other part is a raw element written back byte for byte. Separate from dastrin's PKCS#7 records.
// Decoding a DER signature and encoding it again unchanged gives the same bytes.
#include <optional>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace talvex::utils {

namespace asn1 = common::asn1;
using asn1::Bytes;
using asn1::ByteView;

// 1.3.6.1.4.1.311.2.4.1: a signature nested in another one's unauthenticated attributes.
inline const asn1::Oid kOidNestedSignature{1, 3, 6, 1, 4, 1, 311, 2, 4, 1};
inline const asn1::Oid kOidSignedData{1, 2, 840, 113549, 1, 7, 2};

struct AlgorithmIdentifier {
  asn1::Oid Algorithm;
  std::optional<asn1::RawElement> Parameters;
};

struct ContentInfo {
  asn1::Oid Type;
  std::optional<asn1::RawElement> Content;  // the [0] EXPLICIT wrapper with the content inside
};

struct Attribute {
  asn1::Oid Type;
  asn1::RawElement Values;  // the SET of values (universal 17, constructed)
};

struct IssuerAndSerialNumber {
  asn1::RawElement Issuer;
  asn1::BigInt SerialNumber;
};

struct SignerInfo {
  int64_t Version = 1;
  ::talvex::utils::IssuerAndSerialNumber IssuerAndSerialNumber;
  AlgorithmIdentifier DigestAlgorithm;
  std::optional<std::vector<Attribute>> AuthenticatedAttributes;  // [0] IMPLICIT
  AlgorithmIdentifier DigestEncryptionAlgorithm;
  Bytes EncryptedDigest;
  std::optional<std::vector<Attribute>> UnauthenticatedAttributes;  // [1] IMPLICIT
};

struct SignedData {
  int64_t Version = 1;
  std::vector<AlgorithmIdentifier> DigestAlgorithms;
  ::talvex::utils::ContentInfo ContentInfo;
  std::optional<asn1::RawElement> Certificates;  // [0] IMPLICIT
  std::optional<asn1::RawElement> CRLS;          // [1] IMPLICIT
  std::vector<SignerInfo> SignerInfos;
};

// A complete ContentInfo holding signed data.
struct Container {
  asn1::Oid OID;
  std::optional<SignedData> SD;  // [0] EXPLICIT
};

// Decoders take one element from the front of `in`; `consumed` (when given) gets its size.
common::Result<ContentInfo> DecodeContentInfo(ByteView in, size_t* consumed = nullptr);
common::Result<SignedData> DecodeSignedData(ByteView in, size_t* consumed = nullptr);
common::Result<Container> DecodeContainer(ByteView in, size_t* consumed = nullptr);

Bytes Encode(const AlgorithmIdentifier& a);
Bytes Encode(const ContentInfo& c);
Bytes Encode(const Attribute& a);
Bytes Encode(const SignerInfo& s);
Bytes Encode(const SignedData& sd);
Bytes Encode(const Container& c);

// An attribute of `type` whose SET holds `encoded_value` (one encoded element, taken byte for byte).
Attribute NewAttribute(const asn1::Oid& type, ByteView encoded_value);

// The signed data of a DER ContentInfo; bytes after it are ignored, the content type is not examined.
common::Result<SignedData> ParseSignedData(ByteView der);
// The signed data of every ContentInfo in the content of a nested-signature attribute's SET.
common::Result<std::vector<SignedData>> ParseNestSig(ByteView content);
// `existing` with `signature` nested into its first signer (1.3.6.1.4.1.311.2.4.1), as a complete ContentInfo.
// Every byte but the first signer's unauthenticated attributes stays as it was.
common::Result<Bytes> Attach(ByteView existing, ByteView signature);

}  // namespace talvex::utils

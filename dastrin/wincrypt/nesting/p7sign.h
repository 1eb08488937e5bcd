#pragma once
// Signature nesting on bytes in memory: a second Authenticode signature goes into the first signer's
// unauthenticated attributes (1.3.6.1.4.1.311.2.4.1). Everything the nesting does not touch is kept as
// read, so the base signature still verifies.
#include <optional>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace p7sign {

using common::Result;
using common::asn1::BigInt;
using common::asn1::ByteView;
using common::asn1::Oid;
using common::asn1::RawElement;
using Octets = std::vector<uint8_t>;

extern const Oid oidPKCS7SignedData;
extern const Oid oidSpcNestedSignature;

struct AlgorithmIdentifier {
  Oid Algorithm;
  std::optional<RawElement> Parameters;
};

struct Attribute {
  Oid Type;
  RawElement Values;  // the SET; its content is the values' encodings one after the other
};

struct issuerAndSerialNumber {
  RawElement Issuer;
  BigInt SerialNumber;
};

struct signerInfo {
  int64_t Version = 0;
  issuerAndSerialNumber IssuerAndSerialNumber;
  AlgorithmIdentifier DigestAlgorithm;
  std::vector<Attribute> AuthenticatedAttributes;
  bool auth_present = false;
  AlgorithmIdentifier DigestEncryptionAlgorithm;
  Octets EncryptedDigest;
  std::vector<Attribute> UnauthenticatedAttributes;
  bool unauth_present = false;
};

struct contentInfo {
  Oid Type;
  std::optional<RawElement> Content;  // the whole [0] element, kept as read
};

struct SignedData {
  int64_t Version = 0;
  std::vector<AlgorithmIdentifier> DigestAlgorithms;
  p7sign::contentInfo ContentInfo;
  std::optional<RawElement> Certificates;  // [1] IMPLICIT, kept as read
  std::optional<RawElement> CRLS;
  std::vector<signerInfo> SignerInfos;
};

struct Container {
  Oid OID;
  std::optional<SignedData> SD;
};

// A DER ContentInfo into its SignedData. Nothing may follow either.
Result<SignedData> ParseSignedData(ByteView der);
// The content of a nested-signature attribute's SET: one or more ContentInfo encodings.
Result<std::vector<SignedData>> ParseNestSig(ByteView der);
// `base` with `nested` (one complete ContentInfo, not decoded) nested in its first signer.
Result<Octets> MergeSignature(ByteView base, ByteView nested);

// DER of a container (SET OF fields in DER order, attribute lists in stored order).
Octets Marshal(const Container& c);

}  // namespace p7sign

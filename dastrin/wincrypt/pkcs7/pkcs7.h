#pragma once
// PKCS#7 signed messages as Authenticode and timestamp tokens use them: records mapped onto the ASN.1
// core, decoded from DER (or from BER through UnmarshalBer), written back byte for byte where they
// were not changed. Verification and readable attributes are in verify.h.
#include <openssl/x509.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"
#include "dastrin/wincrypt/x509tools/x509tools.h"

namespace pkcs7 {

using common::Result;
using common::Status;
using common::asn1::BigInt;
using common::asn1::ByteView;
using common::asn1::Oid;
using common::asn1::RawElement;
using x509tools::AlgorithmIdentifier;
using Octets = std::vector<uint8_t>;

struct X509Free {
  void operator()(X509* c) const { X509_free(c); }
};
using Cert = std::shared_ptr<X509>;

extern const Oid OidData;
extern const Oid OidSignedData;
extern const Oid OidAttributeContentType;
extern const Oid OidAttributeMessageDigest;
extern const Oid OidAttributeSigningTime;
extern const Oid OidAttributeCounterSign;
extern const Oid OidSigningCert;
extern const Oid OidSigningCertV2;
extern const Oid OidTimeStampToken;
extern const Oid OidSHA1;
extern const Oid OidSHA224;
extern const Oid OidSHA256;
extern const Oid OidSHA384;
extern const Oid OidSHA512;
extern const Oid OidPKCS1RSAEncryption;
extern const Oid OidPKCS1ECDSAEncryption;
extern const Oid OidSpcIndirectDataContent;
extern const Oid OidSpcSpOpusInfo;
extern const Oid OidSpcStatementType;
extern const Oid OidSpcNestedSignature;
extern const Oid OidSpcTimeStampToken;
extern const Oid OIDMicrosoftWHQLCrypto;
extern const Oid OidOrvalmarkSignOperator;

constexpr const char* kTrailingGarbage = "pkcs7: trailing garbage after PKCS#7 structure";

// Error kind of ErrNoAttribute, so callers can tell an absent attribute from other failures.
constexpr int kErrNoAttribute = 0x50374e41;
common::Error ErrNoAttribute(const Oid& id);  // "attribute not found: <oid>"
bool IsErrNoAttribute(const common::Error& e);

struct Attribute {
  Oid Type;
  RawElement Values;  // the SET OF values; its content is the values' encodings one after the other

  Octets Encode() const;
  // A new attribute whose SET holds `value_der` (one or more encoded values) as its content.
  static Attribute Make(const Oid& type, ByteView value_der);
};

struct AttributeList {
  std::vector<Attribute> items;
  bool present = false;  // the optional field was on the wire (an empty [0] stays an empty [0])

  // The single value of the first attribute of that type. Absent: ErrNoAttribute.
  Result<RawElement> GetOne(const Oid& id) const;
  // The list as a universal SET OF, in list order: what a signer's authenticated attributes digest over.
  Result<Octets> Bytes() const;
  const Attribute* Find(const Oid& id) const;
};

struct IssuerAndSerial {
  RawElement IssuerName;  // the issuer Name, kept whole
  BigInt SerialNumber;
};

struct SignerInfo {
  int64_t Version = 0;
  IssuerAndSerial IssuerAndSerialNumber;
  AlgorithmIdentifier DigestAlgorithm;
  AttributeList AuthenticatedAttributes;  // [0] IMPLICIT OPTIONAL
  AlgorithmIdentifier DigestEncryptionAlgorithm;
  Octets EncryptedDigest;
  AttributeList UnauthenticatedAttributes;  // [1] IMPLICIT OPTIONAL

  Octets Encode() const;
  // The signer's certificate: issuer Name bytes and serial number both equal.
  Result<Cert> FindCertificate(const std::vector<Cert>& certs) const;
};

struct ContentInfo {
  Octets Raw;  // full encoding of the content-info as decoded; empty: encode from ContentType alone
  Oid ContentType;

  // The element inside the [0] content (bytes after it are ignored).
  Result<RawElement> Unmarshal() const;
  // The content octets of that element; nothing (and no error) when the message carries no content.
  Result<std::optional<Octets>> Bytes() const;
  Octets Encode() const;
};

// The certificate set, kept undecoded.
struct RawCertificates {
  Octets Raw;  // the whole [0] element; empty when the message has none

  // Certificates in set order; elements that are not a universal SEQUENCE (attribute certificates and
  // other choices) are logged and skipped. A broken element or certificate fails the whole call.
  Result<std::vector<Cert>> Parse() const;
  // Every element must be an X.509 certificate; the first that is not fails the call. Nothing logged.
  Result<std::vector<Cert>> ParseStrict() const;
  Octets Encode() const;  // [0] with the captured content, or nothing
};

struct SignedData {
  int64_t Version = 0;
  std::vector<AlgorithmIdentifier> DigestAlgorithmIdentifiers;
  pkcs7::ContentInfo ContentInfo;
  RawCertificates Certificates;
  std::vector<RawElement> CRLs;  // each one an X.509 CRL that decoded
  bool crls_present = false;
  std::vector<SignerInfo> SignerInfos;

  Octets Encode() const;
};

struct ContentInfoSignedData {
  Oid ContentType;
  SignedData Content;
  bool has_content = false;  // the [0] content was present

  Octets Encode() const;
};

// One DER message; after it only zero bytes may follow.
Result<ContentInfoSignedData> Unmarshal(ByteView der);
// The same for BER input (indefinite lengths, constructed strings): converted to definite-length DER first.
Result<ContentInfoSignedData> UnmarshalBer(ByteView ber);
// A run of concatenated messages (the value of a nested-signature attribute).
Result<std::vector<SignedData>> UnmarshalNest(ByteView der);
// One SignerInfo (the value of a counter-signature attribute), then only zero bytes.
Result<SignedData> UnmarshalSignerInfo(ByteView der);

// Record decoders, for callers that hold an element already.
Result<SignedData> DecodeSignedData(common::asn1::Reader& r);
Result<SignerInfo> DecodeSignerInfo(common::asn1::Reader& r);
Result<AttributeList> DecodeAttributeList(const RawElement& list);

}  // namespace pkcs7

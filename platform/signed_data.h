#pragma once
// Inside the platform layer only: a PKCS#7 SignedData read into its parts without checking anything, for the
// message parameters and the trust check's provider data. Every part keeps its original encoding.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace winplat::detail {

struct SignerFields {
  int64_t version = 0;
  bool by_issuer_serial = true;
  std::string issuer;          // DER of the issuer Name (IssuerAndSerialNumber)
  std::string serial;          // content octets of the serial number, most significant first
  std::string key_id;          // [0] SubjectKeyIdentifier form
  std::string digest_oid;      // dotted
  std::string digest_params;   // encoding of the parameters, empty when absent
  std::optional<common::asn1::RawElement> authenticated;    // [0] IMPLICIT SET OF Attribute
  std::string signature_oid;   // dotted
  std::string signature_params;
  std::string encrypted_digest;
  std::optional<common::asn1::RawElement> unauthenticated;  // [1] IMPLICIT SET OF Attribute
};

struct SignedDataView {
  std::string content_type;                 // dotted eContentType
  std::optional<std::string> content;       // the eContent's value octets (inside its OCTET STRING or element)
  std::vector<std::string> certificates;    // DER of each X.509 certificate of the set, in set order
  std::vector<SignerFields> signers;
};

// A DER or BER ContentInfo of signed data (zero padding after it allowed).
common::Result<SignedDataView> ReadSignedData(std::string_view message);

struct AttributeView {
  std::string oid;                   // dotted
  std::vector<std::string> values;   // full encoding of each value, in stored order
};
// The attributes of a [0] or [1] attribute set, in stored order.
common::Result<std::vector<AttributeView>> ReadAttributes(const common::asn1::RawElement& set);

// The certificate of `certificates` that names the signer (issuer and serial number, or key identifier); empty
// when none does.
std::string FindSignerCertificate(const SignerFields& signer, const std::vector<std::string>& certificates);

// Nested signatures of the first signer (1.3.6.1.4.1.311.2.4.1), every value of every such attribute in order.
common::Result<std::vector<std::string>> NestedSignatures(std::string_view message);

}  // namespace winplat::detail

#pragma once
// Certificate requests (PKCS #10) signed by a key on a USB key, for the two EV enrolment roads.
#include <string>
#include <string_view>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"
#include "dastrin/keys/ukey.h"

namespace dastrin::evcert {

using common::asn1::Bytes;

// PKCS #1 RSAPublicKey: SEQUENCE { modulus INTEGER, publicExponent INTEGER } (both unsigned).
Bytes Pkcs1PublicKey(const p11::RsaPublicKey& key);

// One attribute of a subject name, each in its own RDN.
struct NameEntry {
  common::asn1::Oid type;
  std::string value;
  // false: PrintableString where every character allows it, else UTF8String (as Go's encoder picks).
  bool utf8 = false;
};
Bytes EncodeName(const std::vector<NameEntry>& entries);

// A CertificationRequest: version 0, `subject`, the token key as rsaEncryption (NULL parameters), an
// empty attributes element when `attributes` (none at all otherwise), then the token's signature over
// the DER request information with `hash_nid` (SHA-1, -256, -384 or -512) and <hash>WithRSAEncryption
// with NULL parameters. A signing failure is "signer sign failed: <cause>".
common::Result<Bytes> SignedRequest(p11::ISigner& signer, const Bytes& subject, int hash_nid, bool attributes);

}  // namespace dastrin::evcert

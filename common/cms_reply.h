#pragma once
// Checks a signing server's reply before anything is embedded. Every format that sends a digest or a
// document to a remote signer calls VerifySignReply on what comes back, so a lying or broken server can
// never make us write a file with a signature that does not verify or that was made with another key.
//
// What is checked, in this order (the first failure is the error):
//  1. The reply is one CMS/PKCS#7 ContentInfo of type signedData, DER or BER; after it only zero bytes
//     (some servers pad) unless `allow_zero_padding` is off.
//  2. The signer certificate is found in the reply's certificate set by the first SignerInfo's identifier
//     (issuer and serial number, or subject key identifier) — not simply the first certificate.
//  3. The SignerInfo's signature value verifies with that certificate's public key: over the DER of the
//     signed attributes when present (whose contentType must then equal eContentType, and whose
//     messageDigest must equal the digest of the encapsulated content), else over the content itself.
//     Digests: SHA-1, SHA-224/256/384/512. Signatures: RSA PKCS#1 v1.5, RSA-PSS, ECDSA, Ed25519.
//  4. Optionally, what we sent: the content type, the encapsulated content byte for byte, or (for a
//     detached signature) the message digest.
//  5. Optionally, the certificate's SHA-1 thumbprint is one of the comma-separated `cert_hash` list the
//     user asked for (case and blanks around items ignored).
//  6. What the first signer carries in its unsigned attributes: nested signatures (checks 2, 3, 5),
//     RFC 3161 timestamp tokens (token signature, and its imprint is the digest of the signature value it
//     stamps) and legacy countersignatures (signature over the stamped signature value).
// The same function checks a timestamp token on its own: set `content_type` to id-ct-TSTInfo
// (1.2.840.113549.1.9.16.1.4); `content` of the result is then the OCTET STRING holding the TSTInfo.
// Chains, validity periods and revocation are not looked at here: that is the trust check's business.
//
// Typical use (an Authenticode format: we sent SpcIndirectDataContent and the user gave --cert_hash):
//   common::cms::ReplyExpectations want;
//   want.content = indirect_data_der;     // full encoding of the element we asked to be signed
//   want.cert_hash = cert_hash_flag;      // may be empty
//   auto v = common::cms::VerifySignReply(common::asn1::View(reply), want);
//   if (!v) return Fail(v.error(), "the server's signature is not valid");
//   // embed reply.substr(0, v->used) (or the reply as is)
// A detached signature (PDF-like): leave `content` empty and set `detached_digest` to the digest of the
// bytes we sent, with the digest algorithm we asked for.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace common::cms {

struct ReplyExpectations {
  // eContentType must be this OID (e.g. SpcIndirectData 1.3.6.1.4.1.311.2.1.4).
  std::optional<asn1::Oid> content_type;
  // The encapsulated content must be present and be exactly this element (tag, length and value).
  std::optional<std::string> content;
  // For a detached signature: the signed messageDigest attribute must equal these bytes.
  std::optional<std::string> detached_digest;
  // The user's --cert_hash: comma-separated SHA-1 thumbprints in hex; empty = any signer certificate.
  std::string cert_hash;
  bool allow_zero_padding = true;
  // Also check what the signer carries: nested signatures, RFC 3161 timestamp tokens, countersignatures.
  bool check_embedded = true;
};

// Error kinds of a failing check of what the first signer carries (check_embedded), so a trust check can
// tell a broken timestamp from a broken nested signature.
enum ErrorKind : int {
  kBadTimestamp = 0x434d5301,
  kBadNested = 0x434d5302,
};

// A timestamp of the first signer that verified: its signature, and that it stamps the signer's value.
struct VerifiedTimestamp {
  bool rfc3161 = false;
  std::optional<std::chrono::sys_seconds> time;  // genTime, or the countersigner's signing time
  std::string signer_cert;                       // DER of the timestamp's signer
  std::vector<std::string> certificates;         // DER of the certificates its chain may use, in set order
};

struct VerifiedReply {
  size_t used = 0;                // bytes of the reply taken by the ContentInfo (the rest is zero padding)
  asn1::Oid content_type;         // eContentType
  std::string content;            // full encoding of the encapsulated content element; empty when detached
  std::string signer_cert;        // DER of the first signer's certificate
  std::string signer_sha1;        // its SHA-1 thumbprint, lower-case hex
  std::string digest_name;        // the first signer's digest algorithm, e.g. "sha256"
  int nested = 0;                 // nested signatures verified
  std::vector<std::string> certificates;       // every X.509 certificate of the set, DER, in set order
  std::vector<VerifiedTimestamp> timestamps;   // the first signer's timestamps (with check_embedded)
};

Result<VerifiedReply> VerifySignReply(asn1::ByteView reply, const ReplyExpectations& want = {});

// True when `sha1_hex` is one of the comma-separated thumbprints in `cert_hash` (blanks and case ignored).
bool ThumbprintListed(const std::string& cert_hash, const std::string& sha1_hex);

}  // namespace common::cms

#pragma once
// The timestamp protocols, shared by talvex's timestamp commands and the platform layer's SignerTimeStamp*:
//  - RFC 3161: TimeStampReq building, TimeStampResp reading, token checks;
//  - legacy Authenticode: the 1.3.6.1.4.1.311.3.2.1 request (base64 over HTTP) and its PKCS#7 reply,
//    DER or BER;
//  - a client (client.h) that tries a list of servers in turn.
// No global or command-line state: the caller passes the trust to check tokens against.
//
// A reply is never handed back unchecked. An RFC 3161 token must have status granted (or granted with
// modifications), our nonce and our message imprint, a valid signature over its TSTInfo, and a signer
// certificate with the timeStamping usage (critical, as RFC 3161 asks) that chains to the trust. A legacy
// reply must be a signature over exactly the signature value we sent, by a certificate that chains to the
// trust and has a timeStamping usage, critical or not.
#include <openssl/evp.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace common::tsp {

namespace asn1 = common::asn1;
using asn1::Bytes;
using asn1::ByteView;

inline const asn1::Oid kOidSignedData{1, 2, 840, 113549, 1, 7, 2};
inline const asn1::Oid kOidData{1, 2, 840, 113549, 1, 7, 1};
inline const asn1::Oid kOidTstInfo{1, 2, 840, 113549, 1, 9, 16, 1, 4};
inline const asn1::Oid kOidLegacyTimestampRequest{1, 3, 6, 1, 4, 1, 311, 3, 2, 1};

// Largest reply body read from a timestamp authority. Tokens are a few KiB.
inline constexpr uint64_t kMaxReply = 1u << 20;

// Where token signers must chain to. Loaded anew for each check; nothing is cached.
struct Trust {
  bool system_roots = true;          // the system's CA bundle (OpenSSL's default paths)
  std::vector<std::string> ca_files;  // extra PEM files of trusted certificates
  std::vector<Bytes> ca_ders;         // extra trusted certificates, DER (a certificate store's roots)
};

// ---- digest algorithms ----

// The digest of an AlgorithmIdentifier's OID (parameters not looked at): MD5, SHA-1, SHA-224, SHA-256,
// SHA-384, SHA-512. nullptr when unknown.
const EVP_MD* PkixDigestToHash(const asn1::Oid& oid);
// The OID of one of those digests; empty when unknown.
asn1::Oid HashOid(const EVP_MD* md);
// The digest's number in error texts: 2 MD5, 3 SHA-1, 4 SHA-224, 5 SHA-256, 6 SHA-384, 7 SHA-512; 0 else.
int HashNumber(const EVP_MD* md);

// ---- what a check gives back ----

// A timestamp token: a ContentInfo of signed data.
struct Token {
  Bytes der;                          // the ContentInfo, DER (an RFC 3161 token: its bytes as received)
  std::optional<Bytes> certificates;  // content octets of its [0] certificate set, when it has one
  Bytes signer_info;                  // DER of its first SignerInfo
  std::optional<std::chrono::sys_seconds> gen_time;  // RFC 3161 only
};

// Reads a DER ContentInfo of signed data (bytes after it are ignored): its certificate set and first signer,
// taken by their tags (a [1] CRL set is skipped). Not a check of anything else.
Result<Token> ReadToken(ByteView der);

// What a token signer's certificate must say of its use.
enum class SignerUsage {
  kRfc3161,  // timeStamping the only extended key usage, critical (RFC 3161)
  kLegacy,   // a timeStamping extended key usage, critical or not, as Windows takes legacy counter-signers
};

// Checks that `cert_der` (a token signer) has the timeStamping extended key usage `usage` asks for and
// chains to `trust` through the certificates in `intermediates` (content octets of a certificate set).
Status CheckSignerTrust(ByteView cert_der, ByteView intermediates, const Trust& trust,
                        SignerUsage usage = SignerUsage::kRfc3161);

// ---- RFC 3161 ----

struct TimeStampReq {
  asn1::Oid hash_oid;
  Bytes hashed_message;
  std::optional<asn1::BigInt> nonce;
  bool cert_req = true;
  Bytes der;  // the request as sent

  // Reads a TimeStampResp (DER, nothing after it): status, then SanityCheckToken. Errors:
  // "pkcs9: unmarshalling response: ...", "pkcs9: trailing bytes in response",
  // "pkcs9: request denied: status=N failureInfo=hex", "pkcs9: token sanity check failed: ...".
  Result<Token> ParseResponse(ByteView body, const Trust& trust) const;
  // The token's signature, its signer's trust, then "request nonce mismatch" and "message imprint mismatch".
  Status SanityCheckToken(const Token& token, const Trust& trust) const;
};

// A non-negative integer from 12 bytes of the random source; none when the source fails.
std::optional<asn1::BigInt> MakeSerial();

// Version 1, the imprint (`md` over the data, with NULL parameters), a fresh nonce, certReq true.
// Fails with "unknown digest algorithm", or when no nonce can be drawn (a request without one could be
// answered with a replayed token).
Result<TimeStampReq> NewRequest(const EVP_MD* md, ByteView hashed_message);

// The TSTInfo fields the checks use.
struct TstInfo {
  asn1::Oid hash_oid;
  Bytes hashed_message;
  std::optional<asn1::BigInt> nonce;
  std::chrono::sys_seconds gen_time{};
};
// The TSTInfo of a token's encapsulated content (also when wrapped in one more OCTET STRING).
// Errors begin "unpack TSTInfo: ".
Result<TstInfo> UnpackTokenInfo(ByteView token_der);

// ---- legacy Authenticode ----

// DER of SEQUENCE { 1.3.6.1.4.1.311.3.2.1, SEQUENCE { data, [0] { OCTET STRING encrypted_digest } } }.
Bytes LegacyRequestDer(ByteView encrypted_digest);
// The HTTP body: base64 of that, one line.
std::string NewLegacyRequest(ByteView encrypted_digest);
// Zero bytes at the end dropped, base64 decoded, then BER (starting 30 80) or DER; then checked: a
// signature over exactly `encrypted_digest` by a signer trusted as for RFC 3161 tokens.
Result<Token> ParseLegacyResponse(ByteView body, ByteView encrypted_digest, const Trust& trust);
// Only the decoding part of ParseLegacyResponse, no checks.
Result<Token> DecodeLegacyResponse(ByteView body);

// A BER signed data (indefinite lengths allowed) reduced to its certificate set and first signer, both in
// DER. The certificate set is taken by its [0] tag, never by position, and is required.
Result<Token> ParseSignResponseBER(ByteView ber);

}  // namespace common::tsp

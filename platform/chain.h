#pragma once
// Certificate chains ("crypt32.dll" CertGetCertificateChain): the chain of a certificate up to a trust
// anchor of the current user's ROOT store, its issuers taken from the additional store, the certificate's
// own store and the CA and MY stores, with the trust status of every element and of the whole chain. An
// issuer is taken only when its key verifies the certificate's signature, never by its name alone.
//
// One simple chain is returned (no lower-quality chains). Errors (dwErrorStatus) that the engine reports:
//   CERT_TRUST_IS_NOT_TIME_VALID, CERT_TRUST_IS_REVOKED (only with a revocation flag; lists of <root>/crl/,
//   an issuer without a list passes; with a time given the certificates are judged then and the lists now,
//   and a revocation dated after that time does not count), CERT_TRUST_IS_NOT_SIGNATURE_VALID,
//   CERT_TRUST_IS_NOT_VALID_FOR_USAGE (the requested usages against each element's extended key usage),
//   CERT_TRUST_IS_UNTRUSTED_ROOT, CERT_TRUST_INVALID_BASIC_CONSTRAINTS, CERT_TRUST_IS_PARTIAL_CHAIN (a
//   revocation list that is unusable or past its next update too).
// Info (dwInfoStatus): CERT_TRUST_IS_SELF_SIGNED and CERT_TRUST_HAS_NAME_MATCH_ISSUER on elements.
// The cache and URL-retrieval flags change nothing here (no cache, no network).
#include <string>
#include <vector>

#include "platform/certstore.h"
#include "platform/types.h"

namespace winplat {

using HCERTCHAINENGINE = void*;

inline constexpr DWORD CERT_TRUST_NO_ERROR = 0x0;
inline constexpr DWORD CERT_TRUST_IS_NOT_TIME_VALID = 0x1;
inline constexpr DWORD CERT_TRUST_IS_REVOKED = 0x4;
inline constexpr DWORD CERT_TRUST_IS_NOT_SIGNATURE_VALID = 0x8;
inline constexpr DWORD CERT_TRUST_IS_NOT_VALID_FOR_USAGE = 0x10;
inline constexpr DWORD CERT_TRUST_IS_UNTRUSTED_ROOT = 0x20;
inline constexpr DWORD CERT_TRUST_REVOCATION_STATUS_UNKNOWN = 0x40;
inline constexpr DWORD CERT_TRUST_IS_CYCLIC = 0x80;
inline constexpr DWORD CERT_TRUST_INVALID_BASIC_CONSTRAINTS = 0x400;
inline constexpr DWORD CERT_TRUST_IS_PARTIAL_CHAIN = 0x10000;

inline constexpr DWORD CERT_TRUST_HAS_EXACT_MATCH_ISSUER = 0x1;
inline constexpr DWORD CERT_TRUST_HAS_NAME_MATCH_ISSUER = 0x4;
inline constexpr DWORD CERT_TRUST_IS_SELF_SIGNED = 0x8;

inline constexpr DWORD CERT_CHAIN_CACHE_END_CERT = 0x1;
inline constexpr DWORD CERT_CHAIN_CACHE_ONLY_URL_RETRIEVAL = 0x4;
inline constexpr DWORD CERT_CHAIN_DISABLE_AUTH_ROOT_AUTO_UPDATE = 0x100;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_END_CERT = 0x10000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN = 0x20000000;
inline constexpr DWORD CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x40000000;

inline constexpr DWORD USAGE_MATCH_TYPE_AND = 0;
inline constexpr DWORD USAGE_MATCH_TYPE_OR = 1;

struct CERT_TRUST_STATUS {
  DWORD dwErrorStatus;
  DWORD dwInfoStatus;
};

struct CERT_USAGE_MATCH {
  DWORD dwType;
  CERT_ENHKEY_USAGE Usage;
};

struct CERT_CHAIN_PARA {
  DWORD cbSize;
  CERT_USAGE_MATCH RequestedUsage;
};

struct CERT_CHAIN_ELEMENT {
  DWORD cbSize;
  PCCERT_CONTEXT pCertContext;
  CERT_TRUST_STATUS TrustStatus;
  void* pRevocationInfo;
  CERT_ENHKEY_USAGE* pIssuanceUsage;
  CERT_ENHKEY_USAGE* pApplicationUsage;
  LPCWSTR pwszExtendedErrorInfo;
};
using PCERT_CHAIN_ELEMENT = CERT_CHAIN_ELEMENT*;

struct CERT_SIMPLE_CHAIN {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cElement;
  PCERT_CHAIN_ELEMENT* rgpElement;
  void* pTrustListInfo;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};
using PCERT_SIMPLE_CHAIN = CERT_SIMPLE_CHAIN*;

struct CERT_CHAIN_CONTEXT;
using PCCERT_CHAIN_CONTEXT = const CERT_CHAIN_CONTEXT*;
struct CERT_CHAIN_CONTEXT {
  DWORD cbSize;
  CERT_TRUST_STATUS TrustStatus;
  DWORD cChain;
  PCERT_SIMPLE_CHAIN* rgpChain;
  DWORD cLowerQualityChainContext;
  PCCERT_CHAIN_CONTEXT* rgpLowerQualityChainContext;
  BOOL fHasRevocationFreshnessTime;
  DWORD dwRevocationFreshnessTime;
};

// `engine` must be null (the current user's engine); `time` null means now; `para` may ask for usages.
// Fails (FALSE) only for bad arguments; a chain with faults is a result with error bits.
BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const FILETIME* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, DWORD flags, void* reserved,
                             PCCERT_CHAIN_CONTEXT* chain);
void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain);

// --- for the suite's local signers (no Windows function) ---

// The certificates a signature made with `cert` carries, signer first, as DER: the chain the engine above
// builds now (issuers from `additional`, the certificate's own store, CA, MY and ROOT, each one taken only
// when it really issued the certificate before it), as far as it reaches, at most 16 certificates. A
// certificate of `preferred` that issued an element is taken in place of the engine's choice and the chain
// goes on from it: a kernel-mode signature carries the cross-certificate of its root, not the root.
// Empty for a context without encoded bytes.
std::vector<std::string> SignerChain(PCCERT_CONTEXT cert, HCERTSTORE additional, HCERTSTORE preferred);

}  // namespace winplat

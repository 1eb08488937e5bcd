#pragma once
// The Authenticode signer ("mssign32.dll"): SignerSign writes a PKCS#7 SignedData over the subject's
// indirect data (or a catalog's CTL) with a key container's key, and puts it into the file through the
// subject packages (sip.h), replacing any signature the file had. The message is built with the suite's DER
// writer, attributes in DER order as the Windows signer writes them: content type, opus info (program name
// and link when given), statement type (individual), message digest; no signing time.
// Results are HRESULTs (0 = success); the same code is the thread's last error.
#include "platform/certstore.h"
#include "platform/keys.h"
#include "platform/types.h"

#include <chrono>
#include <string>
#include <string_view>

#include "common/error.h"

namespace winplat {

inline constexpr DWORD SIGNER_SUBJECT_FILE = 1;
inline constexpr DWORD SIGNER_SUBJECT_BLOB = 2;
inline constexpr DWORD SIGNER_CERT_SPC_FILE = 1;
inline constexpr DWORD SIGNER_CERT_STORE = 2;
inline constexpr DWORD SIGNER_CERT_SPC_CHAIN = 3;
inline constexpr DWORD SIGNER_CERT_POLICY_STORE = 1;
inline constexpr DWORD SIGNER_CERT_POLICY_CHAIN = 2;
inline constexpr DWORD SIGNER_CERT_POLICY_CHAIN_NO_ROOT = 8;
inline constexpr DWORD SIGNER_NO_ATTR = 0;
inline constexpr DWORD SIGNER_AUTHCODE_ATTR = 1;
inline constexpr DWORD PVK_TYPE_FILE_NAME = 1;
inline constexpr DWORD PVK_TYPE_KEYCONTAINER = 2;
inline constexpr DWORD SIGNER_TIMESTAMP_AUTHENTICODE = 1;
inline constexpr DWORD SIGNER_TIMESTAMP_RFC3161 = 2;

struct SIGNER_FILE_INFO {
  DWORD cbSize;
  LPCWSTR pwszFileName;
  HANDLE hFile;  // not used: the signer opens the file by name
};

struct SIGNER_SUBJECT_INFO {
  DWORD cbSize;
  DWORD* pdwIndex;  // signature index; only 0 is signed
  DWORD dwSubjectChoice;
  union {
    SIGNER_FILE_INFO* pSignerFileInfo;
    void* pSignerBlobInfo;  // blobs are not supported
  };
};

struct SIGNER_CERT_STORE_INFO {
  DWORD cbSize;
  PCCERT_CONTEXT pSigningCert;
  DWORD dwCertPolicy;
  HCERTSTORE hCertStore;
};

struct SIGNER_CERT {
  DWORD cbSize;
  DWORD dwCertChoice;
  union {
    LPCWSTR pwszSpcFile;
    SIGNER_CERT_STORE_INFO* pCertStoreInfo;
    void* pSpcChainInfo;
  };
  HWND hwnd;
};

struct SIGNER_ATTR_AUTHCODE {
  DWORD cbSize;
  BOOL fCommercial;
  BOOL fIndividual;
  LPCWSTR pwszName;  // program name (opus info), may be null
  LPCWSTR pwszInfo;  // more-information link, may be null
};

struct CRYPT_ATTRIBUTES;  // extra attributes are not supported: must be null

struct SIGNER_SIGNATURE_INFO {
  DWORD cbSize;
  ALG_ID algidHash;
  DWORD dwAttrChoice;
  union {
    SIGNER_ATTR_AUTHCODE* pAttrAuthcode;
  };
  CRYPT_ATTRIBUTES* psAuthenticated;
  CRYPT_ATTRIBUTES* psUnauthenticated;
};

struct SIGNER_PROVIDER_INFO {
  DWORD cbSize;
  LPCWSTR pwszProviderName;
  DWORD dwProviderType;
  DWORD dwKeySpec;
  DWORD dwPvkChoice;
  union {
    LPWSTR pwszPvkFileName;
    LPWSTR pwszKeyContainer;
  };
};

// Signs the subject at index 0 and writes the signature into it (a new file beside it, renamed on success).
// The key is the container `provider` names or, without provider information, the one the signing
// certificate's key-provider property names (CRYPT_E_NO_KEY_PROPERTY when it has none). With the store
// policy every certificate of the store goes into the signature, the signing certificate first when the store
// lacks it. E_INVALIDARG for a missing or unsupported argument (subject, certificate, hash other than
// SHA-1/SHA-256, extra attributes, a timestamp URL); TRUST_E_SUBJECT_FORM_UNKNOWN for a file without a
// subject package; the key container's codes when the key cannot be used.
HRESULT SignerSign(SIGNER_SUBJECT_INFO* subject, SIGNER_CERT* cert, SIGNER_SIGNATURE_INFO* signature,
                   SIGNER_PROVIDER_INFO* provider, LPCWSTR http_timestamp, CRYPT_ATTRIBUTES* request,
                   void* sip_data);

struct SIGNER_CONTEXT;  // signer contexts are not returned: the out-argument is set to null when given

// Timestamps a signature already in the file and writes it back (a new file beside it, renamed on success):
// the stamping server's reply is checked first (status, imprint, nonce, token signature, and a timeStamping
// signer chaining to the ROOT store or the system's roots); a bad reply is TRUST_E_TIME_STAMP. A timestamp the
// signature already had is replaced.
//   SignerTimeStamp: the legacy Authenticode protocol, the file's signature.
//   SignerTimeStampEx2: `flags` SIGNER_TIMESTAMP_AUTHENTICODE or SIGNER_TIMESTAMP_RFC3161 (then `algorithm`,
//     the digest OID as dotted text, names the imprint's hash), the file's signature.
//   SignerTimeStampEx3: the same at `index`: 0 is the file's signature, 1, 2, ... its nested signatures in the
//     order they appear, counted on across nested-signature attributes.
// Each exchange with a server has a connect deadline and a total deadline, and its reply is capped at 1 MiB;
// an empty address fails at once (E_INVALIDARG). The deadlines are settings: WINPLAT_TSA_CONNECT_TIMEOUT and
// WINPLAT_TSA_TIMEOUT, in seconds (fractions allowed), read at each call.
struct TimestampDeadlines {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds total{std::chrono::seconds(60)};
};
TimestampDeadlines CurrentTimestampDeadlines();
// The timestamp editing on its own, as the calls above use it around the exchange with the server.
// The signer a timestamp at `index` goes to, in a stored (DER or BER) signature.
struct TimestampTarget {
  std::string digest_oid;        // its digest algorithm, dotted
  std::string encrypted_digest;  // its signature value: what a timestamp stamps
};
common::Result<TimestampTarget> FindTimestampTarget(std::string_view signature, DWORD index);
// The signature (DER) with `attribute` (one DER Attribute) as that signer's timestamp, in place of any it had,
// and `certificates` (DER certificates one after another) added to the set of its message where missing.
common::Result<std::string> EmbedTimestamp(std::string_view signature, DWORD index, std::string_view attribute,
                                           std::string_view certificates);

HRESULT SignerTimeStamp(SIGNER_SUBJECT_INFO* subject, LPCWSTR http_timestamp, CRYPT_ATTRIBUTES* request,
                        void* sip_data);
HRESULT SignerTimeStampEx2(DWORD flags, SIGNER_SUBJECT_INFO* subject, LPCWSTR http_timestamp, LPCSTR algorithm,
                           CRYPT_ATTRIBUTES* request, void* sip_data, SIGNER_CONTEXT** context);
HRESULT SignerTimeStampEx3(DWORD flags, DWORD index, SIGNER_SUBJECT_INFO* subject, LPCWSTR http_timestamp,
                           LPCSTR algorithm, CRYPT_ATTRIBUTES* request, void* sip_data, SIGNER_CONTEXT** context,
                           void* crypto_policy, void* reserved);

}  // namespace winplat

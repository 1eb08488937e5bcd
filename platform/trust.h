#pragma once
// The trust check ("wintrust.dll" WinVerifyTrust, "crypt32.dll" CryptQueryObject) and the catalog database
// ("wintrust.dll" CryptCATAdmin*), with the file handles the catalog hash is taken from ("kernel32.dll"
// CreateFileW, CloseHandle).
//
// A verdict (GENERIC_VERIFY_V2; only the primary signature is judged):
//  - the signature is read through the subject packages (none: TRUST_E_NOSIGNATURE, a form without one:
//    TRUST_E_SUBJECT_FORM_UNKNOWN, unreadable: CRYPT_E_FILE_ERROR);
//  - its signer is found by issuer and serial number and its value verifies over the signed attributes, whose
//    message digest covers the indirect data (or a catalog's trust list); the subject's digest, recomputed
//    with the indirect data's algorithm, equals the signed one (else TRUST_E_BAD_DIGEST); a timestamp that
//    does not verify is TRUST_E_TIME_STAMP;
//  - the signer's chain is built with the certificates of the message and of the CA store and must end at a
//    certificate of ROOT (CERT_E_CHAINING when it cannot be completed, CERT_E_UNTRUSTEDROOT when it ends at
//    another self-signed certificate), valid at the time of a valid timestamp whose own chain ends in ROOT,
//    else now (CERT_E_EXPIRED);
//  - the signer's certificate allows code signing: no extended key usage, or one naming code signing
//    (CERT_E_WRONG_USAGE);
//  - with revocation checking asked for (provider flags 0x20/0x40/0x80, or WTD_REVOKE_WHOLECHAIN), on
//    either route: the revocation lists in <root>/crl/ (DER or PEM); a revoked certificate is CERT_E_REVOKED,
//    an issuer without a list passes (no list can be fetched here). With a valid timestamp the lists are
//    still today's (their own validity now; one past its next update fails as CERT_E_CHAINING) and a
//    certificate revoked after the timestamp's time counts as good.
// The catalog choice judges the catalog's signature the same way and then that the member it names lists
// the file's digest (TRUST_E_NOSIGNATURE when no member does, TRUST_E_BAD_DIGEST when the tagged member's
// digest differs).
//
// The catalog database is the folder <root>/catroot/: a file is vouched for by a catalog there whose member
// lists its subject digest (the SHA-1 Authenticode digest of a PE image or cabinet, the
// SHA-1 of any other file, installer packages included).
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/certstore.h"
#include "platform/message.h"
#include "platform/sip.h"
#include "platform/types.h"

namespace winplat {

// Result codes of the trust check beyond those in types.h.
inline constexpr DWORD TRUST_E_PROVIDER_UNKNOWN = 0x800B0001;
inline constexpr DWORD TRUST_E_ACTION_UNKNOWN = 0x800B0002;
inline constexpr DWORD TRUST_E_SUBJECT_NOT_TRUSTED = 0x800B0004;
inline constexpr DWORD TRUST_E_EXPLICIT_DISTRUST = 0x800B0111;
inline constexpr DWORD TRUST_E_CERT_SIGNATURE = 0x80096004;
inline constexpr DWORD CERT_E_EXPIRED = 0x800B0101;
inline constexpr DWORD CERT_E_UNTRUSTEDROOT = 0x800B0109;
inline constexpr DWORD CERT_E_CHAINING = 0x800B010A;
inline constexpr DWORD CERT_E_REVOKED = 0x800B010C;
inline constexpr DWORD CERT_E_WRONG_USAGE = 0x800B0110;
inline constexpr DWORD CRYPT_E_NO_MATCH = 0x80092009;
inline constexpr DWORD CRYPT_E_SECURITY_SETTINGS = 0x80092026;

// {00AAC56B-CD44-11D0-8CC2-00C04FC295EE}
inline constexpr GUID WINTRUST_ACTION_GENERIC_VERIFY_V2{
    0x00AAC56B, 0xCD44, 0x11D0, {0x8C, 0xC2, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
// {F750E6C3-38EE-11D1-85E5-00C04FC295EE}: the catalog administrator's default subsystem.
inline constexpr GUID DRIVER_ACTION_VERIFY{0xF750E6C3, 0x38EE, 0x11D1, {0x85, 0xE5, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};

inline constexpr DWORD WTD_UI_ALL = 1;
inline constexpr DWORD WTD_UI_NONE = 2;
inline constexpr DWORD WTD_REVOKE_NONE = 0;
inline constexpr DWORD WTD_REVOKE_WHOLECHAIN = 1;
inline constexpr DWORD WTD_CHOICE_FILE = 1;
inline constexpr DWORD WTD_CHOICE_CATALOG = 2;
inline constexpr DWORD WTD_STATEACTION_IGNORE = 0;
inline constexpr DWORD WTD_STATEACTION_VERIFY = 1;
inline constexpr DWORD WTD_STATEACTION_CLOSE = 2;
inline constexpr DWORD WTD_REVOCATION_CHECK_NONE = 0x10;
inline constexpr DWORD WTD_REVOCATION_CHECK_END_CERT = 0x20;
inline constexpr DWORD WTD_REVOCATION_CHECK_CHAIN = 0x40;
inline constexpr DWORD WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT = 0x80;

struct WINTRUST_FILE_INFO {
  DWORD cbStruct;
  LPCWSTR pcwszFilePath;
  HANDLE hFile;  // not used: the file is opened by name
  GUID* pgKnownSubject;
};

using HCATADMIN = void*;
using HCATINFO = void*;

struct WINTRUST_CATALOG_INFO {
  DWORD cbStruct;
  DWORD dwCatalogVersion;
  LPCWSTR pcwszCatalogFilePath;
  LPCWSTR pcwszMemberTag;
  LPCWSTR pcwszMemberFilePath;
  HANDLE hMemberFile;          // not used
  BYTE* pbCalculatedFileHash;  // not used: the digest is taken from the file
  DWORD cbCalculatedFileHash;
  void* pcCatalogContext;
  HCATADMIN hCatAdmin;
};

struct WINTRUST_DATA {
  DWORD cbStruct;
  void* pPolicyCallbackData;
  void* pSIPClientData;
  DWORD dwUIChoice;
  DWORD fdwRevocationChecks;
  DWORD dwUnionChoice;
  union {
    WINTRUST_FILE_INFO* pFile;
    WINTRUST_CATALOG_INFO* pCatalog;
    void* pOther;  // blobs, signers and certificates are not supported
  };
  DWORD dwStateAction;
  HANDLE hWVTStateData;
  LPWSTR pwszURLReference;
  DWORD dwProvFlags;
  DWORD dwUIContext;
  void* pSignatureSettings;
};

// Which signature of the subject is judged (pSignatureSettings): without settings, or without
// WSS_VERIFY_SPECIFIC, the primary one (index 0); with it, dwIndex: 0 the primary signature, 1, 2, ... its
// nested signatures in the order they are stored (across nested-signature attributes). A nested signature is
// judged as the primary one is: its signer, its digest of the subject, its chain at its own timestamp's time.
// WSS_GET_SECONDARY_SIG_COUNT sets cSecondarySigs to the number of nested signatures; dwVerifiedSigIndex
// gets the index judged.
inline constexpr DWORD WSS_VERIFY_SPECIFIC = 0x1;
inline constexpr DWORD WSS_GET_SECONDARY_SIG_COUNT = 0x2;
struct WINTRUST_SIGNATURE_SETTINGS {
  DWORD cbStruct;
  DWORD dwIndex;
  DWORD dwFlags;
  DWORD cSecondarySigs;
  DWORD dwVerifiedSigIndex;
  void* pCryptoPolicy;  // not used
};

// 0 when the subject is trusted, else the reason. The verify action fills hWVTStateData (also when the
// verdict is a failure); the close action releases it (and returns 0).
LONG WinVerifyTrust(HWND hwnd, GUID* action, void* data);

// --- provider data of an open trust state ---
// Filled whenever the judged signature parses, whatever the verdict: one signer (the judged signature's),
// its certificate chain as the check built it (signer first; as far as it could be built), and as counter
// signers its timestamps that verified (legacy countersignatures and RFC 3161 tokens, in stored order), each
// with its chain. dwFinalError is the verdict. Contexts and arrays live until the state is closed.
struct CRYPT_PROVIDER_CERT {
  DWORD cbStruct;
  PCCERT_CONTEXT pCert;
  BOOL fCommercial;
  BOOL fTrustedRoot;  // the chain's last certificate, when it is a certificate of ROOT
  BOOL fSelfSigned;
  BOOL fTestCert;
  DWORD dwRevokedReason;
  DWORD dwConfidence;
  DWORD dwError;
};

struct CRYPT_PROVIDER_SGNR {
  DWORD cbStruct;
  FILETIME sftVerifyAsOf;  // the time the chain was judged at (a timestamp's, else the check's)
  DWORD csCertChain;
  CRYPT_PROVIDER_CERT* pasCertChain;
  DWORD dwSignerType;
  void* psSigner;  // not filled: the message parameters give the signer information
  DWORD dwError;   // this signer's verdict
  DWORD csCounterSigners;
  CRYPT_PROVIDER_SGNR* pasCounterSigners;
  void* pChainContext;  // not filled
};

struct CRYPT_PROVIDER_DATA {
  DWORD cbStruct;
  WINTRUST_DATA* pWintrustData;
  DWORD dwError;
  DWORD csSigners;
  CRYPT_PROVIDER_SGNR* pasSigners;
  DWORD dwProvFlags;
  DWORD dwFinalError;
};

// The provider data of a state the verify action left open; null for another handle.
CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state);
// Signer `signer` of the data, or its counter signer `counter` when `is_counter`; null when there is none.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer, BOOL is_counter,
                                                    DWORD counter);
// Certificate `index` of the signer's chain; null past its end.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index);
// Whether the certificate names itself as its issuer (subject and issuer names equal, and its authority key
// identifier, when it has one with a key identifier, equal to its own subject key identifier).
BOOL WTHelperCertIsSelfSigned(DWORD encoding, CERT_INFO* cert);

// What each WinVerifyTrust call received, in call order, for tests (kept while recording is on).
struct TrustCall {
  DWORD union_choice = 0;
  DWORD state_action = 0;
  DWORD prov_flags = 0;
  DWORD revocation_checks = 0;
  std::string file;     // the file (file choice) or the member file (catalog choice)
  std::string catalog;  // catalog choice only
  std::string member_tag;
  LONG result = 0;
};
void RecordTrustCalls(bool on);
std::vector<TrustCall> TrustCalls();

// --- CryptQueryObject ---
inline constexpr DWORD CERT_QUERY_OBJECT_FILE = 1;
inline constexpr DWORD CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED = 10;
inline constexpr DWORD CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED = 1u << 10;
inline constexpr DWORD CERT_QUERY_FORMAT_BINARY = 1;
inline constexpr DWORD CERT_QUERY_FORMAT_FLAG_BINARY = 1u << 1;

// Succeeds exactly when the file (by name, a UTF-16 path) carries an embedded signature its subject package
// finds and an embedded signature in binary form is asked for; CRYPT_E_NO_MATCH otherwise. Optional
// results: the encoding, content and format types, a memory store of the message's certificates and the
// decoded message (callers close both).
BOOL CryptQueryObject(DWORD object_type, const void* object, DWORD expected_content, DWORD expected_format,
                      DWORD flags, DWORD* encoding, DWORD* content_type, DWORD* format_type, HCERTSTORE* store,
                      HCRYPTMSG* msg, const void** context);

// --- kernel32 file handles: read, or read and write, access to an existing regular file ---
// Linux has no share modes; what comes closest is a running program's image, which cannot be opened for
// writing (ERROR_SHARING_VIOLATION). Folders, FIFOs and devices are ERROR_ACCESS_DENIED; a read-only file
// system is ERROR_WRITE_PROTECT.
inline constexpr DWORD GENERIC_READ = 0x80000000;
inline constexpr DWORD GENERIC_WRITE = 0x40000000;
inline constexpr DWORD FILE_SHARE_READ = 1;
inline constexpr DWORD FILE_SHARE_WRITE = 2;
inline constexpr DWORD OPEN_EXISTING = 3;
inline constexpr DWORD FILE_ATTRIBUTE_NORMAL = 0x80;
inline const HANDLE INVALID_HANDLE_VALUE = reinterpret_cast<HANDLE>(static_cast<intptr_t>(-1));

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD share, void* security, DWORD creation, DWORD flags,
                   HANDLE template_file);
BOOL CloseHandle(HANDLE handle);

// --- catalog administration ---
inline constexpr DWORD MAX_PATH = 260;

struct CATALOG_INFO {
  DWORD cbStruct;
  WCHAR wszCatalogFile[MAX_PATH];
};

BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, DWORD flags);
BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD flags);
// The SHA-1 subject digest of an open file: a size query with a null buffer (20), ERROR_INSUFFICIENT_BUFFER
// when the buffer is short.
BOOL CryptCATAdminCalcHashFromFileHandle(HANDLE file, DWORD* size, BYTE* hash, DWORD flags);
// The next catalog of the database (after `*previous` when given, which is then released) that lists the
// digest; null with ERROR_NOT_FOUND-like CRYPT_E_NOT_FOUND when none does.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, BYTE* hash, DWORD size, DWORD flags, HCATINFO* previous);
BOOL CryptCATCatalogInfoFromContext(HCATINFO info, CATALOG_INFO* out, DWORD flags);
BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO info, DWORD flags);
// Copies a catalog into the database under `base_name` (or its own name); the file must be a catalog.
HCATINFO CryptCATAdminAddCatalog(HCATADMIN admin, LPCWSTR catalog_file, LPCWSTR base_name, DWORD flags);

// --- the same checks for callers inside the suite ---

struct TrustOptions {
  bool revocation = false;        // check the lists of <root>/crl/
  bool revocation_chain = false;  // for the whole chain, not only the signer's certificate
};
// The verdict on a file's embedded signature.
DWORD VerifyFileTrust(const std::filesystem::path& file, const TrustOptions& options = {});
// The verdict on a file as a member of a catalog; `member_tag` (lower-case hex of the member digest) may be
// empty.
DWORD VerifyCatalogMemberTrust(const std::filesystem::path& catalog, const std::filesystem::path& member,
                               const std::string& member_tag, const TrustOptions& options = {});
// The digest of a subject of a given form with `md`: the Authenticode digest of a PE image, cabinet or
// installer package, the hash of the whole file for flat files and catalogs.
common::Result<std::string> SubjectDigest(const std::filesystem::path& file, SubjectForm form, const EVP_MD* md);
// The digest a catalog lists for a file: the subject digest of a PE image or cabinet, the hash of the
// whole file for anything else (installer packages too, as catalog hashing and osslsigncode take them).
common::Result<std::string> CatalogSubjectDigest(const std::filesystem::path& file, const EVP_MD* md);
// The catalog database folder (created 0700).
common::Result<std::filesystem::path> CatalogDatabase();

}  // namespace winplat

#pragma once
// Certificate stores and contexts (the "crypt32.dll" part of the layer). Only the behaviour the programs rely
// on; names, structure layouts in spirit, flag values and result codes follow the public CryptoAPI
// documentation. Every function reports failure through its result (FALSE / null) and GetLastError().
//
// Stores:
//   CERT_STORE_PROV_SYSTEM_W + CERT_SYSTEM_STORE_CURRENT_USER + L"MY"   a folder under the root (root.h);
//       names ignore case ("My" is "MY"); every open sees what other processes wrote; enumeration is in
//       insertion order.
//   CERT_STORE_PROV_MEMORY                                             in-process, insertion order.
//   CERT_STORE_PROV_PKCS7 (CRYPT_DATA_BLOB*)                           in-process copy of a PKCS#7 bag.
//   CERT_STORE_PROV_FILENAME_W (LPCWSTR)                               in-process copy of a PKCS#7, DER or
//                                                                      PEM file (no commit back).
// Contexts are reference counted (CertDuplicateCertificateContext / CertFreeCertificateContext) and stay
// valid after their store is closed. Properties set on a context of a system store are written to the store.
#include <cstdint>

#include "platform/types.h"

namespace winplat {

struct CRYPT_DATA_BLOB {
  DWORD cbData;
  BYTE* pbData;
};
using CRYPT_INTEGER_BLOB = CRYPT_DATA_BLOB;
using CRYPT_HASH_BLOB = CRYPT_DATA_BLOB;
using CERT_NAME_BLOB = CRYPT_DATA_BLOB;
using CRYPT_OBJID_BLOB = CRYPT_DATA_BLOB;

struct CRYPT_BIT_STRING_BLOB {
  DWORD cbData;
  BYTE* pbData;
  DWORD cUnusedBits;
};

struct CRYPT_ALGORITHM_IDENTIFIER {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Parameters;
};

struct CERT_PUBLIC_KEY_INFO {
  CRYPT_ALGORITHM_IDENTIFIER Algorithm;
  CRYPT_BIT_STRING_BLOB PublicKey;
};

struct FILETIME {
  DWORD dwLowDateTime;
  DWORD dwHighDateTime;
};

struct CERT_EXTENSION {
  LPSTR pszObjId;
  BOOL fCritical;
  CRYPT_OBJID_BLOB Value;
};

// SerialNumber is little-endian (least significant byte first), as CryptoAPI keeps it; Issuer and Subject are
// the DER encodings of the names; NotBefore/NotAfter are 100 ns intervals since 1601-01-01 UTC.
struct CERT_INFO {
  DWORD dwVersion;
  CRYPT_INTEGER_BLOB SerialNumber;
  CRYPT_ALGORITHM_IDENTIFIER SignatureAlgorithm;
  CERT_NAME_BLOB Issuer;
  FILETIME NotBefore;
  FILETIME NotAfter;
  CERT_NAME_BLOB Subject;
  CERT_PUBLIC_KEY_INFO SubjectPublicKeyInfo;
  CRYPT_BIT_STRING_BLOB IssuerUniqueId;
  CRYPT_BIT_STRING_BLOB SubjectUniqueId;
  DWORD cExtension;
  CERT_EXTENSION* rgExtension;
};

using HCERTSTORE = void*;

struct CERT_CONTEXT {
  DWORD dwCertEncodingType;
  BYTE* pbCertEncoded;
  DWORD cbCertEncoded;
  CERT_INFO* pCertInfo;
  HCERTSTORE hCertStore;
};
using PCCERT_CONTEXT = const CERT_CONTEXT*;

struct CRYPT_KEY_PROV_PARAM {
  DWORD dwParam;
  BYTE* pbData;
  DWORD cbData;
  DWORD dwFlags;
};

struct CRYPT_KEY_PROV_INFO {
  LPWSTR pwszContainerName;
  LPWSTR pwszProvName;
  DWORD dwProvType;
  DWORD dwFlags;
  DWORD cProvParam;
  CRYPT_KEY_PROV_PARAM* rgProvParam;
  DWORD dwKeySpec;
};

// Encodings.
inline constexpr DWORD X509_ASN_ENCODING = 0x1;
inline constexpr DWORD PKCS_7_ASN_ENCODING = 0x10000;

// Store providers (the small-integer forms of the provider argument).
inline const LPCSTR CERT_STORE_PROV_MEMORY = reinterpret_cast<LPCSTR>(2);
inline const LPCSTR CERT_STORE_PROV_PKCS7 = reinterpret_cast<LPCSTR>(5);
inline const LPCSTR CERT_STORE_PROV_FILENAME_W = reinterpret_cast<LPCSTR>(8);
inline const LPCSTR CERT_STORE_PROV_SYSTEM_W = reinterpret_cast<LPCSTR>(10);

// Open flags.
inline constexpr DWORD CERT_STORE_DELETE_FLAG = 0x10;
inline constexpr DWORD CERT_STORE_CREATE_NEW_FLAG = 0x2000;
inline constexpr DWORD CERT_STORE_OPEN_EXISTING_FLAG = 0x4000;
inline constexpr DWORD CERT_STORE_READONLY_FLAG = 0x8000;
inline constexpr DWORD CERT_SYSTEM_STORE_CURRENT_USER = 0x10000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCAL_MACHINE = 0x20000;
inline constexpr DWORD CERT_SYSTEM_STORE_LOCATION_MASK = 0xFF0000;
inline constexpr DWORD CERT_CLOSE_STORE_FORCE_FLAG = 0x1;
inline constexpr DWORD CERT_CLOSE_STORE_CHECK_FLAG = 0x2;

// Add dispositions.
inline constexpr DWORD CERT_STORE_ADD_NEW = 1;
inline constexpr DWORD CERT_STORE_ADD_USE_EXISTING = 2;
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING = 3;
inline constexpr DWORD CERT_STORE_ADD_ALWAYS = 4;  // kept as replace: a store holds one copy per thumbprint
inline constexpr DWORD CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES = 5;

// Find types (pvFindPara in brackets).
inline constexpr DWORD CERT_FIND_ANY = 0;                   // (none)
inline constexpr DWORD CERT_FIND_SHA1_HASH = 0x10000;       // CRYPT_HASH_BLOB*
inline constexpr DWORD CERT_FIND_HASH = CERT_FIND_SHA1_HASH;
inline constexpr DWORD CERT_FIND_MD5_HASH = 0x40000;        // CRYPT_HASH_BLOB*
inline constexpr DWORD CERT_FIND_ISSUER_NAME = 0x20004;     // CERT_NAME_BLOB* (exact encoding)
inline constexpr DWORD CERT_FIND_SUBJECT_NAME = 0x20007;    // CERT_NAME_BLOB* (exact encoding)
inline constexpr DWORD CERT_FIND_ISSUER_STR_A = 0x70004;    // LPCSTR (UTF-8 here)
inline constexpr DWORD CERT_FIND_SUBJECT_STR_A = 0x70007;   // LPCSTR (UTF-8 here)
inline constexpr DWORD CERT_FIND_ISSUER_STR_W = 0x80004;    // LPCWSTR
inline constexpr DWORD CERT_FIND_SUBJECT_STR_W = 0x80007;   // LPCWSTR
inline constexpr DWORD CERT_FIND_PUBLIC_KEY = 0x60000;      // CERT_PUBLIC_KEY_INFO*
inline constexpr DWORD CERT_FIND_SUBJECT_CERT = 0xB0000;    // CERT_INFO* (issuer and serial number)
inline constexpr DWORD CERT_FIND_EXISTING = 0xD0000;        // PCCERT_CONTEXT
// The STR types match a case-insensitive substring of the name in CERT_SIMPLE_NAME_STR form.

// Property ids.
inline constexpr DWORD CERT_KEY_PROV_INFO_PROP_ID = 2;   // CRYPT_KEY_PROV_INFO* to set
inline constexpr DWORD CERT_SHA1_HASH_PROP_ID = 3;       // read only
inline constexpr DWORD CERT_HASH_PROP_ID = 3;
inline constexpr DWORD CERT_MD5_HASH_PROP_ID = 4;        // read only
inline constexpr DWORD CERT_FRIENDLY_NAME_PROP_ID = 11;  // CRYPT_DATA_BLOB* of UTF-16 with NUL to set
inline constexpr DWORD CERT_KEY_IDENTIFIER_PROP_ID = 20; // read only
// Any other id up to 0xFFFF is kept as opaque bytes (CRYPT_DATA_BLOB* to set).
inline constexpr DWORD CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG = 0x40000000;

// CertGetNameStringW types and flags.
inline constexpr DWORD CERT_NAME_EMAIL_TYPE = 1;
inline constexpr DWORD CERT_NAME_RDN_TYPE = 2;             // pvTypePara: DWORD* string type
inline constexpr DWORD CERT_NAME_ATTR_TYPE = 3;            // pvTypePara: LPCSTR object identifier
inline constexpr DWORD CERT_NAME_SIMPLE_DISPLAY_TYPE = 4;
inline constexpr DWORD CERT_NAME_FRIENDLY_DISPLAY_TYPE = 5;
inline constexpr DWORD CERT_NAME_ISSUER_FLAG = 0x1;

// CertNameToStrW string types.
inline constexpr DWORD CERT_SIMPLE_NAME_STR = 1;
inline constexpr DWORD CERT_OID_NAME_STR = 2;
inline constexpr DWORD CERT_X500_NAME_STR = 3;
inline constexpr DWORD CERT_NAME_STR_REVERSE_FLAG = 0x2000000;

// CertSaveStore.
inline constexpr DWORD CERT_STORE_SAVE_AS_PKCS7 = 2;
inline constexpr DWORD CERT_STORE_SAVE_TO_MEMORY = 2;      // pvSaveToPara: CRYPT_DATA_BLOB* (size query with null)
inline constexpr DWORD CERT_STORE_SAVE_TO_FILENAME_W = 4;  // pvSaveToPara: LPCWSTR

HCERTSTORE CertOpenStore(LPCSTR store_provider, DWORD encoding, ULONG_PTR crypt_prov, DWORD flags,
                         const void* para);
HCERTSTORE CertOpenSystemStoreW(ULONG_PTR crypt_prov, LPCWSTR subsystem);
HCERTSTORE CertDuplicateStore(HCERTSTORE store);
BOOL CertCloseStore(HCERTSTORE store, DWORD flags);
BOOL CertSaveStore(HCERTSTORE store, DWORD encoding, DWORD save_as, DWORD save_to, void* save_to_para, DWORD flags);

PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev);
PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags, DWORD find_type,
                                          const void* find_para, PCCERT_CONTEXT prev);
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition,
                                      PCCERT_CONTEXT* store_context);
BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* store_context);
// Always releases `cert`, also on failure.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT cert);

PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size);
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT cert);
BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert);

BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD prop_id, void* data, DWORD* size);
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD prop_id, DWORD flags, const void* data);

DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, const void* type_para, LPWSTR name,
                         DWORD size);
DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* name, DWORD str_type, LPWSTR out, DWORD size);
BOOL CertCompareIntegerBlob(const CRYPT_INTEGER_BLOB* a, const CRYPT_INTEGER_BLOB* b);
BOOL CertCompareCertificateName(DWORD encoding, const CERT_NAME_BLOB* a, const CERT_NAME_BLOB* b);

// Checks of a subject against its issuer. Each check asked for in *flags whose test passes is cleared from it;
// a check that fails stays set. Revocation is not checked: CERT_STORE_REVOCATION_FLAG stays set with
// CERT_STORE_NO_CRL_FLAG added. FALSE only for bad arguments or unknown flags.
inline constexpr DWORD CERT_STORE_SIGNATURE_FLAG = 0x1;
inline constexpr DWORD CERT_STORE_TIME_VALIDITY_FLAG = 0x2;
inline constexpr DWORD CERT_STORE_REVOCATION_FLAG = 0x4;
inline constexpr DWORD CERT_STORE_NO_CRL_FLAG = 0x10000;
BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer, DWORD* flags);

// Enhanced key usage of the extension and/or the property (CERT_ENHKEY_USAGE_PROP_ID, DER of the extension
// value). Neither present: TRUE with no identifiers and last error CRYPT_E_NOT_FOUND (good for every use).
inline constexpr DWORD CERT_ENHKEY_USAGE_PROP_ID = 9;
inline constexpr DWORD CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG = 0x2;
inline constexpr DWORD CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG = 0x4;
struct CERT_ENHKEY_USAGE {
  DWORD cUsageIdentifier;
  LPSTR* rgpszUsageIdentifier;
};
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT cert, DWORD flags, CERT_ENHKEY_USAGE* usage, DWORD* size);

// The extension of that object identifier among `extensions`, or null.
CERT_EXTENSION* CertFindExtension(LPCSTR oid, DWORD count, CERT_EXTENSION* extensions);

// Decoding of encoded structures. The structure is named by a small integer or by an object identifier;
// a null `info` asks for the size (ERROR_MORE_DATA when the buffer is short). Supported:
//   X509_BASIC_CONSTRAINTS2, or "2.5.29.19"          CERT_BASIC_CONSTRAINTS2_INFO
// Others fail with ERROR_FILE_NOT_FOUND (no decoder), bad bytes with CRYPT_E_ASN1_BADTAG or CRYPT_E_BAD_ENCODE.
inline const LPCSTR X509_BASIC_CONSTRAINTS2 = reinterpret_cast<LPCSTR>(15);
inline constexpr char szOID_BASIC_CONSTRAINTS2[] = "2.5.29.19";
struct CERT_BASIC_CONSTRAINTS2_INFO {
  BOOL fCA;
  BOOL fPathLenConstraint;
  DWORD dwPathLenConstraint;
};
BOOL CryptDecodeObject(DWORD encoding, LPCSTR struct_type, const BYTE* encoded, DWORD size, DWORD flags, void* info,
                       DWORD* info_size);

// Attributes of a signer, as the message functions give them (CRYPT_ATTR_BLOB values hold whole encodings).
using CRYPT_ATTR_BLOB = CRYPT_DATA_BLOB;
struct CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  CRYPT_ATTR_BLOB* rgValue;
};
struct CRYPT_ATTRIBUTES {
  DWORD cAttr;
  CRYPT_ATTRIBUTE* rgAttr;
};

}  // namespace winplat

#pragma once
// PKCS#12 (PFX) import and export, and the import/export wizards of "cryptui.dll" run without user interface.
#include "platform/certstore.h"
#include "platform/keys.h"
#include "platform/types.h"

namespace winplat {

// PFXImportCertStore flags (besides CRYPT_EXPORTABLE / CRYPT_USER_PROTECTED of keys.h).
inline constexpr DWORD CRYPT_USER_KEYSET = 0x1000;
inline constexpr DWORD PKCS12_PREFER_CNG_KSP = 0x100;
inline constexpr DWORD PKCS12_ALWAYS_CNG_KSP = 0x200;

// PFXExportCertStoreEx flags.
inline constexpr DWORD REPORT_NO_PRIVATE_KEY = 0x1;
inline constexpr DWORD REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY = 0x2;
inline constexpr DWORD EXPORT_PRIVATE_KEYS = 0x4;

// Decodes a PFX into a new memory store. Every certificate comes in; the key goes into a new key container
// (RSA: enhanced provider, exchange slot; EC: key storage provider) whose key-provider information is set on
// the certificate that matches it. Exportable only with CRYPT_EXPORTABLE. A wrong password fails with
// ERROR_INVALID_PASSWORD and creates nothing; undecodable data fails with CRYPT_E_BAD_ENCODE.
HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags);
// Encodes every certificate of the store into a PFX (AES-256, PBKDF2, SHA-256 MAC). With EXPORT_PRIVATE_KEYS
// the keys of the certificates come too; a key that may not be exported fails the call with
// NTE_BAD_KEY_STATE when REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY is set, else it is left out. A null pbData asks
// for the size.
BOOL PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, void* reserved, DWORD flags);
BOOL PFXIsPFXBlob(const CRYPT_DATA_BLOB* pfx);

// --- cryptui.dll wizards ---
inline constexpr DWORD CRYPTUI_WIZ_NO_UI = 0x1;
inline constexpr DWORD CRYPTUI_WIZ_IMPORT_SUBJECT_FILE = 1;
inline constexpr DWORD CRYPTUI_WIZ_IMPORT_SUBJECT_CERT_CONTEXT = 2;
inline constexpr DWORD CRYPTUI_WIZ_IMPORT_SUBJECT_CERT_STORE = 5;
inline constexpr DWORD CRYPTUI_WIZ_EXPORT_CERT_CONTEXT = 1;
inline constexpr DWORD CRYPTUI_WIZ_EXPORT_FORMAT_DER = 1;
inline constexpr DWORD CRYPTUI_WIZ_EXPORT_FORMAT_PFX = 2;
inline constexpr DWORD CRYPTUI_WIZ_EXPORT_FORMAT_PKCS7 = 3;
inline constexpr DWORD CRYPTUI_WIZ_EXPORT_FORMAT_BASE64 = 4;

struct CRYPTUI_WIZ_IMPORT_SRC_INFO {
  DWORD dwSize;
  DWORD dwSubjectChoice;
  union {
    LPCWSTR pwszFileName;
    PCCERT_CONTEXT pCertContext;
    HCERTSTORE hCertStore;
  };
  DWORD dwFlags;  // CRYPT_EXPORTABLE: imported keys may be exported; otherwise they may not
  LPCWSTR pwszPassword;
};

struct CRYPTUI_WIZ_EXPORT_INFO {
  DWORD dwSize;
  LPCWSTR pwszExportFileName;
  DWORD dwSubjectChoice;
  union {
    PCCERT_CONTEXT pCertContext;
    HCERTSTORE hCertStore;
  };
  DWORD cStores;
  HCERTSTORE* rghStores;
};

struct CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO {
  DWORD dwSize;
  DWORD dwExportFormat;
  BOOL fExportChain;
  BOOL fExportPrivateKeys;
  LPCWSTR pwszPassword;
  BOOL fStrongEncryption;
};

// Without CRYPTUI_WIZ_NO_UI the call fails with ERROR_NOT_SUPPORTED (there is no user interface). The source
// may be a certificate store, one context, or a file (PFX with the password, or a DER/PEM certificate). Every
// certificate is added to the destination (replacing an equal one) in one locked write; a null destination
// means MY. Keys brought along are made exportable exactly when the source flags hold CRYPT_EXPORTABLE.
BOOL CryptUIWizImport(DWORD flags, HWND parent, LPCWSTR title, const CRYPTUI_WIZ_IMPORT_SRC_INFO* src,
                      HCERTSTORE dest);
// Writes the certificate (DER, BASE64 = PEM, PKCS7 with or without chain, PFX with chain and, when asked,
// its private key) to the file named in the export information, atomically; a PFX file is written 0600.
// The chain is collected from the extra stores, the certificate's own store and the current user's CA and ROOT
// stores. Keys that may not be exported fail a PFX export that asks for them with NTE_BAD_KEY_STATE.
BOOL CryptUIWizExport(DWORD flags, HWND parent, LPCWSTR title, const CRYPTUI_WIZ_EXPORT_INFO* info, void* pvoid);

}  // namespace winplat

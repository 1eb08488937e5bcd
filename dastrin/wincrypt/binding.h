#pragma once
// The engine's binding table: the system libraries and procedures it calls, bound by name and resolved at the
// first call (winplat::Dll / winplat::Proc). A library or procedure that is missing fails only the call that
// needs it. The local signer copy "./lib/mssign32.dll" is bound afresh at each use (SignerTimeStampEx3Win7).
#include "platform/binding.h"

namespace dastrin::mscrypt {

// Windows 7, the newest version that counts as older than Windows 8.
inline constexpr int win7Major = 6;
inline constexpr int win7Minor = 1;

extern const winplat::Dll modcrypt32;  // "crypt32.dll"
extern const winplat::Dll modcryptui;  // "cryptui.dll"
extern const winplat::Dll Advapi32;  // "Advapi32.dll"
extern const winplat::Dll modmssign32;  // "mssign32.dll"
extern const winplat::Dll modmssign32Win7;  // "./lib/mssign32.dll"
extern const winplat::Dll user32;  // "User32.dll"
extern const winplat::Dll kernel32DLL;  // "kernel32.dll"
extern const winplat::Dll wintrustDLL;  // "Wintrust.dll"
extern const winplat::Dll msisip;  // "msisip.dll"
extern const winplat::Dll modNcrypt;  // "Ncrypt.dll"

extern const winplat::Proc procCertOpenStore;
extern const winplat::Proc procCertCloseStore;
extern const winplat::Proc procCertEnumCertificatesInStore;
extern const winplat::Proc procCertDuplicateCertificateContext;
extern const winplat::Proc procCertFindCertificateInStore;
extern const winplat::Proc procCertAddCertificateContextToStore;
extern const winplat::Proc procCertDeleteCertificateFromStore;
extern const winplat::Proc procPFXImportCertStore;
extern const winplat::Proc procCertCreateCertificateContext;
extern const winplat::Proc procCertFreeCertificateContext;
extern const winplat::Proc procCertGetCertificateContextProperty;
extern const winplat::Proc procCertCompareIntegerBlob;
extern const winplat::Proc procCertGetCertificateChain;
extern const winplat::Proc procCertFreeCertificateChain;
extern const winplat::Proc procCryptAcquireCertificatePrivateKey;
extern const winplat::Proc procCryptSIPRetrieveSubjectGuid;
extern const winplat::Proc procCryptSIPRetrieveSubjectGuidForCatalogFile;
extern const winplat::Proc procCryptSIPGetSignedDataMsg;
extern const winplat::Proc procCryptSIPPutSignedDataMsg;
extern const winplat::Proc procCryptSIPRemoveSignedDataMsg;
extern const winplat::Proc procCryptMsgOpenToDecode;
extern const winplat::Proc procCryptMsgUpdate;
extern const winplat::Proc procCryptMsgGetParam;
extern const winplat::Proc procCryptMsgClose;
extern const winplat::Proc procCryptSIPLoad;
extern const winplat::Proc procCryptQueryObject;
extern const winplat::Proc procCryptUIWizImport;
extern const winplat::Proc procCryptUIWizExport;
extern const winplat::Proc procCryptUIDlgViewContext;
extern const winplat::Proc procCryptAcquireContextW;
extern const winplat::Proc procCryptGetUserKey;
extern const winplat::Proc procCryptGetKeyParam;
extern const winplat::Proc procCryptDestroyKey;
extern const winplat::Proc procCryptReleaseContext;
extern const winplat::Proc procSignerSign;
extern const winplat::Proc procSignerTimeStamp;
extern const winplat::Proc procSignerTimeStampEx2;
extern const winplat::Proc procSignerTimeStampEx3;
extern const winplat::Proc procGetForegroundWindow;
extern const winplat::Proc procFindWindow;
extern const winplat::Proc procGetWindowRect;
extern const winplat::Proc procGetSystemMetrics;
extern const winplat::Proc procSetWindowPos;
extern const winplat::Proc procGetVersion;
extern const winplat::Proc procCreateFileW;
extern const winplat::Proc procCloseHandle;
extern const winplat::Proc procCryptCATOpen;
extern const winplat::Proc procCryptCATPutMemberInfo;
extern const winplat::Proc procCryptCATPutAttrInfo;
extern const winplat::Proc procCryptCATPersistStore;
extern const winplat::Proc procCryptCATClose;
extern const winplat::Proc procWinVerifyTrust;
extern const winplat::Proc procCryptCATAdminAcquireContext;
extern const winplat::Proc procCryptCATAdminCalcHashFromFileHandle;
extern const winplat::Proc procCryptCATAdminEnumCatalogFromHash;
extern const winplat::Proc procCryptCATCatalogInfoFromContext;
extern const winplat::Proc procCryptCATAdminReleaseCatalogContext;
extern const winplat::Proc procCryptCATAdminReleaseContext;
extern const winplat::Proc procMsiSIPGetSignedDataMsg;
extern const winplat::Proc procMsiSIPPutSignedDataMsg;
extern const winplat::Proc procNCryptOpenStorageProvider;
extern const winplat::Proc procNCryptOpenKey;
extern const winplat::Proc procNCryptSignHash;
extern const winplat::Proc procNCryptFreeObject;

// A fresh handle for "SignerTimeStampEx3" of the local signer copy, resolved at each use.
winplat::Proc SignerTimeStampEx3Win7();

}  // namespace dastrin::mscrypt

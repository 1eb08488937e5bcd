/*
 * Defines the handles through which Windows certificate, signing, catalog, window and key-storage
 * procedures are called by name. Library handles come first and each procedure handle is built
 * from one of them; objects in one source file are initialised from top to bottom, so a library is
 * constructed before the procedures that take it. No such order holds between source files, so a
 * static initialiser elsewhere must not rely on these handles. The header's extern declarations
 * matter here too: a namespace-scope const would otherwise be local to this file and callers would
 * fail to link.
 */
#include "dastrin/wincrypt/binding.h"

namespace dastrin::mscrypt {

// Windows compares file names without regard to case, so the mixed spellings in this group are
// harmless; the export names further down must match exactly.
const winplat::Dll modcrypt32("crypt32.dll");
const winplat::Dll modcryptui("cryptui.dll");
const winplat::Dll Advapi32("Advapi32.dll");
const winplat::Dll modmssign32("mssign32.dll");
// Shares its file name with modmssign32 but carries a folder part, so the two are separate
// handles; none of the procedure constants below is bound to this one.
const winplat::Dll modmssign32Win7("./lib/mssign32.dll");
const winplat::Dll user32("User32.dll");
const winplat::Dll kernel32DLL("kernel32.dll");
const winplat::Dll wintrustDLL("Wintrust.dll");
const winplat::Dll msisip("msisip.dll");
const winplat::Dll modNcrypt("Ncrypt.dll");

// A misspelt export name or the wrong library still compiles, and shows only when that procedure
// is first called.
const winplat::Proc procCertOpenStore(modcrypt32, "CertOpenStore");
const winplat::Proc procCertCloseStore(modcrypt32, "CertCloseStore");
// Enumeration releases the context passed in as the previous one, so a caller that keeps a
// certificate beyond the next step needs a duplicate of it.
const winplat::Proc procCertEnumCertificatesInStore(modcrypt32, "CertEnumCertificatesInStore");
const winplat::Proc procCertDuplicateCertificateContext(modcrypt32, "CertDuplicateCertificateContext");
const winplat::Proc procCertFindCertificateInStore(modcrypt32, "CertFindCertificateInStore");
const winplat::Proc procCertAddCertificateContextToStore(modcrypt32, "CertAddCertificateContextToStore");
const winplat::Proc procCertDeleteCertificateFromStore(modcrypt32, "CertDeleteCertificateFromStore");
const winplat::Proc procPFXImportCertStore(modcrypt32, "PFXImportCertStore");
const winplat::Proc procCertCreateCertificateContext(modcrypt32, "CertCreateCertificateContext");
const winplat::Proc procCertFreeCertificateContext(modcrypt32, "CertFreeCertificateContext");
const winplat::Proc procCertGetCertificateContextProperty(modcrypt32, "CertGetCertificateContextProperty");
const winplat::Proc procCertCompareIntegerBlob(modcrypt32, "CertCompareIntegerBlob");
const winplat::Proc procCertGetCertificateChain(modcrypt32, "CertGetCertificateChain");
const winplat::Proc procCertFreeCertificateChain(modcrypt32, "CertFreeCertificateChain");
const winplat::Proc procCryptAcquireCertificatePrivateKey(modcrypt32, "CryptAcquireCertificatePrivateKey");
const winplat::Proc procCryptSIPRetrieveSubjectGuid(modcrypt32, "CryptSIPRetrieveSubjectGuid");
const winplat::Proc procCryptSIPRetrieveSubjectGuidForCatalogFile(modcrypt32, "CryptSIPRetrieveSubjectGuidForCatalogFile");
const winplat::Proc procCryptSIPGetSignedDataMsg(modcrypt32, "CryptSIPGetSignedDataMsg");
const winplat::Proc procCryptSIPPutSignedDataMsg(modcrypt32, "CryptSIPPutSignedDataMsg");
const winplat::Proc procCryptSIPRemoveSignedDataMsg(modcrypt32, "CryptSIPRemoveSignedDataMsg");
const winplat::Proc procCryptMsgOpenToDecode(modcrypt32, "CryptMsgOpenToDecode");
const winplat::Proc procCryptMsgUpdate(modcrypt32, "CryptMsgUpdate");
const winplat::Proc procCryptMsgGetParam(modcrypt32, "CryptMsgGetParam");
const winplat::Proc procCryptMsgClose(modcrypt32, "CryptMsgClose");
const winplat::Proc procCryptSIPLoad(modcrypt32, "CryptSIPLoad");
const winplat::Proc procCryptQueryObject(modcrypt32, "CryptQueryObject");
const winplat::Proc procCryptUIWizImport(modcryptui, "CryptUIWizImport");
const winplat::Proc procCryptUIWizExport(modcryptui, "CryptUIWizExport");
const winplat::Proc procCryptUIDlgViewContext(modcryptui, "CryptUIDlgViewContext");
const winplat::Proc procCryptAcquireContextW(Advapi32, "CryptAcquireContextW");
const winplat::Proc procCryptGetUserKey(Advapi32, "CryptGetUserKey");
const winplat::Proc procCryptGetKeyParam(Advapi32, "CryptGetKeyParam");
// Keys obtained from a provider context are destroyed before that context is released.
const winplat::Proc procCryptDestroyKey(Advapi32, "CryptDestroyKey");
const winplat::Proc procCryptReleaseContext(Advapi32, "CryptReleaseContext");
const winplat::Proc procSignerSign(modmssign32, "SignerSign");
const winplat::Proc procSignerTimeStamp(modmssign32, "SignerTimeStamp");
const winplat::Proc procSignerTimeStampEx2(modmssign32, "SignerTimeStampEx2");
// The system library has this export only from Windows 8 on; on Windows 7 the call through this
// handle fails, and SignerTimeStampEx3Win7 reaches the same name in the local copy.
const winplat::Proc procSignerTimeStampEx3(modmssign32, "SignerTimeStampEx3");
const winplat::Proc procGetForegroundWindow(user32, "GetForegroundWindow");
// Binds the wide form despite the shorter constant name, so text arguments must be UTF-16; plain
// "FindWindow" is a header macro and not an export.
const winplat::Proc procFindWindow(user32, "FindWindowW");
const winplat::Proc procGetWindowRect(user32, "GetWindowRect");
const winplat::Proc procGetSystemMetrics(user32, "GetSystemMetrics");
const winplat::Proc procSetWindowPos(user32, "SetWindowPos");
// The result packs the major version in the lowest byte and the minor in the next: 6.1 gives a low
// word of 0x0106. Compare major before minor, since 10.0 has a smaller minor than 6.1 yet is
// newer.
const winplat::Proc procGetVersion(kernel32DLL, "GetVersion");
const winplat::Proc procCreateFileW(kernel32DLL, "CreateFileW");
const winplat::Proc procCloseHandle(kernel32DLL, "CloseHandle");
const winplat::Proc procCryptCATOpen(wintrustDLL, "CryptCATOpen");
const winplat::Proc procCryptCATPutMemberInfo(wintrustDLL, "CryptCATPutMemberInfo");
const winplat::Proc procCryptCATPutAttrInfo(wintrustDLL, "CryptCATPutAttrInfo");
const winplat::Proc procCryptCATPersistStore(wintrustDLL, "CryptCATPersistStore");
const winplat::Proc procCryptCATClose(wintrustDLL, "CryptCATClose");
const winplat::Proc procWinVerifyTrust(wintrustDLL, "WinVerifyTrust");
const winplat::Proc procCryptCATAdminAcquireContext(wintrustDLL, "CryptCATAdminAcquireContext");
const winplat::Proc procCryptCATAdminCalcHashFromFileHandle(wintrustDLL, "CryptCATAdminCalcHashFromFileHandle");
const winplat::Proc procCryptCATAdminEnumCatalogFromHash(wintrustDLL, "CryptCATAdminEnumCatalogFromHash");
const winplat::Proc procCryptCATCatalogInfoFromContext(wintrustDLL, "CryptCATCatalogInfoFromContext");
// Catalog contexts are released with the administrator context they came from, so this call
// precedes procCryptCATAdminReleaseContext.
const winplat::Proc procCryptCATAdminReleaseCatalogContext(wintrustDLL, "CryptCATAdminReleaseCatalogContext");
const winplat::Proc procCryptCATAdminReleaseContext(wintrustDLL, "CryptCATAdminReleaseContext");
const winplat::Proc procMsiSIPGetSignedDataMsg(msisip, "MsiSIPGetSignedDataMsg");
const winplat::Proc procMsiSIPPutSignedDataMsg(msisip, "MsiSIPPutSignedDataMsg");
const winplat::Proc procNCryptOpenStorageProvider(modNcrypt, "NCryptOpenStorageProvider");
const winplat::Proc procNCryptOpenKey(modNcrypt, "NCryptOpenKey");
const winplat::Proc procNCryptSignHash(modNcrypt, "NCryptSignHash");
// Frees both provider and key handles of this interface, which is why no separate procedure for
// keys is bound, unlike the Advapi32 group.
const winplat::Proc procNCryptFreeObject(modNcrypt, "NCryptFreeObject");

// Builds a new Proc on every call, while the library handle given to it is the shared constant
// above.
winplat::Proc SignerTimeStampEx3Win7() { return winplat::Proc(modmssign32Win7, "SignerTimeStampEx3"); }

}  // namespace dastrin::mscrypt

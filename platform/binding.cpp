/*
 * Resolves Windows library procedures by name to functions inside this program, from one
 * process-wide table. The table is filled on first use with the built-in functions and then with
 * overrides from the WINPLAT_FORCE variable; callers may add procedures and overrides later.
 * Dll::Load answers whether a library is known, and Proc::Find builds on it to return an address
 * with its type, its result kind and any forced outcome. Overrides are kept apart from the
 * registrations, so clearing them brings back the normal behaviour. One mutex guards both.
 */
#include "platform/binding.h"
#include "common/strings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>
#include <string>

#include "platform/certstore.h"
#include "platform/chain.h"
#include "platform/cryptcat.h"
#include "platform/errors.h"
#include "platform/keys.h"
#include "platform/message.h"
#include "platform/pfx.h"
#include "platform/signer.h"
#include "platform/sip.h"
#include "platform/system.h"
#include "platform/trust.h"
#include "platform/ui.h"

namespace winplat {

namespace {

std::string Lower(std::string_view s) { return common::AsciiLower(s); }

// A null address means the name is declared but cannot be resolved: Find reports it as not found.
// The type is that of the function pointer, kept because the address itself has lost it. The kind
// tells a success flag from a status code.
struct ProcEntry {
  void* address = nullptr;
  const std::type_info* type = nullptr;
  ResultKind kind = ResultKind::Flag;
};

// One override. Find applies missing first, then succeeding, then failing. For a whole library
// only missing has an effect, as Load looks at nothing else.
struct Forced {
  bool missing = false;
  bool failing = false;
  DWORD code = 0;
  unsigned skip = 0;  // calls that still go through before the failures start
  bool succeeding = false;
};

// Library names are folded to lower case before they are used as keys, while procedure names stay
// case-sensitive. Public functions hold mu while they touch either map.
struct Registry {
  std::mutex mu;
  // library (lower case) -> procedure name -> entry
  std::map<std::string, std::map<std::string, ProcEntry, std::less<>>, std::less<>> libs;
  // An override may name something not registered yet; it applies once a lookup gets that far.
  std::map<std::pair<std::string, std::string>, Forced> forced;  // (library lower, procedure); "" = library
};

void RegisterBuiltins(Registry& r);
void ParseEnvironment(Registry& r);

// The static initialiser runs once even when threads race, which is why the two fill functions
// need no lock. They take the registry as a parameter because calling Reg from inside its own
// initialiser would re-enter it. The object is never deleted, so lookups still work while other
// statics are being destroyed.
Registry& Reg() {
  static Registry* r = [] {
    auto* reg = new Registry;
    RegisterBuiltins(*reg);
    ParseEnvironment(*reg);
    return reg;
  }();
  return *r;
}

// Replaces an existing entry of the same name, address or not. Takes no lock itself: the caller
// holds mu or is still building the registry. The type is kept by pointer, which is fine for
// typeid results, as they live as long as the program.
void Add(Registry& r, std::string_view lib, std::string_view name, void* address, const std::type_info* type,
         ResultKind kind) {
  r.libs[Lower(lib)][std::string(name)] = ProcEntry{address, type, kind};
}

// Takes the type from the function itself, so the recorded signature cannot drift from the
// address. The kind is not deduced: a function returning a status code has to be given
// ResultKind::Status by hand.
template <typename Fn>
void Builtin(Registry& r, std::string_view lib, std::string_view name, Fn* fn,
             ResultKind kind = ResultKind::Flag) {
  Add(r, lib, name, reinterpret_cast<void*>(fn), &typeid(Fn*), kind);
}

// Adds names without an address, which also makes the library loadable. try_emplace leaves an
// entry that already has an address alone, so declaring after registering does no harm.
void Declare(Registry& r, std::string_view lib, std::initializer_list<std::string_view> names) {
  auto& procs = r.libs[Lower(lib)];
  for (auto n : names) procs.try_emplace(std::string(n));
}

// Names declared without an address here are mostly given one by a later Builtin call, which
// overwrites the empty entry. A function missing from this list cannot be found unless
// RegisterProc adds it.
void RegisterBuiltins(Registry& r) {
  constexpr std::string_view c32 = "crypt32.dll";
  Builtin(r, c32, "CertOpenStore", &CertOpenStore);
  Builtin(r, c32, "CertOpenSystemStoreW", &CertOpenSystemStoreW);
  Builtin(r, c32, "CertDuplicateStore", &CertDuplicateStore);
  Builtin(r, c32, "CertCloseStore", &CertCloseStore);
  Builtin(r, c32, "CertSaveStore", &CertSaveStore);
  Builtin(r, c32, "CertEnumCertificatesInStore", &CertEnumCertificatesInStore);
  Builtin(r, c32, "CertFindCertificateInStore", &CertFindCertificateInStore);
  Builtin(r, c32, "CertAddCertificateContextToStore", &CertAddCertificateContextToStore);
  Builtin(r, c32, "CertAddEncodedCertificateToStore", &CertAddEncodedCertificateToStore);
  Builtin(r, c32, "CertDeleteCertificateFromStore", &CertDeleteCertificateFromStore);
  Builtin(r, c32, "CertCreateCertificateContext", &CertCreateCertificateContext);
  Builtin(r, c32, "CertDuplicateCertificateContext", &CertDuplicateCertificateContext);
  Builtin(r, c32, "CertFreeCertificateContext", &CertFreeCertificateContext);
  Builtin(r, c32, "CertGetCertificateContextProperty", &CertGetCertificateContextProperty);
  Builtin(r, c32, "CertSetCertificateContextProperty", &CertSetCertificateContextProperty);
  Builtin(r, c32, "CertGetNameStringW", &CertGetNameStringW);
  Builtin(r, c32, "CertNameToStrW", &CertNameToStrW);
  Builtin(r, c32, "CertCompareIntegerBlob", &CertCompareIntegerBlob);
  Builtin(r, c32, "CertCompareCertificateName", &CertCompareCertificateName);
  Builtin(r, c32, "CertVerifySubjectCertificateContext", &CertVerifySubjectCertificateContext);
  Builtin(r, c32, "CertGetEnhancedKeyUsage", &CertGetEnhancedKeyUsage);
  Builtin(r, c32, "CryptFindCertificateKeyProvInfo", &CryptFindCertificateKeyProvInfo);
  Builtin(r, c32, "CryptImportPKCS8", &CryptImportPKCS8);
  Builtin(r, c32, "CryptAcquireCertificatePrivateKey", &CryptAcquireCertificatePrivateKey);
  Builtin(r, c32, "CryptExportPublicKeyInfo", &CryptExportPublicKeyInfo);
  Builtin(r, c32, "PFXImportCertStore", &PFXImportCertStore);
  Builtin(r, c32, "PFXExportCertStoreEx", &PFXExportCertStoreEx);
  Builtin(r, c32, "PFXIsPFXBlob", &PFXIsPFXBlob);
  Builtin(r, c32, "CryptSIPRetrieveSubjectGuid", &CryptSIPRetrieveSubjectGuid);
  Builtin(r, c32, "CryptSIPRetrieveSubjectGuidForCatalogFile", &CryptSIPRetrieveSubjectGuidForCatalogFile);
  Builtin(r, c32, "CryptSIPGetSignedDataMsg", &CryptSIPGetSignedDataMsg);
  Builtin(r, c32, "CryptSIPPutSignedDataMsg", &CryptSIPPutSignedDataMsg);
  Builtin(r, c32, "CryptSIPRemoveSignedDataMsg", &CryptSIPRemoveSignedDataMsg);
  Builtin(r, c32, "CryptMsgOpenToDecode", &CryptMsgOpenToDecode);
  Builtin(r, c32, "CryptMsgUpdate", &CryptMsgUpdate);
  Builtin(r, c32, "CryptMsgGetParam", &CryptMsgGetParam);
  Builtin(r, c32, "CryptMsgClose", &CryptMsgClose);
  Builtin(r, c32, "CryptMsgControl", &CryptMsgControl);
  Builtin(r, c32, "CryptEncodeObject", &CryptEncodeObject);
  Builtin(r, c32, "CryptImportPublicKeyInfo", &CryptImportPublicKeyInfo);
  Builtin(r, c32, "CryptMsgGetAndVerifySigner", &CryptMsgGetAndVerifySigner);
  Builtin(r, c32, "CertGetCertificateChain", &CertGetCertificateChain);
  Builtin(r, c32, "CertFreeCertificateChain", &CertFreeCertificateChain);
  Builtin(r, c32, "CertFindExtension", &CertFindExtension);
  Builtin(r, c32, "CryptDecodeObject", &CryptDecodeObject);
  Declare(r, c32, {"CryptSIPLoad",
                   "CryptQueryObject"});

  constexpr std::string_view adv = "advapi32.dll";
  Builtin(r, adv, "CryptAcquireContextW", &CryptAcquireContextW);
  Builtin(r, adv, "CryptReleaseContext", &CryptReleaseContext);
  Builtin(r, adv, "CryptGetProvParam", &CryptGetProvParam);
  Builtin(r, adv, "CryptGetUserKey", &CryptGetUserKey);
  Builtin(r, adv, "CryptGetKeyParam", &CryptGetKeyParam);
  Builtin(r, adv, "CryptDestroyKey", &CryptDestroyKey);
  Builtin(r, adv, "CryptCreateHash", &CryptCreateHash);
  Builtin(r, adv, "CryptHashData", &CryptHashData);
  Builtin(r, adv, "CryptGetHashParam", &CryptGetHashParam);
  Builtin(r, adv, "CryptSetHashParam", &CryptSetHashParam);
  Builtin(r, adv, "CryptSignHashW", &CryptSignHashW);
  Builtin(r, adv, "CryptDestroyHash", &CryptDestroyHash);
  Builtin(r, adv, "CryptGenRandom", &CryptGenRandom);
  Builtin(r, adv, "CryptExportKey", &CryptExportKey);
  Builtin(r, adv, "CryptDeriveKey", &CryptDeriveKey);

  constexpr std::string_view nc = "ncrypt.dll";
  // These return a status in which zero is success, the reverse of a BOOL, so the default kind
  // would misread them.
  Builtin(r, nc, "NCryptOpenStorageProvider", &NCryptOpenStorageProvider, ResultKind::Status);
  Builtin(r, nc, "NCryptOpenKey", &NCryptOpenKey, ResultKind::Status);
  Builtin(r, nc, "NCryptSignHash", &NCryptSignHash, ResultKind::Status);
  Builtin(r, nc, "NCryptFreeObject", &NCryptFreeObject, ResultKind::Status);

  constexpr std::string_view ui = "cryptui.dll";
  Builtin(r, ui, "CryptUIWizImport", &CryptUIWizImport);
  Builtin(r, ui, "CryptUIWizExport", &CryptUIWizExport);
  Builtin(r, ui, "CryptUIDlgViewContext", &CryptUIDlgViewContext);

  constexpr std::string_view u32 = "user32.dll";
  Builtin(r, u32, "GetForegroundWindow", &GetForegroundWindow);
  Builtin(r, u32, "FindWindowW", &FindWindowW);
  Builtin(r, u32, "GetWindowRect", &GetWindowRect);
  Builtin(r, u32, "GetSystemMetrics", &GetSystemMetrics);
  Builtin(r, u32, "SetWindowPos", &SetWindowPos);
  Builtin(r, "shell32.dll", "ShellExecuteExW", &ShellExecuteExW);
  Builtin(r, "shell32.dll", "SHGetFolderPathW", &SHGetFolderPathW, ResultKind::Status);

  constexpr std::string_view k32 = "kernel32.dll";
  Builtin(r, k32, "FormatMessageW", &FormatMessageW);
  Builtin(r, k32, "GetVersion", &GetVersion);
  Builtin(r, k32, "GetUserPreferredUILanguages", &GetUserPreferredUILanguages);
  Builtin(r, "secur32.dll", "GetUserNameExW", &GetUserNameExW);
  Builtin(r, "advapi32.dll", "GetUserNameW", &GetUserNameW);
  Declare(r, k32, {"CreateFileW", "CloseHandle"});
  Builtin(r, "mssign32.dll", "SignerSign", &SignerSign, ResultKind::Status);
  Builtin(r, "mssign32.dll", "SignerTimeStamp", &SignerTimeStamp, ResultKind::Status);
  Builtin(r, "mssign32.dll", "SignerTimeStampEx2", &SignerTimeStampEx2, ResultKind::Status);
  Builtin(r, "mssign32.dll", "SignerTimeStampEx3", &SignerTimeStampEx3, ResultKind::Status);
  // The path is part of the key, so this is a different library from mssign32.dll. It loads, but
  // its procedure stays not found until RegisterProc gives it an address.
  Declare(r, "./lib/mssign32.dll", {"SignerTimeStampEx3"});
  Declare(r, "wintrust.dll",
          {"CryptCATOpen", "CryptCATPutMemberInfo", "CryptCATPutAttrInfo", "CryptCATPersistStore", "CryptCATClose",
           "WinVerifyTrust", "CryptCATAdminAcquireContext", "CryptCATAdminCalcHashFromFileHandle",
           "CryptCATAdminEnumCatalogFromHash", "CryptCATCatalogInfoFromContext",
           "CryptCATAdminReleaseCatalogContext", "CryptCATAdminReleaseContext"});
  // The trust check and the catalog database.
  Builtin(r, "wintrust.dll", "WinVerifyTrust", &WinVerifyTrust, ResultKind::Status);
  // From here the empty entries declared above for this library are replaced; names not declared
  // before are simply created.
  Builtin(r, "wintrust.dll", "CryptCATAdminAcquireContext", &CryptCATAdminAcquireContext);
  Builtin(r, "wintrust.dll", "CryptCATAdminCalcHashFromFileHandle", &CryptCATAdminCalcHashFromFileHandle);
  Builtin(r, "wintrust.dll", "CryptCATAdminEnumCatalogFromHash", &CryptCATAdminEnumCatalogFromHash);
  Builtin(r, "wintrust.dll", "CryptCATCatalogInfoFromContext", &CryptCATCatalogInfoFromContext);
  Builtin(r, "wintrust.dll", "CryptCATAdminReleaseCatalogContext", &CryptCATAdminReleaseCatalogContext);
  Builtin(r, "wintrust.dll", "CryptCATAdminReleaseContext", &CryptCATAdminReleaseContext);
  Builtin(r, "wintrust.dll", "CryptCATAdminAddCatalog", &CryptCATAdminAddCatalog);
  Builtin(r, "wintrust.dll", "WTHelperProvDataFromStateData", &WTHelperProvDataFromStateData);
  Builtin(r, "wintrust.dll", "WTHelperGetProvSignerFromChain", &WTHelperGetProvSignerFromChain);
  Builtin(r, "wintrust.dll", "WTHelperGetProvCertFromChain", &WTHelperGetProvCertFromChain);
  Builtin(r, "wintrust.dll", "WTHelperCertIsSelfSigned", &WTHelperCertIsSelfSigned);
  Builtin(r, c32, "CryptQueryObject", &CryptQueryObject);
  Builtin(r, k32, "CreateFileW", &CreateFileW);
  Builtin(r, k32, "CloseHandle", &CloseHandle);
  // The catalog writer and the subject packages' indirect-data builder.
  Builtin(r, "wintrust.dll", "CryptCATOpen", &CryptCATOpen);
  Builtin(r, "wintrust.dll", "CryptCATPutMemberInfo", &CryptCATPutMemberInfo);
  Builtin(r, "wintrust.dll", "CryptCATPutAttrInfo", &CryptCATPutAttrInfo);
  Builtin(r, "wintrust.dll", "CryptCATPersistStore", &CryptCATPersistStore);
  Builtin(r, "wintrust.dll", "CryptCATClose", &CryptCATClose);
  Builtin(r, c32, "CryptSIPLoad", &CryptSIPLoad);
  Builtin(r, "msisip.dll", "MsiSIPGetSignedDataMsg", &MsiSIPGetSignedDataMsg);
  Builtin(r, "msisip.dll", "MsiSIPPutSignedDataMsg", &MsiSIPPutSignedDataMsg);
}

// WINPLAT_FORCE="lib!proc=missing;lib!proc=0x80090016;lib=missing"
void ParseEnvironment(Registry& r) {
  // Read once, when the registry is first used; changing the variable afterwards has no effect.
  // Malformed items are skipped one by one without a message, and the rest still count.
  const char* env = std::getenv("WINPLAT_FORCE");
  if (!env) return;
  std::string_view s(env);
  while (!s.empty()) {
    auto end = s.find(';');
    std::string_view item = s.substr(0, end);
    // The last item needs no semicolon: with none left, item is already the whole rest, and
    // emptying s ends the loop.
    s = end == std::string_view::npos ? std::string_view() : s.substr(end + 1);
    auto eq = item.find('=');
    // Also passes over the empty items left by doubled semicolons.
    if (eq == std::string_view::npos) continue;
    std::string_view target = item.substr(0, eq), value = item.substr(eq + 1);
    auto bang = target.find('!');
    // Without an exclamation mark substr(0, npos) takes the whole target, and the empty procedure
    // name below makes the key stand for the library.
    std::string lib = Lower(target.substr(0, bang));
    std::string proc = bang == std::string_view::npos ? std::string() : std::string(target.substr(bang + 1));
    Forced f;
    if (value == "missing") {
      f.missing = true;
    } else {
      char* endp = nullptr;
      std::string v(value);
      // Base 0 accepts 0x80090016 as hexadecimal and 10 as decimal, but reads 010 as octal 8.
      unsigned long code = std::strtoul(v.c_str(), &endp, 0);
      // No digits at all, or anything left after the number, drops the item rather than forcing a
      // half-read code.
      if (endp == v.c_str() || *endp) continue;
      f.failing = true;
      f.code = static_cast<DWORD>(code);
    }
    // A later item for the same target replaces an earlier one.
    r.forced[{lib, proc}] = f;
  }
}

}  // namespace

// Replaces a built-in of the same name, so later lookups get the new address. An override in place
// for that name still applies. The type is kept by reference and must live on, as a typeid result
// does.
void RegisterProc(std::string_view library, std::string_view name, void* address, const std::type_info& type,
                  ResultKind kind) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  Add(r, library, name, address, &type, kind);
}

// Makes the library loadable while the procedure stays not found. A procedure that already has an
// address keeps it.
void DeclareProc(std::string_view library, std::string_view name) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.libs[Lower(library)].try_emplace(std::string(name));
}

// Like the other Force functions, replaces whatever override the name had; they do not add up.
void ForceMissing(std::string_view library, std::string_view name) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.forced[{Lower(library), std::string(name)}] = Forced{true, false, 0};
}

// The empty procedure name is the key Load checks. Since Find goes through Load, all procedures of
// the library fail with it, each with the module error and not the procedure error.
void ForceLibraryMissing(std::string_view library) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.forced[{Lower(library), std::string()}] = Forced{true, false, 0};
}

// Stays in force for every lookup until it is replaced or cleared.
void ForceFailure(std::string_view library, std::string_view name, DWORD code) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.forced[{Lower(library), std::string(name)}] = Forced{false, true, code};
}

// The count goes down in Find, one per lookup that gets as far as the override. With calls = 2 the
// first two lookups resolve normally and the third carries the code; with 0 it acts like
// ForceFailure.
void ForceFailureAfter(std::string_view library, std::string_view name, DWORD code, unsigned calls) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.forced[{Lower(library), std::string(name)}] = Forced{false, true, code, calls};
}

// The procedure must still have an address, because Find checks for that before it looks at this
// flag.
void ForceSuccess(std::string_view library, std::string_view name) {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  Forced f;
  f.succeeding = true;
  r.forced[{Lower(library), std::string(name)}] = f;
}

// Drops the overrides from WINPLAT_FORCE too, and they are not read again.
void ClearForced() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  r.forced.clear();
}

// Opens nothing: a library counts as present when it has a key in the table, even if it holds only
// declared names. The lookup uses the lower-case name, while the error shows it as the caller
// wrote it.
common::Status Dll::Load() const {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  std::string lib = Lower(name_);
  auto f = r.forced.find({lib, std::string()});
  if (r.libs.find(lib) == r.libs.end() || (f != r.forced.end() && f->second.missing)) {
    common::Error e(fmt::format("Failed to load {}: {}", name_, SystemErrorTextEnglish(ERROR_MOD_NOT_FOUND)),
                    ERROR_MOD_NOT_FOUND);
    return std::unexpected(e);
  }
  return {};
}

// Load runs before the lock below is taken, because it locks the same mutex and std::mutex is not
// recursive. Its error is passed on unchanged, so a missing library can be told from a missing
// procedure by the code.
common::Result<ResolvedProc> Proc::Find() const {
  if (auto s = dll_->Load(); !s) return std::unexpected(s.error());
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  std::string lib = Lower(dll_->Name());
  // The subscript adds no library here: Load has just found the key, and nothing in this code
  // removes one.
  const auto& procs = r.libs[lib];
  auto it = procs.find(name_);
  auto f = r.forced.find({lib, name_});
  bool forced_missing = f != r.forced.end() && f->second.missing;
  // An unknown name, a declared one without an address and a forced absence give the same error,
  // so a caller cannot tell them apart.
  if (it == procs.end() || !it->second.address || forced_missing) {
    return std::unexpected(common::Error(fmt::format("Failed to find {} procedure in {}: {}", name_, dll_->Name(),
                                                     SystemErrorTextEnglish(ERROR_PROC_NOT_FOUND)),
                                         ERROR_PROC_NOT_FOUND));
  }
  // A copy, so the caller can use it after the lock is released and later changes to the table do
  // not reach it.
  ResolvedProc p{it->second.address, it->second.type, it->second.kind, false, 0};
  // Order matters: success wins over failure, and remaining skips are used up before a failure is
  // reported. The address is returned in all three cases; the forced outcome travels beside it in
  // the result.
  if (f != r.forced.end() && f->second.succeeding) {
    p.forced_success = true;
  } else if (f != r.forced.end() && f->second.failing && f->second.skip > 0) {
    // Changes the stored override, not a copy, so the count carries over to the next lookup from
    // any Proc of the same name.
    --f->second.skip;
  } else if (f != r.forced.end() && f->second.failing) {
    p.forced_failure = true;
    p.forced_code = f->second.code;
  }
  return p;
}

// A snapshot ordered by library and then procedure, as the maps are, with library names in lower
// case. Declared names without an address are left out; overrides are not considered, so a
// procedure forced missing is still listed.
std::vector<std::pair<std::string, std::string>> RegisteredProcs() {
  auto& r = Reg();
  std::lock_guard lock(r.mu);
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [lib, procs] : r.libs)
    for (const auto& [name, e] : procs)
      if (e.address) out.emplace_back(lib, name);
  return out;
}

}  // namespace winplat

/*
 * Judges a file's Authenticode signature and reports on a list of files. Exec first looks for an
 * embedded signature and otherwise for a system catalog that lists the file's hash; DoVerify asks
 * WinVerifyTrust for the verdict, and VerifyNested repeats that for each further signature. In a
 * full run ReadSignerInfo then collects certificates, chains and timestamps from the trust state,
 * which DoVerify leaves open, and from the decoded message. The questions such as IsMSCV and
 * LackCACross answer from these fields, so they mean something only after Exec. Clear releases
 * everything, both before a new run and on destruction. SignVerify turns the answers into one line
 * per file.
 */
#include "Tarlow/Quennet_Verifier.h"

#include <sys/stat.h>

#include <cstring>

#include "Tarlow/Func_u.h"
#include "Tarlow/MSCrypt.h"
#include "Tarlow/Quennet_Util.h"
#include "Tarlow/Quennet_u.h"
#include "Tarlow/Rtl.h"
#include "Tarlow/Settings.h"
#include "common/hex.h"

namespace tarlow {

namespace {

using namespace winplat;

constexpr const char* kOidNestedSignature = "1.3.6.1.4.1.311.2.4.1";
constexpr const char* kOidRfc3161Timestamp = "1.3.6.1.4.1.311.3.3.1";
constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// The decoded message of a file's or catalog's signature, and its certificates.
bool QuerySignature(const std::string& path, HCERTSTORE* store, HCRYPTMSG* msg) {
  const std::u16string w = Wide(path);
  DWORD content = 0;
  return CryptQueryObject(CERT_QUERY_OBJECT_FILE, w.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                          CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, &content, nullptr, store, msg, nullptr);
}

// Lists the chain in the provider's order, the signer's own certificate first; ReadSignerInfo
// relies on that when it takes the front. A null signer gives an empty list. The contexts belong
// to the trust state, so this must run before the state is closed.
std::vector<ICertificatePtr> ProviderChain(const CRYPT_PROVIDER_SGNR* signer) {
  std::vector<ICertificatePtr> out;
  for (DWORD i = 0; signer && i < signer->csCertChain; ++i)
    if (signer->pasCertChain[i].pCert) out.push_back(TCertificate::Create(signer->pasCertChain[i].pCert, true));
  return out;
}

// Equal lengths are established before memcmp, so neither key is read past its end.
bool SameKey(PCCERT_CONTEXT a, PCCERT_CONTEXT b) {
  const auto& ka = a->pCertInfo->SubjectPublicKeyInfo;
  const auto& kb = b->pCertInfo->SubjectPublicKeyInfo;
  return std::strcmp(ka.Algorithm.pszObjId, kb.Algorithm.pszObjId) == 0 && ka.PublicKey.cbData == kb.PublicKey.cbData &&
         std::memcmp(ka.PublicKey.pbData, kb.PublicKey.pbData, ka.PublicKey.cbData) == 0;
}

void AddAll(std::vector<ICertificatePtr>& to, const ICertificatesPtr& from) {
  if (from) to.insert(to.end(), from->GetItems().begin(), from->GetItems().end());
}

}  // namespace

TSignVerifier::TSignVerifier(std::string AFileName, bool AOnlyVerify)
    : FFileName(std::move(AFileName)), FOnlyVerify(AOnlyVerify) {}

TSignVerifier::~TSignVerifier() { Clear(); }

// WinVerifyTrust keeps its state allocated after a verify call until a close call with the same
// data. Resetting the handle makes a second call here do nothing.
void TSignVerifier::CloseTrustState(WINTRUST_DATA& Data) {
  if (!Data.hWVTStateData) return;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  Data.dwStateAction = WTD_STATEACTION_CLOSE;
  WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &Data);
  Data.hWVTStateData = nullptr;
}

void TSignVerifier::Clear() {
  FSignerCert.reset();
  FSigner2Cert.reset();
  FTimestampCert.reset();
  FTimestamp2Cert.reset();
  FCerts.reset();
  FCerts2.reset();
  FStore.reset();
  FStore2.reset();
  FSignerChain.clear();
  FSigner2Chain.clear();
  if (FCryptMsgHandle) CryptMsgClose(FCryptMsgHandle);
  FCryptMsgHandle = nullptr;
  // DoVerify overwrites FWTrustData with an empty record, so the state of an earlier run has to be
  // closed here or its handle would be lost.
  CloseTrustState(FWTrustData);
  FFinalError = 0;
  FNestedError = 0;
  FSignHashOID.clear();
}

bool TSignVerifier::Exec() {
  Clear();
  HCERTSTORE store = nullptr;
  HCRYPTMSG msg = nullptr;
  // The catalog route is taken only when no embedded signature can be decoded.
  if (QuerySignature(FFileName, &store, &msg)) {
    FCryptMsgHandle = msg;
    FVerifyOk = DoVerify(TVerifyMode::Embedded);
  } else {
    FVerifyOk = DoVerify(TVerifyMode::Catalog);
    // FCatalogFile is set as soon as a catalog is found, even if its trust check then fails, so
    // the signer of a rejected catalog can still be reported.
    if (!FCatalogFile.empty() && QuerySignature(FCatalogFile, &store, &msg)) FCryptMsgHandle = msg;
  }
  if (!FOnlyVerify && store) {
    FStore = TStore::Create(store);
    // FStore has the store now; clearing the local handle keeps the close below from hitting it.
    // That close serves the verify-only run, where nobody takes the store.
    store = nullptr;
    ReadSignerInfo();
  }
  if (store) CertCloseStore(store, 0);
  // Every nested signature is judged like the signature itself: its digest of the file and its chain.
  for (DWORD i = 1; i <= FSignatureSettings.cSecondarySigs; ++i) {
    std::vector<ICertificatePtr> chain;
    const uint32_t code = VerifyNested(i, FOnlyVerify ? nullptr : &chain);
    if (code && !FNestedError) FNestedError = code;
    FSigner2Chain = std::move(chain);
  }
  return FVerifyOk && FNestedError == 0;
}

bool TSignVerifier::DoVerify(TVerifyMode Mode) {
  FCatalogFile.clear();
  // Reset before the first early return: if verification never starts, the count of secondary
  // signatures stays 0 and the loop in Exec does not run. Otherwise WinVerifyTrust fills the count
  // in.
  FSignatureSettings = WINTRUST_SIGNATURE_SETTINGS{sizeof(WINTRUST_SIGNATURE_SETTINGS), 0, WSS_GET_SECONDARY_SIG_COUNT,
                                                   0, 0, nullptr};
  struct stat st {};
  if (::stat(FFileName.c_str(), &st) != 0) return false;
  FWTrustData = WINTRUST_DATA{};
  FWTDCatalogInfo = WINTRUST_CATALOG_INFO{};
  FWTDFileInfo = WINTRUST_FILE_INFO{};
  // FWTrustData points into this text and the other F members filled below. They are members, not
  // locals, because VerifyNested and CloseTrustState use the same record after this method has
  // returned.
  FWidePath = Wide(FFileName);
  // Even with the revocation check on, only the end certificate is looked up, not its issuers.
  const DWORD prov_flags = FRevokeCheck ? WTD_REVOCATION_CHECK_END_CERT : WTD_REVOCATION_CHECK_NONE;
  HCATADMIN admin = nullptr;
  HCATINFO info = nullptr;
  // Covers the early returns of the catalog branch. It holds pointers to the handles because they
  // are filled later, and it releases the catalog before the administrator context it came from.
  struct Release {
    HCATADMIN* admin;
    HCATINFO* info;
    ~Release() {
      if (*info) CryptCATAdminReleaseCatalogContext(*admin, *info, 0);
      if (*admin) CryptCATAdminReleaseContext(*admin, 0);
    }
  } release{&admin, &info};

  FWTrustData.cbStruct = sizeof FWTrustData;
  FWTrustData.dwUIChoice = WTD_UI_NONE;
  FWTrustData.fdwRevocationChecks = WTD_REVOKE_NONE;
  FWTrustData.dwStateAction = WTD_STATEACTION_VERIFY;
  FWTrustData.dwProvFlags = prov_flags;
  FWTrustData.pSignatureSettings = &FSignatureSettings;
  if (Mode == TVerifyMode::Catalog) {
    if (!CryptCATAdminAcquireContext(&admin, nullptr, 0)) return false;
    HANDLE file = CreateFileW(FWidePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    BYTE hash[256];
    // Goes in as the capacity of the buffer and comes back as the length of the hash.
    DWORD size = sizeof hash;
    const bool hashed = CryptCATAdminCalcHashFromFileHandle(file, &size, hash, 0);
    CloseHandle(file);
    if (!hashed) return false;
    // The member tag that finds the file's entry in the catalog is the hash in upper-case hex: 20
    // bytes of hash give 40 digits.
    FWideTag = Wide(common::HexUpper(std::string_view(reinterpret_cast<const char*>(hash), size)));
    // The null last argument starts the enumeration, and only the first catalog listing this hash
    // is used.
    info = CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, nullptr);
    if (!info) return false;
    CATALOG_INFO ci{};
    ci.cbStruct = sizeof ci;
    if (!CryptCATCatalogInfoFromContext(info, &ci, 0)) return false;
    FWideCatalog = ci.wszCatalogFile;
    FWTDCatalogInfo.cbStruct = sizeof FWTDCatalogInfo;
    FWTDCatalogInfo.dwCatalogVersion = 0;
    FWTDCatalogInfo.pcwszCatalogFilePath = FWideCatalog.c_str();
    FWTDCatalogInfo.pcwszMemberTag = FWideTag.c_str();
    FWTDCatalogInfo.pcwszMemberFilePath = FWidePath.c_str();
    FWTrustData.dwUnionChoice = WTD_CHOICE_CATALOG;
    FWTrustData.pCatalog = &FWTDCatalogInfo;
    FCatalogFile = Narrow(FWideCatalog.c_str());
  } else {
    FWTDFileInfo.cbStruct = sizeof FWTDFileInfo;
    FWTDFileInfo.pcwszFilePath = FWidePath.c_str();
    FWTrustData.dwUnionChoice = WTD_CHOICE_FILE;
    FWTrustData.pFile = &FWTDFileInfo;
  }
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  // The trust state stays open after this call, since ReadSignerInfo reads the signer chain from
  // it.
  FFinalError = WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &FWTrustData);
  return FFinalError == 0;
}

uint32_t TSignVerifier::VerifyNested(uint32_t Index, std::vector<ICertificatePtr>* Chain) {
  // WSS_VERIFY_SPECIFIC limits the check to the signature at Index, for example 1 for the first
  // nested one.
  WINTRUST_SIGNATURE_SETTINGS settings{sizeof settings, Index, WSS_VERIFY_SPECIFIC, 0, 0, nullptr};
  WINTRUST_DATA data = FWTrustData;
  // The copy keeps the subject but starts without a state, so the call opens its own and closing
  // it below leaves the primary signature's state intact.
  data.hWVTStateData = nullptr;
  data.dwStateAction = WTD_STATEACTION_VERIFY;
  data.pSignatureSettings = &settings;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  const auto code = static_cast<uint32_t>(WinVerifyTrust(INVALID_HANDLE_VALUE, &action, &data));
  if (Chain)
    *Chain = ProviderChain(WTHelperGetProvSignerFromChain(WTHelperProvDataFromStateData(data.hWVTStateData), 0, FALSE, 0));
  CloseTrustState(data);
  return code;
}

// Takes the chain and the timestamp from the trust state, then the digest and the nested
// signatures from the decoded message. Either source may be absent, and the fields it would fill
// then stay empty.
void TSignVerifier::ReadSignerInfo() {
  FCerts = FStore->GetCertificates();
  if (CRYPT_PROVIDER_DATA* prov = WTHelperProvDataFromStateData(FWTrustData.hWVTStateData)) {
    if (prov->csSigners) {
      FSignerChain = ProviderChain(WTHelperGetProvSignerFromChain(prov, 0, FALSE, 0));
      if (!FSignerChain.empty()) FSignerCert = FSignerChain.front();
      // TRUE asks for a countersigner, which is the timestamp's signer, and entry 0 of its chain
      // is its own certificate.
      if (CRYPT_PROVIDER_SGNR* ts = WTHelperGetProvSignerFromChain(prov, 0, TRUE, 0); ts && ts->csCertChain)
        FTimestampCert = TCertificate::Create(ts->pasCertChain[0].pCert, true);
      FFinalError = static_cast<int32_t>(prov->dwFinalError);
    }
  }
  if (!FCryptMsgHandle) return;
  DWORD count = 0, size = sizeof count;
  if (!CryptMsgGetParam(FCryptMsgHandle, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size) || count == 0) return;
  auto info = TQuennetUtil::GetPKCS7SignerInfo(FCryptMsgHandle);
  FSignHashOID = info->Info()->HashAlgorithm.pszObjId;
  const CRYPT_ATTRIBUTES& attrs = info->Info()->UnauthAttrs;
  for (DWORD i = 0; i < attrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attrs.rgAttr[i];
    // The attribute's value is a complete PKCS #7 message of its own, which ReadNestedSignature
    // decodes. Only the first value is read.
    if (std::strcmp(a.pszObjId, kOidNestedSignature) != 0 || a.cValue == 0) continue;
    // A nested signature that cannot be read fails this file, not the report.
    try {
      ReadNestedSignature(a.rgValue[0].pbData, a.rgValue[0].cbData);
    } catch (const EOSError& e) {
      if (!FNestedError) FNestedError = e.ErrorCode();
    } catch (const Exception&) {
      // An exception without a system code still needs a nonzero one, because Exec and the report
      // take 0 to mean that the nested signatures passed.
      if (!FNestedError) FNestedError = CRYPT_E_BAD_ENCODE;
    }
  }
}

void TSignVerifier::ReadNestedSignature(const uint8_t* Data, uint32_t Length) {
  auto store = TStore::Create();
  FStore2 = store;
  // The same bytes are opened twice: here as a store for the certificates they carry, below as a
  // message for the signer and its attributes.
  store->OpenBuffer(Data, Length);
  FCerts2 = store->GetCertificates();
  struct Closer {
    void operator()(void* m) const { CryptMsgClose(m); }
  };
  std::unique_ptr<void, Closer> msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), Data, Length, TRUE)) RaiseLastOSError(GetLastError());
  PCCERT_CONTEXT signer = nullptr;
  // CMSG_SIGNER_ONLY_FLAG returns the signer without checking the signature; that check is left to
  // VerifyNested. With no stores passed, the certificate is looked up among those in the message.
  if (!CryptMsgGetAndVerifySigner(msg.get(), 0, nullptr, CMSG_SIGNER_ONLY_FLAG, &signer, nullptr))
    RaiseLastOSError(GetLastError());
  FSigner2Cert = TCertificate::Create(signer, false);
  auto info = TQuennetUtil::GetPKCS7SignerInfo(msg.get());
  const CRYPT_ATTRIBUTES& attrs = info->Info()->UnauthAttrs;
  for (DWORD i = 0; i < attrs.cAttr; ++i) {
    const CRYPT_ATTRIBUTE& a = attrs.rgAttr[i];
    if (std::strcmp(a.pszObjId, kOidRfc3161Timestamp) == 0 && a.cValue)
      ReadNestedTimestamp(a.rgValue[0].pbData, a.rgValue[0].cbData);
  }
}

// An RFC 3161 token is itself a signed message, so its signer is found as in ReadNestedSignature.
// An error raised here passes through that method to ReadSignerInfo and counts as a failure of the
// nested signature.
void TSignVerifier::ReadNestedTimestamp(const uint8_t* Data, uint32_t Length) {
  struct Closer {
    void operator()(void* m) const { CryptMsgClose(m); }
  };
  std::unique_ptr<void, Closer> msg(CryptMsgOpenToDecode(kEncoding, 0, 0, 0, nullptr, nullptr));
  if (!msg || !CryptMsgUpdate(msg.get(), Data, Length, TRUE)) RaiseLastOSError(GetLastError());
  PCCERT_CONTEXT signer = nullptr;
  if (!CryptMsgGetAndVerifySigner(msg.get(), 0, nullptr, CMSG_SIGNER_ONLY_FLAG, &signer, nullptr))
    RaiseLastOSError(GetLastError());
  FTimestamp2Cert = TCertificate::Create(signer, false);
}

bool TSignVerifier::HasSigner() { return FSignerCert != nullptr; }

// Tells whether a certificate in Bag links Chain to a pinned root. A cross-certificate has the
// subject and key of a chain link but another issuer, hence another thumbprint. Say the chain is
// S, A, R and the bag also holds A2, with the name and key of A but issued by pinned root P: S and
// R find no partner, A matches A2, and the signature of P on A2 gives true. Without pins or a bag
// the answer is false.
bool TSignVerifier::CrossedToRoot(const std::vector<ICertificatePtr>& Chain, const ICertificatesPtr& Bag) {
  const std::vector<std::string> pins = CodeVerificationRoots();
  if (pins.empty() || !Bag) return false;
  // The pinned root's certificate, wherever it is found: its thumbprint is what is trusted.
  std::vector<ICertificatePtr> candidates;
  AddAll(candidates, FCerts);
  AddAll(candidates, FCerts2);
  for (const IStorePtr& s : {MSCVStore, CAStore, SystemCAStore})
    if (s && s->GetStore()) AddAll(candidates, s->GetCertificates());
  auto roots = TStore::Create();
  try {
    roots->OpenSystem(CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG, "ROOT");
    AddAll(candidates, roots->GetCertificates());
  } catch (const EStore&) {
  }
  std::vector<ICertificatePtr> pinned;
  for (const auto& c : candidates)
    for (const auto& p : pins)
      if (c->GetThumbprint() == p) pinned.push_back(c);
  for (const auto& link : Chain) {
    for (const auto& cross : Bag->GetItems()) {
      if (cross->GetThumbprint() == link->GetThumbprint() || !cross->GetContext() || !link->GetContext()) continue;
      const CERT_INFO* c = cross->GetContext()->pCertInfo;
      if (!CertCompareCertificateName(X509_ASN_ENCODING, &c->Subject, &link->GetContext()->pCertInfo->Subject) ||
          !SameKey(cross->GetContext(), link->GetContext()))
        continue;
      for (const auto& root : pinned) {
        // The flags go in as the checks wanted and come back with those that failed still set, so
        // a cleared bit means the root's key did sign the cross-certificate. A successful return
        // alone does not say that. Dates are not asked for here.
        DWORD flags = CERT_STORE_SIGNATURE_FLAG;
        if (CertCompareCertificateName(X509_ASN_ENCODING, &c->Issuer, &root->GetContext()->pCertInfo->Subject) &&
            CertVerifySubjectCertificateContext(cross->GetContext(), root->GetContext(), &flags) &&
            !(flags & CERT_STORE_SIGNATURE_FLAG))
          return true;
      }
    }
  }
  return false;
}

// A nested signature, when one was read, must reach a pinned root as well; one good chain does not
// make up for the other. After a verify-only run FCerts is empty and the answer is false.
bool TSignVerifier::IsMSCV() {
  if (!FCerts) return false;
  if (!CrossedToRoot(FSignerChain, FCerts)) return false;
  return !FCerts2 || CrossedToRoot(FSigner2Chain, FCerts2);
}

bool TSignVerifier::IsSelfSigned() {
  return (FSignerCert && FSignerCert->IsSelfSigned()) || (FSigner2Cert && FSigner2Cert->IsSelfSigned());
}

bool TSignVerifier::IsTestCA() {
  if (!FCerts) return false;
  for (const auto& t : TestCAThumbprints())
    if (FCerts->FindByThumbprint(t)) return true;
  return false;
}

// Climbs from the signer as far as the signature's own certificates reach, then asks whether the
// issuer of that top certificate is in CAStore. If a signature carries only S, whose issuer A is
// in CAStore, the answer is true, since A could have been included. Without a chain the signer
// itself counts as the top.
bool TSignVerifier::LackCACross() {
  auto lacks = [](const ICertificatesPtr& certs, const ICertificatePtr& signer) {
    if (!certs || !signer) return false;
    ICertificatePtr top = signer;
    if (auto chain = certs->GetChain(signer)) top = chain->GetItems().back();
    return top->IssuerIn(CAStore);
  };
  return lacks(FCerts, FSignerCert) || lacks(FCerts2, FSigner2Cert);
}

bool TSignVerifier::VerifyFile(const std::string& AFileName) {
  // Verify-only mode skips the collecting of certificates, but nested signatures still have to
  // pass.
  TSignVerifier v(AFileName, true);
  return v.Exec();
}

// ---- the report ----

int TQuennet::SignVerify(bool DriverPolicy, bool RevokeCheck) {
  int failed = 0;
  for (const auto& file : FFiles) {
    std::string signer = "-", status = "-";
    std::vector<std::string> details;
    TSignVerifier v(file, false);
    v.SetRevokeCheck(RevokeCheck);
    bool ok = false;
    try {
      v.Exec();
      // A file without a signer keeps \"-\" in both columns and counts as failed, because ok stays
      // false.
      if (v.HasSigner()) {
        signer = v.SignerCert()->GetName();
        if (v.Signer2Cert()) signer += " & " + v.Signer2Cert()->GetName();
        if (v.SignerCert() && v.Signer2Cert()) details.push_back("Dual signed");
        else if (!v.SignHashOID().empty()) details.push_back(TQuennetUtil::HashOIDToStr(v.SignHashOID()));
        if (v.IsTestCA() || v.IsSelfSigned()) details.push_back("Test certificate");
        const bool lack = v.LackCACross();
        if (lack) details.push_back("Lack of CA");
        // A failure of the primary signature hides one of the nested signatures; the nested code
        // is shown only when the primary has passed.
        const uint32_t error = !v.VerifyOk() ? static_cast<uint32_t>(v.FinalError()) : v.NestedError();
        // Under the driver policy a signature that verifies but reaches no pinned root is also
        // invalid. It then has no error code, so no message is added.
        if (error || (DriverPolicy && !v.IsMSCV())) {
          status = "Invalid signature";
          if (error) details.push_back(FormatA("%s(%x)", SysErrorMessage(error), error));
        } else {
          status = "Signature OK";
          ok = true;
          if (v.IsMSCV() && !lack) details.push_back("Driver cross");
          if (!v.TimestampCert()) details.push_back("No timestamp");
        }
        if (!v.CatalogFile().empty()) details.push_back("CAT: " + v.CatalogFile());
      }
    } catch (const Exception& e) {
      // One file that cannot be read through fails alone; the report goes on.
      ok = false;
      // Replaces whatever status was set before the exception, but a file whose signer was never
      // found keeps \"-\".
      if (v.HasSigner()) status = "Invalid signature";
      details.push_back(e.Message());
    }
    if (!ok) ++failed;
    if (!details.empty()) {
      std::string joined;
      for (const auto& d : details) joined += (joined.empty() ? "" : ", ") + d;
      // A SHA-256 signature without a timestamp could read \"Signature OK(sha256, No timestamp)\".
      status = FormatA("%s(%s)", status, joined);
    }
    Write(std::string(sLineBreak) + file + "\t" + signer + "\t" + status);
  }
  return failed;
}

}  // namespace tarlow

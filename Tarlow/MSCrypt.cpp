/*
 * Wraps the platform's certificate calls in shared objects. A store holds one handle, and
 * enumerating it yields a collection whose certificates each keep their own reference to a context
 * and a weak link back to the collection. Names, serial number, validity and thumbprint are read
 * once when a certificate is built, while key, usage, chain and export calls go to the context
 * each time. Deleting a certificate gives its context up, after which the methods that test for
 * one answer empty, null or false.
 */
#include "Tarlow/MSCrypt.h"
#include "Tarlow/MSCryptKeys.h"

#include <cstring>

#include "common/base64.h"
#include "common/hex.h"
#include "platform/keys.h"
#include "platform/message.h"
#include "platform/pfx.h"
#include "platform/trust.h"

namespace tarlow {

namespace {

using namespace winplat;

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

// Reads the thread's last error, so it has to be called before another platform call can replace
// that value.
std::string LastErrorText() { return SysErrorMessage(GetLastError()); }

// A FILETIME counts 100-nanosecond ticks from 1601; dividing by 10,000,000 gives seconds, and
// 11,644,473,600 of them lie before 1970. A value of 116444736000000000 thus becomes Unix time 0.
// Fractions of a second are dropped.
TDateTime FromFileTime(const FILETIME& ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  const int64_t unix_seconds = static_cast<int64_t>(v / 10000000ULL) - 11644473600LL;
  return TDateTime(std::chrono::seconds(unix_seconds));
}

// The call counts the terminating null in its result, so 1 means no name was found and gives an
// empty string, while "Test" returns 5 and four characters are converted. max_chars leaves the
// terminator out, hence the extra element.
std::string NameString(PCCERT_CONTEXT ctx, DWORD type, DWORD flags, const void* para, DWORD max_chars) {
  if (!ctx) return {};
  std::u16string buf(max_chars + 1, u'\0');
  const DWORD n = CertGetNameStringW(ctx, type, flags, para, buf.data(), max_chars + 1);
  return n > 1 ? Narrow(std::u16string_view(buf.data(), n - 1)) : std::string();
}

}  // namespace

// ---- TStore ----

TStore::~TStore() { Close(); }

void TStore::Open() {
  FStore = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  if (!FStore) throw EStore(FormatA("CertOpenStore [Memory] Error:%s!", LastErrorText()));
}

void TStore::OpenSystem(DWORD dwFlags, std::string_view Name) {
  const std::u16string name = Wide(Name);
  FStore = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, dwFlags, name.c_str());
  if (!FStore) throw EStore(FormatA("CertOpenSystemStore :%s Error:%s!", Name, LastErrorText()));
}

void TStore::OpenFile(const std::string& FileName) {
  const std::u16string name = Wide(FileName);
  // The read-only flag keeps changes made through this handle from going back to the file; Save is
  // the way to write one.
  FStore = CertOpenStore(CERT_STORE_PROV_FILENAME_W, kEncoding, 0, CERT_STORE_READONLY_FLAG, name.c_str());
  if (!FStore) throw EStore(FormatA("CertOpenStore :%s Error:%s!", FileName, LastErrorText()));
}

void TStore::OpenBuffer(const void* pData, DWORD dwSize) {
  // The const is cast away only because the blob type has a non-const pointer; the message serves
  // as input here.
  CRYPT_DATA_BLOB blob{dwSize, static_cast<BYTE*>(const_cast<void*>(pData))};
  FStore = CertOpenStore(CERT_STORE_PROV_PKCS7, kEncoding, 0, 0, &blob);
  if (!FStore) throw EStore(FormatA("CertOpenStore [PKCS7] Error:%s!", LastErrorText()));
}

void TStore::Save(const std::string& FileName) {
  std::u16string name = Wide(FileName);
  if (!CertSaveStore(FStore, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_FILENAME_W, name.data(), 0)) {
    // The code is fetched once, so the number and the text in the message describe the same error.
    const DWORD code = GetLastError();
    throw EStore(FormatA("CertSaveStore Error %d:%s!", code, SysErrorMessage(code)));
  }
}

bool TStore::AddCert(PCCERT_CONTEXT pCert) {
  return pCert && CertAddCertificateContextToStore(FStore, pCert, CERT_STORE_ADD_NEW, nullptr);
}

// CERT_STORE_ADD_NEW refuses a certificate that is already present, and only that refusal leads to
// a look-up of the existing one. On both paths the returned context is a reference the caller must
// free.
PCCERT_CONTEXT TStore::AddCert2(PCCERT_CONTEXT pCert) {
  if (!pCert) return nullptr;
  PCCERT_CONTEXT added = nullptr;
  if (CertAddCertificateContextToStore(FStore, pCert, CERT_STORE_ADD_NEW, &added)) return added;
  if (GetLastError() != CRYPT_E_EXISTS) return nullptr;
  return CertFindCertificateInStore(FStore, kEncoding, 0, CERT_FIND_EXISTING, pCert, nullptr);
}

int TStore::AddCertFromStore(HCERTSTORE hStore) {
  int added = 0;
  PCCERT_CONTEXT c = nullptr;
  // The enumeration frees the context passed in as the previous one, so a loop that runs to its
  // end has nothing to release.
  while ((c = CertEnumCertificatesInStore(hStore, c))) {
    if (CertAddCertificateContextToStore(FStore, c, CERT_STORE_ADD_NEW, nullptr)) {
      ++added;
    } else if (GetLastError() != CRYPT_E_EXISTS) {
      // Leaving early skips the enumeration call that would have freed this context. The
      // certificates added so far stay in the store and are counted.
      CertFreeCertificateContext(c);
      break;
    }
  }
  return added;
}

bool TStore::DelCert(PCCERT_CONTEXT& pCert) {
  if (!pCert) return false;
  // The deletion gives up the context it is handed whatever the outcome; the caller's stays theirs on failure.
  if (!CertDeleteCertificateFromStore(CertDuplicateCertificateContext(pCert))) return false;
  // The deletion used up only the duplicate, so the caller's own reference still has to be
  // released before it is cleared.
  CertFreeCertificateContext(pCert);
  pCert = nullptr;
  return true;
}

int TStore::DelCertFromStore(HCERTSTORE hStore) {
  int deleted = 0;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(hStore, c))) {
    // The match is a separate reference from this store, and the deletion consumes it whether or
    // not it succeeds. The context c remains with the enumeration, so neither is freed here.
    PCCERT_CONTEXT mine = CertFindCertificateInStore(FStore, kEncoding, 0, CERT_FIND_SUBJECT_CERT, c->pCertInfo, nullptr);
    if (mine && CertDeleteCertificateFromStore(mine)) ++deleted;
  }
  return deleted;
}

// Serves the five FindCertBy look-ups; on a store that is not open they return null without
// calling the platform.
PCCERT_CONTEXT TStore::Find(DWORD dwFindType, const void* pvFindPara) {
  return FStore ? CertFindCertificateInStore(FStore, kEncoding, 0, dwFindType, pvFindPara, nullptr) : nullptr;
}

PCCERT_CONTEXT TStore::FindCertBySubject(std::string_view Name) {
  const std::u16string w = Wide(Name);
  return Find(CERT_FIND_SUBJECT_STR_W, w.c_str());
}

PCCERT_CONTEXT TStore::FindCertByIssuer(std::string_view Name) {
  const std::u16string w = Wide(Name);
  return Find(CERT_FIND_ISSUER_STR_W, w.c_str());
}

PCCERT_CONTEXT TStore::FindCertBySubject2(const CERT_NAME_BLOB& Name) { return Find(CERT_FIND_SUBJECT_NAME, &Name); }
PCCERT_CONTEXT TStore::FindCertByIssuer2(const CERT_NAME_BLOB& Name) { return Find(CERT_FIND_ISSUER_NAME, &Name); }
PCCERT_CONTEXT TStore::FindCertByPubKeyInfo(const CERT_PUBLIC_KEY_INFO& Info) { return Find(CERT_FIND_PUBLIC_KEY, &Info); }

// Clearing the handle makes a second call harmless, which matters because the destructor closes
// too. With flag 0, contexts still held elsewhere stay valid until their holders free them.
void TStore::Close() {
  if (FStore) CertCloseStore(FStore, 0);
  FStore = nullptr;
}

// Each certificate must duplicate its context (the true argument), since the next enumeration step
// frees the one in hand. The list owns the certificates and they refer to it weakly, so no
// ownership cycle arises. A store that is not open gives an empty collection, not null.
ICertificatesPtr TStore::GetCertificates() {
  auto list = TCertificates::Create();
  PCCERT_CONTEXT c = nullptr;
  while (FStore && (c = CertEnumCertificatesInStore(FStore, c))) list->Add(TCertificate::Create(list, c, true));
  return list;
}

// ---- TCertificates ----

int TCertificates::Add(const ICertificatePtr& Cert) {
  FList.push_back(Cert);
  return static_cast<int>(FList.size()) - 1;
}

// Compares object identity, not content: another object made for the same certificate is not
// found. Later elements move down by one index.
int TCertificates::Remove(const ICertificatePtr& Cert) {
  for (size_t i = 0; i < FList.size(); ++i) {
    if (FList[i] != Cert) continue;
    FList.erase(FList.begin() + static_cast<std::ptrdiff_t>(i));
    return static_cast<int>(i);
  }
  return -1;
}

ICertificatePtr TCertificates::FindBySubject(std::string_view Name) {
  for (const auto& c : FList)
    if (c->GetName() == Name) return c;
  return nullptr;
}

ICertificatePtr TCertificates::FindByIssuer(std::string_view Name) {
  for (const auto& c : FList)
    if (c->GetIssuer() == Name) return c;
  return nullptr;
}

// CalcThumbprint writes upper-case digits, so only the text searched for needs converting. Spaces
// are not stripped: "AB 12" does not match a thumbprint beginning "AB12".
ICertificatePtr TCertificates::FindByThumbprint(std::string_view Thumbprint) {
  const std::string want = UpperCase(Thumbprint);
  for (const auto& c : FList)
    if (c->GetThumbprint() == want) return c;
  return nullptr;
}

// Walks upward from Cert, each pass looking for one element whose key verifies the signature of
// the current certificate. With leaf, intermediate and root in the list and the leaf given, the
// passes add the intermediate, then the root; the third finds nothing new and ends the walk. Cert
// itself is not put in as the starting point, so a collection without its issuer gives null.
ICertificateChianPtr TCertificates::GetChain(const ICertificatePtr& Cert) {
  auto result = std::make_shared<TCertificateChian>();
  ICertificatePtr current = Cert;
  // Each certificate joins the chain once (by thumbprint), so the walk ends however the issuers loop.
  for (bool found = current != nullptr; found;) {
    found = false;
    for (const auto& e : FList) {
      if (e == current || result->FindByThumbprint(e->GetThumbprint())) continue;
      // In and out: the call clears the bit when the signature verifies, so a bit still set means
      // the candidate is not the issuer. It has to be set afresh for each candidate. Validity
      // dates and revocation are not asked for.
      DWORD flags = CERT_STORE_SIGNATURE_FLAG;
      if (!current->GetContext() || !e->GetContext() ||
          !CertVerifySubjectCertificateContext(current->GetContext(), e->GetContext(), &flags) ||
          (flags & CERT_STORE_SIGNATURE_FLAG))
        continue;
      // The chain gets new objects with their own context references and the chain as owner,
      // leaving the source collection unchanged. The walk itself goes on with the list's element,
      // because the identity test above compares list pointers.
      result->Add(TCertificate::Create(std::weak_ptr<ICertificates>(result), e->GetContext(), true));
      current = e;
      found = true;
      break;
    }
  }
  return result->Count() ? result : nullptr;
}

// Elements are shared, not copied, and keep their first owner, which is the collection
// TCertificate::Delete removes them from. Each addition is visible to the next search, so
// duplicates within Certs are also added once, and merging a collection with itself adds nothing.
ICertificatesPtr TCertificates::Merge(const ICertificatesPtr& Certs) {
  if (!Certs) return nullptr;
  for (const auto& c : Certs->GetItems())
    if (!FindByThumbprint(c->GetThumbprint())) FList.push_back(c);
  return shared_from_this();
}

// ---- TCertificate ----

TCertificate::TCertificate(const std::weak_ptr<ICertificates>& AOwner, PCCERT_CONTEXT pCertContext, bool bDup)
    : FOwner(AOwner) {
  if (!pCertContext) throw ECertificate("TCertificate.Create Error! 证书上下文无效.");
  // With bDup the object takes a reference of its own and the caller keeps theirs; without it the
  // caller's reference passes to the object and must not be freed by the caller.
  FContext = bDup ? CertDuplicateCertificateContext(pCertContext) : pCertContext;
  LoadProperties();
}

std::shared_ptr<TCertificate> TCertificate::Create(const std::weak_ptr<ICertificates>& AOwner,
                                                   PCCERT_CONTEXT pCertContext, bool bDup) {
  return std::make_shared<TCertificate>(AOwner, pCertContext, bDup);
}

std::shared_ptr<TCertificate> TCertificate::Create(PCCERT_CONTEXT pCertContext, bool bDup) {
  return std::make_shared<TCertificate>(std::weak_ptr<ICertificates>(), pCertContext, bDup);
}

TCertificate::~TCertificate() {
  if (FContext) CertFreeCertificateContext(FContext);
}

// These fields stay filled after Delete has given the context up. CalcThumbprint raises on
// failure, so no certificate object exists without a thumbprint.
void TCertificate::LoadProperties() {
  FName = ReadSubjectName();
  FIssuer = ReadIssuerName();
  FSerialNumber = ReadSerialNumber();
  FValidFromDate = ReadNotBefore();
  FValidToDate = ReadNotAfter();
  FThumbprint = CalcThumbprint();
}

std::string TCertificate::ReadSubjectName() { return NameString(FContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, 1023); }

std::string TCertificate::ReadIssuerName() {
  return NameString(FContext, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, 1023);
}

std::string TCertificate::ReadSerialNumber() {
  // Stored least significant byte first: written most significant first, two lower-case digits a byte.
  const auto& serial = FContext->pCertInfo->SerialNumber;
  // Stored bytes 39 05 become 05 39 and then the text "0539"; leading zeros are kept.
  std::string big(reinterpret_cast<const char*>(serial.pbData), serial.cbData);
  std::reverse(big.begin(), big.end());
  return common::HexLower(big);
}

TDateTime TCertificate::ReadNotBefore() { return FromFileTime(FContext->pCertInfo->NotBefore); }
TDateTime TCertificate::ReadNotAfter() { return FromFileTime(FContext->pCertInfo->NotAfter); }

std::string TCertificate::CalcThumbprint() {
  // A SHA-1 hash is 20 bytes, giving 40 digits; any other size is treated as a failure.
  BYTE hash[20];
  DWORD size = sizeof hash;
  if (!CertGetCertificateContextProperty(FContext, CERT_SHA1_HASH_PROP_ID, hash, &size) || size != sizeof hash)
    throw ECertificate(FormatA("CalcThumbprint Failed! %s", LastErrorText()));
  return common::HexUpper(std::string_view(reinterpret_cast<const char*>(hash), size));
}

void TCertificate::SetAssignData(std::unique_ptr<TObject> Obj) {
  if (Obj.get() != FAssignData.get()) FAssignData = std::move(Obj);
}

bool TCertificate::Delete() {
  // The certificate goes first: when its deletion fails, nothing else of it is lost. Then its key.
  IPrivateKeyPtr key;
  // The key has to be looked up while the context is still there, since the property naming its
  // container is read from it.
  try {
    key = GetPrivateKey();
  } catch (const Exception&) {
    // No container left to delete.
  }
  PCCERT_CONTEXT ctx = FContext;
  // The deletion consumes the context even when it fails, so the member is cleared first;
  // otherwise the destructor would free it a second time.
  FContext = nullptr;
  if (!ctx || !CertDeleteCertificateFromStore(ctx)) return false;
  if (key) key->Delete();
  // The temporary shared pointer keeps this object alive while the collection drops its reference.
  // With a live owner the result also depends on the object being found in it.
  if (auto owner = FOwner.lock()) return owner->Remove(shared_from_this()) >= 0;
  return true;
}

IPublicKeyPtr TCertificate::GetPublicKey() { return CertificatePublicKey(FContext); }

IPrivateKeyPtr TCertificate::GetPrivateKey() { return FContext ? CertificatePrivateKey(FContext) : nullptr; }

// PvKey must not be null, as its names are read before anything else. The order is: remove the old
// key, write the property, repair it, then mark the container as kept.
void TCertificate::SetPrivateKey(const IPrivateKeyPtr& PvKey) {
  const std::string container = PvKey->GetContainerName(), provider = PvKey->GetProvName();
  // The key named before goes, unless it is the very container being named again.
  try {
    if (IPrivateKeyPtr current = GetPrivateKey())
      if (current->GetContainerName() != container || current->GetProvName() != provider) current->Delete();
  } catch (const Exception&) {
  }
  // The property structure holds only pointers to these strings, so they must live until the call
  // below has returned.
  std::u16string wcontainer = Wide(container), wprovider = Wide(provider);
  CRYPT_KEY_PROV_INFO info{wcontainer.data(), wprovider.data(), PvKey->GetProvType(), 0, 0, nullptr,
                           PvKey->GetKeySpec()};
  if (!CertSetCertificateContextProperty(FContext, CERT_KEY_PROV_INFO_PROP_ID, 0, &info))
    throw ECertificate(FormatA("CertSetCertificateContextProperty Fail(%.8x)", GetLastError()));
  RepairPrivateKey();
  // Comes last because an unassigned container is temporary: if writing the property raises, the
  // new container still goes away with PvKey.
  PvKey->SetAssigned(true);
}

// No key, a failed deletion and a raised error all come out as false; the certificate itself stays
// in its store.
bool TCertificate::DeletePrivateKey() {
  try {
    IPrivateKeyPtr key = GetPrivateKey();
    return key && key->Delete();
  } catch (const Exception&) {
    return false;
  }
}

std::string TCertificate::GetNameString(bool Issuer, std::string_view OID) {
  // The platform expects a null-terminated string, which a string_view does not guarantee.
  const std::string oid(OID);
  return NameString(FContext, CERT_NAME_ATTR_TYPE, Issuer ? CERT_NAME_ISSUER_FLAG : 0, oid.c_str(), 2047);
}

int TCertificate::GetExpirDay() { return GetExpirDayAt(std::chrono::system_clock::now()); }

// Integer division drops the remainder: 36 hours left are 129600 seconds and give 1, while a
// certificate that expired 12 hours ago gives 0, not -1. A result of 0 therefore does not tell
// whether it is still valid.
int TCertificate::GetExpirDayAt(TDateTime Now) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(FValidToDate - Now).count();
  return static_cast<int>(secs / 86400);
}

// Asking for the size alone shows that the property exists. The container it names is not opened,
// so true does not prove that the key can be used.
bool TCertificate::HasPrivateKey() {
  DWORD size = 0;
  return FContext && CertGetCertificateContextProperty(FContext, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size);
}

// Has the platform search the key containers for one matching the certificate's public key and
// write its name into the key-provider property. The silent flag keeps this from showing any
// dialog.
bool TCertificate::RepairPrivateKey() {
  constexpr DWORD CRYPT_FIND_SILENT_KEYSET_FLAG = 0x40;
  return FContext && CryptFindCertificateKeyProvInfo(FContext, CRYPT_FIND_SILENT_KEYSET_FLAG, nullptr);
}

std::vector<std::string> TCertificate::GetEnhancedKeyUsage() {
  DWORD size = 0;
  std::vector<uint8_t> buf;
  // The first call asks for the size, the second fills the buffer; a failure of either raises
  // below.
  bool ok = FContext && CertGetEnhancedKeyUsage(FContext, 0, nullptr, &size);
  if (ok) {
    buf.resize(size);
    ok = CertGetEnhancedKeyUsage(FContext, 0, reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data()), &size);
  }
  if (!ok) {
    const DWORD code = GetLastError();
    throw ECertificate(FormatA("GetEnhancedKeyUsage Failed! %s(%d)", SysErrorMessage(code), code));
  }
  std::vector<std::string> out;
  const auto* usage = reinterpret_cast<const CERT_ENHKEY_USAGE*>(buf.data());
  // The identifiers are copied because the structure's pointers lead into buf, which is gone on
  // return.
  for (DWORD i = 0; i < usage->cUsageIdentifier; ++i) out.emplace_back(usage->rgpszUsageIdentifier[i]);
  return out;
}

// An algorithm missing from the table is returned as its dotted OID, so the result still
// identifies it: RSA-PSS comes back as "1.2.840.113549.1.1.10".
std::string TCertificate::GetSignAlgo() {
  static const std::pair<const char*, const char*> kNames[] = {
      {"1.2.840.113549.1.1.4", "md5"},          {"1.2.840.113549.1.1.5", "sha1"},
      {"1.2.840.113549.1.1.11", "sha256"},      {"1.2.840.113549.1.1.12", "sha384"},
      {"1.2.840.113549.1.1.13", "sha512"},      {"1.2.840.10045.4.1", "sha1ECDSA"},
      {"1.2.840.10045.4.3.2", "sha256ECDSA"},   {"1.2.840.10045.4.3.3", "sha384ECDSA"},
      {"1.2.840.10045.4.3.4", "sha512ECDSA"},
  };
  if (!FContext) return {};
  const std::string oid = FContext->pCertInfo->SignatureAlgorithm.pszObjId;
  for (const auto& [o, n] : kNames)
    if (oid == o) return n;
  return oid;
}

bool TCertificate::IsSha2() {
  if (!FContext) return false;
  const std::string oid = FContext->pCertInfo->SignatureAlgorithm.pszObjId;
  // The same six OIDs appear in GetSignAlgo as the sha256, sha384 and sha512 entries, so a SHA-2
  // algorithm added in one place belongs in the other too.
  for (const char* o : {"1.2.840.113549.1.1.11", "1.2.840.113549.1.1.12", "1.2.840.113549.1.1.13", "1.2.840.10045.4.3.2",
                        "1.2.840.10045.4.3.3", "1.2.840.10045.4.3.4"})
    if (oid == o) return true;
  return false;
}

bool TCertificate::IssuerIn(const IStorePtr& Store) {
  if (!Store || !FContext) return false;
  // Only the encoded name is compared; no signature is checked, so a CA that shares the name but
  // has another key also counts. The context found is the caller's reference and is released once
  // its existence is known.
  PCCERT_CONTEXT found = Store->FindCertBySubject2(FContext->pCertInfo->Issuer);
  if (!found) return false;
  CertFreeCertificateContext(found);
  return true;
}

bool TCertificate::IsCA() {
  if (!FContext) return false;
  CERT_EXTENSION* ext =
      CertFindExtension(szOID_BASIC_CONSTRAINTS2, FContext->pCertInfo->cExtension, FContext->pCertInfo->rgExtension);
  // A certificate without the basic-constraints extension, such as an old version 1 root, is not
  // reported as a CA.
  if (!ext) return false;
  // The decoded structure contains no pointers, so a fixed-size variable is enough and no size
  // query is needed.
  CERT_BASIC_CONSTRAINTS2_INFO info{};
  DWORD size = sizeof info;
  return CryptDecodeObject(X509_ASN_ENCODING, X509_BASIC_CONSTRAINTS2, ext->Value.pbData, ext->Value.cbData, 0, &info,
                           &size) &&
         info.fCA;
}

bool TCertificate::IsSelfSigned() {
  return FContext && WTHelperCertIsSelfSigned(X509_ASN_ENCODING, FContext->pCertInfo);
}

bool TCertificate::VerifyChain(HCERTSTORE AdditionalStore) {
  DWORD status = 0;
  return VerifyChain2(AdditionalStore, status);
}

bool TCertificate::VerifyChain2(HCERTSTORE AdditionalStore, DWORD& dwErrorStatus) {
  return _VerifyChain(AdditionalStore, dwErrorStatus, kVerifyChainFlags);
}

// False means a chain was built but carries errors, which dwErrorStatus then holds; when no chain
// can be built, GetChain raises and dwErrorStatus is left as it was. The status is copied out
// before the chain is freed.
bool TCertificate::_VerifyChain(HCERTSTORE AdditionalStore, DWORD& dwErrorStatus, DWORD dwFlags) {
  PCCERT_CHAIN_CONTEXT chain = GetChain(AdditionalStore, dwFlags);
  dwErrorStatus = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  return dwErrorStatus == 0;
}

DWORD TCertificate::VerifyChainAndUsage(HCERTSTORE AdditionalStore, const std::vector<std::string>& KeyUsages) {
  std::vector<LPSTR> usages;
  // The pointers refer to the strings in KeyUsages, which outlive the call; the cast only
  // satisfies the structure's non-const type.
  for (const auto& u : KeyUsages) usages.push_back(const_cast<LPSTR>(u.c_str()));
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  // AND requires the chain to be valid for all the listed usages together: with code signing and
  // time stamping given, a chain good for only one has a non-zero status. An empty list places no
  // demand on usage.
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  para.RequestedUsage.Usage.cUsageIdentifier = static_cast<DWORD>(usages.size());
  para.RequestedUsage.Usage.rgpszUsageIdentifier = usages.empty() ? nullptr : usages.data();
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, FContext, nullptr, AdditionalStore, &para, kVerifyChainFlags, nullptr, &chain))
    throw ECertificate(FormatA("CertGetCertificateChain Failed! %s", LastErrorText()));
  const DWORD status = chain->TrustStatus.dwErrorStatus;
  CertFreeCertificateChain(chain);
  return status;
}

// Never returns null, since failure raises; the caller must free the chain with
// CertFreeCertificateChain. The null time argument means validity is judged as of now, and no
// particular usage is requested.
PCCERT_CHAIN_CONTEXT TCertificate::GetChain(HCERTSTORE AdditionalStore, DWORD dwFlags) {
  CERT_CHAIN_PARA para{};
  para.cbSize = sizeof para;
  para.RequestedUsage.dwType = USAGE_MATCH_TYPE_AND;
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  if (!CertGetCertificateChain(nullptr, FContext, nullptr, AdditionalStore, &para, dwFlags, nullptr, &chain))
    throw ECertificate(FormatA("CertGetCertificateChain Failed! %s", LastErrorText()));
  return chain;
}

// The Password pointer decides two things: null exports the certificate without its key, non-null
// exports the private key under that password. Chain adds the issuing certificates. The structures
// only point to file and password, which must therefore live until the wizard call returns; it
// runs without a user interface, so the result is the only sign of failure.
bool TCertificate::Export(const std::string& FileName, DWORD Format, bool Chain, const std::string* Password) {
  if (!FContext) return false;
  const std::u16string file = Wide(FileName);
  const std::u16string password = Password ? Wide(*Password) : std::u16string();
  CRYPTUI_WIZ_EXPORT_INFO info{};
  info.dwSize = sizeof info;
  info.pwszExportFileName = file.c_str();
  info.dwSubjectChoice = CRYPTUI_WIZ_EXPORT_CERT_CONTEXT;
  info.pCertContext = FContext;
  CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO what{sizeof what, Format, Chain ? TRUE : FALSE, Password ? TRUE : FALSE,
                                           Password ? password.c_str() : nullptr, TRUE};
  return CryptUIWizExport(CRYPTUI_WIZ_NO_UI, nullptr, nullptr, &info, &what);
}

bool TCertificate::SaveToDER(const std::string& FileName) {
  return Export(FileName, CRYPTUI_WIZ_EXPORT_FORMAT_DER, false, nullptr);
}

bool TCertificate::SaveToSPC(const std::string& FileName) {
  return Export(FileName, CRYPTUI_WIZ_EXPORT_FORMAT_PKCS7, true, nullptr);
}

bool TCertificate::SaveToPFX(const std::string& FileName, const std::string& Password) {
  // A private key is never written under an empty password.
  if (Password.empty()) return false;
  return Export(FileName, CRYPTUI_WIZ_EXPORT_FORMAT_PFX, true, &Password);
}

std::string TCertificate::ExportBase64() {
  if (!FContext) return {};
  const std::string b64 = common::Base64Encode(
      std::string_view(reinterpret_cast<const char*>(FContext->pbCertEncoded), FContext->cbCertEncoded));
  std::string out = "-----BEGIN CERTIFICATE-----\r\n";
  // Cuts the text into lines of 64 characters, the last one shorter if need be: 900 encoded bytes
  // make 1200 characters, which is 18 full lines and one of 48.
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\r\n";
  return out + "-----END CERTIFICATE-----\r\n";
}

}  // namespace tarlow

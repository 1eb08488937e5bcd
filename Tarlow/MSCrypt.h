/*
 * Wraps certificate stores and certificate contexts in shared objects. A store object works on one
 * store handle and deals in raw contexts, while a list object holds certificate objects that can
 * be searched. Callers give a store its handle first, then take its certificates as a list and
 * pick from it, as the signer does when it collects its pinned roots. The list keeps its
 * certificates alive; a certificate refers back to its list only weakly.
 */
#pragma once
// The classes of the certificate object layer (IMSCrypt.h) over the platform's certificate functions, and
// their errors.
#include <memory>
#include <string>
#include <vector>

#include "Tarlow/IMSCrypt.h"
#include "Tarlow/Rtl.h"
#include "platform/chain.h"

namespace tarlow {

// The two errors are separate types so that a caller can pass over one alone: PinnedRoots catches
// EStore for a ROOT store that does not open and lets other errors go up.
TARLOW_EXCEPTION(EStore, Exception);
TARLOW_EXCEPTION(ECertificate, Exception);

class TStore final : public IStore {
 public:
  TStore() = default;
  // Takes over an open store handle.
  explicit TStore(HCERTSTORE hStore) : FStore(hStore) {}
  ~TStore() override;
  // Not copyable, since two objects would then hold the same FStore handle.
  TStore(const TStore&) = delete;
  TStore& operator=(const TStore&) = delete;
  // The handle is null until the store is opened, so call an Open method before handing GetStore
  // to the platform, or test it as PinnedRoots does.
  static IStorePtr Create() { return std::make_shared<TStore>(); }
  static IStorePtr Create(HCERTSTORE hStore) { return std::make_shared<TStore>(hStore); }

  void Open() override;
  // dwFlags carries the store's location and the open mode together, for example
  // CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG with the name "ROOT".
  void OpenSystem(DWORD dwFlags, std::string_view Name) override;
  void OpenFile(const std::string& FileName) override;
  void OpenBuffer(const void* pData, DWORD dwSize) override;
  void Save(const std::string& FileName) override;
  bool AddCert(PCCERT_CONTEXT pCert) override;
  PCCERT_CONTEXT AddCert2(PCCERT_CONTEXT pCert) override;
  int AddCertFromStore(HCERTSTORE hStore) override;
  // The context comes in by reference, so the call can change the caller's own pointer; do not
  // count on its old value afterwards.
  bool DelCert(PCCERT_CONTEXT& pCert) override;
  int DelCertFromStore(HCERTSTORE hStore) override;
  PCCERT_CONTEXT FindCertBySubject(std::string_view Name) override;
  PCCERT_CONTEXT FindCertByIssuer(std::string_view Name) override;
  PCCERT_CONTEXT FindCertBySubject2(const winplat::CERT_NAME_BLOB& Name) override;
  PCCERT_CONTEXT FindCertByIssuer2(const winplat::CERT_NAME_BLOB& Name) override;
  PCCERT_CONTEXT FindCertByPubKeyInfo(const winplat::CERT_PUBLIC_KEY_INFO& Info) override;
  void Close() override;
  ICertificatesPtr GetCertificates() override;
  // Lends the handle: the object still holds it, so keep the object alive while the handle is in
  // use.
  HCERTSTORE GetStore() override { return FStore; }

 private:
  // dwFindType decides what pvFindPara must point to, and the untyped pointer keeps the compiler
  // from checking that the two agree.
  PCCERT_CONTEXT Find(DWORD dwFindType, const void* pvFindPara);
  HCERTSTORE FStore = nullptr;
};

// shared_from_this works only on an object that a shared_ptr already owns, so make lists with
// Create and not on the stack.
class TCertificates : public ICertificateChian, public std::enable_shared_from_this<TCertificates> {
 public:
  static std::shared_ptr<TCertificates> Create() { return std::make_shared<TCertificates>(); }
  int Add(const ICertificatePtr& Cert) override;
  int Remove(const ICertificatePtr& Cert) override;
  int Count() override { return static_cast<int>(FList.size()); }
  ICertificatePtr FindBySubject(std::string_view Name) override;
  ICertificatePtr FindByIssuer(std::string_view Name) override;
  // The signer upper-cases a rule's thumbprint before it calls this and takes a null result as not
  // found.
  ICertificatePtr FindByThumbprint(std::string_view Thumbprint) override;
  ICertificateChianPtr GetChain(const ICertificatePtr& Cert) override;
  ICertificatesPtr Merge(const ICertificatesPtr& Certs) override;
  // Returns the list itself, not a copy: adding or removing during a loop breaks the iterators,
  // and the owning pointer must outlive the loop.
  const std::vector<ICertificatePtr>& GetItems() override { return FList; }

 protected:
  // Strong references, so a certificate copied out of the list outlives it.
  std::vector<ICertificatePtr> FList;
};

// The result type of GetChain; it adds nothing.
class TCertificateChian final : public TCertificates {};

class TCertificate final : public ICertificate, public std::enable_shared_from_this<TCertificate> {
 public:
  // Duplicates the context (bDup) or takes it over; ECertificate for none.
  TCertificate(const std::weak_ptr<ICertificates>& AOwner, PCCERT_CONTEXT pCertContext, bool bDup);
  ~TCertificate() override;
  // Not copyable, since a plain copy would share one context reference between two objects.
  TCertificate(const TCertificate&) = delete;
  TCertificate& operator=(const TCertificate&) = delete;
  static std::shared_ptr<TCertificate> Create(const std::weak_ptr<ICertificates>& AOwner, PCCERT_CONTEXT pCertContext,
                                              bool bDup);
  static std::shared_ptr<TCertificate> Create(PCCERT_CONTEXT pCertContext, bool bDup);

  // Lends the attached object; FAssignData keeps the ownership, so the caller must not delete it.
  TObject* GetAssignData() override { return FAssignData.get(); }
  void SetAssignData(std::unique_ptr<TObject> Obj) override;
  bool Delete() override;
  std::string GetName() override { return FName; }
  std::string GetNameString(bool Issuer, std::string_view OID) override;
  std::string GetIssuer() override { return FIssuer; }
  std::string GetSerialNumber() override { return FSerialNumber; }
  TDateTime GetValidFromDate() override { return FValidFromDate; }
  TDateTime GetValidToDate() override { return FValidToDate; }
  int GetExpirDay() override;
  // The same at a given moment (tests).
  int GetExpirDayAt(TDateTime Now);
  std::string GetThumbprint() override { return FThumbprint; }
  // Lends the context. The signer puts it into its signing structures while its parameter block
  // holds the certificate object, which keeps the pointer valid.
  PCCERT_CONTEXT GetContext() override { return FContext; }
  IPublicKeyPtr GetPublicKey() override;
  IPrivateKeyPtr GetPrivateKey() override;
  void SetPrivateKey(const IPrivateKeyPtr& PvKey) override;
  bool HasPrivateKey() override;
  bool RepairPrivateKey() override;
  bool DeletePrivateKey() override;
  std::vector<std::string> GetEnhancedKeyUsage() override;
  std::string GetSignAlgo() override;
  bool IsSha2() override;
  bool IssuerIn(const IStorePtr& Store) override;
  bool IsCA() override;
  bool IsSelfSigned() override;
  bool VerifyChain(HCERTSTORE AdditionalStore) override;
  bool VerifyChain2(HCERTSTORE AdditionalStore, DWORD& dwErrorStatus) override;
  bool _VerifyChain(HCERTSTORE AdditionalStore, DWORD& dwErrorStatus, DWORD dwFlags) override;
  DWORD VerifyChainAndUsage(HCERTSTORE AdditionalStore, const std::vector<std::string>& KeyUsages) override;
  bool SaveToDER(const std::string& FileName) override;
  bool SaveToSPC(const std::string& FileName) override;
  bool SaveToPFX(const std::string& FileName, const std::string& Password) override;
  std::string ExportBase64() override;

  // CertGetCertificateChain with the current time, the additional store and no usage asked; the caller frees
  // the chain. ECertificate "CertGetCertificateChain Failed! %s" on failure.
  winplat::PCCERT_CHAIN_CONTEXT GetChain(HCERTSTORE AdditionalStore, DWORD dwFlags);

 private:
  void LoadProperties();
  std::string ReadSubjectName();
  std::string ReadIssuerName();
  std::string ReadSerialNumber();
  TDateTime ReadNotBefore();
  TDateTime ReadNotAfter();
  std::string CalcThumbprint();
  // Password is a pointer so that no password (null) can be told from an empty one.
  bool Export(const std::string& FileName, DWORD Format, bool Chain, const std::string* Password);

  // Weak because the list holds its certificates strongly; a strong pointer back would form a
  // cycle and neither would be freed.
  std::weak_ptr<ICertificates> FOwner;
  PCCERT_CONTEXT FContext = nullptr;
  std::string FName, FIssuer, FSerialNumber;
  TDateTime FValidFromDate, FValidToDate;
  std::string FThumbprint;
  std::unique_ptr<TObject> FAssignData;
};

// The flags of chain checks: end-certificate cache, cache-only retrieval, no automatic root update.
inline constexpr DWORD kVerifyChainFlags = 0x105;

}  // namespace tarlow

#pragma once
// The certificate object layer over the platform's certificate functions: a store, a collection of
// certificate objects with issuer-chain building, and one certificate with its properties read once. Objects
// are shared (std::shared_ptr) and freed with their last reference; the key objects of a certificate
// (public key, private key, provider) join these interfaces with the signing side.
#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/certstore.h"
#include "platform/keys.h"

namespace tarlow {

using winplat::DWORD;
using winplat::HCERTSTORE;
using winplat::PCCERT_CONTEXT;
using TDateTime = std::chrono::system_clock::time_point;

// What a user attaches to a certificate (owned by it).
class TObject {
 public:
  virtual ~TObject() = default;
};

// ---- keys: a provider (key container), a public key, a private key ----

class ICryptProv {
 public:
  virtual ~ICryptProv() = default;
  virtual winplat::HCRYPTPROV GetProvHandle() = 0;
  virtual std::string GetProvName() = 0;       // PP_NAME
  virtual std::string GetContainerName() = 0;  // PP_CONTAINER
  virtual winplat::DWORD GetProvType() = 0;    // PP_PROVTYPE
  virtual winplat::DWORD GetKeySpec() = 0;     // PP_KEYSPEC
  virtual winplat::DWORD GetImpType() = 0;     // PP_IMPTYPE
  // A container whose object is not assigned is temporary: it is deleted with the object.
  virtual bool GetAssigned() = 0;
  virtual void SetAssigned(bool Value) = 0;
};

class IPublicKey : public virtual ICryptProv {
 public:
  virtual winplat::DWORD GetLength() = 0;  // KP_KEYLEN
  virtual winplat::DWORD GetAlgId() = 0;   // KP_ALGID
  // The public-key blob; empty when the export fails.
  virtual std::string ExportKey() = 0;
};

class IPrivateKey : public virtual ICryptProv {
 public:
  virtual bool IsExportable() = 0;
  // The DER public-key information of the signature key, or of the exchange key when there is none.
  virtual std::string ExportPublicKeyInfo() = 0;
  // Writes the key as a PVK file (mode 0600), its blob encrypted when a password is given. False, and no
  // file, when the key may not be exported.
  virtual bool SaveToPVK(const std::string& FileName, const std::string& Password) = 0;
  // Deletes the key container.
  virtual bool Delete() = 0;
};

using ICryptProvPtr = std::shared_ptr<ICryptProv>;
using IPublicKeyPtr = std::shared_ptr<IPublicKey>;
using IPrivateKeyPtr = std::shared_ptr<IPrivateKey>;

class IStore;
class ICertificates;
class ICertificateChian;
class ICertificate;
using IStorePtr = std::shared_ptr<IStore>;
using ICertificatesPtr = std::shared_ptr<ICertificates>;
using ICertificateChianPtr = std::shared_ptr<ICertificateChian>;
using ICertificatePtr = std::shared_ptr<ICertificate>;

// Look-ups use the X.509 and PKCS#7 encodings and begin at the store's first certificate; a context they
// return is a new reference the caller frees.
class IStore {
 public:
  virtual ~IStore() = default;
  // Empty in-memory store; EStore "CertOpenStore [Memory] Error:%s!".
  virtual void Open() = 0;
  // System store; EStore "CertOpenSystemStore :%s Error:%s!".
  virtual void OpenSystem(DWORD dwFlags, std::string_view Name) = 0;
  // Store saved in a file; EStore "CertOpenStore :%s Error:%s!".
  virtual void OpenFile(const std::string& FileName) = 0;
  // Certificates of a PKCS#7 message in memory; EStore "CertOpenStore [PKCS7] Error:%s!".
  virtual void OpenBuffer(const void* pData, DWORD dwSize) = 0;
  // The store as a PKCS#7 file; EStore "CertSaveStore Error %d:%s!".
  virtual void Save(const std::string& FileName) = 0;
  // A copy when no equal certificate is there yet; false for none or any failure.
  virtual bool AddCert(PCCERT_CONTEXT pCert) = 0;
  // A copy (or the equal one already there) as the store's context; null for none or another failure.
  virtual PCCERT_CONTEXT AddCert2(PCCERT_CONTEXT pCert) = 0;
  // Every certificate of the other store not yet here; stops at a failure other than "exists". The count added.
  virtual int AddCertFromStore(HCERTSTORE hStore) = 0;
  // Deletes the certificate from its store; on success the caller's reference is cleared.
  virtual bool DelCert(PCCERT_CONTEXT& pCert) = 0;
  // Deletes, for each certificate of the other store, the one here with the same issuer and serial number.
  virtual int DelCertFromStore(HCERTSTORE hStore) = 0;
  // First certificate whose subject (issuer) name contains the text, without regard to case.
  virtual PCCERT_CONTEXT FindCertBySubject(std::string_view Name) = 0;
  virtual PCCERT_CONTEXT FindCertByIssuer(std::string_view Name) = 0;
  // First certificate whose encoded subject (issuer) name equals the bytes.
  virtual PCCERT_CONTEXT FindCertBySubject2(const winplat::CERT_NAME_BLOB& Name) = 0;
  virtual PCCERT_CONTEXT FindCertByIssuer2(const winplat::CERT_NAME_BLOB& Name) = 0;
  virtual PCCERT_CONTEXT FindCertByPubKeyInfo(const winplat::CERT_PUBLIC_KEY_INFO& Info) = 0;
  virtual void Close() = 0;
  // One certificate object per certificate, in store order, owned by the new collection.
  virtual ICertificatesPtr GetCertificates() = 0;
  virtual HCERTSTORE GetStore() = 0;
};

class ICertificates {
 public:
  virtual ~ICertificates() = default;
  virtual int Add(const ICertificatePtr& Cert) = 0;
  // The element's former index, or -1.
  virtual int Remove(const ICertificatePtr& Cert) = 0;
  virtual int Count() = 0;
  // First element whose display name (issuer display name) equals the text exactly.
  virtual ICertificatePtr FindBySubject(std::string_view Name) = 0;
  virtual ICertificatePtr FindByIssuer(std::string_view Name) = 0;
  // The text upper-cased, then the first element with that thumbprint.
  virtual ICertificatePtr FindByThumbprint(std::string_view Thumbprint) = 0;
  // The issuers of Cert within the collection, nearest first; null when there are none.
  virtual ICertificateChianPtr GetChain(const ICertificatePtr& Cert) = 0;
  // Appends every element of Certs whose thumbprint is not here yet; this collection, or null for null.
  virtual ICertificatesPtr Merge(const ICertificatesPtr& Certs) = 0;
  virtual const std::vector<ICertificatePtr>& GetItems() = 0;
};

class ICertificateChian : public ICertificates {};

class ICertificate {
 public:
  virtual ~ICertificate() = default;
  virtual TObject* GetAssignData() = 0;
  virtual void SetAssignData(std::unique_ptr<TObject> Obj) = 0;
  // Removes the certificate from its store (and from its collection).
  virtual bool Delete() = 0;
  virtual std::string GetName() = 0;
  // The value of the name attribute OID of the subject, or of the issuer with Issuer set.
  virtual std::string GetNameString(bool Issuer, std::string_view OID) = 0;
  virtual std::string GetIssuer() = 0;
  virtual std::string GetSerialNumber() = 0;
  virtual TDateTime GetValidFromDate() = 0;
  virtual TDateTime GetValidToDate() = 0;
  // Whole days from now to NotAfter, truncated toward zero.
  virtual int GetExpirDay() = 0;
  virtual std::string GetThumbprint() = 0;
  virtual PCCERT_CONTEXT GetContext() = 0;
  // The public key, imported into the temporary container.
  virtual IPublicKeyPtr GetPublicKey() = 0;
  // The key the key-provider property names; none without the property.
  virtual IPrivateKeyPtr GetPrivateKey() = 0;
  // Names PvKey in the key-provider property (the key named before is deleted unless it is PvKey's own
  // container) and keeps PvKey's container when PvKey goes.
  virtual void SetPrivateKey(const IPrivateKeyPtr& PvKey) = 0;
  virtual bool HasPrivateKey() = 0;
  virtual bool RepairPrivateKey() = 0;
  // Deletes the key container; false when the certificate has no key.
  virtual bool DeletePrivateKey() = 0;
  // ECertificate "GetEnhancedKeyUsage Failed! %s(%d)".
  virtual std::vector<std::string> GetEnhancedKeyUsage() = 0;
  virtual std::string GetSignAlgo() = 0;
  virtual bool IsSha2() = 0;
  // The store holds the certificate's issuer (by encoded name).
  virtual bool IssuerIn(const IStorePtr& Store) = 0;
  virtual bool IsCA() = 0;
  virtual bool IsSelfSigned() = 0;
  virtual bool VerifyChain(HCERTSTORE AdditionalStore) = 0;
  virtual bool VerifyChain2(HCERTSTORE AdditionalStore, DWORD& dwErrorStatus) = 0;
  virtual bool _VerifyChain(HCERTSTORE AdditionalStore, DWORD& dwErrorStatus, DWORD dwFlags) = 0;
  // The chain's error status for all of the usages (0: valid for them); ECertificate on failure.
  virtual DWORD VerifyChainAndUsage(HCERTSTORE AdditionalStore, const std::vector<std::string>& KeyUsages) = 0;
  virtual bool SaveToDER(const std::string& FileName) = 0;
  virtual bool SaveToSPC(const std::string& FileName) = 0;
  virtual bool SaveToPFX(const std::string& FileName, const std::string& Password) = 0;
  virtual std::string ExportBase64() = 0;
};

}  // namespace tarlow

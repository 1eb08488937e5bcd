#pragma once
// The engine's certificate stores and certificate objects (module mscrypt), on the platform layer's
// CryptoAPI stand-ins reached through the binding table.
//
// Handle lifetime: an MSCert's context, provider and key handles live in one shared block. Copies (from
// GetCertByHash, GetCerts, EnumCerts) share it; Free() drops one object's share, Close() drops the cache's, and
// the handles are released, exactly once, when the last holder lets go. So a refresh of the MY store never pulls
// a handle from under a task that is still signing with a copy. Every object handed out is the caller's own
// (GetCerts without the key-bearing flag hands out copies of the cached objects too).
//
// Errors: texts are message ids of the catalogue in the current language; "Error" results carry
// myerr::kKind (myerr::IsError), plain ones do not.
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "platform/certstore.h"
#include "platform/keys.h"

namespace dastrin::mscrypt {

class Store;

// CRYPT_KEY_PROV_INFO as read from a context (its texts copied out).
struct KeyProvInfo {
  std::u16string pwszContainerName;
  std::u16string pwszProvName;
  winplat::DWORD dwProvType = 0;
  winplat::DWORD dwFlags = 0;
  winplat::DWORD cProvParam = 0;
  winplat::DWORD dwKeySpec = 0;
};

inline constexpr char16_t kSmartCardProvider[] = u"Microsoft Base Smart Card Crypto Provider";

class MSCert {
 public:
  // A new context from DER bytes; null for empty bytes or bytes that are not a certificate.
  static std::shared_ptr<MSCert> CreateCertContext(std::string_view raw);
  // Wraps an existing context, taking over the caller's reference; null when it has no encoded bytes.
  static std::shared_ptr<MSCert> CreateMSCert(winplat::PCCERT_CONTEXT cctx);

  winplat::PCCERT_CONTEXT ctx() const;
  const winplat::CERT_INFO* certInfo() const;
  winplat::HCRYPTPROV cryptProv() const;
  winplat::HCRYPTKEY key() const;
  const std::optional<KeyProvInfo>& keyProvInfo() const { return keyProvInfo_; }

  std::string Raw;
  std::string Hash;  // 40 upper-case hexadecimal digits of SHA-1(Raw)
  bool HasKey = false;
  bool KeyExportable = false;

  // A new object with equal fields that shares this one's handles.
  std::shared_ptr<MSCert> Copy() const;

  // Detects and opens the private key (sets HasKey, KeyExportable and the key fields).
  common::Status CreatePrivateKey();
  // Records the request for the system certificate dialog (there is none here); returns at once.
  void Show() const;
  // Writes the certificate with its chain (and its key when exportable) to a PFX file.
  common::Status ExportCertPFX(const std::string& fileName, const std::string& pwd) const;
  // Drops this object's share of the handles.
  void Free();
  // RSASSA-PKCS1-v1_5 of a digest (algo 3: SHA-1, 4: SHA-256) through CNG, most significant byte first.
  common::Result<std::string> Sign(std::string_view data, int algo) const;
  // The certificate followed by its issuers found by name (from the cross-certificate bag in driver mode, CA,
  // ROOT): the chain the certificate lists show.
  common::Result<std::vector<std::shared_ptr<MSCert>>> GetChain(bool isDriverMode);
  // A new memory store holding the chain a signature with this certificate carries: the platform's chain
  // engine's (issuers from CA, MY and ROOT, linked by signature), in driver mode through a cross-certificate
  // of the bag where one issued an element.
  common::Result<std::shared_ptr<Store>> GetChainStore(bool isDriverMode);
  // The chain the platform's chain engine builds at the current time: the certificate, then its issuers from
  // MY, CA and ROOT, linked by signature, as DER. `complete` tells whether it ends in a self-signed certificate.
  struct EngineChain {
    std::vector<std::string> certs;
    bool complete = false;
  };
  common::Result<EngineChain> BuildEngineChain() const;

 private:
  struct Handles;
  std::shared_ptr<Handles> h_;
  std::optional<KeyProvInfo> keyProvInfo_;
  friend class Store;
};

bool HasPrivateKey(winplat::PCCERT_CONTEXT certContext);
common::Result<bool> IsPrivateExportable(winplat::HCRYPTKEY key);
common::Result<KeyProvInfo> getCryptKeyProvInfo(winplat::PCCERT_CONTEXT fContext);

class Store {
 public:
  explicit Store(winplat::HCERTSTORE handle) : store_(handle) {}
  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  winplat::HCERTSTORE store() const {
    std::lock_guard lock(mu_);
    return store_;
  }

  void Close();
  common::Result<std::vector<std::shared_ptr<MSCert>>> EnumCerts(bool onlyExistKeyCert);
  common::Result<std::vector<std::shared_ptr<MSCert>>> GetCerts(bool onlyExistKeyCert);
  // Copies of the certificates with a private key as the last EnumCerts found them, in store order, without
  // enumerating again (which would open every key container once more).
  std::vector<std::shared_ptr<MSCert>> KeyCerts() const;
  common::Result<std::shared_ptr<MSCert>> GetCertByHash(const std::string& certHash);
  common::Result<std::shared_ptr<MSCert>> GetCertByHash2(const std::string& certHash);
  std::shared_ptr<MSCert> GetCertBySubjectName(const winplat::CERT_NAME_BLOB& subject);
  common::Status DeleteCert(const std::string& certHash);
  common::Status AddCertContext(winplat::PCCERT_CONTEXT pCert);

 private:
  using Cache = std::map<std::string, std::shared_ptr<MSCert>>;
  std::shared_ptr<const Cache> Snapshot() const;

  winplat::HCERTSTORE store_ = nullptr;
  mutable std::mutex mu_;
  std::shared_ptr<const Cache> certs_ = std::make_shared<const Cache>();
  using Listing = std::vector<std::shared_ptr<MSCert>>;
  std::shared_ptr<const Listing> listed_ = std::make_shared<const Listing>();  // store order
};

common::Result<std::shared_ptr<Store>> Open(std::string_view storeName);
common::Result<std::shared_ptr<Store>> OpenMenStore();
// The cross-certificate bag as a store. Its content is built in (empty here: the operating-system vendor's
// cross-certificates cannot be shipped) plus the certificates of $WINPLAT_ROOT/mscv.p7b when that file exists.
common::Result<std::shared_ptr<Store>> OpenMSCVStore();
common::Result<std::shared_ptr<Store>> GetMyStore(bool refresh);
common::Status ImportCert(std::string_view pfxData, std::string_view pwd, bool exportable);
// The MY certificate whose issuer contains the text and whose validity begins latest; null when none.
common::Result<std::shared_ptr<MSCert>> FindCertByIssuer(std::string_view commonName);
// DER bytes of the first certificate of the store named `position` whose subject contains `subject`.
common::Result<std::string> FindCertBySubject(std::string_view subject, std::string_view position);

}  // namespace dastrin::mscrypt

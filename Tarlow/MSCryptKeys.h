#pragma once
// The key half of the certificate object layer: a provider (key container) object, a public key imported into
// a temporary container, and a private key opened from a certificate's key-provider property, with the
// parameter readers and the errors of these classes. The tool's commands do not use them (the signer reaches
// the keys itself); they belong to the certificate interface.
#include <memory>
#include <string>
#include <string_view>

#include "Tarlow/IMSCrypt.h"
#include "Tarlow/Rtl.h"
#include "platform/certstore.h"
#include "platform/keys.h"

namespace tarlow {

TARLOW_EXCEPTION(ECryptProv, Exception);
TARLOW_EXCEPTION(EPublicKey, Exception);
TARLOW_EXCEPTION(EPrivateKey, Exception);
TARLOW_EXCEPTION(EMSCrypt, Exception);

using winplat::HCRYPTKEY;
using winplat::HCRYPTPROV;

// The container public keys are imported into; it lives in memory only.
inline constexpr char16_t kTempContainerName[] = u"Ldv-APAczau Nmic Tbfqnbbgh";

class TCryptProv : public virtual ICryptProv {
 public:
  // A temporary container in the default full RSA provider, made when it does not exist.
  explicit TCryptProv(std::u16string_view ContainerName);
  // An existing container of the given provider (assigned: never deleted with the object).
  TCryptProv(std::u16string_view ContainerName, std::u16string_view ProvName, winplat::DWORD ProvType);
  ~TCryptProv() override;
  TCryptProv(const TCryptProv&) = delete;
  TCryptProv& operator=(const TCryptProv&) = delete;

  HCRYPTPROV GetProvHandle() override { return FProv; }
  std::string GetProvName() override;
  std::string GetContainerName() override;
  winplat::DWORD GetProvType() override;
  winplat::DWORD GetKeySpec() override;
  winplat::DWORD GetImpType() override;
  bool GetAssigned() override { return FAssigned; }
  void SetAssigned(bool Value) override { FAssigned = Value; }

 protected:
  // Opens the provider again with the delete flag; whether the container was deleted.
  bool DeleteKeySet();

  HCRYPTPROV FProv = 0;
  bool FAssigned = false;
};

class TPublicKey final : public TCryptProv, public IPublicKey {
 public:
  // The key of a certificate's public-key information, imported into the temporary container.
  explicit TPublicKey(const winplat::CERT_PUBLIC_KEY_INFO* pKeyInfo);
  ~TPublicKey() override;
  winplat::DWORD GetLength() override;
  winplat::DWORD GetAlgId() override;
  std::string ExportKey() override;

 private:
  HCRYPTKEY FKey = 0;
};

class TPrivateKey final : public TCryptProv, public IPrivateKey {
 public:
  // The key a key-provider record names: its container (assigned) and the user key of its spec.
  explicit TPrivateKey(const winplat::CRYPT_KEY_PROV_INFO* pvData);
  ~TPrivateKey() override;
  bool IsExportable() override;
  std::string ExportPublicKeyInfo() override;
  bool SaveToPVK(const std::string& FileName, const std::string& Password) override;
  bool Delete() override;

 private:
  HCRYPTKEY FKey = 0;
};

class TMSCrypt {
 public:
  // EMSCrypt "CryptGetProvParam Fail(%.8x)" / "CryptGetKeyParam Fail(%.8x)".
  static winplat::DWORD GetProvParam(HCRYPTPROV hProv, winplat::DWORD dwParam);
  static std::string GetProvParamS(HCRYPTPROV hProv, winplat::DWORD dwParam);
  static winplat::DWORD GetKeyParam(HCRYPTKEY hKey, winplat::DWORD dwParam);
};

// The key slots of a certificate, on its context.
IPublicKeyPtr CertificatePublicKey(winplat::PCCERT_CONTEXT Context);
// None when the certificate has no key-provider property.
IPrivateKeyPtr CertificatePrivateKey(winplat::PCCERT_CONTEXT Context);

}  // namespace tarlow

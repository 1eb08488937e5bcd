#pragma once
// The summary every certificate is carried as, whatever its source, and the helpers around it:
// usage bits from extended key usages, ordering by common name, PEM to PKCS#12, key and request creation.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/error.h"

namespace certutil {

using common::Result;
using common::asn1::ByteView;
using common::asn1::Oid;
using Octets = std::vector<uint8_t>;

struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using PrivateKey = std::shared_ptr<EVP_PKEY>;

constexpr uint8_t CertForUnknown = 1;
constexpr uint8_t CertForServer = 2;
constexpr uint8_t CertForClient = 4;
constexpr uint8_t CertForMail = 8;
constexpr uint8_t CertForCodeSign = 16;
constexpr uint8_t CertForDocSign = 32;

struct CertUsageType {
  uint8_t bits = 0;
  bool ForServer() const { return bits & CertForServer; }
  bool ForClient() const { return bits & CertForClient; }
  bool ForMail() const { return bits & CertForMail; }
  bool ForCodeSign() const { return bits & CertForCodeSign; }
  bool ForDocSign() const { return bits & CertForDocSign; }
  int Int() const { return bits; }
  bool operator==(const CertUsageType&) const = default;
};

enum class ExtKeyUsage {
  ExtKeyUsageAny = 0,
  ExtKeyUsageServerAuth,
  ExtKeyUsageClientAuth,
  ExtKeyUsageCodeSigning,
  ExtKeyUsageEmailProtection,
  ExtKeyUsageDocumentSigning,
  ExtKeyUsageIPSECEndSystem,
  ExtKeyUsageIPSECTunnel,
  ExtKeyUsageIPSECUser,
  ExtKeyUsageTimeStamping,
  ExtKeyUsageOCSPSigning,
  ExtKeyUsageMicrosoftServerGatedCrypto,
  ExtKeyUsageNetscapeServerGatedCrypto,
  ExtKeyUsageMicrosoftCommercialCodeSigning,
  ExtKeyUsageMicrosoftKernelCodeSigning,
};

extern const Oid OIDDocumentSigning;  // 1.3.6.1.4.1.311.10.3.12
extern const Oid OIDEmailAddress;     // 1.2.840.113549.1.9.1

struct PKIXName {
  std::string CommonName;
  std::string Country;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Locality;
  std::string Province;
  std::string StreetAddress;
  std::string PostalCode;
  std::string SerialNumber;
  std::string Email;
};

struct Certificate {
  Octets Raw;
  std::shared_ptr<::X509> X509;
  std::string SHA1;  // upper-case hexadecimal thumbprint
  std::chrono::sys_seconds NotBefore{}, NotAfter{};
  std::string PubAlgo;
  int32_t PubLen = 0;
  std::string SignAlgo;
  std::string SignHash;
  PKIXName Subject, Issuer;
  CertUsageType Usage;
  std::string From;
  bool HasKey = false;
  bool KeyExportable = false;
  std::string OptKey, ShareStatus, ShareTo, ShareStart, ShareEnd;
  bool IsSoft = false;
  bool IsTrust = false;
  std::string ChainPEM;
};
using CertRef = std::shared_ptr<Certificate>;

Result<CertRef> ParseCertificate(ByteView der);
PKIXName GetPKIXName(const X509_NAME* name);
int GetPublicKeyStrength(EVP_PKEY* key);
std::vector<ExtKeyUsage> GetX509ExtKeyUsage(const std::vector<ExtKeyUsage>& known, const std::vector<Oid>& unknown);
CertUsageType GetCertUsageType(const std::vector<ExtKeyUsage>& usages);

struct CertStore {
  std::vector<CertRef> Certs;

  size_t Len() const { return Certs.size(); }
  void Swap(size_t i, size_t j) { std::swap(Certs[i], Certs[j]); }
  bool Less(size_t i, size_t j) const { return Certs[i]->Subject.CommonName < Certs[j]->Subject.CommonName; }
  void Sort();  // by subject common name, byte order
  // Removes the first certificate with exactly this thumbprint.
  void Delete(const std::string& sha1);
};

// How a PKCS#12 file is protected: kLegacy, 3DES key and certificate bags with a SHA-1 MAC (what every Windows
// PFX import takes); kAes256, AES-256-CBC bags under PBKDF2 with a SHA-256 MAC.
enum class Pkcs12Protection { kLegacy, kAes256 };
// A PKCS#12 file with the key, its certificate and the CA certificates in order, protected by the password.
Result<Octets> EncodePkcs12(EVP_PKEY* key, X509* cert, const std::vector<X509*>& cas, const std::string& password,
                            Pkcs12Protection protection = Pkcs12Protection::kLegacy);

Result<Octets> PEMCert2PFX(std::string_view certPEM, std::string_view keyPEM, const std::string& password);
Result<PrivateKey> ParsePrivateKeyPEM(std::string_view keyPEM, const std::string& password);
// A PKCS#10 request with only CN=cn, signed by a new "RSA" (2048) or "ECDSA" (P-256) key.
Result<std::pair<Octets, PrivateKey>> CreateCSR(const std::string& cn, const std::string& algo);

}  // namespace certutil

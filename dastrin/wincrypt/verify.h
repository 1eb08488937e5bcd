#pragma once
// Signature verification (module mscrypt): SignVerify asks the system for its trust verdict on a file (its
// embedded signature, else the catalog of the database that lists it) and tells which catalog vouched for
// it; Verify reads a file's embedded signature (a catalog's is the catalog itself) into a SigDetail tree:
// signer, algorithms, certificate chain completed from the CA and ROOT stores, readable authenticated
// attributes, timestamps and nested signatures.
//
// Linking and trust are real, not by name: an issuer is linked to a certificate only when its name is the
// certificate's issuer and its key verifies the certificate's signature; an element's IsTrust comes from a
// chain validation of that element against ROOT (with the message's certificates and the CA store as
// intermediates). The signer is found by issuer and serial number. With revocation asked for, the embedded
// route checks it too.
#include <memory>
#include <string>
#include <vector>

#include "common/error.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/pkcs7/pkcs7.h"
#include "platform/types.h"

namespace dastrin::mscrypt {

struct SigDetail;

struct AuthAttr {
  std::string Type;
  std::string Content;
};

struct UnAuthAttr {
  std::string Type;
  std::shared_ptr<SigDetail> Content;
};

struct SigDetail {
  int SignerCount = 0;
  std::string MsgDigestAlgo;
  std::string DigestEncryptedAlgo;
  pkcs7::IssuerAndSerial IssuerAndSerial;
  std::vector<certutil::CertRef> CertChain;
  std::shared_ptr<SigDetail> CounterSignTS;
  std::shared_ptr<SigDetail> RFC3161TS;
  std::vector<AuthAttr> AAttrs;
  std::vector<UnAuthAttr> UAttrs;
  bool Kerneled = false;
  bool Trusted = false;
};

// Verification kinds.
inline constexpr winplat::DWORD kVerifyEmbedded = 1;
inline constexpr winplat::DWORD kVerifyCatalog = 16;

// A trusted file, and the catalog of the database that vouched for it (empty when its embedded signature did).
struct TrustVerdict {
  bool trusted = false;
  std::string catalog;
};

struct Verifier {
  bool FRevokeCheck = false;
  std::string FileName;
  // Trusted, or an Error "验签失败！" whose cause is the failing call's system code.
  common::Result<TrustVerdict> doVerify(winplat::DWORD kind) const;
};

common::Result<TrustVerdict> SignVerify(const std::string& fileName, bool revokeCheck);
// The tree of the file's embedded signature; null (and no error) for a signature without signers.
common::Result<std::shared_ptr<SigDetail>> Verify(const std::string& fileName);
common::Result<std::shared_ptr<SigDetail>> Parse(const pkcs7::SignedData& sd, bool counterSign);

// One certificate while a chain is completed.
struct CertInfo {
  std::string Subject;  // common names
  std::string Issuer;
  std::string SHA1;
  pkcs7::Cert X509;
  std::shared_ptr<CertInfo> Parent;
  CertInfo* Child = nullptr;
  bool Trusted = false;
  bool IsMissing = false;
  pkcs7::Octets Raw;
};
using CertInfoRef = std::shared_ptr<CertInfo>;

struct CheckedChain {
  std::vector<CertInfoRef> leaves;
  bool kerneled = false;
};
common::Result<CheckedChain> CheckCertChain(const std::vector<pkcs7::Cert>& certs);
common::Result<std::vector<certutil::CertRef>> GetSigningCert(const std::vector<CertInfoRef>& leaves,
                                                              const pkcs7::IssuerAndSerial& ias);

}  // namespace dastrin::mscrypt

#pragma once
// The sign run: the sign modes, the signer-API parameters built once per run (the rule's certificates from
// MY and the stores of their issuer chains, with the cross-certificates of kernel-mode driver signing), the
// worker thread that signs the listed files, and the signing of one file (signatures, timestamps, nesting).
//
// A file's steps run on a copy in its own folder; the copy takes the file's place only when every step has
// succeeded, so a failed signer, timestamp or nesting step (or a crash) leaves the file as it was. A file
// named through a link is signed at its target; a file with several names gets the signed bytes written back
// into it, so every name sees them.
#include <cstdint>
#include <string>

#include "Tarlow/IMSCrypt.h"
#include "Tarlow/Rtl.h"
#include "platform/signer.h"

namespace tarlow {

enum TSignHashMode : int {
  shSha1 = 0,          // one SHA-1 signature with the rule's Cert
  shSha256 = 1,        // one SHA-256 signature with the rule's Sha2Cert
  shSha256Append = 2,  // a SHA-256 signature nested into the file's existing signature
  shDualSigning = 3,   // SHA-1 with Cert, carrying a nested SHA-256 signature with Sha2Cert
  shTimestamping = 4,  // timestamp only
};

// The mode's name in the log and in the console note.
const char* SignHashModeName(TSignHashMode Mode);

// The signer-API parameters of one run. The structures point at each other and at the texts kept here, so the
// record stays in one place for the whole run.
struct TDoSignParam {
  TDoSignParam() = default;
  TDoSignParam(const TDoSignParam&) = delete;
  TDoSignParam& operator=(const TDoSignParam&) = delete;

  ICertificatePtr Cert;      // SHA-1 signatures
  ICertificatePtr Sha2Cert;  // SHA-256 signatures
  IStorePtr CStore;          // the issuer chain of Cert
  IStorePtr Sha2CStore;      // that of Sha2Cert
  winplat::SIGNER_CERT_STORE_INFO CertStoreInfo{};
  winplat::SIGNER_CERT SignerCert{};
  winplat::SIGNER_SIGNATURE_INFO SignerSignatureInfo{};
  winplat::SIGNER_FILE_INFO FileInfo{};
  winplat::DWORD dwIndex = 0;
  winplat::SIGNER_SUBJECT_INFO SignerSubject{};
  winplat::SIGNER_ATTR_AUTHCODE AuthcodeAttr{};
  std::u16string FFileName, FDesc, FInfoUrl;
};

class TSignerThread : public TThread {
 public:
  TSignerThread() = default;
  bool UseDriver() const { return FUseDriver; }
  void SetUseDriver(bool Value) { FUseDriver = Value; }
  TSignHashMode SignHashMode() const { return FSignHashMode; }
  void SetSignHashMode(TSignHashMode Value) { FSignHashMode = Value; }

  int32_t FailNum = 0;

 protected:
  void Execute() override;

 private:
  void SignFiles();
  bool PrepareSignParam(TDoSignParam& Param);
  // The number of chain certificates put into Store, or -1 when the kernel-driver check fails.
  int BuildChainStore(const ICertificatePtr& Cert, const IStorePtr& Store);

  bool FUseDriver = false;
  TSignHashMode FSignHashMode = shSha1;
};

// Signs one file; Mode is the file's copy of the run's mode (lowered for installer packages), ErrorText empty
// on success.
void SignFile(TDoSignParam& Param, const std::string& FileName, TSignHashMode& Mode, std::string& ErrorText);
// One signature of the subject in Param, then its timestamp (RFC 3161 or legacy) when the rule names a
// provider.
void DoSignerSign(TDoSignParam& Param, const ICertificatePtr& Cert, winplat::DWORD& ResultCode, std::string& ErrorText,
                  bool RFC3161);
// Rewrites the file's signature as Outer carrying Inner as its nested signature (a second one when Outer has
// one already).
void AppendNestedSignature(const std::string& FileName, const std::string& Outer, const std::string& Inner);

}  // namespace tarlow

#pragma once
// The signature verifier: the trust verdict on one file's embedded signature, or on the catalog of the catalog
// database that lists the file, then the certificates of the signature, of its nested signature and of their
// timestamps. Nested signatures are judged too (their digest of the file and their chain), and one that
// fails, or does not even decode, fails the file with its reason instead of stopping the report.
//
// Kernel-mode driver policy (IsMSCV): the signer's verified chain must run through a cross-certificate of the
// signature whose own signature verifies under the pinned code-verification root (TARLOW_MSCV_ROOT); a
// certificate that merely names that root proves nothing, and with nothing pinned no signature passes.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "Tarlow/IMSCrypt.h"
#include "platform/message.h"
#include "platform/trust.h"

namespace tarlow {

class TSignVerifier {
 public:
  TSignVerifier(std::string AFileName, bool AOnlyVerify);
  ~TSignVerifier();
  TSignVerifier(const TSignVerifier&) = delete;
  TSignVerifier& operator=(const TSignVerifier&) = delete;

  // The verdict: the signature's and every nested signature's. Collects the certificates unless verdict-only.
  bool Exec();
  bool HasSigner();
  bool IsMSCV();
  bool IsSelfSigned();
  bool IsTestCA();
  bool LackCACross();
  // A verdict-only verifier's Exec.
  static bool VerifyFile(const std::string& AFileName);

  bool RevokeCheck() const { return FRevokeCheck; }
  void SetRevokeCheck(bool Value) { FRevokeCheck = Value; }
  const std::string& CatalogFile() const { return FCatalogFile; }
  bool VerifyOk() const { return FVerifyOk; }
  IStorePtr Store() const { return FStore; }
  IStorePtr Store2() const { return FStore2; }
  ICertificatesPtr Certs() const { return FCerts; }
  ICertificatesPtr Certs2() const { return FCerts2; }
  ICertificatePtr SignerCert() const { return FSignerCert; }
  ICertificatePtr Signer2Cert() const { return FSigner2Cert; }
  ICertificatePtr TimestampCert() const { return FTimestampCert; }
  ICertificatePtr Timestamp2Cert() const { return FTimestamp2Cert; }
  int32_t FinalError() const { return FFinalError; }
  const std::string& SignHashOID() const { return FSignHashOID; }
  // The first failure of a nested signature (its trust verdict, or the error of reading it); 0 when none.
  uint32_t NestedError() const { return FNestedError; }

 private:
  enum class TVerifyMode { Embedded, Catalog };
  bool DoVerify(TVerifyMode Mode);
  // The verdict on nested signature `Index` of what DoVerify judged; its signer chain into `Chain`.
  uint32_t VerifyNested(uint32_t Index, std::vector<ICertificatePtr>* Chain);
  void ReadSignerInfo();
  void ReadNestedSignature(const uint8_t* Data, uint32_t Length);
  void ReadNestedTimestamp(const uint8_t* Data, uint32_t Length);
  void Clear();
  void CloseTrustState(winplat::WINTRUST_DATA& Data);
  bool CrossedToRoot(const std::vector<ICertificatePtr>& Chain, const ICertificatesPtr& Bag);

  std::string FFileName;
  bool FOnlyVerify;
  bool FRevokeCheck = false;
  std::string FCatalogFile;
  winplat::HCRYPTMSG FCryptMsgHandle = nullptr;
  IStorePtr FStore, FStore2;
  bool FVerifyOk = false;
  winplat::WINTRUST_DATA FWTrustData{};
  winplat::WINTRUST_CATALOG_INFO FWTDCatalogInfo{};
  winplat::WINTRUST_FILE_INFO FWTDFileInfo{};
  winplat::WINTRUST_SIGNATURE_SETTINGS FSignatureSettings{};
  std::u16string FWidePath, FWideCatalog, FWideTag;
  ICertificatePtr FSignerCert, FSigner2Cert, FTimestampCert, FTimestamp2Cert;
  ICertificatesPtr FCerts, FCerts2;
  int32_t FFinalError = 0;
  std::string FSignHashOID;
  uint32_t FNestedError = 0;
  // The verified chains of the signer and of the (last) nested signer, signer first.
  std::vector<ICertificatePtr> FSignerChain, FSigner2Chain;
};

}  // namespace tarlow

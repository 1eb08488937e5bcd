#pragma once
// The local signing facade (module core): the one door through which the rest of dastrin uses the signing
// engine for the current user's MY certificates, signing digests, verification and the file-property dialog.
// Error rule: an engine Error (myerr::IsError) passes unchanged; any other error is replaced by the
// operation's own literal text, without cause.
// Dialogs cannot exist here: their calls run against the platform's recorded desktop.
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "common/error.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/verify.h"

namespace dastrin::core {

// Serialises local file signing.
std::mutex& signMutex();

// Key-bearing MY certificates: with isCodeSign those that may sign code (From "Local"), else the others
// (From "Other"). `refresh` reopens (and so reads) MY first; without it the certificates are those the cached
// store found when it was opened. `chain` fills ChainPEM.
common::Result<std::vector<certutil::CertRef>> GetUserCerts(bool isCodeSign, bool refresh, bool chain);
// One MY certificate (MY reopened first); with `show` the dialog is started instead and nothing returned.
common::Result<certutil::CertRef> GetCertDetail(const std::string& certHash, bool show, bool chain);
// One MY certificate to share (MY reopened first): ChainPEM is the chain the platform's engine builds, since
// a recipient's signatures carry what the share sends. A chain that does not end in a self-signed
// certificate is sent as it is, with a warning in the log.
common::Result<certutil::CertRef> GetShareCert(const std::string& certHash);
void ShowCertByRaw(const std::string& raw);
common::Status ShowProperty(const std::string& filename);
common::Status ImportPFXCert(const std::string& byt, const std::string& password, bool exportable);
common::Status ExportCertPFX(const std::string& certHash, const std::string& password, const std::string& fileName);
common::Status DelectCert(const std::string& certHash);
// Null (and no error) when nothing matched.
common::Result<certutil::CertRef> FindCertByIssuer(const std::string& commonName);
// PKCS#1 v1.5 signature of a digest (algo 3 SHA-1, 4 SHA-256), most significant byte first.
common::Result<std::string> SignData(const std::string& certHash, const std::string& data, int algo, bool refresh);
// Reverses the bytes in place and returns them.
std::string& InvertSig(std::string& in);

// A local file signing request. Thumbprints are 40 upper-case hex digits, matched exactly; an empty one
// passes no certificate for its passes.
struct SignFileParam {
  std::string CertHash;      // the SHA-1 passes' certificate
  std::string SHA2CertHash;  // the SHA-256 passes' certificate
  std::string FileName;
  std::string SignHashMode;  // "DualSign", "SHA1Sign", "SHA2Sign", "SHA2Append" or "AppendTS"
  std::string Desc;
  std::string InfoURL;
  std::string Timestamp;     // server name, or "legacyURL,rfc3161URL"
};
inline constexpr char kAppendTS[] = "AppendTS";
// Signs the file in place (under signMutex), or for "AppendTS" timestamps its signatures without looking up
// a certificate.
common::Status SignFile(const SignFileParam& param);

struct Verdict {
  bool verified = false;
  std::shared_ptr<mscrypt::SigDetail> detail;
  std::string catalog;  // the catalog of the database that vouched for the file; empty for its own signature
};
// The system verdict with revocation checking, then the detail tree of the signature it judged: the file's
// own, or that of the catalog that vouched for it.
common::Result<Verdict> SignVerify(const std::string& fileName);
common::Result<std::shared_ptr<mscrypt::SigDetail>> SigDetail(const std::string& fileName);

}  // namespace dastrin::core

namespace dastrin::mscrypt {
// Centres the file-property dialog titled `name` on the primary screen for ten passes (on its own task).
common::Status SetWindowPos(const std::string& name);
}  // namespace dastrin::mscrypt

#pragma once
// Local Authenticode signing through the Windows signer (module mscrypt): SignFile in its four sign modes,
// timestamps added to an already signed file, and the per-file Signer that drives the signer library.
//
// A request changes the user's file only when it succeeds as a whole: work that takes more than one write
// (a timestamp after the signature, a second pass, a merge) is done on a copy beside the file, under the
// file's writer lock, and the copy replaces the file at the end. A single untimestamped pass writes the file
// directly, which the signer itself does atomically.
#include <memory>
#include <string>

#include "common/error.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "platform/signer.h"

namespace dastrin::mscrypt {

inline constexpr char kSHA1Sign[] = "SHA1Sign";
inline constexpr char kSHA2Sign[] = "SHA2Sign";
inline constexpr char kDualSign[] = "DualSign";
inline constexpr char kSHA2Append[] = "SHA2Append";

struct SignParam {
  std::shared_ptr<MSCert> Cert;      // the SHA-1 passes' certificate
  std::shared_ptr<MSCert> SHA2Cert;  // the SHA-256 passes' certificate; Cert when absent
  std::string FileName;
  std::string SignHashMode;          // kSHA1Sign, kSHA2Sign, kDualSign or kSHA2Append
  bool IsDriverMode = false;
  std::string Desc;
  std::string InfoURL;
  std::string Timestamp;             // server name, "legacyURL,rfc3161URL", or empty for none
};

// Drives the signer library for one file. The structures belong to the caller.
struct Signer {
  winplat::SIGNER_SUBJECT_INFO* SubjectInfo = nullptr;
  winplat::SIGNER_CERT* Cert = nullptr;
  winplat::SIGNER_SIGNATURE_INFO* SignInfo = nullptr;
  winplat::SIGNER_PROVIDER_INFO* ProviderInfo = nullptr;
  std::string TimestampURL;
  std::string TimestampRFC3161URL;

  // Signs the subject, then adds the pass's timestamp (legacy for SHA-1, RFC 3161 otherwise) when its URL
  // is set.
  common::Status Sign();
  // Timestamps the signature at `index` (0: the file's signature; 1, 2, ...: its nested signatures).
  common::Status AppendTimeStamp(const std::string& digestOID, winplat::DWORD index);
};

common::Status SignFile(const SignParam& param);
// Timestamps the file's signature and every nested signature in it.
common::Status AppendTimeStamp(const std::string& filePath, const std::string& serverName);

}  // namespace dastrin::mscrypt

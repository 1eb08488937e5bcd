#pragma once
// A file's embedded signature as the signing engine reads and rewrites it (module mscrypt): catalogs are
// their own signature, installer packages go through "msisip.dll", every other file through the system's
// subject-package dispatch in "crypt32.dll". Signatures come back as the system's message decoder encodes
// them (definite lengths, order kept).
//
// Rewrites never leave a file half-done: the old signature is removed and the new one put on a copy beside
// the file, which replaces it only when both steps succeeded, under the file's writer lock.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>

#include "common/atomic_file.h"
#include "common/error.h"
#include "platform/sip.h"
#include "platform/types.h"

namespace dastrin::mscrypt {

// True for a catalog: 0x30 first and both catalog markers within the first 128 bytes.
bool IsCATFile(const std::string& path);
// True when the file starts with the 8-byte compound-document signature.
bool IsMsiFile(const std::string& path);
// The file's first signature as one DER PKCS#7 ContentInfo.
common::Result<std::string> GetSignedBytes(const std::string& path);
// Fails for a file whose first signature cannot be changed alone: a PE image that several parties signed holds
// one certificate-table entry each, and nested into or timestamped, the first would be written back without
// the others.
common::Status RefuseSideBySideSignatures(const std::string& path);
// A PKCS#7 message as the system's message decoder encodes it.
common::Result<std::string> decodeSignDataMsg(std::string_view msg);
// The file's signature becomes `oldSignture` with `newSignture` nested in its first signer.
common::Status MergeSigntrueToFile(const std::string& path, std::string_view oldSignture,
                                   std::string_view newSignture);
// GetVersion's answer: Windows 8 or later, and the version query's last error code.
std::pair<bool, uint32_t> isWindows8OrGreater();
// The test on one GetVersion value (major in the low byte, minor in the next).
bool VersionIsWindows8OrGreater(winplat::DWORD version);

// A copy of a user's file to work on, beside it; the writer lock on the file is held until the copy
// replaces it (Commit) or is dropped (destruction). The lock holds back only the platform's writers: Commit
// replaces the file only while it is still the one copied, and fails (common::IsFileChanged) otherwise.
class WorkingCopy {
 public:
  static common::Result<WorkingCopy> Make(const std::string& path);
  const std::string& Path() const { return copy_; }
  common::Status Commit();
  // What a failed Commit shows the user: "文件写入失败", with the reason when the file changed meanwhile.
  static common::Error CommitFailure(const common::Error& e);

 private:
  WorkingCopy(winplat::SubjectWriteLock lock, common::AtomicFile file)
      : lock_(std::move(lock)), file_(std::move(file)) {}
  winplat::SubjectWriteLock lock_;
  common::AtomicFile file_;
  std::string copy_;
};

namespace detail {
// MergeSigntrueToFile's steps on a file the caller already works on (no copy of its own).
common::Status MergeInto(const std::string& path, std::string_view oldSignture, std::string_view newSignture);
}  // namespace detail

}  // namespace dastrin::mscrypt

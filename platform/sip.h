#pragma once
// Subject packages: how a signature sits in each signable file form. One per form, all on the shared format
// libraries (common/pe, common/cab, common/msi on common/cfb, common/catalog):
//   PE image, cabinet, installer package, catalog, and flat files (catalog members only: hashed whole, never
//   carrying a signature). Anything else is TRUST_E_SUBJECT_FORM_UNKNOWN.
// A signing pass is two steps so the file is read once: Prepare hashes the subject and builds the content to
// sign (while it writes the new file's unsigned part beside the original), Commit embeds the signature and
// renames the new file over the original. Nothing touches the original before a successful Commit.
// Writers of one file are serialised (threads and processes alike): a pass holds an exclusive lock on the
// file from Prepare until it ends, and a waiter that finds the file replaced takes the new one.
#include <openssl/evp.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "common/atomic_file.h"
#include "common/error.h"
#include "platform/certstore.h"
#include "platform/keys.h"
#include "platform/types.h"

namespace winplat {

struct GUID {
  uint32_t Data1;
  uint16_t Data2;
  uint16_t Data3;
  uint8_t Data4[8];
  bool operator==(const GUID&) const = default;
};

inline constexpr GUID kSubjectPe{0xC689AAB8, 0x8E78, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
inline constexpr GUID kSubjectCabinet{0xC689AABA, 0x8E78, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
inline constexpr GUID kSubjectCatalog{0xDE351A43, 0x8E59, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
inline constexpr GUID kSubjectFlat{0xDE351A42, 0x8E59, 0x11D0, {0x8C, 0x47, 0x00, 0xC0, 0x4F, 0xC2, 0x95, 0xEE}};
inline constexpr GUID kSubjectInstaller{0x000C10F1, 0x0000, 0x0000, {0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46}};

enum class SubjectForm { kPe, kCabinet, kInstaller, kCatalog, kFlat };

const GUID& SubjectGuid(SubjectForm form);
const char* SubjectFormName(SubjectForm form);

// The signable form of a file, by its content. `allow_flat`: any other readable file is a flat subject (the
// catalog route); otherwise it is TRUST_E_SUBJECT_FORM_UNKNOWN. Errors carry a Windows code.
common::Result<SubjectForm> IdentifySubject(const std::filesystem::path& path, bool allow_flat = false);

// The signature a subject holds (the DER PKCS#7 without trailing padding; a PE image's first certificate-table
// entry); TRUST_E_NOSIGNATURE when unsigned.
common::Result<std::string> GetSubjectSignature(const std::filesystem::path& path, SubjectForm form);

// How many signatures a PE image's certificate table holds side by side (nested ones not counted): an image
// that several parties signed holds one entry each, and only the first is read, nested into or timestamped
// here. 0 for an unsigned image and for a file of any other form; an error for a malformed table.
common::Result<size_t> CertificateTableEntries(const std::filesystem::path& path);

// Writes the subject without its signature (new file beside it, renamed over it).
common::Status RemoveSubjectSignature(const std::filesystem::path& path, SubjectForm form);

// Replaces the subject's signature by `pkcs7` (a whole new file beside it, renamed over it).
common::Status PutSubjectSignature(const std::filesystem::path& path, SubjectForm form, std::span<const uint8_t> pkcs7);

// The flat-file digest of catalog members: the hash of the whole file.
common::Result<std::string> FlatDigest(const std::filesystem::path& path, const EVP_MD* md);

// The exclusive writer lock on the file at `path` (see above). A thread that already holds it takes it again
// without waiting, so a caller can hold it across several of the calls here.
class SubjectWriteLock {
 public:
  SubjectWriteLock() = default;
  SubjectWriteLock(SubjectWriteLock&& o) noexcept;
  SubjectWriteLock& operator=(SubjectWriteLock&& o) noexcept;
  ~SubjectWriteLock();
  int fd() const { return fd_; }

 private:
  friend common::Result<SubjectWriteLock> LockSubjectForWriting(const std::filesystem::path& path);
  void Release();
  int fd_ = -1;
  bool owner_ = false;
  uint64_t dev_ = 0, ino_ = 0;
};
common::Result<SubjectWriteLock> LockSubjectForWriting(const std::filesystem::path& path);

// A private copy of a file that its owner renames over the original once all its steps are done (the
// rule-based signer works so) may be marked as scratch while it is worked on. A marked PE image is then
// changed in place by signing, timestamping, put and remove: its bytes before the certificate table are
// never copied again, so a run of steps costs one copy instead of one per step. Other forms, and every
// unmarked file, keep the new-file-and-rename writes. The mark ends with the object.
class ScratchMark {
 public:
  ScratchMark() = default;
  ScratchMark(ScratchMark&& o) noexcept;
  ScratchMark& operator=(ScratchMark&& o) noexcept;
  ~ScratchMark();

 private:
  friend common::Result<ScratchMark> MarkScratch(const std::filesystem::path& path);
  void Release();
  uint64_t dev_ = 0, ino_ = 0;
  bool set_ = false;
};
common::Result<ScratchMark> MarkScratch(const std::filesystem::path& path);
// Fills a marked, empty scratch copy (`dst_fd`) with the bytes of `src_fd`. For a PE image the copy is
// written from the same read that takes both Authenticode digests (SHA-1 and SHA-256) and the checksum sum,
// so its first signing reads nothing again; a signed image is copied whole, an unsigned one gets the zero
// padding its signing would add. Other files are copied by the kernel.
common::Status CopyIntoScratch(int src_fd, int dst_fd);

// Replaces the subject's signature by what `edit` makes of it, holding the writer lock from the read to the
// rename, so no other writer's change between them is lost. A PE image holding more than one signature
// side by side is refused (ERROR_NOT_SUPPORTED) and left as it is.
common::Status EditSubjectSignature(const std::filesystem::path& path, SubjectForm form,
                                    const std::function<common::Result<std::string>(const std::string&)>& edit);

// One signing pass over a subject.
class PendingSubject {
 public:
  virtual ~PendingSubject();
  SubjectForm Form() const { return form_; }
  // Content type (dotted) and the full DER element the signature covers: SpcIndirectDataContent, or a
  // catalog's CTL.
  const std::string& ContentType() const { return content_type_; }
  const std::string& Content() const { return content_; }
  // Embeds the signature and renames the new file over the original. Once only.
  virtual common::Status Commit(std::span<const uint8_t> pkcs7) = 0;

 protected:
  friend common::Result<std::unique_ptr<PendingSubject>> PrepareSubject(const std::filesystem::path&, SubjectForm,
                                                                        const EVP_MD*, const common::FileStamp*);
  SubjectForm form_ = SubjectForm::kPe;
  SubjectWriteLock lock_;
  std::string content_type_;
  std::string content_;
};

// Hashes the subject with `md` and prepares its new file; any existing signature is dropped from it.
// Commit writes only onto the file that was hashed (its FileStamp taken before the read, or `read`: the file
// as a caller holding its writer lock read it first): when another program wrote to it or put another file
// in its place meanwhile, Commit fails with CRYPT_E_FILE_ERROR and a common::kFileChangedKind error and
// writes nothing. So do the removal and the signature edits.
common::Result<std::unique_ptr<PendingSubject>> PrepareSubject(const std::filesystem::path& path, SubjectForm form,
                                                               const EVP_MD* md,
                                                               const common::FileStamp* read = nullptr);

// --- The Windows entry points ("crypt32.dll" SIP dispatch, "msisip.dll"), over the packages above ---

struct SIP_SUBJECTINFO {
  DWORD cbSize;
  GUID* pgSubjectType;  // null: identified from the file
  HANDLE hFile;         // not used: the file is opened by name
  LPCWSTR pwsFileName;
  LPCWSTR pwsDisplayName;
  DWORD dwReserved1;
  DWORD dwIntVersion;
  HCRYPTPROV hProv;
  CRYPT_ALGORITHM_IDENTIFIER DigestAlgorithm;
  DWORD dwFlags;
  DWORD dwEncodingType;
  DWORD dwReserved2;
  DWORD fdwCAPISettings;
  DWORD fdwSecuritySettings;
  DWORD dwIndex;
  DWORD dwUnionChoice;
  void* psFlat;  // union of per-choice records; not used
  void* pClientData;
};

// Subject GUID of a signable file; TRUST_E_SUBJECT_FORM_UNKNOWN for other files.
BOOL CryptSIPRetrieveSubjectGuid(LPCWSTR file_name, HANDLE file, GUID* subject);
// The catalog-member form: PE images and cabinets by their GUIDs, every other readable file (installer
// packages and catalogs too) as a flat subject.
BOOL CryptSIPRetrieveSubjectGuidForCatalogFile(LPCWSTR file_name, HANDLE file, GUID* subject);
// The signature at `index` (only 0 exists): a size query with a null buffer, ERROR_INSUFFICIENT_BUFFER when
// the buffer is short; TRUST_E_NOSIGNATURE when the file has none. A flat subject holds no signature: get,
// put and remove refuse it with TRUST_E_SUBJECT_FORM_UNKNOWN.
BOOL CryptSIPGetSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD* encoding, DWORD index, DWORD* size, BYTE* data);
// Replaces the file's signature (new file beside it, renamed on success); `*index` is set to 0.
BOOL CryptSIPPutSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD encoding, DWORD* index, DWORD size, BYTE* data);
BOOL CryptSIPRemoveSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD index);
// The installer package's own entry points: the same for installer packages only.
BOOL MsiSIPGetSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD* encoding, DWORD index, DWORD* size, BYTE* data);
BOOL MsiSIPPutSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD encoding, DWORD* index, DWORD size, BYTE* data);

}  // namespace winplat

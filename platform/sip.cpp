#include "platform/sip.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <utility>

#include "common/asn1/asn1.h"
#include "common/atomic_file.h"
#include "common/byteio.h"
#include "common/cab/cab.h"
#include "common/catalog/catalog.h"
#include "common/cfb/cfb.h"
#include "common/digest.h"
#include "common/msi/msi.h"
#include "common/pe/pe.h"
#include "common/stop.h"
#include "common/test_hold.h"
#include "platform/internal.h"

namespace winplat {

namespace {

namespace fs = std::filesystem;
using common::Error;
using common::Result;
using common::Status;

// Catalogs are held whole in memory; real ones are far smaller.
constexpr uint64_t kMaxCatalogSize = 64ull << 20;
constexpr uint8_t kCfbMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};

std::unexpected<Error> Coded(DWORD code, const Error& cause, std::string context) {
  Error e = Error::Wrap(cause, std::move(context));
  e.WithCode(code);
  return std::unexpected(e);
}
std::unexpected<Error> Coded(DWORD code, std::string text) { return std::unexpected(Error(std::move(text), code)); }

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<Fd> OpenRead(const fs::path& path) {
  // Non-blocking open: a FIFO without a writer must not hold us before the type check.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    int err = errno;
    DWORD code = err == ENOENT ? ERROR_FILE_NOT_FOUND : err == EACCES ? ERROR_ACCESS_DENIED : CRYPT_E_FILE_ERROR;
    return Coded(code, common::SysError("open " + path.string(), err), "");
  }
  Fd out(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Coded(CRYPT_E_FILE_ERROR, common::SysError("stat " + path.string(), errno), "");
  if (!S_ISREG(st.st_mode)) return Coded(CRYPT_E_FILE_ERROR, path.string() + ": not a regular file");
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  return out;
}

// Locks this thread holds, by inode: a nested lock of the same file must not wait for itself (flock locks
// of two descriptions of one file exclude each other even within a process).
thread_local std::set<std::pair<uint64_t, uint64_t>> held_locks;

// Files marked as scratch, by inode.
std::mutex scratch_mu;
std::set<std::pair<uint64_t, uint64_t>> scratch_files;

// What one digest pass over a scratch image learnt for the next one: the Authenticode digests of its signed
// data (SHA-1 and SHA-256, taken over the same read) and that data's checksum sum. They stay right while the
// signed data is unchanged: on a scratch image only this layer writes, and only the certificate table after
// the signed data and the header words that neither the digests nor the sum count.
struct ScratchDigests {
  uint64_t data_end = 0;  // the image's PaddedEnd() when they were taken
  std::map<std::string, std::string> digests;  // by algorithm name
  uint64_t checksum_sum = 0;
};
std::map<std::pair<uint64_t, uint64_t>, ScratchDigests> scratch_digests;

bool IsScratch(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  std::lock_guard lock(scratch_mu);
  return scratch_files.contains({st.st_dev, st.st_ino});
}

std::optional<std::pair<uint64_t, uint64_t>> InodeOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  return std::pair<uint64_t, uint64_t>{st.st_dev, st.st_ino};
}

// The DOS and PE signatures ("MZ" at 0, "PE\0\0" where e_lfanew points), looked at before the PE header
// reader runs: that reader reports what it cannot read as errors of its own, which are no errors for a file of
// another form.
bool HasPeSignatures(int fd) {
  uint8_t dos[64];
  auto n = common::PReadUpTo(fd, dos, sizeof dos, 0);
  if (!n || *n < sizeof dos || dos[0] != 'M' || dos[1] != 'Z') return false;
  const uint32_t lfanew = static_cast<uint32_t>(dos[60]) | (static_cast<uint32_t>(dos[61]) << 8) |
                          (static_cast<uint32_t>(dos[62]) << 16) | (static_cast<uint32_t>(dos[63]) << 24);
  uint8_t pe[4];
  auto m = common::PReadUpTo(fd, pe, sizeof pe, lfanew);
  return m && *m == sizeof pe && std::memcmp(pe, "PE\0\0", 4) == 0;
}

}  // namespace

ScratchMark::ScratchMark(ScratchMark&& o) noexcept
    : dev_(o.dev_), ino_(o.ino_), set_(std::exchange(o.set_, false)) {}
ScratchMark& ScratchMark::operator=(ScratchMark&& o) noexcept {
  if (this != &o) {
    Release();
    dev_ = o.dev_;
    ino_ = o.ino_;
    set_ = std::exchange(o.set_, false);
  }
  return *this;
}
ScratchMark::~ScratchMark() { Release(); }
void ScratchMark::Release() {
  if (!set_) return;
  std::lock_guard lock(scratch_mu);
  scratch_files.erase({dev_, ino_});
  scratch_digests.erase({dev_, ino_});
  set_ = false;
}

Result<ScratchMark> MarkScratch(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Coded(CRYPT_E_FILE_ERROR, common::SysError("stat " + path.string(), errno), "");
  if (!S_ISREG(st.st_mode)) return Coded(CRYPT_E_FILE_ERROR, path.string() + ": not a regular file");
  ScratchMark m;
  m.dev_ = st.st_dev;
  m.ino_ = st.st_ino;
  std::lock_guard lock(scratch_mu);
  if (!scratch_files.insert({m.dev_, m.ino_}).second) return Coded(CRYPT_E_FILE_ERROR, path.string() + ": already marked");
  m.set_ = true;
  return m;
}

Status CopyIntoScratch(int src_fd, int dst_fd) {
  auto size = common::RegularFileSize(src_fd);
  if (!size) return Coded(CRYPT_E_FILE_ERROR, size.error(), "");
  const auto inode = InodeOf(dst_fd);
  bool marked = false;
  if (inode) {
    std::lock_guard lock(scratch_mu);
    marked = scratch_files.contains(*inode);
  }
  auto h = marked && HasPeSignatures(src_fd) ? common::pe::ReadHeader(src_fd)
                                             : Result<common::pe::Header>(std::unexpected(Error("no PE image")));
  if (!h) {
    if (auto c = common::KernelCopy(src_fd, 0, dst_fd, 0, *size); !c) return Coded(CRYPT_E_FILE_ERROR, c.error(), "");
    return {};
  }
  common::pe::ChecksumAccumulator sum = common::pe::SignedDataChecksum(*h);
  common::pe::DigestPassOptions o;
  o.md = EVP_sha1();
  o.more_mds = {EVP_sha256()};
  o.out_fd = dst_fd;
  o.start_writeback = true;
  o.checksum = &sum;
  auto d = common::pe::DigestPass(src_fd, *h, o);
  if (!d) return Coded(CRYPT_E_FILE_ERROR, d.error(), "");
  // The certificate table and whatever follows it.
  if (*size > h->PaddedEnd()) {
    if (auto c = common::KernelCopy(src_fd, h->PaddedEnd(), dst_fd, h->PaddedEnd(), *size - h->PaddedEnd()); !c)
      return Coded(CRYPT_E_FILE_ERROR, c.error(), "");
  }
  ScratchDigests memo;
  memo.data_end = h->PaddedEnd();
  memo.digests[EVP_MD_get0_name(EVP_sha1())] = d->digest;
  if (!d->more_digests.empty()) memo.digests[EVP_MD_get0_name(EVP_sha256())] = d->more_digests[0];
  memo.checksum_sum = sum.Sum();
  std::lock_guard lock(scratch_mu);
  if (scratch_files.contains(*inode)) scratch_digests[*inode] = std::move(memo);
  return {};
}

SubjectWriteLock::SubjectWriteLock(SubjectWriteLock&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), owner_(std::exchange(o.owner_, false)), dev_(o.dev_), ino_(o.ino_) {}
SubjectWriteLock& SubjectWriteLock::operator=(SubjectWriteLock&& o) noexcept {
  if (this != &o) {
    Release();
    fd_ = std::exchange(o.fd_, -1);
    owner_ = std::exchange(o.owner_, false);
    dev_ = o.dev_;
    ino_ = o.ino_;
  }
  return *this;
}
SubjectWriteLock::~SubjectWriteLock() { Release(); }
void SubjectWriteLock::Release() {
  if (owner_) held_locks.erase({dev_, ino_});
  owner_ = false;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

// An exclusive lock on the file now at `path`. The lock is on the inode, and a writer renames a new inode
// over the path, so a waiter checks that the inode it locked is still the file's.
Result<SubjectWriteLock> LockSubjectForWriting(const fs::path& path) {
  for (;;) {
    auto fd = OpenRead(path);
    if (!fd) return std::unexpected(fd.error());
    struct stat held {}, now {};
    if (::fstat(fd->get(), &held) != 0) return Coded(CRYPT_E_FILE_ERROR, common::SysError("stat", errno), "");
    SubjectWriteLock lock;
    lock.dev_ = held.st_dev;
    lock.ino_ = held.st_ino;
    if (held_locks.contains({lock.dev_, lock.ino_})) {
      lock.fd_ = fd->release();
      return lock;
    }
    int r;
    do r = ::flock(fd->get(), LOCK_EX);
    while (r != 0 && errno == EINTR);
    if (r != 0) return Coded(CRYPT_E_FILE_ERROR, common::SysError("lock " + path.string(), errno), "");
    if (::stat(path.c_str(), &now) == 0 && now.st_ino == held.st_ino && now.st_dev == held.st_dev) {
      lock.fd_ = fd->release();
      lock.owner_ = true;
      held_locks.insert({lock.dev_, lock.ino_});
      return lock;
    }
  }
}

namespace {

Result<SubjectWriteLock> LockForWriting(const fs::path& path) { return LockSubjectForWriting(path); }

Result<std::string> ReadWhole(int fd, uint64_t max) {
  auto size = common::RegularFileSize(fd);
  if (!size) return Coded(CRYPT_E_FILE_ERROR, size.error(), "");
  if (*size > max) return Coded(CRYPT_E_FILE_ERROR, "file too large");
  auto s = common::PReadString(fd, 0, static_cast<size_t>(*size));
  if (!s) return Coded(CRYPT_E_FILE_ERROR, s.error(), "");
  return s;
}

// A signature as stored may carry zero padding (PE, cabinet): keep exactly the outer element.
Result<std::string> OuterElement(std::string_view stored) {
  size_t used = 0;
  auto e = common::asn1::ParseElement(common::asn1::View(stored), &used, common::asn1::Rules::kBer);
  if (!e) return Coded(TRUST_E_NOSIGNATURE, e.error(), "signature");
  for (size_t i = used; i < stored.size(); ++i)
    if (stored[i] != 0) return Coded(TRUST_E_NOSIGNATURE, "signature: trailing data");
  return std::string(stored.substr(0, used));
}

// The signature a subject stores, when `present` says it has one.
template <typename Extract>
Result<std::string> StoredSignature(const fs::path& path, bool present, Extract extract) {
  if (!present) return Coded(TRUST_E_NOSIGNATURE, path.string() + ": not signed");
  auto s = extract();
  if (!s) return Coded(CRYPT_E_FILE_ERROR, s.error(), "");
  return OuterElement(*s);
}

// The new file beside the original, put in its place only while the original is still the file `read`
// describes (see FileStamp): a change another program made meanwhile is never lost.
Result<common::AtomicFile> Beside(const fs::path& path, const common::FileStamp& read) {
  auto f = common::AtomicFile::Create(path);
  if (!f) return Coded(CRYPT_E_FILE_ERROR, f.error(), "");
  f->ExpectTarget(read);
  return f;
}

using common::FileStamp;

Result<FileStamp> StampOf(int fd, const fs::path& path) {
  auto st = common::StampOf(fd);
  if (!st) return Coded(CRYPT_E_FILE_ERROR, st.error(), path.string());
  return st;
}

// Test switch: with WINPLAT_SIGN_HOLD naming a folder, a signing pass, once hashed, waits before it checks
// the file and writes (see common::HoldIfAsked).
void HoldBeforeWrite() { common::HoldIfAsked("WINPLAT_SIGN_HOLD"); }

Status Finish(common::AtomicFile& out) {
  if (auto c = out.Commit(); !c) return Coded(CRYPT_E_FILE_ERROR, c.error(), "");
  return {};
}

Result<common::pe::Header> PeHeader(int fd) {
  auto h = common::pe::ReadHeader(fd);
  if (!h) return Coded(TRUST_E_SUBJECT_FORM_UNKNOWN, h.error(), "PE image");
  return h;
}

// Unsigned images from this size on are signed in place (see PeInPlacePass); smaller ones are copied, which
// costs little and keeps the file untouched until the rename.
constexpr uint64_t kInPlaceMinSize = 32ull << 20;

bool InPlace(const common::pe::Header& h) {
  // The checksum update adds the new header words to the old sum, so both fields must sit on word bounds.
  return !h.Signed() && h.file_size >= kInPlaceMinSize && h.checksum_offset % 2 == 0 &&
         h.cert_entry_offset % 2 == 0;
}

Result<common::cab::Layout> CabLayout(int fd) {
  auto l = common::cab::ReadHeader(fd);
  if (!l) return Coded(TRUST_E_SUBJECT_FORM_UNKNOWN, l.error(), "cabinet");
  return l;
}

Result<common::cfb::ComDoc> ReadDoc(int fd) {
  auto d = common::cfb::ComDoc::ReadFile(fd);
  if (!d) return Coded(TRUST_E_SUBJECT_FORM_UNKNOWN, d.error(), "installer package");
  return d;
}

Result<common::catalog::Catalog> ParseCatalog(const std::string& bytes) {
  auto c = common::catalog::Parse(common::asn1::View(bytes));
  if (!c) return Coded(TRUST_E_SUBJECT_FORM_UNKNOWN, c.error(), "catalog");
  return c;
}

// --- signing passes ---

// A pass that writes the new file beside the original while it hashes; Commit embeds the signature there
// and renames it over the original.
class BesidePass : public PendingSubject {
 public:
  using Embed = std::function<Status(int fd, std::span<const uint8_t> pkcs7)>;
  BesidePass(common::AtomicFile out, Embed embed) : out_(std::move(out)), embed_(std::move(embed)) {}
  Status Commit(std::span<const uint8_t> pkcs7) override {
    HoldBeforeWrite();
    if (auto e = embed_(out_.fd(), pkcs7); !e) return Coded(CRYPT_E_FILE_ERROR, e.error(), "");
    return Finish(out_);
  }

 private:
  common::AtomicFile out_;
  Embed embed_;
};

// The file now at `path` opened for writing, refused when it is no longer the one `lock` holds.
Result<Fd> OpenLockedForWrite(const fs::path& path, int lock_fd) {
  Fd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  if (fd.get() < 0) return Coded(CRYPT_E_FILE_ERROR, common::SysError("open " + path.string(), errno), "");
  struct stat now {}, locked {};
  if (::fstat(fd.get(), &now) != 0 || ::fstat(lock_fd, &locked) != 0 || now.st_ino != locked.st_ino ||
      now.st_dev != locked.st_dev)
    return Coded(CRYPT_E_FILE_ERROR, common::FileChangedError(path), "");
  return fd;
}

// Signing without a copy: the first signing of a large unsigned image, and any signing of a scratch image.
// The signature is appended and flushed before the certificate-table entry and checksum point at it, so a
// crash leaves an unsigned original image with unreferenced bytes after it; a failure before the header write
// cuts it back to its old length. A signed (scratch) image has its old table overwritten.
// The signature covers the bytes as they were read: a file another program wrote to since the hash started
// (its stamp moved) gets nothing written, and the pass fails.
class PeInPlacePass : public PendingSubject {
 public:
  // `scratch`: the owner's private copy, which it flushes itself before it renames it (no flush per step).
  PeInPlacePass(fs::path path, common::pe::Header h, common::pe::ChecksumAccumulator sum, bool scratch,
                FileStamp hashed)
      : path_(std::move(path)), h_(h), sum_(std::move(sum)), scratch_(scratch), hashed_(hashed) {}
  Status Commit(std::span<const uint8_t> pkcs7) override {
    HoldBeforeWrite();
    // A stopping process writes nothing into the file.
    if (auto st = common::UnlessStopped("sign " + path_.string()); !st)
      return Coded(CRYPT_E_FILE_ERROR, st.error(), "");
    auto fd = OpenLockedForWrite(path_, lock_.fd());
    if (!fd) return std::unexpected(fd.error());
    auto now = StampOf(fd->get(), path_);
    if (!now) return std::unexpected(now.error());
    if (!(*now == hashed_)) return Coded(CRYPT_E_FILE_ERROR, common::FileChangedError(path_), "");
    const uint64_t at = h_.PaddedEnd();
    const std::string cert = common::pe::WinCertificate(pkcs7);
    if (at + cert.size() > std::numeric_limits<uint32_t>::max())
      return Coded(CRYPT_E_FILE_ERROR, path_.string() + ": the signed image would exceed 4 GiB");
    std::string tail(h_.Padding(), '\0');
    tail += cert;
    auto undo = [&](const Error& e) {
      if (!h_.Signed()) (void)!::ftruncate(fd->get(), static_cast<off_t>(h_.file_size));
      return Coded(CRYPT_E_FILE_ERROR, e, "");
    };
    if (auto w = common::PWriteAll(fd->get(), tail.data(), tail.size(), h_.SignedEnd()); !w) return undo(w.error());
    if (::ftruncate(fd->get(), static_cast<off_t>(at + cert.size())) != 0)
      return undo(common::SysError("truncate " + path_.string(), errno));
    if (!scratch_ && ::fdatasync(fd->get()) != 0) return undo(common::SysError("flush " + path_.string(), errno));

    uint8_t entry[8];
    common::PutLe32(entry, static_cast<uint32_t>(at));
    common::PutLe32(entry + 4, static_cast<uint32_t>(cert.size()));
    sum_.Put(h_.cert_entry_offset, entry);
    sum_.Put(at, common::asn1::View(cert));
    uint8_t checksum[4];
    common::PutLe32(checksum, sum_.Finish(at + cert.size()));
    if (auto w = common::PWriteAll(fd->get(), entry, sizeof entry, h_.cert_entry_offset); !w) return undo(w.error());
    if (auto w = common::PWriteAll(fd->get(), checksum, sizeof checksum, h_.checksum_offset); !w)
      return undo(w.error());
    if (!scratch_ && ::fdatasync(fd->get()) != 0) return Coded(CRYPT_E_FILE_ERROR, common::SysError("flush", errno), "");
    return {};
  }

 private:
  fs::path path_;
  common::pe::Header h_;
  common::pe::ChecksumAccumulator sum_;
  bool scratch_;
  FileStamp hashed_;
};

// Replaces the certificate table of a scratch image in place, or drops it when `pkcs7` is empty. The checksum
// follows from the one the image had and the bytes that changed; a checksum that cannot be right is
// recomputed from the whole file.
Status PeRewriteTail(const fs::path& path, int lock_fd, std::span<const uint8_t> pkcs7) {
  auto h = PeHeader(lock_fd);
  if (!h) return std::unexpected(h.error());
  if (pkcs7.empty() && !h->Signed()) return {};
  auto fd = OpenLockedForWrite(path, lock_fd);
  if (!fd) return std::unexpected(fd.error());
  auto io = [&](const Error& e) { return Coded(CRYPT_E_FILE_ERROR, e, ""); };
  common::pe::ChecksumAccumulator removed, added;
  uint8_t entry[8];
  if (auto r = common::PReadExact(lock_fd, entry, sizeof entry, h->cert_entry_offset); !r) return io(r.error());
  removed.Put(h->cert_entry_offset, entry);
  std::string buf;
  for (uint64_t off = h->SignedEnd(); off < h->file_size;) {
    auto piece = common::PReadString(lock_fd, off, static_cast<size_t>(std::min<uint64_t>(1 << 20, h->file_size - off)));
    if (!piece) return io(piece.error());
    removed.Put(off, common::asn1::View(*piece));
    off += piece->size();
  }
  std::string tail;
  uint64_t new_size = h->SignedEnd();
  std::memset(entry, 0, sizeof entry);
  if (!pkcs7.empty()) {
    const std::string cert = common::pe::WinCertificate(pkcs7);
    const uint64_t at = h->PaddedEnd();
    if (at + cert.size() > std::numeric_limits<uint32_t>::max())
      return Coded(CRYPT_E_FILE_ERROR, path.string() + ": the signed image would exceed 4 GiB");
    tail.assign(h->Padding(), '\0');
    tail += cert;
    new_size = at + cert.size();
    common::PutLe32(entry, static_cast<uint32_t>(at));
    common::PutLe32(entry + 4, static_cast<uint32_t>(cert.size()));
    added.Put(h->SignedEnd(), common::asn1::View(tail));
  }
  added.Put(h->cert_entry_offset, entry);
  if (auto w = common::PWriteAll(fd->get(), tail.data(), tail.size(), h->SignedEnd()); !w) return io(w.error());
  if (::ftruncate(fd->get(), static_cast<off_t>(new_size)) != 0)
    return io(common::SysError("truncate " + path.string(), errno));
  if (auto w = common::PWriteAll(fd->get(), entry, sizeof entry, h->cert_entry_offset); !w) return io(w.error());
  auto sum = common::pe::AdjustChecksum(h->checksum, h->file_size, removed, added, new_size);
  if (!sum) {
    auto full = common::pe::ComputeChecksum(lock_fd, h->checksum_offset);  // the same file, open for reading
    if (!full) return io(full.error());
    sum = *full;
  }
  uint8_t field[4];
  common::PutLe32(field, *sum);
  if (auto w = common::PWriteAll(fd->get(), field, sizeof field, h->checksum_offset); !w) return io(w.error());
  return {};
}

// An installer package changed in its streams: copied beside the original (by the kernel), edited there,
// renamed over it.
Status RewriteInstaller(int in_fd, const fs::path& path, const FileStamp& read,
                        const std::function<Status(common::cfb::ComDoc&)>& edit) {
  auto size = common::RegularFileSize(in_fd);
  if (!size) return Coded(CRYPT_E_FILE_ERROR, size.error(), "");
  auto out = Beside(path, read);
  if (!out) return std::unexpected(out.error());
  if (auto c = common::PCopy(in_fd, 0, out->fd(), 0, *size); !c) return Coded(CRYPT_E_FILE_ERROR, c.error(), "");
  auto doc = common::cfb::ComDoc::WriteFile(out->fd());
  if (!doc) return Coded(CRYPT_E_FILE_ERROR, doc.error(), "");
  if (auto e = edit(*doc); !e) return Coded(CRYPT_E_FILE_ERROR, e.error(), "");
  return Finish(*out);
}

class MsiPass : public PendingSubject {
 public:
  MsiPass(fs::path path, FileStamp hashed) : path_(std::move(path)), hashed_(hashed) {}
  Status Commit(std::span<const uint8_t> pkcs7) override {
    HoldBeforeWrite();
    // The file hashed (the lock's), never another one put at the path meanwhile.
    // No extended-signature stream: a stale one of another signer is dropped with it.
    return RewriteInstaller(lock_.fd(), path_, hashed_,
                            [&](common::cfb::ComDoc& doc) { return common::msi::EmbedSignature(doc, pkcs7, {}); });
  }

 private:
  fs::path path_;
  FileStamp hashed_;
};

class CatalogPass : public PendingSubject {
 public:
  CatalogPass(fs::path path, FileStamp hashed) : path_(std::move(path)), hashed_(hashed) {}
  // The signature is the whole catalog.
  Status Commit(std::span<const uint8_t> pkcs7) override {
    HoldBeforeWrite();
    auto out = Beside(path_, hashed_);
    if (!out) return std::unexpected(out.error());
    if (auto w = out->Write(pkcs7); !w) return Coded(CRYPT_E_FILE_ERROR, w.error(), "");
    return Finish(*out);
  }

 private:
  fs::path path_;
  FileStamp hashed_;
};

}  // namespace

PendingSubject::~PendingSubject() = default;

const GUID& SubjectGuid(SubjectForm form) {
  switch (form) {
    case SubjectForm::kPe: return kSubjectPe;
    case SubjectForm::kCabinet: return kSubjectCabinet;
    case SubjectForm::kInstaller: return kSubjectInstaller;
    case SubjectForm::kCatalog: return kSubjectCatalog;
    case SubjectForm::kFlat: break;
  }
  return kSubjectFlat;
}

const char* SubjectFormName(SubjectForm form) {
  switch (form) {
    case SubjectForm::kPe: return "PE";
    case SubjectForm::kCabinet: return "cabinet";
    case SubjectForm::kInstaller: return "installer";
    case SubjectForm::kCatalog: return "catalog";
    case SubjectForm::kFlat: break;
  }
  return "flat";
}

Result<SubjectForm> IdentifySubject(const fs::path& path, bool allow_flat) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  uint8_t head[8] = {};
  auto n = common::PReadUpTo(fd->get(), head, sizeof head, 0);
  if (!n) return Coded(CRYPT_E_FILE_ERROR, n.error(), "");
  if (*n >= 2 && head[0] == 'M' && head[1] == 'Z') {
    if (HasPeSignatures(fd->get()) && common::pe::ReadHeader(fd->get())) return SubjectForm::kPe;
  } else if (*n >= 4 && std::memcmp(head, "MSCF", 4) == 0) {
    return SubjectForm::kCabinet;
  } else if (*n == 8 && std::memcmp(head, kCfbMagic, 8) == 0) {
    return SubjectForm::kInstaller;
  } else if (*n >= 1 && head[0] == 0x30) {
    auto size = common::RegularFileSize(fd->get());
    if (size && *size <= kMaxCatalogSize) {
      auto bytes = ReadWhole(fd->get(), kMaxCatalogSize);
      if (bytes && common::catalog::Parse(common::asn1::View(*bytes))) return SubjectForm::kCatalog;
    }
  }
  if (allow_flat) return SubjectForm::kFlat;
  return Coded(TRUST_E_SUBJECT_FORM_UNKNOWN, path.string() + ": no subject package for this file form");
}

Result<std::string> GetSubjectSignature(const fs::path& path, SubjectForm form) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  switch (form) {
    case SubjectForm::kPe: {
      auto h = PeHeader(fd->get());
      if (!h) return std::unexpected(h.error());
      return StoredSignature(path, h->Signed(), [&] { return common::pe::ExtractSignature(fd->get(), *h); });
    }
    case SubjectForm::kCabinet: {
      auto l = CabLayout(fd->get());
      if (!l) return std::unexpected(l.error());
      return StoredSignature(path, l->Signed(), [&] { return common::cab::ExtractSignature(fd->get(), *l); });
    }
    case SubjectForm::kInstaller: {
      auto doc = ReadDoc(fd->get());
      if (!doc) return std::unexpected(doc.error());
      return StoredSignature(path, doc->FindRootStream(common::msi::kDigitalSignature).has_value(),
                             [&] { return common::msi::ExtractSignature(*doc); });
    }
    case SubjectForm::kCatalog: {
      auto bytes = ReadWhole(fd->get(), kMaxCatalogSize);
      if (!bytes) return std::unexpected(bytes.error());
      auto c = ParseCatalog(*bytes);
      if (!c) return std::unexpected(c.error());
      if (c->signers == 0) return Coded(TRUST_E_NOSIGNATURE, path.string() + ": not signed");
      return OuterElement(*bytes);
    }
    case SubjectForm::kFlat: break;
  }
  return Coded(TRUST_E_NOSIGNATURE, path.string() + ": a flat file holds no signature");
}

Result<size_t> CertificateTableEntries(const fs::path& path) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  if (!HasPeSignatures(fd->get())) return 0;
  auto h = PeHeader(fd->get());
  if (!h) return std::unexpected(h.error());
  if (!h->Signed()) return 0;
  size_t entries = 0;
  if (auto s = common::pe::ExtractSignature(fd->get(), *h, &entries); !s) return Coded(CRYPT_E_FILE_ERROR, s.error(), "");
  return entries;
}

Status RemoveSubjectSignature(const fs::path& path, SubjectForm form) {
  auto fd = LockForWriting(path);
  if (!fd) return std::unexpected(fd.error());
  auto read = StampOf(fd->fd(), path);
  if (!read) return std::unexpected(read.error());
  switch (form) {
    case SubjectForm::kPe: {
      if (IsScratch(fd->fd())) return PeRewriteTail(path, fd->fd(), {});
      auto h = PeHeader(fd->fd());
      if (!h) return std::unexpected(h.error());
      auto out = Beside(path, *read);
      if (!out) return std::unexpected(out.error());
      if (auto w = common::pe::WriteUnsigned(fd->fd(), *h, out->fd()); !w) return Coded(CRYPT_E_FILE_ERROR, w.error(), "");
      return Finish(*out);
    }
    case SubjectForm::kCabinet: {
      auto l = CabLayout(fd->fd());
      if (!l) return std::unexpected(l.error());
      auto out = Beside(path, *read);
      if (!out) return std::unexpected(out.error());
      if (auto w = common::cab::WriteUnsigned(fd->fd(), *l, out->fd()); !w) return Coded(CRYPT_E_FILE_ERROR, w.error(), "");
      return Finish(*out);
    }
    case SubjectForm::kInstaller: {
      if (auto d = ReadDoc(fd->fd()); !d) return std::unexpected(d.error());
      return RewriteInstaller(fd->fd(), path, *read,
                              [](common::cfb::ComDoc& doc) { return common::msi::RemoveSignature(doc); });
    }
    case SubjectForm::kCatalog: {
      auto bytes = ReadWhole(fd->fd(), kMaxCatalogSize);
      if (!bytes) return std::unexpected(bytes.error());
      auto c = ParseCatalog(*bytes);
      if (!c) return std::unexpected(c.error());
      auto out = Beside(path, *read);
      if (!out) return std::unexpected(out.error());
      if (auto w = out->Write(common::catalog::Unsigned(*c)); !w) return Coded(CRYPT_E_FILE_ERROR, w.error(), "");
      return Finish(*out);
    }
    case SubjectForm::kFlat: break;
  }
  return Coded(TRUST_E_SUBJECT_FORM_UNKNOWN, path.string() + ": a flat file holds no signature");
}

namespace {

// `read`: the file as the caller read it first (it holds the lock since), else as it is now.
Status PutSignature(const fs::path& path, SubjectForm form, std::span<const uint8_t> pkcs7, const FileStamp* read) {
  if (pkcs7.empty()) return Coded(ERROR_INVALID_PARAMETER, "empty signature");
  if (form == SubjectForm::kPe) {
    auto lock = LockForWriting(path);
    if (!lock) return std::unexpected(lock.error());
    if (IsScratch(lock->fd())) return PeRewriteTail(path, lock->fd(), pkcs7);
  }
  // The same writer as a signing pass; the digest it takes on the way is not needed here.
  auto pass = PrepareSubject(path, form, EVP_sha256(), read);
  if (!pass) return std::unexpected(pass.error());
  return (*pass)->Commit(pkcs7);
}

}  // namespace

Status PutSubjectSignature(const fs::path& path, SubjectForm form, std::span<const uint8_t> pkcs7) {
  return PutSignature(path, form, pkcs7, nullptr);
}

Status EditSubjectSignature(const fs::path& path, SubjectForm form,
                            const std::function<Result<std::string>(const std::string&)>& edit) {
  auto lock = LockForWriting(path);
  if (!lock) return std::unexpected(lock.error());
  // Taken before the old signature is read: the new one goes only onto the file it was made from.
  auto read = StampOf(lock->fd(), path);
  if (!read) return std::unexpected(read.error());
  // The new signature replaces the whole table: the other parties' signatures would go with the old one.
  if (form == SubjectForm::kPe) {
    auto entries = CertificateTableEntries(path);
    if (!entries) return std::unexpected(entries.error());
    if (*entries > 1)
      return Coded(ERROR_NOT_SUPPORTED, path.string() + ": the certificate table holds " + std::to_string(*entries) +
                                            " signatures; changing the first alone would drop the others");
  }
  auto old = GetSubjectSignature(path, form);
  if (!old) return std::unexpected(old.error());
  auto next = edit(*old);
  if (!next) return std::unexpected(next.error());
  return PutSignature(path, form, common::asn1::View(*next), &*read);
}

Result<std::string> FlatDigest(const fs::path& path, const EVP_MD* md) {
  auto fd = OpenRead(path);
  if (!fd) return std::unexpected(fd.error());
  common::Digester d(md);
  std::string buf(1 << 20, '\0');
  for (uint64_t off = 0;;) {
    auto n = common::PReadUpTo(fd->get(), buf.data(), buf.size(), off);
    if (!n) return Coded(CRYPT_E_FILE_ERROR, n.error(), "");
    if (*n == 0) break;
    if (auto u = d.Update(std::string_view(buf.data(), *n)); !u) return Coded(NTE_FAIL, u.error(), "");
    off += *n;
  }
  auto out = d.Final();
  if (!out) return Coded(NTE_FAIL, out.error(), "");
  return out;
}

Result<std::unique_ptr<PendingSubject>> PrepareSubject(const fs::path& path, SubjectForm form, const EVP_MD* md,
                                                       const FileStamp* read) {
  auto fd = LockForWriting(path);
  if (!fd) return std::unexpected(fd.error());
  // Taken before anything is read: every pass writes only onto the file it read, in place or by a rename.
  auto hashed = read ? Result<FileStamp>(*read) : StampOf(fd->fd(), path);
  if (!hashed) return std::unexpected(hashed.error());
  std::unique_ptr<PendingSubject> pass;
  std::string content;
  std::string type = "1.3.6.1.4.1.311.2.1.4";  // SPC_INDIRECT_DATA
  switch (form) {
    case SubjectForm::kPe: {
      auto h = PeHeader(fd->fd());
      if (!h) return std::unexpected(h.error());
      // A large unsigned image, or a scratch image, is signed in place; anything else through a new file
      // beside it.
      const bool scratch = IsScratch(fd->fd());
      const bool in_place = InPlace(*h) || scratch;
      std::optional<common::AtomicFile> out;
      common::pe::ChecksumAccumulator sum = common::pe::SignedDataChecksum(*h);
      std::string digest;
      // A scratch image signed before with its signed data unchanged needs no second read.
      const auto inode = scratch ? InodeOf(fd->fd()) : std::nullopt;
      if (inode) {
        std::lock_guard lock(scratch_mu);
        auto it = scratch_digests.find(*inode);
        if (it != scratch_digests.end() && it->second.data_end == h->PaddedEnd()) {
          auto found = it->second.digests.find(EVP_MD_get0_name(md));
          if (found != it->second.digests.end()) {
            digest = found->second;
            sum.AddSum(it->second.checksum_sum);
          }
        }
      }
      if (digest.empty()) {
        common::pe::DigestPassOptions o;
        o.md = md;
        // On a scratch image the other algorithm of a dual signature is taken over the same read.
        const EVP_MD* other = md == EVP_sha1() ? EVP_sha256() : md == EVP_sha256() ? EVP_sha1() : nullptr;
        if (inode && other) o.more_mds = {other};
        if (in_place) {
          o.checksum = &sum;
        } else {
          auto f = Beside(path, *hashed);
          if (!f) return std::unexpected(f.error());
          out.emplace(std::move(*f));
          o.out_fd = out->fd();
        }
        auto d = common::pe::DigestPass(fd->fd(), *h, o);
        if (!d) return Coded(CRYPT_E_FILE_ERROR, d.error(), "");
        digest = d->digest;
        if (inode) {
          ScratchDigests memo;
          memo.data_end = h->PaddedEnd();
          memo.digests[EVP_MD_get0_name(md)] = d->digest;
          if (other && !d->more_digests.empty()) memo.digests[EVP_MD_get0_name(other)] = d->more_digests[0];
          memo.checksum_sum = sum.Sum();
          std::lock_guard lock(scratch_mu);
          if (scratch_files.contains(*inode)) scratch_digests[*inode] = std::move(memo);
        }
      }
      auto ind = common::pe::PeIndirectData(md, common::asn1::View(digest));
      if (!ind) return Coded(NTE_BAD_ALGID, ind.error(), "");
      content = std::move(*ind);
      if (in_place) {
        pass = std::make_unique<PeInPlacePass>(path, *h, std::move(sum), scratch, *hashed);
      } else {
        pass = std::make_unique<BesidePass>(std::move(*out), [h = *h](int out_fd, std::span<const uint8_t> sig) -> Status {
          if (auto e = common::pe::EmbedSignature(out_fd, h, sig); !e) return e;
          return common::pe::WriteChecksum(out_fd, h.checksum_offset);
        });
      }
      break;
    }
    case SubjectForm::kCabinet: {
      auto l = CabLayout(fd->fd());
      if (!l) return std::unexpected(l.error());
      auto out = Beside(path, *hashed);
      if (!out) return std::unexpected(out.error());
      common::cab::DigestPassOptions o;
      o.md = md;
      o.out_fd = out->fd();
      auto d = common::cab::DigestPass(fd->fd(), *l, o);
      if (!d) return Coded(CRYPT_E_FILE_ERROR, d.error(), "");
      auto ind = common::cab::IndirectData(md, common::asn1::View(d->digest));
      if (!ind) return Coded(NTE_BAD_ALGID, ind.error(), "");
      content = std::move(*ind);
      pass = std::make_unique<BesidePass>(std::move(*out), [l = std::move(*l)](int out_fd, std::span<const uint8_t> sig) {
        return common::cab::EmbedSignature(out_fd, l, sig);
      });
      break;
    }
    case SubjectForm::kInstaller: {
      auto doc = ReadDoc(fd->fd());
      if (!doc) return std::unexpected(doc.error());
      auto d = common::msi::Digest(*doc, md, false);
      if (!d) return Coded(CRYPT_E_FILE_ERROR, d.error(), "");
      auto ind = common::msi::IndirectData(md, common::asn1::View(*d));
      if (!ind) return Coded(NTE_BAD_ALGID, ind.error(), "");
      content = std::move(*ind);
      pass = std::make_unique<MsiPass>(path, *hashed);
      break;
    }
    case SubjectForm::kCatalog: {
      auto bytes = ReadWhole(fd->fd(), kMaxCatalogSize);
      if (!bytes) return std::unexpected(bytes.error());
      auto c = ParseCatalog(*bytes);
      if (!c) return std::unexpected(c.error());
      content = c->ctl;
      type = common::catalog::kCtlOid;
      pass = std::make_unique<CatalogPass>(path, *hashed);
      break;
    }
    case SubjectForm::kFlat:
      return Coded(TRUST_E_SUBJECT_FORM_UNKNOWN, path.string() + ": a flat file cannot hold a signature");
  }
  pass->form_ = form;
  pass->lock_ = std::move(*fd);
  pass->content_type_ = std::move(type);
  pass->content_ = std::move(content);
  return pass;
}

// --- Windows entry points ---

namespace {

BOOL RefuseWith(const Error& e, DWORD fallback) {
  detail::SetLastErrorFrom(e, fallback);
  return FALSE;
}

std::optional<SubjectForm> FormOfGuid(const GUID& g) {
  for (auto f : {SubjectForm::kPe, SubjectForm::kCabinet, SubjectForm::kInstaller, SubjectForm::kCatalog,
                 SubjectForm::kFlat})
    if (SubjectGuid(f) == g) return f;
  return std::nullopt;
}

BOOL RetrieveGuid(LPCWSTR file_name, GUID* subject, bool catalog_member) {
  if (!file_name || !subject) return Refuse(ERROR_INVALID_PARAMETER);
  auto form = IdentifySubject(fs::path(Narrow(file_name)), catalog_member);
  if (!form) return RefuseWith(form.error(), TRUST_E_SUBJECT_FORM_UNKNOWN);
  // As a catalog member only images and cabinets have a package of their own.
  if (catalog_member && *form != SubjectForm::kPe && *form != SubjectForm::kCabinet) form = SubjectForm::kFlat;
  *subject = SubjectGuid(*form);
  SetLastError(0);
  return TRUE;
}

// The subject's path and form; `only` restricts the form (the installer package's own entry points).
std::optional<std::pair<fs::path, SubjectForm>> Subject(const SIP_SUBJECTINFO* s,
                                                        std::optional<SubjectForm> only = std::nullopt) {
  if (!s || !s->pwsFileName) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return std::nullopt;
  }
  fs::path path(Narrow(s->pwsFileName));
  std::optional<SubjectForm> form;
  if (s->pgSubjectType) {
    form = FormOfGuid(*s->pgSubjectType);
  } else if (auto f = IdentifySubject(path)) {
    form = *f;
  } else {
    SetLastError(f.error().Code() ? static_cast<DWORD>(f.error().Code()) : TRUST_E_SUBJECT_FORM_UNKNOWN);
    return std::nullopt;
  }
  // A flat subject holds no signature to get, put or remove.
  if (!form || *form == SubjectForm::kFlat || (only && *form != *only)) {
    SetLastError(TRUST_E_SUBJECT_FORM_UNKNOWN);
    return std::nullopt;
  }
  return std::pair{path, *form};
}

BOOL GetSigned(const SIP_SUBJECTINFO* subject, std::optional<SubjectForm> only, DWORD* encoding, DWORD index,
               DWORD* size, BYTE* data) {
  if (!size) return Refuse(ERROR_INVALID_PARAMETER);
  auto s = Subject(subject, only);
  if (!s) return FALSE;
  if (index != 0) return Refuse(TRUST_E_NOSIGNATURE);
  auto sig = GetSubjectSignature(s->first, s->second);
  if (!sig) return RefuseWith(sig.error(), TRUST_E_NOSIGNATURE);
  if (encoding) *encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  const DWORD need = static_cast<DWORD>(sig->size());
  if (data && *size < need) {
    *size = need;
    return Refuse(ERROR_INSUFFICIENT_BUFFER);
  }
  if (data) std::memcpy(data, sig->data(), need);
  *size = need;
  SetLastError(0);
  return TRUE;
}

BOOL PutSigned(const SIP_SUBJECTINFO* subject, std::optional<SubjectForm> only, DWORD* index, DWORD size,
               BYTE* data) {
  if (!data || size == 0) return Refuse(ERROR_INVALID_PARAMETER);
  auto s = Subject(subject, only);
  if (!s) return FALSE;
  if (auto p = PutSubjectSignature(s->first, s->second, std::span<const uint8_t>(data, size)); !p)
    return RefuseWith(p.error(), CRYPT_E_FILE_ERROR);
  if (index) *index = 0;
  SetLastError(0);
  return TRUE;
}

}  // namespace

BOOL CryptSIPRetrieveSubjectGuid(LPCWSTR file_name, HANDLE, GUID* subject) {
  return RetrieveGuid(file_name, subject, false);
}

BOOL CryptSIPRetrieveSubjectGuidForCatalogFile(LPCWSTR file_name, HANDLE, GUID* subject) {
  return RetrieveGuid(file_name, subject, true);
}

BOOL CryptSIPGetSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD* encoding, DWORD index, DWORD* size, BYTE* data) {
  return GetSigned(subject, std::nullopt, encoding, index, size, data);
}

BOOL CryptSIPPutSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD, DWORD* index, DWORD size, BYTE* data) {
  return PutSigned(subject, std::nullopt, index, size, data);
}

BOOL CryptSIPRemoveSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD index) {
  auto s = Subject(subject);
  if (!s) return FALSE;
  if (index != 0) return Refuse(TRUST_E_NOSIGNATURE);
  if (auto r = RemoveSubjectSignature(s->first, s->second); !r) return RefuseWith(r.error(), CRYPT_E_FILE_ERROR);
  SetLastError(0);
  return TRUE;
}

BOOL MsiSIPGetSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD* encoding, DWORD index, DWORD* size, BYTE* data) {
  return GetSigned(subject, SubjectForm::kInstaller, encoding, index, size, data);
}

BOOL MsiSIPPutSignedDataMsg(SIP_SUBJECTINFO* subject, DWORD, DWORD* index, DWORD size, BYTE* data) {
  return PutSigned(subject, SubjectForm::kInstaller, index, size, data);
}

}  // namespace winplat

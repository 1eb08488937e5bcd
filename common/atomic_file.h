#pragma once
// Every rewrite of a user's file goes through here: a temporary file in the same folder, flushed,
// then renamed over the target. On any failure the target is untouched and the temporary is removed.
//
// The temporary is anonymous (O_TMPFILE) where the file system allows it: nothing shows in the folder
// until the commit, and a killed process leaves nothing behind. Elsewhere it is a hidden ".name.XXXXXX"
// file, removed on SIGINT, SIGTERM and SIGHUP as well (the handlers are installed only where those
// signals still have their default action). An existing target that is not a regular file (a device, a
// FIFO, a folder, a link to one of those) is refused; a symbolic link to a regular file is replaced by the
// new file. Modes keep their permission bits only: setuid, setgid and sticky are dropped.
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <ctime>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// What tells that another program wrote to a file or put another one in its place: the file's identity
// (device, inode), size, modification and change times. Reading or locking a file moves none of them.
struct FileStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  timespec mtime{}, ctime{};
  bool SameFile(const FileStamp& o) const { return dev == o.dev && ino == o.ino; }
  bool operator==(const FileStamp& o) const {
    return SameFile(o) && size == o.size && mtime.tv_sec == o.mtime.tv_sec && mtime.tv_nsec == o.mtime.tv_nsec &&
           ctime.tv_sec == o.ctime.tv_sec && ctime.tv_nsec == o.ctime.tv_nsec;
  }
};
FileStamp StampOf(const struct stat& st);
Result<FileStamp> StampOf(int fd);
// The file a path leads to (links followed).
Result<FileStamp> StampOf(const std::filesystem::path& path);

// The failure of a write that would replace a file whose stamp moved since it was read: what is written
// would drop the other program's change (or cover bytes that are no longer there). The text reaches the
// user; the kind lets callers tell it from other write failures.
inline constexpr int kFileChangedKind = 0x46434847;
inline constexpr char kFileChangedText[] = "the file changed while it was being signed";
Error FileChangedError(const std::filesystem::path& path);
// Anywhere in the chain: a wrapping layer may give the error a kind of its own.
bool IsFileChanged(const Error& e);
// Whether `path` still leads to the file `read` describes, just before something replaces it: a moved stamp,
// or a file gone (the other program's move or removal stands), fails with FileChangedError.
Status ExpectUnchanged(const std::filesystem::path& path, const FileStamp& read);

class AtomicFile {
 public:
  // Creates the temporary beside `target`. The final mode is `mode`, or the target's current mode
  // when it exists and `keep_mode` is set (permission bits only, in both cases).
  // `anonymous` = false forces the named temporary (tests of the fallback).
  static Result<AtomicFile> Create(const std::filesystem::path& target, mode_t mode = 0644, bool keep_mode = true,
                                   bool anonymous = true);

  AtomicFile(AtomicFile&& o) noexcept;
  AtomicFile& operator=(AtomicFile&& o) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // removes the temporary unless committed

  int fd() const { return fd_; }
  // The named temporary; empty while the temporary is anonymous.
  const std::filesystem::path& TempPath() const { return temp_; }
  const std::filesystem::path& Target() const { return target_; }

  Status Write(std::span<const uint8_t> data);
  Status Write(std::string_view data) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  Status PWrite(uint64_t offset, std::span<const uint8_t> data);
  Status Truncate(uint64_t size);

  // How much a commit flushes before the rename.
  enum class Flush {
    kAlways,         // fsync the file and the folder: a power loss leaves the old or the new file, whole
    kWhenReplacing,  // the same when the target exists; a new target is not flushed (a power loss may leave
                     // it short, never touching other data) so large new outputs cost no disk wait
  };
  // fsync (per `flush`), close, rename over the target, fsync the folder. A process that is stopping
  // (common/stop.h) puts nothing in place: the temporary is dropped and the commit fails.
  Status Commit(Flush flush = Flush::kAlways);
  // True when the commit will replace an existing file.
  bool TargetExists() const;
  // The commit replaces the target only while it is still the file `read` describes (the input this output
  // was made from, stamped when it was opened): checked just before the rename, a moved stamp (or a target
  // gone) fails with kFileChangedKind, and the target stays as the other program left it.
  void ExpectTarget(const FileStamp& read) { expected_ = read; }
  // Drops the temporary; the target stays as it was.
  void Abort();

 private:
  AtomicFile() = default;
  void Forget();
  int fd_ = -1;
  std::filesystem::path target_;
  std::filesystem::path temp_;
  int slot_ = -1;  // signal-cleanup registration of temp_
  bool done_ = false;
  std::optional<FileStamp> expected_;
};

// While it lives, a folder of work files (a staging copy) that SIGINT, SIGTERM or SIGHUP removes with
// everything in it before the signal ends the process, as the named temporaries above are removed. Links
// inside are removed, never followed. Release() stops it early (before the folder comes to hold anything
// the user must keep).
class RemoveTreeOnSignal {
 public:
  explicit RemoveTreeOnSignal(const std::filesystem::path& dir);
  RemoveTreeOnSignal(RemoveTreeOnSignal&& o) noexcept;
  ~RemoveTreeOnSignal();
  RemoveTreeOnSignal(const RemoveTreeOnSignal&) = delete;
  RemoveTreeOnSignal& operator=(const RemoveTreeOnSignal&) = delete;
  void Release();

 private:
  int slot_ = -1;
};

// Removes every named temporary and folder registered above, now, as SIGINT, SIGTERM or SIGHUP would: for a
// program that takes those signals itself (sigwait), so the handlers never run, and ends by _Exit with work
// still running. That work then fails on the missing files.
void RemoveTemporariesNow();

Status WriteFileAtomic(const std::filesystem::path& target, std::span<const uint8_t> data, mode_t mode = 0644);
Status WriteFileAtomic(const std::filesystem::path& target, std::string_view data, mode_t mode = 0644);

// Reads a whole regular file, refusing files larger than `max_size`. A FIFO, device or socket is refused at
// once, never waited on.
Result<std::string> ReadFile(const std::filesystem::path& path, uint64_t max_size = 64ull << 20);

// Writes all of `data` to `fd`, retrying short writes and EINTR.
Status WriteAll(int fd, const void* data, size_t size);

}  // namespace common

/*
 * Replaces a file in one step: the new bytes go into a temporary in the target's own folder, which
 * Commit flushes, names if it has no name yet, and renames over the target. Until that rename, a
 * failure goes through Abort and the old target stays as it was. Named temporaries and staging
 * folders are also entered in a fixed table of slots, which a signal handler walks to delete them
 * before the process dies. File stamps let Commit refuse when the target changed in the meantime.
 * Whole-file reading with a size cap sits beside this.
 */
#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <linux/limits.h>
#include <signal.h>
#include <sys/random.h>
#include <sys/syscall.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "common/stop.h"

namespace common {

namespace fs = std::filesystem;

// write() may take fewer bytes than asked, so the loop goes on from where it stopped: of 100
// bytes, a return of 60 leaves 40 to write from p + 60. An interrupted call is simply repeated.
Status WriteAll(int fd, const void* data, size_t size) {
  auto p = static_cast<const uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", errno));
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// Device and inode reveal a file swapped by rename; size and the two times reveal one edited in
// place. The change time also catches an edit whose modification time was set back.
FileStamp StampOf(const struct stat& st) { return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim}; }

Result<FileStamp> StampOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", errno));
  return StampOf(st);
}

Result<FileStamp> StampOf(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::unexpected(SysError("stat " + path.string(), errno));
  return StampOf(st);
}

// Walks the cause chain because FileChangedError wraps the error carrying the kind inside one that
// carries the path.
bool IsFileChanged(const Error& e) {
  for (const Error* p = &e; p; p = p->Cause())
    if (p->Kind() == kFileChangedKind) return true;
  return false;
}

Error FileChangedError(const fs::path& path) {
  return Error::Wrap(Error(kFileChangedText).WithKind(kFileChangedKind), path.string());
}

Status ExpectUnchanged(const fs::path& path, const FileStamp& read) {
  auto now = StampOf(path);
  // A deleted file counts as changed, not as a stat failure; other errors, such as a denied
  // folder, are returned as they are.
  if (!now && now.error().Code() != ENOENT) return std::unexpected(now.error());
  if (!now || !(*now == read)) return std::unexpected(FileChangedError(path));
  return {};
}

namespace {

// Named temporaries and staging folders a signal must not leave behind. The handler only reads `armed`,
// `tree` and `path`, and only makes async-signal-safe calls (raw system calls into static buffers).
struct CleanupSlot {
  // `used` reserves the slot for one owner, while `armed` tells the handler that `path` and `tree`
  // are completely written. They are separate because a signal may arrive between the two steps.
  std::atomic<bool> used{false};
  std::atomic<bool> armed{false};
  std::atomic<bool> tree{false};  // a folder, removed with everything in it
  char path[PATH_MAX];
};
constexpr int kCleanupSlots = 64;
CleanupSlot g_cleanup[kCleanupSlots];
constexpr int kCleanupSignals[] = {SIGINT, SIGTERM, SIGHUP};

// Removes the folder `path` and everything below it, links removed and never followed, in a signal handler:
// no allocation, no library directory streams. Folders nested deeper than kTreeDepth are left. Other
// threads may still be writing into the tree, so a pass that meets a folder it cannot empty stops and the
// walk starts again, a few times at most.
constexpr int kTreeDepth = 128;
// Must match the record layout that getdents64 writes. `name` is only the start of a
// NUL-terminated string; `reclen` gives the distance to the next record.
struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};
// Static because the handler cannot allocate. Each open level has its descriptor and its name
// within the parent, but the read buffer is shared by all levels, so descending overwrites the
// parent's entries.
int g_tree_fd[kTreeDepth];
char g_tree_name[kTreeDepth][NAME_MAX + 1];
alignas(8) char g_tree_buf[16384];

void RemoveTreeInHandler(const char* path) {
  // The interrupted code may be just about to read errno after a failed call, so the handler must
  // put it back.
  const int saved_errno = errno;
  for (int pass = 0; pass < 4; ++pass) {
    int depth = 0;
    g_tree_fd[0] = ::open(path, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (g_tree_fd[0] < 0) break;
    bool stuck = false;
    while (depth >= 0 && !stuck) {
      // Coming back from a subfolder, the buffer holds that subfolder's entries, so this folder is
      // read again from its start. Entries already removed do not show up again.
      const int fd = g_tree_fd[depth];
      bool descended = false;
      ::lseek(fd, 0, SEEK_SET);
      for (;;) {
        const long n = ::syscall(SYS_getdents64, fd, g_tree_buf, sizeof g_tree_buf);
        if (n <= 0) break;
        for (long off = 0; off < n && !descended;) {
          const auto* d = reinterpret_cast<const Dirent64*>(g_tree_buf + off);
          off += d->reclen;
          const char* name = d->name;
          if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
          // With no flags, unlinkat removes files and the links themselves, and on Linux answers
          // EISDIR for a folder, so no separate type lookup is needed.
          if (::unlinkat(fd, name, 0) == 0 || errno == ENOENT) continue;
          // Keeps the indexes below inside the arrays: at depth 127 a further folder would need
          // index 128, so it is left in place.
          if (errno != EISDIR || depth + 1 >= kTreeDepth) continue;
          const int sub = ::openat(fd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
          if (sub < 0) continue;
          size_t len = 0;
          while (name[len] && len < NAME_MAX) {
            g_tree_name[depth + 1][len] = name[len];
            ++len;
          }
          g_tree_name[depth + 1][len] = '\0';
          g_tree_fd[++depth] = sub;
          descended = true;
        }
        if (descended) break;
      }
      if (descended) continue;
      // This folder is as empty as it gets: close it and remove it from its parent.
      ::close(fd);
      // The parent's descriptor is still open, so the name is resolved there and not through a
      // path. The top folder has no parent entry here; the rmdir after the walk removes it.
      if (depth > 0 && ::unlinkat(g_tree_fd[depth - 1], g_tree_name[depth], AT_REMOVEDIR) != 0 && errno != ENOENT)
        stuck = true;
      --depth;
    }
    while (depth >= 0) ::close(g_tree_fd[depth--]);
    if (::rmdir(path) == 0 || errno == ENOENT) break;
  }
  errno = saved_errno;
}

void RemoveArmed() {
  for (auto& slot : g_cleanup) {
    // The acquire pairs with the release store in ArmCleanup: once `armed` reads true, the slot's
    // path and tree flag are visible too.
    if (!slot.armed.load(std::memory_order_acquire)) continue;
    if (slot.tree.load(std::memory_order_relaxed)) RemoveTreeInHandler(slot.path);
    else ::unlink(slot.path);
  }
}

extern "C" void RemoveTemporariesAndDie(int sig) {
  RemoveArmed();
  // SA_RESETHAND restored the default action; the signal is blocked until we return, then it ends us.
  ::raise(sig);
}

// Runs on the first ArmCleanup call, so a process that never registers a path keeps its signal
// settings untouched.
void InstallCleanupHandlers() {
  static std::once_flag once;
  std::call_once(once, [] {
    for (int sig : kCleanupSignals) {
      struct sigaction old {};
      if (::sigaction(sig, nullptr, &old) != 0) continue;
      // A program's own handler, or an ignored signal (nohup), stays as it is.
      if ((old.sa_flags & SA_SIGINFO) || old.sa_handler != SIG_DFL) continue;
      struct sigaction sa {};
      sa.sa_handler = RemoveTemporariesAndDie;
      sigemptyset(&sa.sa_mask);
      // Blocks the other cleanup signals on this thread while the handler runs, so that a second
      // one cannot interrupt a tree walk halfway through its static buffers.
      for (int other : kCleanupSignals) sigaddset(&sa.sa_mask, other);
      sa.sa_flags = SA_RESETHAND;
      ::sigaction(sig, &sa, nullptr);
    }
  });
}

// Held while a slot's path is written and while RemoveTemporariesNow reads the paths (never in a handler).
std::mutex g_cleanup_mu;

// Registers a path (a folder tree with `tree`) for removal on a signal; -1 when it cannot be (too long, all
// slots taken).
int ArmCleanup(const std::string& path, bool tree = false) {
  // The terminating NUL needs a byte as well, so the longest path accepted is PATH_MAX - 1 bytes.
  if (path.size() >= PATH_MAX) return -1;
  InstallCleanupHandlers();
  std::lock_guard lock(g_cleanup_mu);
  for (int i = 0; i < kCleanupSlots; ++i) {
    bool expected = false;
    // Claimed by an atomic exchange because DisarmCleanup frees slots without taking the mutex.
    // `armed` must be stored last, or the handler could use a half-written path.
    if (!g_cleanup[i].used.compare_exchange_strong(expected, true)) continue;
    std::memcpy(g_cleanup[i].path, path.c_str(), path.size() + 1);
    g_cleanup[i].tree.store(tree, std::memory_order_relaxed);
    g_cleanup[i].armed.store(true, std::memory_order_release);
    return i;
  }
  return -1;
}

// `armed` is cleared before `used`. In the other order a new owner could claim and arm the slot in
// between, and the late store would disarm its path. A slot of -1 is accepted and does nothing.
void DisarmCleanup(int slot) {
  if (slot < 0) return;
  g_cleanup[slot].armed.store(false, std::memory_order_release);
  g_cleanup[slot].used.store(false, std::memory_order_release);
}

// Gives eight characters, one per random byte: 200 % 36 = 20 picks 'k'. If getrandom fails, clock
// and process id stand in. A repeated name does no harm, as linkat in Commit refuses it and
// another is tried.
std::string RandomSuffix() {
  static const char* digits = "0123456789abcdefghijklmnopqrstuvwxyz";
  unsigned char raw[8];
  if (::getrandom(raw, sizeof raw, 0) != static_cast<ssize_t>(sizeof raw)) {
    uint64_t t = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^ ::getpid();
    std::memcpy(raw, &t, sizeof raw);
  }
  std::string out;
  for (unsigned char c : raw) out.push_back(digits[c % 36]);
  return out;
}

// Commit can name an anonymous file only through /proc/self/fd, so Create must know beforehand
// that this will work. The answer is kept for the life of the process.
bool ProcFdUsable() {
  static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
  return usable;
}

}  // namespace

Result<AtomicFile> AtomicFile::Create(const fs::path& target, mode_t mode, bool keep_mode, bool anonymous) {
  if (target.empty()) return Fail("empty output path");
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Failf("{} is a folder", target.string());
    // Replacing a device, FIFO or socket by a regular file would never be what the user meant.
    if (!S_ISREG(st.st_mode)) return Failf("{} exists and is not a regular file", target.string());
    if (keep_mode) mode = st.st_mode;
  }
  // Keeps only the permission bits: a mode of 0104755 taken from stat becomes 0755, without the
  // file type and the set-user-ID bit.
  mode &= 0777;
  AtomicFile f;
  f.target_ = target;
  if (anonymous && ProcFdUsable()) {
    int fd = ::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, mode);
    if (fd >= 0) {
      // The umask cuts the mode given to open: 0666 under umask 022 would come out as 0644. fchmod
      // sets it exactly.
      if (::fchmod(fd, mode) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(SysError("chmod temporary file in " + dir.string(), err));
      }
      f.fd_ = fd;
      return f;
    }
    // Not every file system has anonymous files: fall back to a named one.
  }
  // The temporary must be in the target's folder, since rename cannot cross file systems. mkostemp
  // overwrites the X's in place, so `tmpl` then holds the real name.
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("create temporary file in " + dir.string(), errno));
  f.slot_ = ArmCleanup(tmpl);
  f.fd_ = fd;
  f.temp_ = tmpl;
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    f.Abort();
    return std::unexpected(SysError("chmod " + tmpl, err));
  }
  return f;
}

// The source is left with no descriptor, no slot and `done_` set, so its destructor neither closes
// nor unlinks what now belongs to this object.
AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), target_(std::move(o.target_)), temp_(std::move(o.temp_)),
      slot_(std::exchange(o.slot_, -1)), done_(std::exchange(o.done_, true)), expected_(o.expected_) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    Abort();
    fd_ = std::exchange(o.fd_, -1);
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    slot_ = std::exchange(o.slot_, -1);
    done_ = std::exchange(o.done_, true);
    expected_ = o.expected_;
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

// May be called repeatedly, and after a successful Commit it deletes nothing because `done_` is
// set. The slot is released only after the unlink, so a signal in between still finds the name. An
// anonymous temporary vanishes with its last descriptor.
void AtomicFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
  Forget();
  done_ = true;
}

void AtomicFile::Forget() {
  DisarmCleanup(slot_);
  slot_ = -1;
}

Status AtomicFile::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return Fail("write to a closed file");
  return WriteAll(fd_, data.data(), data.size());
}

// pwrite does not move the file position, so these calls can be mixed with Write without shifting
// where Write continues.
Status AtomicFile::PWrite(uint64_t offset, std::span<const uint8_t> data) {
  if (fd_ < 0) return Fail("write to a closed file");
  const uint8_t* p = data.data();
  size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::pwrite(fd_, p, left, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write " + temp_.string(), errno));
    }
    p += n;
    left -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status AtomicFile::Truncate(uint64_t size) {
  if (::ftruncate(fd_, static_cast<off_t>(size)) != 0) return std::unexpected(SysError("truncate", errno));
  return {};
}

// lstat makes a dangling link count as existing, which fits rename, since that replaces the link
// itself.
bool AtomicFile::TargetExists() const {
  struct stat st {};
  return ::lstat(target_.c_str(), &st) == 0;
}

Status AtomicFile::Commit(Flush flush) {
  if (fd_ < 0 || done_) return Fail("file is closed");
  if (auto st = UnlessStopped("replace " + target_.string()); !st) {
    Abort();
    return st;
  }
  // Must be decided before the rename, after which the target exists in any case. Only a new
  // target without kAlways skips the flush, as there is no old content that a crash could lose.
  const bool sync = flush == Flush::kAlways || TargetExists();
  if (sync && ::fsync(fd_) != 0) {
    int err = errno;
    Abort();
    return std::unexpected(SysError("flush " + target_.string(), err));
  }
  if (temp_.empty()) {
    // The anonymous temporary gets a hidden name beside the target, then is renamed over it.
    fs::path dir = target_.parent_path();
    if (dir.empty()) dir = ".";
    const std::string proc = "/proc/self/fd/" + std::to_string(fd_);
    for (int attempt = 0; temp_.empty(); ++attempt) {
      fs::path name = dir / ("." + target_.filename().string() + "." + RandomSuffix());
      // The /proc entry is a symbolic link, and following it links the open file itself. linkat
      // never overwrites, so a taken name gives EEXIST and a new suffix; any other error ends the
      // attempt at once.
      if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
        temp_ = name;
        slot_ = ArmCleanup(name.string());
      } else if (errno != EEXIST || attempt > 50) {
        int err = errno;
        Abort();
        return std::unexpected(SysError("name the temporary file in " + dir.string(), err));
      }
    }
  }
  if (::close(fd_) != 0) {
    int err = errno;
    // Linux releases the descriptor even when close reports an error, so Abort must not close it
    // again: the number may already belong to another thread's file.
    fd_ = -1;
    Abort();
    return std::unexpected(SysError("close " + target_.string(), err));
  }
  fd_ = -1;
  // As late as they can be: the flush above may take long on a large file.
  if (auto st = UnlessStopped("replace " + target_.string()); !st) {
    Abort();
    return st;
  }
  if (expected_) {
    if (auto same = ExpectUnchanged(target_, *expected_); !same) {
      Abort();
      return same;
    }
  }
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    Abort();
    return std::unexpected(SysError("rename to " + target_.string(), err));
  }
  // The temporary name is gone after the rename, so the slot is given back and `done_` keeps the
  // destructor from unlinking it.
  Forget();
  done_ = true;
  if (!sync) return {};
  fs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  // Flushing the folder makes the rename itself last through a crash. A failure here is not
  // reported, because the target has already been replaced.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

// An existing target keeps its own permissions; `mode` counts only for a new one. On a failed
// write, the destructor of `f` removes the temporary.
Status WriteFileAtomic(const fs::path& target, std::span<const uint8_t> data, mode_t mode) {
  auto f = AtomicFile::Create(target, mode, true);
  if (!f) return std::unexpected(f.error());
  if (auto s = f->Write(data); !s) return s;
  return f->Commit();
}

Status WriteFileAtomic(const fs::path& target, std::string_view data, mode_t mode) {
  return WriteFileAtomic(target, std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()),
                         mode);
}

Result<std::string> ReadFile(const fs::path& path, uint64_t max_size) {
  // Non-blocking open: a FIFO without a writer must not hold us before the type check below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return std::unexpected(SysError("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return std::unexpected(SysError("stat " + path.string(), err));
  }
  if (S_ISDIR(st.st_mode)) {
    ::close(fd);
    return Failf("{} is a folder", path.string());
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("{} is not a regular file", path.string());
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Refuses before any memory is reserved for the content.
  if (static_cast<uint64_t>(st.st_size) > max_size) {
    ::close(fd);
    return Failf("{} is too large ({} bytes, at most {})", path.string(), st.st_size, max_size);
  }
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return std::unexpected(SysError("read " + path.string(), err));
    }
    if (n == 0) break;
    // Checked again while reading because the file may grow after fstat: with a cap of 100, a file
    // that was 90 bytes and now yields 120 is refused. Exactly 100 passes.
    if (out.size() + static_cast<size_t>(n) > max_size) {
      ::close(fd);
      return Failf("{} is too large (at most {} bytes)", path.string(), max_size);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

RemoveTreeOnSignal::RemoveTreeOnSignal(const fs::path& dir) {
  std::error_code ec;
  // Stored as an absolute path, since the process may change its working folder before a signal
  // arrives.
  slot_ = ArmCleanup(fs::absolute(dir, ec).string(), /*tree=*/true);
}

RemoveTreeOnSignal::RemoveTreeOnSignal(RemoveTreeOnSignal&& o) noexcept : slot_(std::exchange(o.slot_, -1)) {}

RemoveTreeOnSignal::~RemoveTreeOnSignal() { Release(); }

// Only ends the registration; the folder itself stays on disk. A second call does nothing, as the
// slot is then -1.
void RemoveTreeOnSignal::Release() {
  DisarmCleanup(slot_);
  slot_ = -1;
}

// Does the handler's removal from ordinary code. The lock keeps ArmCleanup from rewriting a path
// while it is read. Slots stay armed, and a later Abort ignores that its file is already gone.
void RemoveTemporariesNow() {
  std::lock_guard lock(g_cleanup_mu);
  RemoveArmed();
}

}  // namespace common

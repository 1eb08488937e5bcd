/*
 * Works out where the platform layer keeps its data, creates the folders there and provides the
 * file lock. Root only computes a path from the environment; EnsureRoot and EnsureDir turn it into
 * real folders, with MakeDir0700 making the root and each level below it. The first EnsureRoot
 * call in a process that finds the root already present also sweeps out old temporaries. FileLock
 * creates its lock file but not the folder around it, so that folder must exist before Acquire.
 */
#include "platform/root.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <mutex>
#include <cstdlib>
#include <utility>

namespace winplat {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset. With WINPLAT_ROOT empty and
// XDG_DATA_HOME=/data the result is /data/winplat, whereas WINPLAT_ROOT=/data gives /data itself.
fs::path Root() {
  if (const char* r = std::getenv("WINPLAT_ROOT"); r && *r) return fs::path(r);
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && *x) return fs::path(x) / "winplat";
  const char* home = std::getenv("HOME");
  return fs::path(home && *home ? home : "/tmp") / ".local" / "share" / "winplat";
}

namespace {
// Calls mkdir first and looks at the path only on EEXIST, so two processes creating the same
// folder at once both succeed.
common::Status MakeDir0700(const fs::path& p) {
  if (::mkdir(p.c_str(), 0700) == 0) return {};
  if (errno == EEXIST) {
    struct stat st {};
    if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
    return common::Failf("{} exists and is not a folder", p.string());
  }
  return std::unexpected(common::SysError("create folder " + p.string(), errno));
}
}  // namespace

namespace {
// What a killed writer leaves: ".new-*" key folders and hidden temporaries beside key and store files.
// Anything younger than a minute may belong to a writer still at work.
void RemoveStaleTemporaries(const fs::path& root) {
  const auto cutoff = fs::file_time_type::clock::now() - std::chrono::minutes(1);
  std::error_code ec;
  // An entry whose time cannot be read, perhaps because its writer has just renamed it, counts as
  // not stale and stays.
  auto stale = [&](const fs::path& p) {
    std::error_code e;
    auto t = fs::last_write_time(p, e);
    return !e && t < cutoff;
  };
  for (const char* area : {"keys", "stores"}) {
    for (const auto& de : fs::directory_iterator(root / area, ec)) {
      const std::string name = de.path().filename().string();
      std::error_code e;
      if (name.starts_with(".new-") && de.is_directory(e)) {
        if (stale(de.path())) fs::remove_all(de.path(), e);
        continue;
      }
      if (!de.is_directory(e) || de.is_symlink(e)) continue;
      for (const auto& f : fs::directory_iterator(de.path(), e)) {
        const std::string fname = f.path().filename().string();
        std::error_code fe;
        // The .lock file must survive the sweep: flock belongs to the opened file, so after a
        // removal a newcomer would lock a fresh file while the old holder still believes it has
        // the store to itself.
        if (fname.size() > 1 && fname[0] == '.' && fname != ".lock" && f.is_regular_file(fe) && !f.is_symlink(fe) &&
            stale(f.path()))
          fs::remove(f.path(), fe);
      }
    }
  }
}
}  // namespace

common::Result<fs::path> EnsureRoot() {
  fs::path root = Root();
  std::error_code ec;
  if (fs::is_directory(root, ec)) {
    static std::once_flag swept;
    std::call_once(swept, [&] { RemoveStaleTemporaries(root); });
    return root;
  }
  // Parents as the user's umask gives them; the root itself 0700.
  if (root.has_parent_path()) {
    fs::create_directories(root.parent_path(), ec);
    if (ec) return common::Failf("create folder {}: {}", root.parent_path().string(), ec.message());
  }
  if (auto s = MakeDir0700(root); !s) return std::unexpected(s.error());
  return root;
}

common::Result<fs::path> EnsureDir(const fs::path& relative) {
  auto root = EnsureRoot();
  if (!root) return root;
  fs::path p = *root;
  for (const auto& part : relative) {
    p /= part;
    if (auto s = MakeDir0700(p); !s) return std::unexpected(s.error());
  }
  return p;
}

common::Result<FileLock> FileLock::Acquire(const fs::path& lock_file, bool exclusive) {
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(common::SysError("open lock " + lock_file.string(), errno));
  while (::flock(fd, exclusive ? LOCK_EX : LOCK_SH) != 0) {
    if (errno == EINTR) continue;
    // Saved before close, which may overwrite errno.
    int err = errno;
    ::close(fd);
    return std::unexpected(common::SysError("lock " + lock_file.string(), err));
  }
  FileLock l;
  l.fd_ = fd;
  return l;
}

FileLock::FileLock(FileLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
FileLock& FileLock::operator=(FileLock&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}
FileLock::~FileLock() {
  if (fd_ >= 0) ::close(fd_);  // closing releases the flock
}

}  // namespace winplat

#include "common/atomic_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace common {

namespace fs = std::filesystem;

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

Result<AtomicFile> AtomicFile::Create(const fs::path& target, mode_t mode, bool keep_mode) {
  if (target.empty()) return Fail("empty output path");
  fs::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  struct stat st {};
  if (keep_mode && ::stat(target.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Failf("{} is a folder", target.string());
    mode = st.st_mode & 07777;
  }
  std::string tmpl = (dir / ("." + target.filename().string() + ".XXXXXX")).string();
  int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
  if (fd < 0) return std::unexpected(SysError("create temporary file in " + dir.string(), errno));
  if (::fchmod(fd, mode) != 0) {
    int err = errno;
    ::close(fd);
    ::unlink(tmpl.c_str());
    return std::unexpected(SysError("chmod " + tmpl, err));
  }
  AtomicFile f;
  f.fd_ = fd;
  f.target_ = target;
  f.temp_ = tmpl;
  return f;
}

AtomicFile::AtomicFile(AtomicFile&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), target_(std::move(o.target_)), temp_(std::move(o.temp_)),
      done_(std::exchange(o.done_, true)) {}

AtomicFile& AtomicFile::operator=(AtomicFile&& o) noexcept {
  if (this != &o) {
    Abort();
    fd_ = std::exchange(o.fd_, -1);
    target_ = std::move(o.target_);
    temp_ = std::move(o.temp_);
    done_ = std::exchange(o.done_, true);
  }
  return *this;
}

AtomicFile::~AtomicFile() { Abort(); }

void AtomicFile::Abort() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
  if (!done_ && !temp_.empty()) ::unlink(temp_.c_str());
  done_ = true;
}

Status AtomicFile::Write(std::span<const uint8_t> data) {
  if (fd_ < 0) return Fail("write to a closed file");
  return WriteAll(fd_, data.data(), data.size());
}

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

bool AtomicFile::TargetExists() const {
  struct stat st {};
  return ::lstat(target_.c_str(), &st) == 0;
}

Status AtomicFile::Commit(Flush flush) {
  if (fd_ < 0 || done_) return Fail("commit of a closed file");
  const bool sync = flush == Flush::kAlways || TargetExists();
  if (sync && ::fsync(fd_) != 0) {
    int err = errno;
    Abort();
    return std::unexpected(SysError("flush " + target_.string(), err));
  }
  if (::close(fd_) != 0) {
    int err = errno;
    fd_ = -1;
    Abort();
    return std::unexpected(SysError("close " + target_.string(), err));
  }
  fd_ = -1;
  if (::rename(temp_.c_str(), target_.c_str()) != 0) {
    int err = errno;
    Abort();
    return std::unexpected(SysError("rename to " + target_.string(), err));
  }
  done_ = true;
  if (!sync) return {};
  fs::path dir = target_.parent_path();
  if (dir.empty()) dir = ".";
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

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
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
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
    if (out.size() + static_cast<size_t>(n) > max_size) {
      ::close(fd);
      return Failf("{} is too large (at most {} bytes)", path.string(), max_size);
    }
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return out;
}

}  // namespace common

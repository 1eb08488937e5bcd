#include "talvex/macho/staging.h"

#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "common/byteio.h"
#include "common/digest.h"
#include "common/fanout_read.h"

namespace macho::staging {

using common::Fail;
using common::Result;
using common::Status;
namespace fs = std::filesystem;

namespace {

// Unlinks waiting on the file system at the same time when a tree is removed.
constexpr size_t kRemoveThreads = 16;

// Up to this size a file is read into one buffer, hashed and written from it.
constexpr uint64_t kSmallFile = 1u << 20;
// Up to this size the digests are made one after the other on the calling thread; beyond it each has a
// thread, which pays for starting them and for the read-ahead buffers.
constexpr uint64_t kFanOutFile = 16u << 20;

int64_t Nanos(const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; }

// `p` relative to the root, lexically normal, without a trailing "/" ("" for the root itself); none when
// outside the root or not comparable with it (one relative, the other absolute).
std::optional<std::string> KeyOf(const fs::path& root, const fs::path& p) {
  std::string s = p.lexically_normal().lexically_relative(root).generic_string();
  while (!s.empty() && s.back() == '/') s.pop_back();
  if (s.empty() || s == ".." || s.starts_with("../")) return std::nullopt;  // outside, or another kind of path
  if (s == ".") s.clear();
  return s;
}

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// The three digests of one file, fed in file order.
struct Hashes {
  common::Digester sha1{EVP_sha1()}, sha256{EVP_sha256()};
  uLong crc = crc32(0, nullptr, 0);

  Status Update(std::span<const uint8_t> data) {
    if (auto s = sha1.Update(data); !s) return s;
    if (auto s = sha256.Update(data); !s) return s;
    crc = crc32_z(crc, data.data(), data.size());
    return {};
  }

  Status Finish(Known& k) {
    auto a = sha1.Final();
    if (!a) return std::unexpected(a.error());
    auto b = sha256.Final();
    if (!b) return std::unexpected(b.error());
    k.sha1 = std::move(*a);
    k.sha256 = std::move(*b);
    k.crc = static_cast<uint32_t>(crc);
    return {};
  }
};

}  // namespace

const Known* Table::Find(const fs::path& p, const struct stat& st) const {
  auto key = KeyOf(root_, p);
  if (!key) return nullptr;
  auto it = files_.find(*key);
  if (it == files_.end()) return nullptr;
  const Known& k = it->second;
  if (!S_ISREG(st.st_mode) || st.st_dev != k.dev || st.st_ino != k.ino ||
      static_cast<uint64_t>(st.st_size) != k.size || Nanos(st.st_mtim) != k.mtime_ns || Nanos(st.st_ctim) != k.ctime_ns)
    return nullptr;
  return &k;
}

const Known* Table::Find(const fs::path& p) const {
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) return nullptr;
  return Find(p, st);
}

void Table::Forget(const fs::path& p) {
  auto key = KeyOf(root_, p);
  if (!key) return;
  if (key->empty()) {
    files_.clear();
    return;
  }
  files_.erase(*key);
  const std::string below = *key + "/";
  for (auto it = files_.lower_bound(below); it != files_.end() && it->first.starts_with(below);) it = files_.erase(it);
}

struct Copier {
  Table& table;
  std::vector<uint8_t> buf = std::vector<uint8_t>(kSmallFile);

  Status Folder(const fs::path& from, const fs::path& to, const struct stat& st) {
    // As the standard library's recursive copy makes it: the folder's mode, through the umask.
    if (::mkdir(to.c_str(), st.st_mode & 07777) != 0) return std::unexpected(common::SysError("mkdir " + to.string(), errno));
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return std::unexpected(common::SysError("open " + from.string(), ec.value()));
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const fs::path f = from / n, t = to / n;
      struct stat est {};
      if (::lstat(f.c_str(), &est) != 0) return std::unexpected(common::SysError("lstat " + f.string(), errno));
      Status s;
      if (S_ISDIR(est.st_mode)) s = Folder(f, t, est);
      else if (S_ISLNK(est.st_mode)) s = Link(f, t, est);
      else if (S_ISREG(est.st_mode)) s = File(f, t, est);
      else s = Fail(f.string() + ": neither a file, a folder nor a link");
      if (!s) return s;
    }
    return {};
  }

  static Status Link(const fs::path& from, const fs::path& to, const struct stat& st) {
    std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(from.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(common::SysError("readlink " + from.string(), errno));
    if (static_cast<size_t>(n) >= target.size()) return Fail(from.string() + ": link changed while copying");
    target.resize(static_cast<size_t>(n));
    if (::symlink(target.c_str(), to.c_str()) != 0) return std::unexpected(common::SysError("symlink " + to.string(), errno));
    return {};
  }

  Status File(const fs::path& from, const fs::path& to, const struct stat& listed) {
    // O_NOFOLLOW: a file swapped for a link after the listing is refused, not followed.
    Fd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (in.get() < 0) return std::unexpected(common::SysError("open " + from.string(), errno));
    struct stat st {};
    if (::fstat(in.get(), &st) != 0) return std::unexpected(common::SysError("stat " + from.string(), errno));
    if (!S_ISREG(st.st_mode) || st.st_ino != listed.st_ino || st.st_dev != listed.st_dev)
      return Fail(from.string() + ": changed while copying");
    Fd out(::open(to.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, S_IWUSR));
    if (out.get() < 0) return std::unexpected(common::SysError("create " + to.string(), errno));
    // The mode goes on before the data, as the standard library's copy does it.
    if (::fchmod(out.get(), st.st_mode & 07777) != 0) return std::unexpected(common::SysError("chmod " + to.string(), errno));

    const uint64_t size = static_cast<uint64_t>(st.st_size);
    Hashes h;
    if (size <= kSmallFile) {
      const size_t n = static_cast<size_t>(size);
      if (auto s = common::PReadExact(in.get(), buf.data(), n, 0); !s) return Fail(s.error(), from.string());
      if (auto s = h.Update(std::span<const uint8_t>(buf.data(), n)); !s) return s;
      if (auto s = common::PWriteAll(out.get(), buf.data(), n, 0); !s) return Fail(s.error(), to.string());
    } else {
      // Copied within the kernel (the data does not pass through this process on the way in), then the copy,
      // the bytes that ship, is read once for the digests.
      if (auto s = common::KernelCopy(in.get(), 0, out.get(), 0, size); !s) return Fail(s.error(), "copy " + from.string());
      if (size <= kFanOutFile) {
        for (uint64_t off = 0; off < size; off += buf.size()) {
          const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), size - off));
          if (auto s = common::PReadExact(out.get(), buf.data(), n, off); !s) return Fail(s.error(), to.string());
          if (auto s = h.Update(std::span<const uint8_t>(buf.data(), n)); !s) return s;
        }
      } else {
        // Each digest on a thread of its own.
        const std::vector<common::ChunkConsumer> consumers{
            [&h](uint64_t, std::span<const uint8_t> c) { return h.sha1.Update(c); },
            [&h](uint64_t, std::span<const uint8_t> c) { return h.sha256.Update(c); },
            [&h](uint64_t, std::span<const uint8_t> c) -> Status {
              h.crc = crc32_z(h.crc, c.data(), c.size());
              return {};
            },
        };
        if (auto s = common::FanOutRead(out.get(), size, consumers, {.chunk_size = 1u << 20, .slots = 8}); !s) return Fail(s.error(), "hash " + to.string());
      }
    }
    Known k;
    if (auto s = h.Finish(k); !s) return s;
    struct stat done {};
    if (::fstat(out.get(), &done) != 0) return std::unexpected(common::SysError("stat " + to.string(), errno));
    k.size = size;
    k.dev = done.st_dev;
    k.ino = done.st_ino;
    k.mtime_ns = Nanos(done.st_mtim);
    k.ctime_ns = Nanos(done.st_ctim);
    if (static_cast<uint64_t>(done.st_size) != size) return Fail(to.string() + ": short copy");
    if (auto key = KeyOf(table.root_, to)) table.files_[*key] = std::move(k);
    return {};
  }
};

Result<Table> Copy(const fs::path& from, const fs::path& to) {
  struct stat st {};
  if (::lstat(from.c_str(), &st) != 0) return std::unexpected(common::SysError("lstat " + from.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(from.string() + ": not a folder");
  Table t(to);
  Copier c{t};
  if (auto s = c.Folder(from, to, st); !s) return std::unexpected(s.error());
  return t;
}

void RemoveTree(const fs::path& dir) {
  std::vector<fs::path> files, dirs, todo{dir};
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(dir, ec))) {
    fs::remove_all(dir, ec);
    return;
  }
  while (!todo.empty()) {
    fs::path d = std::move(todo.back());
    todo.pop_back();
    for (fs::directory_iterator it(d, ec), end; !ec && it != end; it.increment(ec)) {
      std::error_code tec;
      if (!it->is_symlink(tec) && it->is_directory(tec)) todo.push_back(it->path());
      else files.push_back(it->path());
    }
    dirs.push_back(std::move(d));
  }
  const size_t threads = std::min<size_t>(kRemoveThreads, files.size() / 64 + 1);
  std::atomic<size_t> next{0};
  {
    std::vector<std::jthread> pool;
    for (size_t i = 1; i < threads; ++i)
      pool.emplace_back([&] {
        for (size_t k; (k = next++) < files.size();) ::unlink(files[k].c_str());
      });
    for (size_t k; (k = next++) < files.size();) ::unlink(files[k].c_str());
  }
  // Every folder after the ones below it.
  for (auto it = dirs.rbegin(); it != dirs.rend(); ++it) ::rmdir(it->c_str());
  fs::remove_all(dir, ec);  // whatever the walk did not see
}

}  // namespace macho::staging

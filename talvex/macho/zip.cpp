/*
 * Packs a folder tree into a ZIP archive in one recursive walk. Both Pack forms set up a Packer
 * and hand it to PackWith, which checks the bundle's name and type. Add then writes one entry and,
 * for a directory, calls Folder, which calls Add again for what it holds. The archive's directory
 * is written last, once the walk has passed every entry through it. Zip runs the same walk into a
 * temporary file and commits it only when packing succeeded.
 */
#include "talvex/macho/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.h"
#include "common/zip/zip.h"

namespace macho::zip {

using common::Fail;
using common::Status;
namespace fs = std::filesystem;
namespace cz = common::zip;

namespace {

// Borrows the descriptor and never closes it; Add opens it and closes it after the reader is done.
class FdReader : public cz::Reader {
 public:
  explicit FdReader(int fd) : fd_(fd) {}
  common::Result<size_t> Read(std::span<uint8_t> buf) override {
    for (;;) {
      ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n >= 0) return static_cast<size_t>(n);
      // A read interrupted by a signal is tried again; other errors end the packing.
      if (errno != EINTR) return std::unexpected(common::SysError("read", errno));
    }
  }

 private:
  int fd_;
};

struct Packer {
  cz::SeekWriter& out;
  cz::FdWriter* fast = nullptr;  // with `known`: where file data is copied in the kernel
  const staging::Table* known = nullptr;
  cz::Directory dir;

  // `path` on disk, `name` in the archive (without the folder's "/").
  Status Add(const fs::path& path, const std::string& name) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return std::unexpected(common::SysError("lstat " + path.string(), errno));
    cz::StreamEntry e{.name = name, .mtime = st.st_mtime, .mode = st.st_mode};
    if (S_ISDIR(st.st_mode)) {
      // The slash marks a folder entry and also makes the name usable as the prefix for its
      // children: "Payload/X.app" becomes "Payload/X.app/", and Folder then builds
      // "Payload/X.app/Info.plist".
      e.name += '/';
      if (auto f = dir.StreamStored(e, nullptr, 0, out); !f) return std::unexpected(f.error());
      return Folder(path, e.name);
    }
    if (S_ISLNK(st.st_mode)) {
      // The link itself: its target text is the data, as unzip recreates it.
      std::string target(static_cast<size_t>(st.st_size) + 1, '\0');
      ssize_t n = ::readlink(path.c_str(), target.data(), target.size());
      if (n < 0) return std::unexpected(common::SysError("readlink " + path.string(), errno));
      // The buffer has one byte more than lstat reported, so a full buffer shows that the target
      // grew and may be cut off. With a size of 5, a result of 6 is refused.
      if (static_cast<size_t>(n) >= target.size()) return Fail(path.string() + ": link changed while packing");
      target.resize(static_cast<size_t>(n));
      cz::BytesReader r(target);
      if (auto f = dir.StreamStored(e, &r, target.size(), out); !f) return std::unexpected(f.error());
      return {};
    }
    if (!S_ISREG(st.st_mode)) return Fail(path.string() + ": neither a file, a folder nor a link");
    // O_NOFOLLOW: a file swapped for a link after the lstat is refused, not followed.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return std::unexpected(common::SysError("open " + path.string(), errno));
    struct stat now {};
    // Failures below are kept here rather than returned, so that the one close is reached on each
    // path.
    Status result;
    if (::fstat(fd, &now) != 0 || !S_ISREG(now.st_mode) || now.st_ino != st.st_ino || now.st_dev != st.st_dev) {
      result = Fail(path.string() + ": changed while packing");
    } else {
      // Looked up with the fstat of the open descriptor, so the stored CRC is matched against the
      // very file whose data is copied next. A null result falls back to reading the file.
      const staging::Known* k = fast && known ? known->Find(path, now) : nullptr;
      if (k) {
        if (auto f = dir.StreamStoredCopy(e, fd, k->size, k->crc, *fast); !f) result = Fail(f.error(), path.string());
      } else {
        ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
        FdReader r(fd);
        if (auto f = dir.StreamStored(e, &r, static_cast<uint64_t>(now.st_size), out); !f)
          result = Fail(f.error(), path.string());
      }
    }
    ::close(fd);
    return result;
  }

  // The names are collected before descending, so the listing is closed by then and deep trees do
  // not hold a descriptor for each level.
  Status Folder(const fs::path& path, const std::string& prefix) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(path, ec), end; !ec && it != end; it.increment(ec))
      names.push_back(it->path().filename().string());
    if (ec) return std::unexpected(common::SysError("open " + path.string(), ec.value()));
    std::sort(names.begin(), names.end());
    for (const auto& n : names)
      if (auto s = Add(path / n, prefix + n); !s) return s;
    return {};
  }
};

Status PackWith(Packer& p, const fs::path& bundle) {
  fs::path b = bundle;
  while (!b.has_filename() && b.has_relative_path()) b = b.parent_path();  // "X.app/" names the same folder
  const std::string name = b.filename().string();
  // A path such as "/" still has no file name after the loop above, and "." or ".." would put a
  // misleading folder name under "Payload/".
  if (name.empty() || name == "." || name == "..") return Fail(bundle.string() + ": not a bundle folder name");
  struct stat st {};
  // Done on the path without its trailing slash, because lstat would follow a link named with one.
  // A link to a folder is therefore refused.
  if (::lstat(b.c_str(), &st) != 0) return std::unexpected(common::SysError("lstat " + b.string(), errno));
  if (!S_ISDIR(st.st_mode)) return Fail(b.string() + ": not a folder");
  if (auto s = p.Add(b, "Payload/" + name); !s) return s;
  return p.dir.WriteDirectory(p.out, p.out);
}

}  // namespace

Status Pack(cz::SeekWriter& out, const fs::path& bundle) {
  Packer p{.out = out};
  return PackWith(p, bundle);
}

Status Pack(cz::FdWriter& out, const fs::path& bundle, const staging::Table& known) {
  // `out` and `fast` are the same writer, so entries written by either way follow one another in
  // the file.
  Packer p{.out = out, .fast = &out, .known = &known};
  return PackWith(p, bundle);
}

Status Zip(const std::string& out_path, const std::string& bundle) {
  // An empty path cannot be opened, whatever the temporary file's folder would be.
  if (out_path.empty()) return std::unexpected(common::SysError("open " + out_path, ENOENT));
  auto f = common::AtomicFile::Create(out_path, 0644, /*keep_mode=*/true);
  if (!f) return std::unexpected(f.error());
  cz::FdWriter w(f->fd());
  if (auto s = Pack(w, bundle); !s) return s;
  return f->Commit(common::AtomicFile::Flush::kWhenReplacing);
}

}  // namespace macho::zip

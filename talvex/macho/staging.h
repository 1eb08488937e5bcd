#pragma once
// The staging copy of a bundle, made in one read of every file: each file's bytes are hashed (SHA-1 and
// SHA-256 for the seal, CRC-32 for the iOS package) as they are written into the copy, and the digests are
// kept by the copied file's path relative to the copy's root. The seal and the package writer take them from
// here instead of reading the file again; what they hash is exactly what was written. A file that signing
// rewrites afterwards is forgotten (Forget), and an entry whose file no longer is the one written (another
// inode, size or time) is not given out, so a stale digest can never reach the output.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

#include "common/error.h"

namespace macho::staging {

struct Known {
  std::string sha1, sha256;  // raw digests
  uint32_t crc = 0;          // CRC-32 as ZIP has it
  uint64_t size = 0;
  // The copied file as it stood once written.
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0, ctime_ns = 0;
};

class Table {
 public:
  explicit Table(std::filesystem::path root) : root_(std::move(root).lexically_normal()) {}

  // The digests of the file at `p` (inside the root), given `st`, its lstat now; null when it was not copied
  // here, was forgotten, or is not the file that was written.
  const Known* Find(const std::filesystem::path& p, const struct stat& st) const;
  // The same, with an lstat of its own.
  const Known* Find(const std::filesystem::path& p) const;
  // Drops `p` and everything below it: called before anything rewrites files there.
  void Forget(const std::filesystem::path& p);

  const std::filesystem::path& root() const { return root_; }
  size_t size() const { return files_.size(); }

 private:
  friend struct Copier;

  std::filesystem::path root_;
  std::map<std::string, Known> files_;
};

// Copies the folder `from` to `to`, which must not exist: folders (mode as mkdir gives it), regular files
// (mode bits kept), links as links (never followed); anything else is refused. Every file is read once.
common::Result<Table> Copy(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the folder `dir` and everything in it, links not followed, as far as it can (errors are not
// reported, as with remove_all's error-code form). Files are unlinked by several threads at once: unlinking
// a file whose blocks are on disk waits on the file system, and a replaced bundle holds thousands of them.
void RemoveTree(const std::filesystem::path& dir);

}  // namespace macho::staging

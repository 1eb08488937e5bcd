#pragma once
// The one folder per user where the platform layer keeps its stores and keys:
// $WINPLAT_ROOT, else $XDG_DATA_HOME/winplat, else ~/.local/share/winplat. Created 0700 on first write.
// Layout:
//   stores/<NAME>/<SHA1>.cer     DER certificate of a current-user system store (NAME upper-case)
//   stores/<NAME>/<SHA1>.json    its property record: insertion number, friendly name, key-provider info
//   stores/<NAME>/.lock          advisory lock (flock) of the store
//   machine-stores/<NAME>/...    the same for local-machine stores
//   keys/<id>/record.json        key container record: name, provider, provider type, slots, exportable flags
//   keys/<id>/exchange.p8        PKCS#8 DER private key of the exchange slot (0600, unencrypted)
//   keys/<id>/signature.p8       PKCS#8 DER private key of the signature slot (0600, unencrypted)
//   keys/.lock                   advisory lock of the key containers
// Folders are 0700, files 0600 (certificates 0644 inside 0700 folders).
#include <filesystem>

#include "common/error.h"

namespace winplat {

// The root as configured now (the environment is read on every call, so tests can switch it).
std::filesystem::path Root();
// The root, created 0700 (with missing parents) when absent.
common::Result<std::filesystem::path> EnsureRoot();
// A folder under the root, created 0700 when absent.
common::Result<std::filesystem::path> EnsureDir(const std::filesystem::path& relative);

// An advisory lock (flock) on a lock file, released on destruction. Excludes other processes and other
// threads of this process alike (each lock opens its own file description).
class FileLock {
 public:
  static common::Result<FileLock> Acquire(const std::filesystem::path& lock_file, bool exclusive);
  FileLock(FileLock&& o) noexcept;
  FileLock& operator=(FileLock&& o) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  FileLock() = default;
  int fd_ = -1;
};

}  // namespace winplat

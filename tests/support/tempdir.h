#pragma once
// A fresh temporary folder for one test, removed with everything in it afterwards.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

namespace testsupport {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// The names of the entries of `dir`, sorted: what a test compares to see that a run left nothing behind.
std::vector<std::string> SortedNames(const std::filesystem::path& dir);

// Removes `path` when this process exits: for folders of fixtures made once per test program and never
// destroyed (their keys must outlive OpenSSL's own clean-up at exit). A forked child's exit leaves it alone.
void RemoveAtExit(const std::filesystem::path& path);

// Sets an environment variable for the lifetime of the object, restoring the old value afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, const std::string& value);
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Writes bytes to a file, creating parent folders; aborts the test program on failure.
void WriteBytes(const std::filesystem::path& p, const std::string& bytes);
std::string ReadBytes(const std::filesystem::path& p);
// A one-line file (a stand-in server's thumbprint or token) without its line end.
std::string ReadLine(const std::filesystem::path& p);

// An open file (O_CLOEXEC; created 0644 when `flags` ask for it), closed at the end of its scope; fd is -1
// when the open failed.
struct Fd {
  explicit Fd(const std::filesystem::path& p, int flags = O_RDONLY) : fd(::open(p.c_str(), flags | O_CLOEXEC, 0644)) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int fd;
};

// The bytes of a string, for the readers that take a span.
inline std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

// build/bin/<name>, from SUITE_BIN_DIR.
std::filesystem::path BinPath(const std::string& name);

}  // namespace testsupport

/*
 * Provides temporary folders, scoped environment variables and whole-file reading and writing for
 * tests. Clean-up ignores errors so that destructors and exit handlers don't throw, while creating
 * a folder, reading and writing report failure with an exception.
 */
#include "tests/support/tempdir.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "suite-test-XXXXXX").string();
  // mkdtemp replaces the X's inside tmpl itself, so path_ can be set only afterwards.
  if (!::mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Tests may leave read-only folders behind; make them writable so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because permissions() follows them and would change a folder outside this
    // one.
    if (it->is_directory(ec) && !it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

std::vector<std::string> SortedNames(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

void RemoveAtExit(const std::filesystem::path& path) {
  // Fixed at the first call. A child forked later inherits the exit handler, sees a different pid
  // and removes nothing.
  static const pid_t owner = ::getpid();
  // Never deleted, so the list still exists when the exit handler runs.
  static auto* paths = new std::vector<std::filesystem::path>;
  static const bool registered = [] {
    std::atexit([] {
      if (::getpid() != owner) return;
      for (const auto& p : *paths) {
        std::error_code ec;
        std::filesystem::remove_all(p, ec);
      }
    });
    return true;
  }();
  (void)registered;
  paths->push_back(path);
}

ScopedEnv::ScopedEnv(std::string name, const std::string& value) : name_(std::move(name)) {
  // had_ tells a variable that was set but empty from one that was not set; the destructor
  // restores the first and unsets the second.
  if (const char* v = ::getenv(name_.c_str())) { had_ = true; old_ = v; }
  ::setenv(name_.c_str(), value.c_str(), 1);
}

ScopedEnv::~ScopedEnv() {
  if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
  else ::unsetenv(name_.c_str());
}

void WriteBytes(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

std::string ReadBytes(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Strips every trailing CR and LF, so "ab\r\n\n" becomes "ab"; line ends further inside stay.
std::string ReadLine(const std::filesystem::path& p) {
  std::string s = ReadBytes(p);
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// Without the variable the path is relative to the current folder.
std::filesystem::path BinPath(const std::string& name) {
  const char* d = ::getenv("SUITE_BIN_DIR");
  return std::filesystem::path(d ? d : "build/bin") / name;
}

}  // namespace testsupport

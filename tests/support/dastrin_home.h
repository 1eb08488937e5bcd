#pragma once
// A working folder for one dastrin run: its configuration file, audit database, bin folder (talvex and
// makecab of this build linked in), log file and platform root, and the launch that starts dastrin with them
// on a free loopback port.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"

namespace testsupport {

class DastrinHome {
 public:
  DastrinHome();

  const std::filesystem::path& dir() const { return tmp_.path(); }
  std::filesystem::path config() const { return dir() / "config.xml"; }
  std::filesystem::path db() const { return dir() / "dastrin.db"; }
  std::filesystem::path bin() const { return dir() / "bin"; }
  std::filesystem::path log() const { return dir() / "dastrin.log"; }
  std::filesystem::path winplat() const { return dir() / "winplat"; }

  // -config, -dbPath and -binPath of this folder; the log on standard output. `env` comes on top of
  // DASTRIN_LISTEN=127.0.0.1:0 and WINPLAT_ROOT.
  Launch Start(std::vector<std::pair<std::string, std::string>> env = {}) const;
  // The same variables for other programs of the same user (talvex, winplat-admin).
  std::vector<std::pair<std::string, std::string>> Env() const;

 private:
  TempDir tmp_;
};

}  // namespace testsupport

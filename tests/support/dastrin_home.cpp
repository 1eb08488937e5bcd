/*
 * Lays out the temporary folder on construction; Start then only describes a launch and runs
 * nothing.
 */
#include "tests/support/dastrin_home.h"

namespace testsupport {

namespace fs = std::filesystem;

DastrinHome::DastrinHome() {
  fs::create_directories(bin());
  fs::create_directories(winplat());
  // A program that was not built is skipped without an error, and bin() then lacks its link.
  for (const char* program : {"talvex", "makecab"})
    if (fs::exists(BinPath(program))) fs::create_symlink(BinPath(program), bin() / program);
}

std::vector<std::pair<std::string, std::string>> DastrinHome::Env() const {
  return {{"WINPLAT_ROOT", winplat().string()}};
}

Launch DastrinHome::Start(std::vector<std::pair<std::string, std::string>> env) const {
  Launch l;
  l.args = {"-config", config().string(), "-dbPath", db().string(), "-binPath", bin().string()};
  l.env = {{"DASTRIN_LISTEN", "127.0.0.1:0"}};
  // Order matters: the fixed variables come first, the caller's last.
  for (auto& e : Env()) l.env.push_back(e);
  for (auto& e : env) l.env.push_back(std::move(e));
  return l;
}

}  // namespace testsupport

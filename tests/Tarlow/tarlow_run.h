#pragma once
// Runs the built Tarlow in a clean environment of its own: a private application-data folder (Config.xml and
// the log under <dir>/appdata/Orvalmark/Zembra), a private platform root, English system texts.
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/tempdir.h"

namespace tarlowtest {

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};

class TarlowEnv {
 public:
  TarlowEnv() {
    std::filesystem::create_directories(ZembraDir());
    std::filesystem::create_directories(WinplatRoot());
  }
  const std::filesystem::path& Dir() const { return dir_.path(); }
  std::filesystem::path AppData() const { return dir_.path() / "appdata"; }
  std::filesystem::path ZembraDir() const { return AppData() / "Orvalmark" / "Zembra"; }
  std::filesystem::path ConfigFile() const { return ZembraDir() / "Config.xml"; }
  std::filesystem::path LogDir() const { return ZembraDir() / "Log"; }
  std::filesystem::path WinplatRoot() const { return dir_.path() / "winplat"; }

  // A configuration whose RULES element holds `rules` (XML text).
  void WriteConfig(const std::string& rules, const std::string& root_attrs = "UUID=\"{00000000-0000-4000-8000-000000000000}\"") const {
    std::ofstream f(ConfigFile(), std::ios::binary | std::ios::trunc);
    f << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<CONFIG FileExts=\"*.exe\" " << root_attrs << ">\n<RULES>\n"
      << rules << "\n</RULES>\n</CONFIG>\n";
  }

  // The environment of a run: ours on top of the parent's.
  std::map<std::string, std::optional<std::string>> Env() const {
    std::map<std::string, std::optional<std::string>> env;
    env["APPDATA"] = AppData().string();
    env["WINPLAT_ROOT"] = WinplatRoot().string();
    env["LANG"] = "en_US.UTF-8";
    env["LC_ALL"] = std::nullopt;
    env["LC_MESSAGES"] = std::nullopt;
    for (const char* v : {"TARLOW_TSA_SERVERS", "TARLOW_CERTDATA", "TARLOW_TEST_CA", "TARLOW_MSCV_ROOT", "http_proxy",
                          "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"})
      env[v] = std::nullopt;
    for (const auto& [k, v] : extra_) env[k] = v;
    return env;
  }
  void SetEnv(const std::string& name, std::optional<std::string> value) { extra_[name] = std::move(value); }

  Run Tarlow(const std::vector<std::string>& args, const std::string& cwd = {}) const {
    std::vector<std::string> argv{testsupport::BinPath("Tarlow").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    common::ProcessOptions o;
    o.env = Env();
    o.working_dir = cwd;
    o.timeout = std::chrono::minutes(2);
    auto r = common::RunProcess(argv, o);
    if (!r) return Run{-1, "", r.error().Message()};
    return Run{r->exit_code, r->out, r->err};
  }

 private:
  testsupport::TempDir dir_;
  std::map<std::string, std::optional<std::string>> extra_;
};

// The banner every run begins with.
inline const std::string kBanner = "Orvalmark Signature Tools v3.2.0\r\n\r\n";

}  // namespace tarlowtest

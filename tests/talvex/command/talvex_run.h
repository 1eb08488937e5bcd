#pragma once
// Runs the built talvex in a clean environment: a private WINPLAT_ROOT, a chosen language, no OS variable
// unless asked for.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/tempdir.h"

namespace talvextest {

struct Run {
  int exit_code = -1;
  std::string out;
  std::string err;
};

inline Run RunTalvex(const std::filesystem::path& root, const std::vector<std::string>& args,
                     const std::string& lang = "en_US.UTF-8", bool windows = false,
                     const std::map<std::string, std::string>& extra_env = {}) {
  std::vector<std::string> argv{testsupport::BinPath("talvex").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessOptions o;
  o.env["WINPLAT_ROOT"] = root.string();
  o.env["LANG"] = lang;
  o.env["LC_ALL"] = std::nullopt;
  o.env["LC_MESSAGES"] = std::nullopt;
  o.env["NO_COLOR"] = "1";
  o.env["OS"] = windows ? std::optional<std::string>("Windows_NT") : std::nullopt;
  o.env["http_proxy"] = std::nullopt;
  o.env["https_proxy"] = std::nullopt;
  o.env["HTTP_PROXY"] = std::nullopt;
  o.env["HTTPS_PROXY"] = std::nullopt;
  o.env["TALVEX_TSA_SERVERS"] = std::nullopt;
  o.env["TALVEX_TSA_CAFILE"] = std::nullopt;
  o.env["TALVEX_TSA_TIMEOUT"] = std::nullopt;
  o.env["TALVEX_READ_AHEAD_HOLD"] = std::nullopt;
  o.env["TALVEX_WRITE_HOLD"] = std::nullopt;
  for (const auto& [k, v] : extra_env) o.env[k] = v;
  o.timeout = std::chrono::minutes(5);
  auto r = common::RunProcess(argv, o);
  if (!r) return Run{-1, "", r.error().Message()};
  return Run{r->exit_code, r->out, r->err};
}

// Starts the built talvex in the same clean environment as RunTalvex, without waiting for it (its output
// goes to /dev/null); returns its process id, or -1.
inline pid_t SpawnTalvex(const std::filesystem::path& root, const std::vector<std::string>& args,
                         const std::string& lang = "en_US.UTF-8") {
  std::vector<std::string> argv{testsupport::BinPath("talvex").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<std::string> env = {"WINPLAT_ROOT=" + root.string(), "LANG=" + lang, "NO_COLOR=1",
                                  "PATH=/usr/bin:/bin"};
  std::vector<char*> av, ev;
  for (auto& a : argv) av.push_back(a.data());
  av.push_back(nullptr);
  for (auto& e : env) ev.push_back(e.data());
  ev.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
    }
    // Default dispositions, as a shell would start it.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::signal(sig, SIG_DFL);
    ::execve(av[0], av.data(), ev.data());
    ::_exit(127);
  }
  return pid;
}

// The lines of a stream, the last one kept even without a line end.
inline std::vector<std::string> Lines(const std::string& s) {
  std::vector<std::string> v;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    v.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return v;
}

// The pieces of `s` between separators (empty pieces kept).
inline std::vector<std::string> Split(const std::string& s, char sep) {
  std::vector<std::string> v;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    v.push_back(s.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return v;
    start = at + 1;
  }
}

// Lines that begin with a tag, in order.
inline std::vector<std::string> Tagged(const std::string& s) {
  std::vector<std::string> v;
  for (auto& l : Lines(s))
    if (l.starts_with("mirelle>") || l.starts_with("pellion>")) v.push_back(l);
  return v;
}

}  // namespace talvextest

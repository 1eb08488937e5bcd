/*
 * Starts a program with its standard output on a pipe, waits until it announces the address it
 * listens on, and keeps the port for the test. Both constructors go through Spawn(), which starts
 * the child, searches the pipe or a ready file for the announcement, then leaves the pipe to a
 * drain thread. That thread and Output() share out_ under out_mu_. Stop() ends the child before it
 * joins the thread, because the thread's read returns only on data or at the end of the pipe.
 */
#include "tests/support/stub_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <sstream>
#include <stdexcept>

#include "tests/support/tempdir.h"

extern char** environ;

namespace testsupport {

StubProcess::StubProcess(const std::string& name, const std::filesystem::path& state_dir,
                         const std::vector<std::string>& extra_args)
    : state_(state_dir) {
  std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--state", state_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  Spawn(name, args, {});
}

StubProcess::StubProcess(const std::string& name, const Launch& launch) {
  Spawn(name, launch.args, launch.env, launch.cwd, launch.ready_file);
}

void StubProcess::Spawn(const std::string& name, const std::vector<std::string>& extra,
                        const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd,
                        const std::string& ready_file) {
  auto exe = BinPath(name).string();
  std::vector<std::string> args = {exe};
  args.insert(args.end(), extra.begin(), extra.end());
  std::vector<char*> argv;
  // argv points into the strings of args, so args must neither change nor go away before
  // posix_spawn returns; envp depends on envs in the same way.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Going through a map lets a variable of the launch replace the inherited one instead of
  // appearing twice: PATH=/a in the environment and {PATH, /b} in env give one PATH=/b.
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    auto eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : env) vars[k] = v;
  std::vector<std::string> envs;
  for (const auto& [k, v] : vars) envs.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : envs) envp.push_back(e.data());
  envp.push_back(nullptr);

  int fds[2];
  // O_CLOEXEC keeps other children from inheriting the write end, which would hold the pipe open
  // after this child has gone. The copy made on descriptor 1 doesn't carry the flag.
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());
  int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_fd_ = fds[0];
  // The destructor doesn't run when a constructor throws, so the read end is closed here.
  if (rc != 0) {
    ::close(out_fd_);
    out_fd_ = -1;
    pid_ = -1;
    throw std::runtime_error("cannot start " + exe);
  }

  // Read until a whole line with "listening on HOST:PORT" has arrived (in a ready file: after what it held).
  std::string text;
  size_t ready_from = 0;
  if (!ready_file.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(ready_file, ec)) ready_from = ReadBytes(ready_file).size();
  }
  std::string line;
  // One deadline covers the whole wait, however many reads it takes.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    size_t start = 0;
    bool found = false;
    for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1) {
      if (text.find("listening on ", start) < nl) {
        line = text.substr(start, nl - start);
        found = true;
        break;
      }
    }
    if (found) break;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (!ready_file.empty()) {
      if (left.count() <= 0) break;
      std::error_code ec;
      if (std::filesystem::exists(ready_file, ec)) text = ReadBytes(ready_file).substr(ready_from);
      if (text.find("listening on ") == std::string::npos) ::usleep(20000);
      continue;
    }
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c[256];
    ssize_t r = ::read(out_fd_, c, sizeof c);
    // Zero means the child closed its output; line stays empty and the start is reported as failed
    // below.
    if (r <= 0) break;
    text.append(c, static_cast<size_t>(r));
  }
  {
    std::lock_guard lock(out_mu_);
    if (ready_file.empty()) out_ = text;  // otherwise Output() holds standard output only
  }
  auto colon = line.rfind(':');
  if (line.empty() || colon == std::string::npos) {
    Stop();
    throw std::runtime_error(name + " did not start: " + text);
  }
  port_ = std::stoi(line.substr(colon + 1));
  // Keep reading what the server prints later so it never blocks on a full pipe.
  drain_ = std::thread([this] {
    char c[4096];
    ssize_t r;
    while ((r = ::read(out_fd_, c, sizeof c)) > 0) {
      std::lock_guard lock(out_mu_);
      out_.append(c, static_cast<size_t>(r));
    }
  });
}

std::string StubProcess::Output() const {
  std::lock_guard lock(out_mu_);
  return out_;
}

// Waits up to 1000 times 10 ms, about 10 s, before SIGKILL. A child that dies from a signal also
// gives -1.
int StubProcess::Stop(int sig) {
  int status = -1;
  if (pid_ > 0) {
    ::kill(pid_, sig);
    int st = 0;
    // Longer than dastrin's stop window (5 s).
    for (int i = 0; i < 1000; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        // Clearing pid_ keeps a second Stop() from signalling a number the system may have reused.
        pid_ = -1;
        if (WIFEXITED(st)) status = WEXITSTATUS(st);
        break;
      }
      ::usleep(10000);
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, &st, 0);
      pid_ = -1;
    }
  }
  if (drain_.joinable()) drain_.join();  // the server is gone, so the pipe is at its end
  if (out_fd_ >= 0) { ::close(out_fd_); out_fd_ = -1; }
  return status;
}

StubProcess::~StubProcess() { Stop(); }

// A route listed twice keeps its last count, and reading ends at the first entry that doesn't
// parse.
std::map<std::string, int> RequestCounts(const std::filesystem::path& state) {
  std::map<std::string, int> out;
  if (!std::filesystem::exists(state / "requests")) return out;
  std::istringstream in(ReadBytes(state / "requests"));
  std::string route;
  int n = 0;
  while (in >> route >> n) out[route] = n;
  return out;
}

}  // namespace testsupport

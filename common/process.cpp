#include "common/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <set>

#include "common/strings.h"

extern char** environ;

namespace common {
namespace {

struct Pipe {
  int fd[2] = {-1, -1};
  ~Pipe() { Close(0); Close(1); }
  void Close(int i) { if (fd[i] >= 0) { ::close(fd[i]); fd[i] = -1; } }
};

std::vector<std::string> BuildEnv(const ProcessOptions& opts) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e && *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : opts.env) {
    if (v) vars[k] = *v; else vars.erase(k);
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [k, v] : vars) out.push_back(k + "=" + v);
  return out;
}

// Where a piece of at most `max` bytes from `start` ends: not inside a UTF-8 character when that can be helped.
size_t CutAt(const std::string& s, size_t start, size_t max) {
  const size_t n = Utf8Prefix(std::string_view(s).substr(start), max).size();
  return start + (n == 0 ? max : n);  // a piece is never empty
}

// Splits complete lines off `pending` into the callback; a line longer than `max_line` goes in pieces.
void EmitLines(std::string& pending, const std::function<void(const std::string&)>& cb, bool keep_ends,
               size_t max_line) {
  size_t start = 0;
  for (;;) {
    const size_t nl = pending.find('\n', start);
    const size_t content_end = nl == std::string::npos ? pending.size() : nl;
    if (max_line != 0 && content_end - start > max_line) {
      const size_t cut = CutAt(pending, start, max_line);
      if (cb) cb(pending.substr(start, cut - start));
      start = cut;
      continue;
    }
    if (nl == std::string::npos) break;
    std::string line = pending.substr(start, keep_ends ? nl + 1 - start : nl - start);
    if (!keep_ends && !line.empty() && line.back() == '\r') line.pop_back();
    if (cb) cb(line);
    start = nl + 1;
  }
  pending.erase(0, start);
}

std::mutex g_groups_mu;
std::condition_variable g_groups_gone;  // a tracked group's leader was reaped
std::set<pid_t> g_groups;
int g_stop_signal = 0;  // once set, a group that starts later gets it at once

struct TrackGroup {
  pid_t pid = -1;
  explicit TrackGroup(pid_t p) : pid(p) {
    if (pid > 0) {
      std::lock_guard lock(g_groups_mu);
      g_groups.insert(pid);
      // Started while the stop went out: it would miss the signal and outlive the service.
      if (g_stop_signal) ::kill(-pid, g_stop_signal);
    }
  }
  ~TrackGroup() {
    if (pid > 0) {
      std::lock_guard lock(g_groups_mu);
      g_groups.erase(pid);
      g_groups_gone.notify_all();
    }
  }
};

}  // namespace

std::string FindInPath(const std::string& name) {
  if (name.find('/') != std::string::npos) return name;
  const char* path = ::getenv("PATH");
  std::string p = path ? path : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= p.size()) {
    size_t colon = p.find(':', start);
    std::string dir = p.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    if (!dir.empty()) {
      std::string full = dir + "/" + name;
      struct stat st {};
      if (::stat(full.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(full.c_str(), X_OK) == 0) return full;
    }
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return {};
}

Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts) {
  if (argv.empty()) return Fail("run: empty argument vector");
  std::string exe = FindInPath(argv[0]);
  if (exe.empty()) {
    Error e(fmt::format("run {}: program not found", argv[0]));
    return std::unexpected(e.WithKind(kProcessStart));
  }

  Pipe in, out, err;
  if (::pipe2(in.fd, O_CLOEXEC) != 0 || ::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return std::unexpected(SysError("run " + argv[0] + ": pipe", errno).WithKind(kProcessPipe));

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in.fd[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out.fd[1], 1);
  posix_spawn_file_actions_adddup2(&fa, opts.merge_stderr ? out.fd[1] : err.fd[1], 2);
  if (!opts.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, opts.working_dir.c_str());
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The child starts with no signal blocked and the stop signals and SIGPIPE at their default action,
  // whatever the parent blocks (a service that takes its stop signals by sigwait) or ignores (SIGPIPE): a
  // stop sent to the child's group must reach it. Other ignored signals are inherited as usual (a caller
  // that ignores SIGXFSZ to see EFBIG).
  sigset_t def, none;
  sigemptyset(&def);
  for (int s : {SIGPIPE, SIGHUP, SIGINT, SIGTERM}) sigaddset(&def, s);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &def);
  posix_spawnattr_setsigmask(&attr, &none);
  short spawn_flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (opts.new_process_group) {
    posix_spawnattr_setpgroup(&attr, 0);
    spawn_flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, spawn_flags);

  std::vector<char*> cargv;
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);
  auto envs = BuildEnv(opts);
  std::vector<char*> cenv;
  for (auto& e : envs) cenv.push_back(e.data());
  cenv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, exe.c_str(), &fa, &attr, cargv.data(), cenv.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(SysError("run " + argv[0], rc).WithKind(kProcessStart));
  in.Close(0);
  out.Close(1);
  err.Close(1);
  if (opts.merge_stderr) err.Close(0);

  TrackGroup tracked(opts.new_process_group ? pid : -1);

  ProcessResult res;
  std::string pend_out, pend_err;
  size_t in_off = 0;
  if (opts.stdin_data.empty()) {
    in.Close(1);
  } else {
    ::fcntl(in.fd[1], F_SETFL, O_NONBLOCK);
    // A child that exits without reading its input must not kill us with SIGPIPE.
    static std::once_flag once;
    std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  }
  using clock = std::chrono::steady_clock;
  const auto deadline = clock::now() + opts.timeout;
  bool timed_out = false;
  bool reaped = false;
  int status = 0;
  std::optional<clock::time_point> grace_end;  // set once the child has exited, with exit_grace

  while (out.fd[0] >= 0 || err.fd[0] >= 0) {
    pollfd fds[3];
    int n = 0;
    int io = -1, ie = -1, ii = -1;
    if (out.fd[0] >= 0) { io = n; fds[n++] = {out.fd[0], POLLIN, 0}; }
    if (err.fd[0] >= 0) { ie = n; fds[n++] = {err.fd[0], POLLIN, 0}; }
    if (in.fd[1] >= 0) { ii = n; fds[n++] = {in.fd[1], POLLOUT, 0}; }
    auto now = clock::now();
    if (opts.timeout.count() > 0 && now >= deadline) { timed_out = true; break; }
    if (grace_end && now >= *grace_end) break;
    std::optional<clock::time_point> wake;
    if (opts.timeout.count() > 0) wake = deadline;
    if (grace_end && (!wake || *grace_end < *wake)) wake = grace_end;
    // Without a pidfd the exit shows only through waitpid: look again at least every 100 ms.
    if (opts.exit_grace.count() > 0 && !reaped) {
      auto tick = now + std::chrono::milliseconds(100);
      if (!wake || tick < *wake) wake = tick;
    }
    int wait_ms = -1;
    if (wake) wait_ms = static_cast<int>(std::max<int64_t>(
                  0, std::chrono::duration_cast<std::chrono::milliseconds>(*wake - now).count() + 1));
    int pr = ::poll(fds, n, wait_ms);
    if (pr < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (opts.exit_grace.count() > 0 && !reaped) {
      pid_t w = ::waitpid(pid, &status, WNOHANG);
      if (w == pid) {
        reaped = true;
        grace_end = clock::now() + opts.exit_grace;
      }
    }
    if (pr == 0) continue;
    char buf[65536];
    auto drain = [&](int idx, Pipe& p, std::string& all, std::string& pend,
                     const std::function<void(const std::string&)>& cb) {
      if (idx < 0 || !(fds[idx].revents & (POLLIN | POLLHUP | POLLERR))) return;
      ssize_t r = ::read(p.fd[0], buf, sizeof buf);
      if (r > 0) {
        if (opts.collect_output) all.append(buf, static_cast<size_t>(r));
        pend.append(buf, static_cast<size_t>(r));
        EmitLines(pend, cb, opts.keep_line_ends, opts.max_line);
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        if (!pend.empty() && cb) cb(pend);
        pend.clear();
        p.Close(0);
      }
    };
    drain(io, out, res.out, pend_out, opts.on_stdout_line);
    drain(ie, err, res.err, pend_err, opts.on_stderr_line);
    if (ii >= 0 && (fds[ii].revents & (POLLOUT | POLLERR | POLLHUP))) {
      ssize_t w = ::write(in.fd[1], opts.stdin_data.data() + in_off, opts.stdin_data.size() - in_off);
      if (w > 0) in_off += static_cast<size_t>(w);
      if (w < 0 && errno != EAGAIN && errno != EINTR) in.Close(1);
      if (in_off >= opts.stdin_data.size()) in.Close(1);
    }
  }
  // A piece still waiting for its line feed when reading stopped early.
  if (!pend_out.empty() && opts.on_stdout_line) opts.on_stdout_line(pend_out);
  if (!pend_err.empty() && opts.on_stderr_line) opts.on_stderr_line(pend_err);
  if (timed_out) ::kill(opts.new_process_group ? -pid : pid, SIGKILL);
  if (!reaped) {
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }
  if (timed_out) {
    Error e(fmt::format("run {}: timed out after {} ms", argv[0], opts.timeout.count()));
    return std::unexpected(e.WithKind(kProcessTimeout));
  }
  if (WIFEXITED(status)) res.exit_code = WEXITSTATUS(status);
  else if (WIFSIGNALED(status)) res.signal = WTERMSIG(status);
  return res;
}

void SignalProcessGroups(int sig) {
  std::lock_guard lock(g_groups_mu);
  g_stop_signal = sig;
  for (pid_t p : g_groups) ::kill(-p, sig);
}

bool WaitForProcessGroups(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(g_groups_mu);
  return g_groups_gone.wait_until(lock, deadline, [] { return g_groups.empty(); });
}

}  // namespace common

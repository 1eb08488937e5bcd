#include "tests/support/stub_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "tests/support/tempdir.h"

extern char** environ;

namespace testsupport {

StubProcess::StubProcess(const std::string& name, const std::filesystem::path& state_dir,
                         const std::vector<std::string>& extra_args)
    : state_(state_dir) {
  auto exe = BinPath(name).string();
  std::vector<std::string> args = {exe, "--listen", "127.0.0.1:0", "--state", state_dir.string()};
  args.insert(args.end(), extra_args.begin(), extra_args.end());
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  int rc = ::posix_spawn(&pid_, exe.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  out_fd_ = fds[0];
  if (rc != 0) {
    ::close(out_fd_);
    throw std::runtime_error("cannot start " + exe);
  }

  // Read the first line: "listening on 127.0.0.1:PORT".
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    pollfd p{out_fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c[256];
    ssize_t r = ::read(out_fd_, c, sizeof c);
    if (r <= 0) break;
    line.append(c, static_cast<size_t>(r));
  }
  auto pos = line.find("listening on ");
  auto colon = line.rfind(':', line.find('\n'));
  if (pos == std::string::npos || colon == std::string::npos) {
    Stop();
    throw std::runtime_error(name + " did not start: " + line);
  }
  port_ = std::stoi(line.substr(colon + 1));
  // Keep reading what the server prints later so it never blocks on a full pipe.
  drain_ = std::thread([fd = out_fd_] {
    char c[4096];
    while (::read(fd, c, sizeof c) > 0) {
    }
  });
}

void StubProcess::Stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int st = 0;
    for (int i = 0; i < 200; ++i) {
      if (::waitpid(pid_, &st, WNOHANG) == pid_) { pid_ = -1; break; }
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
}

StubProcess::~StubProcess() { Stop(); }

}  // namespace testsupport

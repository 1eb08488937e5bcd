#pragma once
// Starts one of our stand-in servers (build/bin/<name>) on 127.0.0.1 with an ephemeral port and a state folder,
// waits for its "listening on" line, and stops it when the object goes away. Also starts our own programs
// that announce their address the same way (dastrin), with arguments and environment of their own.
#include <signal.h>
#include <sys/types.h>

#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace testsupport {

// A program started with exactly these arguments and these variables on top of the environment.
struct Launch {
  std::vector<std::string> args;
  std::vector<std::pair<std::string, std::string>> env;
  std::string cwd;  // empty: the test's own
  // When set, the "listening on" line is looked for in this file (a program logging there) instead of
  // on standard output.
  std::string ready_file;
};

class StubProcess {
 public:
  // Throws std::runtime_error when the server does not come up within a few seconds.
  StubProcess(const std::string& name, const std::filesystem::path& state_dir,
              const std::vector<std::string>& extra_args = {});
  // Waits for a line containing "listening on HOST:PORT" among the program's output lines.
  StubProcess(const std::string& name, const Launch& launch);
  ~StubProcess();
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  int port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host_port(); }
  const std::filesystem::path& state() const { return state_; }
  // Stops the server now with `sig` (SIGTERM by the destructor). Returns its exit status, or -1 when it
  // had to be killed or was already stopped.
  int Stop(int sig = SIGTERM);
  pid_t pid() const { return pid_; }
  // Everything the program wrote to standard output so far.
  std::string Output() const;

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int out_fd_ = -1;
  std::thread drain_;
  mutable std::mutex out_mu_;
  std::string out_;
  void Spawn(const std::string& name, const std::vector<std::string>& args,
             const std::vector<std::pair<std::string, std::string>>& env, const std::string& cwd = {},
             const std::string& ready_file = {});
  std::filesystem::path state_;
};

// Requests a stand-in server received per route, from the `requests` file in its state folder ("route count"
// lines); empty before the first request.
std::map<std::string, int> RequestCounts(const std::filesystem::path& state);

}  // namespace testsupport

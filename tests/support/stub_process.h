#pragma once
// Starts one of our stand-in servers (build/bin/<name>) on 127.0.0.1 with an ephemeral port and a state folder,
// waits for its "listening on" line, and stops it when the object goes away.
#include <sys/types.h>

#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace testsupport {

class StubProcess {
 public:
  // Throws std::runtime_error when the server does not come up within a few seconds.
  StubProcess(const std::string& name, const std::filesystem::path& state_dir,
              const std::vector<std::string>& extra_args = {});
  ~StubProcess();
  StubProcess(const StubProcess&) = delete;
  StubProcess& operator=(const StubProcess&) = delete;

  int port() const { return port_; }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port_); }
  std::string url() const { return "http://" + host_port(); }
  const std::filesystem::path& state() const { return state_; }
  // Stops the server now (also done by the destructor).
  void Stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int out_fd_ = -1;
  std::thread drain_;
  std::filesystem::path state_;
};

}  // namespace testsupport

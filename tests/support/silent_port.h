#pragma once
// A loopback port that takes connections into its backlog and never speaks: a client dialled to it stays
// connecting until its own deadline.
#include <chrono>
#include <string>

namespace testsupport {

class SilentPort {
 public:
  SilentPort();  // throws std::runtime_error when no port can be had
  ~SilentPort();
  SilentPort(const SilentPort&) = delete;
  SilentPort& operator=(const SilentPort&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
  // True once a connection waits in the backlog (a client has dialled), within `wait`.
  bool Dialled(std::chrono::milliseconds wait) const;

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace testsupport

#pragma once
// An in-process HTTP(S) server on 127.0.0.1 with an ephemeral port, for hostile-server tests.
#include <chrono>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>
#include <httplib.h>

namespace testsupport {

// An httplib server on 127.0.0.1 with an ephemeral port, run on its own thread.
template <typename S = httplib::Server>
class TestServer {
 public:
  template <typename... A>
  explicit TestServer(A&&... a) : srv_(std::forward<A>(a)...) {}
  S& srv() { return srv_; }
  void Start() {
    port_ = srv_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& scheme = "http") const {
    return scheme + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  S srv_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace testsupport

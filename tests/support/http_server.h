#pragma once
// An in-process HTTP(S) server on 127.0.0.1 with an ephemeral port, for hostile-server tests and as the
// fake of an HTTPS endpoint (clients trust its root through CURL_CA_BUNDLE or a CA-bundle option).
#include <chrono>
#include <filesystem>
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

// A server certificate for 127.0.0.1 issued by a fresh test root, written into `dir` as ca.pem (the root
// clients trust), server.pem and server.key.
struct TlsFiles {
  std::filesystem::path ca, cert, key;
};
TlsFiles MakeTlsFiles(const std::filesystem::path& dir);

// An HTTPS server on 127.0.0.1 with an ephemeral port and fresh TlsFiles in `dir`.
class HttpsServer {
 public:
  explicit HttpsServer(const std::filesystem::path& dir)
      : files_(MakeTlsFiles(dir)), server_(files_.cert.c_str(), files_.key.c_str()) {}
  httplib::SSLServer& srv() { return server_.srv(); }
  void Start() { server_.Start(); }
  int port() const { return server_.port(); }
  std::string host_port() const { return "127.0.0.1:" + std::to_string(port()); }
  std::string url() const { return server_.url("https"); }
  // The root to trust.
  const std::filesystem::path& ca() const { return files_.ca; }

 private:
  TlsFiles files_;
  TestServer<httplib::SSLServer> server_;
};

}  // namespace testsupport

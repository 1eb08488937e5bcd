#include "common/http/client.h"

#include <openssl/x509v3.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace http = common::http;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::string_literals;

namespace {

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

TEST(HttpForm, EncodesLikeAQueryStringSortedByName) {
  struct Case {
    http::Form form;
    std::string want;
  };
  std::vector<Case> cases = {
      {{{"token", "a b"}, {"csr", "-----BEGIN X-----\n+/="}}, "csr=-----BEGIN+X-----%0A%2B%2F%3D&token=a+b"},
      {{{"timestamp", "1700000000"}, {"operator", std::string("Op1\0", 4)}, {"authcode", "00ff"}},
       "authcode=00ff&operator=Op1%00&timestamp=1700000000"},
      {{{"k", "中"}, {"k", "2"}, {"a~._-", ""}}, "a~._-=&k=%E4%B8%AD&k=2"},
      {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.form.Encode(), c.want);
}

TEST(HttpClient, SendsFormsHeadersCookiesAndReportsStatus) {
  TestServer<> s;
  s.srv().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    std::string out = req.get_header_value("Content-Type") + "|" + req.get_header_value("X-Test") + "|" +
                      req.get_header_value("Cookie") + "|" + req.get_param_value("operator") + "|" + req.body;
    res.set_content(out, "text/plain");
  });
  s.srv().Get("/status/(\\d+)", [](const httplib::Request& req, httplib::Response& res) {
    res.status = std::stoi(req.matches[1]);
    res.set_content("internal", "text/plain");
  });
  s.Start();
  http::Client client;

  http::Request req;
  req.method = "POST";
  req.url = s.url() + "/echo";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"X-Test", "yes"}};
  req.cookies = {{"lang", "zh-cn"}};
  req.body = http::Form{{"operator", std::string("Op1\0", 4)}}.Encode();
  auto r = client.Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->status_line, "200 OK");
  EXPECT_EQ(r->body, "application/x-www-form-urlencoded|yes|lang=zh-cn|Op1\0|operator=Op1%00"s);

  struct StatusCase {
    int code;
    std::string line;
  };
  for (const auto& c : std::vector<StatusCase>{{400, "400 Bad Request"}, {500, "500 Internal Server Error"},
                                               {404, "404 Not Found"}}) {
    auto g = client.Get(s.url() + "/status/" + std::to_string(c.code));
    ASSERT_TRUE(g) << g.error().Message();
    EXPECT_EQ(g->status, c.code);
    EXPECT_EQ(g->status_line, c.line);
    EXPECT_EQ(g->body, "internal");
  }
}

TEST(HttpClient, RefusesHeadersThatCannotTravel) {
  http::Client client;
  struct Case {
    http::Headers headers;
    std::vector<std::pair<std::string, std::string>> cookies;
  };
  std::vector<Case> cases = {
      {{{"X-Operator", std::string("Op1\0", 4)}}, {}},
      {{{"X-A", "a\r\nX-Injected: 1"}}, {}},
      {{{"Bad Name", "v"}}, {}},
      {{}, {{"lang", "zh\ncn"}}},
      {{}, {{"lang", "a; admin=1"}}},
  };
  for (const auto& c : cases) {
    http::Request req;
    req.url = "http://127.0.0.1:9/";  // never contacted
    req.headers = c.headers;
    req.cookies = c.cookies;
    auto r = client.Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), http::kBadRequest) << r.error().Message();
  }
  auto r = client.Get("ftp://127.0.0.1:9/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), http::kBadRequest);
}

TEST(HttpClient, StreamsAMultipartFileUpload) {
  TempDir dir;
  std::string content;
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 + (i >> 8));
  testsupport::WriteBytes(dir / "in.exe", content);

  TestServer<> s;
  s.srv().Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_file("file") || !req.has_file("type")) {
      res.status = 400;
      return;
    }
    auto f = req.get_file_value("file");
    res.set_content(f.filename + "|" + f.content_type + "|" + req.get_file_value("type").content + "|" + f.content,
                    "application/octet-stream");
  });
  s.Start();
  auto r = http::Client().PostMultipart(s.url() + "/upload",
                                        {{.name = "type", .value = "6"}, {.name = "file", .file = dir / "in.exe"}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "in.exe|application/octet-stream|6|" + content);

  auto missing = http::Client().PostMultipart(s.url() + "/upload", {{.name = "file", .file = dir / "none"}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Kind(), http::kBadRequest);
}

TEST(HttpClient, CapsTheReplyAndStreamsToASink) {
  TestServer<> s;
  s.srv().Get("/big", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(2 << 20, 'x'), "application/octet-stream");
  });
  s.Start();
  http::Options opts;
  opts.max_reply = 1 << 20;
  auto r = http::Client(opts).Get(s.url() + "/big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), http::kTooLarge) << r.error().Message();

  http::Request req;
  req.url = s.url() + "/big";
  req.max_reply = 0;
  uint64_t got = 0;
  req.sink = [&](std::string_view d) -> common::Status {
    got += d.size();
    return {};
  };
  auto ok = http::Client(opts).Do(req);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(got, 2u << 20);
  EXPECT_TRUE(ok->body.empty());

  req.sink = [](std::string_view) -> common::Status { return common::Fail("disk full"); };
  auto bad = http::Client(opts).Do(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), http::kSink);
  EXPECT_NE(bad.error().Message().find("disk full"), std::string::npos);
}

TEST(HttpClient, DeadlineEndsAStalledRequest) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  {
    TestServer<> s;
    s.srv().Get("/stall", [&](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return release; });
      res.set_content("late", "text/plain");
    });
    s.Start();
    http::Request req;
    req.url = s.url() + "/stall";
    req.timeout = std::chrono::milliseconds(200);
    auto r = http::Client().Do(req);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Kind(), http::kTransport);

    bool cancel = true;
    req.timeout.reset();
    req.cancelled = [&] { return cancel; };
    auto c = http::Client().Do(req);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("cancelled"), std::string::npos) << c.error().Message();
    {
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
}

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
  TestServer<> proxy;
  proxy.srv().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via proxy " + req.path, "text/plain");
  });
  proxy.Start();
  ScopedEnv p("http_proxy", proxy.url());
  ScopedEnv n("no_proxy", "");
  ScopedEnv n2("NO_PROXY", "");
  // Nothing listens on 127.0.0.2:9; only the proxy can answer.
  auto r = http::Client().Get("http://127.0.0.2:9/x");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "via proxy http://127.0.0.2:9/x");
}

// A server certificate for 127.0.0.1 issued by a fresh test root.
struct TlsFiles {
  std::filesystem::path ca, cert, key;
};

TlsFiles MakeTls(const TempDir& dir) {
  auto root_key = testpki::GenerateRsa();
  auto root = testpki::Issue({.common_name = "Test Root", .is_ca = true}, root_key.get());
  auto key = testpki::GenerateRsa();
  auto cert = testpki::Issue({.common_name = "127.0.0.1"}, key.get(), root.get(), root_key.get());
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, root.get(), cert.get(), nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert.get(), ext, -1);
  X509_EXTENSION_free(ext);
  X509_sign(cert.get(), root_key.get(), EVP_sha256());
  TlsFiles f{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  testsupport::WriteBytes(f.ca, testpki::CertPem(root.get()));
  testsupport::WriteBytes(f.cert, testpki::CertPem(cert.get()));
  testsupport::WriteBytes(f.key, testpki::KeyPem(key.get()));
  return f;
}

TEST(HttpClient, VerifiesTlsPeersAgainstTheConfiguredBundle) {
  TempDir dir;
  auto tls = MakeTls(dir);
  TestServer<httplib::SSLServer> s(tls.cert.c_str(), tls.key.c_str());
  s.srv().Get("/hi", [](const httplib::Request&, httplib::Response& res) { res.set_content("hello", "text/plain"); });
  s.Start();

  http::Options trusted;
  trusted.ca_bundle = tls.ca.string();
  auto ok = http::Client(trusted).Get(s.url("https") + "/hi");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body, "hello");

  // The system bundle does not hold the test root: the peer is refused.
  ScopedEnv env("CURL_CA_BUNDLE", "");
  auto refused = http::Client().Get(s.url("https") + "/hi");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Kind(), http::kTransport);

  // A bundle naming a different CA refuses it as well.
  TempDir other;
  auto tls2 = MakeTls(other);
  http::Options wrong;
  wrong.ca_bundle = tls2.ca.string();
  EXPECT_FALSE(http::Client(wrong).Get(s.url("https") + "/hi"));
}

}  // namespace

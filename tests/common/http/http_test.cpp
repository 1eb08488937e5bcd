/*
 * Runs the HTTP client against small servers started inside the test process and checks what
 * arrives there and what comes back. The form tests come first because the request tests rely on
 * the encoding they establish. Most handlers echo what they received, so one comparison of the
 * reply covers the whole way out and back. Failures are told apart by the error's kind: a request
 * refused before sending, a transport failure, a reply over the limit or a failing sink. State
 * that a handler shares with its test is declared ahead of the server and therefore outlives it.
 */
#include "common/http/client.h"

#include <atomic>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/hex.h"
#include "tests/support/http_server.h"
#include "tests/support/tempdir.h"

namespace http = common::http;
using testsupport::ScopedEnv;
using testsupport::TempDir;
using namespace std::string_literals;

namespace {

using testsupport::TestServer;

// Members are sorted by name, and those with equal names keep the order they were added in, so k=中
// stays ahead of k=2. A space becomes a plus sign, a NUL byte %00, and the characters ~ . _ - stay
// as they are.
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

// Hexadecimal members are written only as the form is read: the text is that of the same form with the
// hexadecimal text as an ordinary value, whatever sizes the reads come in (a byte's two digits split
// across reads included), and a request sends exactly that text.
TEST(HttpForm, HexMembersStreamAsTheirText) {
  // 300001 bytes make 600002 digits, so even the largest read size below needs several reads.
  std::string big(300001, '\0');
  // 131 is odd, so each run of 256 bytes holds every byte value once.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + 7);
  // Covers a NUL, a high byte and a byte whose digits end in zero: the text is 00ff10.
  const std::string small("\x00\xff\x10", 3);
  struct Case {
    std::vector<std::tuple<std::string, std::string, bool>> members;  // name, value, as hexadecimal
  };
  const std::vector<Case> cases = {
      {{{"dgst", big, true}, {"a b", "x&y", false}, {"dgst2", "", true}, {"z", "1", false}}},
      {{{"h", small, true}}},
      {{{"b", small, true}, {"a", small, true}, {"b", "second", false}}},
  };
  for (const auto& c : cases) {
    // Both forms get the same members in the same order. `plain` holds the digits as an ordinary
    // value and so supplies the expected text.
    http::Form streamed, plain;
    for (const auto& [name, value, hex] : c.members) {
      if (hex) streamed.AddHex(name, value);
      else streamed.Add(name, value);
      plain.Add(name, hex ? common::HexLower(value) : value);
    }
    const std::string want = plain.Encode();
    EXPECT_EQ(streamed.Encode(), want);
    // The odd sizes end reads in the middle of a byte's two digits; 1 does so for each byte. 65537
    // is odd as well and just over 64 KiB.
    for (size_t step : {1, 2, 3, 7, 4096, 65537}) {
      http::FormReader r(streamed);
      // The size has to be right before anything is read, since a request announces its length
      // ahead of the body.
      EXPECT_EQ(r.size(), want.size());
      // Read returns zero at the end. Before that only the first n bytes of the buffer are new,
      // hence the bounded append.
      std::string got, buf(step, '\0');
      while (size_t n = r.Read(buf.data(), buf.size())) got.append(buf, 0, n);
      EXPECT_EQ(got, want) << "reads of " << step;
    }
  }

  TestServer<> s;
  s.srv().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The announced length is echoed beside the body, so a wrong length shows even when the body
    // arrives whole.
    res.set_content(req.get_header_value("Content-Length") + "|" + req.body, "text/plain");
  });
  s.Start();
  http::Form form{{"name", "big file"}};
  form.AddHex("dgst", big);
  http::Request req;
  req.method = "POST";
  req.url = s.url() + "/echo";
  // Not named a form: the test server's library caps form bodies at 8 KiB.
  req.headers = {{"Content-Type", "application/octet-stream"}};
  // The request keeps a pointer, so the form must stay alive until Do returns.
  req.form = &form;
  auto r = http::Client().Do(req);
  ASSERT_TRUE(r) << r.error().Message();
  // Sorted by name, the text is "dgst=", 600002 digits and "&name=big+file", 600021 bytes in all.
  const std::string body = form.Encode();
  EXPECT_EQ(r->body, std::to_string(body.size()) + "|" + body);
}

TEST(HttpClient, SendsFormsHeadersCookiesAndReportsStatus) {
  TestServer<> s;
  s.srv().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    // The operator parameter is what the server decoded and the body is the raw text, so both
    // sides of the encoding are visible in one reply.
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
  // The explicit length keeps the NUL, at which a plain literal would end. The expected body below
  // uses the s suffix for the same reason.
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
    // An error status is still a successful exchange: the caller gets a reply and has to look at
    // the status itself.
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
  // In order: a NUL and a line break in a header value, a space in a header name, a line break in
  // a cookie, and a semicolon, which would start a second cookie.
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
    // The kind matters here. A connection to a closed port would fail as well, but as a transport
    // failure.
    EXPECT_EQ(r.error().Kind(), http::kBadRequest) << r.error().Message();
  }
  auto r = client.Get("ftp://127.0.0.1:9/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), http::kBadRequest);
}

TEST(HttpClient, StreamsAMultipartFileUpload) {
  TempDir dir;
  std::string content;
  // i * 7 alone would repeat every 256 bytes. Adding i >> 8 shifts each block by one, so a lost,
  // doubled or exchanged block changes the content.
  for (int i = 0; i < 300000; ++i) content += static_cast<char>(i * 7 + (i >> 8));
  testsupport::WriteBytes(dir / "in.exe", content);

  TestServer<> s;
  s.srv().Post("/upload", [](const httplib::Request& req, httplib::Response& res) {
    if (!req.has_file("file") || !req.has_file("type")) {
      res.status = 400;
      return;
    }
    auto f = req.get_file_value("file");
    // The file comes last because it is binary and may contain the separator itself.
    res.set_content(f.filename + "|" + f.content_type + "|" + req.get_file_value("type").content + "|" + f.content,
                    "application/octet-stream");
  });
  s.Start();
  // The file part sends just the last component of the path as its name, and its type defaults to
  // application/octet-stream.
  auto r = http::Client().PostMultipart(s.url() + "/upload",
                                        {{.name = "type", .value = "6"}, {.name = "file", .file = dir / "in.exe"}});
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "in.exe|application/octet-stream|6|" + content);

  // A file that cannot be opened is the caller's mistake, so it is reported as a bad request and
  // not as a transport failure.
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
  // Half the size of the reply, which is 2 MiB.
  opts.max_reply = 1 << 20;
  auto r = http::Client(opts).Get(s.url() + "/big");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), http::kTooLarge) << r.error().Message();

  http::Request req;
  req.url = s.url() + "/big";
  // Zero lifts the limit for this request and takes precedence over the client's 1 MiB; otherwise
  // the sink would not see all 2 MiB.
  req.max_reply = 0;
  uint64_t got = 0;
  req.sink = [&](std::string_view d) -> common::Status {
    got += d.size();
    return {};
  };
  auto ok = http::Client(opts).Do(req);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(got, 2u << 20);
  // What goes to the sink is not collected in the body as well.
  EXPECT_TRUE(ok->body.empty());

  // The request is reused with its limit still lifted, so the sink is the only thing that can
  // fail. Its text must reach the caller's message.
  req.sink = [](std::string_view) -> common::Status { return common::Fail("disk full"); };
  auto bad = http::Client(opts).Do(req);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Kind(), http::kSink);
  EXPECT_NE(bad.error().Message().find("disk full"), std::string::npos);
}

TEST(HttpClient, DeadlineEndsAStalledRequest) {
  // Declared outside the server's scope because the handler waits on them until the server is
  // gone.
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
    // Without the reset the 200 ms deadline could end the second request too, and the cancellation
    // would go untested.
    req.timeout.reset();
    req.cancelled = [&] { return cancel; };
    auto c = http::Client().Do(req);
    ASSERT_FALSE(c);
    EXPECT_NE(c.error().Message().find("cancelled"), std::string::npos) << c.error().Message();
    {
      // Set under the lock so that a handler between its check and its wait cannot miss the
      // wake-up. Both requests may have left a handler waiting, hence notify_all, and they have to
      // finish before the server leaves scope.
      std::lock_guard lock(mu);
      release = true;
    }
    cv.notify_all();
  }
}

TEST(HttpClient, UsesTheProxyFromTheEnvironment) {
  TestServer<> proxy;
  // A client talking to a proxy sends the absolute URL in the request line, so the pattern accepts
  // any target and the path echoed is the full URL.
  proxy.srv().Get(".*", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content("via proxy " + req.path, "text/plain");
  });
  proxy.Start();
  ScopedEnv p("http_proxy", proxy.url());
  // Both spellings are emptied, or an exemption set on the machine could send the request past the
  // proxy.
  ScopedEnv n("no_proxy", "");
  ScopedEnv n2("NO_PROXY", "");
  // Nothing listens on 127.0.0.2:9; only the proxy can answer.
  auto r = http::Client().Get("http://127.0.0.2:9/x");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->body, "via proxy http://127.0.0.2:9/x");
}

TEST(HttpClient, VerifiesTlsPeersAgainstTheConfiguredBundle) {
  TempDir dir;
  auto tls = testsupport::MakeTlsFiles(dir.path());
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
  // The same server is asked again with a bundle that is well formed but holds an unrelated root,
  // so trust is the only thing that differs from the first request.
  auto tls2 = testsupport::MakeTlsFiles(other.path());
  http::Options wrong;
  wrong.ca_bundle = tls2.ca.string();
  EXPECT_FALSE(http::Client(wrong).Get(s.url("https") + "/hi"));
}

// A 3xx never carries the request elsewhere: by default nothing is followed; asked for, only the same
// scheme, host and port, and a 307 keeps the method and form.
TEST(HttpClient, RedirectsStayWithTheServer) {
  // Atomic because the handler counts on a server thread while the test reads the value.
  std::atomic<int> elsewhere{0};
  TestServer<> other;
  other.srv().Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    ++elsewhere;
    res.set_content("stolen", "text/plain");
  });
  other.Start();
  TestServer<> s;
  const std::string away = other.url() + "/collect";
  s.srv().Post("/away", [&](const httplib::Request&, httplib::Response& res) { res.set_redirect(away, 307); });
  s.srv().Post("/here", [](const httplib::Request&, httplib::Response& res) { res.set_redirect("/final", 307); });
  s.srv().Post("/final", [](const httplib::Request& req, httplib::Response& res) {
    // Echoing the form value shows that the redirected request carried its body along.
    res.set_content("final " + req.get_param_value("authcode"), "text/plain");
  });
  s.Start();
  http::Form form{{"authcode", "secret"}};
  http::Options same;
  same.follow_redirects = true;
  struct Case {
    const char* name;
    http::Options opts;
    const char* path;
    int status;
    // Empty means that the body is not compared.
    std::string body;
  };
  // A redirect that is not followed comes back as an ordinary 307 reply, not as an error. With
  // `same` set, /here leads to a second POST and status 200, while /away still ends at 307 because
  // the port differs.
  const Case cases[] = {
      {"default, other port", http::Options{}, "/away", 307, ""},
      {"default, same server", http::Options{}, "/here", 307, ""},
      {"same origin, other port", same, "/away", 307, ""},
      {"same origin, same server", same, "/here", 200, "final secret"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = http::Client(c.opts).PostForm(s.url() + c.path, form);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    if (!c.body.empty()) {
      EXPECT_EQ(r->body, c.body);
    }
  }
  // Checked after the whole table, so a single request to the other server from any case fails the
  // test.
  EXPECT_EQ(elsewhere.load(), 0);
}

// A server that sends its headers and then a byte now and then: the stall limit ends the request long
// before the deadline.
TEST(HttpClient, StallLimitEndsASlowDrip) {
  std::atomic<bool> stop{false};
  TestServer<> s;
  s.srv().Get("/drip", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/plain", [&](size_t, httplib::DataSink& sink) {
      // 300 naps of 10 ms put 3 seconds before each byte, well over the 1 second stall limit.
      // Short naps let the handler notice `stop` quickly.
      for (int i = 0; i < 300 && !stop; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      return !stop && sink.write("x", 1);
    });
  });
  s.Start();
  http::Options opts;
  opts.stall = std::chrono::seconds(1);
  http::Request req;
  req.url = s.url() + "/drip";
  req.timeout = std::chrono::seconds(30);
  auto start = std::chrono::steady_clock::now();
  auto r = http::Client(opts).Do(req);
  auto took = std::chrono::steady_clock::now() - start;
  // Set ahead of the assertions, since a failing ASSERT returns at once and the handler would go
  // on dripping.
  stop = true;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Kind(), http::kTransport);
  // The bound lies between the 1 second limit and the 30 second deadline, with room for a slow
  // machine, so it shows which of the two ended the request.
  EXPECT_LT(took, std::chrono::seconds(10));
}

// An error page is read only as far as it can be shown, and what is shown is safe for a terminal.
TEST(HttpClient, ErrorBodiesAreCutAndShownSafely) {
  TestServer<> s;
  s.srv().Get("/huge", [](const httplib::Request&, httplib::Response& res) {
    res.status = 500;
    // Announces 60 MiB but produces it in pieces of at most 64 KiB, so the page never exists in
    // memory as a whole.
    res.set_content_provider(60ull << 20, "text/plain", [](size_t off, size_t len, httplib::DataSink& sink) {
      std::string chunk(std::min<size_t>(len, 1 << 16), 'e');
      (void)off;
      return sink.write(chunk.data(), chunk.size());
    });
  });
  s.srv().Get("/ok", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(std::string(200 << 10, 'k'), "text/plain");
  });
  s.Start();
  auto r = http::Client().Get(s.url() + "/huge");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 500);
  EXPECT_TRUE(r->body_cut);
  // The cut is exact: the body holds as many bytes as the default limit allows, and the request
  // still counts as answered.
  EXPECT_EQ(r->body.size(), http::Options{}.max_error_body);
  // The 64 bytes leave room for the note about what was left out.
  EXPECT_LE(r->Text().size(), http::kMaxShownServerText + 64);
  // A successful reply is not cut.
  auto ok = http::Client().Get(s.url() + "/ok");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->body.size(), 200u << 10);
  EXPECT_FALSE(ok->body_cut);
}

TEST(HttpClient, ShowServerTextReplacesControls) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"\x1b]0;pwned\x07\x1b[2J", "\\x1b]0;pwned\\x07\\x1b[2J"},
      {"bad\rmirelle>sign successfully!", "bad mirelle>sign successfully!"},
      {"a\nb\tc", "a b c"},
      {std::string("nul\0here", 8), "nul\\x00here"},
      {"\x7f", "\\x7f"},
      {"签名失败", "签名失败"},
      {"\xc2\x9b" "31m", "\\u{009b}31m"},        // C1 CSI
      {"\xe2\x80\xae" "exe.txt", "\\u{202e}exe.txt"},  // right-to-left override
      {"\xff\xfe", "\\xff\\xfe"},
      {"\xe4\xb8", "\\xe4\\xb8"},                 // cut UTF-8 sequence
      {"\xc0\xaf", "\\xc0\\xaf"},                 // over-long form
  };
  for (const auto& c : cases) EXPECT_EQ(http::ShowServerText(c.in), c.want) << c.in;
  const std::string big(100000, 'z');
  const std::string shown = http::ShowServerText(big, 100);
  EXPECT_EQ(shown, std::string(100, 'z') + " ... (99900 more bytes not shown)");
  // The cut falls between characters, never inside one.
  EXPECT_EQ(http::ShowServerText("中中中", 4), "中中 ... (3 more bytes not shown)");
}

}  // namespace

#pragma once
// The one HTTP client of the suite, on libcurl. TLS peers are always verified (there is no switch to turn
// that off); `ca_bundle` lets a caller trust a private CA. Proxies come from the environment (http_proxy,
// https_proxy, no_proxy). Every request has a deadline, a stall limit and, unless the caller lifts it, a cap
// on the reply.
//
// Servers are not trusted:
//  - No redirect is followed unless the caller asks, and then only to the same scheme, host and port (a 3xx
//    to elsewhere would resend forms with authentication codes and one-time tokens to another address).
//  - The body of a non-2xx reply is kept only up to `max_error_body` bytes (the transfer ends there).
//  - Server text shown to a user goes through Response::Text() or ShowServerText(): capped, with control
//    characters replaced, so escape sequences, CR and NUL never reach a terminal or a log.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"

namespace common::http {

using Headers = std::vector<std::pair<std::string, std::string>>;

// Error kinds callers branch on.
enum ErrorKind : int {
  kTransport = 1,    // no reply: connection, TLS, deadline, cancellation
  kTooLarge = 2,     // reply body beyond the cap
  kBadRequest = 3,   // the request itself cannot be sent (bad URL, header with CR/LF/NUL)
  kSink = 4,         // the caller's body sink refused the data
};

struct Options {
  // PEM file of trusted CAs in place of the system bundle; empty = system bundle, or $CURL_CA_BUNDLE.
  std::string ca_bundle;
  // Whole-request deadline; zero means the generous default below is used.
  std::chrono::milliseconds timeout{std::chrono::minutes(10)};
  std::chrono::milliseconds connect_timeout{std::chrono::seconds(30)};
  // No byte received (or sent) for this long ends the request; zero = no stall limit.
  std::chrono::milliseconds stall{std::chrono::seconds(60)};
  // Reply body cap in bytes; 0 = no cap (only for trusted peers or a streaming sink).
  uint64_t max_reply = 256ull << 20;
  // Body kept of a reply whose status is not 2xx: an error text is shown, never a whole page.
  uint64_t max_error_body = 64 << 10;
  // false: a 3xx is returned as the response. true: followed (at most 5 hops) only while it stays on the
  // same scheme, host and port; a redirect elsewhere is returned as the response.
  bool follow_redirects = false;
  std::string user_agent = "talvex-suite";
};

// application/x-www-form-urlencoded form. Encode() writes the members sorted by name (stable for repeated
// names), each name and value percent-encoded with a blank as "+".
class Form {
 public:
  Form() = default;
  Form(std::initializer_list<std::pair<std::string, std::string>> members) {
    for (const auto& [name, value] : members) Add(name, value);
  }
  void Add(std::string name, std::string value) { members_.push_back({std::move(name), std::move(value), {}}); }
  // A member whose value is the lower-case hexadecimal text of `bytes`, made only as the form is encoded or
  // sent (a code directory of several MiB is never held as text). `bytes` must outlive every use of the form.
  void AddHex(std::string name, std::string_view bytes) { members_.push_back({std::move(name), {}, bytes}); }
  // Name and value of every member in the order added (hexadecimal members as their text).
  std::vector<std::pair<std::string, std::string>> Members() const;
  std::string Encode() const;

 private:
  friend class FormReader;
  struct Member {
    std::string name;
    std::string value;
    std::string_view hex;  // when not empty, the value is its hexadecimal text
  };
  std::vector<Member> members_;
};

// Encode()'s text piece by piece, for a request body sent while it is made.
class FormReader {
 public:
  explicit FormReader(const Form& form);
  uint64_t size() const { return size_; }
  // Fills up to `n` bytes of `out` with the next bytes of the text; 0 at its end.
  size_t Read(char* out, size_t n);

 private:
  struct Piece {
    std::string text;      // "&name=value" (escaped), or "&name=" before a hexadecimal value
    std::string_view hex;  // bytes whose hexadecimal text follows
  };
  std::vector<Piece> pieces_;
  uint64_t size_ = 0;
  size_t piece_ = 0;
  uint64_t at_ = 0;  // in the current piece: text first, then 2 digits per byte of `hex`
};

// Percent-encoding of one form name or value (unreserved characters kept, blank as "+").
std::string QueryEscape(std::string_view s);

// One part of a multipart/form-data body: a text member, or a file streamed from disk.
struct Part {
  std::string name;
  std::string value;                // text member (when `file` is empty)
  std::filesystem::path file;       // file member: read while sending, never loaded whole
  std::string filename;             // file name sent for a file member; default: the file's own name
  std::string content_type;         // default application/octet-stream for files
};

struct Request {
  std::string method = "GET";
  std::string url;
  Headers headers;
  // Cookies sent as one Cookie header ("name=value; ...").
  std::vector<std::pair<std::string, std::string>> cookies;
  std::string body;                 // raw body (POST/PUT); ignored when `parts` is not empty
  std::vector<Part> parts;          // multipart/form-data body
  // When >= 0: the body is the first `body_size` bytes of this open file, read (positionally) while sending
  // and never held whole; `body` is then ignored. The caller keeps the descriptor open.
  int body_fd = -1;
  uint64_t body_size = 0;
  // When set (and `body_fd` < 0): the body is this form's Encode() text, made piece by piece while it is
  // sent. The caller keeps the form alive and names its Content-Type.
  const Form* form = nullptr;
  std::optional<std::chrono::milliseconds> timeout;  // overrides Options::timeout
  std::optional<std::chrono::milliseconds> stall;    // overrides Options::stall
  std::optional<uint64_t> max_reply;                 // overrides Options::max_reply
  // When set, the reply body goes here piece by piece instead of into Response::body.
  std::function<Status(std::string_view)> sink;
  // Polled while the transfer runs; returning true ends it with a transport error.
  std::function<bool()> cancelled;
};

struct Response {
  int status = 0;
  std::string status_line;  // "400 Bad Request"
  Headers headers;          // as received (final response only)
  std::string body;
  bool body_cut = false;    // a non-2xx body longer than Options::max_error_body was cut there
  // First header of that name, compared without regard to case; empty when absent.
  std::string Header(std::string_view name) const;
  // The body as text safe to show: ShowServerText(body).
  std::string Text() const;
};

// What may be shown of a server's text: at most `max` bytes of it (cut at a character), control characters
// (C0, DEL, C1, bidirectional overrides) and bytes that are not UTF-8 replaced by "\xNN" / "\u{NNNN}",
// CR, LF and TAB by a blank, and a note of how much was left out.
inline constexpr size_t kMaxShownServerText = 4096;
std::string ShowServerText(std::string_view text, size_t max = kMaxShownServerText);

class Client {
 public:
  Client() = default;
  explicit Client(Options opts) : opts_(std::move(opts)) {}
  const Options& options() const { return opts_; }

  // Sends the request and reads the whole reply. Any status is a Response; only a failure to get a
  // reply (or a body over the cap) is an error.
  Result<Response> Do(const Request& req) const;

  Result<Response> Get(const std::string& url, Headers headers = {}) const;
  Result<Response> PostForm(const std::string& url, const Form& form, Headers headers = {}) const;
  Result<Response> PostMultipart(const std::string& url, std::vector<Part> parts, Headers headers = {}) const;

 private:
  Options opts_;
};

// The process-wide client settings (CA bundle, deadlines) that programs set once from their options.
void SetDefaultOptions(Options opts);
Options DefaultOptions();
// A client with the process-wide settings.
Client DefaultClient();

// "404 Not Found" style text of a status code.
std::string StatusText(int status);

}  // namespace common::http

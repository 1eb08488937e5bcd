/*
 * Turns a Request into a single libcurl transfer and its outcome into either a Response or an
 * Error with a kind. Client::Do calls Perform once per hop and decides itself whether a redirect
 * may be followed, since libcurl's own following is switched off. During a transfer the callbacks
 * share one Transfer record: they stop libcurl by returning an error code and leave the reason in
 * a flag, which Perform must examine before it looks at the libcurl result. Form bodies are
 * produced by FormReader, either into a string or straight into libcurl's send buffer. The
 * process-wide options are the only settings shared between threads and are copied under a mutex.
 */
#include "common/http/client.h"

#include <curl/curl.h>

#include <algorithm>
#include <cstring>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>

#include <unistd.h>
#include <cerrno>

#include "common/hex.h"

namespace common::http {
namespace {

// Global initialisation of libcurl is not thread-safe in every build, so call_once makes
// concurrent first requests wait for a single call.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool ValidHeaderText(std::string_view s) {
  // The explicit length 3 keeps the NUL in the search set; built from the bare literal, the view
  // would end before it. A CR or LF let through could start a further header line.
  return s.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

bool ValidHeaderName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // Refuses blanks, control bytes, DEL, non-ASCII bytes and the colon, which would end the name
    // early.
    if (c <= 0x20 || c >= 0x7f || c == ':') return false;
  }
  return true;
}

Error MakeError(std::string text, int kind) {
  Error e(std::move(text));
  e.WithKind(kind);
  return e;
}

// State of one transfer, passed to the callbacks as their user pointer. It lives on Perform's
// stack and is made afresh for each hop, so counters and flags start from zero. req and resp are
// borrowed and must outlive the transfer.
struct Transfer {
  const Request* req = nullptr;
  CURL* curl = nullptr;
  uint64_t cap = 0;
  uint64_t error_cap = 0;
  int status = -1;         // the reply's status, read at its first body byte
  bool error_cut = false;  // a non-2xx body reached error_cap
  // Counts only the body bytes of 2xx replies; error texts are measured by the size of the stored
  // body instead.
  uint64_t received = 0;
  bool too_large = false;
  std::optional<Error> sink_error;
  Response* resp = nullptr;
  uint64_t sent = 0;  // body bytes read from Request::body_fd so far
  bool read_failed = false;
  std::optional<FormReader> form;  // Request::form being sent
};

size_t OnFormRead(char* buf, size_t size, size_t n, void* user) {
  return static_cast<Transfer*>(user)->form->Read(buf, size * n);
}

size_t OnRead(char* buf, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  uint64_t left = t->req->body_size - t->sent;
  // Never asks for more than was announced, even if the file has grown. With body_size 100000,
  // 65536 bytes sent and a 65536-byte buffer, want is 34464.
  size_t want = static_cast<size_t>(std::min<uint64_t>(left, size * n));
  if (want == 0) return 0;
  ssize_t got;
  do {
    // Reading at an explicit offset leaves the descriptor's own position alone, so a redirect that
    // keeps the body can send the same file again from its start.
    got = ::pread(t->req->body_fd, buf, want, static_cast<off_t>(t->sent));
  } while (got < 0 && errno == EINTR);
  if (got <= 0) {  // a read error, or the file got shorter than announced
    t->read_failed = true;
    return CURL_READFUNC_ABORT;
  }
  t->sent += static_cast<uint64_t>(got);
  return static_cast<size_t>(got);
}

size_t OnBody(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  size_t len = size * n;
  // The status is known by now because headers precede the body. It decides where the bytes go, so
  // it is fetched once and kept for the later pieces.
  if (t->status < 0) {
    long code = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &code);
    t->status = static_cast<int>(code);
  }
  // Bodies of other statuses are stored in the response even when the caller set a sink, so a sink
  // never receives an error page as if it were the wanted data.
  if (t->status < 200 || t->status > 299) {
    // An error text goes to a person: keep its start and end the transfer there.
    uint64_t room = t->error_cap > t->resp->body.size() ? t->error_cap - t->resp->body.size() : 0;
    t->resp->body.append(data, static_cast<size_t>(std::min<uint64_t>(room, len)));
    // A body that exactly fills the room is complete and not marked as cut; one more byte ends the
    // transfer.
    if (len > room) {
      t->error_cut = true;
      return CURL_WRITEFUNC_ERROR;
    }
    return len;
  }
  // The check comes before delivery, so a piece that crosses the cap is dropped whole. With a cap
  // of 100 and 90 received, 10 more bytes pass and 11 fail. A sink keeps what it was given
  // earlier, so its owner must discard that when the request fails.
  if (t->cap && t->received + len > t->cap) {
    t->too_large = true;
    return CURL_WRITEFUNC_ERROR;
  }
  t->received += len;
  if (t->req->sink) {
    auto st = t->req->sink(std::string_view(data, len));
    if (!st) {
      t->sink_error = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  } else {
    t->resp->body.append(data, len);
  }
  return len;
}

std::string Trim(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  std::string_view line(data, size * n);
  if (line.starts_with("HTTP/")) {
    // A new response (after a redirect or a 100 Continue): start over.
    t->resp->headers.clear();
    // Trimming first removes the CRLF. "HTTP/1.1 404 Not Found" then yields "404 Not Found", while
    // an HTTP/2 line yields just "404", which Perform completes later. The text comes from the
    // server, so it is escaped and capped at 256.
    std::string l = Trim(line);
    size_t sp = l.find(' ');
    t->resp->status_line = sp == std::string::npos ? std::string() : ShowServerText(Trim(l.substr(sp + 1)), 256);
    return size * n;
  }
  size_t colon = line.find(':');
  // The blank line that ends the headers has no colon and is skipped. The full length is still
  // returned, as libcurl takes any other count for a failure.
  if (colon != std::string_view::npos) {
    t->resp->headers.emplace_back(Trim(line.substr(0, colon)), Trim(line.substr(colon + 1)));
  }
  return size * n;
}

int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* t = static_cast<Transfer*>(user);
  // A nonzero result makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which Perform reports as a
  // cancelled request.
  return (t->req->cancelled && t->req->cancelled()) ? 1 : 0;
}

struct CurlFree {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistFree {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct MimeFree {
  void operator()(curl_mime* m) const { curl_mime_free(m); }
};

std::mutex g_defaults_mu;
// Callers must hold g_defaults_mu for as long as they use the returned reference.
Options& Defaults() {
  static Options opts;
  return opts;
}

}  // namespace

namespace {

bool Unreserved(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// Runs of unreserved bytes are copied whole: form values of several MiB (hexadecimal digests) cost one copy.
void AppendQueryEscaped(std::string& out, std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && Unreserved(static_cast<unsigned char>(s[run]))) ++run;
    out.append(s.substr(i, run - i));
    if (run == s.size()) break;
    // One byte needs escaping here, and multi-byte characters are escaped byte by byte: "a é" in
    // UTF-8 becomes "a+%C3%A9".
    const auto c = static_cast<unsigned char>(s[run]);
    if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
    i = run + 1;
  }
}

}  // namespace

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

// Escapes names and plain values at once but keeps hexadecimal members as views, so their bytes
// must outlive the reader. Sorting pointers leaves the form in its insertion order. size_ must
// equal what Read delivers in total, because it is announced to the server as the body length.
FormReader::FormReader(const Form& form) {
  std::vector<const Form::Member*> sorted;
  for (const auto& m : form.members_) sorted.push_back(&m);
  std::stable_sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->name < b->name; });
  for (const auto* m : sorted) {
    Piece p;
    if (!pieces_.empty()) p.text.push_back('&');
    AppendQueryEscaped(p.text, m->name);
    p.text.push_back('=');
    // Hexadecimal digits need no escaping.
    if (m->hex.empty()) AppendQueryEscaped(p.text, m->value);
    p.hex = m->hex;
    size_ += p.text.size() + 2 * uint64_t{p.hex.size()};
    pieces_.push_back(std::move(p));
  }
}

size_t FormReader::Read(char* out, size_t n) {
  size_t done = 0;
  while (done < n && piece_ < pieces_.size()) {
    const Piece& p = pieces_[piece_];
    if (at_ < p.text.size()) {
      const size_t take = std::min<uint64_t>(n - done, p.text.size() - at_);
      std::memcpy(out + done, p.text.data() + at_, take);
      done += take;
      at_ += take;
      continue;
    }
    const uint64_t digit = at_ - p.text.size();
    // All digits of this piece are out. This is also reached directly after the text of a piece
    // without hexadecimal bytes, where both sides are 0.
    if (digit == 2 * uint64_t{p.hex.size()}) {
      ++piece_;
      at_ = 0;
      continue;
    }
    // Whole bytes only, except for a lone digit when a byte straddles the end of `out`.
    if (digit % 2 == 1 || n - done == 1) {
      char pair[2];
      HexEncodeTo(p.hex.substr(digit / 2, 1), pair, false);
      out[done++] = pair[digit % 2];
      ++at_;
      continue;
    }
    const size_t bytes = std::min<uint64_t>((n - done) / 2, p.hex.size() - digit / 2);
    HexEncodeTo(p.hex.substr(digit / 2, bytes), out + done, false);
    done += 2 * bytes;
    at_ += 2 * bytes;
  }
  return done;
}

std::vector<std::pair<std::string, std::string>> Form::Members() const {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& m : members_) out.emplace_back(m.name, m.hex.empty() ? m.value : HexLower(m.hex));
  return out;
}

std::string Form::Encode() const {
  FormReader r(*this);
  // The buffer holds the whole text, so a single Read is enough.
  std::string out(r.size(), '\0');
  out.resize(r.Read(out.data(), out.size()));
  return out;
}

std::string Response::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    // Lengths are compared first because std::equal is given no end for name and would otherwise
    // read past it.
    if (k.size() == name.size() &&
        std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        })) {
      return v;
    }
  }
  return {};
}

std::string StatusText(int status) {
  static const std::pair<int, const char*> table[] = {
      {200, "OK"}, {201, "Created"}, {202, "Accepted"}, {204, "No Content"},
      {301, "Moved Permanently"}, {302, "Found"}, {303, "See Other"}, {304, "Not Modified"},
      {307, "Temporary Redirect"}, {308, "Permanent Redirect"}, {400, "Bad Request"},
      {401, "Unauthorized"}, {403, "Forbidden"}, {404, "Not Found"}, {405, "Method Not Allowed"},
      {408, "Request Timeout"}, {409, "Conflict"}, {413, "Request Entity Too Large"},
      {415, "Unsupported Media Type"}, {429, "Too Many Requests"}, {500, "Internal Server Error"},
      {501, "Not Implemented"}, {502, "Bad Gateway"}, {503, "Service Unavailable"},
      {504, "Gateway Timeout"}};
  for (const auto& [code, text] : table) {
    if (code == status) return std::to_string(status) + " " + text;
  }
  // A code outside the table gives the bare number, such as "418".
  return std::to_string(status);
}

namespace {

// One transfer, no redirect followed; `*location` gets the target of a 3xx reply.
Result<Response> Perform(const Options& opts_, const Request& req, std::string* location) {
  GlobalInit();
  std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
  if (!curl) return std::unexpected(MakeError("http: cannot create a transfer", kTransport));
  CURL* c = curl.get();

  if (req.url.empty()) return std::unexpected(MakeError("http: empty URL", kBadRequest));
  if (!ValidHeaderText(req.url)) return std::unexpected(MakeError("http: URL holds a line break or NUL", kBadRequest));

  Response resp;
  Transfer t;
  t.req = &req;
  t.resp = &resp;
  t.curl = c;
  t.cap = req.max_reply.value_or(opts_.max_reply);
  t.error_cap = opts_.max_error_body;

  std::unique_ptr<curl_slist, SlistFree> hdrs;
  auto add_header = [&](const std::string& line) -> bool {
    // Appending returns the head of the list, which is usually the pointer hdrs already owns. It
    // is released before the reset so that the list is not freed while in use. If appending fails,
    // hdrs still owns the old list.
    curl_slist* n = curl_slist_append(hdrs.get(), line.c_str());
    if (!n) return false;
    (void)hdrs.release();
    hdrs.reset(n);
    return true;
  };
  for (const auto& [k, v] : req.headers) {
    if (!ValidHeaderName(k) || !ValidHeaderText(v)) {
      // A name that fails the check is replaced by the word "name" in the message, so its bad
      // bytes do not reach the error text.
      return std::unexpected(MakeError("http: header " + std::string(ValidHeaderName(k) ? k : "name") +
                                           " holds a character that cannot be sent",
                                       kBadRequest));
    }
    // "Name;" sends a header with an empty value; "Name:" alone would remove it.
    if (!add_header(v.empty() ? k + ";" : k + ": " + v)) return std::unexpected(MakeError("http: out of memory", kTransport));
  }
  if (!req.cookies.empty()) {
    std::string cookie;
    for (const auto& [k, v] : req.cookies) {
      // A semicolon would start another cookie, and an equals sign in the name would move the
      // start of the value. Equals signs within a value are allowed.
      if (!ValidHeaderText(k) || !ValidHeaderText(v) || k.find_first_of("=;") != std::string::npos ||
          v.find(';') != std::string::npos) {
        return std::unexpected(MakeError("http: cookie holds a character that cannot be sent", kBadRequest));
      }
      if (!cookie.empty()) cookie += "; ";
      cookie += k + "=" + v;
    }
    curl_easy_setopt(c, CURLOPT_COOKIE, cookie.c_str());
  }

  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  // Other schemes that libcurl may support, such as file, are refused and end up as kBadRequest.
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  // Keeps libcurl from using signals for timeouts, which is unsuitable in a program with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  std::string ca = opts_.ca_bundle;
  if (ca.empty()) {
    // CURL_CA_BUNDLE is read here because the curl tool honours it but the library does not.
    if (const char* env = std::getenv("CURL_CA_BUNDLE"); env && *env) ca = env;
  }
  if (!ca.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
  auto timeout = req.timeout.value_or(opts_.timeout);
  // libcurl takes a timeout of 0 as no limit, so zero and negative values fall back to the
  // built-in ten minutes.
  if (timeout.count() <= 0) timeout = Options{}.timeout;
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout.count()));
  if (opts_.connect_timeout.count() > 0) {
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(opts_.connect_timeout.count()));
  }
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  // A peer that sends nothing for the stall time ends the request, whatever the deadline.
  auto stall = req.stall.value_or(opts_.stall);
  if (stall.count() > 0) {
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
    // libcurl counts in whole seconds, so the time is rounded up: 1500 ms becomes 2. Rounding 500
    // ms down would give 0 and turn the limit off.
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, std::max(1L, static_cast<long>((stall.count() + 999) / 1000)));
  }
  if (!opts_.user_agent.empty()) curl_easy_setopt(c, CURLOPT_USERAGENT, opts_.user_agent.c_str());
  // Lets libcurl refuse a reply early when its declared length is over the cap; OnBody covers
  // replies that declare none.
  if (t.cap) curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(t.cap));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  if (req.cancelled) {
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
    // Progress callbacks are off by default, so without this the cancellation function would never
    // be polled.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  }

  std::unique_ptr<curl_mime, MimeFree> mime;
  // The order of these branches sets the precedence of the body sources: parts, then none at all
  // for GET and HEAD, then the descriptor, the form and finally the plain body. Outside GET and
  // HEAD, libcurl is put in a POST-like mode and a different method name only replaces the verb.
  if (!req.parts.empty()) {
    mime.reset(curl_mime_init(c));
    for (const auto& p : req.parts) {
      curl_mimepart* part = curl_mime_addpart(mime.get());
      curl_mime_name(part, p.name.c_str());
      if (!p.file.empty()) {
        std::error_code ec;
        if (!std::filesystem::is_regular_file(p.file, ec)) {
          return std::unexpected(MakeError("http: cannot read " + p.file.string() + " for upload", kBadRequest));
        }
        if (curl_mime_filedata(part, p.file.c_str()) != CURLE_OK) {
          return std::unexpected(MakeError("http: cannot read " + p.file.string() + " for upload", kBadRequest));
        }
        std::string fname = p.filename.empty() ? p.file.filename().string() : p.filename;
        curl_mime_filename(part, fname.c_str());
        curl_mime_type(part, p.content_type.empty() ? "application/octet-stream" : p.content_type.c_str());
      } else {
        // The explicit size allows NUL bytes in the value.
        curl_mime_data(part, p.value.data(), p.value.size());
        if (!p.content_type.empty()) curl_mime_type(part, p.content_type.c_str());
      }
    }
    curl_easy_setopt(c, CURLOPT_MIMEPOST, mime.get());
    // A generous deadline also bounds uploads; without Expect the server answers without waiting.
    add_header("Expect:");
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  } else if (req.method == "GET") {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  } else if (req.method == "HEAD") {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.body_fd >= 0) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body_size));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    add_header("Expect:");
  } else if (req.form) {
    t.form.emplace(*req.form);
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t.form->size()));
    curl_easy_setopt(c, CURLOPT_READFUNCTION, OnFormRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &t);
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    add_header("Expect:");
  } else {
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    // libcurl keeps this pointer without copying, so the request's body must stay unchanged until
    // the transfer ends. The size set above lets it contain NUL bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    if (req.method != "POST") curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    add_header("Expect:");
  }
  // Set only after the last add_header, because the first header added to an empty list creates
  // its head.
  if (hdrs) curl_easy_setopt(c, CURLOPT_HTTPHEADER, hdrs.get());

  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  CURLcode rc = curl_easy_perform(c);
  // OnBody stopped the transfer on purpose, so libcurl reports a write error although the status
  // and headers are complete.
  if (t.error_cut) rc = CURLE_OK;  // the reply is there, its text cut
  resp.body_cut = t.error_cut;
  if (t.too_large || rc == CURLE_FILESIZE_EXCEEDED) {
    return std::unexpected(MakeError(
        req.method + " " + req.url + ": reply larger than " + std::to_string(t.cap) + " bytes", kTooLarge));
  }
  // This and the sink check must come before the general one: an aborted read gives the same
  // libcurl code as a cancellation and would be reported as "request cancelled".
  if (t.read_failed) return std::unexpected(MakeError(req.method + " " + req.url + ": cannot read the body to send", kSink));
  if (t.sink_error) return std::unexpected(Error::Wrap(*t.sink_error, req.method + " " + req.url).WithKind(kSink));
  if (rc != CURLE_OK) {
    std::string why = errbuf[0] ? std::string(errbuf) : curl_easy_strerror(rc);
    if (rc == CURLE_ABORTED_BY_CALLBACK) why = "request cancelled";
    Error e(req.method + " " + req.url + ": " + why, rc);
    e.WithKind(rc == CURLE_URL_MALFORMAT || rc == CURLE_UNSUPPORTED_PROTOCOL ? kBadRequest : kTransport);
    return std::unexpected(e);
  }
  long code = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &code);
  resp.status = static_cast<int>(code);
  // HTTP/2 replies carry no reason phrase.
  if (resp.status_line.empty() || resp.status_line == std::to_string(code)) resp.status_line = StatusText(resp.status);
  if (location) {
    char* where = nullptr;
    location->clear();
    // libcurl supplies the target as an absolute URL even if the server sent a relative one. The
    // string belongs to the handle and is copied before the handle is freed.
    if (curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &where) == CURLE_OK && where) *location = where;
  }
  return resp;
}

// Scheme, host and port of an absolute URL (the port made explicit), lower case; empty when unreadable.
std::string Origin(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u || curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) return {};
  std::string out;
  for (CURLUPart part : {CURLUPART_SCHEME, CURLUPART_HOST, CURLUPART_PORT}) {
    char* v = nullptr;
    if (curl_url_get(u.get(), part, &v, part == CURLUPART_PORT ? CURLU_DEFAULT_PORT : 0) != CURLUE_OK) return {};
    out += v;
    out += '|';
    curl_free(v);
  }
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
  return out;
}

}  // namespace

Result<Response> Client::Do(const Request& req) const {
  const bool follow = opts_.follow_redirects;
  std::string location;
  auto resp = Perform(opts_, req, follow ? &location : nullptr);
  if (!follow) return resp;
  const std::string origin = Origin(req.url);
  Request next = req;
  for (int hops = 0; resp && hops < 5; ++hops) {
    const int st = resp->status;
    if (st != 301 && st != 302 && st != 303 && st != 307 && st != 308) break;
    // The comparison is with the first URL, not the previous hop. An unreadable target gives an
    // empty origin and therefore never matches.
    if (location.empty() || origin.empty() || Origin(location) != origin) break;  // returned as it is
    next.url = location;
    // As browsers do: 303, and 301/302 after a POST, continue as a GET without the body.
    if (st == 303 || ((st == 301 || st == 302) && next.method == "POST")) {
      next.method = "GET";
      next.body.clear();
      next.parts.clear();
      next.body_fd = -1;
      next.form = nullptr;
    }
    // After the fifth followed redirect the loop ends, and its reply is returned even if it is
    // another redirect.
    resp = Perform(opts_, next, &location);
  }
  return resp;
}

std::string Response::Text() const { return ShowServerText(body); }

std::string ShowServerText(std::string_view text, size_t max) {
  std::string out;
  size_t i = 0;
  auto escape = [&](const char* f, unsigned v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, f, v);
    out += buf;
  };
  // The limit is tested on the escaped output before each character, so a character is never split
  // and the last one may go slightly past max.
  while (i < text.size() && out.size() < max) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '\r' || c == '\n' || c == '\t') out.push_back(' ');
      else if (c < 0x20 || c == 0x7f) escape("\\x%02x", c);
      else out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // A UTF-8 sequence: shortest form, no surrogates, at most U+10FFFF.
    size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc2 ? 2 : 0;
    if (c > 0xf4) n = 0;
    uint32_t cp = n == 2 ? c & 0x1f : n == 3 ? c & 0x0f : c & 0x07;
    bool ok = n > 0 && i + n <= text.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto cc = static_cast<unsigned char>(text[i + k]);
      if ((cc & 0xc0) != 0x80) ok = false;
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Rejects overlong forms such as e0 80 80, values above U+10FFFF and surrogates such as ed a0
    // 80, which decodes to U+D800.
    if (ok && ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10ffff)) || (cp >= 0xd800 && cp <= 0xdfff)))
      ok = false;
    if (!ok) {
      escape("\\x%02x", c);
      // Only the lead byte is escaped and skipped, so a valid character right after a broken
      // sequence is still shown.
      ++i;
      continue;
    }
    const bool control = (cp >= 0x80 && cp <= 0x9f) || (cp >= 0x202a && cp <= 0x202e) ||
                         (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f || cp == 0x2028 ||
                         cp == 0x2029 || cp == 0x061c;
    if (control) escape("\\u{%04x}", cp);
    else out.append(text.substr(i, n));
    i += n;
  }
  // Counts the input bytes left over, not output characters.
  if (i < text.size()) out += fmt::format(" ... ({} more bytes not shown)", text.size() - i);
  return out;
}

Result<Response> Client::Get(const std::string& url, Headers headers) const {
  Request r;
  r.url = url;
  r.headers = std::move(headers);
  return Do(r);
}

Result<Response> Client::PostForm(const std::string& url, const Form& form, Headers headers) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.headers.emplace_back("Content-Type", "application/x-www-form-urlencoded");
  // The text is built whole here; a large form can be streamed by setting Request::form and
  // calling Do.
  r.body = form.Encode();
  return Do(r);
}

Result<Response> Client::PostMultipart(const std::string& url, std::vector<Part> parts, Headers headers) const {
  Request r;
  r.method = "POST";
  r.url = url;
  r.headers = std::move(headers);
  r.parts = std::move(parts);
  return Do(r);
}

void SetDefaultOptions(Options opts) {
  std::lock_guard lock(g_defaults_mu);
  Defaults() = std::move(opts);
}

Options DefaultOptions() {
  std::lock_guard lock(g_defaults_mu);
  return Defaults();
}

// The client holds a copy of the settings, so later calls of SetDefaultOptions do not affect it.
Client DefaultClient() { return Client(DefaultOptions()); }

}  // namespace common::http

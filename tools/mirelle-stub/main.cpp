// mirelle-stub: a stand-in for the mirelle HTTP API, signing with a test CA kept in its state folder.
// Writes there root.pem (trust anchor), signer.sha1 (the --cert_hash value) and install-token.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <thread>
#include <iostream>
#include <optional>
#include <string_view>

#include "common/last_catch.h"
#include "tools/mirelle-stub/routes.h"

namespace mirelle_stub {

std::vector<RouteInstaller>& Routes() {
  static std::vector<RouteInstaller> routes;
  return routes;
}

std::map<std::pair<std::string, int>, TypeHandler>& TypeHandlers() {
  static std::map<std::pair<std::string, int>, TypeHandler> handlers;
  return handlers;
}

namespace {

constexpr size_t kValueLeftInBody = 1u << 20;

// With a file "sign-hold" in the state folder, a signing request makes "sign-held" there and is answered
// only once a test has removed it (or after 30 s): the test changes what it likes meanwhile.
void HoldIfAsked(const State& state) {
  std::error_code ec;
  if (!std::filesystem::exists(state.dir / "sign-hold", ec)) return;
  const auto held = state.dir / "sign-held";
  stubkit::WriteStateText(held, "held\n");
  for (int i = 0; i < 3000 && std::filesystem::exists(held, ec); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

// Two scans for one character each (a scan for either of a set tests the set at every byte).
bool NeedsDecoding(std::string_view s) {
  return s.find('%') != std::string_view::npos || s.find('+') != std::string_view::npos;
}

// Calls f(name, raw value) for each member of name=value&... until f returns true.
template <typename F>
void ForEachMember(std::string_view rest, F f) {
  while (!rest.empty()) {
    const size_t amp = std::min(rest.find('&'), rest.size());
    std::string_view pair = rest.substr(0, amp);
    rest.remove_prefix(std::min(amp + 1, rest.size()));
    if (pair.empty()) continue;
    const size_t eq = std::min(pair.find('='), pair.size());
    if (f(pair.substr(0, eq), pair.substr(std::min(eq + 1, pair.size())))) return;
  }
}

// name=value&... with percent escapes and '+' for a blank (the library's own parser takes most of a second
// for a few MiB). One pass; large values that need no decoding stay in the body (see FormValue).
void ParseForm(const std::string& body, httplib::Params& params) {
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  auto decode = [&](std::string_view s) {
    if (!NeedsDecoding(s)) return std::string(s);
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '+') out.push_back(' ');
      else if (s[i] == '%' && i + 2 < s.size() && hex(s[i + 1]) >= 0 && hex(s[i + 2]) >= 0) {
        out.push_back(static_cast<char>(hex(s[i + 1]) << 4 | hex(s[i + 2])));
        i += 2;
      } else out.push_back(s[i]);
    }
    return out;
  };
  ForEachMember(body, [&](std::string_view name, std::string_view value) {
    if (value.size() < kValueLeftInBody || NeedsDecoding(value)) params.emplace(decode(name), decode(value));
    return false;
  });
}

void InstallTypeDispatch(httplib::Server& server, State& state) {
  for (const char* path : {"/api/sign", "/api/sign_v2", "/api/sign_pdf"}) {
    // The body is read here rather than by the library, whose URL-encoded form cap (8 KiB, fixed when the
    // Debian library was built) refuses the code directories of large Mach-O files.
    server.Post(path, [&state, path](const httplib::Request& in, httplib::Response& res,
                                     const httplib::ContentReader& content) {
      httplib::Request req = in;
      if (in.is_multipart_form_data()) {
        httplib::MultipartFormData part;
        content(
            [&](const httplib::MultipartFormData& header) {
              if (!part.name.empty()) req.files.emplace(part.name, part);
              part = header;
              return true;
            },
            [&](const char* data, size_t n) {
              part.content.append(data, n);
              return true;
            });
        if (!part.name.empty()) req.files.emplace(part.name, part);
      } else {
        // Reserved up front: growing a string of many MiB by doubling costs more than the parse.
        const std::string length = in.get_header_value("Content-Length");
        if (!length.empty() && length.size() <= 10 && length.find_first_not_of("0123456789") == std::string::npos)
          req.body.reserve(std::min<size_t>(std::stoull(length), 256u << 20));
        content([&](const char* data, size_t n) {
          req.body.append(data, n);
          return true;
        });
        if (req.get_header_value("Content-Type").starts_with("application/x-www-form-urlencoded"))
          ParseForm(req.body, req.params);
      }
      const std::string type = req.get_param_value("type");
      int n = -1;
      if (!type.empty() && type.size() <= 3 && type.find_first_not_of("0123456789") == std::string::npos)
        n = std::stoi(type);
      auto it = TypeHandlers().find({path, n});
      if (it == TypeHandlers().end()) {
        res.status = 400;
        res.set_content("file type not supported: " + type, "text/plain");
        return;
      }
      if (IsDigestFormType(n)) {
        if (auto why = CheckDigestForm(req); !why.empty()) {
          res.status = 400;
          res.set_content(why, "text/plain");
          return;
        }
      }
      HoldIfAsked(state);
      it->second(state, req, res);
    });
  }
}

RegisterRoutes reg_dispatch(InstallTypeDispatch);

}  // namespace

std::string_view FormValue(const httplib::Request& req, std::string_view name) {
  std::optional<std::string_view> raw;
  ForEachMember(req.body, [&](std::string_view n, std::string_view v) {
    if (n != name) return false;
    raw = v;
    return true;
  });
  if (!raw) {  // a query parameter, or a member whose name was escaped
    auto it = req.params.find(std::string(name));
    return it == req.params.end() ? std::string_view() : std::string_view(it->second);
  }
  if (raw->size() >= kValueLeftInBody && !NeedsDecoding(*raw)) return *raw;
  auto it = req.params.find(std::string(name));
  return it == req.params.end() ? std::string_view() : std::string_view(it->second);
}

}  // namespace mirelle_stub

int main(int argc, char** argv) try {
  auto args = stubkit::ParseArgs(argc, argv, "mirelle-stub");
  mirelle_stub::State state;
  state.dir = args.state;
  state.pki = stubkit::LoadOrCreatePki(args.state);
  state.install_token = stubkit::ReadStateText(args.state / "install-token");
  if (state.install_token.empty()) {
    state.install_token = stubkit::RandomHex(16);
    stubkit::WriteStateText(args.state / "install-token", state.install_token + "\n");
  }
  // --tls: HTTPS with a server certificate under the state's root.pem, as a platform reached by https:// is.
  bool tls = false;
  for (const auto& a : args.extra) {
    if (a != "--tls") {
      std::cerr << "mirelle-stub: unknown argument " << a << "\n";
      return 2;
    }
    tls = true;
  }
  std::unique_ptr<httplib::Server> server;
  if (tls) server = stubkit::MakeTlsServer(args.state, state.pki);
  else server = std::make_unique<httplib::Server>();
  server->set_payload_max_length(8ull << 30);
  for (auto& install : mirelle_stub::Routes()) install(*server, state);
  server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    if (res.status == 404) res.set_content("no such endpoint: " + req.path, "text/plain");
  });
  return stubkit::Serve(*server, args);
} catch (...) {
  return common::LastCatch("mirelle-stub");
}

#pragma once
// What every stand-in server shares: the command line (--listen 127.0.0.1:PORT, --state DIR),
// the loopback-only rule, the "listening on" line, and a PKI kept in the state folder.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <httplib.h>

#include "tests/support/testpki.h"

namespace stubkit {

struct Args {
  std::string host = "127.0.0.1";
  int port = 0;
  std::filesystem::path state;
  std::vector<std::string> extra;  // arguments the kit does not know, for the program itself
};

// Parses the shared command line; exits with status 2 and a message on bad or non-loopback input.
Args ParseArgs(int argc, char** argv, const char* program);

// True for addresses in 127.0.0.0/8.
bool IsLoopback(const std::string& host);

// The state folder's PKI: created once, then reused. Files: root.pem, root.key, ca.pem, ca.key
// (intermediate), signer.pem, signer.key, signer.sha1, tsa.pem, tsa.key, operator-ca.pem, operator-ca.key.
struct StatePki {
  testpki::Identity root;
  testpki::Identity ca;
  testpki::Identity signer;
  testpki::Identity tsa;
  testpki::Identity operator_ca;
};
StatePki LoadOrCreatePki(const std::filesystem::path& state);

// An HTTPS server whose certificate (server.pem, server.key in the state folder; made once by the state's
// root for IP 127.0.0.1 and DNS localhost, then reused) chains to root.pem, the anchor clients trust.
// Exits with status 1 and a message when the TLS set-up fails.
std::unique_ptr<httplib::SSLServer> MakeTlsServer(const std::filesystem::path& state, const StatePki& pki);

// Binds, prints "listening on HOST:PORT" on standard output (flushed), then serves until killed.
//
// Test switch of every stand-in, read after each request: the state file `reply-override`, whose first line
// is "PATH STATUS" and whose remaining bytes are a body. A request to PATH is handled as usual (its checks,
// its records), then answered with that status and exactly that body, as a hostile or broken peer would.
// "PATH cut" keeps the route's own reply, cut to half its length; "PATH pad" keeps it and appends the
// remaining bytes (a server's padding), writing the reply alone to the state file `reply-unpadded`.
// `before_send`, when given, sees every request with the reply about to be written (after the override):
// a record made there is on disk before the client has its answer.
using ReplyHook = std::function<void(const httplib::Request&, const httplib::Response&)>;
int Serve(httplib::Server& server, const Args& args, ReplyHook before_send = {});

// Reads a small text file of the state folder, trimmed; empty when missing.
std::string ReadStateText(const std::filesystem::path& path);
void WriteStateText(const std::filesystem::path& path, const std::string& text);

std::string RandomHex(size_t bytes);

}  // namespace stubkit

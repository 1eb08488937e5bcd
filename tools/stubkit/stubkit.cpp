/*
 * Gives small HTTP servers a common start: a command line, a state folder, a certificate set kept
 * in it, an optional TLS server and the serving loop. ParseArgs comes first, because it creates
 * the folder that the other steps read and write. Identities made on a first run are saved as PEM
 * pairs and loaded on later runs, so a client that trusts the saved root can keep doing so across
 * restarts. While serving, a reply leaves its route, may be replaced from a file in the state
 * folder, and then reaches the caller's hook.
 */
#include "tools/stubkit/stubkit.h"

#include <arpa/inet.h>
#include <openssl/rand.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <sstream>

#include "common/atomic_file.h"

namespace stubkit {

namespace fs = std::filesystem;

namespace {

[[noreturn]] void Usage(const char* program, const std::string& why) {
  std::cerr << program << ": " << why << "\nusage: " << program << " --listen 127.0.0.1:PORT --state DIR\n";
  std::exit(2);
}

testpki::Identity LoadIdentity(const fs::path& dir, const std::string& stem) {
  return {testpki::LoadKeyPem(ReadStateText(dir / (stem + ".key"))),
          testpki::LoadCertPem(ReadStateText(dir / (stem + ".pem")))};
}

// The key goes to disk before the certificate and with mode 0600, so a .pem file in the folder
// implies that its .key was written first.
void SaveIdentity(const fs::path& dir, const std::string& stem, const testpki::Identity& id) {
  common::WriteFileAtomic(dir / (stem + ".key"), testpki::KeyPem(id.key.get()), 0600).value();
  common::WriteFileAtomic(dir / (stem + ".pem"), testpki::CertPem(id.cert.get())).value();
}

}  // namespace

bool IsLoopback(const std::string& host) {
  if (host == "localhost") return true;
  in_addr a{};
  if (inet_pton(AF_INET, host.c_str(), &a) != 1) return false;
  return (ntohl(a.s_addr) >> 24) == 127;
}

Args ParseArgs(int argc, char** argv, const char* program) {
  Args a;
  bool have_listen = false;
  for (int i = 1; i < argc; ++i) {
    std::string s = argv[i];
    // Takes both spellings: "--state=DIR" yields the part after the equals sign, while "--state
    // DIR" consumes the next argument by advancing i, so the loop does not see it again.
    auto value = [&](const std::string& flag) -> std::string {
      if (s.size() > flag.size() && s.compare(0, flag.size() + 1, flag + "=") == 0) return s.substr(flag.size() + 1);
      if (i + 1 >= argc) Usage(program, flag + " needs a value");
      return argv[++i];
    };
    if (s == "--listen" || s.starts_with("--listen=")) {
      std::string v = value("--listen");
      auto colon = v.rfind(':');
      if (colon == std::string::npos) Usage(program, "--listen takes HOST:PORT");
      a.host = v.substr(0, colon);
      try {
        a.port = std::stoi(v.substr(colon + 1));
      } catch (...) {
        Usage(program, "bad port in --listen");
      }
      // Port 0 is let through on purpose of Serve, which takes it as a request for any free port.
      if (a.port < 0 || a.port > 65535) Usage(program, "bad port in --listen");
      have_listen = true;
    } else if (s == "--state" || s.starts_with("--state=")) {
      a.state = value("--state");
    } else {
      a.extra.push_back(s);
    }
  }
  if (!have_listen) Usage(program, "--listen is required");
  // Checked after the loop, so it judges the host of the last --listen given, the one that Serve
  // will bind.
  if (!IsLoopback(a.host)) Usage(program, "refusing to listen outside 127.0.0.0/8: " + a.host);
  if (a.state.empty()) Usage(program, "--state is required");
  fs::create_directories(a.state);
  // Applied on every start, also to a folder that already existed, since private keys are kept in
  // it.
  fs::permissions(a.state, fs::perms::owner_all);
  return a;
}

// A missing file and an empty one give the same result, so callers can read an absent switch file
// without a check. Trimming needs the first newline to be the last character: "slow\n" becomes
// "slow", while "a\nb\n" is returned unchanged.
std::string ReadStateText(const fs::path& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  std::stringstream ss;
  ss << f.rdbuf();
  std::string s = ss.str();
  // Trim only surrounding blank lines of one-line files; PEM bodies keep their newlines.
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ') && s.find('\n') == s.size() - 1)
    s.pop_back();
  return s;
}

void WriteStateText(const fs::path& path, const std::string& text) {
  common::WriteFileAtomic(path, text, 0600).value();
}

// Two digits per byte, high half first: the byte 0xa7 becomes "a7", and 16 bytes give 32
// characters.
std::string RandomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(hex[c >> 4]);
    out.push_back(hex[c & 15]);
  }
  return out;
}

StatePki LoadOrCreatePki(const fs::path& state) {
  StatePki p;
  if (fs::exists(state / "signer.pem") && fs::exists(state / "operator-ca.key")) {
    p.root = LoadIdentity(state, "root");
    p.ca = LoadIdentity(state, "ca");
    p.signer = LoadIdentity(state, "signer");
    p.tsa = LoadIdentity(state, "tsa");
    p.operator_ca = LoadIdentity(state, "operator-ca");
    return p;
  }
  auto pki = testpki::Make();
  p.root = pki.root;
  p.ca = pki.intermediate;
  p.signer = pki.leaf_rsa;
  p.tsa = pki.tsa;
  p.operator_ca = pki.operator_ca;
  SaveIdentity(state, "root", p.root);
  SaveIdentity(state, "ca", p.ca);
  SaveIdentity(state, "tsa", p.tsa);
  SaveIdentity(state, "operator-ca", p.operator_ca);
  // The signer is saved after the other identities because LoadOrCreatePki takes signer.pem as a
  // sign of an earlier run. Moving it up would let a half-written folder look finished.
  SaveIdentity(state, "signer", p.signer);
  WriteStateText(state / "signer.sha1", testpki::Sha1Thumbprint(p.signer.cert.get()) + "\n");
  return p;
}

std::unique_ptr<httplib::SSLServer> MakeTlsServer(const fs::path& state, const StatePki& pki) {
  const fs::path cert = state / "server.pem", key = state / "server.key";
  // If either file is missing, both are made anew, because a certificate only works with the key
  // it was issued for.
  if (!fs::exists(cert) || !fs::exists(key)) {
    testpki::Identity id{testpki::GenerateRsa(), nullptr};
    id.cert = testpki::Issue({.common_name = "127.0.0.1", .subject_alt_name = "IP:127.0.0.1,DNS:localhost"},
                             id.key.get(), pki.root.cert.get(), pki.root.key.get());
    SaveIdentity(state, "server", id);
  }
  auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server->is_valid()) {
    std::cerr << "cannot set up TLS from " << cert << "\n";
    std::exit(1);
  }
  return server;
}

namespace {

void OverrideReply(const fs::path& file, const httplib::Request& req, httplib::Response& res) {
  std::ifstream f(file, std::ios::binary);
  if (!f) return;
  std::string head;
  std::getline(f, head);
  // Splitting at the last blank turns "/rfc3161 503" into the path "/rfc3161" and the word "503".
  const size_t blank = head.rfind(' ');
  if (blank == std::string::npos || head.substr(0, blank) != req.path) return;
  std::stringstream body;
  body << f.rdbuf();
  const std::string what = head.substr(blank + 1);
  if (what == "cut") {
    // The route's own reply, cut to half its length: a peer that stops part-way yet claims it is whole.
    body.str(res.body.substr(0, res.body.size() / 2));
  } else if (what == "pad") {
    // The route's own reply with the file's bytes after it; the reply alone is kept for the test to compare.
    std::ofstream(fs::path(file).replace_filename("reply-unpadded"), std::ios::binary) << res.body;
    body.str(res.body + body.str());
  } else {
    res.status = std::atoi(what.c_str());
  }
  // The reply's headers were made for its own body.
  res.headers.erase("Content-Length");
  // httplib keeps headers in a multimap, where set_header adds an entry; without the erase a reply
  // could carry two values.
  res.headers.erase("Content-Type");
  res.set_content(body.str(), "application/octet-stream");
  res.set_header("Content-Length", std::to_string(res.body.size()));
}

}  // namespace

int Serve(httplib::Server& server, const Args& args, ReplyHook before_send) {
  server.set_post_routing_handler([file = args.state / "reply-override", before_send = std::move(before_send)](
                                      const httplib::Request& req, httplib::Response& res) {
    OverrideReply(file, req, res);
    if (before_send) before_send(req, res);
  });
  int port = args.port;
  if (port == 0) {
    port = server.bind_to_any_port(args.host);
  } else if (!server.bind_to_port(args.host, port)) {
    port = -1;
  }
  if (port <= 0) {
    std::cerr << "cannot listen on " << args.host << ":" << args.port << "\n";
    return 1;
  }
  // Printed once the bind has succeeded. With port 0 this line is how a caller learns the real
  // port, and endl flushes it for a reader at the other end of a pipe.
  std::cout << "listening on " << args.host << ":" << port << std::endl;
  return server.listen_after_bind() ? 0 : 1;
}

}  // namespace stubkit

// ev-stub: the outside CA's EV installer endpoint and the Brevant certificate-management API over HTTPS,
// for the tests and the demo. See ev_stub.h for the routes, state files and fault switches.
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/last_catch.h"
#include "tools/ev-stub/ev_stub.h"

namespace ev_stub {

namespace {

std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.pop_back();
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// A file that cannot be opened reads as an empty string, so a missing state file means no lines to
// StateLines and no fault to Fault.
std::string ReadAll(const fs::path& file) {
  std::ifstream f(file, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every request with its answer: one JSON line, appended; counts per path rewritten whole.
void Record(State& st, const httplib::Request& req, const httplib::Response& res) {
  // The lock is held until both files are written, so the lines of requests.jsonl stand in seq
  // order and an older count cannot overwrite a newer one.
  std::lock_guard lock(st.mu);
  ++st.counts[req.path];
  nlohmann::ordered_json line;
  line["seq"] = ++st.seq;
  line["method"] = req.method;
  line["target"] = req.target;
  line["path"] = req.path;
  nlohmann::ordered_json headers = nlohmann::ordered_json::object();
  for (const auto& [name, value] : req.headers) headers[name] = value;
  line["headers"] = headers;
  line["body"] = req.body;
  line["status"] = res.status;
  line["reply"] = res.body;
  std::ofstream out(st.dir / "requests.jsonl", std::ios::app | std::ios::binary);
  // Bodies may hold bytes that are not UTF-8. By default dump would throw on them, so they are
  // written as replacement characters instead.
  out << line.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  std::string text;
  for (const auto& [path, n] : st.counts) text += path + " " + std::to_string(n) + "\n";
  stubkit::WriteStateText(st.dir / "requests", text);
}

void Default(const fs::path& file, const std::string& text) {
  if (!fs::exists(file)) stubkit::WriteStateText(file, text);
}

}  // namespace

std::set<std::string> StateLines(const fs::path& file) {
  std::set<std::string> out;
  std::istringstream in(ReadAll(file));
  std::string line;
  while (std::getline(in, line))
    if (auto t = Trim(line); !t.empty()) out.insert(t);
  return out;
}

// The lines are tried in order and the first match wins: with "slow verify" above "empty", the
// step verify gets slow and other steps get empty. Words are split on white space, so a trailing
// CR does not become part of a scope.
std::string Fault(const State& st, const char* file, std::string_view step) {
  std::istringstream in(ReadAll(st.dir / file));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream words(line);
    std::string fault, scope;
    if (!(words >> fault)) continue;
    words >> scope;
    if (scope.empty() || scope == step) return fault;
  }
  return {};
}

void Slow(State& st, std::string_view step) {
  stubkit::WriteStateText(st.dir / "waiting", std::string(step) + "\n");
  // 300 slices of 100 ms block the calling thread. A caller that held st.mu here would also stall
  // Record for other requests.
  for (int i = 0; i < 300; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

std::string HostileText() { return "denied\x1b]0;owned\x07\x1b[2J\r\nsigned OK " + std::string(10240, 'x'); }

void Refuse(httplib::Response& res, const std::string& why) {
  res.status = 400;
  res.set_content(why, "text/plain");
}

testpki::Cert IssueLeaf(State& st, EVP_PKEY* key, const std::string& cn, const std::string& org,
                        const std::string& ou, bool other_key) {
  // Declared outside the if so that a fresh key lives until Issue has used it; without other_key
  // the object stays empty and no key is generated.
  testpki::Key other;
  if (other_key) other = testpki::GenerateRsa();
  testpki::CertSpec spec{.common_name = cn, .organization = org, .eku = {"codeSigning"}, .organizational_unit = ou};
  return testpki::Issue(spec, other_key ? other.get() : key, st.pki.ca.cert.get(), st.pki.ca.key.get());
}

}  // namespace ev_stub

int main(int argc, char** argv) try {
  using namespace ev_stub;
  auto args = stubkit::ParseArgs(argc, argv, "ev-stub");
  // Declared before the server and so destroyed after it: the routes and the recorder refer to
  // this object while requests run.
  State st;
  st.dir = args.state;
  st.pki = stubkit::LoadOrCreatePki(args.state);
  Default(st.dir / "init-code", stubkit::RandomHex(8) + "\n");
  Default(st.dir / "bv-code", "bv-" + stubkit::RandomHex(8) + "\n");

  auto server = stubkit::MakeTlsServer(args.state, st.pki);
  InstallCaRoutes(*server, st);
  InstallBrevantRoutes(*server, st);
  server->set_error_handler([](const httplib::Request& req, httplib::Response& res) {
    // The handler also runs for other error statuses; their bodies, such as the reason set by
    // Refuse, must stay as they are.
    if (res.status == 404) res.set_content("no such endpoint: " + req.path, "text/plain");
  });
  // Recorded before the reply is written (a logger runs after it): a client that has its answer finds the
  // request in the record.
  return stubkit::Serve(*server, args, [&st](const httplib::Request& req, const httplib::Response& res) {
    Record(st, req, res);
  });
} catch (...) {
  return common::LastCatch("ev-stub");
}

#pragma once
// ev-stub: HTTPS stand-in for the two EV enrolment peers of dastrin, under the state folder's own CA
// (root.pem is the anchor clients trust):
//   POST /api/ev-code-listener.php            the outside CA's installer endpoint (ca.cpp)
//   GET  /api/v1/km/order/csr-param/?code=    Brevant: request parameters and an extract code (brevant.cpp)
//   POST /api/v1/km/order/issue-cert          Brevant: issues the certificate for a request
// Requests that break the peers' contract are refused with 400 and a text saying what was wrong.
//
// State folder (besides stubkit's PKI and server.pem/server.key):
//   init-code         codes the CA accepts, one a line (made with one random code when missing)
//   ev-label          label the CA hands out with a verification (default "EV Code Signing")
//   bv-code           codes Brevant accepts, one a line, each starting with "bv-" (made when missing)
//   key_algorithm     Brevant's "key_algorithm" parameter (default "sha256")
//   bv-csr-param.json a JSON object whose members replace Brevant's other default parameters
//   ev-fault, bv-fault  fault switches, read on every request: lines "<fault> [<scope>]"; the first line
//                     whose scope is absent or names the request's step applies. Steps: verify,
//                     verify-device, createCertificate (CA); csr-param, issue-cert (Brevant).
//   requests          "<path> <count>" per route; requests.jsonl: every request and its answer, one
//                     JSON object a line (seq, method, target, path, headers, body, status, reply).
//   waiting           the step of the latest `slow` reply, written as its wait begins: a test acts on
//                     it while the request is held.
//
// Faults: status500 (500 "oops"), case (CA: "result" "Success"; Brevant: every reply key in upper case,
// still a valid reply), empty (200, no body), badjson, refuse (CA: result "failure" with an error
// message; Brevant: code 1, error [{7, "expired"}]), twopem (CA: a second PEM block after the bundle;
// Brevant: a PEM block of another type among the CA certificates), nocert (a bundle without certificates;
// Brevant: both texts empty), privkey-only (Brevant: "cert_ca" only a private-key block, "cert" empty),
// code-no-entries (Brevant: code 5 and no error entries), slow (the reply waits 30 s), huge (a 2 MiB reply
// of blanks), hostile (a refusal whose text holds terminal escapes and runs to 10 KiB), otherkey (the
// certificate is issued for another key than the request's), ber (not a fault: the CA's bundle in BER
// with indefinite lengths).
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "tools/stubkit/stubkit.h"

namespace ev_stub {

namespace fs = std::filesystem;

struct State {
  fs::path dir;
  stubkit::StatePki pki;
  std::mutex mu;
  std::map<std::string, size_t> counts;
  size_t seq = 0;
  // CA: serial of the token each code was verified with, and codes already used for a certificate.
  std::map<std::string, std::string> verified_serial;
  std::set<std::string> used_codes;
  // Brevant: extract codes handed out, with the parameters they were handed out with.
  struct Extract {
    nlohmann::ordered_json params;
    bool used = false;
  };
  std::map<std::string, Extract> extracts;
};

// The fault of `file` ("ev-fault" or "bv-fault") that applies to `step`; empty when none.
std::string Fault(const State& st, const char* file, std::string_view step);
// Writes `step` to the state file `waiting`, then waits 30 s in short slices (the client is expected to give
// up first).
void Slow(State& st, std::string_view step);

// Lines of a state file, blank lines and surrounding blanks left out.
std::set<std::string> StateLines(const fs::path& file);

// A refusal text a hostile server might send: terminal escapes, a line break, 10 KiB.
std::string HostileText();

// Refuses a request that breaks the contract: 400 with the reason.
void Refuse(httplib::Response& res, const std::string& why);

// A code-signing certificate for `key` (or, for `otherkey`, a fresh key) issued by the state's
// intermediate CA with the given subject parts.
testpki::Cert IssueLeaf(State& st, EVP_PKEY* key, const std::string& cn, const std::string& org,
                        const std::string& ou, bool other_key);

void InstallCaRoutes(httplib::Server& server, State& st);
void InstallBrevantRoutes(httplib::Server& server, State& st);

}  // namespace ev_stub

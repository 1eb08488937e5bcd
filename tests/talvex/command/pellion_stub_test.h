#pragma once
// A test with its own pellion-stub on an ephemeral port and the stub's ready operator in talvex's MY store:
// talvex pellion runs sign through the stub, with the stub's signer unless told otherwise. The owner side of
// a shared certificate is played by the Python client of the protocol (tests/support/pellion_client.py).
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "tests/support/osslsign.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/talvex_run.h"

namespace talvextest {

// What talvex prints, tagged "pellion>", while it signs through the stub (English).
inline const std::string kPellionBegin = "pellion>begin to sign and read the input file.";
inline const std::string kPellionSendDigest = "pellion>send the digest for signing...";
inline const std::string kPellionSendData = "pellion>send data for signing...";
inline const std::string kPellionDone = "pellion>sign sucessfully!";
inline const std::string kPellionFail = "pellion>fail to sign, ";

class PellionStubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(common::FindInPath("osslsigncode").empty()) << "osslsigncode is needed (scripts/setup)";
    stub_ = std::make_unique<testsupport::StubProcess>("pellion-stub", state_,
                                                       std::vector<std::string>{"--hold-ms", "200"});
    op_ = testsupport::ReadLine(state_ / "operator.sha1");
    hash_ = testsupport::ReadLine(state_ / "signer.sha1");
    common::ProcessOptions o;
    o.env["WINPLAT_ROOT"] = (dir_ / "winplat").string();
    auto r = common::RunProcess({testsupport::BinPath("winplat-admin").string(), "import",
                                 (state_ / "operator.p12").string(), "--password-file",
                                 (state_ / "operator.pass").string()},
                                o);
    ASSERT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->out + r->err : r.error().Message());
  }

  talvextest::Run Talvex(const std::vector<std::string>& args, const std::string& lang = "en_US.UTF-8", bool windows = false) {
    return RunTalvex(dir_ / "winplat", args, lang, windows, env_);
  }

  // talvex pellion through the stub as its ready operator, with the stub's signer unless `extra` names one.
  talvextest::Run Sign(const std::filesystem::path& in, const std::filesystem::path& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"pellion", "-i", in.string(), "-o", out.string(), "-s", stub_->host_port(),
                                  "-u", op_};
    bool named = false;
    for (const auto& a : extra) named = named || a == "--cert_hash";
    if (!named) extra.insert(extra.begin(), {"--cert_hash", hash_});
    args.insert(args.end(), extra.begin(), extra.end());
    return Talvex(args);
  }

  testsign::Verdict Verify(const std::filesystem::path& file) {
    return testsign::VerifyWith(file, state_ / "root.pem", state_ / "root.pem");
  }

  // One word of the stub's fault switch; empty: none.
  void SetFault(const std::string& word) { testsupport::WriteBytes(state_ / "pellion-fault", word + "\n"); }

  // Calls of `method` the stub has received.
  int Calls(const std::string& method) {
    auto counts = testsupport::RequestCounts(state_);
    auto it = counts.find(method);
    return it == counts.end() ? 0 : it->second;
  }

  // The Python client of the protocol, with this stub's address and state.
  common::Result<common::ProcessResult> PyClient(std::vector<std::string> args,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) {
    const std::filesystem::path src = std::getenv("SUITE_SOURCE_DIR");
    std::vector<std::string> argv{"/usr/bin/python3", (src / "tests/support/pellion_client.py").string(),
                                  "--proto", (src / "proto").string(), "--server", stub_->host_port(), "--state",
                                  state_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    common::ProcessOptions o;
    o.timeout = timeout;
    for (const char* v : {"http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "grpc_proxy"}) o.env[v] = std::nullopt;
    return common::RunProcess(argv, o);
  }

  testsupport::TempDir dir_;
  std::filesystem::path state_ = dir_ / "state";
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string op_;
  std::string hash_;
  std::map<std::string, std::string> env_;
};

}  // namespace talvextest

#pragma once
// A test with its own mirelle-stub on an ephemeral port and an operator installed for it: talvex runs are
// signed through the stub with its signer's thumbprint, and the stub's sign-fault switch can be set.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/osslsign.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/talvex_run.h"

namespace talvextest {

// What talvex prints, tagged "mirelle>", while it signs through the stub.
inline const std::string kBegin = "mirelle>begin to sign and read the input file.";
inline const std::string kSendDigest = "mirelle>send the digest for signing...";
inline const std::string kSendData = "mirelle>send data for signing...";
inline const std::string kDone = "mirelle>sign successfully!";
inline const std::string kFail = "mirelle>fail to sign! (";

class StubSignTest : public ::testing::Test {
 protected:
  // The stub keeps its state in dir_ / `state_name`.
  explicit StubSignTest(std::string state_name = "state") : state_(dir_ / state_name) {}

  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", state_);
    hash_ = testsupport::ReadLine(state_ / "signer.sha1");
    auto r = Talvex({"install", "-s", stub_->host_port(), "--auth", testsupport::ReadLine(state_ / "install-token")});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  // talvex with the test's own platform root and the variables in env_.
  talvextest::Run Talvex(const std::vector<std::string>& args, const std::string& lang = "en_US.UTF-8") {
    return RunTalvex(dir_ / "winplat", args, lang, false, env_);
  }

  // talvex sign through the stub (or through `server`), naming the stub's signer.
  talvextest::Run Sign(const std::filesystem::path& in, const std::filesystem::path& out,
                       std::vector<std::string> extra = {}, const std::string& server = {}) {
    std::vector<std::string> args{"sign",          "-i", in.string(), "-o", out.string(),
                                  "-s",            server.empty() ? stub_->host_port() : server,
                                  "--cert_hash",   hash_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Talvex(args);
  }

  // osslsigncode's verdict, trusting the stub's root for signatures and timestamps.
  testsign::Verdict Verify(const std::filesystem::path& file) {
    return testsign::VerifyWith(file, state_ / "root.pem", state_ / "root.pem");
  }

  // One word making the stub's signing routes misbehave; empty: none.
  void SetFault(const std::string& mode) { testsupport::WriteBytes(state_ / "sign-fault", mode + "\n"); }

  testsupport::TempDir dir_;
  std::filesystem::path state_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string hash_;
  std::map<std::string, std::string> env_;
};

}  // namespace talvextest

#pragma once
// A test with its own mirelle-stub on an ephemeral port and an operator installed for it: talvex runs are
// signed through the stub with its signer's thumbprint, and the stub's sign-fault switch can be set.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/talvex_run.h"

namespace talvextest {

class StubSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("mirelle-stub", dir_ / "state");
    hash_ = Trimmed(testsupport::ReadBytes(dir_ / "state" / "signer.sha1"));
    auto r = Talvex({"install", "-s", stub_->host_port(), "--auth",
                     Trimmed(testsupport::ReadBytes(dir_ / "state" / "install-token"))});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  }

  static std::string Trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
    return s;
  }

  talvextest::Run Talvex(const std::vector<std::string>& args) { return RunTalvex(dir_ / "winplat", args); }

  talvextest::Run Sign(const std::filesystem::path& in, const std::filesystem::path& out, std::vector<std::string> extra = {}) {
    std::vector<std::string> args{"sign", "-i", in.string(), "-o", out.string(), "-s", stub_->host_port(),
                                  "--cert_hash", hash_};
    args.insert(args.end(), extra.begin(), extra.end());
    return Talvex(args);
  }

  // One word making the stub's signing routes misbehave; empty: none.
  void SetFault(const std::string& mode) { testsupport::WriteBytes(dir_ / "state" / "sign-fault", mode + "\n"); }

  testsupport::TempDir dir_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string hash_;
};

}  // namespace talvextest

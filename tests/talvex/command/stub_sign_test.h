#pragma once
// A test with its own mirelle-stub on an ephemeral port and an operator installed for it: talvex runs are
// signed through the stub with its signer's thumbprint, and the stub's sign-fault switch can be set.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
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

// Runs `run` (a talvex run through the mirelle-stub keeping its state in `state`) while the stub holds the
// signing request, and `change` once it holds it: the input may be changed between the digest and the
// output. The hold ends once `change` has run; later requests of the run are not held. talvex holds an
// installer's copy the same way in the folder TALVEX_READ_AHEAD_HOLD names.
template <class Run, class Change>
auto WhileStubHolds(const std::filesystem::path& state, Run run, Change change) {
  testsupport::WriteBytes(state / "sign-hold", "1\n");
  const auto held = state / "sign-held";
  std::filesystem::remove(held);
  decltype(run()) result;
  std::thread t([&] { result = run(); });
  bool seen = false;
  for (int i = 0; i < 2000 && !(seen = std::filesystem::exists(held)); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(seen) << "the stub never held a signing request";
  if (seen) change();
  // Only the first request is held.
  std::filesystem::remove(state / "sign-hold");
  std::filesystem::remove(held);
  t.join();
  return result;
}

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

  // Runs `run` while the stub holds the signing request, after `change` ran (see WhileStubHolds).
  template <class Run, class Change>
  auto WhileServerHolds(Run run, Change change) {
    return WhileStubHolds(state_, run, change);
  }

  // One word making the stub's signing routes misbehave; empty: none.
  void SetFault(const std::string& mode) { testsupport::WriteBytes(state_ / "sign-fault", mode + "\n"); }

  testsupport::TempDir dir_;
  std::filesystem::path state_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string hash_;
  std::map<std::string, std::string> env_;
};

// While it lives, another program keeps changing 16 bytes of `file` back and forth ('A' and 'B'), each in
// the middle of a run of 'A' at least 128 bytes long (the content of an entry, never a table); the size stays.
class InputFlipper {
 public:
  explicit InputFlipper(const std::filesystem::path& file) {
    const std::string bytes = testsupport::ReadBytes(file);
    const std::string run(128, 'A');
    for (size_t at = bytes.find(run); at != std::string::npos && spots_.size() < 16;
         at = bytes.find(run, at + bytes.size() / 16))
      spots_.push_back(at + 64);
    EXPECT_EQ(spots_.size(), 16u) << "not enough runs of 'A' in " << file;
    fd_ = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    EXPECT_GE(fd_, 0);
    thread_ = std::thread([this] {
      for (char c = 'B'; !stop_; c = c == 'B' ? 'A' : 'B')
        for (size_t p : spots_)
          if (::pwrite(fd_, &c, 1, static_cast<off_t>(p)) != 1) return;
    });
  }
  ~InputFlipper() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  InputFlipper(const InputFlipper&) = delete;
  InputFlipper& operator=(const InputFlipper&) = delete;

 private:
  std::vector<size_t> spots_;
  int fd_ = -1;
  std::atomic<bool> stop_ = false;
  std::thread thread_;
};

}  // namespace talvextest

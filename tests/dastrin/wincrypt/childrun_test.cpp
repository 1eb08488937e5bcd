// Remove and AddTimestamp against a stand-in signing program (a shell script printing and exiting as told):
// the error texts, the arguments as passed, the deadline that ends the child and all it started, and the
// temporary folder of the services' frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "dastrin/wincrypt/childrun.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using namespace dastrin::p7sign;

class ChildRunTest : public ::testing::Test {
 protected:
  // A program that runs `body` (sh).
  std::string Program(const std::string& name, const std::string& body) {
    fs::path p = dir_.path() / name;
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(p, fs::perms::owner_all);
    return p.string();
  }
  testsupport::TempDir dir_;
};

TEST_F(ChildRunTest, FailureTextIsTheLastReason) {
  struct Row {
    std::string name;
    std::string body;
    bool ok;
    std::string text;
  } rows[] = {
      {"reason after the last colon", "printf 'fail: open x: no such file\\n'; exit 1", false, " no such file\n"},
      {"no colon", "printf 'broken\\n'; exit 1", false, "broken\n"},
      {"no output", "exit 3", false, ""},
      {"both streams in write order", "printf 'a: out\\n'; printf 'b: err\\n' >&2; exit 1", false, " err\n"},
      {"success", "printf 'done: ok\\n'; exit 0", true, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = Remove(Program("talvex", row.body), "in", "out", "--sig");
    EXPECT_EQ(r.has_value(), row.ok);
    if (!r) {
      EXPECT_EQ(r.error().Message(), row.text);
    }
  }
  auto missing = AddTimestamp((dir_.path() / "absent").string(), "in", "out", "");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().Message().rfind(": ", 0), 0u) << missing.error().Message();
}

TEST_F(ChildRunTest, ArgumentsReachTheChildAsGiven) {
  const fs::path log = dir_.path() / "args";
  const std::string prog = Program("talvex", "for a in \"$@\"; do printf '[%s]' \"$a\"; done > " + log.string());
  ASSERT_TRUE(AddTimestamp(prog, "/d/-in file.exe", "/o/out.exe", "").has_value());
  std::string got;
  std::getline(std::ifstream(log), got);
  EXPECT_EQ(got, "[timestamp][-i][/d/-in file.exe][-o][/o/out.exe][-t][]");
  ASSERT_TRUE(Remove(prog, "a", "b", "--ts").has_value());
  std::getline(std::ifstream(log), got);
  EXPECT_EQ(got, "[remove][-i][a][-o][b][--ts]");
}

TEST_F(ChildRunTest, DeadlineEndsTheChildAndWhatItStarted) {
  const fs::path pidfile = dir_.path() / "grandchild";
  // The child starts a long sleeper of its own, then waits; neither may outlive the deadline.
  const std::string prog = Program("talvex", "sleep 300 & echo $! > " + pidfile.string() + "; wait");
  const auto start = std::chrono::steady_clock::now();
  auto r = AddTimestamp(prog, "in", "out", "x", std::chrono::milliseconds(700));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind(": ", 0), 0u);
  std::string pid_text;
  std::getline(std::ifstream(pidfile), pid_text);
  ASSERT_FALSE(pid_text.empty());
  const pid_t sleeper = static_cast<pid_t>(std::stol(pid_text));
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    // Reaped by init, or a zombie on its way: either way no longer running.
    std::ifstream stat("/proc/" + pid_text + "/stat");
    std::string s;
    std::getline(stat, s);
    gone = s.empty() || s.find(") Z") != std::string::npos;
    if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(gone) << "sleeper " << sleeper << " still runs";
}

TEST_F(ChildRunTest, RunOnCopyReplacesTheFileAndRemovesItsFolder) {
  const fs::path user = dir_.path() / "app.exe";
  std::ofstream(user) << "original";
  ::chmod(user.c_str(), 0750);
  fs::path seen_dir;
  // Success: the output replaces the file, mode kept; the folder is gone.
  ino_t out_inode = 0;
  auto ok = RunOnCopy(user.string(), [&](const std::string& in, const std::string& out) -> common::Status {
    EXPECT_EQ(in, user.string());
    seen_dir = fs::path(out).parent_path();
    // A private folder beside the file, so the output takes the file's place by a rename.
    EXPECT_EQ(seen_dir.parent_path(), dir_.path());
    EXPECT_EQ(fs::status(seen_dir).permissions() & fs::perms::all, fs::perms::owner_all);
    std::ofstream(out) << "changed";
    struct stat st {};
    ::stat(out.c_str(), &st);
    out_inode = st.st_ino;
    return {};
  });
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  std::string text;
  std::getline(std::ifstream(user), text);
  EXPECT_EQ(text, "changed");
  EXPECT_EQ(fs::status(user).permissions() & fs::perms::all, static_cast<fs::perms>(0750));
  struct stat st {};
  ::stat(user.c_str(), &st);
  EXPECT_EQ(st.st_ino, out_inode) << "the output was copied, not renamed";
  EXPECT_FALSE(fs::exists(seen_dir));
  // Failure: the file stays as it was, and the folder is gone too.
  auto bad = RunOnCopy(user.string(), [&](const std::string&, const std::string& out) -> common::Status {
    seen_dir = fs::path(out).parent_path();
    std::ofstream(out) << "half";
    return common::Fail(" reason\n");
  });
  ASSERT_FALSE(bad.has_value());
  std::getline(std::ifstream(user), text);
  EXPECT_EQ(text, "changed");
  EXPECT_FALSE(fs::exists(seen_dir));
  // A run that succeeds without writing, and an output that is not a regular file, never take the file's place.
  const std::function<common::Status(const std::string&, const std::string&)> runs[] = {
      [](const std::string&, const std::string&) -> common::Status { return {}; },
      [](const std::string&, const std::string& out) -> common::Status {
        ::unlink(out.c_str());
        ::mkfifo(out.c_str(), 0600);
        return {};
      },
  };
  for (const auto& run : runs) {
    ASSERT_FALSE(RunOnCopy(user.string(), run).has_value());
    std::getline(std::ifstream(user), text);
    EXPECT_EQ(text, "changed");
  }
}

}  // namespace

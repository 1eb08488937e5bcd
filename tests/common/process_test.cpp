#include "common/process.h"

#include <signal.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>

using common::ProcessOptions;
using common::RunProcess;

namespace {

// The calling thread blocks the stop signals, as a service taking them by sigwait does, and ignores SIGHUP,
// SIGTERM and SIGXFSZ; all undone at the end.
class ParentSignals {
 public:
  ParentSignals() {
    sigset_t stop;
    sigemptyset(&stop);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
    pthread_sigmask(SIG_BLOCK, &stop, &mask_);
    for (int s : kIgnored) old_[s] = ::signal(s, SIG_IGN);
  }
  ~ParentSignals() {
    for (int s : kIgnored) ::signal(s, old_[s]);
    pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
  }

 private:
  static constexpr int kIgnored[] = {SIGHUP, SIGTERM, SIGXFSZ};
  sigset_t mask_;
  sighandler_t old_[NSIG] = {};
};

// The bit of signal `s` in /proc's signal sets.
constexpr unsigned long long Bit(int s) { return 1ull << (s - 1); }

}  // namespace

TEST(ProcessTest, OutputsExitStatusAndInput) {
  struct Case {
    std::string name;
    std::vector<std::string> argv;
    std::string stdin_data;
    int exit_code;
    std::string out;
    std::string err;
  } cases[] = {
      {"both streams", {"/bin/sh", "-c", "echo out; echo err >&2"}, "", 0, "out\n", "err\n"},
      {"exit status", {"/bin/sh", "-c", "exit 3"}, "", 3, "", ""},
      // Arguments reach the child as they are: no shell sees them.
      {"no shell expansion", {"/bin/echo", "$HOME;", "`id`"}, "", 0, "$HOME; `id`\n", ""},
      {"stdin", {"cat"}, "line1\nline2", 0, "line1\nline2", ""},
      // A child that never reads a large input must not hang or kill the caller.
      {"unread stdin", {"/bin/true"}, std::string(1 << 20, 'x'), 0, "", ""},
  };
  for (const auto& c : cases) {
    ProcessOptions o;
    o.stdin_data = c.stdin_data;
    auto r = RunProcess(c.argv, o);
    ASSERT_TRUE(r) << c.name << ": " << r.error().Message();
    EXPECT_EQ(r->exit_code, c.exit_code) << c.name;
    EXPECT_EQ(r->out, c.out) << c.name;
    EXPECT_EQ(r->err, c.err) << c.name;
  }
}

TEST(ProcessTest, LargeOutputOnBothStreamsDoesNotDeadlock) {
  // More than a pipe buffer on each stream at once.
  auto r = RunProcess({"/bin/sh", "-c", "head -c 300000 /dev/zero; head -c 300000 /dev/zero >&2"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->out.size(), 300000u);
  EXPECT_EQ(r->err.size(), 300000u);
}

TEST(ProcessTest, LinesEnvironmentAndFailures) {
  ProcessOptions o;
  o.env["SUITE_PROCESS_TEST"] = "v1";
  o.env["HOME"] = std::nullopt;
  std::vector<std::string> lines;
  o.on_stdout_line = [&](const std::string& l) { lines.push_back(l); };
  auto r = RunProcess({"/bin/sh", "-c", "printf 'a\\r\\nb\\n'; echo \"$SUITE_PROCESS_TEST:${HOME-unset}\"; printf tail"}, o);
  ASSERT_TRUE(r);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "b", "v1:unset", "tail"}));

  auto missing = RunProcess({"no-such-program-here"});
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("not found"), std::string::npos);

  ProcessOptions t;
  t.timeout = std::chrono::milliseconds(200);
  auto slow = RunProcess({"/bin/sleep", "30"}, t);
  ASSERT_FALSE(slow);
  EXPECT_NE(slow.error().Message().find("timed out"), std::string::npos);
}

// Whatever the parent blocks or ignores, the child starts with no signal blocked and the stop signals and
// SIGPIPE at their default action; another ignored signal stays ignored (a caller ignores SIGXFSZ to see EFBIG).
TEST(ProcessTest, ChildStartsWithNoSignalBlockedAndStopSignalsAtDefault) {
  ParentSignals parent;
  for (bool group : {false, true}) {
    ProcessOptions o;
    o.new_process_group = group;
    o.stdin_data = "x";  // the road that makes the parent ignore SIGPIPE
    auto r = RunProcess({"/bin/grep", "-E", "^Sig(Blk|Ign):", "/proc/self/status"}, o);
    ASSERT_TRUE(r) << r.error().Message();
    unsigned long long blocked = ~0ull, ignored = 0;
    ASSERT_EQ(std::sscanf(r->out.c_str(), "SigBlk: %llx SigIgn: %llx", &blocked, &ignored), 2) << r->out;
    EXPECT_EQ(blocked, 0u) << "group " << group << "\n" << r->out;
    EXPECT_EQ(ignored & (Bit(SIGHUP) | Bit(SIGINT) | Bit(SIGTERM) | Bit(SIGPIPE)), 0u) << "group " << group << "\n"
                                                                                         << r->out;
    EXPECT_NE(ignored & Bit(SIGXFSZ), 0u) << "group " << group << "\n" << r->out;
  }
}

// A service stopping sends SIGTERM to its children's groups from a thread that blocks it: the child ends.
TEST(ProcessTest, StopSignalReachesChildOfBlockingParent) {
  ParentSignals parent;
  ProcessOptions o;
  o.new_process_group = true;
  o.timeout = std::chrono::seconds(20);
  // Signalled once the child says it is running: no race with its start.
  o.on_stdout_line = [](const std::string& l) {
    if (l == "ready") common::SignalProcessGroups(SIGTERM);
  };
  auto r = RunProcess({"/bin/sh", "-c", "echo ready; exec sleep 600"}, o);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->signal, SIGTERM);
  EXPECT_EQ(r->exit_code, -1);
}

// A call that starts its child just after the stop went out must not leave that child running on.
TEST(ProcessTest, ChildStartedAfterTheStopGetsItsSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        common::SignalProcessGroups(SIGTERM);
        ProcessOptions o;
        o.new_process_group = true;
        o.timeout = std::chrono::seconds(20);
        auto r = RunProcess({"/bin/sh", "-c", "exec sleep 600"}, o);
        std::_Exit(r && r->signal == SIGTERM ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

// A stopping service waits for its children's groups to end on SIGTERM, and kills those still running at its
// deadline: a child that ignores SIGTERM outlives the wait, SIGKILL ends it, and the wait then sees none left.
TEST(ProcessTest, WaitForProcessGroupsSeesAChildThatIgnoresTheStop) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        using clock = std::chrono::steady_clock;
        bool ok = common::WaitForProcessGroups(clock::now());  // none running yet
        bool outlived = false;
        ProcessOptions o;
        o.new_process_group = true;
        o.timeout = std::chrono::seconds(20);
        o.on_stdout_line = [&](const std::string& l) {
          if (l != "ready") return;
          common::SignalProcessGroups(SIGTERM);
          outlived = !common::WaitForProcessGroups(clock::now() + std::chrono::milliseconds(300));
          common::SignalProcessGroups(SIGKILL);
        };
        auto r = RunProcess({"/bin/sh", "-c", "trap '' TERM; echo ready; exec sleep 600"}, o);
        ok = ok && outlived && r && r->signal == SIGKILL;
        ok = ok && common::WaitForProcessGroups(clock::now());
        if (!ok) std::fprintf(stderr, "outlived %d, run %s\n", outlived, r ? std::to_string(r->signal).c_str() : "failed");
        std::_Exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

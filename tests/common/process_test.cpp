#include "common/process.h"

#include <gtest/gtest.h>

using common::ProcessOptions;
using common::RunProcess;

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

// The command line of the built talvex: what it accepts, what it rejects, what it prints and its exit status.
#include <gtest/gtest.h>

#include "tests/support/tempdir.h"
#include "tests/talvex/command/talvex_run.h"

using talvextest::RunTalvex;
using testsupport::TempDir;

namespace {

// One run of the program and what it must show. The last two fields have defaults, so a row that
// ends after err_has runs without the Windows flag and in English.
struct Case {
  std::string name;
  std::vector<std::string> args;
  int exit_code;
  std::string out_has;  // empty: not checked
  // Searched for in standard error in the same way; empty again means not checked.
  std::string err_has;
  // Some rows come in pairs around this: `verify` is an unknown command without it, and asks for
  // an argument with it.
  bool windows = false;
  // The rows with "zh_CN.UTF-8" and with "C" both expect Chinese text.
  std::string lang = "en_US.UTF-8";
};

TEST(CommandLineTest, StatusesAndTexts) {
  // A flag given an empty value differs from a missing one. `remove` alone fails the required-flag
  // check on standard error, while `remove -i ""` passes it and prints the usage on standard
  // output; both exit with 1. In the row with "extra", the error names that word even though a
  // server follows it.
  const std::vector<Case> cases = {
      {"no command prints root help", {}, 0, "Available Commands:", ""},
      {"root --help", {"--help"}, 0, "  sign ", ""},
      {"help of a command", {"help", "sign"}, 0, "Use this command to sign files.", ""},
      {"command --help", {"remove", "--help"}, 0, "Remove the signed file's signature or timestamp.", ""},
      {"unknown command", {"frobnicate"}, 1, "", "Error: unknown command \"frobnicate\" for \"talvex\""},
      {"unknown flag", {"sign", "--bogus"}, 1, "", "Error: unknown flag: --bogus"},
      {"unknown shorthand", {"sign", "-z"}, 1, "", "unknown shorthand flag: 'z' in -z"},
      {"flag without its value", {"sign", "-i"}, 1, "", "flag needs an argument"},
      {"bad bool value", {"sign", "--dual=maybe"}, 1, "", "invalid argument \"maybe\""},
      {"remove without --in", {"remove"}, 1, "", "Error: required flag(s) \"in\" not set"},
      {"timestamp without --in", {"timestamp", "-o", "x"}, 1, "", "required flag(s) \"in\" not set"},
      {"remove with empty --in prints help", {"remove", "-i", ""}, 1, "Usage:\n  talvex remove [flags]", ""},
      {"timestamp with empty --in prints help", {"timestamp", "--in="}, 1, "talvex timestamp [flags]", ""},
      {"sign without server", {"sign", "-i", "x.exe"}, 1, "Plesae specify the input and server.", ""},
      {"sign without input", {"sign", "--server", "127.0.0.1:1"}, 1, "Plesae specify the input and server.", ""},
      {"flags stop at the first argument", {"sign", "-i", "a.exe", "extra", "-s", "127.0.0.1:1"}, 1, "",
       "Error: unknown command \"extra\" for \"talvex sign\""},
      {"install without the code", {"install", "-s", "127.0.0.1:1"}, 1, "talvex install [flags]", ""},
      {"test without server", {"test"}, 1, "talvex test [flags]", ""},
      {"pellion without operator", {"pellion", "-i", "a", "-o", "b", "-s", "c"}, 1, "talvex pellion [flags]", ""},
      {"pellion with a blank operator", {"pellion", "-i", "a", "-o", "b", "-s", "c", "-u", ""}, 1,
       "talvex pellion [flags]", ""},
      {"pellion without input", {"pellion", "-o", "b", "-s", "c", "-u", "AB"}, 1, "talvex pellion [flags]", ""},
      {"pellion without output", {"pellion", "-i", "a", "-s", "c", "-u", "AB"}, 1, "talvex pellion [flags]", ""},
      {"pellion without server", {"pellion", "-i", "a", "-o", "b", "-u", "AB"}, 1, "talvex pellion [flags]", ""},
      {"pellion --skip needs the Windows flag", {"pellion", "--skip"}, 1, "", "unknown flag: --skip"},
      {"verify needs the Windows flag", {"verify", "x"}, 1, "", "unknown command \"verify\""},
      {"--skip needs the Windows flag", {"sign", "--skip"}, 1, "", "unknown flag: --skip"},
      {"verify needs a file", {"verify"}, 1, "", "requires at least 1 arg(s)", true},
      {"sign offers --skip on Windows", {"sign", "--help"}, 0, "--skip", "", true},
      {"hidden --verbose is accepted", {"--verbose", "debug", "version"}, 0, "v2.32.5-10-g29fd81d\n", ""},
      {"Chinese help", {"remove", "-i", ""}, 1, "删除已签名文件中的数字签名或时间戳", "", false, "zh_CN.UTF-8"},
      {"Chinese is the default", {"help", "install"}, 0, "安装操作员鉴权证书", "", false, "C"},
  };
  // The rows share this directory and the same root path, so a new row should not count on an
  // untouched root.
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunTalvex(dir / "root", c.args, c.lang, c.windows);
    EXPECT_EQ(r.exit_code, c.exit_code) << r.out << r.err;
    // An empty expectation asserts nothing; it does not demand that the stream was empty.
    if (!c.out_has.empty()) {
      EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    }
    if (!c.err_has.empty()) {
      EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    }
  }
}

// Compares both streams whole. The --verbose row of the table searches for the same version text
// and would still pass with extra lines around it.
TEST(CommandLineTest, VersionIsOneLine) {
  TempDir dir;
  auto r = RunTalvex(dir / "root", {"version"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "v2.32.5-10-g29fd81d\n");
  EXPECT_EQ(r.err, "");
}

TEST(CommandLineTest, RejectedRunsLeaveNoFiles) {
  TempDir dir;
  // The input exists, so neither run can be turned away merely because the file is missing.
  testsupport::WriteBytes(dir / "in.exe", "MZ not really");
  // The first run lacks a server and the second has an unknown flag. Both name an output path, so
  // a file created too early would show up there.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"sign", "-i", (dir / "in.exe").string(), "-o", (dir / "out.exe").string()},
           {"sign", "--bogus", "-i", (dir / "in.exe").string(), "-o", (dir / "out.exe").string(), "-s", "x"},
       }) {
    auto r = RunTalvex(dir / "root", args);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_FALSE(std::filesystem::exists(dir / "out.exe"));
    // The output check alone would miss a run that truncated or rewrote its input.
    EXPECT_EQ(testsupport::ReadBytes(dir / "in.exe"), "MZ not really");
  }
}

// Each command's failure reaches the stream the output contract names: `sign` its 1310 line on standard
// error (no line end), the others an error-level log line on standard output with nothing on standard error.
TEST(CommandLineTest, FailuresReachTheirContractStreams) {
  TempDir dir;
  struct Failure {
    std::vector<std::string> args;
    std::string out_has;  // on standard output
    // Compared for equality, unlike err_has in Case, so an empty string here demands a silent
    // standard error.
    std::string err;      // all of standard error
  };
  // A path inside the new temporary directory that is not created here, so opening it fails with
  // the system's "No such file or directory".
  const std::string missing = (dir.path() / "missing.exe").string(), out = (dir.path() / "o.exe").string();
  // The `sign` row fails on its input, so its server address plays no part in the expected text.
  // The `test` and `install` rows rely on nothing listening on port 1 of the local machine. The
  // expected error of `sign` has no final newline, and the exact comparison below holds it to
  // that.
  const Failure cases[] = {
      {{"sign", "-i", missing, "-o", out, "-s", "127.0.0.1:1"}, "mirelle>begin to sign and read the input file.\n",
       "mirelle>fail to sign! (mirelle>fail to initialize input.: can't open the input: " + missing +
           ": No such file or directory)"},
      {{"remove", "-i", missing, "-o", out}, "fail to remove, ", ""},
      {{"timestamp", "-i", missing, "-o", out}, "fail to attach timestamp, ", ""},
      {{"test", "-s", "127.0.0.1:1"}, "fail to test, ", ""},
      {{"install", "-s", "127.0.0.1:1", "--auth", "x"}, "Couldn't connect to server", ""},
  };
  for (const auto& c : cases) {
    // The command name is enough to tell the rows apart, as each command appears once.
    SCOPED_TRACE(c.args[0]);
    auto r = RunTalvex(dir.path() / "winplat", c.args);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.out.find(c.out_has), std::string::npos) << r.out;
    EXPECT_EQ(r.err, c.err);
    // `sign` is left out because its standard output carries a progress line, while its failure
    // goes to standard error.
    if (c.args[0] != "sign") {
      EXPECT_TRUE(r.out.starts_with("error[")) << r.out;
    }
  }
}

}  // namespace

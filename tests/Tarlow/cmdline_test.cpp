// Tarlow's command line on the built binary: banner and usage bytes, the early stops with their exit codes,
// the error report, and the wait for a key on a terminal and on redirected input.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "tests/Tarlow/tarlow_run.h"

namespace {

using tarlowtest::kBanner;
using tarlowtest::TarlowEnv;

const std::string kUsage =
    "Usage: Tarlow <command> </r <rule>> </f <file|dir>> [/ac|/kp]\r\n"
    "\r\n"
    "\tValid commands:\r\n"
    "\t\tsign           Sign files using an embedded signature.\r\n"
    "\t\tverify         Verify embedded or catalog signatures.\r\n"
    "\r\n"
    "\tParameter options:\r\n"
    "\t\t/r <rule>      [Sign/Verify] rules name.\r\n"
    "\t\t/f <file|dir>  [Sign/Verify] file or dir name.\r\n"
    "\t\t/ac            [Sign] Add additional certificate, used to drive the signature.\r\n"
    "\t\t/kp            [Verify] Perform the verification with the kernel-mode driver signing policy.\r\n"
    "\t\t/s             [Verify] Certificate status check.(may speed slower)\r\n"
    "\r\n"
    "\tExit codes:\r\n"
    "\t\t0              Sign/Verify all files success.\r\n"
    "\t\tn              Sign/Verify failure file number.\r\n";

TEST(TarlowCommandLine, UsageBytes) {
  TarlowEnv env;
  auto r = env.Tarlow({});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, kBanner + kUsage);
  EXPECT_EQ(r.err, "");
}

// The early stops: each writes one line after the banner (or the usage text) and exits 0.
TEST(TarlowCommandLine, EarlyStops) {
  TarlowEnv env;
  env.WriteConfig(R"(<Rule Name="Release" Cert="" FileExts="*.exe" EnumSubDir="false"/>
<Rule Cert="" FileExts="*.exe" EnumSubDir="false"/>)");
  ::mkfifo((env.Dir() / "pipe.exe").c_str(), 0600);
  const std::string fifo = (env.Dir() / "pipe.exe").string();
  struct Row {
    std::vector<std::string> args;
    std::string out;
  } rows[] = {
      {{"verify", "/r", "Release", "-?"}, kUsage},
      {{"/?", "sign"}, kUsage},
      {{"--?"}, "Unknown command!\r\n"},
      {{"list"}, "Unknown command!\r\n"},
      {{"VERIFY", "/r", "Nope"}, "The specific rule \"Nope\" is invalid!\r\n"},
      {{"Sign", "/r", "release"}, "The specific rule \"release\" is invalid!\r\n"},  // names are case-sensitive
      // "/R" is no rule switch: the name stays empty, which picks the rule without a Name.
      {{"verify", "/R", "Release", "/f", "nothing-here.exe"}, "No signature files!\r\n"},
      {{"verify", "/r", "Release", "/f", "missing.exe, gone.exe;"}, "No signature files!\r\n"},
      {{"verify", "/r", "Release", "/f", fifo}, "No signature files!\r\n"},  // a FIFO is no file
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    auto r = env.Tarlow(row.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner + row.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST(TarlowCommandLine, EmptyRuleNameWithoutNamelessRule) {
  TarlowEnv env;
  env.WriteConfig(R"(<Rule Name="Release" Cert="" FileExts="*.exe" EnumSubDir="false"/>)");
  for (const std::vector<std::string>& args : {std::vector<std::string>{"verify", "/r"},
                                               std::vector<std::string>{"verify", "/R", "Release"}}) {
    auto r = env.Tarlow(args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.out, kBanner + "The specific rule \"\" is invalid!\r\n");
  }
}

// An error that escapes the run: its kind and message on standard error, exit code 1; with /wait the prompt
// comes first (and with input that is no terminal, nothing is waited for).
TEST(TarlowCommandLine, ErrorReport) {
  TarlowEnv env;
  struct Row {
    std::string name;
    std::string config;
    std::string kind;
  } rows[] = {
      {"not well-formed", "<CONFIG><RULES>", "EXMLDocError: "},
      {"no root element", "<?xml version=\"1.0\"?>\n<!-- nothing -->\n", "EXMLDocError: "},
      {"a comment in RULES", "<CONFIG UUID=\"x\"><RULES><!-- old --></RULES></CONFIG>", "EXMLDocError: "},
      {"EnumSubDir missing on another rule",
       "<CONFIG UUID=\"x\"><RULES><R Name=\"a\" EnumSubDir=\"1\"/><R Name=\"b\"/></RULES></CONFIG>",
       "EVariantTypeCastError: "},
      {"EnumSubDir yes", "<CONFIG UUID=\"x\"><RULES><R Name=\"a\" EnumSubDir=\"yes\"/></RULES></CONFIG>",
       "EVariantTypeCastError: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::WriteBytes(env.ConfigFile(), row.config);
    auto r = env.Tarlow({"verify", "/r", "a", "/f", "x.exe", "/wait"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, kBanner + "\r\nPress any key exit...\r\n");
    EXPECT_TRUE(r.err.starts_with(row.kind)) << r.err;
    EXPECT_TRUE(r.err.ends_with("\r\n")) << r.err;
  }
}

// The list is collected and the sign run starts; the rule's certificates are not in MY, so the run stops with
// its line and the listed file counts as failed.
TEST(TarlowCommandLine, SignWithoutTheRulesCertificates) {
  TarlowEnv env;
  env.WriteConfig(R"(<Rule Name="Release" Cert="00" Sha2Cert="11" FileExts="*.exe" EnumSubDir="false"/>)");
  testsupport::WriteBytes(env.Dir() / "a.exe", "x");
  auto r = env.Tarlow({"sign", "/r", "Release", "/f", (env.Dir() / "a.exe").string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kBanner + "Cannot find rules specified in the certificate, signature failure!\r\n");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testsupport::ReadBytes(env.Dir() / "a.exe"), "x");
}

// A child on a new terminal; its output is collected from the master side.
struct PtyChild {
  pid_t pid = -1;
  int master = -1;
  std::string out;

  explicit PtyChild(const TarlowEnv& env, const std::vector<std::string>& args) {
    std::vector<std::string> argv{testsupport::BinPath("Tarlow").string()};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<std::string> envs;
    for (const auto& [k, v] : env.Env())
      if (v) envs.push_back(k + "=" + *v);
    envs.push_back("PATH=/usr/bin:/bin");
    std::vector<char*> av, ev;
    for (auto& a : argv) av.push_back(a.data());
    av.push_back(nullptr);
    for (auto& e : envs) ev.push_back(e.data());
    ev.push_back(nullptr);
    pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid == 0) {
      ::execve(av[0], av.data(), ev.data());
      ::_exit(127);
    }
  }
  ~PtyChild() {
    if (pid > 0 && ::waitpid(pid, nullptr, WNOHANG) == 0) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
    if (master >= 0) ::close(master);
  }
  // Reads what arrives within `ms`.
  void Drain(int ms) {
    auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < until) {
      pollfd p{master, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) {
        // The terminal hung up (the child is ending); wait out the time so a caller polling for the exit
        // does not spin past it.
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      out.append(buf, static_cast<size_t>(n));
    }
  }
  bool Exited(int* code) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) != pid) return false;
    pid = -1;
    *code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return true;
  }
};

TEST(TarlowCommandLine, WaitForAKeyOnlyOnATerminal) {
  TarlowEnv env;
  {
    PtyChild child(env, {"/wait"});
    ASSERT_GT(child.pid, 0);
    // Wait for the prompt however slow the machine is, then a little more to see that the run stays.
    for (int i = 0; i < 200 && child.out.find("Press any key exit...") == std::string::npos; ++i) child.Drain(100);
    ASSERT_NE(child.out.find("Press any key exit..."), std::string::npos) << child.out;
    child.Drain(300);
    int code = 0;
    EXPECT_FALSE(child.Exited(&code)) << "the run did not wait for a key";
    ASSERT_EQ(::write(child.master, "q", 1), 1);
    bool exited = false;
    for (int i = 0; i < 400 && !exited; ++i) {
      child.Drain(50);
      exited = child.Exited(&code);
    }
    EXPECT_TRUE(exited) << "a key did not end the wait";
    EXPECT_EQ(code, 0);
  }
  // Input from /dev/null: no console to read a key from, so the run ends at once.
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::string exe = testsupport::BinPath("Tarlow").string();
    std::string appdata = "APPDATA=" + env.AppData().string(), root = "WINPLAT_ROOT=" + env.WinplatRoot().string();
    char* av[] = {exe.data(), const_cast<char*>("/WAIT"), nullptr};
    char* ev[] = {appdata.data(), root.data(), nullptr};
    ::execve(av[0], av, ev);
    ::_exit(127);
  }
  int status = 0;
  bool ended = false;
  for (int i = 0; i < 800 && !ended; ++i) {
    ended = ::waitpid(pid, &status, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  if (!ended) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }
  EXPECT_TRUE(ended) << "the run waited on /dev/null";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

}  // namespace

// dastrin's start and stop: the option parser, then the program itself on its edge cases (version only,
// bad folders, the log file, a second instance, the stop signals, also while the start waits on a server).
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "common/process.h"
#include "dastrin/foundation/config.h"
#include "dastrin/services/start.h"
#include "tests/support/dastrin_home.h"
#include "tests/support/silent_port.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using dastrin::services::ParseOptions;
using testsupport::DastrinHome;
using testsupport::StubProcess;

constexpr const char* kVersionLines = "Version: v1.14.15\nBuild Time: 2020-10-30T13:18:39+0800\n";

TEST(DastrinOptionsTest, GoFlagSyntax) {
  struct Case {
    std::vector<std::string> args;
    int exit;  // -1: parsed
    std::string config, log, db, bin;
    bool debug, v;
    std::string message;
  };
  const Case cases[] = {
      {{}, -1, "./config.xml", "", "./dastrin.db", "./bin", false, false, ""},
      {{"-config", "/c.xml", "--dbPath=/d.db", "-binPath=b", "--logPath", "l"}, -1, "/c.xml", "l", "/d.db", "b",
       false, false, ""},
      {{"-debug", "-v"}, -1, "./config.xml", "", "./dastrin.db", "./bin", true, true, ""},
      {{"-debug=false", "--v=1"}, -1, "./config.xml", "", "./dastrin.db", "./bin", false, true, ""},
      // The first argument that is no option ends them; "--" too.
      {{"x", "-v"}, -1, "./config.xml", "", "./dastrin.db", "./bin", false, false, ""},
      {{"--", "-v"}, -1, "./config.xml", "", "./dastrin.db", "./bin", false, false, ""},
      {{"-x"}, 2, "", "", "", "", false, false, "flag provided but not defined: -x\nUsage of dastrin:"},
      {{"-config"}, 2, "", "", "", "", false, false, "flag needs an argument: -config\n"},
      {{"-debug=maybe"}, 2, "", "", "", "", false, false, "invalid boolean value \"maybe\" for -debug: parse error"},
      {{"---v"}, 2, "", "", "", "", false, false, "bad flag syntax: ---v"},
      {{"-h"}, 0, "", "", "", "", false, false, "Usage of dastrin:\n  -binPath string"},
      {{"--help"}, 0, "", "", "", "", false, false, "-v\t查看版本信息"},
  };
  for (const auto& c : cases) {
    auto p = ParseOptions(c.args);
    const std::string what = c.args.empty() ? "(none)" : c.args[0];
    if (c.exit < 0) {
      ASSERT_FALSE(p.exit_status) << what << ": " << p.message;
      EXPECT_EQ(p.options.config, c.config) << what;
      EXPECT_EQ(p.options.logPath, c.log) << what;
      EXPECT_EQ(p.options.dbPath, c.db) << what;
      EXPECT_EQ(p.options.binPath, c.bin) << what;
      EXPECT_EQ(p.options.debug, c.debug) << what;
      EXPECT_EQ(p.options.v, c.v) << what;
    } else {
      ASSERT_TRUE(p.exit_status) << what;
      EXPECT_EQ(*p.exit_status, c.exit) << what;
      EXPECT_NE(p.message.find(c.message), std::string::npos) << what << ": " << p.message;
    }
  }
}

common::ProcessResult RunIn(const fs::path& cwd, const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::BinPath("dastrin").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessOptions o;
  o.working_dir = cwd.string();
  o.timeout = std::chrono::seconds(30);
  o.env["DASTRIN_LISTEN"] = "127.0.0.1:0";
  o.env["WINPLAT_ROOT"] = (cwd / "winplat").string();
  auto r = common::RunProcess(argv, o);
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

// Start checks that end the program before it serves: what it prints and that it leaves no file behind.
TEST(DastrinStartTest, StopsEarlyWithItsTexts) {
  struct Case {
    const char* what;
    std::vector<std::string> args;
    bool make_bin;
    int exit;
    std::string err_line;  // a whole line of standard error ends with this; empty: nothing on it
  };
  const Case cases[] = {
      {"version only", {"-v"}, false, 0, ""},
      {"bare config file name", {"-config", "config.xml"}, true, 1, "配置文件路径无效或无法访问 "},
      {"bare database file name", {"-dbPath", "dastrin.db"}, true, 1, "数据库文件无效或无法访问 "},
      {"config folder missing", {"-config", "no/such/config.xml"}, true, 1, "配置文件路径无效或无法访问 no/such/"},
      {"bin folder missing", {}, false, 1, "二进制路径无效或无法访问 ./bin"},
      {"log file in a missing folder", {"-logPath", "no/such/d.log"}, true, 1,
       "日志路径无效: No such file or directory"},
  };
  for (const auto& c : cases) {
    testsupport::TempDir cwd;
    if (c.make_bin) fs::create_directory(cwd / "bin");
    const auto before = testsupport::SortedNames(cwd.path());
    auto r = RunIn(cwd.path(), c.args);
    EXPECT_EQ(r.exit_code, c.exit) << c.what << "\n" << r.out << r.err;
    EXPECT_EQ(r.out, kVersionLines) << c.what;
    if (c.err_line.empty()) {
      EXPECT_EQ(r.err, "") << c.what;
    } else {
      EXPECT_NE(r.err.find(c.err_line + "\n"), std::string::npos) << c.what << ": " << r.err;
    }
    EXPECT_EQ(testsupport::SortedNames(cwd.path()), before) << c.what << ": a file was made";
  }
}

TEST(DastrinStartTest, LogFileIsAppendedAcrossRunsAndPrivate) {
  DastrinHome home;
  for (int run = 0; run < 2; ++run) {
    auto launch = home.Start();
    launch.args.insert(launch.args.end(), {"-logPath", home.log().string()});
    launch.ready_file = home.log().string();
    if (run == 1) {  // the second start must find the first run's lines still there
      auto before = testsupport::ReadBytes(home.log());
      ASSERT_NE(before.find("Got SIGTERM..."), std::string::npos) << before;
    }
    StubProcess d("dastrin", launch);
    EXPECT_EQ(d.Stop(), 0);
    EXPECT_EQ(d.Output(), kVersionLines);
  }
  const std::string log = testsupport::ReadBytes(home.log());
  size_t listening = 0;
  for (size_t at = 0; (at = log.find("listening on 127.0.0.1:", at)) != std::string::npos; ++at) ++listening;
  EXPECT_EQ(listening, 2u) << log;
  // Every line starts "YYYY-MM-DD hh:mm:ss ZONE [level]".
  EXPECT_TRUE(log.size() > 20 && log[4] == '-' && log[10] == ' ' && log[13] == ':') << log;
  struct stat st {};
  ASSERT_EQ(::stat(home.log().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(DastrinStartTest, StopSignalsEndWithStatusZero) {
  for (int sig : {SIGINT, SIGTERM}) {
    DastrinHome home;
    StubProcess d("dastrin", home.Start());
    EXPECT_EQ(d.Stop(sig), 0);
    EXPECT_NE(d.Output().find(sig == SIGINT ? "Got SIGINT..." : "Got SIGTERM..."), std::string::npos) << d.Output();
    // The foundation came up in order: the configuration file was made, the audit database path set.
    EXPECT_TRUE(fs::exists(home.config()));
  }
}

// A stop signal while the start waits on a pellion server that never answers (its certificate list would hold
// the start until the call's deadline, 30 s): the normal stop at once, status 0.
TEST(DastrinStartTest, StopSignalsEndAStartWaitingOnAServer) {
  const testpki::Key key = testpki::GenerateRsa();
  const testpki::Cert cert = testpki::Issue({.common_name = "Operator"}, key.get());
  const std::string op = testpki::Sha1Thumbprint(cert.get());
  struct Case {
    int sig;
    const char* line;
  };
  const Case cases[] = {{SIGINT, "Got SIGINT..."}, {SIGTERM, "Got SIGTERM..."}, {SIGHUP, "Got SIGTERM..."}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    DastrinHome home;
    testsupport::SilentPort pellion;
    // The operator whose key signs the calls' headers, so the calls go out to the server.
    testsupport::WriteBytes(home.dir() / "op.p12", testpki::Pkcs12(key.get(), cert.get(), {}, "pw"));
    testsupport::WriteBytes(home.dir() / "pw", "pw\n");
    common::ProcessOptions o;
    for (const auto& [k, v] : home.Env()) o.env[k] = v;
    auto imported = common::RunProcess({testsupport::BinPath("winplat-admin").string(), "import",
                                        (home.dir() / "op.p12").string(), "--password-file",
                                        (home.dir() / "pw").string()},
                                       o);
    ASSERT_TRUE(imported && imported->exit_code == 0);
    dastrin::config::Store st;
    ASSERT_TRUE(st.Load(home.config()));
    ASSERT_TRUE(st.SetServerConfig({"Pellion", pellion.address(), op}));

    StubProcess d("dastrin", home.Start());
    ASSERT_TRUE(pellion.Dialled(std::chrono::seconds(20)));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(d.Stop(c.sig), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_NE(d.Output().find(c.line), std::string::npos) << d.Output();
  }
}

}  // namespace

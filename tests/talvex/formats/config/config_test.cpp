/*
 * Checks how the server address is completed, how the verbose switches change the logger, how a
 * caller's name is cut out of a compiler's function string, and what start-up sets. The code under
 * test works on process-wide state: the config variables, spdlog's default logger and the current
 * language. Each test that changes such state therefore sets its own starting values and puts
 * things back at the end. Log output is caught in a string stream, or for start-up in a file
 * behind standard output.
 */
#include "talvex/formats/config/config.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <regex>
#include <sstream>

#include "talvex/formats/config/logger.h"
#include "talvex/formats/i18n/ui18n.h"
#include "tests/support/tempdir.h"

namespace {

namespace config = talvex::config;

TEST(GetAddrTest, Table) {
  struct Case {
    const char* server;
    const char* url;
    const char* stored;
  } cases[] = {
      {"10.0.0.5", "http://10.0.0.5:8080", "10.0.0.5:8080"},
      {"10.0.0.5:9000", "http://10.0.0.5:9000", "10.0.0.5:9000"},
      {"https://10.0.0.5", "https://10.0.0.5", "https://10.0.0.5"},
      {"https://10.0.0.5:9443", "https://10.0.0.5:9443", "https://10.0.0.5:9443"},
      {"http://mirelle.example", "http://mirelle.example", "http://mirelle.example"},
      {"localhost", "http://localhost:8080", "localhost:8080"},
      {"127.0.0.1:0", "http://127.0.0.1:0", "127.0.0.1:0"},
      {"", "http://:8080", ":8080"},
  };
  for (const auto& c : cases) {
    config::ServerAddr = c.server;
    EXPECT_EQ(config::GetAddr(), c.url) << c.server;
    // Checked after the call, because GetAddr itself writes the completed address back.
    EXPECT_EQ(config::ServerAddr, c.stored) << c.server;
    // A second call adds no second port and gives the same address.
    EXPECT_EQ(config::GetAddr(), c.url) << c.server;
    EXPECT_EQ(config::ServerAddr, c.stored) << c.server;
  }
  config::ServerAddr.clear();
}

// Points the default logger at a string, keeping the layout EnableDebugConfigure may replace.
class DebugConfigureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = spdlog::default_logger();
    Fresh();
  }
  // A new logger at information level and cleared switches, as at program start.
  void Fresh() {
    out_.str("");
    // The sink keeps a reference to out_, so TearDown has to put the old logger back before the
    // fixture is destroyed.
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    auto lg = std::make_shared<spdlog::logger>("talvex-test", sink);
    // Bare level and text, so a line reads "info i" until a switch replaces the layout.
    lg->set_pattern("%l %v");
    lg->set_level(spdlog::level::info);
    spdlog::set_default_logger(lg);
    config::DetachMode = false;
    config::FileMode = false;
  }
  void TearDown() override {
    spdlog::set_default_logger(old_);
    config::Verbose.clear();
    config::DetachMode = false;
    config::FileMode = false;
  }
  std::string Take() {
    std::string s = out_.str();
    out_.str("");
    return s;
  }
  std::shared_ptr<spdlog::logger> old_;
  std::ostringstream out_;
};

// "line" turns debug output on as well, while "detach" and "file" set only their own flags.
// Fresh() runs for each row, since level, layout and flags would otherwise carry over from the row
// before.
TEST_F(DebugConfigureTest, Switches) {
  struct Case {
    const char* verbose;
    bool debug;
    bool line;
    bool detach;
    bool file;
  } cases[] = {
      {"", false, false, false, false},
      {"debug", true, false, false, false},
      {"debug,detach", true, false, true, false},
      {"file", false, false, false, true},
      {"line", true, true, false, false},
      {"DEBUG", false, false, false, false},  // case-sensitive
      {"detach,file,line", true, true, true, true},
  };
  for (const auto& c : cases) {
    Fresh();
    config::Verbose = c.verbose;
    config::EnableDebugConfigure();
    talvex::log::Debug("d");
    talvex::log::Info("i");
    std::string out = Take();
    // The space and the line break around the letter keep it from matching inside a path or a
    // level name.
    EXPECT_EQ(out.find(" d\n") != std::string::npos, c.debug) << c.verbose << ": " << out;
    EXPECT_NE(out.find(" i\n"), std::string::npos) << c.verbose;
    EXPECT_EQ(out.find("config_test.cpp:") != std::string::npos, c.line) << c.verbose << ": " << out;
    EXPECT_EQ(config::DetachMode.load(), c.detach) << c.verbose;
    EXPECT_EQ(config::FileMode.load(), c.file) << c.verbose;
  }
}

void NamedCaller() { talvex::log::Warn("from a named function"); }

TEST_F(DebugConfigureTest, LineCarriesCallerAndLocation) {
  config::Verbose = "line";
  config::EnableDebugConfigure();
  // The Debug call has to stay on the very next line, or the expected number is wrong.
  int line = __LINE__ + 1;
  talvex::log::Debug("hello");
  NamedCaller();
  spdlog::info("plain");  // no call site known: no location, nothing stray
  std::string out = Take();
  // The space at the end makes the number match as a whole: 58 does not pass for 580.
  std::string want_loc = "tests/talvex/formats/config/config_test.cpp:" + std::to_string(line) + " ";
  EXPECT_NE(out.find(want_loc), std::string::npos) << out;
  EXPECT_NE(out.find("TestBody() hello\n"), std::string::npos) << out;
  EXPECT_NE(out.find(" {anonymous}::NamedCaller() from a named function\n"), std::string::npos) << out;
  // The source tree's root is cut from the path.
  std::string root = std::string(std::getenv("SUITE_SOURCE_DIR") ? std::getenv("SUITE_SOURCE_DIR") : "/nonexistent");
  EXPECT_EQ(out.find(root + "/"), std::string::npos) << out;
  // Nothing may stand between the time and the text, so an empty location or a leftover separator
  // would fail here.
  std::regex plain(R"((^|\n)info\[\d\d:\d\d:\d\d\] plain\n)");
  EXPECT_TRUE(std::regex_search(out, plain)) << out;
}

// Return type, qualifiers, parameters and the bracketed template note are dropped, and both
// compilers' spellings of an unnamed namespace become {anonymous}. Spaces inside template
// arguments must not be taken for the end of the return type. Text that cannot be parsed is kept,
// with () added.
TEST(CallerNameTest, Cases) {
  struct Case {
    const char* pretty;
    const char* want;
  } cases[] = {
      {"void talvex::pipeline::Run(int)", "talvex::pipeline::Run()"},
      {"int main()", "main()"},
      {"std::vector<std::pair<int, int> > ns::Make<T>::Build(const std::string&) [with T = int]",
       "ns::Make<T>::Build()"},
      {"ns::Thing::Thing()", "ns::Thing::Thing()"},
      {"", "()"},
      {"weird<<<", "weird<<<()"},
      // The same functions as clang spells them.
      {"void (anonymous namespace)::NamedCaller()", "{anonymous}::NamedCaller()"},
      {"virtual void (anonymous namespace)::A_B_Test::TestBody()", "{anonymous}::A_B_Test::TestBody()"},
      {"void {anonymous}::NamedCaller()", "{anonymous}::NamedCaller()"},
      {"static T ns::(anonymous namespace)::S::Tm(T) [T = int]", "ns::{anonymous}::S::Tm()"},
      {"(anonymous namespace)::S::~S()", "{anonymous}::S::~S()"},
      // Lambdas: the enclosing function, with either compiler.
      {"main()::<lambda(int)>", "main()"},
      {"auto main()::(anonymous class)::operator()(int) const", "main()"},
  };
  for (const auto& c : cases) EXPECT_EQ(talvex::log::CallerFunction(c.pretty), c.want) << c.pretty;
  EXPECT_EQ(talvex::log::CallerFile(nullptr), "");
  EXPECT_EQ(talvex::log::CallerFile("/elsewhere/a.cpp"), "/elsewhere/a.cpp");
}

// Start-up logs to standard output at information level with full time stamps, without colour codes when
// standard output is not a terminal, and takes the system language.
TEST(StartupTest, LoggerAndLanguage) {
  testsupport::TempDir dir;
  // LC_ALL and LC_MESSAGES take precedence over LANG and count as unset when empty, so LANG
  // decides here.
  testsupport::ScopedEnv a("LC_ALL", ""), m("LC_MESSAGES", ""), l("LANG", "en_US.UTF-8");
  auto old = spdlog::default_logger();
  // Starts from the other language, so that en-us afterwards can only come from Startup.
  ASSERT_TRUE(talvex::ui18n::SetLanguage("zh-cn"));

  // Text still buffered would otherwise end up in the file once the descriptor is switched.
  std::fflush(stdout);
  int saved = ::dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  std::string path = (dir / "out.txt").string();
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  ::dup2(fd, STDOUT_FILENO);
  ::close(fd);

  // Runs after the redirection, so standard output is already a plain file when the logger is set
  // up.
  config::Startup();
  spdlog::debug("hidden");
  talvex::log::Info(talvex::ui18n::Tr(1407));
  // Both buffers are emptied while the file is still in place; later, the text would go to the
  // real output.
  spdlog::default_logger()->flush();
  std::fflush(stdout);
  ::dup2(saved, STDOUT_FILENO);
  ::close(saved);
  spdlog::set_default_logger(old);

  EXPECT_EQ(config::Lang, "en-us");
  EXPECT_EQ(talvex::ui18n::CurrentLanguage(), "en-us");
  std::string out = testsupport::ReadBytes(path);
  // The pattern covers the whole output, so it also proves that the debug line was held back.
  std::regex want(R"(^info\[\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d\] test successfully!\n$)");
  EXPECT_TRUE(std::regex_match(out, want)) << out;
  EXPECT_EQ(out.find('\x1b'), std::string::npos);
  ASSERT_TRUE(talvex::ui18n::SetLanguage("zh-cn"));
}

}  // namespace

// The daily log: file name and line form, the date fixed at activation, an empty day's file removed only when
// no other run holds it, and whole lines from two threads and from two processes.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <thread>

#include "Tarlow/Log_u.h"
#include "tests/support/tempdir.h"

namespace {

using namespace tarlow;
namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

// Local noon of 2024-03-09 plus `seconds`.
Clock::time_point LocalTime(int seconds = 0) {
  std::tm tm{};
  // tm_year counts from 1900 and tm_mon from 0, so 124, 2 and 9 give 2024-03-09.
  tm.tm_year = 124;
  tm.tm_mon = 2;
  tm.tm_mday = 9;
  tm.tm_hour = 12;
  // A negative value lets mktime work out whether daylight saving applies, so the hour stays 12 in
  // the zone of the machine.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::seconds(seconds);
}

// Splits at CR LF only, so a lone LF stays inside its line. A last piece without CR LF is returned
// with a marker that makes comparisons fail; an empty file gives no lines.
std::vector<std::string> Lines(const fs::path& file) {
  std::vector<std::string> out;
  std::string all = testsupport::ReadBytes(file);
  for (size_t at = 0; at < all.size();) {
    size_t end = all.find("\r\n", at);
    if (end == std::string::npos) {
      out.push_back(all.substr(at) + "<no line end>");
      break;
    }
    out.push_back(all.substr(at, end - at));
    at = end + 2;
  }
  return out;
}

// A log with prefix "C" and a clock that stands still. It starts inactive: each test calls
// SetActive itself, since the order of activations is part of what is tested.
struct Logger {
  explicit Logger(const fs::path& dir, Clock::time_point now = LocalTime()) {
    log.SetLogDir(dir.string());
    log.SetFilePrefix("C");
    log.SetClock([now] { return now; });
  }
  TLogger log;
};

TEST(TarlowLog, NameLinesAndDateFixedAtActivation) {
  testsupport::TempDir dir;
  // Shared with the clock lambda, so that the test can move the time under an active log. Noon
  // plus 43198 seconds is 23:59:58; five more give 00:00:03 on the 10th.
  auto now = std::make_shared<Clock::time_point>(LocalTime(11 * 3600 + 59 * 60 + 58));  // 23:59:58
  TLogger log;
  log.SetLogDir((dir.path() / "Log").string());
  log.SetFilePrefix("C");
  log.SetClock([now] { return *now; });
  log.Log("not active: not written");
  log.SetActive(true);
  EXPECT_EQ(log.GetCurrFileName(), (dir.path() / "Log" / "C20240309.log").string());
  log.Log("开始签名...");
  *now += std::chrono::seconds(5);  // past midnight: same file
  log.Log("规则: %s, Action %d", {Arg("Release"), Arg(3)});
  log.SetActive(false);
  log.Log("after: not written");
  EXPECT_FALSE(fs::exists(dir.path() / "Log" / "C20240310.log"));
  EXPECT_EQ(Lines(dir.path() / "Log" / "C20240309.log"),
            (std::vector<std::string>{"[03-09 23:59:58] 开始签名...", "[03-10 00:00:03] 规则: Release, Action 3"}));

  // The next run of that day appends.
  Logger next(dir.path() / "Log", LocalTime(60));
  next.log.SetActive(true);
  next.log.Log("third");
  next.log.SetActive(false);
  EXPECT_EQ(Lines(dir.path() / "Log" / "C20240309.log").back(), "[03-09 12:01:00] third");
}

TEST(TarlowLog, EmptyFileRemovedOnlyWhenNoOtherRunHoldsIt) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "C20240309.log";
  {
    Logger quiet(dir.path());
    quiet.log.SetActive(true);
    EXPECT_TRUE(fs::exists(file));
    quiet.log.SetActive(false);
    EXPECT_FALSE(fs::exists(file)) << "an empty day's file stays";
  }
  // Two runs of the same day: the first to end leaves the file to the other, whose lines all reach it.
  Logger a(dir.path()), b(dir.path());
  // Both must be active before either ends, or there would be no second holder when the first one
  // checks the empty file.
  a.log.SetActive(true);
  b.log.SetActive(true);
  a.log.SetActive(false);
  ASSERT_TRUE(fs::exists(file));
  // Writing to an already unlinked file would succeed without a trace, so the line is read back by
  // path below.
  b.log.Log("still here");
  b.log.SetActive(false);
  EXPECT_EQ(Lines(file), std::vector<std::string>{"[03-09 12:00:00] still here"});
}

// The pattern must match a whole line, so two writes mixed into one fail here. A writer without
// lines counts as 0.
void CheckWholeLines(const fs::path& file, const std::vector<std::string>& writers, int per_writer) {
  std::map<std::string, int> seen;
  const std::regex form(R"(\[03-09 12:00:00\] (w[0-9]+) line ([0-9]+) x+)");
  for (const auto& line : Lines(file)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 200);
    ++seen[m[1]];
  }
  for (const auto& w : writers) EXPECT_EQ(seen[w], per_writer) << w;
}

TEST(TarlowLog, TwoThreadsAndTwoProcessesWriteWholeLines) {
  constexpr int kLines = 2000;
  const std::string pad(300, 'x');
  testsupport::TempDir dir;
  {
    Logger shared(dir.path());
    shared.log.SetActive(true);
    auto write = [&](const std::string& who) {
      for (int i = 0; i < kLines; ++i) shared.log.Log(who + " line " + std::to_string(i) + " " + pad);
    };
    // Both threads share one TLogger, and both are joined before it is deactivated.
    std::thread t1(write, "w1"), t2(write, "w2");
    t1.join();
    t2.join();
    shared.log.SetActive(false);
  }
  CheckWholeLines(dir.path() / "C20240309.log", {"w1", "w2"}, kLines);

  testsupport::TempDir dir2;
  pid_t child = ::fork();
  // The child opens the file through its own TLogger and leaves by _exit, so the test's
  // destructors and the rest of the run do not happen twice.
  if (child == 0) {
    Logger mine(dir2.path());
    mine.log.SetActive(true);
    for (int i = 0; i < kLines; ++i) mine.log.Log("w4 line " + std::to_string(i) + " " + pad);
    mine.log.SetActive(false);
    ::_exit(0);
  }
  {
    Logger mine(dir2.path());
    mine.log.SetActive(true);
    for (int i = 0; i < kLines; ++i) mine.log.Log("w3 line " + std::to_string(i) + " " + pad);
    mine.log.SetActive(false);
  }
  // Waiting for the child comes before reading, as its last lines may still be missing until it
  // ends.
  int status = 0;
  ::waitpid(child, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  CheckWholeLines(dir2.path() / "C20240309.log", {"w3", "w4"}, kLines);
}

TEST(TarlowLog, UnusableFolderFailsActivation) {
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir.path() / "Log", "a file where the folder should be");
  Logger log(dir.path() / "Log");
  // The constructor accepts the path; only activation fails. The log then stays inactive and drops
  // lines without throwing.
  EXPECT_THROW(log.log.SetActive(true), EOSError);
  EXPECT_FALSE(log.log.GetActive());
  log.log.Log("nothing happens");
}

}  // namespace

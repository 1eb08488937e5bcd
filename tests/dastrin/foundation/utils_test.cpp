/*
 * Covers the re-armable once guard, the MAC address lookup, moving files and reading the tail of a
 * log. The move tests work in temporary directories and look at the files left afterwards, since a
 * failed move must lose neither the source nor an existing destination. FileSizeLimit provides the
 * failure in the middle of a copy. The MAC address is compared with a separate reading of /sys,
 * which ties that test to Linux.
 */
#include "dastrin/foundation/utils.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <map>
#include <regex>
#include <thread>

#include "tests/dastrin/foundation/fslimit.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using dastrin::utils::MoveFile;
using dastrin::utils::Once;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

namespace {

TEST(Once, ConcurrentCallersRunTheFunctionOnce) {
  Once once;
  int runs = 0;
  std::promise<void> entered, release;
  auto released = release.get_future().share();
  std::thread a([&] {
    once.Do([&] {
      ++runs;
      entered.set_value();
      released.wait();
    });
  });
  // Makes sure a is inside the function before b exists; otherwise b could run first and the
  // overlap would not be tested.
  entered.get_future().wait();
  std::thread b([&] { once.Do([&] { ++runs; }); });
  release.set_value();
  a.join();
  b.join();
  // runs is a plain int; both joins come before this read, so the threads' writes are visible
  // here.
  EXPECT_EQ(runs, 1);
}

TEST(Once, ReArming) {
  struct Case {
    const char* what;
    std::function<void(Once&, int&)> steps;
    int want_runs;
  };
  // Done arms the object again: "Do Done Do" counts 2. On an object that has not run yet it
  // changes nothing, so that case counts 1.
  const std::vector<Case> cases = {
      {"Do Do", [](Once& o, int& n) { o.Do([&] { ++n; }); o.Do([&] { ++n; }); }, 1},
      {"Do Done Do", [](Once& o, int& n) { o.Do([&] { ++n; }); o.Done(); o.Do([&] { ++n; }); }, 2},
      {"Done before any Do", [](Once& o, int& n) { o.Done(); o.Do([&] { ++n; }); o.Do([&] { ++n; }); }, 1},
      {"Done inside the function leaves it done",
       [](Once& o, int& n) {
         // Done is called while Do is still running the function. It must not wait for Do to
         // finish, and the object still ends up as run: the second Do is skipped and n stays 1.
         o.Do([&] { ++n; o.Done(); });
         o.Do([&] { ++n; });
       },
       1},
      {"a throwing function counts as run and releases the lock",
       [](Once& o, int& n) {
         // n becomes 1 before the throw. The next Do is skipped because the failed run counts, and
         // after Done the last one brings n to 2.
         EXPECT_THROW(o.Do([&] { ++n; throw std::runtime_error("x"); }), std::runtime_error);
         o.Do([&] { ++n; });
         o.Done();
         o.Do([&] { ++n; });
       },
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Once o;
    int n = 0;
    c.steps(o, n);
    EXPECT_EQ(n, c.want_runs);
  }
}

// The hardware address of the first interface by index that is no loopback and has one, read from /sys
// independently of getifaddrs; empty when there is none.
std::string FirstNonLoopbackAddress() {
  // Directory order is unspecified; keyed by ifindex, the first map entry is the interface with
  // the lowest index.
  std::map<unsigned long, std::string> by_index;
  for (const auto& e : fs::directory_iterator("/sys/class/net")) {
    std::ifstream flags(e.path() / "flags"), addr(e.path() / "address"), index(e.path() / "ifindex");
    std::string f, a;
    unsigned long i = 0;
    // An interface with a missing or empty attribute fails one of the reads and is passed over.
    if (!(flags >> f) || !(addr >> a) || !(index >> i)) continue;
    if (std::stoul(f, nullptr, 16) & 0x8) continue;  // IFF_LOOPBACK
    // An address made up of zeros and colons counts as no address.
    if (a.find_first_not_of("0:") == std::string::npos) continue;
    by_index[i] = a;
  }
  return by_index.empty() ? std::string() : by_index.begin()->second;
}

TEST(MacAddr, IsTheFirstNonLoopbackInterfaces) {
  const std::string mac = dastrin::utils::GetMacAddr();
  EXPECT_EQ(mac, FirstNonLoopbackAddress());
  EXPECT_TRUE(mac.empty() || std::regex_match(mac, std::regex("[0-9a-f]{2}(:[0-9a-f]{2})+"))) << mac;
}

TEST(MoveFile, ReplacesALargerDestinationExactly) {
  TempDir dir;
  WriteBytes(dir / "src", "short");
  // Much longer than the source, so a copy that forgot to cut the old content would leave a tail
  // of 'x' after "short".
  WriteBytes(dir / "dst", std::string(100000, 'x'));
  ::chmod((dir / "dst").c_str(), 0600);
  ASSERT_TRUE(MoveFile(dir / "src", dir / "dst"));
  EXPECT_EQ(ReadBytes(dir / "dst"), "short");
  EXPECT_FALSE(fs::exists(dir / "src"));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "dst").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);  // the destination keeps its mode
  EXPECT_EQ(testsupport::SortedNames(dir.path()), std::vector<std::string>{"dst"});
}

TEST(MoveFile, CreatesAMissingDestinationAcrossFileSystems) {
  TempDir dir;
  std::string content(300000, '\0');
  // 7 and 256 share no factor, so the pattern runs through all 256 byte values, zero and line feed
  // among them, before it repeats.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7);
  // /dev/shm is usually a file system of its own; the move works either way.
  fs::path src = fs::exists("/dev/shm") ? fs::path("/dev/shm") / ("movefile-" + std::to_string(::getpid())) : dir / "src";
  WriteBytes(src, content);
  // A rename cannot cross file systems, so coming from /dev/shm the content has to be copied and
  // the source removed afterwards.
  ASSERT_TRUE(MoveFile(src, dir / "new"));
  EXPECT_EQ(ReadBytes(dir / "new"), content);
  EXPECT_FALSE(fs::exists(src));
}

TEST(MoveFile, ReportsTheStepThatFailed) {
  TempDir dir;
  WriteBytes(dir / "src", "data");
  auto r = MoveFile(dir / "absent", dir / "dst");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("couldn't open source file: ")) << r.error().Message();

  r = MoveFile(dir / "src", dir / "no-folder" / "dst");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("couldn't open dest file: ")) << r.error().Message();
  EXPECT_EQ(ReadBytes(dir / "src"), "data");

  // An existing folder as destination is refused; the file is not placed inside it.
  fs::create_directory(dir / "folder");
  r = MoveFile(dir / "src", dir / "folder");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("couldn't open dest file: ")) << r.error().Message();
  EXPECT_EQ(ReadBytes(dir / "src"), "data");
}

TEST(MoveFile, OntoItselfKeepsTheFile) {
  TempDir dir;
  WriteBytes(dir / "f", "only copy");
  // Two names for one file: truncating the destination would empty the source as well. The move
  // has to succeed and leave both names with their content.
  fs::create_hard_link(dir / "f", dir / "link");
  ASSERT_TRUE(MoveFile(dir / "f", dir / "f"));
  ASSERT_TRUE(MoveFile(dir / "f", dir / "link"));
  EXPECT_EQ(ReadBytes(dir / "f"), "only copy");
  EXPECT_EQ(ReadBytes(dir / "link"), "only copy");
}

TEST(MoveFile, FailingHalfWayLosesNothing) {
  TempDir dir;
  std::string source(1 << 20, 's');
  std::string previous = "the user's previous file";
  WriteBytes(dir / "src", source);
  WriteBytes(dir / "dst", previous);
  // Declared outside the block so that the result outlives the limit; the checks below then run
  // with the old limit restored.
  common::Status r;
  {
    foundation_test::FileSizeLimit limit(256 * 1024);  // the copy stops a quarter of the way
    r = MoveFile(dir / "src", dir / "dst");
  }
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("writing to output file failed: ")) << r.error().Message();
  EXPECT_EQ(ReadBytes(dir / "src"), source);
  EXPECT_EQ(ReadBytes(dir / "dst"), previous);
  EXPECT_EQ(testsupport::SortedNames(dir.path()), (std::vector<std::string>{"dst", "src"}));  // no temporary left behind
}

std::string Lines(int from, int to) {
  std::string s;
  for (int i = from; i <= to; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

TEST(SubmitLogs, ReturnsTheLastHundredCompleteLines) {
  TempDir dir;
  struct Case {
    const char* what;
    std::string content;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"99 line feeds and an unterminated line", Lines(1, 99) + "tail", Lines(1, 99) + "tail"},
      {"150 complete lines", Lines(1, 150), Lines(51, 150)},
      {"150 complete lines and an unterminated one", Lines(1, 150) + "tail", Lines(51, 150)},
      {"exactly 100 lines", Lines(1, 100), Lines(1, 100)},
      {"100 lines and a tail", Lines(1, 100) + "tail", Lines(1, 100)},
      {"empty", "", ""},
      {"no line feed at all", "just text", "just text"},
      {"long lines past a read buffer", std::string(200000, 'a') + "\n" + Lines(1, 100), Lines(1, 100)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir / "log.txt", c.content);
    EXPECT_EQ(dastrin::utils::GetSubmitLogs(dir / "log.txt"), c.want);
  }
  // A missing file and an empty path give an empty text, not an error.
  EXPECT_EQ(dastrin::utils::GetSubmitLogs(dir / "missing.log"), "");
  EXPECT_EQ(dastrin::utils::GetSubmitLogs(""), "");
}

}  // namespace

// The makecab stand-in: its command line and directive file as dastrin writes them, checked by gcab; and
// every malformed input ending with exit status 1 and no cabinet.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "common/process.h"
#include "tests/support/tempdir.h"
#include "tools/makecab/directives.h"

namespace {

namespace fs = std::filesystem;

// Runs the built makecab program as a child process and judges it by its exit code, its error text
// and the cabinet it leaves or does not leave. Std only composes arguments that name a directive
// file, so a test writes that file before it calls Makecab. Makecab throws when the program cannot
// be run at all, so the checks after it see only results of a process that ran. The last test
// calls the directive parser directly, without a process.
common::ProcessResult Makecab(const std::vector<std::string>& args) {
  std::vector<std::string> argv{testsupport::BinPath("makecab").string()};
  argv.insert(argv.end(), args.begin(), args.end());
  auto r = common::RunProcess(argv);
  if (!r) throw std::runtime_error(r.error().Message());
  return *r;
}

// Name and size have defaults so that a failing case can spoil one of them and keep the other
// settings valid.
std::vector<std::string> Std(const fs::path& directives, const fs::path& folder, const std::string& name = "o.cab",
                             const std::string& max = "1024000000") {
  return {"/F", directives.string(), "/D", "maxdisksize=" + max, "/D", "CabinetNameTemplate=" + name, "/D",
          "DiskDirectory1=" + folder.string()};
}

TEST(MakecabToolTest, PacksTheListedFilesUnderTheirNames) {
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir / "a.exe", std::string(100000, 'a'));
  // Joining an empty name leaves the folder path ending in a separator, so the raw bytes can be
  // appended as they are. The file was created under the name in the source's encoding, so the
  // tool has to convert these bytes to find it.
  testsupport::WriteBytes(dir / "中文.dll", "b");
  // "中文" in GBK: D6 D0 CE C4.
  const std::string gbk_name = (dir.path() / "").string() + "\xD6\xD0\xCE\xC4.dll";
  // The line ends are mixed on purpose: CRLF, an empty line, then a bare LF.
  testsupport::WriteBytes(dir / "d.txt", "\"" + (dir / "a.exe").string() + "\"\r\n\n\"" + gbk_name + "\"\n");
  auto r = Makecab(Std(dir / "d.txt", dir.path()));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto l = common::RunProcess({"gcab", "-l", (dir / "o.cab").string()});
  ASSERT_TRUE(l && l->exit_code == 0);
  EXPECT_NE(l->out.find("a.exe 100000"), std::string::npos) << l->out;
  EXPECT_NE(l->out.find("中文.dll 1"), std::string::npos) << l->out;
  fs::create_directories(dir / "x");
  auto x = common::RunProcess({"gcab", "-x", "-C", (dir / "x").string(), (dir / "o.cab").string()});
  ASSERT_TRUE(x && x->exit_code == 0);
  EXPECT_EQ(testsupport::ReadBytes(dir / "x" / "a.exe"), std::string(100000, 'a'));
}

TEST(MakecabToolTest, MalformedInputFailsWithoutACabinet) {
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir / "a.exe", "a");
  // Serves two cases: its base name collides with the first a.exe, and its 7 bytes exceed a disk
  // size of 3.
  testsupport::WriteBytes(dir / "sub" / "a.exe", "other a");
  ::mkfifo((dir / "fifo").c_str(), 0600);
  const std::string a = (dir / "a.exe").string();
  struct Case {
    const char* what;
    std::string directives;
    std::vector<std::string> args;  // empty: the standard ones
    std::string reason;
  };
  // A row spoils one thing, and its reason text shows that the intended check refused it.
  const std::vector<Case> cases = {
      {"unquoted line", a + "\n", {}, "only quoted source paths"},
      {"a directive", ".Set Compress=OFF\n", {}, "only quoted source paths"},
      {"quote inside", "\"" + a + "\"x\"\n", {}, "only quoted source paths"},
      {"not GBK", "\"" + (dir.path() / "\x80\xff.exe").string() + "\"\n", {}, "not GBK text"},
      {"no file named", "\n\n", {}, "names no file"},
      {"missing file", "\"" + (dir.path() / "absent").string() + "\"\n", {}, "No such file"},
      {"a FIFO", "\"" + (dir.path() / "fifo").string() + "\"\n", {}, "not a regular file"},
      {"two files of one name", "\"" + a + "\"\n\"" + (dir / "sub" / "a.exe").string() + "\"\n", {},
       "already in the cabinet"},
      {"zero disk size", "\"" + a + "\"\n", Std(dir / "d.txt", dir.path(), "o.cab", "0"), "not a size"},
      {"beyond the disk size", "\"" + (dir / "sub" / "a.exe").string() + "\"\n",
       Std(dir / "d.txt", dir.path(), "o.cab", "3"), "do not fit"},
      {"name with a folder", "\"" + a + "\"\n", Std(dir / "d.txt", dir.path(), "x/o.cab"), "not a file name"},
      {"unknown variable", "\"" + a + "\"\n", {"/F", (dir / "d.txt").string(), "/D", "Compress=OFF"},
       "not supported"},
      {"missing settings", "\"" + a + "\"\n", {"/F", (dir / "d.txt").string()}, "usage"},
      {"dangling option", "\"" + a + "\"\n", {"/F"}, "needs a value"},
  };
  for (const auto& c : cases) {
    testsupport::WriteBytes(dir / "d.txt", c.directives);
    auto r = Makecab(c.args.empty() ? Std(dir / "d.txt", dir.path()) : c.args);
    EXPECT_EQ(r.exit_code, 1) << c.what;
    EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
    // The folder is shared by all rows, so a cabinet left by one would also fail those after it.
    EXPECT_FALSE(fs::exists(dir / "o.cab")) << c.what;
  }
  // No temporary is left in the output folder either.
  for (const auto& e : fs::directory_iterator(dir.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
}

TEST(MakecabToolTest, DirectiveParserKeepsOrderAndLineEnds) {
  // The second path has no line end, and must still be returned.
  auto r = makecab::ParseDirectives("\"/a b\"\r\n\r\n\"/c\"");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(*r, (std::vector<std::string>{"/a b", "/c"}));
  // The length is given because the text holds a NUL; without it the string would end after /a and
  // fail for its missing quote instead.
  EXPECT_FALSE(makecab::ParseDirectives(std::string("\"/a\0b\"\n", 7)));
  EXPECT_FALSE(makecab::ParseDirectives("\"\"\n"));
}

}  // namespace

// The file list: masks, the walk with and without subfolders, one entry per file however it is named, links
// inside a walked folder, and folders that cannot be walked.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include "Tarlow/Config_u.h"
#include "Tarlow/Func_u.h"
#include "Tarlow/Quennet_u.h"
#include "tests/support/tempdir.h"

namespace {

using namespace tarlow;
namespace fs = std::filesystem;

class FileList : public ::testing::Test {
 protected:
  // The rule "r" with these masks and subfolder walking.
  void UseRule(const std::string& masks, bool sub) {
    testsupport::WriteBytes(dir_.path() / "Config.xml",
                            "<CONFIG UUID=\"u\"><RULES><R Name=\"r\" FileExts=\"" + masks + "\" EnumSubDir=\"" +
                                (sub ? "1" : "0") + "\"/></RULES></CONFIG>");
    config_ = std::make_unique<TConfig>(nullptr, (dir_.path() / "Config.xml").string());
    config_->Load();
    ActiveRule = config_->Rules()->Find("r");
  }
  ~FileList() override { ActiveRule = nullptr; }

  fs::path Tree() const { return dir_.path() / "tree"; }
  void File(const std::string& rel) const { testsupport::WriteBytes(Tree() / rel, "x"); }
  std::string T(const std::string& rel) const { return (Tree() / rel).string(); }

  // The listed names as a set (the order within a folder is the file system's).
  static std::set<std::string> Listed(const TQuennet& q) { return {q.Files().begin(), q.Files().end()}; }

  testsupport::TempDir dir_;
  std::unique_ptr<TConfig> config_;
};

TEST_F(FileList, WalkWithAndWithoutSubfolders) {
  for (const auto* f : {"a.exe", "b.txt", "sub/c.dll", "sub/deeper/d.EXE", ".hidden.exe"}) File(f);
  struct Row {
    bool sub;
    std::set<std::string> listed;
  } rows[] = {
      {false, {T("a.exe"), T(".hidden.exe")}},
      {true, {T("a.exe"), T(".hidden.exe"), T("sub/c.dll"), T("sub/deeper/d.EXE")}},
  };
  for (const auto& row : rows) {
    UseRule("*.exe;*.dll", row.sub);
    TQuennet q;
    q.AddSignDir(Tree().string());
    EXPECT_EQ(Listed(q), row.listed);
  }
  // A folder name ending in '/' is joined without a second one.
  UseRule("*.exe", false);
  TQuennet q;
  q.AddSignDir(Tree().string() + "/");
  EXPECT_EQ(Listed(q), (std::set<std::string>{Tree().string() + "/a.exe", Tree().string() + "/.hidden.exe"}));
}

TEST_F(FileList, OneEntryPerFile) {
  File("a.exe");
  File("A.exe");  // another file: case matters here
  ASSERT_EQ(::link(T("a.exe").c_str(), T("hard.exe").c_str()), 0);
  UseRule("*.exe", false);
  TQuennet q;
  const std::string cwd = fs::current_path().string();
  fs::current_path(Tree());
  q.AddSignFile("a.exe");
  q.AddSignFile("./a.exe");
  q.AddSignFile(T("hard.exe"));
  q.AddSignFile("A.exe");
  fs::current_path(cwd);
  q.AddSignDir(Tree().string());
  EXPECT_EQ(q.Files(), (std::vector<std::string>{"a.exe", "A.exe"}));
}

TEST_F(FileList, LinksInsideAWalkedFolder) {
  File("in.exe");
  File("sub/deep.exe");
  testsupport::WriteBytes(dir_.path() / "outside" / "secret.exe", "x");
  fs::create_directory_symlink(dir_.path() / "outside", Tree() / "folder-link");
  fs::create_symlink(dir_.path() / "outside" / "secret.exe", Tree() / "escape.exe");
  fs::create_symlink(Tree() / "sub" / "deep.exe", Tree() / "inner.exe");
  fs::create_directory_symlink(Tree(), Tree() / "sub" / "loop");
  ::mkfifo(T("pipe.exe").c_str(), 0600);
  UseRule("*.exe", true);
  TQuennet q;
  q.AddSignDir(Tree().string());
  // inner.exe and sub/deep.exe are one file: whichever the walk meets first is listed.
  std::set<std::string> listed = Listed(q);
  EXPECT_EQ(listed.count(T("in.exe")), 1u);
  EXPECT_EQ(listed.count(T("inner.exe")) + listed.count(T("sub/deep.exe")), 1u);
  EXPECT_EQ(listed.size(), 2u) << ::testing::PrintToString(listed);
}

TEST_F(FileList, FoldersThatCannotBeWalked) {
  UseRule("*.exe", true);
  TQuennet q;
  EXPECT_THROW(q.AddSignDir(T("missing")), EDirectoryNotFoundException);
  File("locked/x.exe");
  ::chmod(T("locked").c_str(), 0);
  if (::access(T("locked").c_str(), R_OK) != 0) {  // root reads it anyway
    EXPECT_THROW(q.AddSignDir(Tree().string()), EOSError);
  }
  ::chmod(T("locked").c_str(), 0700);
}

}  // namespace

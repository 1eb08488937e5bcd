// The staging copy of a bundle: the same tree the standard library's recursive copy makes, each file's
// SHA-1, SHA-256 and CRC-32 equal to sha1sum, sha256sum and Python's zlib over the copy, nothing vouched for
// once a file was rewritten or forgotten, and the parallel removal of a tree.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>
#include <sstream>

#include <fmt/format.h>

#include "common/hex.h"
#include "talvex/macho/staging.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/macho/fixtures.h"

namespace {
namespace fs = std::filesystem;
using macho::staging::Table;
using machotest::RunTool;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

std::string Pattern(size_t n, unsigned seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 2654435761u + seed) >> 13);
  return s;
}

// A folder with what a bundle may hold: sizes on both sides of each way of copying (one buffer, kernel copy
// read back on this thread, kernel copy read back by the hashing threads), odd modes, links of every kind.
fs::path MakeTree(const fs::path& parent) {
  const fs::path t = parent / "In.app";
  WriteBytes(t / "empty", "");
  WriteBytes(t / "one", "1");
  WriteBytes(t / "buffer-full", Pattern(1u << 20, 1));
  WriteBytes(t / "kernel-copied", Pattern((1u << 20) + 1, 2));
  WriteBytes(t / "threads/large", Pattern((17u << 20) + 3, 3));
  WriteBytes(t / "ro.txt", "read only");
  fs::permissions(t / "ro.txt", fs::perms(0444));
  WriteBytes(t / "exe", "#!/bin/sh\n");
  ::chmod((t / "exe").c_str(), 04755);
  WriteBytes(t / "private/secret", "s");
  fs::permissions(t / "private", fs::perms(0700));
  WriteBytes(t / "en.lproj/Localizable.strings", "strings");
  WriteBytes(t / "caf\xc3\xa9.txt", "name in UTF-8");
  fs::create_directories(t / "empty-folder");
  fs::create_symlink("one", t / "link");
  fs::create_directory_symlink("en.lproj", t / "folder-link");
  fs::create_symlink("missing", t / "dangling");
  fs::create_symlink("/etc/hostname", t / "outside");
  return t;
}

// The "<hex> <path>" lines of a checksum tool (`argv` followed by the files under `root`), by relative path.
std::map<std::string, std::string> ToolDigests(std::vector<std::string> argv, const fs::path& root,
                                               const std::vector<std::string>& files) {
  for (const auto& f : files) argv.push_back((root / f).string());
  auto r = RunTool(argv);
  EXPECT_EQ(r.code, 0) << r.out;
  std::map<std::string, std::string> out;
  std::istringstream in(r.out);
  for (std::string hex, path; in >> hex >> path;) out[fs::path(path).lexically_relative(root).string()] = hex;
  return out;
}

TEST(StagingCopy, SameTreeAsTheLibraryCopyWithTheCopysDigests) {
  TempDir dir;
  const fs::path in = MakeTree(dir.path());
  fs::copy(in, dir / "library", fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  auto t = macho::staging::Copy(in, dir / "ours");
  ASSERT_TRUE(t) << t.error().Message();
  EXPECT_EQ(machotest::Tree(dir / "ours"), machotest::Tree(dir / "library"));

  std::vector<std::string> files;
  for (auto it = fs::recursive_directory_iterator(dir / "ours"); it != fs::recursive_directory_iterator(); ++it)
    if (it->is_regular_file() && !it->is_symlink()) files.push_back(it->path().lexically_relative(dir / "ours").string());
  ASSERT_EQ(files.size(), 10u);
  EXPECT_EQ(t->size(), files.size());
  const auto sha1 = ToolDigests({"sha1sum"}, dir / "ours", files), sha256 = ToolDigests({"sha256sum"}, dir / "ours", files);
  const auto crc = ToolDigests(
      {"python3", "-c", "import sys, zlib\nfor p in sys.argv[1:]: print('%08x' % zlib.crc32(open(p, 'rb').read()), p)"},
      dir / "ours", files);
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    const auto* k = t->Find(dir / "ours" / f);
    ASSERT_NE(k, nullptr);
    EXPECT_EQ(common::HexLower(k->sha1), sha1.at(f));
    EXPECT_EQ(common::HexLower(k->sha256), sha256.at(f));
    EXPECT_EQ(crc.at(f), fmt::format("{:08x}", k->crc));
    EXPECT_EQ(k->size, fs::file_size(dir / "ours" / f));
  }
  for (const char* link : {"link", "folder-link", "dangling", "outside"}) EXPECT_EQ(t->Find(dir / "ours" / link), nullptr);
  EXPECT_EQ(t->Find(in / "one"), nullptr) << "the source is not the copy";
}

TEST(StagingCopy, RefusesWhatIsNeitherFileFolderNorLink) {
  TempDir dir;
  WriteBytes(dir / "A.app/Info.plist", "<plist/>");
  ASSERT_EQ(::mkfifo((dir / "A.app/pipe").c_str(), 0644), 0);
  fs::create_directory_symlink("A.app", dir / "L.app");
  WriteBytes(dir / "B.app/x", "x");
  fs::create_directories(dir / "taken");
  struct Case {
    fs::path from, to;
    std::string error;
  } cases[] = {
      {dir / "A.app", dir / "a", "A.app/pipe: neither a file, a folder nor a link"},
      {dir / "L.app", dir / "l", "L.app: not a folder"},
      {dir / "B.app", dir / "taken", "mkdir"},
      {dir / "missing.app", dir / "m", "lstat"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from.string());
    auto t = macho::staging::Copy(c.from, c.to);
    ASSERT_FALSE(t);
    EXPECT_NE(t.error().Message().find(c.error), std::string::npos) << t.error().Message();
  }
}

// A digest is given out only for the file as it was written: rewritten (new file renamed over it, grown,
// replaced by a link) or forgotten, it is not, whatever form of its path is asked.
TEST(StagingCopy, NothingVouchedForOnceRewrittenOrForgotten) {
  TempDir dir;
  const fs::path in = MakeTree(dir.path()), s = dir / "S.app";
  struct Case {
    std::string name;
    std::function<void(Table&)> change;
    std::vector<std::string> gone, kept;
  } cases[] = {
      {"forget a file", [&](Table& t) { t.Forget(s / "one"); }, {"one"}, {"empty", "en.lproj/Localizable.strings"}},
      {"forget a folder with a trailing slash", [&](Table& t) { t.Forget(s.string() + "/en.lproj/"); },
       {"en.lproj/Localizable.strings"}, {"one", "exe"}},
      {"forget through dot segments", [&](Table& t) { t.Forget(s / "en.lproj" / ".." / "." / "exe"); }, {"exe"}, {"one"}},
      {"forget the root", [&](Table& t) { t.Forget(s); }, {"one", "exe", "threads/large"}, {}},
      {"forget outside the root",
       [&](Table& t) {
         t.Forget(dir.path());
         t.Forget(in / "one");
         t.Forget("one");
       },
       {}, {"one", "exe"}},
      {"renamed over",
       [&](Table&) {
         WriteBytes(s / "tmp", "1");
         fs::rename(s / "tmp", s / "one");
       },
       {"one"}, {"exe"}},
      {"grown",
       [&](Table&) {
         int fd = ::open((s / "one").c_str(), O_WRONLY | O_APPEND);
         ASSERT_EQ(::write(fd, "2", 1), 1);
         ::close(fd);
       },
       {"one"}, {"exe"}},
      {"replaced by a link",
       [&](Table&) {
         fs::remove(s / "one");
         fs::create_symlink("exe", s / "one");
       },
       {"one"}, {"exe"}},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(s);
    auto t = macho::staging::Copy(in, s);
    ASSERT_TRUE(t) << t.error().Message();
    c.change(*t);
    for (const auto& f : c.gone) EXPECT_EQ(t->Find(s / f), nullptr) << f;
    for (const auto& f : c.kept) EXPECT_NE(t->Find(s / f), nullptr) << f;
  }
}

TEST(StagingCopy, RemoveTreeTakesEverythingAndFollowsNoLink) {
  TempDir dir;
  WriteBytes(dir / "outside/keep", "keep");
  const fs::path t = dir / "T";
  for (int i = 0; i < 300; ++i) WriteBytes(t / fmt::format("d{}/f{}", i % 7, i), "x");
  fs::create_directories(t / "d1/deeper/deepest");
  fs::create_directory_symlink(dir / "outside", t / "d2/to-outside");
  fs::create_symlink(dir / "outside/keep", t / "to-keep");
  fs::permissions(t / "d3", fs::perms(0500));
  fs::create_directory_symlink(dir / "outside", dir / "link-to-folder");

  macho::staging::RemoveTree(t);
  EXPECT_FALSE(fs::exists(fs::symlink_status(t)));
  macho::staging::RemoveTree(dir / "link-to-folder");  // the link goes, not what it names
  EXPECT_FALSE(fs::exists(fs::symlink_status(dir / "link-to-folder")));
  EXPECT_EQ(ReadBytes(dir / "outside/keep"), "keep");
  macho::staging::RemoveTree(dir / "missing");
}

}  // namespace

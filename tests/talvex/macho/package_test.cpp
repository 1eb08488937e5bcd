// The iOS package writer, checked with Info-ZIP's unzip and zipinfo and Python's zipfile: names under
// Payload/, order, stored entries, Unix modes, times, links kept as links, and no output when it fails.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <nlohmann/json.hpp>

#include "talvex/macho/zip.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/macho/fixtures.h"

namespace {
namespace fs = std::filesystem;
using machotest::RunTool;
using nlohmann::json;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

constexpr std::time_t kTime = 1700000001;  // odd: only the extended timestamp keeps the last second

void Touch(const fs::path& p) {
  const struct timespec ts[2] = {{kTime, 0}, {kTime, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// A small iOS application folder with what a package must carry faithfully.
fs::path MakeBundle(const fs::path& parent) {
  const fs::path app = parent / "X.app";
  WriteBytes(app / "Info.plist", "<plist/>");
  WriteBytes(app / "PkgInfo", "APPL????");
  WriteBytes(app / "embedded.mobileprovision", "profile");
  WriteBytes(app / "X", std::string(70000, 'x'));
  fs::permissions(app / "X", fs::perms(0755));
  WriteBytes(app / "ro.txt", "read only");
  fs::permissions(app / "ro.txt", fs::perms(0444));
  WriteBytes(app / "_CodeSignature/CodeResources", "<plist/>");
  WriteBytes(app / "\xc3\xa9t\xc3\xa9.txt", "utf-8 name");
  fs::create_directories(app / "empty");
  const fs::path fw = app / "Frameworks/F.framework";
  WriteBytes(fw / "Versions/A/F", "framework code");
  fs::create_directory_symlink("A", fw / "Versions/Current");
  fs::create_symlink("Versions/Current/F", fw / "F");
  // A link leading out of the bundle: stored as a link, the file it names is never read.
  WriteBytes(parent / "secret", "SECRET-CONTENTS");
  fs::create_symlink("../secret", app / "outside");
  for (auto it = fs::recursive_directory_iterator(app); it != fs::recursive_directory_iterator(); ++it) Touch(it->path());
  Touch(app);
  return app;
}

struct Listed {
  std::string perms, system, method, name;
};
std::vector<Listed> ZipInfo(const fs::path& zip) {
  auto r = RunTool({"zipinfo", zip.string()});
  EXPECT_EQ(r.code, 0) << r.out;
  std::vector<Listed> out;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    Listed l;
    std::string version, size, flags, date, time;
    if (!(w >> l.perms >> version >> l.system >> size >> flags >> l.method >> date >> time)) continue;
    if (l.system != "unx" && l.system != "fat") continue;
    std::getline(w >> std::ws, l.name);
    out.push_back(l);
  }
  return out;
}

TEST(IosPackage, EntriesModesTimesAndLinks) {
  TempDir dir;
  const fs::path app = MakeBundle(dir / "src"), ipa = dir / "X.ipa";
  auto s = macho::zip::Zip(ipa.string(), app.string());
  ASSERT_TRUE(s) << s.error().Message();

  auto t = RunTool({"unzip", "-t", ipa.string()});
  EXPECT_EQ(t.code, 0) << t.out;

  // Names relative to the bundle's parent under Payload/, no Payload/ entry, depth first in byte order;
  // every entry stored and made on Unix with the file's type and permission bits.
  const std::vector<std::pair<std::string, std::string>> want = {
      {"Payload/X.app/", "drwxr-xr-x"},
      {"Payload/X.app/Frameworks/", "drwxr-xr-x"},
      {"Payload/X.app/Frameworks/F.framework/", "drwxr-xr-x"},
      {"Payload/X.app/Frameworks/F.framework/F", "lrwxrwxrwx"},
      {"Payload/X.app/Frameworks/F.framework/Versions/", "drwxr-xr-x"},
      {"Payload/X.app/Frameworks/F.framework/Versions/A/", "drwxr-xr-x"},
      {"Payload/X.app/Frameworks/F.framework/Versions/A/F", "-rw-r--r--"},
      {"Payload/X.app/Frameworks/F.framework/Versions/Current", "lrwxrwxrwx"},
      {"Payload/X.app/Info.plist", "-rw-r--r--"},
      {"Payload/X.app/PkgInfo", "-rw-r--r--"},
      {"Payload/X.app/X", "-rwxr-xr-x"},
      {"Payload/X.app/_CodeSignature/", "drwxr-xr-x"},
      {"Payload/X.app/_CodeSignature/CodeResources", "-rw-r--r--"},
      {"Payload/X.app/embedded.mobileprovision", "-rw-r--r--"},
      {"Payload/X.app/empty/", "drwxr-xr-x"},
      {"Payload/X.app/outside", "lrwxrwxrwx"},
      {"Payload/X.app/ro.txt", "-r--r--r--"},
      {"Payload/X.app/\xc3\xa9t\xc3\xa9.txt", "-rw-r--r--"},
  };
  auto listed = ZipInfo(ipa);
  ASSERT_EQ(listed.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].first);
    EXPECT_EQ(listed[i].name, want[i].first);
    EXPECT_EQ(listed[i].perms, want[i].second);
    EXPECT_EQ(listed[i].system, "unx");
    EXPECT_EQ(listed[i].method, "stor");
  }

  // The MS-DOS time is UTC (2-second steps), the UTF-8 flag is set where a name needs it.
  auto py = RunTool({"python3", "-c",
                     "import json, sys, zipfile\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "print(json.dumps([[i.filename, list(i.date_time), i.flag_bits & 0x800] for i in z.infolist()]))",
                     ipa.string()});
  ASSERT_EQ(py.code, 0) << py.out;
  for (const auto& e : json::parse(py.out)) {
    SCOPED_TRACE(e[0].get<std::string>());
    EXPECT_EQ(e[1], json::array({2023, 11, 14, 22, 13, 20}));
    EXPECT_EQ(e[2], e[0].get<std::string>().find('\xc3') != std::string::npos ? 0x800 : 0);
  }

  // Unpacked, it is the bundle again: same files, bytes, modes and link targets, and the exact second of
  // each file's time, which only the extended timestamp carries.
  auto x = RunTool({"unzip", "-q", ipa.string(), "-d", (dir / "x").string()});
  ASSERT_EQ(x.code, 0) << x.out;
  EXPECT_EQ(machotest::Tree(dir / "x/Payload/X.app"), machotest::Tree(app));
  struct stat st {};
  ASSERT_EQ(::stat((dir / "x/Payload/X.app/X").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtime, kTime);
  EXPECT_EQ(ReadBytes(ipa).find("SECRET-CONTENTS"), std::string::npos);
}

TEST(IosPackage, BareBundleNameGivesTheSameNames) {
  TempDir dir;
  const fs::path app = MakeBundle(dir.path());
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  auto s = macho::zip::Zip("bare.ipa", "X.app/");
  fs::current_path(cwd);
  ASSERT_TRUE(s) << s.error().Message();
  ASSERT_TRUE(macho::zip::Zip((dir / "abs.ipa").string(), app.string()));
  auto names = [](const std::vector<Listed>& l) {
    std::vector<std::string> n;
    for (const auto& e : l) n.push_back(e.name);
    return n;
  };
  EXPECT_EQ(names(ZipInfo(dir / "bare.ipa")), names(ZipInfo(dir / "abs.ipa")));
  EXPECT_EQ(ZipInfo(dir / "bare.ipa").front().name, "Payload/X.app/");
}

TEST(IosPackage, EmptyBundleIsOneFolderEntry) {
  TempDir dir;
  fs::create_directories(dir / "Foo.app");
  ASSERT_TRUE(macho::zip::Zip((dir / "foo.ipa").string(), (dir / "Foo.app").string()));
  auto l = ZipInfo(dir / "foo.ipa");
  ASSERT_EQ(l.size(), 1u);
  EXPECT_EQ(l[0].name, "Payload/Foo.app/");
  EXPECT_EQ(RunTool({"unzip", "-t", (dir / "foo.ipa").string()}).code, 0);
}

// A failure leaves nothing new at the output path, and an existing file there as it was.
TEST(IosPackage, FailuresLeaveTheOutputAlone) {
  TempDir dir;
  const fs::path app = MakeBundle(dir / "src");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  struct Case {
    std::string name;
    std::function<void()> setup;
    std::string out, bundle, error;  // error: exact text, or a prefix ending in "*"
  };
  const std::vector<Case> cases = {
      {"empty output path", [] {}, "", app.string(), "open : No such file or directory"},
      {"output is a folder", [] {}, (dir / "src").string(), app.string(), (dir / "src").string() + " is a folder"},
      {"output is a FIFO", [] {}, (dir / "fifo").string(), app.string(),
       (dir / "fifo").string() + " exists and is not a regular file"},
      {"no such bundle", [] {}, (dir / "old.ipa").string(), (dir / "none.app").string(),
       "lstat " + (dir / "none.app").string() + ": No such file or directory"},
      {"bundle is a file", [] {}, (dir / "old.ipa").string(), (app / "PkgInfo").string(),
       (app / "PkgInfo").string() + ": not a folder"},
      {"a FIFO inside the bundle", [&] { ::mkfifo((app / "pipe").c_str(), 0600); }, (dir / "old.ipa").string(),
       app.string(), (app / "pipe").string() + ": neither a file, a folder nor a link"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(dir / "old.ipa", "previous package");
    c.setup();
    const auto before = machotest::Tree(dir.path());
    auto s = macho::zip::Zip(c.out, c.bundle);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Message(), c.error);
    EXPECT_EQ(machotest::Tree(dir.path()), before);
  }
}

}  // namespace

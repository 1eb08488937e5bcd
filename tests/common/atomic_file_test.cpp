#include "common/atomic_file.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

namespace fs = std::filesystem;

namespace {

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / fs::path("atomic-" + std::to_string(::getpid()) + "-" +
                                                ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override {
    fs::permissions(dir_, fs::perms::owner_all);
    fs::remove_all(dir_);
  }
  size_t Entries() const { return static_cast<size_t>(std::distance(fs::directory_iterator(dir_), {})); }
  fs::path dir_;
};

TEST_F(AtomicFileTest, ReplacesTargetAndKeepsItsMode) {
  auto target = dir_ / "out.bin";
  ASSERT_TRUE(common::WriteFileAtomic(target, std::string_view("old"), 0640));
  ASSERT_TRUE(common::WriteFileAtomic(target, std::string_view("new contents")));
  EXPECT_EQ(*common::ReadFile(target), "new contents");
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, EveryFlushModeCommitsNewAndExistingTargets) {
  using Flush = common::AtomicFile::Flush;
  for (Flush flush : {Flush::kAlways, Flush::kWhenReplacing}) {
    for (bool exists : {false, true}) {
      auto target = dir_ / "t.bin";
      fs::remove(target);
      if (exists) {
        ASSERT_TRUE(common::WriteFileAtomic(target, std::string_view("old")));
      }
      auto f = common::AtomicFile::Create(target);
      ASSERT_TRUE(f);
      EXPECT_EQ(f->TargetExists(), exists);
      ASSERT_TRUE(f->Write(std::string_view("fresh")));
      ASSERT_TRUE(f->Commit(flush));
      EXPECT_EQ(*common::ReadFile(target), "fresh");
      EXPECT_EQ(Entries(), 1u);
      // Committed is final: a second commit fails and the file stays.
      auto again = f->Commit(flush);
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().Message(), "file is closed");
      EXPECT_EQ(*common::ReadFile(target), "fresh");
    }
  }
}

TEST_F(AtomicFileTest, AbortLeavesTargetAndNoTemporary) {
  auto target = dir_ / "keep.txt";
  ASSERT_TRUE(common::WriteFileAtomic(target, std::string_view("original")));
  {
    auto f = common::AtomicFile::Create(target);
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(std::string_view("half writ")));
    // destroyed without Commit: as if the writer failed half-way
  }
  EXPECT_EQ(*common::ReadFile(target), "original");
  EXPECT_EQ(Entries(), 1u);
}

TEST_F(AtomicFileTest, FailedRenameKeepsOriginal) {
  // The target is a non-empty folder: rename must fail and leave everything as it was.
  // (The folder appears after the temporary was made: an existing folder is refused at once.)
  auto target = dir_ / "folder";
  auto f = common::AtomicFile::Create(target, 0644, false);
  ASSERT_TRUE(f);
  fs::create_directories(target / "x");
  ASSERT_TRUE(f->Write(std::string_view("data")));
  auto s = f->Commit();
  EXPECT_FALSE(s);
  EXPECT_TRUE(fs::is_directory(target / "x"));
  EXPECT_EQ(Entries(), 1u);
}

// An output that replaces the file it was made from goes in only while that file is as it was read; any
// change another program made meanwhile (a write that keeps the size, an append, a touch, a new file put in
// its place, a removal) is kept, for both kinds of temporary, and none is left behind.
TEST_F(AtomicFileTest, ExpectedTargetThatChangedIsKept) {
  struct Case {
    const char* what;
    std::function<void(const fs::path&)> change;  // null: left alone
  };
  auto write_at = [](const fs::path& f, long at, const std::string& bytes) {
    std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
    io.seekp(at);
    io.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  };
  const Case cases[] = {
      {"left alone", nullptr},
      {"a byte rewritten, same size", [&](const fs::path& f) { write_at(f, 3, "X"); }},
      {"bytes appended", [](const fs::path& f) { std::ofstream(f, std::ios::app) << "more"; }},
      {"modification time set back",
       [](const fs::path& f) {
         // The same bytes, the same size: only the times tell.
         const timespec times[2] = {{0, UTIME_OMIT}, {1, 0}};
         ASSERT_EQ(::utimensat(AT_FDCWD, f.c_str(), times, 0), 0);
       }},
      {"another file renamed over it",
       [](const fs::path& f) {
         std::ofstream(f.string() + ".other") << "original";
         fs::rename(f.string() + ".other", f);
       }},
      {"removed", [](const fs::path& f) { fs::remove(f); }},
  };
  for (bool anonymous : {true, false}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(c.what) + (anonymous ? "" : ", named temporary"));
      const auto target = dir_ / "in.bin";
      fs::remove(target);
      std::ofstream(target) << "original";
      auto read = common::StampOf(target);
      ASSERT_TRUE(read);
      auto f = common::AtomicFile::Create(target, 0644, true, anonymous);
      ASSERT_TRUE(f);
      f->ExpectTarget(*read);
      ASSERT_TRUE(f->Write(std::string_view("signed")));
      if (c.change) c.change(target);
      const bool existed = fs::exists(target);
      const std::string kept = existed ? *common::ReadFile(target) : "";
      auto s = f->Commit();
      if (!c.change) {
        ASSERT_TRUE(s) << s.error().Message();
        EXPECT_EQ(*common::ReadFile(target), "signed");
      } else {
        ASSERT_FALSE(s);
        EXPECT_TRUE(common::IsFileChanged(s.error()));
        EXPECT_EQ(s.error().Message(), target.string() + ": the file changed while it was being signed");
        EXPECT_EQ(fs::exists(target), existed);
        if (existed) {
          EXPECT_EQ(*common::ReadFile(target), kept);
        }
      }
      EXPECT_EQ(Entries(), fs::exists(target) ? 1u : 0u) << "a temporary was left";
    }
  }
}

TEST_F(AtomicFileTest, ReadFileRefusesOversizeAndMissing) {
  auto target = dir_ / "big";
  ASSERT_TRUE(common::WriteFileAtomic(target, std::string(1000, 'a')));
  EXPECT_FALSE(common::ReadFile(target, 999));
  EXPECT_TRUE(common::ReadFile(target, 1000));
  auto missing = common::ReadFile(dir_ / "nope");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("No such file"), std::string::npos);
}

TEST_F(AtomicFileTest, UnwritableFolderFailsCleanly) {
  if (::geteuid() == 0) GTEST_SKIP() << "root ignores folder permissions";
  fs::permissions(dir_, fs::perms::owner_read | fs::perms::owner_exec);
  EXPECT_FALSE(common::WriteFileAtomic(dir_ / "x", std::string_view("y")));
}

// Outputs that are not regular files are refused and left as they are; a link to a regular file is
// replaced by the new file and its target kept.
TEST_F(AtomicFileTest, RefusesTargetsThatAreNotRegularFiles) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/null", dir_ / "to-null");
  fs::create_symlink(dir_ / "fifo", dir_ / "to-fifo");
  fs::create_symlink("/proc/self/fd/0", dir_ / "to-proc");
  for (const char* name : {"fifo", "to-null", "to-fifo", "to-proc"}) {
    SCOPED_TRACE(name);
    const auto before = fs::symlink_status(dir_ / name).type();
    auto w = common::WriteFileAtomic(dir_ / name, std::string_view("data"));
    ASSERT_FALSE(w);
    EXPECT_NE(w.error().Message().find("not a regular file"), std::string::npos) << w.error().Message();
    EXPECT_EQ(fs::symlink_status(dir_ / name).type(), before);
  }
  EXPECT_EQ(Entries(), 4u);

  ASSERT_TRUE(common::WriteFileAtomic(dir_ / "real", std::string_view("old")));
  fs::create_symlink(dir_ / "real", dir_ / "to-real");
  ASSERT_TRUE(common::WriteFileAtomic(dir_ / "to-real", std::string_view("new")));
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir_ / "to-real")));
  EXPECT_EQ(*common::ReadFile(dir_ / "to-real"), "new");
  EXPECT_EQ(*common::ReadFile(dir_ / "real"), "old");
}

TEST_F(AtomicFileTest, DropsSetuidAndSetgid) {
  struct Case {
    const char* name;
    mode_t existing;  // 0: no target yet
    mode_t asked;
    mode_t want;
  };
  const Case cases[] = {
      {"kept from a setuid target", 04755, 0644, 0755},
      {"kept from a setgid target", 02750, 0644, 0750},
      {"asked for on a new file", 0, 06755, 0755},
      {"sticky asked for", 0, 01644, 0644},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto target = dir_ / "m";
    fs::remove(target);
    if (c.existing) {
      ASSERT_TRUE(common::WriteFileAtomic(target, std::string_view("x")));
      ASSERT_EQ(::chmod(target.c_str(), c.existing), 0);
    }
    ASSERT_TRUE(common::WriteFileAtomic(target, std::string_view("y"), c.asked));
    struct stat st {};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.want);
  }
}

TEST_F(AtomicFileTest, ReadFileRefusesAFifoAtOnce) {
  ASSERT_EQ(::mkfifo((dir_ / "fifo").c_str(), 0600), 0);
  auto start = std::chrono::steady_clock::now();
  auto r = common::ReadFile(dir_ / "fifo");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("not a regular file"), std::string::npos) << r.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// Until the commit nothing shows in the folder where anonymous files exist; a named temporary is removed
// when the process is ended by SIGINT, SIGTERM or SIGHUP.
TEST_F(AtomicFileTest, NoTemporaryOutlivesASignal) {
  {
    auto f = common::AtomicFile::Create(dir_ / "anon");
    ASSERT_TRUE(f);
    ASSERT_TRUE(f->Write(std::string_view("data")));
    if (f->TempPath().empty()) {
      EXPECT_EQ(Entries(), 0u);
    }
    ASSERT_TRUE(f->Commit());
    EXPECT_EQ(*common::ReadFile(dir_ / "anon"), "data");
    fs::remove(dir_ / "anon");
  }
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(sig);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto f = common::AtomicFile::Create(dir_ / "out", 0644, true, /*anonymous=*/false);
      if (!f || f->TempPath().empty() || !f->Write(std::string_view("half"))) ::_exit(3);
      (void)!::write(ready[1], "r", 1);
      for (;;) ::pause();
    }
    ::close(ready[1]);
    char c = 0;
    ASSERT_EQ(::read(ready[0], &c, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(Entries(), 1u);  // the named temporary is there
    ::kill(pid, sig);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == sig) << status;
    EXPECT_EQ(Entries(), 0u);
  }
}

// A program that takes its stop signals itself (so the handlers above never run) removes, before it exits,
// the named temporaries and the folders registered to go on a signal, whoever owns them now; a folder let go
// (Release) stays. The work that still held them then fails and leaves the target as it was.
TEST_F(AtomicFileTest, RemoveTemporariesNowRemovesWhatASignalWould) {
  fs::create_directories(dir_ / "tree" / "sub");
  std::ofstream(dir_ / "tree" / "sub" / "f") << "x";
  fs::create_directories(dir_ / "moved");
  fs::create_directories(dir_ / "kept");
  std::ofstream(dir_ / "target") << "old";
  auto f = common::AtomicFile::Create(dir_ / "target", 0644, true, /*anonymous=*/false);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write(std::string_view("new")));
  common::RemoveTreeOnSignal tree(dir_ / "tree");
  common::RemoveTreeOnSignal first(dir_ / "moved");
  common::RemoveTreeOnSignal moved(std::move(first));
  first.Release();  // the moved-from object holds nothing to let go
  common::RemoveTreeOnSignal kept(dir_ / "kept");
  kept.Release();
  common::RemoveTemporariesNow();

  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir_)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"kept", "target"}));
  EXPECT_FALSE(f->Commit());
  EXPECT_EQ(*common::ReadFile(dir_ / "target"), "old");
}

}  // namespace

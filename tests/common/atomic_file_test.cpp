#include "common/atomic_file.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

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
  auto target = dir_ / "folder";
  fs::create_directories(target / "x");
  auto f = common::AtomicFile::Create(target, 0644, false);
  ASSERT_TRUE(f);
  ASSERT_TRUE(f->Write(std::string_view("data")));
  auto s = f->Commit();
  EXPECT_FALSE(s);
  EXPECT_TRUE(fs::is_directory(target / "x"));
  EXPECT_EQ(Entries(), 1u);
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

}  // namespace

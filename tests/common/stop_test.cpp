// Work in the process gives up once a stop is requested: a read for a hash between two chunks, a copy, the
// rename of a new file over the old one. The stop cannot be taken back, so each case runs in a process of its
// own (a death test), which ends with status 0 when the work behaved.
#include "common/stop.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/atomic_file.h"
#include "common/byteio.h"
#include "common/fanout_read.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Fd;

// In the death test's process: `what` failed unless `ok`.
bool Check(bool ok, const char* what) {
  if (!ok) std::fprintf(stderr, "failed: %s\n", what);
  return ok;
}
bool Stopped(const common::Status& st) { return !st && st.error().Kind() == common::kStoppedKind; }

TEST(StopTest, WorkGivesUpOnceAStopIsRequested) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  constexpr size_t kChunk = 64 << 10, kChunks = 64;
  struct Case {
    const char* what;
    std::function<bool(const fs::path& dir)> run;
  };
  const Case cases[] = {
      {"a read for a hash ends between two chunks",
       [](const fs::path& dir) {
         testsupport::WriteBytes(dir / "in", std::string(kChunk * kChunks, 'x'));
         Fd in(dir / "in");
         std::atomic<size_t> seen{0};
         // The stop comes while the first chunk is being hashed.
         std::vector<common::ChunkConsumer> consumers{[&](uint64_t, std::span<const uint8_t>) -> common::Status {
           if (seen++ == 0) common::RequestStop();
           return {};
         }};
         auto st = common::FanOutRead(in.fd, kChunk * kChunks, consumers, {kChunk, 2});
         return Check(Stopped(st), "the read did not fail as stopped") &&
                Check(seen < kChunks, "every chunk was read");
       }},
      {"a copy copies nothing more",
       [](const fs::path& dir) {
         testsupport::WriteBytes(dir / "in", std::string(kChunk, 'x'));
         testsupport::WriteBytes(dir / "out", "");
         Fd in(dir / "in");
         const int out = ::open((dir / "out").c_str(), O_WRONLY | O_CLOEXEC);
         common::RequestStop();
         const bool plain = Stopped(common::PCopy(in.fd, 0, out, 0, kChunk));
         const bool kernel = Stopped(common::KernelCopy(in.fd, 0, out, 0, kChunk));
         ::close(out);
         return Check(plain && kernel, "a copy did not fail as stopped") &&
                Check(testsupport::ReadBytes(dir / "out").empty(), "bytes were copied");
       }},
      {"a new file is not put in the place of the old one",
       [](const fs::path& dir) {
         testsupport::WriteBytes(dir / "target", "old");
         bool ok = true;
         for (bool anonymous : {true, false}) {
           auto f = common::AtomicFile::Create(dir / "target", 0644, true, anonymous);
           if (!Check(f && f->Write(std::string_view("new")), "the temporary could not be written")) return false;
           common::RequestStop();
           ok = Check(Stopped(f->Commit()), "the commit did not fail as stopped") && ok;
         }
         return Check(testsupport::ReadBytes(dir / "target") == "old", "the target changed") &&
                Check(testsupport::SortedNames(dir) == std::vector<std::string>{"target"}, "a temporary was left") &&
                ok;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::TempDir dir;
    EXPECT_EXIT(
        {
          const bool ok = c.run(dir.path());
          fs::remove_all(dir.path());  // no destructor runs after _Exit
          std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
  }
}

}  // namespace

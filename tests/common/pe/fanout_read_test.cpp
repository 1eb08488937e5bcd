/*
 * Checks that a file read in chunks reaches several consumers whole and in order, and that a
 * consumer's error or an early end of file stops the read with its message. Consumers get a file
 * offset with each chunk and answer with a status.
 */
#include "common/fanout_read.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <string>

#include "tests/support/tempdir.h"

namespace {

using testsupport::Fd;

TEST(FanOutRead, EveryConsumerSeesTheWholeFileInOrder) {
  testsupport::TempDir dir;
  std::string data;
  // i * 31 alone repeats every 256 bytes and would make full 4096-byte chunks identical; adding i
  // / 7 stretches the period to 896.
  for (int i = 0; i < 40000; ++i) data.push_back(static_cast<char>(i * 31 + i / 7));
  testsupport::WriteBytes(dir / "f", data);
  for (size_t chunk : {7u, 999u, 4096u, 1u << 20}) {
    Fd f(dir / "f");
    std::vector<std::string> seen(3);
    std::vector<common::ChunkConsumer> consumers;
    for (auto& s : seen) {
      consumers.push_back([&s](uint64_t off, std::span<const uint8_t> c) -> common::Status {
        // Comparing with the bytes held so far catches a gap, a repeat and a swap alike.
        if (off != s.size()) return common::Fail("out of order");
        s.append(reinterpret_cast<const char*>(c.data()), c.size());
        return {};
      });
    }
    auto st = common::FanOutRead(f.fd, data.size(), consumers, {chunk, 2});
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    for (const auto& s : seen) EXPECT_EQ(s, data) << "chunk " << chunk;
  }
}

TEST(FanOutRead, StopsOnTheFirstErrorAndOnAShortFile) {
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir / "f", std::string(10000, 'x'));
  {
    Fd f(dir / "f");
    std::atomic<int> calls{0};
    std::vector<common::ChunkConsumer> consumers = {
        [&](uint64_t off, std::span<const uint8_t>) -> common::Status {
          ++calls;
          if (off >= 3000) return common::Fail("consumer gave up");
          return {};
        },
        [](uint64_t, std::span<const uint8_t>) -> common::Status { return {}; },
    };
    auto st = common::FanOutRead(f.fd, 10000, consumers, {1000, 2});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "consumer gave up");
    // The chunks at 0, 1000 and 2000 pass, the one at 3000 fails, and no fifth call follows.
    EXPECT_EQ(calls.load(), 4);
  }
  {
    Fd f(dir / "f");
    std::vector<common::ChunkConsumer> consumers = {
        [](uint64_t, std::span<const uint8_t>) -> common::Status { return {}; }};
    // Twice the file's real length, so the read runs dry.
    auto st = common::FanOutRead(f.fd, 20000, consumers, {4096, 2});
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Message(), "unexpected end of file at offset 10000");
  }
}

}  // namespace

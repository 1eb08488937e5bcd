/*
 * The calling thread fills a ring of slots while one thread per consumer walks the same ring,
 * chunk i always sitting in slot i % slot count. One mutex guards the shared state: `produced`
 * tells consumers which chunks are ready, and a slot's `pending` count tells the reader when it
 * may be refilled. The first error on either side sets `stop`, which ends every loop at its next
 * wait.
 */
#include "common/fanout_read.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "common/stop.h"

namespace common {

namespace {

struct Slot {
  std::unique_ptr<uint8_t[]> buf;
  size_t len = 0;
  uint64_t offset = 0;
  size_t pending = 0;  // consumers still to see this chunk
};

struct Shared {
  std::mutex mu;
  std::condition_variable filled;
  std::condition_variable freed;
  std::vector<Slot> slots;
  uint64_t produced = 0;  // chunks handed out so far
  bool done = false;      // no more chunks will come
  bool stop = false;      // an error happened somewhere
  std::optional<Error> error;

  // Keeps only the first error, since later ones are often consequences of it. Both conditions are
  // notified because the reader and the consumers wait on different ones.
  void Fail(Error e) {
    std::lock_guard lock(mu);
    if (!error) error = std::move(e);
    stop = true;
    filled.notify_all();
    freed.notify_all();
  }
};

// pread may return fewer bytes than asked for, so this loops until `len` bytes are in.
Status ReadFull(int fd, uint8_t* buf, size_t len, uint64_t offset) {
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError(fmt::format("read at offset {}", offset + got), errno));
    }
    if (n == 0) return Failf("unexpected end of file at offset {}", offset + got);
    got += static_cast<size_t>(n);
  }
  return {};
}

void RunConsumer(Shared& s, const ChunkConsumer& consume) {
  uint64_t next = 0;
  const size_t k = s.slots.size();
  for (;;) {
    Slot* slot = nullptr;
    {
      std::unique_lock lock(s.mu);
      s.filled.wait(lock, [&] { return s.stop || next < s.produced || s.done; });
      if (s.stop) return;
      // Tested against `produced` rather than `done`, so chunks published before the reader
      // finished are still consumed.
      if (next >= s.produced) return;  // done and drained
      slot = &s.slots[next % k];
    }
    // The slot cannot be refilled before this consumer releases it, so it is read without the lock.
    auto st = consume(slot->offset, std::span<const uint8_t>(slot->buf.get(), slot->len));
    if (!st) {
      s.Fail(st.error());
      return;
    }
    {
      std::lock_guard lock(s.mu);
      // Only the last consumer to release the slot wakes the reader.
      if (--slot->pending == 0) s.freed.notify_all();
    }
    ++next;
  }
}

}  // namespace

Status FanOutRead(int fd, uint64_t size, const std::vector<ChunkConsumer>& consumers, FanOutOptions opts) {
  if (opts.chunk_size == 0) opts.chunk_size = 1;
  if (opts.slots == 0) opts.slots = 1;
  if (consumers.empty()) return {};
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);

  Shared s;
  // Rounds up: size 10 with chunk_size 4 gives 3 chunks, the last of 2 bytes. Size 0 gives none,
  // so no consumer is called.
  const uint64_t chunks = (size + opts.chunk_size - 1) / opts.chunk_size;
  const size_t nslots = static_cast<size_t>(std::min<uint64_t>(opts.slots, std::max<uint64_t>(chunks, 1)));
  s.slots.resize(nslots);
  for (auto& slot : s.slots) {
    slot.buf = std::make_unique_for_overwrite<uint8_t[]>(
        static_cast<size_t>(std::min<uint64_t>(opts.chunk_size, std::max<uint64_t>(size, 1))));
  }

  std::vector<std::jthread> threads;
  threads.reserve(consumers.size());
  for (const auto& c : consumers) threads.emplace_back([&s, &c] { RunConsumer(s, c); });

  for (uint64_t i = 0; i < chunks; ++i) {
    Slot& slot = s.slots[i % nslots];
    {
      std::unique_lock lock(s.mu);
      // With 4 slots, chunk 5 waits here until every consumer has released chunk 1.
      s.freed.wait(lock, [&] { return s.stop || slot.pending == 0; });
      if (s.stop) break;
    }
    // A stopping process does not read a large file to its end first.
    if (auto st = UnlessStopped("read"); !st) {
      s.Fail(st.error());
      break;
    }
    const uint64_t rel = i * opts.chunk_size;
    const uint64_t offset = opts.begin + rel;
    const size_t len = static_cast<size_t>(std::min<uint64_t>(opts.chunk_size, size - rel));
    if (auto st = ReadFull(fd, slot.buf.get(), len, offset); !st) {
      s.Fail(st.error());
      break;
    }
    {
      // The buffer was filled without the lock; raising `produced` under it is what makes the
      // bytes visible to the consumers.
      std::lock_guard lock(s.mu);
      slot.offset = offset;
      slot.len = len;
      slot.pending = consumers.size();
      ++s.produced;
    }
    s.filled.notify_all();
  }
  {
    std::lock_guard lock(s.mu);
    s.done = true;
  }
  s.filled.notify_all();
  // Must come before `error` is read without the lock, and before `s`, which the threads use by
  // reference, goes away.
  threads.clear();  // joins
  if (s.error) return std::unexpected(*s.error);
  return {};
}

}  // namespace common

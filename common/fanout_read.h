#pragma once
// One read of a file, many consumers: the calling thread reads the file in large chunks into a small ring
// of buffers and every consumer sees every chunk, in file order, on its own thread. Memory stays at
// slots x chunk_size whatever the file size, and the slowest consumer sets the pace.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/error.h"

namespace common {

// Called once per chunk with the chunk's file offset. An error stops the whole read.
using ChunkConsumer = std::function<Status(uint64_t offset, std::span<const uint8_t> chunk)>;

// The part of a chunk read at file offset `off` that lies in the file range [from, to): its own file offset and
// bytes (none when the chunk misses the range). For consumers that keep, write or check one range of the file.
struct ChunkPart {
  uint64_t offset = 0;
  std::span<const uint8_t> bytes;
};
inline ChunkPart PartIn(uint64_t off, std::span<const uint8_t> chunk, uint64_t from, uint64_t to) {
  const uint64_t b = std::max(from, off), e = std::min(to, off + chunk.size());
  if (b >= e) return {b, {}};
  return {b, chunk.subspan(static_cast<size_t>(b - off), static_cast<size_t>(e - b))};
}

struct FanOutOptions {
  size_t chunk_size = 4u << 20;
  size_t slots = 4;
  uint64_t begin = 0;  // first file offset read: the range is [begin, begin + size)
};

// Reads bytes [begin, begin + size) of `fd` (positional reads; the file offset is not used) and hands each chunk to
// every consumer. A file that ends before `size` is an error, and so is a stop of the process (common/stop.h)
// before the last chunk is read. Returns the first error of the reader or of any consumer.
Status FanOutRead(int fd, uint64_t size, const std::vector<ChunkConsumer>& consumers, FanOutOptions opts = {});

}  // namespace common

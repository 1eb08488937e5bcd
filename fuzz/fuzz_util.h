// Small pieces every fuzz target shares: the check that turns a broken invariant into a crash the fuzzer
// records, silenced logs, and an in-memory file for readers that work on file descriptors.
#pragma once

#include <sys/mman.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cstdint>
#include <cstdlib>
#include <span>

#include "common/byteio.h"

namespace fuzz {

inline void Check(bool ok) {
  if (!ok) std::abort();
}

// Readers log what they refuse; at fuzzing speed that is only noise. Cheap to call on every input.
inline void QuietLogs() {
  static const bool quiet = (spdlog::set_level(spdlog::level::off), true);
  (void)quiet;
}

// An anonymous in-memory file holding `data`; fd is -1 when it could not be made.
struct MemFile {
  explicit MemFile(std::span<const uint8_t> data) : fd(::memfd_create("fuzz", MFD_CLOEXEC)) {
    if (fd >= 0 && !common::PWriteAll(fd, data.data(), data.size(), 0)) {
      ::close(fd);
      fd = -1;
    }
  }
  ~MemFile() {
    if (fd >= 0) ::close(fd);
  }
  MemFile(const MemFile&) = delete;
  MemFile& operator=(const MemFile&) = delete;
  int fd;
};

}  // namespace fuzz

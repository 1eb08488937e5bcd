#pragma once
// Little-endian fields and positional file I/O for the format libraries.
#include <cstddef>
#include <cstdint>
#include <string>

#include "common/error.h"

namespace common {

inline uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t Le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
         (static_cast<uint32_t>(p[3]) << 24);
}
inline uint64_t Le64(const uint8_t* p) { return Le32(p) | (static_cast<uint64_t>(Le32(p + 4)) << 32); }
inline void PutLe16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
inline void PutLe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}
inline void PutLe64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Reads up to `len` bytes at `offset`; fewer only at the end of the file.
Result<size_t> PReadUpTo(int fd, void* buf, size_t len, uint64_t offset);
// Reads exactly `len` bytes at `offset`; the end of the file before that is an error.
Status PReadExact(int fd, void* buf, size_t len, uint64_t offset);
Result<std::string> PReadString(int fd, uint64_t offset, size_t len);
// Writes all of `data` at `offset`.
Status PWriteAll(int fd, const void* data, size_t len, uint64_t offset);
// Copies bytes [from, from + len) of `in` to `out` at `to`, in large chunks.
Status PCopy(int in, uint64_t from, int out, uint64_t to, uint64_t len);
// The same within the kernel (copy_file_range; a plain copy where that is not available).
Status KernelCopy(int in, uint64_t from, int out, uint64_t to, uint64_t len);
// Size of an open regular file; anything else is refused.
Result<uint64_t> RegularFileSize(int fd);

}  // namespace common

#pragma once
// Byte-order fields, the one checked byte reader, and positional file I/O for the format libraries.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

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
inline uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline void PutBe32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (24 - 8 * i));
}
// Appends a field to a byte string.
inline void AppendBe32(std::string& out, uint32_t v) {
  uint8_t b[4];
  PutBe32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
inline void AppendLe32(std::string& out, uint32_t v) {
  uint8_t b[4];
  PutLe32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

inline constexpr uint64_t RoundUp(uint64_t v, uint64_t align) { return align <= 1 ? v : (v + align - 1) / align * align; }

using ByteSpan = std::span<const uint8_t>;
inline ByteSpan AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// The checked reader every binary structure read from memory goes through: a cursor over bytes it does
// not own, 64-bit positions and lengths, every read bounds-checked (no wrap-around), and a failed read an
// error with the text the caller named, never an out-of-range access. Caps on counts, sizes and depth are
// the caller's, checked before anything is allocated or walked.
class ByteReader {
 public:
  ByteReader(ByteSpan data, std::string error) : data_(data), error_(std::move(error)) {}

  uint64_t pos() const { return pos_; }
  uint64_t size() const { return data_.size(); }
  uint64_t left() const { return data_.size() - pos_; }
  ByteSpan data() const { return data_; }

  bool Has(uint64_t n) const { return n <= left(); }
  // True when [offset, offset + n) lies inside the data.
  bool InRange(uint64_t offset, uint64_t n) const { return offset <= data_.size() && n <= data_.size() - offset; }

  Status Seek(uint64_t p) {
    if (p > data_.size()) return Fail();
    pos_ = p;
    return {};
  }
  Status Skip(uint64_t n) {
    if (!Has(n)) return Fail();
    pos_ += n;
    return {};
  }
  Result<uint8_t> U8() {
    if (!Has(1)) return Fail();
    return data_[pos_++];
  }
  Result<uint32_t> BE32() { return Take<uint32_t>(4, Be32); }
  Result<uint32_t> LE32() { return Take<uint32_t>(4, Le32); }
  Result<uint64_t> LE64() { return Take<uint64_t>(8, Le64); }
  Result<ByteSpan> Bytes(uint64_t n) {
    if (!Has(n)) return Fail();
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // The bytes at [offset, offset + n), without moving.
  Result<ByteSpan> At(uint64_t offset, uint64_t n) const {
    if (!InRange(offset, n)) return Fail();
    return data_.subspan(offset, n);
  }
  Result<uint32_t> BE32At(uint64_t offset) const {
    if (!InRange(offset, 4)) return Fail();
    return Be32(data_.data() + offset);
  }
  std::unexpected<Error> Fail() const { return std::unexpected(Error(error_)); }

 private:
  template <class T, class F>
  Result<T> Take(uint64_t n, F load) {
    if (!Has(n)) return Fail();
    T v = load(data_.data() + pos_);
    pos_ += n;
    return v;
  }
  ByteSpan data_;
  std::string error_;
  uint64_t pos_ = 0;
};

// Reads up to `len` bytes at `offset`; fewer only at the end of the file.
Result<size_t> PReadUpTo(int fd, void* buf, size_t len, uint64_t offset);
// Reads exactly `len` bytes at `offset`; the end of the file before that is an error.
Status PReadExact(int fd, void* buf, size_t len, uint64_t offset);
Result<std::string> PReadString(int fd, uint64_t offset, size_t len);
// Writes all of `data` at `offset`.
Status PWriteAll(int fd, const void* data, size_t len, uint64_t offset);
// Copies bytes [from, from + len) of `in` to `out` at `to`, in large chunks; a stop of the process
// (common/stop.h) ends it between two chunks.
Status PCopy(int in, uint64_t from, int out, uint64_t to, uint64_t len);
// The same within the kernel (copy_file_range; a plain copy where that is not available). With
// `start_writeback`, the write-back of each piece copied is started at once (not waited for), so a later
// flush of `out` finds little left to do.
Status KernelCopy(int in, uint64_t from, int out, uint64_t to, uint64_t len, bool start_writeback = false);
// Size of an open regular file; anything else is refused.
Result<uint64_t> RegularFileSize(int fd);

}  // namespace common

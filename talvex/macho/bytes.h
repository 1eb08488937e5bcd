#pragma once
// The one checked byte reader of the Mach-O code: every binary structure (fat and Mach-O headers, load
// commands, superblobs, requirement sets, code directories) is read through it. Positions and lengths are
// 64-bit, every read is bounds-checked, and a failed read is an error, never an out-of-range access.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "common/error.h"

namespace macho {

using ByteSpan = std::span<const uint8_t>;

inline ByteSpan AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }
inline std::string_view AsText(ByteSpan b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

inline uint32_t LoadBE32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}
inline uint32_t LoadLE32(const uint8_t* p) {
  return (uint32_t{p[3]} << 24) | (uint32_t{p[2]} << 16) | (uint32_t{p[1]} << 8) | uint32_t{p[0]};
}
inline uint64_t LoadLE64(const uint8_t* p) { return uint64_t{LoadLE32(p)} | (uint64_t{LoadLE32(p + 4)} << 32); }
inline void StoreBE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24), p[1] = uint8_t(v >> 16), p[2] = uint8_t(v >> 8), p[3] = uint8_t(v);
}
inline void StoreLE32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}
inline void StoreLE64(uint8_t* p, uint64_t v) {
  StoreLE32(p, uint32_t(v));
  StoreLE32(p + 4, uint32_t(v >> 32));
}

// Appends to a byte string.
inline void PutBE32(std::string& out, uint32_t v) {
  uint8_t b[4];
  StoreBE32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}
inline void PutLE32(std::string& out, uint32_t v) {
  uint8_t b[4];
  StoreLE32(b, v);
  out.append(reinterpret_cast<const char*>(b), 4);
}

inline constexpr uint64_t RoundUp(uint64_t v, uint64_t align) { return align <= 1 ? v : (v + align - 1) / align * align; }

// A cursor over bytes it does not own. `error` names the failure of every out-of-range read.
class ByteReader {
 public:
  ByteReader(ByteSpan data, std::string error) : data_(data), error_(std::move(error)) {}

  uint64_t pos() const { return pos_; }
  uint64_t size() const { return data_.size(); }
  uint64_t left() const { return data_.size() - pos_; }
  ByteSpan data() const { return data_; }

  bool Has(uint64_t n) const { return n <= left(); }
  // True when [offset, offset + n) lies inside the data (no wrap-around).
  bool InRange(uint64_t offset, uint64_t n) const { return offset <= data_.size() && n <= data_.size() - offset; }

  common::Status Seek(uint64_t p) {
    if (p > data_.size()) return Fail();
    pos_ = p;
    return {};
  }
  common::Status Skip(uint64_t n) {
    if (!Has(n)) return Fail();
    pos_ += n;
    return {};
  }
  common::Result<uint32_t> BE32() {
    if (!Has(4)) return Fail();
    uint32_t v = LoadBE32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  common::Result<uint32_t> LE32() {
    if (!Has(4)) return Fail();
    uint32_t v = LoadLE32(data_.data() + pos_);
    pos_ += 4;
    return v;
  }
  common::Result<uint8_t> U8() {
    if (!Has(1)) return Fail();
    return data_[pos_++];
  }
  common::Result<ByteSpan> Bytes(uint64_t n) {
    if (!Has(n)) return Fail();
    ByteSpan s = data_.subspan(pos_, n);
    pos_ += n;
    return s;
  }
  // The bytes at [offset, offset + n), without moving.
  common::Result<ByteSpan> At(uint64_t offset, uint64_t n) const {
    if (!InRange(offset, n)) return Fail();
    return data_.subspan(offset, n);
  }
  common::Result<uint32_t> BE32At(uint64_t offset) const {
    if (!InRange(offset, 4)) return Fail();
    return LoadBE32(data_.data() + offset);
  }

  std::unexpected<common::Error> Fail() const { return std::unexpected(common::Error(error_)); }

 private:
  ByteSpan data_;
  std::string error_;
  uint64_t pos_ = 0;
};

}  // namespace macho

#pragma once
// Helpers of the ZIP-family tests: archives made by code, and the producer-to-digest road the handlers take.
#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "common/zip/tarzip.h"
#include "common/zip/zip.h"
#include "tests/support/tempdir.h"

namespace ziptest {

struct Entry {
  std::string name;
  std::string data;
  bool deflate = false;
};

// Entries in order with `gap` bytes after each, then the central directory and end record.
inline std::string ZipOf(const std::vector<Entry>& entries, size_t gap = 0) {
  common::zip::Directory d;
  common::zip::StringWriter w;
  for (const auto& e : entries) {
    auto f = d.NewFile(e.name, "", e.data, w, 1700000000, e.deflate, false);
    if (!f) throw std::runtime_error(f.error().Message());
    w.out.append(gap, '\x5c');
    d.DirLoc += static_cast<int64_t>(gap);
  }
  if (!d.WriteDirectory(w, w)) throw std::runtime_error("WriteDirectory failed");
  return w.out;
}

inline void Put16(std::string& s, size_t at, uint16_t v) {
  s[at] = static_cast<char>(v);
  s[at + 1] = static_cast<char>(v >> 8);
}
inline void Put32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
inline uint32_t Get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  std::memcpy(&v, s.data() + at, 4);
  return v;
}

// Runs `digest` over the ZIP-as-tar stream of `bytes`, as the handlers do (a file, a producer thread).
template <typename F>
auto ThroughStream(const testsupport::TempDir& dir, const std::string& bytes, F digest) {
  const std::filesystem::path p = dir / "stream-input.zip";
  testsupport::WriteBytes(p, bytes);
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  common::zip::TarProducer producer(fd);
  auto r = digest(producer.Source());
  auto produced = producer.Finish(r.has_value());
  ::close(fd);
  if (r && !produced) return decltype(r)(std::unexpected(produced.error()));
  return r;
}

}  // namespace ziptest

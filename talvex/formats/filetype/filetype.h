#pragma once
// File-type detection from content, never from the name. The numbers leave the program (the "type" form
// field of signing requests), so they are fixed.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>

namespace talvex::utils {

enum class FileType : int {
  Unknown = 0,
  Rpm = 1,
  Deb = 2,
  Pgp = 3,
  Jar = 4,
  Pkcs7 = 5,
  PeImage = 6,
  Msi = 7,
  Cab = 8,
  AssemblyManifest = 9,
  Cat = 10,
  MetadataTar = 11,
  Appx = 12,
  Vsix = 13,
  Xap = 14,
  Apk = 15,
  Pdf = 16,
  MachO = 17,
  // Set by the Mach-O and bundle signer when it refines MachO; detection never returns these.
  MacBundle = 18,
  IosBundle = 19,
  MachOFile = 20,
};

inline int ToInt(FileType t) { return static_cast<int>(t); }

// Reads up to `size` bytes into `buf`; returns the count, 0 at the end. A negative value is a read error,
// which detection treats as the end of input.
using ReadFn = std::function<long(uint8_t* buf, size_t size)>;

// A buffered look-ahead reader: Peek shows bytes without consuming them, never more than the buffer holds.
class PeekReader {
 public:
  static constexpr size_t kDefaultSize = 4096;
  explicit PeekReader(ReadFn read, size_t size = kDefaultSize);

  size_t BufferSize() const { return cap_; }
  // Up to `n` bytes from the current position (fewer at the end of input or beyond the buffer size).
  std::span<const uint8_t> Peek(size_t n);
  // Consuming read, for decoders that take the stream over (gzip, xz, tar).
  long Read(uint8_t* buf, size_t size);

 private:
  ReadFn read_;
  size_t cap_;
  std::basic_string<uint8_t> buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// True when the reader can show offset + magic.size() bytes and the magic stands at `offset`.
bool AtPosition(PeekReader& r, std::span<const uint8_t> magic, size_t offset);
// True when the magic occurs within the first `window` bytes (or the whole input if shorter).
bool Contains(PeekReader& r, std::span<const uint8_t> magic, size_t window);

// The type of an open regular file or directory, read from the file's current position.
// Never fails: anything unrecognised or unreadable is Unknown. The file position afterwards is unspecified.
FileType DetectFile(int fd);
// Opens `path` and detects it.
FileType DetectPath(const std::filesystem::path& path);

// Magic tests only, on the first bytes of a stream.
FileType Detect(PeekReader& r);
FileType Detect(ReadFn read);
FileType Detect(std::span<const uint8_t> bytes);

}  // namespace talvex::utils

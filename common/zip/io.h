#pragma once
// Small byte-stream interfaces the ZIP family is written against: a forward-only source, a positional
// source, a sink, and an in-memory pipe between two threads. Shared by the ZIP slicer, the ZIP-as-tar
// stream, the APK and JAR digests and their handlers.
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/byteio.h"
#include "common/error.h"

namespace common::zip {

using Bytes = std::span<const uint8_t>;

using common::AsBytes;
using common::AsText;

// A forward-only source. Read returns 0 only at the end of the data.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual Result<size_t> Read(std::span<uint8_t> buf) = 0;
};

// A positional source. ReadAt fills `buf` unless the data ends first (then it returns the shorter count).
class ReaderAt {
 public:
  virtual ~ReaderAt() = default;
  virtual Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  virtual Status Write(Bytes data) = 0;
};

// A sink that can also overwrite bytes it wrote before (an archive file being built, whose local headers get
// their CRC once the entry's data has gone through).
class SeekWriter : public Writer {
 public:
  virtual Status WriteAt(uint64_t offset, Bytes data) = 0;
};

// Writes to an open file descriptor from `start` on, positionally (the file position is not used).
class FdWriter : public SeekWriter {
 public:
  explicit FdWriter(int fd, uint64_t start = 0) : fd_(fd), pos_(start) {}
  Status Write(Bytes data) override;
  Status WriteAt(uint64_t offset, Bytes data) override;
  uint64_t Pos() const { return pos_; }
  // Appends bytes [from, from + len) of the file `in`, copied within the kernel.
  Status CopyFrom(int in, uint64_t from, uint64_t len);

 private:
  int fd_;
  uint64_t pos_;
};

class StringWriter : public Writer {
 public:
  Status Write(Bytes data) override {
    out.append(AsText(data));
    return {};
  }
  std::string out;
};

// Positional reads of an open file descriptor (pread: the file position is not used).
class FdReaderAt : public ReaderAt {
 public:
  explicit FdReaderAt(int fd) : fd_(fd) {}
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override;

 private:
  int fd_;
};

class BytesReaderAt : public ReaderAt {
 public:
  explicit BytesReaderAt(std::string_view data) : data_(data) {}
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override;

 private:
  std::string_view data_;
};

class BytesReader : public Reader {
 public:
  explicit BytesReader(std::string_view data) : data_(data) {}
  Result<size_t> Read(std::span<uint8_t> buf) override;

 private:
  std::string_view data_;
};

// Positional reads over a forward-only source: reads ahead of the position skip bytes, reads behind it fail
// with "attempted to seek backwards: at %d, to %d". Every consumer must visit the bytes in ascending order.
class StreamReaderAt : public ReaderAt {
 public:
  explicit StreamReaderAt(Reader& r) : r_(r) {}
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override;
  uint64_t Pos() const { return pos_; }

 private:
  Reader& r_;
  uint64_t pos_ = 0;
};

// Reads exactly buf.size() bytes at `offset`; a short source is "unexpected end of data".
Status ReadFullAt(ReaderAt& r, uint64_t offset, std::span<uint8_t> buf);
// Reads until `buf` is full or the source ends; returns the count.
Result<size_t> ReadFull(Reader& r, std::span<uint8_t> buf);

// An unbuffered pipe between one writing and one reading thread: Write returns once the reader has taken
// every byte. Either end can close with an error, which the other end then gets; closing the reading end
// releases a writer that waits.
class Pipe {
 public:
  // Writer side.
  Status Write(Bytes data);
  // Ends the stream: the reader gets `err`, or the end of the data when there is none.
  void CloseWrite(std::optional<Error> err = std::nullopt);

  // Reader side.
  Result<size_t> Read(std::span<uint8_t> buf);
  // The reader is done: pending and later writes fail with `err` (or "read on closed pipe").
  void CloseRead(std::optional<Error> err = std::nullopt);
  bool ReadClosed();
  // The reader closed without an error: it has all it wanted.
  bool ReadDone();

  class ReadEnd : public Reader {
   public:
    explicit ReadEnd(std::shared_ptr<Pipe> p) : p_(std::move(p)) {}
    Result<size_t> Read(std::span<uint8_t> buf) override { return p_->Read(buf); }

   private:
    std::shared_ptr<Pipe> p_;
  };
  class WriteEnd : public Writer {
   public:
    explicit WriteEnd(Pipe& p) : p_(p) {}
    Status Write(Bytes data) override { return p_.Write(data); }

   private:
    Pipe& p_;
  };

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  Bytes pending_;
  bool write_closed_ = false;
  std::optional<Error> write_err_;
  bool read_closed_ = false;
  std::optional<Error> read_err_;
};

}  // namespace common::zip

/*
 * Implements byte sources and sinks over file descriptors, memory and forward-only streams, plus a
 * pipe that hands data between two threads. Loops absorb short reads and writes, so a short count
 * from the positional readers means the data ended. The pipe keeps no buffer: the writer publishes
 * a view of its own bytes and sleeps until the reader has drained it or closed. Its state is
 * guarded by one mutex, and one condition variable wakes both sides.
 */
#include "common/zip/io.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "common/byteio.h"

namespace common::zip {

Result<size_t> FdReaderAt::ReadAt(uint64_t offset, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t n = ::pread(fd_, buf.data() + got, buf.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError(fmt::format("read at offset {}", offset + got), errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// Leaves pos_ alone, so overwriting earlier bytes does not disturb where the next Write appends.
Status FdWriter::WriteAt(uint64_t offset, Bytes data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::pwrite(fd_, data.data() + done, data.size() - done, static_cast<off_t>(offset + done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError(fmt::format("write at offset {}", offset + done), errno));
    }
    done += static_cast<size_t>(n);
  }
  return {};
}

Status FdWriter::Write(Bytes data) {
  if (auto s = WriteAt(pos_, data); !s) return s;
  pos_ += data.size();
  return {};
}

Status FdWriter::CopyFrom(int in, uint64_t from, uint64_t len) {
  if (auto s = KernelCopy(in, from, fd_, pos_, len); !s) return s;
  pos_ += len;
  return {};
}

Result<size_t> BytesReaderAt::ReadAt(uint64_t offset, std::span<uint8_t> buf) {
  // Keeps the subtraction below from wrapping when the offset lies past the end.
  if (offset >= data_.size()) return size_t{0};
  size_t n = std::min<uint64_t>(buf.size(), data_.size() - offset);
  std::memcpy(buf.data(), data_.data() + offset, n);
  return n;
}

Result<size_t> BytesReader::Read(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), data_.size());
  std::memcpy(buf.data(), data_.data(), n);
  data_.remove_prefix(n);
  return n;
}

// Needed because a Reader may return less than asked before its end; a pipe read, for one, yields
// at most what is left of a single Write.
Result<size_t> ReadFull(Reader& r, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    got += *n;
  }
  return got;
}

// Example: at position 100, a 20-byte read at 150 discards 50 bytes and leaves the position at
// 170; a later read at 160 then fails.
Result<size_t> StreamReaderAt::ReadAt(uint64_t offset, std::span<uint8_t> buf) {
  if (offset < pos_) return Failf("attempted to seek backwards: at {}, to {}", pos_, offset);
  if (offset > pos_) {
    std::vector<uint8_t> skip(std::min<uint64_t>(offset - pos_, 1u << 20));
    while (pos_ < offset) {
      size_t want = static_cast<size_t>(std::min<uint64_t>(offset - pos_, skip.size()));
      auto n = r_.Read(std::span<uint8_t>(skip.data(), want));
      if (!n) return std::unexpected(n.error());
      // The source ended inside the gap, so nothing exists at the offset; pos_ stays at the end
      // that was reached.
      if (*n == 0) return size_t{0};
      pos_ += *n;
    }
  }
  auto n = ReadFull(r_, buf);
  if (!n) return n;
  pos_ += *n;
  return n;
}

Status ReadFullAt(ReaderAt& r, uint64_t offset, std::span<uint8_t> buf) {
  auto n = r.ReadAt(offset, buf);
  if (!n) return std::unexpected(n.error());
  if (*n != buf.size()) return Fail("unexpected end of data");
  return {};
}

Status Pipe::Write(Bytes data) {
  std::unique_lock lock(mu_);
  if (write_closed_) return Fail("write on closed pipe");
  while (!data.empty()) {
    if (read_closed_) return std::unexpected(read_err_ ? *read_err_ : Error("read on closed pipe"));
    // Only a view is stored, not a copy. The caller's bytes must stay valid while pending_ refers
    // to them, which holds because this call does not return before pending_ is empty or reset.
    pending_ = data;
    cv_.notify_all();
    cv_.wait(lock, [&] { return pending_.empty() || read_closed_; });
    // A reader that drained everything and then closed still counts as a successful write; only
    // leftover bytes make it fail.
    if (read_closed_ && !pending_.empty()) {
      pending_ = {};
      return std::unexpected(read_err_ ? *read_err_ : Error("read on closed pipe"));
    }
    data = {};
  }
  return {};
}

void Pipe::CloseWrite(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  // The first close wins: an error passed to a later call is dropped.
  if (write_closed_) return;
  write_closed_ = true;
  write_err_ = std::move(err);
  cv_.notify_all();
}

Result<size_t> Pipe::Read(std::span<uint8_t> buf) {
  std::unique_lock lock(mu_);
  if (read_closed_) return Fail("read on closed pipe");
  cv_.wait(lock, [&] { return !pending_.empty() || write_closed_; });
  // Waiting ended with nothing pending, so the writer has closed: report its error, or 0 for a
  // normal end.
  if (pending_.empty()) {
    if (write_err_) return std::unexpected(*write_err_);
    return size_t{0};
  }
  size_t n = std::min(buf.size(), pending_.size());
  std::memcpy(buf.data(), pending_.data(), n);
  pending_ = pending_.subspan(n);
  // The writer waits for an empty view, so partial reads need not wake it. With 10 bytes pending
  // and a 4-byte buffer, reads return 4, 4 and 2, and only the third notifies.
  if (pending_.empty()) cv_.notify_all();
  return n;
}

void Pipe::CloseRead(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  if (read_closed_) return;
  read_closed_ = true;
  read_err_ = std::move(err);
  cv_.notify_all();
}

bool Pipe::ReadClosed() {
  std::lock_guard lock(mu_);
  return read_closed_;
}

}  // namespace common::zip

namespace common::zip {
// Lets a writer whose Write failed tell a reader that had enough from one that gave up with an
// error; ReadClosed is true for both.
bool Pipe::ReadDone() {
  std::lock_guard lock(mu_);
  return read_closed_ && !read_err_;
}
}  // namespace common::zip

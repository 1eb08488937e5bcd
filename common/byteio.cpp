/*
 * Reads, writes and copies at explicit offsets of open files, so the descriptor's own position is
 * neither used nor moved. The exact read builds on the partial one, and the kernel copy hands over
 * to the buffered copy, which is made of the exact read and the full write.
 */
#include "common/byteio.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include "common/stop.h"

namespace common {

Result<size_t> PReadUpTo(int fd, void* buf, size_t len, uint64_t offset) {
  auto* p = static_cast<uint8_t*>(buf);
  size_t got = 0;
  while (got < len) {
    ssize_t n = ::pread(fd, p + got, len - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("read", errno));
    }
    // Zero bytes mean the end of the file: a short count is returned as a success, and the caller
    // judges it.
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

Status PReadExact(int fd, void* buf, size_t len, uint64_t offset) {
  auto n = PReadUpTo(fd, buf, len, offset);
  if (!n) return std::unexpected(n.error());
  // Names the place where the data ran out: 4 of 10 bytes read at 100 report offset 104.
  if (*n != len) return Failf("unexpected end of file at offset {}", offset + *n);
  return {};
}

Result<std::string> PReadString(int fd, uint64_t offset, size_t len) {
  std::string s(len, '\0');
  if (auto st = PReadExact(fd, s.data(), len, offset); !st) return std::unexpected(st.error());
  return s;
}

Status PWriteAll(int fd, const void* data, size_t len, uint64_t offset) {
  auto* p = static_cast<const uint8_t*>(data);
  while (len > 0) {
    ssize_t n = ::pwrite(fd, p, len, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(SysError("write", errno));
    }
    p += n;
    len -= static_cast<size_t>(n);
    offset += static_cast<uint64_t>(n);
  }
  return {};
}

Status PCopy(int in, uint64_t from, int out, uint64_t to, uint64_t len) {
  // At most 1 MiB; a shorter copy allocates just its own length.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(len, 1u << 20)));
  while (len > 0) {
    if (auto st = UnlessStopped("copy"); !st) return st;
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    if (auto st = PReadExact(in, buf.data(), want, from); !st) return st;
    if (auto st = PWriteAll(out, buf.data(), want, to); !st) return st;
    from += want;
    to += want;
    len -= want;
  }
  return {};
}

Status KernelCopy(int in, uint64_t from, int out, uint64_t to, uint64_t len, bool start_writeback) {
  while (len > 0) {
    if (auto st = UnlessStopped("copy"); !st) return st;
    // The call advances these copies. `from`, `to` and `len` move by `n` below, so at the top of
    // each round they describe what is still to be copied.
    loff_t fi = static_cast<loff_t>(from), fo = static_cast<loff_t>(to);
    // 32 MiB pieces let write-back start early and often; without it, up to 1 GiB is asked for
    // between two stop checks.
    const size_t want = static_cast<size_t>(std::min<uint64_t>(len, start_writeback ? 32u << 20 : 1u << 30));
    ssize_t n = ::copy_file_range(in, &fi, out, &fo, want, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The kernel can't copy between these files, for example across file systems. The plain copy
      // takes over at the current offsets, so pieces already copied are not repeated.
      if (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) return PCopy(in, from, out, to, len);
      return std::unexpected(SysError("copy", errno));
    }
    // The input ended before `len` bytes; without this the loop would spin on zero-byte copies.
    if (n == 0) return Failf("unexpected end of file at offset {}", from);
    // The result is ignored: this just gives a later flush a head start and doesn't decide whether
    // the copy succeeded.
    if (start_writeback) ::sync_file_range(out, static_cast<off_t>(to), n, SYNC_FILE_RANGE_WRITE);
    from += static_cast<uint64_t>(n);
    to += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return {};
}

Result<uint64_t> RegularFileSize(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  return static_cast<uint64_t>(st.st_size);
}

}  // namespace common

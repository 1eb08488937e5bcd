/*
 * Sets up the reading of a document and supplies its bytes, from memory or from a file. NewContext
 * ties a source to a configuration. Stream data is then fetched in stages: ReadStreamRaw reads and
 * decrypts it, StreamRaw keeps that result in the stream, and StreamContent runs the filters over
 * it and keeps the decoded text, so later calls find the work done.
 */
#include "talvex/pdf/context.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "talvex/pdf/crypt.h"
#include "talvex/pdf/filters.h"
#include "talvex/pdf/read.h"

namespace marlune {

std::shared_ptr<Configuration> NewDefaultConfiguration() { return std::make_shared<Configuration>(); }

std::unique_ptr<Context> NewContext(std::shared_ptr<const Source> rs, std::string file_name, int64_t file_size,
                                    std::shared_ptr<Configuration> conf) {
  auto ctx = std::make_unique<Context>();
  ctx->Conf = std::move(conf);
  // Read through ctx->Conf because `conf` was emptied by the move above. The caller must not pass
  // a null configuration.
  ctx->Table.ValidationMode = ctx->Conf->ValidationMode;
  ctx->Read.FileName = std::move(file_name);
  ctx->Read.FileSize = file_size;
  ctx->Read.rs = std::move(rs);
  return ctx;
}

Result<size_t> MemorySource::ReadAt(char* buf, size_t n, int64_t off) const {
  if (off < 0) return common::Failf("read: negative offset {}", off);
  // An offset at or past the end is no error and gives 0 bytes. With 10 bytes held, asking for 5
  // at offset 8 gives 2.
  if (static_cast<uint64_t>(off) >= bytes_.size()) return size_t{0};
  size_t got = std::min(n, bytes_.size() - static_cast<size_t>(off));
  std::memcpy(buf, bytes_.data() + off, got);
  return got;
}

Result<std::shared_ptr<FileSource>> FileSource::Open(const std::string& path) {
  // O_NONBLOCK: opening a FIFO must not wait for a writer; it is refused below.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(common::SysError("open " + path, errno));
  struct stat st{};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    int e = errno;
    ::close(fd);
    return std::unexpected(common::SysError("stat " + path, e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return common::Failf("{}: not a regular file", path);
  }
  return std::shared_ptr<FileSource>(new FileSource(fd, st.st_size));
}

Result<std::shared_ptr<FileSource>> FileSource::FromDescriptor(int fd) {
  // The duplicate shares the caller's file position, but ReadAt uses pread, which neither uses nor
  // moves it. The caller may close its own descriptor afterwards.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (own < 0) return std::unexpected(common::SysError("dup", errno));
  struct stat st{};
  if (::fstat(own, &st) != 0) {
    int e = errno;
    ::close(own);
    return std::unexpected(common::SysError("stat", e));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(own);
    return common::Fail("not a regular file");
  }
  return std::shared_ptr<FileSource>(new FileSource(own, st.st_size));
}

FileSource::~FileSource() { ::close(fd_); }

Result<size_t> FileSource::ReadAt(char* buf, size_t n, int64_t off) const {
  if (off < 0) return common::Failf("read: negative offset {}", off);
  size_t done = 0;
  // pread may return less than asked for before the end, so it is repeated until the buffer is
  // full or it returns 0.
  while (done < n) {
    ssize_t r = ::pread(fd_, buf + done, n - done, off + static_cast<int64_t>(done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::SysError("read", errno));
    }
    if (r == 0) break;
    done += static_cast<size_t>(r);
  }
  return done;
}

Result<std::string> Context::ReadStreamRaw(const StreamDict& sd) const {
  if (sd.Raw) return *sd.Raw;
  if (!sd.RawPending || !sd.StreamLength) return common::Fail("stream data not available");
  int64_t len = *sd.StreamLength;
  // Written as a subtraction so that a huge length cannot overflow the sum of offset and length.
  // In a file of 1000 bytes, 20 bytes at offset 990 fail because 20 > 10; an offset past the end
  // makes the right side negative and fails for every length.
  if (len < 0 || sd.StreamOffset < 0 || len > Read.rs->Size() - sd.StreamOffset) {
    return common::Failf("LoadEncodedStreamContent: stream of {} bytes at offset {} runs past the end of the file",
                         len, sd.StreamOffset);
  }
  std::string raw(static_cast<size_t>(len), '\0');
  auto got = Read.rs->ReadAt(raw.data(), raw.size(), sd.StreamOffset);
  if (!got) return std::unexpected(got.error());
  // The range was checked against the size taken when the source was opened, so a file that shrank
  // since then shows up here as a short read.
  if (*got != raw.size()) return std::unexpected(Error("EOF").WithKind(kEof));
  if (sd.DecryptPending) return DecryptBytes(Table.StreamMethod(), raw, sd.ObjNr, sd.GenNr, Table.EncKey);
  return raw;
}

Result<const std::string*> Context::StreamRaw(StreamDict& sd) {
  if (!sd.Raw) {
    auto raw = ReadStreamRaw(sd);
    if (!raw) return std::unexpected(raw.error());
    sd.Raw = std::move(*raw);
    // Decryption can shorten the data, so the length is set again to match Raw. Clearing both
    // pending flags records that Raw is loaded and already decrypted.
    sd.StreamLength = static_cast<int64_t>(sd.Raw->size());
    sd.RawPending = false;
    sd.DecryptPending = false;
  }
  return &*sd.Raw;
}

Result<const std::string*> Context::StreamContent(StreamDict& sd) {
  if (sd.Content) return &*sd.Content;
  auto raw = StreamRaw(sd);
  if (!raw) return std::unexpected(raw.error());
  // A lone Crypt filter leaves nothing to decode, as decryption has already happened in StreamRaw.
  if (sd.FilterPipeline.size() == 1 && sd.FilterPipeline[0].Name == "Crypt") {
    sd.Content = **raw;
    return &*sd.Content;
  }
  if (auto st = DecodeStream(sd, Conf->MaxDecodedStreamSize); !st) return std::unexpected(st.error());
  return &*sd.Content;
}

}  // namespace marlune

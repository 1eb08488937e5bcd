#pragma once
// A ZIP archive as a stream that can be read once, front to back: a ustar tar of two members, the central
// directory through the end of the archive ("zipdir.bin"), then the whole archive ("contents.zip"). The
// reader knows every entry before the first entry's data arrives. Both ends are ours; sizes of 8 GiB and
// more use the base-256 size field.
#include <memory>
#include <thread>
#include <vector>

#include "common/error.h"
#include "common/fanout_read.h"
#include "common/zip/io.h"
#include "common/zip/zip.h"

namespace common::zip {

inline constexpr uint64_t kMaxDirectoryBytes = 64ull << 20;

// Writes the stream for the archive open at `fd` (positional reads) to `sink`. Fails before writing
// anything when the file is not an archive we can read. Every byte of "contents.zip" is also handed to
// `also` (one thread each), e.g. whole-file hashes, so the archive is read from disk once.
Status ZipToTar(int fd, Writer& sink, const std::vector<ChunkConsumer>& also = {});

// Reads the stream: the directory comes whole from "zipdir.bin", the entries are read from "contents.zip"
// as the caller walks them (forward only). The directory keeps the stream readers alive.
Result<Directory> ReadZipTar(std::shared_ptr<Reader> source);

// One ustar member header of a regular file (mode 0644, everything else zero).
std::string TarHeader(std::string_view name, uint64_t size);

}  // namespace common::zip

namespace common::zip {

// Runs ZipToTar over an open archive on a thread of its own, writing into an unbuffered pipe whose
// reading end is Source(). A consumer that stops early never blocks the producer: Finish closes the
// reading end and joins; after a successful consumer the rest of the file still passes through the
// `also` consumers (whole-file hashes), after a failed one the producer stops.
class TarProducer {
 public:
  TarProducer(int fd, std::vector<ChunkConsumer> also = {});
  ~TarProducer();
  TarProducer(const TarProducer&) = delete;
  TarProducer& operator=(const TarProducer&) = delete;

  std::shared_ptr<Reader> Source() { return reader_; }
  // Closes the reading end (with an error unless `consumer_ok`), waits for the producer, returns its result.
  Status Finish(bool consumer_ok);

 private:
  std::shared_ptr<Pipe> pipe_;
  std::shared_ptr<Reader> reader_;
  std::thread thread_;
  Status result_;
  bool finished_ = false;
};

}  // namespace common::zip

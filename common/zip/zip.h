#pragma once
// ZIP archives as raw byte slices (JAR, APK and other ZIP-based packages): the central directory read from
// its bytes with every record kept byte for byte, entries read lazily (local header, data, data descriptor)
// from a positional or forward-only source, their exact raw bytes or their decompressed contents, new
// entries, and a new central directory with end records. Nothing is unpacked unless asked for.
// No global state: shared by the signing program's JAR and APK handlers and the fuzz target.
//
// What parsing guarantees once it succeeded (hostile archives fail here with a clear error):
//  - the end record is the last 22 bytes (no archive comment), and no earlier end record owns the tail;
//  - the central directory walks exactly to the end records, with the entry count and size they state;
//  - every entry starts before the central directory, and its compressed data fits before it;
//  - no two entries share a name; ZIP64 fields are present where a 32-bit field says 0xFFFFFFFF.
// Entries are read in central-directory order, which must be their order in the archive: each starts at or
// after the end of the one before (CheckPlacement), so a forward-only stream can serve them.
#include <cstdint>
#include <ctime>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.h"
#include "common/zip/io.h"

namespace common::zip {

// Error kinds callers branch on.
enum ErrorKind : int {
  kMalformed = 1,  // not an archive we can handle, or a corrupt one
};

inline constexpr uint32_t kLocalHeaderSig = 0x04034b50;
inline constexpr uint32_t kCentralDirSig = 0x02014b50;
inline constexpr uint32_t kEndSig = 0x06054b50;
inline constexpr uint32_t kEnd64Sig = 0x06064b50;
inline constexpr uint32_t kLoc64Sig = 0x07064b50;
inline constexpr uint32_t kDataDescSig = 0x08074b50;
inline constexpr size_t kLocalHeaderLen = 30;
inline constexpr size_t kCentralDirLen = 46;
inline constexpr size_t kEndLen = 22;
inline constexpr size_t kEnd64Len = 56;
inline constexpr size_t kLoc64Len = 20;
inline constexpr uint16_t kFlagDataDescriptor = 8;
inline constexpr uint16_t kMethodStored = 0;
inline constexpr uint16_t kMethodDeflate = 8;
inline constexpr uint32_t kMax32 = 0xffffffff;

struct File {
  // From the central record.
  uint16_t CreatorVersion = 0, ReaderVersion = 0, Flags = 0, Method = 0, ModifiedTime = 0, ModifiedDate = 0;
  uint32_t CRC32 = 0;
  uint64_t CompressedSize = 0, UncompressedSize = 0;
  std::string Name, Extra, Comment;
  uint16_t InternalAttrs = 0;
  uint32_t ExternalAttrs = 0;
  uint64_t Offset = 0;  // of the local header

  // The central record as read; emptied when the entry moves (it is then rebuilt).
  std::string raw;
  // Read once: the 30-byte local header with its own name and extra data, and the data descriptor.
  bool lfh_read = false;
  std::string lfh, lfhName, lfhExtra;
  bool ddb_read = false;
  std::string ddb;
  // Compressed data held in memory, for entries made by NewFile.
  std::optional<std::string> compd;
  ReaderAt* r = nullptr;
  uint64_t rs = 0;

  Result<std::string> GetDirectoryHeader() const;
  Result<std::string> GetLocalHeader();
  // Local header, name, extra, compressed data and data descriptor.
  Result<uint64_t> GetTotalSize();
  // Writes the entry's exact bytes; returns their count.
  Result<uint64_t> Dump(Writer& w);
  // Offset of the compressed data (reads the local header).
  Result<uint64_t> DataOffset();
  uint16_t LocalFlags() const;

  Status readLocalHeader();
  Status readDataDesc();
};

// The decompressed contents of one entry, with the length and CRC checks at its end.
class EntryReader : public Reader {
 public:
  ~EntryReader() override;
  Result<size_t> Read(std::span<uint8_t> buf) override;
  Status Close();

 private:
  friend Result<std::unique_ptr<EntryReader>> OpenAndTeeRaw(File& f, Writer* raw);
  EntryReader() = default;
  Result<size_t> ReadCompressed(std::span<uint8_t> buf);
  Status Finish();

  File* f_ = nullptr;
  Writer* tee_ = nullptr;
  uint64_t data_pos_ = 0;   // next compressed byte in the archive
  uint64_t data_left_ = 0;  // compressed bytes not yet read
  bool deflate_ = false;
  void* z_ = nullptr;       // z_stream
  std::string inbuf_;
  size_t in_off_ = 0, in_len_ = 0;
  bool stream_end_ = false;
  uint32_t crc_ = 0;
  uint64_t nread_ = 0;
  std::optional<Error> err_;
  bool done_ = false;
};

// Opens an entry's decompressed contents; with `raw`, every compressed byte read is also written there.
Result<std::unique_ptr<EntryReader>> OpenAndTeeRaw(File& f, Writer* raw = nullptr);

enum class Zip64 {
  kAuto,   // when counts, sizes or offsets need it, or an entry needs version 4.5
  kForce,  // always
  kNever,  // never: an archive that needs it fails (APKs cannot carry ZIP64 end records)
};

// An entry streamed into a new archive the way archivers on Unix write them: stored, "made by" Unix with the
// file's type and permission bits, an extended-timestamp field, the UTF-8 flag on names that need it.
struct StreamEntry {
  std::string name;  // a folder's ends in "/"
  std::time_t mtime = 0;
  uint32_t mode = 0;  // st_mode
};

struct Directory {
  std::deque<File> Files;  // central-directory order
  int64_t Size = 0;        // archive length
  int64_t DirLoc = 0;      // central-directory offset; while placing entries, where the next one goes
  std::shared_ptr<ReaderAt> r;

  // Central records to `cd`, end records to `end` (may be the same sink).
  Status WriteDirectory(Writer& cd, Writer& end, Zip64 mode = Zip64::kAuto);
  // Places `f` at DirLoc and moves DirLoc past it.
  Result<File*> AddFile(File f);
  // Just after the last entry; 0 without entries.
  Result<uint64_t> NextFileOffset();
  // Writes a new entry to `w` (which stands at DirLoc of the archive being built) and adds it.
  Result<File*> NewFile(std::string_view name, std::string_view extra, std::string_view contents, Writer& w,
                        std::time_t mtime, bool deflate, bool data_descriptor);
  // Writes a stored entry of exactly `size` bytes read from `data` (none for a folder) to `w`, which stands at
  // DirLoc, and adds it. The CRC is written into the local header once the data has gone through, so nothing
  // is held in memory; entries of 4 GiB or more get ZIP64 fields. A source shorter or longer than `size` fails.
  Result<File*> StreamStored(const StreamEntry& e, Reader* data, uint64_t size, SeekWriter& w);
  // The same for data whose CRC-32 is already known (taken when it was written): the local header goes out
  // whole and bytes [0, size) of the file `fd` follow it, copied within the kernel. The bytes are not read
  // here, so `crc` must be theirs; a file shorter than `size` fails.
  Result<File*> StreamStoredCopy(const StreamEntry& e, int fd, uint64_t size, uint32_t crc, FdWriter& w);
};

// Offset of the central directory of an archive of `len` bytes.
Result<uint64_t> FindDirectory(ReaderAt& r, uint64_t len);
// Parses the bytes from the central directory to the end of the archive.
Result<Directory> ReadWithDirectory(std::shared_ptr<ReaderAt> r, uint64_t len, std::string_view dir);
// The same over a forward-only source, owned by the directory.
Result<Directory> ReadStream(std::shared_ptr<StreamReaderAt> r, uint64_t len, std::string_view dir);

// Entries must follow one another: `f` may not start before `prev_end` (the end of the entry before it).
Status CheckStart(const File& f, uint64_t prev_end);
// After reading it: `f` must end at or before the central directory at `dir_loc`. Returns its end.
Result<uint64_t> CheckEnd(File& f, uint64_t dir_loc);

// MS-DOS date and time (UTC, 2-second resolution).
void DosTime(std::time_t t, uint16_t* date, uint16_t* time);

}  // namespace common::zip

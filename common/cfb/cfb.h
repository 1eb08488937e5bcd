#pragma once
// Compound documents ([MS-CFB]): the small file system of storages and streams inside a Windows Installer
// package. Reading (header, sector tables, directory, streams) and in-place editing of root-level streams
// (add, replace, delete), with every table written back by Close.
// Every structure of the file is checked before it is used: sector numbers against their tables, chains and
// sibling trees against cycles, table sizes against the file's size, so a hostile file gives an error.
// No global state: shared by the signing program's installer handler and the platform layer's MSI subject
// package.
#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/strings.h"

namespace common::cfb {

enum ErrorKind : int {
  kNotCompound = 1,  // no compound-document signature
  kMalformed = 2,    // a structure of the file is inconsistent
  kIo = 3,
  kUsage = 4,        // the call does not fit the document (write on a read-only one, a storage where a stream is due)
};

using SecID = int32_t;
inline constexpr SecID kFreeSect = -1;
inline constexpr SecID kEndOfChain = -2;
inline constexpr SecID kSatSect = -3;
inline constexpr SecID kMsatSect = -4;
inline constexpr int32_t kNoEntry = -1;

inline constexpr uint8_t kTypeUnused = 0;
inline constexpr uint8_t kTypeStorage = 1;
inline constexpr uint8_t kTypeStream = 2;
inline constexpr uint8_t kTypeRoot = 5;

inline constexpr size_t kHeaderSize = 512;
inline constexpr size_t kDirEntSize = 128;
inline constexpr int kHeaderMsatEntries = 109;

// The first 512 bytes, little-endian.
struct Header {
  std::array<uint8_t, 8> magic{};
  std::array<uint8_t, 16> uid{};
  uint16_t revision = 0;
  uint16_t version = 0;
  uint16_t byte_order = 0;
  uint16_t sector_shift = 0;
  uint16_t short_sector_shift = 0;
  std::array<uint8_t, 10> reserved1{};  // bytes 34..43; the last four are a version-4 file's directory sector count
  uint32_t sat_sectors = 0;
  SecID dir_next = kEndOfChain;
  uint32_t reserved2 = 0;
  uint32_t min_std_stream_size = 4096;
  SecID ssat_next = kEndOfChain;
  uint32_t ssat_count = 0;
  SecID msat_next = kEndOfChain;
  uint32_t msat_count = 0;
  std::array<SecID, kHeaderMsatEntries> msat{};

  static Header Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
  uint32_t DirSectorCount() const;  // version 4 only
  void SetDirSectorCount(uint32_t n);
};

// One 128-byte directory entry, little-endian.
struct RawDirEnt {
  std::array<uint16_t, 32> name_runes{};
  uint16_t name_length = 0;  // bytes, terminating zero included
  uint8_t type = kTypeUnused;
  uint8_t color = 0;  // 0 red, 1 black
  int32_t left = kNoEntry;
  int32_t right = kNoEntry;
  int32_t storage_root = kNoEntry;
  std::array<uint8_t, 16> uid{};  // class identifier
  uint32_t user_flags = 0;        // state bits
  uint64_t create_time = 0;
  uint64_t modify_time = 0;
  SecID next_sector = kEndOfChain;
  uint32_t stream_size = 0;
  uint32_t size_high = 0;  // upper half of a version-4 size; written as zero

  static RawDirEnt Decode(const uint8_t* p);
  void Encode(uint8_t* p) const;
  // The stored name: NameLength/2 - 1 code units (none for an unused entry or an impossible length).
  std::u16string_view Name16() const;
  // The same in UTF-8 (an unpaired surrogate becomes U+FFFD).
  std::string Name() const;
};

struct DirEnt : RawDirEnt {
  int32_t index = 0;  // position in the directory
};

using common::Utf16ToUtf8;
std::u16string Utf8ToUtf16(std::string_view s);
// Simple upper-case mapping of one UTF-16 code unit (ASCII, Latin-1, Latin Extended-A, Greek, Cyrillic).
char16_t UpperUnit(char16_t c);

class ComDoc;

// Reads one stream in order. Runs of consecutive sectors are read with one call.
class StreamReader {
 public:
  // Reads up to buf.size() bytes; 0 at the end of the stream.
  Result<size_t> Read(std::span<uint8_t> buf);
  uint64_t Remaining() const { return remaining_; }

 private:
  friend class ComDoc;
  const ComDoc* doc_ = nullptr;
  bool short_ = false;
  SecID next_ = kEndOfChain;
  uint64_t remaining_ = 0;
  std::vector<uint8_t> rest_;  // unread part of the last sector read
  size_t rest_pos_ = 0;
};

class ComDoc {
 public:
  // Reads up to `len` bytes at `offset` into `buf`, fewer only at the end of the file.
  using ReadAt = std::function<Result<size_t>(void* buf, size_t len, uint64_t offset)>;

  // Opens a document for reading from `fd` (positional reads; the descriptor is not owned). With `read_at`,
  // every read goes through it instead (a file still being written, whose reads wait for their bytes).
  static Result<ComDoc> ReadFile(int fd, ReadAt read_at = nullptr);
  // Opens a document for reading and writing: `fd` must be open for both.
  static Result<ComDoc> WriteFile(int fd);

  const Header& header() const { return header_; }
  uint32_t SectorSize() const { return sector_size_; }
  uint32_t ShortSectorSize() const { return short_sector_size_; }
  uint64_t FirstSector() const { return first_sector_; }
  const std::vector<DirEnt>& Files() const { return files_; }
  const DirEnt& RootStorage() const { return files_[static_cast<size_t>(root_)]; }
  const std::vector<int32_t>& RootFiles() const { return root_files_; }

  // The children of a storage (the root when none), pre-order with the right subtree before the left.
  Result<std::vector<int32_t>> ListDir(std::optional<int32_t> storage = std::nullopt) const;
  // A reader over a stream's content.
  Result<StreamReader> ReadStream(int32_t index) const;
  // A whole stream, refused when larger than `max_size`.
  Result<std::string> ReadStreamAll(int32_t index, uint64_t max_size) const;
  // The root-level stream of that name (letter case ignored), if any.
  std::optional<int32_t> FindRootStream(std::u16string_view name) const;

  // Adds a root-level stream, replacing any root-level stream of that name (letter case ignored).
  Status AddFile(std::u16string_view name, std::span<const uint8_t> data);
  // Deletes the root-level streams of that name (letter case ignored); nothing found is not an error.
  Status DeleteFile(std::u16string_view name);
  // Writes the short SAT, the directory, the SAT, the MSAT and the header when anything changed.
  Status Close();
  bool Changed() const { return changed_; }

 private:
  friend class StreamReader;
  static Result<ComDoc> Open(int fd, bool writable, ReadAt read_at = nullptr);
  Result<size_t> readAt(void* buf, size_t len, uint64_t offset) const;
  Status readMSAT();
  Status readSAT();
  Status readShortSAT();
  Status readDir();
  Status markCycles();
  Status sealChains();
  Result<std::vector<SecID>> chain(const std::vector<SecID>& table, const std::vector<uint8_t>& cyclic, SecID start,
                                   uint64_t max_len, const char* what) const;
  Status readSector(SecID s, uint8_t* buf) const;
  Result<size_t> readRun(SecID first, size_t count, uint8_t* buf) const;
  Status readShortSector(SecID s, uint8_t* buf) const;

  Status writeSector(SecID s, std::span<const uint8_t> data);
  Status writeShortSector(SecID s, std::span<const uint8_t> data);
  std::vector<SecID> makeFreeSectors(std::vector<SecID>& table, size_t count);
  static void freeSectors(std::vector<SecID>& table, SecID start);
  Result<SecID> addStream(std::span<const uint8_t> data, bool is_short);
  Result<int32_t> newDirEnt(std::u16string_view name, uint32_t size, SecID first);
  Status writeShortSAT();
  Status writeDirStream();
  void rebuildTree();
  void allocSectorTables(std::vector<SecID>& sat_secs, std::vector<SecID>& msat_secs);
  Status writeSAT(const std::vector<SecID>& sat_secs);
  Status writeMSAT(const std::vector<SecID>& sat_secs, const std::vector<SecID>& msat_secs);
  uint64_t sectorToOffset(SecID s) const { return first_sector_ + static_cast<uint64_t>(s) * sector_size_; }

  int fd_ = -1;
  ReadAt read_at_;
  bool writable_ = false;
  uint64_t file_size_ = 0;
  uint64_t file_sectors_ = 0;  // sectors the file holds, a last partial one included
  Header header_;
  uint32_t sector_size_ = 0;
  uint32_t short_sector_size_ = 0;
  uint64_t first_sector_ = 0;
  std::vector<SecID> msat_;
  std::vector<SecID> sat_;
  std::vector<SecID> ssat_;
  std::vector<uint8_t> sat_cyclic_;   // 1 for SAT sectors on a cycle
  std::vector<uint8_t> ssat_cyclic_;  // the same for the short SAT
  std::vector<DirEnt> files_;
  std::vector<SecID> dir_chain_;
  std::vector<SecID> ssat_chain_;
  std::vector<SecID> mini_chain_;  // the root's chain: the sectors of the short-sector stream
  std::vector<SecID> msat_chain_;
  int32_t root_ = -1;
  std::vector<int32_t> root_files_;
  bool changed_ = false;
};

}  // namespace common::cfb

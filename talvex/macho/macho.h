#pragma once
// Mach-O container: thin little-endian 32- and 64-bit files, fat files in either byte order, and
// "#!/bin/sh" scripts. Opening reads only the headers, load commands, old signature and library
// requirements of each slice; the code itself is streamed once (page hashes, the slice's SHA-1 and the copy
// into the output) so memory stays bounded whatever the file size. Every count, offset and size read from
// the file is checked. The output layout of a fat file is computed when it is written: each slice at its
// predecessor's end rounded up to its own alignment, with the records updated and explicit zero padding.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/byteio.h"

namespace macho {

inline constexpr uint32_t kLcSegment = 0x1;
inline constexpr uint32_t kLcSegment64 = 0x19;
inline constexpr uint32_t kLcCodeSignature = 0x1D;
inline constexpr uint32_t kLcDylibCodeSignDrs = 0x2B;

// Caps on what a file may claim.
inline constexpr uint32_t kMaxFatArchs = 64;
inline constexpr uint32_t kMaxFatAlignShift = 15;
inline constexpr uint32_t kMaxLoadCommandBytes = 16u << 20;
inline constexpr uint32_t kMaxOldSignature = 64u << 20;

enum class Kind { kThin, kFat, kScript };

struct Slice {
  // As read.
  uint64_t offset = 0;        // in the input file
  uint64_t size = 0;          // recorded slice size (the file size for a thin file or a script)
  uint32_t align_shift = 0;   // fat records only
  std::array<uint8_t, 20> record{};  // the fat record as read
  bool is64 = false;
  uint32_t header_len = 0;    // 28, 32, or 0 for a script
  uint32_t cpu = 0, subcpu = 0;
  std::string name;           // getArchName
  bool was_signed = false;
  std::string old_signature;  // the old embedded signature (its own length field's bytes)
  std::string drs;            // LC_DYLIB_CODE_SIGN_DRS data
  // Edited in memory: the header with the old LC_CODE_SIGNATURE taken out, and the load commands without it.
  std::string header;
  std::string cmds;
  uint32_t ncmds = 0;
  size_t linkedit = 0;        // offset of the __LINKEDIT segment command in `cmds`
  uint64_t linkedit_fileoff = 0, linkedit_filesize = 0, linkedit_vmsize = 0;
  uint64_t data_start = 0;    // lowest offset of section or segment data after the load commands

  uint64_t code_size = 0;     // slice bytes kept: up to the old signature, else the whole slice
  uint64_t SigOffset() const { return common::RoundUp(code_size, 16); }
  // Where the code slots end: SigOffset for Mach-O, the script's own length for a script.
  uint64_t CodeLimit() const { return header_len ? SigOffset() : code_size; }
  uint32_t NCodeSlots() const { return static_cast<uint32_t>((CodeLimit() + kPageSizeBytes - 1) / kPageSizeBytes); }
  // Length of the edited header and load commands once the new LC_CODE_SIGNATURE is in.
  uint64_t PrefixLen() const { return header_len ? header_len + cmds.size() + 16 : 0; }

  static constexpr uint64_t kPageSizeBytes = 4096;
};

class MachO {
 public:
  // Opens and checks the file (read-only); nothing is written until Save.
  static common::Result<MachO> Open(const std::filesystem::path& path);

  MachO(MachO&& o) noexcept;
  MachO& operator=(MachO&& o) noexcept;
  MachO(const MachO&) = delete;
  MachO& operator=(const MachO&) = delete;
  ~MachO();

  Kind kind() const { return kind_; }
  bool IsScript() const { return kind_ == Kind::kScript; }
  int fd() const { return fd_; }
  uint64_t file_size() const { return file_size_; }
  // The file as Open found it, before anything was read: a writer replaces or changes only that file.
  const common::FileStamp& opened() const { return opened_; }
  const std::filesystem::path& path() const { return path_; }
  std::vector<Slice>& slices() { return slices_; }
  const std::vector<Slice>& slices() const { return slices_; }

  // The header and load commands of a slice with a new LC_CODE_SIGNATURE of `reserved` bytes at
  // SigOffset and __LINKEDIT grown to end there (PrefixLen() bytes).
  common::Result<std::string> Prefix(const Slice& s, uint32_t reserved) const;

  // Output layout: where each slice goes and the size of the whole output, given the reserved signature
  // size of every slice.
  struct Layout {
    std::vector<uint64_t> offsets;
    uint64_t total = 0;
  };
  common::Result<Layout> ComputeLayout(const std::vector<uint32_t>& reserved) const;

  // One read of slice `i`: the SHA-1 text of the recorded slice, the SHA-1 and SHA-256 page hashes of
  // every page after the prefix pages (those are left zero, see PrefixPageHashes), and, when `out` is set,
  // the copy of the code after the prefix into `out` at `out_offset`, written from the buffers hashed.
  struct SliceDigests {
    std::string sha1_hex;
    std::string sha1_pages;    // NCodeSlots x 20
    std::string sha256_pages;  // NCodeSlots x 32
    std::string prefix_tail;   // the code after the prefix up to the end of its page, as the read saw it
  };
  common::Result<SliceDigests> StreamSlice(size_t i, common::AtomicFile* out, uint64_t out_offset) const;

  // Fills the page hashes of the pages that hold the (edited) prefix.
  common::Status PrefixPageHashes(size_t i, const std::string& prefix, SliceDigests& d) const;

  // Signing where the file lies instead of rewriting it: only for a thin file without a signature, whose
  // new signature goes after its end. Opens the file for writing; false (and nothing open) when the file
  // cannot be updated in place: not writable, being run, set-user-ID or set-group-ID (a rewrite drops those
  // bits), or not the file that was read.
  bool PrepareInPlace();
  // Appends the zero padding and `signature` (already padded to its reserved size) after the code, flushes
  // them, then switches the header over in three writes, each flushed before the next: __LINKEDIT's vmsize
  // and the new LC_CODE_SIGNATURE (outside every load command until counted), then __LINKEDIT's filesize,
  // then ncmds and sizeofcmds (8 bytes in the first sector: the commit). Every state in between is the
  // unsigned file with its code unchanged; on any error the old bytes are written back and the file cut to
  // its old length.
  common::Status SignInPlace(const std::string& prefix, std::string_view signature);

  // The fat header and records for the layout (nothing for a thin file).
  std::string FatHeader(const Layout& layout, const std::vector<uint64_t>& sizes) const;

 private:
  MachO() = default;
  common::Status ReadSlice(Slice& s);
  common::Status ReadAt(uint64_t offset, size_t n, std::string& out) const;

  int fd_ = -1;
  int update_fd_ = -1;  // PrepareInPlace
  // A write by another program since Open makes SignInPlace fail, as the signature would cover other bytes.
  common::FileStamp opened_;
  std::filesystem::path path_;
  uint64_t file_size_ = 0;
  Kind kind_ = Kind::kThin;
  bool fat_big_endian_ = true;
  std::string fat_magic_;  // 4 bytes
  std::vector<Slice> slices_;
};

// Architecture name of a CPU type and subtype (capability bits ignored).
std::string ArchName(uint32_t cpu, uint32_t subcpu);

}  // namespace macho

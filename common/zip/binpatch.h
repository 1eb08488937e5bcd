#pragma once
// A change to a file described as ordered byte-range replacements (offset, old length, new bytes), with a
// compact serialized form, applied in one streaming pass into a new file. The JAR and APK signers build
// one; the output is the input with the patches applied, written through a temporary file beside the
// output and renamed over it, so a failure leaves neither a half-written output nor a changed input.
#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/error.h"

namespace common::binpatch {

struct PatchHeader {
  int64_t Offset = 0;
  uint32_t OldSize = 0;
  uint32_t NewSize = 0;
};

struct PatchSet {
  std::vector<PatchHeader> Patches;
  std::vector<std::shared_ptr<const std::string>> Blobs;  // one per patch, NewSize bytes each

  // Appends a replacement; joins it to the last patch when it starts where that one ends, and splits an old
  // length above 4 GiB - 1 into a run of maximal deletions.
  void Add(int64_t offset, int64_t old_size, std::shared_ptr<const std::string> blob);
  void Add(int64_t offset, int64_t old_size, std::string blob = {}) {
    Add(offset, old_size, std::make_shared<const std::string>(std::move(blob)));
  }

  // Big-endian: version 1, count, {offset, old size, new size} per patch, then the blobs.
  std::string Dump() const;

  // Writes the patched input (read by positional reads from `in_fd`, `in_size` bytes) to `out_path`
  // through a temporary file with permission bits `mode`, then renames it over `out_path` (flushed first
  // when it replaces a file). Patches must be in ascending order, within the input and not overlapping.
  // `replaces`: the file `out_path` must still be (AtomicFile::ExpectTarget), when the output replaces the
  // file the input was read from.
  Status Apply(int in_fd, uint64_t in_size, const std::string& out_path, mode_t mode,
               const FileStamp* replaces = nullptr) const;
};

Result<PatchSet> Load(std::string_view data);

}  // namespace common::binpatch

/*
 * Describes edits to a file as byte-range replacements, packs them into a flat string and back,
 * and produces the edited file. Headers and replacement bytes sit in two parallel vectors, so
 * whatever appends to one must append to the other at the same index. Patches are added in
 * ascending input order, since applying them is a single forward pass: copy the untouched input up
 * to a patch, write its new bytes, skip its old range, go on. The whole set is checked before the
 * output is created.
 */
#include "common/zip/binpatch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

namespace common::binpatch {

namespace {

// Largest value the 32-bit OldSize and NewSize fields can hold; Add joins or splits patches so
// that an old size stays within it.
constexpr uint64_t kMax = 0xffffffff;

void PutBE(std::string& s, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i) s.push_back(static_cast<char>(v >> (8 * i)));
}

// The cast to uint8_t matters where char is signed: a byte such as 0xff would otherwise
// sign-extend and overwrite the higher bytes already gathered.
uint64_t GetBE(const char* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = v << 8 | static_cast<uint8_t>(p[i]);
  return v;
}

// Copies [offset, offset + len) of `in` to the end of `out`, in the kernel where it can.
Status CopyRange(int in, uint64_t offset, uint64_t len, int out) {
  while (len > 0) {
    // The input offset is passed explicitly, while the null output offset makes the kernel write
    // at, and advance, the output's own file position, so successive pieces append.
    loff_t off = static_cast<loff_t>(offset);
    ssize_t n = ::copy_file_range(in, &off, out, nullptr, static_cast<size_t>(std::min<uint64_t>(len, 1u << 30)), 0);
    if (n < 0 && errno == EINTR) continue;
    // These errors mean the kernel cannot copy between this pair of descriptors. offset and len
    // already reflect what was copied, so the read loop below resumes exactly there.
    if (n < 0 && (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EBADF)) break;
    if (n < 0) return std::unexpected(SysError("copy", errno));
    if (n == 0) return Fail("unexpected end of file while copying");
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  std::vector<char> buf(static_cast<size_t>(std::min<uint64_t>(len, 4u << 20)));
  while (len > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(len, buf.size()));
    ssize_t n = ::pread(in, buf.data(), want, static_cast<off_t>(offset));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(SysError("read", errno));
    if (n == 0) return Fail("unexpected end of file while copying");
    if (auto s = WriteAll(out, buf.data(), static_cast<size_t>(n)); !s) return s;
    offset += static_cast<uint64_t>(n);
    len -= static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace

void PatchSet::Add(int64_t offset, int64_t old_size, std::shared_ptr<const std::string> blob) {
  if (!Patches.empty()) {
    PatchHeader& last = Patches.back();
    const std::string& lb = *Blobs.back();
    // Joining needs both sums to fit 32 bits; otherwise an adjacent patch gets its own entry,
    // which Apply accepts. Example: {100, 10, 4} followed by offset 110, old size 5 and 3 new
    // bytes becomes {100, 15, 7}.
    if (offset == last.Offset + last.OldSize && static_cast<uint64_t>(last.OldSize) + static_cast<uint64_t>(old_size) <= kMax &&
        lb.size() + blob->size() <= kMax) {
      last.OldSize += static_cast<uint32_t>(old_size);
      last.NewSize = static_cast<uint32_t>(lb.size() + blob->size());
      // Blobs are shared and const, so joining builds a new string and leaves other holders' bytes
      // unchanged.
      if (!blob->empty()) Blobs.back() = std::make_shared<const std::string>(lb + *blob);
      return;
    }
  }
  // Example: deleting 5 GiB at offset 0 emits {0, 4294967295, 0} and leaves 1073741825 bytes at
  // offset 4294967295. The new bytes go with that last piece.
  while (static_cast<uint64_t>(old_size) > kMax) {
    Patches.push_back({offset, static_cast<uint32_t>(kMax), 0});
    Blobs.push_back(std::make_shared<const std::string>());
    offset += static_cast<int64_t>(kMax);
    old_size -= static_cast<int64_t>(kMax);
  }
  Patches.push_back({offset, static_cast<uint32_t>(old_size), static_cast<uint32_t>(blob->size())});
  Blobs.push_back(std::move(blob));
}

std::string PatchSet::Dump() const {
  size_t total = 8 + 16 * Patches.size();
  for (const auto& b : Blobs) total += b->size();
  std::string out;
  out.reserve(total);
  PutBE(out, 1, 4);
  PutBE(out, Patches.size(), 4);
  for (const auto& p : Patches) {
    PutBE(out, static_cast<uint64_t>(p.Offset), 8);
    PutBE(out, p.OldSize, 4);
    PutBE(out, p.NewSize, 4);
  }
  for (const auto& b : Blobs) out += *b;
  return out;
}

Result<PatchSet> Load(std::string_view data) {
  if (data.size() < 8) return Fail("unexpected end of data");
  const uint64_t version = GetBE(data.data(), 4);
  if (version != 1) return Failf("unsupported binpatch version {}", version);
  const uint64_t n = GetBE(data.data() + 4, 4);
  // Bounds the count before it is used for indexing: 40 bytes of data leave room for (40 - 8) / 16
  // = 2 headers at most.
  if (n > (data.size() - 8) / 16) return Fail("unexpected end of data");
  PatchSet ps;
  size_t pos = 8 + 16 * n;
  for (uint64_t i = 0; i < n; ++i) {
    const char* h = data.data() + 8 + 16 * i;
    PatchHeader p{static_cast<int64_t>(GetBE(h, 8)), static_cast<uint32_t>(GetBE(h + 8, 4)),
                  static_cast<uint32_t>(GetBE(h + 12, 4))};
    // pos never passes the end of the data, so this subtraction cannot wrap.
    if (p.NewSize > data.size() - pos) return Fail("unexpected end of data");
    ps.Patches.push_back(p);
    ps.Blobs.push_back(std::make_shared<const std::string>(data.substr(pos, p.NewSize)));
    pos += p.NewSize;
  }
  return ps;
}

Status PatchSet::Apply(int in_fd, uint64_t in_size, const std::string& out_path, mode_t mode,
                       const FileStamp* replaces) const {
  // Check the whole set before the output is created.
  uint64_t pos = 0;
  for (const auto& p : Patches) {
    if (p.Offset < 0 || static_cast<uint64_t>(p.Offset) < pos) return Fail("patches out of order");
    // The offset is compared first so that in_size - Offset cannot wrap. With 100 input bytes, a
    // patch at 90 with old size 20 fails because only 10 remain.
    if (static_cast<uint64_t>(p.Offset) > in_size || in_size - static_cast<uint64_t>(p.Offset) < p.OldSize)
      return Failf("patch at {} runs past the end of the input ({} bytes)", p.Offset, in_size);
    pos = static_cast<uint64_t>(p.Offset) + p.OldSize;
  }
  auto out = AtomicFile::Create(out_path, mode & 0777, /*keep_mode=*/false);
  if (!out) return std::unexpected(out.error());
  if (replaces) out->ExpectTarget(*replaces);
  pos = 0;
  // Example: 100 input bytes and the patch {10, 5, 8} give bytes 0 to 9, the 8 new bytes, then the
  // input from 15 on: 103 bytes.
  for (size_t i = 0; i < Patches.size(); ++i) {
    const auto& p = Patches[i];
    if (auto s = CopyRange(in_fd, pos, static_cast<uint64_t>(p.Offset) - pos, out->fd()); !s) return s;
    if (auto s = WriteAll(out->fd(), Blobs[i]->data(), Blobs[i]->size()); !s) return s;
    pos = static_cast<uint64_t>(p.Offset) + p.OldSize;
  }
  if (auto s = CopyRange(in_fd, pos, in_size - pos, out->fd()); !s) return s;
  return out->Commit(AtomicFile::Flush::kWhenReplacing);
}

}  // namespace common::binpatch

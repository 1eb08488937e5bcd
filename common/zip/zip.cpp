/*
 * Turns the bytes of a ZIP archive into entry records and writes entries and central directories
 * back out. Reading starts with FindDirectory, whose offset tells the caller which tail bytes to
 * pass to ReadWithDirectory; local headers and data descriptors are fetched later, on first use,
 * and cached in the entry. A Directory being built keeps its next write position in DirLoc: the
 * methods that create entries write their bytes first, then hand the entry to AddFile, which
 * records that position and advances it. WriteDirectory comes last, because it uses DirLoc as the
 * start of the central directory. Records read from an archive are repeated byte for byte as long
 * as their entry keeps its offset.
 */
#include "common/zip/zip.h"

#include "common/byteio.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <unordered_set>
#include <vector>

namespace common::zip {

namespace {

const uint8_t* U8(std::string_view s) { return reinterpret_cast<const uint8_t*>(s.data()); }

// Low byte first, as ZIP stores its numbers: Put32 of 0x04034b50 appends 50 4b 03 04, the "PK"
// start of a local header.
void Put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v));
  s.push_back(static_cast<char>(v >> 8));
}
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v));
  Put16(s, static_cast<uint16_t>(v >> 16));
}
void Put64(std::string& s, uint64_t v) {
  Put32(s, static_cast<uint32_t>(v));
  Put32(s, static_cast<uint32_t>(v >> 32));
}

// The fixed part of a local file header; name and extra field follow it.
void AppendLocalHeader(std::string& lh, const File& f, uint32_t crc, uint32_t compressed, uint32_t uncompressed,
                       size_t name_len, size_t extra_len) {
  // The field order fixes the offsets other code relies on: flags at 6, CRC at 14, sizes at 18 and
  // 22, name and extra lengths at 26 and 28, 30 bytes in all.
  Put32(lh, kLocalHeaderSig);
  Put16(lh, f.ReaderVersion);
  Put16(lh, f.Flags);
  Put16(lh, f.Method);
  Put16(lh, f.ModifiedTime);
  Put16(lh, f.ModifiedDate);
  Put32(lh, crc);
  Put32(lh, compressed);
  Put32(lh, uncompressed);
  Put16(lh, static_cast<uint16_t>(name_len));
  Put16(lh, static_cast<uint16_t>(extra_len));
}

// The kMalformed kind lets callers tell a bad archive from failures such as a read error, which
// are passed on with their own kind.
std::unexpected<Error> Malformed(std::string text) {
  return std::unexpected(Error(std::move(text)).WithKind(kMalformed));
}

// Buffers writes in blocks of 4096 bytes.
class BlockWriter {
 public:
  explicit BlockWriter(Writer& w) : w_(&w) {}
  // The whole buffer goes out once it reaches 4096 bytes, so one large write leaves as a single
  // larger block. Nothing flushes on destruction: the owner must call Flush at the end or lose the
  // remainder.
  Status Write(std::string_view s) {
    buf_.append(s);
    if (buf_.size() >= 4096) return Flush();
    return {};
  }
  // The buffer is emptied even when the write fails, so a failed block is not sent again by a
  // later call.
  Status Flush() {
    if (buf_.empty()) return {};
    auto st = w_->Write(AsBytes(buf_));
    buf_.clear();
    return st;
  }
  // Bytes still buffered would go to the new writer, so Flush has to come first.
  void Switch(Writer& w) { w_ = &w; }

 private:
  Writer* w_;
  std::string buf_;
};

// The extra data without any ZIP64 field (id 1); malformed tails are kept as they are.
std::string StripZip64(std::string_view extra) {
  std::string out;
  size_t i = 0;
  // Each field is a 2-byte id, a 2-byte length and that many data bytes. The length check below
  // keeps i within the data, so the subtraction here cannot wrap.
  while (extra.size() - i >= 4) {
    uint16_t id = Le16(U8(extra) + i), len = Le16(U8(extra) + i + 2);
    if (len > extra.size() - i - 4) break;
    if (id != 1) out.append(extra.substr(i, 4 + len));
    i += 4 + len;
  }
  // Takes in what the loop left over: fewer than 4 trailing bytes, or a field whose length runs
  // past the end together with all that follows it.
  out.append(extra.substr(i));
  return out;
}

}  // namespace

void DosTime(std::time_t t, uint16_t* date, uint16_t* time) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  // The year has 7 bits counted from 1980, hence the upper limit 1980 + 127 = 2107. 5 March 2024
  // gives 44 << 9 | 3 << 5 | 5 = 0x5865, and 13:37:58 gives 13 << 11 | 37 << 5 | 29 = 0x6cbd, the
  // seconds being halved to fit 5 bits.
  int year = std::clamp(tm.tm_year + 1900, 1980, 2107);
  *date = static_cast<uint16_t>((year - 1980) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
  *time = static_cast<uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
}

// ---------------------------------------------------------------------------------------------------------
// Finding and reading the central directory.

Result<uint64_t> FindDirectory(ReaderAt& r, uint64_t len) {
  // Also keeps the subtractions of kEndLen from len below from wrapping.
  if (len < kEndLen) return Malformed("zip central directory not found");
  // The end record must be the last 22 bytes; the 20 before it may be a ZIP64 locator. The tail is also
  // searched for an end record that owns a comment ending at the end of the file: a comment can hold a
  // fake end record, so an archive with a comment has no directory we take.
  const uint64_t tail_len = std::min<uint64_t>(len, 0xffff + kEndLen + kLoc64Len);
  // At most 65535 + 22 + 20 = 65577 bytes: the longest possible comment, the end record before it
  // and a ZIP64 locator before that.
  std::string tail(tail_len, '\0');
  if (auto s = ReadFullAt(r, len - tail_len, std::span<uint8_t>(reinterpret_cast<uint8_t*>(tail.data()), tail_len));
      !s)
    return std::unexpected(s.error());
  // Stops short of the last 22-byte position, so the real end record is not matched against
  // itself. A candidate counts only if its comment length reaches exactly to the end: in a
  // 100-byte tail, one at 60 needs a comment of 100 - 60 - 22 = 18 bytes.
  for (size_t p = 0; p + kEndLen < tail_len; ++p) {
    const uint8_t* e = U8(tail) + p;
    if (Le32(e) == kEndSig && Le16(e + 20) == tail_len - p - kEndLen)
      return Malformed("zip central directory not found");
  }
  const uint8_t* end = U8(tail) + tail_len - kEndLen;
  if (Le32(end) != kEndSig || Le16(end + 20) != 0) return Malformed("zip central directory not found");
  const uint16_t total = Le16(end + 10);
  const uint32_t cd_size = Le32(end + 12), cd_off = Le32(end + 16);
  // A single field at its maximum is enough to send the lookup to the ZIP64 records.
  if (total != 0xffff && cd_size != kMax32 && cd_off != kMax32) {
    // Added in 64 bits, since two 32-bit values can exceed 32 bits. A gap before the end record
    // passes here; ReadWithDirectory rejects it, as its walk must arrive exactly at the end
    // records.
    if (uint64_t{cd_off} + cd_size > len - kEndLen)
      return Malformed(fmt::format("zip central directory at {} runs past the end of the archive", cd_off));
    return uint64_t{cd_off};
  }
  // The length test comes first: an archive under 42 bytes has no room for a locator, and reading
  // before the end record would leave the buffer.
  if (tail_len < kEndLen + kLoc64Len || Le32(end - kLoc64Len) != kLoc64Sig) return Malformed("expected ZIP64 locator");
  const uint64_t end64_off = Le64(end - kLoc64Len + 8);
  // The first comparison keeps the subtraction in the second from wrapping; the second requires
  // the 56-byte record to fit between its offset and the locator.
  if (end64_off > len - kEndLen - kLoc64Len || len - kEndLen - kLoc64Len - end64_off < kEnd64Len)
    return Malformed("zip central directory not found");
  uint8_t rec[kEnd64Len];
  if (auto s = ReadFullAt(r, end64_off, rec); !s) return std::unexpected(s.error());
  if (Le32(rec) != kEnd64Sig) return Malformed("zip central directory not found");
  const uint64_t off64 = Le64(rec + 48);
  // Just the offset is taken from this record. Its entry count and directory size are compared
  // with the actual records in ReadWithDirectory.
  if (off64 > end64_off) return Malformed(fmt::format("zip central directory at {} runs past the end of the archive", off64));
  return off64;
}

// `d` must run from the first central record to the last byte of the archive, because the
// directory's offset is derived as len - d.size() and not read from the end record. Parsing has
// three stages: walk the central records, identify the end records after them, then compare the
// stated totals with what was walked.
Result<Directory> ReadWithDirectory(std::shared_ptr<ReaderAt> r, uint64_t len, std::string_view d) {
  if (d.size() > len) return Malformed("zip central directory is longer than the archive");
  Directory dir;
  dir.Size = static_cast<int64_t>(len);
  dir.DirLoc = static_cast<int64_t>(len - d.size());
  // The directory shares ownership of the source while its entries hold a plain pointer to it, so
  // an entry copied out can read only as long as the directory or another owner keeps the source
  // alive.
  dir.r = r;
  const uint64_t dir_loc = len - d.size();
  // The views point into names stored in dir.Files. This relies on a deque not moving its elements
  // on push_back; with a vector, growth could leave the views dangling.
  std::unordered_set<std::string_view> names;
  size_t pos = 0;
  auto left = [&] { return d.size() - pos; };
  // The first signature that is not a central record ends the walk; what stands there must then be
  // an end record.
  while (left() >= 4 && Le32(U8(d) + pos) == kCentralDirSig) {
    if (left() < kCentralDirLen) return Malformed("zip central directory is truncated");
    const uint8_t* h = U8(d) + pos;
    const size_t name_len = Le16(h + 28), extra_len = Le16(h + 30), comment_len = Le16(h + 32);
    // The three lengths are 16-bit, so the sum is at most 46 + 3 * 65535 and cannot overflow.
    const size_t rec_len = kCentralDirLen + name_len + extra_len + comment_len;
    if (left() < rec_len) return Malformed("zip central directory is truncated");
    File f;
    f.CreatorVersion = Le16(h + 4);
    f.ReaderVersion = Le16(h + 6);
    f.Flags = Le16(h + 8);
    f.Method = Le16(h + 10);
    f.ModifiedTime = Le16(h + 12);
    f.ModifiedDate = Le16(h + 14);
    f.CRC32 = Le32(h + 16);
    f.CompressedSize = Le32(h + 20);
    f.UncompressedSize = Le32(h + 24);
    f.InternalAttrs = Le16(h + 36);
    f.ExternalAttrs = Le32(h + 38);
    f.Offset = Le32(h + 42);
    f.raw.assign(d.substr(pos, rec_len));
    f.Name.assign(d.substr(pos + kCentralDirLen, name_len));
    f.Extra.assign(d.substr(pos + kCentralDirLen + name_len, extra_len));
    f.Comment.assign(d.substr(pos + kCentralDirLen + name_len + extra_len, comment_len));
    f.r = r.get();
    f.rs = len;
    // ZIP64 values follow in the extra field id 1, in this order, each present only where the 32-bit
    // field holds 0xFFFFFFFF.
    bool need_u = f.UncompressedSize == kMax32, need_c = f.CompressedSize == kMax32, need_o = f.Offset == kMax32;
    // A field with a length past the end stops the search without an error of its own; the entry
    // fails below only if it still needs a ZIP64 value.
    for (size_t i = 0; f.Extra.size() - i >= 4;) {
      const uint8_t* x = U8(f.Extra) + i;
      const size_t id = Le16(x), n = Le16(x + 2);
      if (n > f.Extra.size() - i - 4) break;
      if (id == 1) {
        size_t at = 0;
        // `at` advances only for values actually taken, so the position of each depends on which
        // fields need one. If only the offset is 0xFFFFFFFF, the first 8 bytes of the field are
        // the offset, not a size.
        auto take = [&](bool& need, uint64_t& v) {
          if (!need || n - at < 8) return;
          v = Le64(x + 4 + at);
          at += 8;
          need = false;
        };
        take(need_u, f.UncompressedSize);
        take(need_c, f.CompressedSize);
        take(need_o, f.Offset);
        // The first ZIP64 field decides; a second one is not looked at.
        break;
      }
      i += 4 + n;
    }
    if (need_u || need_c || need_o) return Malformed("missing ZIP64 header");
    // The comparisons are ordered so that no subtraction wraps. With the directory at 1000 and an
    // entry at 900, at most 1000 - 900 - 30 = 70 compressed bytes are accepted. The local name and
    // extra lengths are not known yet; CheckEnd repeats the test with them.
    if (f.Offset >= dir_loc || dir_loc - f.Offset < kLocalHeaderLen || f.CompressedSize > dir_loc - f.Offset - kLocalHeaderLen)
      return Malformed(fmt::format("zip entry {} lies past the start of the central directory", f.Name));
    if (f.Name.empty()) return Malformed("zip archive holds an entry without a name");
    dir.Files.push_back(std::move(f));
    // Done after the move into Files, so that the view refers to the stored name and not to the
    // local `f`.
    if (!names.insert(dir.Files.back().Name).second)
      return Malformed(fmt::format("zip archive holds two entries named {}", dir.Files.back().Name));
    pos += rec_len;
  }
  const size_t cd_size = pos;
  if (left() < 4) return Malformed("expected end record");
  const uint32_t sig = Le32(U8(d) + pos);
  uint64_t want_count = 0, want_size = 0;
  if (sig == kEndSig) {
    // Exactly 22 bytes may remain, which leaves no room for an archive comment.
    if (left() != kEndLen) return Malformed("zip end record is not at the end of the archive");
    const uint8_t* e = U8(d) + pos;
    want_count = Le16(e + 10);
    want_size = Le32(e + 12);
  } else if (sig == kEnd64Sig) {
    if (left() < 12) return Malformed("zip central directory is truncated");
    const uint64_t rec_size = Le64(U8(d) + pos + 4);
    // The record's size field does not count the 12 bytes up to and including itself, so the
    // smallest valid value is 56 - 12 = 44. After the record exactly 42 bytes must remain, the
    // locator and the plain end record: 98 - 12 - 44 = 42.
    if (rec_size < kEnd64Len - 12 || rec_size > left() - 12 || left() - 12 - rec_size != kLoc64Len + kEndLen)
      return Malformed("zip end record is not at the end of the archive");
    const uint8_t* e = U8(d) + pos;
    want_count = Le64(e + 32);
    want_size = Le64(e + 40);
    const uint8_t* loc = e + 12 + rec_size;
    if (Le32(loc) != kLoc64Sig || Le32(loc + kLoc64Len) != kEndSig) return Malformed("expected end record");
    // The walk ended at dir_loc + cd_size, so the locator has to name that very position.
    if (Le64(loc + 8) != dir_loc + cd_size) return Malformed("zip ZIP64 locator does not point at its end record");
  } else {
    return Malformed("expected end record");
  }
  // Comparing both totals catches a walk that stopped early or took in more records than the
  // archive declares.
  if (want_count != dir.Files.size() || want_size != cd_size)
    return Malformed(fmt::format("zip central directory holds {} entries in {} bytes, the end record says {} in {}",
                                 dir.Files.size(), cd_size, want_count, want_size));
  return dir;
}

Result<Directory> ReadStream(std::shared_ptr<StreamReaderAt> r, uint64_t len, std::string_view dir) {
  return ReadWithDirectory(std::move(r), len, dir);
}

// ---------------------------------------------------------------------------------------------------------
// Entries.

uint16_t File::LocalFlags() const { return lfh_read && lfh.size() >= 8 ? Le16(U8(lfh) + 6) : Flags; }

// Loads the local header once. Entries built by the writing methods arrive with lfh_read already
// set and return at once, without needing a source.
Status File::readLocalHeader() {
  if (lfh_read) return {};
  if (compd) return Fail("entry has no local header to read");
  if (!r) return Fail("entry has no archive to read from");
  uint8_t h[kLocalHeaderLen];
  if (auto s = ReadFullAt(*r, Offset, h); !s) return s;
  if (Le32(h) != kLocalHeaderSig) return Malformed("local file header not found");
  // The local record has its own name and extra lengths, which may differ from the central ones;
  // the data offset depends on these.
  const size_t n = Le16(h + 26), e = Le16(h + 28);
  std::string name(n, '\0'), extra(e, '\0');
  if (auto s = ReadFullAt(*r, Offset + kLocalHeaderLen, std::span<uint8_t>(reinterpret_cast<uint8_t*>(name.data()), n));
      !s)
    return s;
  if (auto s = ReadFullAt(*r, Offset + kLocalHeaderLen + n,
                          std::span<uint8_t>(reinterpret_cast<uint8_t*>(extra.data()), e));
      !s)
    return s;
  // Stored only after all three reads succeeded, so a failure leaves the entry marked unread and
  // not half filled.
  lfh.assign(reinterpret_cast<const char*>(h), sizeof h);
  lfhName = std::move(name);
  lfhExtra = std::move(extra);
  lfh_read = true;
  return {};
}

Result<uint64_t> File::DataOffset() {
  if (auto s = readLocalHeader(); !s) return std::unexpected(s.error());
  return Offset + kLocalHeaderLen + lfhName.size() + lfhExtra.size();
}

// Loads the data descriptor, if there is one, and checks it against the central record's sizes.
// Without one, ddb stays empty and adds nothing to the entry's size.
Status File::readDataDesc() {
  if (ddb_read) return {};
  if (compd) {
    ddb_read = true;
    return {};
  }
  auto data = DataOffset();
  if (!data) return std::unexpected(data.error());
  // DataOffset has loaded the local header by now, so its flags decide, not those of the central
  // record.
  if (!(LocalFlags() & kFlagDataDescriptor)) {
    ddb_read = true;
    return {};
  }
  const uint64_t p = *data + CompressedSize;
  uint8_t dd[24];
  // 16 bytes are the short form. The other 8 are read only if that form does not match, so a short
  // descriptor does not cause a read into what follows it.
  if (auto s = ReadFullAt(*r, p, std::span<uint8_t>(dd, 16)); !s) return s;
  if (Le32(dd) != kDataDescSig) return Malformed("data descriptor signature is missing");
  // The form is told by which layout reproduces the known sizes. For sizes 5 and 7, the short form
  // has 7 at offset 12; the long form has the upper half of the 64-bit 5 there, which is 0, so the
  // longer read follows.
  if (UncompressedSize < kMax32 && Le32(dd + 8) == CompressedSize && Le32(dd + 12) == UncompressedSize) {
    ddb.assign(reinterpret_cast<const char*>(dd), 16);
  } else {
    if (auto s = ReadFullAt(*r, p + 16, std::span<uint8_t>(dd + 16, 8)); !s) return s;
    if (Le64(dd + 8) != CompressedSize || Le64(dd + 16) != UncompressedSize) return Malformed("data descriptor is invalid");
    ddb.assign(reinterpret_cast<const char*>(dd), 24);
  }
  // The descriptor's CRC replaces the central record's value, and Finish compares the contents
  // with it.
  CRC32 = Le32(dd + 4);
  ddb_read = true;
  return {};
}

Result<uint64_t> File::GetTotalSize() {
  if (compd) return kLocalHeaderLen + Name.size() + Extra.size() + compd->size() + ddb.size();
  if (auto s = readDataDesc(); !s) return std::unexpected(s.error());
  return kLocalHeaderLen + lfhName.size() + lfhExtra.size() + CompressedSize + ddb.size();
}

Result<std::string> File::GetLocalHeader() {
  if (auto s = readLocalHeader(); !s) return std::unexpected(s.error());
  return lfh + lfhName + lfhExtra;
}

Result<std::string> File::GetDirectoryHeader() const {
  // As long as `raw` is filled, changes to the other fields have no effect on the record; clearing
  // it is what makes them count.
  if (!raw.empty()) return raw;
  std::string extra = Extra;
  uint16_t version = ReaderVersion;
  const bool zip64 = CompressedSize >= kMax32 || UncompressedSize >= kMax32 || Offset >= kMax32;
  // One value that does not fit moves all three into the ZIP64 field, hence the fixed length 24 =
  // 3 * 8, and all three 32-bit fields are then set to 0xFFFFFFFF so that a reader takes each from
  // there.
  if (zip64) {
    std::string x;
    Put16(x, 1);
    Put16(x, 24);
    Put64(x, UncompressedSize);
    Put64(x, CompressedSize);
    Put64(x, Offset);
    // The old ZIP64 field is dropped first, or the record would carry two with different values.
    extra = x + StripZip64(Extra);
    version = 45;
  }
  // Tested after the extra data is final, since the ZIP64 field adds 28 bytes and can push it over
  // the 16-bit limit.
  if (Name.size() > 0xffff || extra.size() > 0xffff || Comment.size() > 0xffff)
    return Failf("zip entry {}: name, extra data or comment too long", Name);
  std::string h;
  h.reserve(kCentralDirLen + Name.size() + extra.size() + Comment.size());
  Put32(h, kCentralDirSig);
  Put16(h, CreatorVersion);
  Put16(h, version);
  Put16(h, Flags);
  Put16(h, Method);
  Put16(h, ModifiedTime);
  Put16(h, ModifiedDate);
  Put32(h, CRC32);
  Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(CompressedSize));
  Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(UncompressedSize));
  Put16(h, static_cast<uint16_t>(Name.size()));
  Put16(h, static_cast<uint16_t>(extra.size()));
  Put16(h, static_cast<uint16_t>(Comment.size()));
  Put16(h, 0);
  Put16(h, InternalAttrs);
  Put32(h, ExternalAttrs);
  Put32(h, zip64 ? kMax32 : static_cast<uint32_t>(Offset));
  h += Name;
  h += extra;
  h += Comment;
  return h;
}

// Copies header, data and descriptor in ascending order, which a forward-only source needs. It
// reads at Offset, so it must run while that is still the entry's place in its source, before
// AddFile assigns a new one.
Result<uint64_t> File::Dump(Writer& w) {
  if (compd) {
    return Fail("entries made in memory are written by NewFile");
  }
  auto lh = GetLocalHeader();
  if (!lh) return std::unexpected(lh.error());
  if (auto s = w.Write(AsBytes(*lh)); !s) return std::unexpected(s.error());
  uint64_t pos = Offset + lh->size();
  // Up to 1 MiB at a time. An empty entry gets an empty buffer, which is fine as the loop then
  // does not run.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(CompressedSize, 1u << 20)));
  for (uint64_t left = CompressedSize; left > 0;) {
    size_t n = static_cast<size_t>(std::min<uint64_t>(left, buf.size()));
    if (auto s = ReadFullAt(*r, pos, std::span<uint8_t>(buf.data(), n)); !s) return std::unexpected(s.error());
    if (auto s = w.Write(Bytes(buf.data(), n)); !s) return std::unexpected(s.error());
    pos += n;
    left -= n;
  }
  if (auto s = readDataDesc(); !s) return std::unexpected(s.error());
  if (auto s = w.Write(AsBytes(ddb)); !s) return std::unexpected(s.error());
  return GetTotalSize();
}

Status CheckStart(const File& f, uint64_t prev_end) {
  // Starting exactly at prev_end is accepted, and so is a gap before the entry.
  if (f.Offset < prev_end)
    return Malformed(fmt::format("zip entries overlap or are out of order: {} starts at {}, before {}", f.Name,
                                 f.Offset, prev_end));
  return {};
}

Result<uint64_t> CheckEnd(File& f, uint64_t dir_loc) {
  auto size = f.GetTotalSize();
  if (!size) return size;
  // The size is compared on its own first, so that the subtraction cannot wrap. With the directory
  // at 1000, an entry of 100 bytes may start at 900 at the latest.
  if (*size > dir_loc || f.Offset > dir_loc - *size)
    return Malformed(fmt::format("zip entry {} runs into the central directory", f.Name));
  return f.Offset + *size;
}

// ---------------------------------------------------------------------------------------------------------
// Decompressed contents.

EntryReader::~EntryReader() { (void)Close(); }

// May be called repeatedly, as the destructor does after an explicit call. A deflated entry that
// has not been read to its end must not be read afterwards: Read needs the stream released here.
Status EntryReader::Close() {
  if (z_) {
    auto* z = static_cast<z_stream*>(z_);
    inflateEnd(z);
    delete z;
    z_ = nullptr;
  }
  return {};
}

Result<std::unique_ptr<EntryReader>> OpenAndTeeRaw(File& f, Writer* raw) {
  if (f.Method != kMethodStored && f.Method != kMethodDeflate) return Fail("unsupported zip compression");
  std::unique_ptr<EntryReader> er(new EntryReader());
  // Only pointers are kept, so the entry and the tee writer must outlive the reader.
  er->f_ = &f;
  er->tee_ = raw;
  if (!f.compd) {
    auto off = f.DataOffset();
    if (!off) return std::unexpected(off.error());
    er->data_pos_ = *off;
  }
  er->data_left_ = f.compd ? f.compd->size() : f.CompressedSize;
  er->deflate_ = f.Method == kMethodDeflate;
  if (er->deflate_) {
    auto* z = new z_stream{};
    // Negative window bits select raw deflate with a 32 KiB window: ZIP data has no zlib header or
    // trailer.
    if (inflateInit2(z, -15) != Z_OK) {
      delete z;
      return Fail("zlib: cannot start inflate");
    }
    // Handed over only after a successful start, so Close does not end a stream that was never set
    // up.
    er->z_ = z;
    er->inbuf_.resize(256 * 1024);
  }
  return er;
}

// Delivers the next compressed bytes from memory or the archive and passes them to the tee in the
// same order. Returns 0 once the recorded compressed size is used up.
Result<size_t> EntryReader::ReadCompressed(std::span<uint8_t> buf) {
  size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), data_left_));
  if (n == 0) return size_t{0};
  if (f_->compd) {
    // The position is derived from what is left: with 100 bytes held and 30 left, copying starts
    // at 70.
    std::memcpy(buf.data(), f_->compd->data() + (f_->compd->size() - data_left_), n);
  } else {
    if (auto s = ReadFullAt(*f_->r, data_pos_, buf.first(n)); !s) return std::unexpected(s.error());
  }
  data_pos_ += n;
  data_left_ -= n;
  if (tee_) {
    if (auto s = tee_->Write(Bytes(buf.data(), n)); !s) return std::unexpected(s.error());
  }
  return n;
}

Status EntryReader::Finish() {
  // Too much data has already been refused in Read, so a difference here means the contents came
  // out short.
  if (nread_ != f_->UncompressedSize) return Fail("unexpected end of data");
  Status result;
  // Must precede the CRC comparison, because loading the descriptor may change CRC32.
  if (f_->LocalFlags() & kFlagDataDescriptor) {
    if (auto s = f_->readDataDesc(); !s) {
      result = s.error().Text() == "unexpected end of data" ? Fail("unexpected end of data") : s;
    }
  }
  // A recorded CRC of 0 counts as not recorded and is not compared.
  if (f_->CRC32 != 0 && f_->CRC32 != crc_) result = Fail("zip: checksum error");
  if (!result) err_ = result.error();
  done_ = true;
  return result;
}

// A return of 0 for a non-empty buffer means the end was reached and Finish passed. The length and
// CRC verdict comes with that last call, so a caller that stops earlier has not had the contents
// checked.
Result<size_t> EntryReader::Read(std::span<uint8_t> buf) {
  if (done_) {
    if (err_) return std::unexpected(*err_);
    return size_t{0};
  }
  if (buf.empty()) return size_t{0};
  size_t got = 0;
  if (!deflate_) {
    auto n = ReadCompressed(buf);
    if (!n) {
      err_ = n.error();
      done_ = true;
      return n;
    }
    got = *n;
  } else {
    auto* z = static_cast<z_stream*>(z_);
    // Runs until there is output, since inflate can consume input without producing any and
    // returning 0 would signal the end.
    while (got == 0 && !stream_end_) {
      if (in_off_ == in_len_) {
        auto n = ReadCompressed(std::span<uint8_t>(reinterpret_cast<uint8_t*>(inbuf_.data()), inbuf_.size()));
        if (!n) {
          err_ = n.error();
          done_ = true;
          return n;
        }
        in_off_ = 0;
        in_len_ = *n;
        if (*n == 0) break;  // compressed data ended without the end of the deflate stream
      }
      z->next_in = reinterpret_cast<Bytef*>(inbuf_.data() + in_off_);
      z->avail_in = static_cast<uInt>(in_len_ - in_off_);
      z->next_out = buf.data();
      // zlib counts in 32-bit uInt, so a huge buffer is offered in part, at most 1 GiB per call.
      z->avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1u << 30));
      int rc = inflate(z, Z_NO_FLUSH);
      // Keeps what inflate did not consume for the next round: of 1000 bytes with 200 left over,
      // reading resumes at 800.
      in_off_ = in_len_ - z->avail_in;
      got = static_cast<size_t>(z->next_out - buf.data());
      // Z_BUF_ERROR is tolerated because it only means that no progress was possible; the loop
      // then fetches more input.
      if (rc == Z_STREAM_END) {
        stream_end_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        err_ = Error(fmt::format("zip: invalid deflate data in {}", f_->Name)).WithKind(kMalformed);
        done_ = true;
        return std::unexpected(*err_);
      }
    }
  }
  if (got > 0) {
    crc_ = static_cast<uint32_t>(crc32(crc_, buf.data(), static_cast<uInt>(got)));
    nread_ += got;
    // Checked on each piece, so an entry that expands beyond its recorded size stops at the first
    // excess. With 10 recorded and 8 delivered, a further 4 fail and are not handed out.
    if (nread_ > f_->UncompressedSize) {
      err_ = Error(fmt::format("zip entry {} is larger than its recorded size", f_->Name)).WithKind(kMalformed);
      done_ = true;
      return std::unexpected(*err_);
    }
    return got;
  }
  // End of the data.
  auto st = Finish();
  if (!st) return std::unexpected(st.error());
  return size_t{0};
}

// ---------------------------------------------------------------------------------------------------------
// Writing.

Result<File*> Directory::AddFile(File f) {
  // Has to come before Offset changes: it also loads the local header and descriptor, which are
  // still found through the old offset.
  auto size = f.GetTotalSize();
  if (!size) return std::unexpected(size.error());
  // An entry that lands where it was keeps its original central record; one that moves needs a
  // rebuilt record with the new offset.
  if (f.Offset != static_cast<uint64_t>(DirLoc)) f.raw.clear();
  f.Offset = static_cast<uint64_t>(DirLoc);
  DirLoc += static_cast<int64_t>(*size);
  Files.push_back(std::move(f));
  // The pointer stays valid when more entries are appended, as a deque does not relocate its
  // elements.
  return &Files.back();
}

Result<uint64_t> Directory::NextFileOffset() {
  if (Files.empty()) return uint64_t{0};
  auto size = Files.back().GetTotalSize();
  if (!size) return size;
  // Relies on the last entry in the list also being the last in the archive.
  return Files.back().Offset + *size;
}

Status Directory::WriteDirectory(Writer& cd, Writer& end, Zip64 mode) {
  BlockWriter w(cd);
  uint64_t n = 0, size = 0;
  uint16_t ver = 20;
  for (const File& f : Files) {
    auto h = f.GetDirectoryHeader();
    if (!h) return std::unexpected(h.error());
    if (auto s = w.Write(*h); !s) return s;
    ++n;
    size += h->size();
    // Bytes 6 and 7 of the finished record hold the version needed to extract. It is read from
    // there because the rebuilt record may say 45 while the entry's own field does not.
    ver = std::max<uint16_t>(ver, Le16(U8(*h) + 6));
  }
  // With separate sinks, the central records must be out before the switch, or the buffered rest
  // would land in `end`.
  if (&end != &cd) {
    if (auto s = w.Flush(); !s) return s;
    w.Switch(end);
  }
  const uint64_t loc = static_cast<uint64_t>(DirLoc);
  // The limits include 0xffff and 0xffffffff themselves, since a plain end record with those
  // values reads as a pointer to ZIP64.
  const bool needed = n >= 0xffff || size >= kMax32 || loc >= kMax32;
  bool zip64 = mode == Zip64::kForce || needed || (mode == Zip64::kAuto && ver == 45);
  if (mode == Zip64::kNever && needed) return Fail("ZIP64 is not yet supported");
  std::string rec;
  if (zip64) {
    Put32(rec, kEnd64Sig);
    // The length without the first 12 bytes, 56 - 12, as ReadWithDirectory expects it.
    Put64(rec, 44);
    Put16(rec, 45);
    Put16(rec, 45);
    Put32(rec, 0);
    Put32(rec, 0);
    Put64(rec, n);
    Put64(rec, n);
    Put64(rec, size);
    Put64(rec, loc);
    Put32(rec, kLoc64Sig);
    Put32(rec, 0);
    // The ZIP64 end record directly follows the central directory, so its offset is the
    // directory's start plus its size.
    Put64(rec, loc + size);
    Put32(rec, 1);
    Put32(rec, kEndSig);
    Put16(rec, 0);
    Put16(rec, 0);
    // All count, size and offset fields of the plain record get their maximum, which sends a
    // reader to the locator.
    Put16(rec, 0xffff);
    Put16(rec, 0xffff);
    Put32(rec, kMax32);
    Put32(rec, kMax32);
    Put16(rec, 0);
  } else {
    Put32(rec, kEndSig);
    Put16(rec, 0);
    Put16(rec, 0);
    Put16(rec, static_cast<uint16_t>(n));
    Put16(rec, static_cast<uint16_t>(n));
    Put32(rec, static_cast<uint32_t>(size));
    Put32(rec, static_cast<uint32_t>(loc));
    Put16(rec, 0);
  }
  if (auto s = w.Write(rec); !s) return s;
  return w.Flush();
}

Result<File*> Directory::NewFile(std::string_view name, std::string_view extra, std::string_view contents, Writer& w,
                                 std::time_t mtime, bool deflate, bool data_descriptor) {
  File f;
  DosTime(mtime, &f.ModifiedDate, &f.ModifiedTime);
  std::string data;
  if (deflate) {
    z_stream z{};
    if (deflateInit2(&z, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) return Fail("zlib: cannot start deflate");
    // Room for the worst case, so that a single call with Z_FINISH can complete the stream.
    data.resize(deflateBound(&z, static_cast<uLong>(contents.size())));
    z.next_in = const_cast<Bytef*>(reinterpret_cast<const Bytef*>(contents.data()));
    z.avail_in = static_cast<uInt>(contents.size());
    z.next_out = reinterpret_cast<Bytef*>(data.data());
    z.avail_out = static_cast<uInt>(data.size());
    int rc = ::deflate(&z, Z_FINISH);
    data.resize(z.total_out);
    deflateEnd(&z);
    // Looked at after deflateEnd, so the compressor's memory is released on failure too.
    if (rc != Z_STREAM_END) return Fail("zlib: deflate failed");
    f.Method = kMethodDeflate;
  } else {
    data.assign(contents);
    f.Method = kMethodStored;
  }
  f.CRC32 = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(contents.data()), static_cast<uInt>(contents.size())));
  f.CreatorVersion = 45;
  f.ReaderVersion = data_descriptor ? 45 : 20;
  f.Flags = data_descriptor ? kFlagDataDescriptor : 0;
  f.Name.assign(name);
  f.Extra.assign(extra);
  f.CompressedSize = data.size();
  f.UncompressedSize = contents.size();
  // Both limits are tested before the first write, so a refused entry leaves `w` untouched.
  if (name.size() > 0xffff || extra.size() > 0xffff) return Fail("zip entry name or extra data too long");
  if (data.size() >= kMax32 || contents.size() >= kMax32) return Fail("zip entry too large for a 32-bit local header");
  std::string lh;
  // With a data descriptor, the local header holds zeros for CRC and sizes; the real values follow
  // the data.
  AppendLocalHeader(lh, f, data_descriptor ? 0 : f.CRC32, data_descriptor ? 0 : static_cast<uint32_t>(f.CompressedSize),
                    data_descriptor ? 0 : static_cast<uint32_t>(f.UncompressedSize), name.size(), extra.size());
  f.lfh = lh;
  f.lfhName = f.Name;
  f.lfhExtra = f.Extra;
  f.lfh_read = true;
  // The long form with 64-bit sizes, 4 + 4 + 8 + 8 = 24 bytes, whatever the size of the entry.
  if (data_descriptor) {
    Put32(f.ddb, kDataDescSig);
    Put32(f.ddb, f.CRC32);
    Put64(f.ddb, f.CompressedSize);
    Put64(f.ddb, f.UncompressedSize);
  }
  f.ddb_read = true;
  BlockWriter bw(w);
  for (std::string_view part : {std::string_view(lh), name, extra, std::string_view(data), std::string_view(f.ddb)}) {
    if (auto s = bw.Write(part); !s) return std::unexpected(s.error());
  }
  if (auto s = bw.Flush(); !s) return std::unexpected(s.error());
  // Moved only now, because the parts written above are views into `data`.
  f.compd = std::move(data);
  return AddFile(std::move(f));
}

namespace {

// A stored entry's central record and local header (CRC zero) for `size` bytes at `start`.
struct StoredHead {
  File f;
  std::string lh, local_extra;
};

// Builds both headers before any data is seen. The central extra data goes into f.Extra and the
// local one into local_extra, since they differ once ZIP64 sizes are needed.
Result<StoredHead> MakeStoredHead(const StreamEntry& e, uint64_t size, uint64_t start) {
  if (e.name.empty() || e.name.size() > 0xffff) return Failf("zip entry name of {} bytes", e.name.size());
  // Selects the file type bits of the mode and compares them with the directory type.
  const bool is_dir = (e.mode & 0170000) == 0040000;
  if (is_dir && size != 0) return Failf("zip entry {}: a folder carries no data", e.name);
  const bool big = size >= kMax32;
  StoredHead h;
  File& f = h.f;
  DosTime(e.mtime, &f.ModifiedDate, &f.ModifiedTime);
  f.Method = kMethodStored;
  f.ReaderVersion = big ? 45 : 20;
  // The upper byte is the system, the lower the version, so usually 0x031e for 3 and 30. A start
  // beyond 32 bits also calls for 45, although the local header can do without ZIP64 then.
  f.CreatorVersion = static_cast<uint16_t>(3 << 8 | (big || start >= kMax32 ? 45 : 30));  // 3: Unix
  if (std::any_of(e.name.begin(), e.name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
    f.Flags |= 0x800;
  f.Name = e.name;
  // Extended timestamp: modification time only, the same in both headers.
  const int64_t t = std::clamp<int64_t>(e.mtime, 0, kMax32);
  // The length 5 is one flag byte, with bit 0 for the modification time, plus a 32-bit time. Times
  // before 1970 become 0.
  Put16(f.Extra, 0x5455);
  Put16(f.Extra, 5);
  f.Extra.push_back(1);
  Put32(f.Extra, static_cast<uint32_t>(t));
  // The Unix mode sits in the upper 16 bits, DOS attributes in the lower: 0x10 for a folder, 0x01
  // if nobody may write. A regular file with mode 0644 gives 0x81a40000, with 0444 it gives
  // 0x81240001.
  f.ExternalAttrs = e.mode << 16 | (is_dir ? 0x10 : 0) | ((e.mode & 0222) == 0 ? 0x01 : 0);
  f.CompressedSize = f.UncompressedSize = size;
  // Goes into the local header only. GetDirectoryHeader makes the central record's own ZIP64
  // field, which includes the offset.
  if (big) {
    Put16(h.local_extra, 1);
    Put16(h.local_extra, 16);
    Put64(h.local_extra, size);
    Put64(h.local_extra, size);
  }
  h.local_extra += f.Extra;
  const uint32_t size32 = big ? kMax32 : static_cast<uint32_t>(size);
  AppendLocalHeader(h.lh, f, 0 /* CRC, once known */, size32, size32, f.Name.size(), h.local_extra.size());
  return h;
}

// Sets the CRC in both records and keeps the local header with the entry.
void SetStoredCrc(StoredHead& h, uint32_t crc) {
  h.f.CRC32 = crc;
  std::string c;
  Put32(c, crc);
  // The CRC starts at byte 14, after the signature and five 16-bit fields: 4 + 5 * 2.
  h.lh.replace(14, 4, c);
}

// Empties `h` into a finished entry. Marking header and descriptor as read lets AddFile compute
// the size without a source, which these entries do not have.
File TakeStored(StoredHead& h) {
  File f = std::move(h.f);
  f.lfh = std::move(h.lh);
  f.lfhName = f.Name;
  f.lfhExtra = std::move(h.local_extra);
  f.lfh_read = true;
  f.ddb_read = true;
  return f;
}

}  // namespace

// The header goes out with a zero CRC, the data follows while the CRC is computed, and the four
// CRC bytes are then overwritten in place. On failure, bytes already written stay in `w`, but
// DirLoc does not move and no entry is added.
Result<File*> Directory::StreamStored(const StreamEntry& e, Reader* data, uint64_t size, SeekWriter& w) {
  const uint64_t start = static_cast<uint64_t>(DirLoc);
  auto h = MakeStoredHead(e, size, start);
  if (!h) return std::unexpected(h.error());
  if (auto s = w.Write(AsBytes(h->lh + h->f.Name + h->local_extra)); !s) return std::unexpected(s.error());

  uLong crc = crc32(0, nullptr, 0);
  if (size > 0) {
    if (!data) return Failf("zip entry {}: no data", e.name);
    // The size plus one leaves room for the probe byte. For 5 bytes the first read asks for 6; if
    // it returns 5, the next asks for 1 and must return 0.
    std::vector<uint8_t> buf(static_cast<size_t>(std::min<uint64_t>(size + 1, 1u << 20)));
    uint64_t left = size;
    for (;;) {
      // One byte more than is left is asked for, so a source that grew is noticed.
      auto n = data->Read(std::span<uint8_t>(buf.data(), static_cast<size_t>(std::min<uint64_t>(buf.size(), left + 1))));
      if (!n) return std::unexpected(n.error());
      if (*n == 0) break;
      // Tested before writing, so the surplus piece does not reach the archive.
      if (*n > left) return Failf("zip entry {}: the data is longer than its {} bytes", e.name, size);
      crc = crc32_z(crc, buf.data(), *n);
      if (auto s = w.Write(Bytes(buf.data(), *n)); !s) return std::unexpected(s.error());
      left -= *n;
    }
    if (left != 0) return Failf("zip entry {}: the data ended {} bytes short of its {} bytes", e.name, left, size);
  }
  SetStoredCrc(*h, static_cast<uint32_t>(crc));
  // An absolute position, which is why `w` must have stood at DirLoc when the entry began.
  if (auto s = w.WriteAt(start + 14, AsBytes(std::string_view(h->lh).substr(14, 4))); !s) return std::unexpected(s.error());
  return AddFile(TakeStored(*h));
}

Result<File*> Directory::StreamStoredCopy(const StreamEntry& e, int fd, uint64_t size, uint32_t crc, FdWriter& w) {
  auto h = MakeStoredHead(e, size, static_cast<uint64_t>(DirLoc));
  if (!h) return std::unexpected(h.error());
  // Set before the header is written, so no later seek back is needed, unlike in StreamStored.
  SetStoredCrc(*h, crc);
  if (auto s = w.Write(AsBytes(h->lh + h->f.Name + h->local_extra)); !s) return std::unexpected(s.error());
  if (size > 0)
    if (auto s = w.CopyFrom(fd, 0, size); !s) return Fail(s.error(), "zip entry " + e.name);
  return AddFile(TakeStored(*h));
}

}  // namespace common::zip

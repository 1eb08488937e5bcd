/*
 * Reads and edits compound documents, the container that keeps named streams in chains of sectors.
 * Opening loads the header, then the MSAT, SAT, short SAT and directory in that order, since each
 * step finds its sectors through the tables loaded before it. Reads then follow chains through
 * these tables in memory. Adding or deleting a stream changes the tables and the directory in
 * memory, while new stream bytes go to the file at once; Close must follow to write the tables,
 * the directory and, last, the header. Opening for writing adds checks that no sector has two
 * owners.
 */
#include "common/cfb/cfb.h"

#include <algorithm>
#include <cstring>

#include "common/byteio.h"

namespace common::cfb {

namespace {

constexpr uint8_t kMagic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
// Far above any real installer; keeps a hostile directory from taking the memory.
constexpr size_t kMaxDirEntries = 1u << 20;

// The three helpers differ only in the kind they attach, which lets a caller tell a damaged
// document from a wrong call and from a failed read or write.
Error Malformed(std::string text) { return Error(std::move(text)).WithKind(kMalformed); }
Error Usage(std::string text) { return Error(std::move(text)).WithKind(kUsage); }
Error Io(const Error& e) { return Error(e).WithKind(kIo); }

// Rounds up: 1000 bytes in 512-byte sectors need 2, and 0 bytes need 0. The divisor must not be
// zero.
uint64_t CeilDiv(uint64_t a, uint64_t b) { return (a + b - 1) / b; }

}  // namespace

// ---- header and entries ----

Header Header::Decode(const uint8_t* p) {
  Header h;
  std::memcpy(h.magic.data(), p, 8);
  std::memcpy(h.uid.data(), p + 8, 16);
  h.revision = Le16(p + 24);
  h.version = Le16(p + 26);
  h.byte_order = Le16(p + 28);
  h.sector_shift = Le16(p + 30);
  h.short_sector_shift = Le16(p + 32);
  std::memcpy(h.reserved1.data(), p + 34, 10);
  h.sat_sectors = Le32(p + 44);
  h.dir_next = static_cast<SecID>(Le32(p + 48));
  h.reserved2 = Le32(p + 52);
  h.min_std_stream_size = Le32(p + 56);
  h.ssat_next = static_cast<SecID>(Le32(p + 60));
  h.ssat_count = Le32(p + 64);
  h.msat_next = static_cast<SecID>(Le32(p + 68));
  h.msat_count = Le32(p + 72);
  for (int i = 0; i < kHeaderMsatEntries; ++i) h.msat[static_cast<size_t>(i)] = static_cast<SecID>(Le32(p + 76 + 4 * i));
  return h;
}

// Mirrors Decode offset for offset; a field changed in one must change in the other, or Close
// writes a header that Open misreads.
void Header::Encode(uint8_t* p) const {
  std::memcpy(p, magic.data(), 8);
  std::memcpy(p + 8, uid.data(), 16);
  PutLe16(p + 24, revision);
  PutLe16(p + 26, version);
  PutLe16(p + 28, byte_order);
  PutLe16(p + 30, sector_shift);
  PutLe16(p + 32, short_sector_shift);
  std::memcpy(p + 34, reserved1.data(), 10);
  PutLe32(p + 44, sat_sectors);
  PutLe32(p + 48, static_cast<uint32_t>(dir_next));
  PutLe32(p + 52, reserved2);
  PutLe32(p + 56, min_std_stream_size);
  PutLe32(p + 60, static_cast<uint32_t>(ssat_next));
  PutLe32(p + 64, ssat_count);
  PutLe32(p + 68, static_cast<uint32_t>(msat_next));
  PutLe32(p + 72, msat_count);
  for (int i = 0; i < kHeaderMsatEntries; ++i) PutLe32(p + 76 + 4 * i, static_cast<uint32_t>(msat[static_cast<size_t>(i)]));
}

// The count sits in the last four of the ten reserved bytes, at header offset 34 + 6 = 40. Only
// version 4 gives it a meaning, so callers test the version first.
uint32_t Header::DirSectorCount() const { return Le32(reserved1.data() + 6); }
void Header::SetDirSectorCount(uint32_t n) { PutLe32(reserved1.data() + 6, n); }

// Decodes one 128-byte entry. The links and the start sector become signed, so the special markers
// with the top bit set turn negative and a plain "< 0" test catches them.
RawDirEnt RawDirEnt::Decode(const uint8_t* p) {
  RawDirEnt e;
  for (size_t i = 0; i < 32; ++i) e.name_runes[i] = Le16(p + 2 * i);
  e.name_length = Le16(p + 64);
  e.type = p[66];
  e.color = p[67];
  e.left = static_cast<int32_t>(Le32(p + 68));
  e.right = static_cast<int32_t>(Le32(p + 72));
  e.storage_root = static_cast<int32_t>(Le32(p + 76));
  std::memcpy(e.uid.data(), p + 80, 16);
  e.user_flags = Le32(p + 96);
  e.create_time = Le64(p + 100);
  e.modify_time = Le64(p + 108);
  e.next_sector = static_cast<SecID>(Le32(p + 116));
  e.stream_size = Le32(p + 120);
  e.size_high = Le32(p + 124);
  return e;
}

void RawDirEnt::Encode(uint8_t* p) const {
  for (size_t i = 0; i < 32; ++i) PutLe16(p + 2 * i, name_runes[i]);
  PutLe16(p + 64, name_length);
  p[66] = type;
  p[67] = color;
  PutLe32(p + 68, static_cast<uint32_t>(left));
  PutLe32(p + 72, static_cast<uint32_t>(right));
  PutLe32(p + 76, static_cast<uint32_t>(storage_root));
  std::memcpy(p + 80, uid.data(), 16);
  PutLe32(p + 96, user_flags);
  PutLe64(p + 100, create_time);
  PutLe64(p + 108, modify_time);
  PutLe32(p + 116, static_cast<uint32_t>(next_sector));
  PutLe32(p + 120, stream_size);
  // The upper half of the size goes out as zero whatever size_high holds; the writer works with
  // 32-bit sizes only.
  PutLe32(p + 124, 0);
}

std::u16string_view RawDirEnt::Name16() const {
  if (type == kTypeUnused) return {};
  // The stored length counts bytes including the terminating zero unit: 10 gives 10 / 2 - 1 = 4
  // units. An odd 11 also gives 4, so two entries can have the same name but different stored
  // lengths.
  const uint16_t n = static_cast<uint16_t>(name_length / 2 - 1);  // 16-bit arithmetic: 0 and 1 give 0xFFFF
  // Also catches the 0xFFFF that lengths 0 and 1 wrap to. A length of 66 gives 32, which fills the
  // array without a terminator and is still accepted. The returned view points into this entry and
  // is valid only as long as the entry stays in place.
  if (n > 32) return {};
  return std::u16string_view(reinterpret_cast<const char16_t*>(name_runes.data()), n);
}

std::string RawDirEnt::Name() const { return Utf16ToUtf8(Name16()); }

std::u16string Utf8ToUtf16(std::string_view s) {
  std::u16string out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The fallback for a byte that starts no sequence, or a sequence cut short by the end of the
    // input: one U+FFFD comes out and one byte is consumed, so the loop always advances.
    uint32_t c = 0xFFFD;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b >> 5) == 6 && i + 1 < s.size()) {
      c = ((b & 0x1Fu) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3Fu);
      len = 2;
    } else if ((b >> 4) == 14 && i + 2 < s.size()) {
      c = ((b & 0x0Fu) << 12) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 6) |
          (static_cast<unsigned char>(s[i + 2]) & 0x3Fu);
      len = 3;
    } else if ((b >> 3) == 30 && i + 3 < s.size()) {
      c = ((b & 0x07u) << 18) | ((static_cast<unsigned char>(s[i + 1]) & 0x3Fu) << 12) |
          ((static_cast<unsigned char>(s[i + 2]) & 0x3Fu) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3Fu);
      len = 4;
    }
    // Code points above the 16-bit range become a surrogate pair. U+1F600 leaves 0xF600 after the
    // subtraction; its upper bits 0x3D give 0xD83D and its lower ten bits 0x200 give 0xDE00.
    if (c >= 0x10000) {
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
    i += len;
  }
  return out;
}

// Maps one UTF-16 unit to upper case by fixed ranges rather than the C library, so name comparison
// and tree order do not change with the locale. Units outside the ranges, surrogates included,
// come back unchanged.
char16_t UpperUnit(char16_t c) {
  if (c >= u'a' && c <= u'z') return static_cast<char16_t>(c - 32);
  // 0xF7 is the division sign, which sits among the lower-case letters but has no upper case.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return static_cast<char16_t>(c - 32);
  // The upper case of this letter lies outside Latin-1, so the fixed distance of 32 does not
  // apply.
  if (c == 0xFF) return 0x178;
  if (c >= 0x100 && c <= 0x17F) {
    // Latin Extended-A pairs: upper case at the even code (odd from 0x139 to 0x148 and 0x179 to 0x17E).
    const bool odd_upper = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // These four have no partner at the neighbouring code, so the pair rule below would turn them
    // into unrelated letters.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    // In these ranges 0x13A maps to 0x139 and 0x139 stays; in the others 0x101 maps to 0x100 and
    // 0x100 stays.
    if (odd_upper) return (c % 2 == 0) ? static_cast<char16_t>(c - 1) : c;
    return (c % 2 == 1) ? static_cast<char16_t>(c - 1) : c;
  }
  // 0x3C2, the final sigma, is left alone: 32 below it lies 0x3A2, which is no letter.
  if (c >= 0x3B1 && c <= 0x3C9 && c != 0x3C2) return static_cast<char16_t>(c - 32);
  if (c >= 0x430 && c <= 0x44F) return static_cast<char16_t>(c - 32);
  if (c >= 0x450 && c <= 0x45F) return static_cast<char16_t>(c - 80);
  return c;
}

namespace {

// Folds unit by unit and never changes the length, so names of different size can be rejected
// first.
bool EqualFold(std::u16string_view a, std::u16string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (UpperUnit(a[i]) != UpperUnit(b[i])) return false;
  return true;
}

// The compound file's own order of siblings: shorter names first, then upper-cased code units.
bool LessDirEnt(const RawDirEnt& a, const RawDirEnt& b) {
  // Compares the stored byte length, not the text, so "b" sorts before "AA". rebuildTree places
  // entries by this order, and a reader searching the tree by the same order depends on it.
  if (a.name_length != b.name_length) return a.name_length < b.name_length;
  const auto na = a.Name16(), nb = b.Name16();
  for (size_t i = 0; i < std::min(na.size(), nb.size()); ++i) {
    const char16_t ua = UpperUnit(na[i]), ub = UpperUnit(nb[i]);
    if (ua != ub) return ua < ub;
  }
  return na.size() < nb.size();
}

// Readers list (and digest) siblings of one name in tree order, and the tree the writer rebuilds orders
// the root's entries by stored name length first: two root entries of one name could swap places, changing
// the package's digest and which of them a lookup by name finds. Such a document is not written.
Status CheckUniqueRootNames(const std::vector<DirEnt>& files, const std::vector<int32_t>& kids) {
  // The views point into the entries of files, so the vector must not change while they are in
  // use. The comparison is exact: names that differ only in case are not duplicates here.
  std::vector<std::u16string_view> names;
  names.reserve(kids.size());
  for (int32_t k : kids) names.push_back(files[static_cast<size_t>(k)].Name16());
  // Sorting brings equal names next to each other, so one pass over neighbours finds a duplicate.
  std::sort(names.begin(), names.end());
  const auto dup = std::adjacent_find(names.begin(), names.end());
  if (dup != names.end()) {
    return std::unexpected(
        Malformed(fmt::format("two entries at the root are named \"{}\"", Utf16ToUtf8(*dup))));
  }
  return {};
}

// Builds the entry for a free directory slot. It keeps its own index, because newDirEnt takes the
// slot number from the entry it finds.
DirEnt UnusedEntry(int32_t index) {
  DirEnt e;
  e.index = index;
  e.next_sector = 0;
  return e;
}

}  // namespace

// ---- opening ----

Result<ComDoc> ComDoc::ReadFile(int fd, ReadAt read_at) { return Open(fd, false, std::move(read_at)); }
Result<ComDoc> ComDoc::WriteFile(int fd) { return Open(fd, true); }

// A custom reader, when given, replaces reads from the descriptor; the file size and the writes
// still go through fd_. The result may be shorter than len at the end of the file, and each caller
// decides whether that is an error.
Result<size_t> ComDoc::readAt(void* buf, size_t len, uint64_t offset) const {
  return read_at_ ? read_at_(buf, len, offset) : PReadUpTo(fd_, buf, len, offset);
}

Result<ComDoc> ComDoc::Open(int fd, bool writable, ReadAt read_at) {
  ComDoc d;
  d.fd_ = fd;
  d.read_at_ = std::move(read_at);
  d.writable_ = writable;
  auto size = RegularFileSize(fd);
  if (!size) return std::unexpected(Io(size.error()));
  d.file_size_ = *size;
  uint8_t head[kHeaderSize];
  auto got = d.readAt(head, sizeof head, 0);
  if (!got) return std::unexpected(Io(got.error()));
  if (*got != sizeof head) return std::unexpected(Io(Error(fmt::format("unexpected end of file at offset {}", *got))));
  d.header_ = Header::Decode(head);
  if (std::memcmp(d.header_.magic.data(), kMagic, 8) != 0) {
    return std::unexpected(Error("not a compound document file").WithKind(kNotCompound));
  }
  if (d.header_.byte_order != 0xFFFE) return std::unexpected(Malformed("incorrect byte order marker"));
  // Sector sizes from 32 bytes to 256 MiB pass. The short sector must be smaller than the sector:
  // both are powers of two, so a short sector then always lies inside one sector and never
  // straddles two.
  if (d.header_.sector_shift < 5 || d.header_.sector_shift > 28 ||
      d.header_.short_sector_shift >= d.header_.sector_shift) {
    return std::unexpected(Malformed("unreasonable header values"));
  }
  d.sector_size_ = 1u << d.header_.sector_shift;
  d.short_sector_size_ = 1u << d.header_.short_sector_shift;
  // Sector 0 starts after the header, which takes 512 bytes or a whole sector if that is larger:
  // offset 512 for 512-byte sectors, 4096 for 4096-byte ones.
  d.first_sector_ = std::max<uint64_t>(512, d.sector_size_);
  // Nothing is read from a file that cannot hold one sector (and no sector-sized buffer is made for it).
  if (d.file_size_ <= d.first_sector_) {
    return std::unexpected(Malformed("the file is too short for its sector size"));
  }
  // A partial last sector counts: a file of 2000 bytes with 512-byte sectors holds 1488 bytes
  // after the header, which makes 3 sectors. Later range checks on sector numbers compare against
  // this figure.
  d.file_sectors_ = d.file_size_ > d.first_sector_ ? CeilDiv(d.file_size_ - d.first_sector_, d.sector_size_) : 0;
  if (auto st = d.readMSAT(); !st) return std::unexpected(st.error());
  if (auto st = d.readSAT(); !st) return std::unexpected(st.error());
  if (auto st = d.readShortSAT(); !st) return std::unexpected(st.error());
  if (auto st = d.readDir(); !st) return std::unexpected(st.error());
  // These checks apply to writing only, so a document can be readable and still be refused by
  // WriteFile. They run last because they need the tables and the directory loaded.
  if (writable) {
    if (auto st = CheckUniqueRootNames(d.files_, d.root_files_); !st) return std::unexpected(st.error());
    if (auto st = d.sealChains(); !st) return std::unexpected(st.error());
  }
  return d;
}

// Fills buf, which must hold a full sector. The range check comes before the offset is computed,
// since the sector number usually comes straight from the file.
Status ComDoc::readSector(SecID s, uint8_t* buf) const {
  if (s < 0 || static_cast<uint64_t>(s) >= file_sectors_) {
    return std::unexpected(Malformed(fmt::format("sector {} is past the end of the file", s)));
  }
  auto n = readAt(buf, sector_size_, sectorToOffset(s));
  if (!n) return std::unexpected(Io(n.error()));
  // A last sector cut short by the end of the file reads as zero bytes.
  std::memset(buf + *n, 0, sector_size_ - *n);
  return {};
}

// Reads count consecutive sectors with one call; buf must hold count * sector_size_ bytes. It
// returns the full length even when the file ends inside the last sector, with the tail zeroed, so
// StreamReader::Read can advance by whole sectors.
Result<size_t> ComDoc::readRun(SecID first, size_t count, uint8_t* buf) const {
  if (first < 0 || static_cast<uint64_t>(first) + count > file_sectors_) {
    return std::unexpected(Malformed(fmt::format("sector {} is past the end of the file", first)));
  }
  const size_t len = count * sector_size_;
  auto n = readAt(buf, len, sectorToOffset(first));
  if (!n) return std::unexpected(Io(n.error()));
  std::memset(buf + *n, 0, len - *n);
  return len;
}

Status ComDoc::readMSAT() {
  // The entries from the header come first and those from the chained MSAT sectors follow. The
  // order matters: the position of a SAT sector in this list decides which part of the SAT it
  // holds.
  msat_.assign(header_.msat.begin(), header_.msat.end());
  const uint64_t e = sector_size_ / 4;
  // MSAT sectors beyond what the SAT needs would only be garbage: a longer chain is refused.
  const uint64_t needed = header_.sat_sectors > kHeaderMsatEntries ? CeilDiv(header_.sat_sectors - kHeaderMsatEntries, e - 1) : 0;
  std::vector<uint8_t> seen(static_cast<size_t>(file_sectors_), 0);
  std::vector<uint8_t> buf(sector_size_);
  uint64_t steps = 0;
  for (SecID s = header_.msat_next; s >= 0;) {
    if (static_cast<uint64_t>(s) >= file_sectors_) {
      return std::unexpected(Malformed(fmt::format("MSAT sector {} is past the end of the file", s)));
    }
    if (seen[static_cast<size_t>(s)]) return std::unexpected(Malformed("cycle in the MSAT chain"));
    seen[static_cast<size_t>(s)] = 1;
    // One sector more than needed is tolerated before the chain is refused.
    if (++steps > needed + 1) return std::unexpected(Malformed("the MSAT chain is longer than the SAT needs"));
    msat_chain_.push_back(s);
    if (auto st = readSector(s, buf.data()); !st) return st;
    for (uint64_t i = 0; i + 1 < e; ++i) msat_.push_back(static_cast<SecID>(Le32(buf.data() + 4 * i)));
    // The last entry links to the next MSAT sector; any negative value ends the chain.
    s = static_cast<SecID>(Le32(buf.data() + 4 * (e - 1)));
  }
  return {};
}

Status ComDoc::readSAT() {
  const size_t e = sector_size_ / 4;
  // A SAT describes the file's sectors; one far larger than the file is refused before it is allocated.
  if (header_.sat_sectors > 2 * CeilDiv(file_sectors_, e) + 2) {
    return std::unexpected(Malformed(fmt::format("the header names {} SAT sectors, the file holds {} sectors",
                                                 header_.sat_sectors, file_sectors_)));
  }
  sat_.assign(static_cast<size_t>(header_.sat_sectors) * e, 0);
  size_t next = 0;
  std::vector<uint8_t> buf(sector_size_);
  for (SecID s : msat_) {
    // Negative entries are unused places in the list and may lie between used ones. They are
    // skipped without advancing next, so the SAT is filled without gaps.
    if (s < 0) continue;
    if (next >= header_.sat_sectors) return std::unexpected(Malformed("msat has more sectors than indicated"));
    if (auto st = readSector(s, buf.data()); !st) return st;
    for (size_t i = 0; i < e; ++i) sat_[next * e + i] = static_cast<SecID>(Le32(buf.data() + 4 * i));
    ++next;
  }
  return markCycles();
}

// Marks the sectors that lie on a cycle of the SAT (a chain walk that reaches one fails) in one pass.
Status ComDoc::markCycles() {
  auto mark = [](const std::vector<SecID>& table, std::vector<uint8_t>& cyclic) {
    const size_t n = table.size();
    cyclic.assign(n, 0);
    std::vector<uint32_t> state(n, 0);  // 0 unvisited, else the walk that visited it (1-based)
    std::vector<uint8_t> done(n, 0);
    uint32_t walk = 0;
    for (size_t start = 0; start < n; ++start) {
      if (state[start]) continue;
      ++walk;
      size_t i = start;
      while (true) {
        state[i] = walk;
        const SecID nx = table[i];
        if (nx < 0 || static_cast<size_t>(nx) >= n) break;
        const auto j = static_cast<size_t>(nx);
        if (state[j] == walk && !done[j]) {
          // j is on a cycle of this walk: mark the cycle.
          size_t k = j;
          do {
            cyclic[k] = 1;
            k = static_cast<size_t>(table[k]);
          } while (k != j);
          break;
        }
        if (state[j]) break;
        i = j;
      }
      // Closes the walk by marking its entries done. It stops at the first entry already done, so
      // entries are not walked again for each start and the total work stays linear in the table
      // size.
      for (size_t k = start;;) {
        done[k] = 1;
        const SecID nx = table[k];
        if (nx < 0 || static_cast<size_t>(nx) >= n || done[static_cast<size_t>(nx)]) break;
        k = static_cast<size_t>(nx);
      }
    }
  };
  mark(sat_, sat_cyclic_);
  return {};
}

// Collects the sectors of a chain in order. Any negative link ends it, not just the end marker,
// and a negative start gives an empty result. The sectors returned are inside the table but may
// still lie past the end of the file; the read functions check that.
Result<std::vector<SecID>> ComDoc::chain(const std::vector<SecID>& table, const std::vector<uint8_t>& cyclic,
                                         SecID start, uint64_t max_len, const char* what) const {
  std::vector<SecID> out;
  for (SecID s = start; s >= 0; s = table[static_cast<size_t>(s)]) {
    if (static_cast<size_t>(s) >= table.size()) {
      return std::unexpected(Malformed(fmt::format("{} chain names sector {} beyond its table", what, s)));
    }
    if (static_cast<size_t>(s) < cyclic.size() && cyclic[static_cast<size_t>(s)]) {
      return std::unexpected(Malformed(fmt::format("cycle in the {} chain", what)));
    }
    if (out.size() >= max_len) return std::unexpected(Malformed(fmt::format("the {} chain is too long", what)));
    out.push_back(s);
  }
  return out;
}

Status ComDoc::readShortSAT() {
  if (header_.ssat_count > file_sectors_) return std::unexpected(Malformed("ssat has more sectors than indicated"));
  auto c = chain(sat_, sat_cyclic_, header_.ssat_next, file_sectors_ + 1, "short SAT");
  if (!c) return std::unexpected(c.error());
  // The header may count more short SAT sectors than the chain has, but not fewer.
  if (c->size() > header_.ssat_count) return std::unexpected(Malformed("ssat has more sectors than indicated"));
  ssat_chain_ = *c;
  const size_t e = sector_size_ / 4;
  ssat_.assign(c->size() * e, 0);
  std::vector<uint8_t> buf(sector_size_);
  for (size_t k = 0; k < c->size(); ++k) {
    if (auto st = readSector((*c)[k], buf.data()); !st) return st;
    for (size_t i = 0; i < e; ++i) ssat_[k * e + i] = static_cast<SecID>(Le32(buf.data() + 4 * i));
  }
  // Cycles of the short SAT, found the same way.
  std::swap(sat_, ssat_);
  std::swap(sat_cyclic_, ssat_cyclic_);
  auto st = markCycles();
  std::swap(sat_, ssat_);
  std::swap(sat_cyclic_, ssat_cyclic_);
  return st;
}

Status ComDoc::readDir() {
  auto c = chain(sat_, sat_cyclic_, header_.dir_next, file_sectors_ + 1, "directory");
  if (!c) return std::unexpected(c.error());
  // With sectors smaller than a directory entry this is 0: no entry is read and the missing root
  // below refuses the document. That keeps the division by the same value in writeDirStream away
  // from zero.
  const size_t per = sector_size_ / kDirEntSize;
  if (c->size() * per > kMaxDirEntries) return std::unexpected(Malformed("the directory has too many entries"));
  // Zero is accepted as "not recorded"; any other count must match the chain exactly.
  if (header_.version == 4 && header_.DirSectorCount() != 0 && header_.DirSectorCount() != c->size()) {
    return std::unexpected(Malformed(fmt::format("the header counts {} directory sectors, the directory chain has {}",
                                                 header_.DirSectorCount(), c->size())));
  }
  dir_chain_ = *c;
  std::vector<uint8_t> buf(sector_size_);
  for (SecID s : *c) {
    if (auto st = readSector(s, buf.data()); !st) return st;
    for (size_t i = 0; i < per; ++i) {
      DirEnt e;
      static_cast<RawDirEnt&>(e) = RawDirEnt::Decode(buf.data() + i * kDirEntSize);
      e.index = static_cast<int32_t>(files_.size());
      // If several entries have the root type, the last one wins. ListDir accepts only storages
      // and streams as children, so another root entry linked into the tree is refused there.
      if (e.type == kTypeRoot) root_ = e.index;
      files_.push_back(e);
    }
  }
  if (root_ < 0) return std::unexpected(Malformed("missing root storage"));
  // The short-sector stream: the root's chain, which must cover the root's size.
  const DirEnt& root = files_[static_cast<size_t>(root_)];
  const uint64_t need = CeilDiv(root.stream_size, sector_size_);
  if (need > file_sectors_) return std::unexpected(Malformed("the short-sector stream is larger than the file"));
  auto mc = chain(sat_, sat_cyclic_, root.next_sector, file_sectors_ + 1, "short-sector stream");
  if (!mc) return std::unexpected(mc.error());
  mini_chain_ = std::move(*mc);
  // ListDir without an argument starts at root_, so this has to come after the root was found. The
  // result is the list that lookups, deletions and additions work on from here.
  auto kids = ListDir();
  if (!kids) return std::unexpected(kids.error());
  root_files_ = std::move(*kids);
  return {};
}

// Before anything is freed or allocated, every sector in use must belong to exactly one chain, and every
// chain must end with ENDOFCHAIN: a chain that ends in a free entry, or two chains that share sectors, would
// let a new stream take sectors that are still in use, or freeing one chain free another's sectors.
Status ComDoc::sealChains() {
  std::vector<uint8_t> used(sat_.size(), 0), used_short(ssat_.size(), 0);
  auto own = [&](std::vector<uint8_t>& u, SecID s, const char* what) -> Status {
    // Numbers outside the table are passed over; this covers the negative entries that fill unused
    // places of the MSAT.
    if (s < 0 || static_cast<size_t>(s) >= u.size()) return {};
    if (u[static_cast<size_t>(s)]) {
      return std::unexpected(Malformed(fmt::format("sector {} belongs to two chains ({})", s, what)));
    }
    u[static_cast<size_t>(s)] = 1;
    return {};
  };
  auto seal = [&](std::vector<SecID>& table, std::vector<uint8_t>& u, const std::vector<SecID>& c,
                  const char* what) -> Status {
    // Claims each sector, then rewrites its link from the collected list. The last one gets the
    // end marker whatever stood there before, so freeSectors later stops exactly at the end of
    // what was claimed. A sector that occurs twice in one chain fails here as well.
    for (size_t i = 0; i < c.size(); ++i) {
      if (auto st = own(u, c[i], what); !st) return st;
      table[static_cast<size_t>(c[i])] = i + 1 < c.size() ? c[i + 1] : kEndOfChain;
    }
    return {};
  };
  for (size_t i = 0; i < msat_.size(); ++i) {
    if (auto st = own(used, msat_[i], "SAT"); !st) return st;
  }
  for (SecID s : msat_chain_) {
    if (auto st = own(used, s, "MSAT"); !st) return st;
  }
  if (auto st = seal(sat_, used, dir_chain_, "directory"); !st) return st;
  if (auto st = seal(sat_, used, ssat_chain_, "short SAT"); !st) return st;
  if (auto st = seal(sat_, used, mini_chain_, "short-sector stream"); !st) return st;
  // Goes through the whole directory, not just the root's list, since streams inside storages own
  // sectors too. Empty streams own none, and their start sector is not looked at.
  for (const DirEnt& e : files_) {
    if (e.type != kTypeStream || e.stream_size == 0) continue;
    const bool is_short = e.stream_size < header_.min_std_stream_size;
    std::vector<SecID>& table = is_short ? ssat_ : sat_;
    const uint64_t need = CeilDiv(e.stream_size, is_short ? short_sector_size_ : sector_size_);
    std::vector<SecID> c;
    // Follows only as many links as the size calls for: 1000 bytes in 512-byte sectors take 2, and
    // sealing cuts off whatever follows the second. A chain that runs out earlier is an error.
    for (SecID s = e.next_sector; c.size() < need; s = table[static_cast<size_t>(s)]) {
      if (s < 0 || static_cast<size_t>(s) >= table.size()) {
        return std::unexpected(Malformed(fmt::format("the chain of stream \"{}\" is broken", e.Name())));
      }
      if (c.size() > table.size()) return std::unexpected(Malformed("cycle in a stream's sector chain"));
      c.push_back(s);
    }
    if (auto st = seal(table, is_short ? used_short : used, c, "stream"); !st) return st;
  }
  return {};
}

// ---- reading ----

Result<std::vector<int32_t>> ComDoc::ListDir(std::optional<int32_t> storage) const {
  const int32_t idx = storage.value_or(root_);
  if (idx < 0 || static_cast<size_t>(idx) >= files_.size()) return std::unexpected(Usage("no such directory entry"));
  const DirEnt& dir = files_[static_cast<size_t>(idx)];
  if (dir.type != kTypeStorage && dir.type != kTypeRoot) {
    return std::unexpected(Usage("ListDir() on a non-directory object"));
  }
  std::vector<int32_t> out;
  if (dir.storage_root == kNoEntry) return out;
  std::vector<uint8_t> seen(files_.size(), 0);
  std::vector<int32_t> stack{dir.storage_root};
  while (!stack.empty()) {
    const int32_t i = stack.back();
    stack.pop_back();
    if (i < 0 || static_cast<size_t>(i) >= files_.size()) {
      return std::unexpected(Malformed(fmt::format("directory link {} beyond the directory", i)));
    }
    // Catches an entry reached by two links as well as a link back to the storage being listed, so
    // the walk visits an entry at most once and must end.
    if (seen[static_cast<size_t>(i)] || i == idx) return std::unexpected(Malformed("cycle in the directory tree"));
    seen[static_cast<size_t>(i)] = 1;
    const DirEnt& e = files_[static_cast<size_t>(i)];
    if (e.type != kTypeStorage && e.type != kTypeStream) {
      return std::unexpected(Malformed(fmt::format("directory entry {} of type {} inside a storage", i, e.type)));
    }
    // Streams have no children; a link there is a damaged entry that writers would carry on.
    if (e.type == kTypeStream && e.storage_root != kNoEntry) {
      return std::unexpected(Malformed(fmt::format("stream entry {} has a child", i)));
    }
    out.push_back(i);
    // The right link is pushed last and popped first, so the order is entry, right subtree, left
    // subtree. It is not sorted by name.
    if (e.left != kNoEntry) stack.push_back(e.left);
    if (e.right != kNoEntry) stack.push_back(e.right);
  }
  return out;
}

// Short sectors are slices of the short-sector stream, which itself is a chain of normal sectors.
// With sizes 64 and 512, short sector 19 starts at byte 1216: chain position 2, offset 192 within
// that sector.
Status ComDoc::readShortSector(SecID s, uint8_t* buf) const {
  const uint64_t p = static_cast<uint64_t>(s) * short_sector_size_;
  const uint64_t k = p / sector_size_;
  if (s < 0 || k >= mini_chain_.size()) {
    return std::unexpected(Malformed(fmt::format("short sector {} is outside the short-sector stream", s)));
  }
  const SecID sec = mini_chain_[static_cast<size_t>(k)];
  if (static_cast<uint64_t>(sec) >= file_sectors_) {
    return std::unexpected(Malformed(fmt::format("sector {} is past the end of the file", sec)));
  }
  auto n = readAt(buf, short_sector_size_, sectorToOffset(sec) + p % sector_size_);
  // Unlike readSector, a short read is an error here and is not padded with zeros.
  if (!n || *n != short_sector_size_) return std::unexpected(Malformed("the short-sector stream is too short"));
  return {};
}

Result<StreamReader> ComDoc::ReadStream(int32_t index) const {
  if (index < 0 || static_cast<size_t>(index) >= files_.size()) return std::unexpected(Usage("no such directory entry"));
  const DirEnt& e = files_[static_cast<size_t>(index)];
  if (e.type != kTypeStream) return std::unexpected(Usage("not a stream"));
  if (header_.version == 4 && e.size_high != 0) {
    return std::unexpected(Malformed("streams of 4 GiB or more are not supported"));
  }
  StreamReader r;
  // The reader keeps a pointer to this object and uses its tables, so the ComDoc must outlive the
  // reader and stay at the same address.
  r.doc_ = this;
  // The size alone decides whether the chain runs through the short SAT or the SAT. DeleteFile,
  // AddFile and sealChains use the same test; they must agree, or a start sector would be looked
  // up in the wrong table.
  r.short_ = e.stream_size < header_.min_std_stream_size;
  r.next_ = e.next_sector;
  r.remaining_ = e.stream_size;
  const uint64_t unit = r.short_ ? short_sector_size_ : sector_size_;
  // Refusing a size the file cannot hold protects callers that allocate a buffer from Remaining(),
  // as ReadStreamAll does.
  const uint64_t capacity = r.short_ ? mini_chain_.size() * uint64_t{sector_size_} : file_sectors_ * unit;
  if (e.stream_size > capacity) {
    return std::unexpected(Malformed(fmt::format("stream \"{}\" is larger than the file", e.Name())));
  }
  return r;
}

// Fills buf as far as the stream allows and returns 0 only at the end or for an empty buffer. It
// takes saved bytes first, then whole units straight into buf, then one unit through rest_. For
// 1000 bytes in 512-byte sectors, Read(100) saves a sector and serves 100; Read(900) takes the
// other 412 from it and 488 from the next.
Result<size_t> StreamReader::Read(std::span<uint8_t> buf) {
  if (remaining_ == 0 || buf.empty()) return 0;
  const ComDoc& d = *doc_;
  const std::vector<SecID>& table = short_ ? d.ssat_ : d.sat_;
  const std::vector<uint8_t>& cyclic = short_ ? d.ssat_cyclic_ : d.sat_cyclic_;
  const size_t unit = short_ ? d.short_sector_size_ : d.sector_size_;
  size_t want = static_cast<size_t>(std::min<uint64_t>(buf.size(), remaining_));
  size_t got = 0;
  // The saved rest of the last partly used sector.
  if (rest_pos_ < rest_.size()) {
    const size_t n = std::min(want, rest_.size() - rest_pos_);
    std::memcpy(buf.data(), rest_.data() + rest_pos_, n);
    rest_pos_ += n;
    got += n;
  }
  // Returns the link after s, checking s against the table and the cycle marks first. Without the
  // marks, a looping chain would be served as repeated data until the size ran out.
  auto step = [&](SecID s) -> Result<SecID> {
    if (s < 0 || static_cast<size_t>(s) >= table.size()) {
      return std::unexpected(Malformed(fmt::format("stream chain names sector {} beyond its table", s)));
    }
    if (static_cast<size_t>(s) < cyclic.size() && cyclic[static_cast<size_t>(s)]) {
      return std::unexpected(Malformed("cycle in a stream's sector chain"));
    }
    return table[static_cast<size_t>(s)];
  };
  while (want - got >= unit) {
    if (next_ < 0) return std::unexpected(Malformed("unexpected end to stream"));
    if (short_) {
      if (auto st = d.readShortSector(next_, buf.data() + got); !st) return std::unexpected(st.error());
      auto nx = step(next_);
      if (!nx) return std::unexpected(nx.error());
      next_ = *nx;
      got += unit;
      continue;
    }
    // A run of consecutive sectors is read at once.
    const SecID first = next_;
    size_t count = 0;
    // Extends the run while the chain goes on with the next sector number and whole units are
    // still wanted. For the chain 7, 8, 9, 20 the first run covers 3 sectors and 20 starts
    // another. The first pass always succeeds, so count is at least 1.
    while (next_ >= 0 && (want - got) / unit > count && next_ == first + static_cast<SecID>(count)) {
      auto nx = step(next_);
      if (!nx) return std::unexpected(nx.error());
      next_ = *nx;
      ++count;
    }
    auto n = d.readRun(first, count, buf.data() + got);
    if (!n) return std::unexpected(n.error());
    got += *n;
  }
  // The rest is smaller than a unit. The whole unit is loaded into rest_ and next_ moves on at
  // once; rest_pos_ marks where the following call continues. Padding after the end of the stream
  // is never served, because want is capped by remaining_.
  if (got < want) {
    if (next_ < 0) return std::unexpected(Malformed("unexpected end to stream"));
    rest_.resize(unit);
    auto st = short_ ? d.readShortSector(next_, rest_.data()) : d.readSector(next_, rest_.data());
    if (!st) return std::unexpected(st.error());
    auto nx = step(next_);
    if (!nx) return std::unexpected(nx.error());
    next_ = *nx;
    const size_t n = want - got;
    std::memcpy(buf.data() + got, rest_.data(), n);
    rest_pos_ = n;
    got += n;
  }
  remaining_ -= got;
  return got;
}

Result<std::string> ComDoc::ReadStreamAll(int32_t index, uint64_t max_size) const {
  auto r = ReadStream(index);
  if (!r) return std::unexpected(r.error());
  // Checked before the string is allocated, so the caller's limit also bounds the memory.
  if (r->Remaining() > max_size) {
    return std::unexpected(Malformed(fmt::format("stream of {} bytes is too large", r->Remaining())));
  }
  std::string out(static_cast<size_t>(r->Remaining()), '\0');
  size_t at = 0;
  while (at < out.size()) {
    auto n = r->Read(std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data()) + at, out.size() - at));
    if (!n) return std::unexpected(n.error());
    if (*n == 0) break;
    at += *n;
  }
  return out;
}

// Ignores case and returns the first match in the order of root_files_; storages of that name are
// skipped.
std::optional<int32_t> ComDoc::FindRootStream(std::u16string_view name) const {
  for (int32_t i : root_files_) {
    const DirEnt& e = files_[static_cast<size_t>(i)];
    if (e.type == kTypeStream && EqualFold(e.Name16(), name)) return i;
  }
  return std::nullopt;
}

// ---- writing ----

std::vector<SecID> ComDoc::makeFreeSectors(std::vector<SecID>& table, size_t count) {
  std::vector<SecID> out;
  if (count == 0) return out;
  for (size_t i = 0; i < table.size() && out.size() < count; ++i)
    if (table[i] == kFreeSect) out.push_back(static_cast<SecID>(i));
  if (out.size() < count) {
    const size_t e = sector_size_ / 4;
    const size_t missing = count - out.size();
    const size_t first = table.size();
    // Grows by whole sectors of entries: 3 missing with e = 128 add 128. Table sizes thus stay a
    // multiple of e, which the functions that write the tables rely on when they divide.
    table.resize(first + CeilDiv(missing, e) * e, kFreeSect);
    for (size_t k = 0; k < missing; ++k) out.push_back(static_cast<SecID>(first + k));
  }
  return out;
}

void ComDoc::freeSectors(std::vector<SecID>& table, SecID start) {
  // Bounded by the table's length, so a damaged chain cannot loop.
  for (size_t steps = 0; start >= 0 && static_cast<size_t>(start) < table.size() && steps < table.size(); ++steps) {
    // The link must be read before the entry is overwritten, or the rest of the chain would be
    // lost.
    const SecID next = table[static_cast<size_t>(start)];
    table[static_cast<size_t>(start)] = kFreeSect;
    start = next;
  }
}

Status ComDoc::writeSector(SecID s, std::span<const uint8_t> data) {
  // The buffer starts as zeros, so a short last piece is padded and an empty span writes a blank
  // sector.
  std::vector<uint8_t> buf(sector_size_, 0);
  if (!data.empty()) std::memcpy(buf.data(), data.data(), std::min<size_t>(data.size(), sector_size_));
  if (auto st = PWriteAll(fd_, buf.data(), buf.size(), sectorToOffset(s)); !st) return std::unexpected(Io(st.error()));
  // Writing past the old end lengthens the file. Without this update the range checks would refuse
  // to read the new sector back.
  file_sectors_ = std::max<uint64_t>(file_sectors_, static_cast<uint64_t>(s) + 1);
  return {};
}

Status ComDoc::writeShortSector(SecID s, std::span<const uint8_t> data) {
  const uint64_t p = static_cast<uint64_t>(s) * short_sector_size_;
  const size_t k = static_cast<size_t>(p / sector_size_);
  // The short sector lies beyond the short-sector stream, so that stream first gets more normal
  // sectors from the SAT. With sizes 64 and 512, short sector 8 starts at byte 512 and needs chain
  // position 1. Each new sector is linked behind the last one and becomes the new end.
  if (k >= mini_chain_.size()) {
    auto fresh = makeFreeSectors(sat_, k + 1 - mini_chain_.size());
    for (SecID f : fresh) {
      if (!mini_chain_.empty()) sat_[static_cast<size_t>(mini_chain_.back())] = f;
      mini_chain_.push_back(f);
      sat_[static_cast<size_t>(f)] = kEndOfChain;
      // A new sector of the short-sector stream starts as zero bytes.
      if (auto st = writeSector(f, {}); !st) return st;
    }
    // Needed when the stream was empty until now: the root entry is where readers find its first
    // sector.
    files_[static_cast<size_t>(root_)].next_sector = mini_chain_.front();
  }
  std::vector<uint8_t> buf(short_sector_size_, 0);
  std::memcpy(buf.data(), data.data(), std::min<size_t>(data.size(), short_sector_size_));
  const SecID sec = mini_chain_[k];
  if (auto st = PWriteAll(fd_, buf.data(), buf.size(), sectorToOffset(sec) + p % sector_size_); !st) {
    return std::unexpected(Io(st.error()));
  }
  DirEnt& root = files_[static_cast<size_t>(root_)];
  // The root's size only grows, up to the end of the highest short sector written; filling a gap
  // in the middle leaves it as it is.
  root.stream_size = std::max<uint32_t>(root.stream_size, static_cast<uint32_t>(p + short_sector_size_));
  return {};
}

Result<SecID> ComDoc::addStream(std::span<const uint8_t> data, bool is_short) {
  const size_t unit = is_short ? short_sector_size_ : sector_size_;
  std::vector<SecID>& table = is_short ? ssat_ : sat_;
  const size_t n = static_cast<size_t>(CeilDiv(data.size(), unit));
  // Empty data takes no sector, and the entry's start becomes the end marker.
  if (n == 0) return kEndOfChain;
  const std::vector<SecID> secs = makeFreeSectors(table, n);
  // Linked first, so sectors the short-sector stream takes from the SAT below cannot be handed out twice.
  for (size_t i = 0; i < n; ++i) table[static_cast<size_t>(secs[i])] = i + 1 < n ? secs[i + 1] : kEndOfChain;
  // Gives short SAT entries that were just added a clear cycle mark.
  if (is_short) ssat_cyclic_.resize(ssat_.size(), 0);
  for (size_t i = 0; i < n; ++i) {
    // The last piece may be shorter than a unit: 130 bytes in 64-byte units give pieces of 64, 64
    // and 2.
    const auto piece = data.subspan(i * unit, std::min(unit, data.size() - i * unit));
    auto st = is_short ? writeShortSector(secs[i], piece) : writeSector(secs[i], piece);
    if (!st) return std::unexpected(st.error());
  }
  return secs.front();
}

// Stores a stream entry in the first unused slot and returns its index. The tree links are not set
// here; rebuildTree does that for the root's entries before the directory is written.
Result<int32_t> ComDoc::newDirEnt(std::u16string_view name, uint32_t size, SecID first) {
  if (name.size() + 1 > 32) return std::unexpected(Usage("name is too long"));
  DirEnt e;
  std::copy(name.begin(), name.end(), e.name_runes.begin());
  // Counts bytes including the terminating zero unit, so "abc" stores 8. This is why a name may
  // have at most 31 units.
  e.name_length = static_cast<uint16_t>(2 * (name.size() + 1));
  e.type = kTypeStream;
  e.color = 0;
  e.next_sector = first;
  e.stream_size = size;
  int32_t slot = -1;
  for (const DirEnt& f : files_) {
    if (f.type == kTypeUnused) {
      slot = f.index;
      break;
    }
  }
  if (slot < 0) {
    slot = static_cast<int32_t>(files_.size());
    // Adds a whole sector of entries, so files_.size() stays a multiple of the entries per sector.
    // With 512-byte sectors that is 4, of which the first is used and 3 stay free.
    for (size_t i = 0; i < sector_size_ / kDirEntSize; ++i) files_.push_back(UnusedEntry(static_cast<int32_t>(files_.size())));
  }
  e.index = slot;
  files_[static_cast<size_t>(slot)] = e;
  return slot;
}

Status ComDoc::DeleteFile(std::u16string_view name) {
  if (!writable_) return std::unexpected(Usage("file is not open for writing"));
  // Matches are collected first, for two reasons: the loop below erases from root_files_, which
  // must not happen while iterating over it, and a storage of that name is refused before anything
  // is deleted.
  std::vector<int32_t> found;
  for (int32_t i : root_files_) {
    const DirEnt& e = files_[static_cast<size_t>(i)];
    if (!EqualFold(e.Name16(), name)) continue;
    if (e.type != kTypeStream) return std::unexpected(Usage("can't delete or replace storages"));
    found.push_back(i);
  }
  for (int32_t i : found) {
    DirEnt& e = files_[static_cast<size_t>(i)];
    // An empty stream owns no sector, whatever its start sector says (other writers leave 0 there, which
    // is another chain's). A stream with data owns exactly its sealed chain (sealChains).
    if (e.stream_size != 0) {
      freeSectors(e.stream_size < header_.min_std_stream_size ? ssat_ : sat_, e.next_sector);
    }
    e = UnusedEntry(i);
    root_files_.erase(std::remove(root_files_.begin(), root_files_.end(), i), root_files_.end());
    changed_ = true;
  }
  // A name that is not found also ends here, as success and without setting changed_; AddFile
  // depends on this for new names.
  return {};
}

Status ComDoc::AddFile(std::u16string_view name, std::span<const uint8_t> data) {
  if (!writable_) return std::unexpected(Usage("file is not open for writing"));
  // newDirEnt makes the same check, but by then the old stream would already be deleted.
  if (name.size() + 1 > 32) return std::unexpected(Usage("name is too long"));
  if (data.size() > 0xFFFFFFFFull) return std::unexpected(Usage("a stream must be smaller than 4 GiB"));
  // Replacing means deleting first, which also lets the new data reuse the freed sectors.
  if (auto st = DeleteFile(name); !st) return st;
  auto first = addStream(data, data.size() < header_.min_std_stream_size);
  if (!first) return std::unexpected(first.error());
  auto idx = newDirEnt(name, static_cast<uint32_t>(data.size()), *first);
  if (!idx) return std::unexpected(idx.error());
  root_files_.push_back(*idx);
  changed_ = true;
  return {};
}

// Links the root's entries into a new binary search tree, inserting them in list order. Trees
// inside other storages are not touched. With AA first, B goes to its left because it is shorter,
// and CCC to its right.
void ComDoc::rebuildTree() {
  DirEnt& root = files_[static_cast<size_t>(root_)];
  root.storage_root = kNoEntry;
  for (int32_t i : root_files_) {
    DirEnt& e = files_[static_cast<size_t>(i)];
    e.left = e.right = kNoEntry;
    e.color = 1;  // an all-black tree is a plain binary search tree
    if (root.storage_root == kNoEntry) {
      root.storage_root = i;
      continue;
    }
    int32_t at = root.storage_root;
    while (true) {
      DirEnt& n = files_[static_cast<size_t>(at)];
      // A reference to the link itself, so the assignment below changes the entry in files_. It
      // stays valid because nothing here resizes that vector.
      int32_t& link = LessDirEnt(n, e) ? n.right : n.left;
      if (link == kNoEntry) {
        link = i;
        break;
      }
      at = link;
    }
  }
}

Status ComDoc::writeShortSAT() {
  // The old sectors are released first so that they can be taken again. Changes sat_, so it has to
  // run before the SAT itself is written.
  freeSectors(sat_, header_.ssat_next);
  const size_t e = sector_size_ / 4;
  const size_t n = ssat_.size() / e;
  const std::vector<SecID> secs = makeFreeSectors(sat_, n);
  for (size_t i = 0; i < n; ++i) sat_[static_cast<size_t>(secs[i])] = i + 1 < n ? secs[i + 1] : kEndOfChain;
  std::vector<uint8_t> buf(sector_size_);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < e; ++k) PutLe32(buf.data() + 4 * k, static_cast<uint32_t>(ssat_[i * e + k]));
    if (auto st = writeSector(secs[i], buf); !st) return st;
  }
  // An empty short SAT is recorded as the end marker with a count of zero.
  header_.ssat_next = n ? secs.front() : kEndOfChain;
  header_.ssat_count = static_cast<uint32_t>(n);
  return {};
}

Status ComDoc::writeDirStream() {
  // Must come before the entries are encoded, since it sets the links that are written. Stream
  // writes must be finished as well: they change the root's start sector and size, which go out
  // with the directory.
  rebuildTree();
  freeSectors(sat_, header_.dir_next);
  const size_t per = sector_size_ / kDirEntSize;
  const size_t n = files_.size() / per;
  const std::vector<SecID> secs = makeFreeSectors(sat_, n);
  for (size_t i = 0; i < n; ++i) sat_[static_cast<size_t>(secs[i])] = i + 1 < n ? secs[i + 1] : kEndOfChain;
  std::vector<uint8_t> buf(sector_size_);
  for (size_t i = 0; i < n; ++i) {
    for (size_t k = 0; k < per; ++k) {
      const DirEnt& f = files_[i * per + k];
      if (f.type == kTypeUnused) {
        // An unused entry: zero bytes with no links.
        UnusedEntry(f.index).Encode(buf.data() + k * kDirEntSize);
      } else {
        f.Encode(buf.data() + k * kDirEntSize);
      }
    }
    if (auto st = writeSector(secs[i], buf); !st) return st;
  }
  header_.dir_next = n ? secs.front() : kEndOfChain;
  // A version-4 header counts the directory's sectors; version 3 keeps that field zero.
  if (header_.version == 4) header_.SetDirSectorCount(static_cast<uint32_t>(n));
  return {};
}

void ComDoc::allocSectorTables(std::vector<SecID>& sat_secs, std::vector<SecID>& msat_secs) {
  // Releases the sectors of the previous SAT and MSAT by their marks, since both are laid out
  // anew.
  for (SecID& s : sat_)
    if (s == kSatSect || s == kMsatSect) s = kFreeSect;
  const size_t e = sector_size_ / 4;
  std::vector<SecID> secs;
  size_t s = 0, m = 0;
  // The tables must cover their own sectors, so taking sectors can enlarge the SAT and raise the
  // need. With e = 128 and 128 entries in use, s = 1 finds nothing free and the table grows to
  // 256; the next round needs 2, finds them and stops. Sectors from an abandoned round were never
  // marked, so they are still free.
  while (true) {
    const size_t n = sat_.size();
    s = n / e;
    // Up to 109 SAT sectors fit in the header; the 110th calls for the first MSAT sector.
    m = s <= kHeaderMsatEntries ? 0 : static_cast<size_t>(CeilDiv(s - kHeaderMsatEntries, e - 1));
    secs = makeFreeSectors(sat_, s + m);
    if (sat_.size() == n) break;
  }
  msat_secs.assign(secs.begin(), secs.begin() + static_cast<long>(m));
  sat_secs.assign(secs.begin() + static_cast<long>(m), secs.end());
  // The marks must be set before writeSAT, because the table describes its own sectors too.
  for (SecID x : msat_secs) sat_[static_cast<size_t>(x)] = kMsatSect;
  for (SecID x : sat_secs) sat_[static_cast<size_t>(x)] = kSatSect;
}

Status ComDoc::writeSAT(const std::vector<SecID>& sat_secs) {
  const size_t e = sector_size_ / 4;
  std::vector<uint8_t> buf(sector_size_);
  // Sector i holds the entries from i * e on. allocSectorTables supplied one sector for each e
  // entries, so sat_ must not grow between the two calls.
  for (size_t i = 0; i < sat_secs.size(); ++i) {
    for (size_t k = 0; k < e; ++k) PutLe32(buf.data() + 4 * k, static_cast<uint32_t>(sat_[i * e + k]));
    if (auto st = writeSector(sat_secs[i], buf); !st) return st;
  }
  header_.sat_sectors = static_cast<uint32_t>(sat_secs.size());
  return {};
}

Status ComDoc::writeMSAT(const std::vector<SecID>& sat_secs, const std::vector<SecID>& msat_secs) {
  const size_t e = sector_size_ / 4;
  std::vector<SecID> list(sat_secs);
  // Pads the list with free marks to exactly fill the header and the MSAT sectors. For 110 SAT
  // sectors and e = 128 it has 109 + 127 = 236 places; the MSAT sector then holds one used entry
  // and 126 free ones.
  list.resize(kHeaderMsatEntries + msat_secs.size() * (e - 1), kFreeSect);
  std::copy(list.begin(), list.begin() + kHeaderMsatEntries, header_.msat.begin());
  std::vector<uint8_t> buf(sector_size_);
  for (size_t j = 0; j < msat_secs.size(); ++j) {
    for (size_t k = 0; k + 1 < e; ++k)
      PutLe32(buf.data() + 4 * k, static_cast<uint32_t>(list[kHeaderMsatEntries + j * (e - 1) + k]));
    // The last place in each sector is the link that readMSAT follows.
    PutLe32(buf.data() + 4 * (e - 1), static_cast<uint32_t>(j + 1 < msat_secs.size() ? msat_secs[j + 1] : kEndOfChain));
    if (auto st = writeSector(msat_secs[j], buf); !st) return st;
  }
  header_.msat_next = msat_secs.empty() ? kEndOfChain : msat_secs.front();
  header_.msat_count = static_cast<uint32_t>(msat_secs.size());
  return {};
}

// Writes the pending changes and leaves the descriptor open. The order is fixed: the short SAT and
// the directory still take sectors from the SAT, so the SAT gets its final size only after them,
// and the MSAT lists where the SAT went.
Status ComDoc::Close() {
  if (!changed_) return {};
  if (!writable_) return std::unexpected(Usage("file is not open for writing"));
  if (auto st = writeShortSAT(); !st) return st;
  if (auto st = writeDirStream(); !st) return st;
  std::vector<SecID> sat_secs, msat_secs;
  allocSectorTables(sat_secs, msat_secs);
  if (auto st = writeSAT(sat_secs); !st) return st;
  if (auto st = writeMSAT(sat_secs, msat_secs); !st) return st;
  std::memcpy(header_.magic.data(), kMagic, 8);
  header_.byte_order = 0xFFFE;
  uint8_t head[kHeaderSize] = {};
  header_.Encode(head);
  // The header goes last because it points to what was written before; if an earlier step fails,
  // it is not replaced. changed_ is cleared only after success.
  if (auto st = PWriteAll(fd_, head, sizeof head, 0); !st) return std::unexpected(Io(st.error()));
  changed_ = false;
  return {};
}

}  // namespace common::cfb

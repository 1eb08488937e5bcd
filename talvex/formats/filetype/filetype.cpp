/*
 * Classifies a file or byte stream by its content. DetectPath opens the file and DetectFile routes
 * it: gzip and xz are decompressed and the first tar member's name is examined, a ZIP is judged by
 * the names in its central directory, and the rest goes through the ordered magic tests of Detect.
 * The tests only peek at PeekReader's buffer, so a decoder or the tar walk can still start at the
 * first byte, and a decompressor is itself read through a second PeekReader. Input that cannot be
 * read or matches nothing ends as Unknown.
 */
#include "talvex/formats/filetype/filetype.h"

#include <fcntl.h>
#include <lzma.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <vector>

#include <spdlog/spdlog.h>

namespace talvex::utils {
namespace {

using Magic = std::span<const uint8_t>;

template <size_t N>
Magic M(const uint8_t (&a)[N]) {
  return Magic(a, N);
}
// A literal converts to string_view, which stops before the terminating NUL, so M("MSCF") is four
// bytes long. The result only points at the text, which a literal keeps alive for the whole run.
Magic M(std::string_view s) { return Magic(reinterpret_cast<const uint8_t*>(s.data()), s.size()); }

constexpr uint8_t kRpm[] = {0xED, 0xAB, 0xEE, 0xDB};
constexpr uint8_t kCtlOid[] = {0x06, 0x09, 0x2B, 0x06, 0x01, 0x04, 0x01, 0x82, 0x37, 0x0A, 0x01};
constexpr uint8_t kSignedDataOid[] = {0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
constexpr uint8_t kCompoundDoc[] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
constexpr uint8_t kGzip[] = {0x1F, 0x8B};
constexpr uint8_t kXz[] = {0xFD, 0x37, 0x7A, 0x58, 0x5A, 0x00};
constexpr uint8_t kZipLocal[] = {0x50, 0x4B, 0x03, 0x04};
constexpr uint8_t kMachO[][4] = {{0xFE, 0xED, 0xFA, 0xCE}, {0xCE, 0xFA, 0xED, 0xFE}, {0xFE, 0xED, 0xFA, 0xCF},
                                 {0xCF, 0xFA, 0xED, 0xFE}, {0xCA, 0xFE, 0xBA, 0xBE}, {0xBE, 0xBA, 0xFE, 0xCA}};

uint32_t Le32(const uint8_t* p) { return p[0] | p[1] << 8 | p[2] << 16 | static_cast<uint32_t>(p[3]) << 24; }
uint16_t Le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
uint64_t Le64(const uint8_t* p) { return Le32(p) | static_cast<uint64_t>(Le32(p + 4)) << 32; }

// ---- tar: the first member's name ----

bool ReadFull(PeekReader& r, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    long k = r.Read(buf + got, n - got);
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

std::string CString(const uint8_t* p, size_t n) {
  size_t len = 0;
  while (len < n && p[len]) ++len;
  return std::string(reinterpret_cast<const char*>(p), len);
}

// Blanks and NULs may surround the octal digits, and a field without digits counts as 0; other
// characters, or a value beyond 64 bits, fail it. "0000644" and a NUL give 420.
bool ParseOctal(const uint8_t* p, size_t n, uint64_t* out) {
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v > (UINT64_MAX >> 3)) return false;
    v = v << 3 | (p[i] - '0');
    any = true;
  }
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != 0) return false;
  }
  *out = any ? v : 0;
  return true;
}

// The checksum is the sum of all 512 bytes with its own field, bytes 148 to 155, counted as eight
// blanks. Both an unsigned and a signed sum are accepted because tar writers have used either;
// they differ once a byte is 0x80 or above, as in a non-ASCII name.
bool ValidHeader(const uint8_t* h) {
  uint64_t want = 0;
  if (!ParseOctal(h + 148, 8, &want)) return false;
  uint64_t unsigned_sum = 0;
  int64_t signed_sum = 0;
  for (size_t i = 0; i < 512; ++i) {
    uint8_t c = (i >= 148 && i < 156) ? ' ' : h[i];
    unsigned_sum += c;
    signed_sum += static_cast<int8_t>(c);
  }
  return want == unsigned_sum || static_cast<int64_t>(want) == signed_sum;
}

// Reads the content of an extension member (long name or pax records), bounded.
bool ReadMemberData(PeekReader& r, uint64_t size, std::string* out) {
  constexpr uint64_t kMax = 1 << 20;
  if (size > kMax) return false;
  // Member data fills whole 512-byte blocks, so the padding is read too and the reader is left at
  // the next header: 513 bytes take 1024. The bound above also keeps this sum from wrapping.
  uint64_t padded = (size + 511) & ~uint64_t{511};
  std::vector<uint8_t> data(padded);
  if (padded && !ReadFull(r, data.data(), padded)) return false;
  out->assign(reinterpret_cast<const char*>(data.data()), size);
  return true;
}

// The "path" record of pax extended header data ("%d path=...\n" records).
std::string PaxPath(const std::string& data) {
  std::string path;
  size_t pos = 0;
  while (pos < data.size()) {
    size_t sp = data.find(' ', pos);
    if (sp == std::string::npos) break;
    size_t len = 0;
    for (size_t i = pos; i < sp; ++i) {
      if (data[i] < '0' || data[i] > '9' || len > data.size()) return path;
      len = len * 10 + (data[i] - '0');
    }
    // The length counts the whole record, including its own digits, the blank and the newline. For
    // "12 path=a/b\n" sp is 2, and the substring below takes 8 characters from position 3:
    // "path=a/b".
    if (len <= sp - pos || pos + len > data.size()) break;
    std::string rec = data.substr(sp + 1, pos + len - sp - 2);
    if (rec.starts_with("path=")) path = rec.substr(5);
    pos += len;
  }
  return path;
}

// Name of the first real member; false when no valid header can be read.
bool FirstTarName(PeekReader& r, std::string* name) {
  std::string long_name;
  bool have_long = false;
  // Extension headers describe the member after them, so their data is read through and the loop
  // moves to the next header. The limit of eight headers ends a stream that holds nothing but
  // extensions.
  for (int guard = 0; guard < 8; ++guard) {
    uint8_t h[512];
    if (!ReadFull(r, h, sizeof h)) return false;
    if (std::all_of(h, h + 512, [](uint8_t c) { return c == 0; })) return false;
    if (!ValidHeader(h)) return false;
    uint64_t size = 0;
    if (!ParseOctal(h + 124, 12, &size)) return false;
    char type = static_cast<char>(h[156]);
    if (type == 'x' || type == 'g' || type == 'L') {
      std::string data;
      if (!ReadMemberData(r, size, &data)) return false;
      if (type == 'x') {
        std::string p = PaxPath(data);
        if (!p.empty()) long_name = p, have_long = true;
      } else if (type == 'L') {
        long_name = CString(reinterpret_cast<const uint8_t*>(data.data()), data.size());
        have_long = true;
      }
      continue;
    }
    if (have_long) {
      *name = long_name;
      return true;
    }
    std::string n = CString(h, 100);
    // The literal is split so that the two zeros do not join the octal escape. The version digits
    // are compared too, because GNU headers have other bytes there and do not use the area at 345
    // as a plain prefix.
    bool ustar = std::memcmp(h + 257, "ustar\0" "00", 8) == 0;
    if (ustar) {
      std::string prefix = CString(h + 345, 155);
      if (!prefix.empty()) n = prefix + "/" + n;
    }
    *name = n;
    return true;
  }
  return false;
}

FileType DetectTar(PeekReader& r) {
  std::string name;
  if (!FirstTarName(r, &name)) return FileType::Unknown;
  // Only the first member counts: ".metadata/a.meta" gives MetadataTar, a tar that starts with
  // another name gives Unknown.
  return name.starts_with(".metadata/") && name.ends_with(".meta") ? FileType::MetadataTar : FileType::Unknown;
}

// ---- compressed tar ----

// Decompressors over the look-ahead reader. A stream that cannot be decoded reads as ended, which the
// caller sees as too short: a bad header and bad data both end in Unknown.
class GzipSource {
 public:
  explicit GzipSource(PeekReader& in) : in_(in) {}
  ~GzipSource() {
    if (init_) inflateEnd(&z_);
  }
  // Adding 16 to the window bits makes zlib expect a gzip wrapper. init_ records success, so the
  // destructor ends only a stream that was set up.
  bool Open() { return init_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK; }
  long Read(uint8_t* out, size_t n) {
    if (done_ || n == 0) return 0;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(n);
    // inflate can use up its input, such as header bytes, without giving output. The loop feeds it
    // until there is at least one byte to return, since PeekReader would take a 0 as the end.
    for (;;) {
      if (z_.avail_in == 0) {
        long k = in_.Read(in_buf_.data(), in_buf_.size());
        if (k <= 0) return Finish(n, true);
        z_.next_in = in_buf_.data();
        z_.avail_in = static_cast<uInt>(k);
      }
      int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END || (rc != Z_OK && rc != Z_BUF_ERROR)) return Finish(n, true);
      // No output although input remains means that no progress is possible; another round would
      // loop forever.
      if (rc == Z_BUF_ERROR && z_.avail_in != 0 && z_.avail_out == n) return Finish(n, true);
      if (n - z_.avail_out > 0) return Finish(n, false);
    }
  }

 private:
  long Finish(size_t n, bool end) {
    done_ = done_ || end;
    return static_cast<long>(n - z_.avail_out);
  }
  PeekReader& in_;
  z_stream z_{};
  bool init_ = false;
  bool done_ = false;
  std::array<uint8_t, 4096> in_buf_{};
};

class XzSource {
 public:
  explicit XzSource(PeekReader& in) : in_(in) {}
  ~XzSource() { lzma_end(&s_); }
  bool Open() { return lzma_stream_decoder(&s_, UINT64_MAX, 0) == LZMA_OK; }
  long Read(uint8_t* out, size_t n) {
    if (done_ || n == 0) return 0;
    s_.next_out = out;
    s_.avail_out = n;
    for (;;) {
      if (s_.avail_in == 0 && !in_eof_) {
        long k = in_.Read(in_buf_.data(), in_buf_.size());
        if (k <= 0) {
          in_eof_ = true;
        } else {
          s_.next_in = in_buf_.data();
          s_.avail_in = static_cast<size_t>(k);
        }
      }
      // LZMA_FINISH tells liblzma that no more input follows. On a truncated stream, repeated
      // calls without progress then give LZMA_BUF_ERROR, which sets done_ and ends the loop.
      lzma_ret rc = lzma_code(&s_, in_eof_ && s_.avail_in == 0 ? LZMA_FINISH : LZMA_RUN);
      size_t produced = n - s_.avail_out;
      if (rc != LZMA_OK) done_ = true;
      if (produced > 0 || done_) return static_cast<long>(produced);
    }
  }

 private:
  PeekReader& in_;
  lzma_stream s_ = LZMA_STREAM_INIT;
  bool done_ = false;
  bool in_eof_ = false;
  std::array<uint8_t, 4096> in_buf_{};
};

template <typename Source>
FileType DetectCompressedTar(PeekReader& outer) {
  // src is declared before inner because inner's callback refers to it. The caller has only peeked
  // at outer, so the decoder still receives the compression header.
  Source src(outer);
  if (!src.Open()) return FileType::Unknown;
  PeekReader inner([&](uint8_t* b, size_t n) { return src.Read(b, n); });
  if (!AtPosition(inner, M("ustar"), 257)) return FileType::Unknown;
  return DetectTar(inner);
}

// ---- ZIP: names of the central directory ----

bool PRead(int fd, uint64_t off, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::pread(fd, buf + got, n - got, static_cast<off_t>(off + got));
    if (k < 0 && errno == EINTR) continue;
    if (k <= 0) return false;
    got += static_cast<size_t>(k);
  }
  return true;
}

// Go's path.Clean.
std::string CleanPath(const std::string& p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string e = p.substr(i, j - i);
    if (e.empty() || e == ".") {
    } else if (e == "..") {
      // A ".." removes the name before it. With none to remove, a relative path keeps it and a
      // rooted one drops it: "a/../../b" becomes "../b", "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") parts.pop_back();
      else if (!rooted) parts.push_back("..");
    } else {
      parts.push_back(e);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += "/";
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

struct Directory {
  uint64_t count = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
};

bool FindDirectory(int fd, uint64_t file_size, Directory* d) {
  constexpr uint64_t kEocd = 22;
  if (file_size < kEocd) return false;
  // The end record is 22 bytes plus a comment of at most 65535, so it has to start within this
  // tail.
  uint64_t tail = std::min<uint64_t>(file_size, kEocd + 65535);
  std::vector<uint8_t> buf(tail);
  if (!PRead(fd, file_size - tail, buf.data(), buf.size())) return false;
  // The last signature whose comment length reaches exactly... or at most to the end of the file.
  for (size_t i = buf.size() - kEocd + 1; i-- > 0;) {
    const uint8_t* p = buf.data() + i;
    if (Le32(p) != 0x06054b50) continue;
    // A signature whose comment would run past the end of the file is a chance match, and the scan
    // goes on towards the front.
    if (i + kEocd + Le16(p + 20) > buf.size()) continue;
    d->count = Le16(p + 10);
    d->size = Le32(p + 12);
    d->offset = Le32(p + 16);
    uint64_t eocd_pos = file_size - tail + i;
    if (d->count == 0xFFFF || d->size == 0xFFFFFFFF || d->offset == 0xFFFFFFFF) {
      // ZIP64: the locator stands right before the end record.
      if (eocd_pos < 20) return false;
      uint8_t loc[20];
      if (!PRead(fd, eocd_pos - 20, loc, sizeof loc) || Le32(loc) != 0x07064b50) return false;
      uint64_t rec_off = Le64(loc + 8);
      uint8_t rec[56];
      if (rec_off > file_size || file_size - rec_off < sizeof rec) return false;
      if (!PRead(fd, rec_off, rec, sizeof rec) || Le32(rec) != 0x06064b50) return false;
      d->count = Le64(rec + 32);
      d->size = Le64(rec + 40);
      d->offset = Le64(rec + 48);
    }
    // Subtracting instead of adding avoids wrap-around, and lets DetectZip add offset and size
    // without a check of its own.
    return d->offset <= file_size && d->size <= file_size - d->offset;
  }
  return false;
}

FileType DetectZip(int fd) {
  off_t end = ::lseek(fd, 0, SEEK_END);
  if (end < 0) return FileType::Unknown;
  Directory d;
  if (!FindDirectory(fd, static_cast<uint64_t>(end), &d)) return FileType::Unknown;
  // A record is at least 46 bytes; a count the directory cannot hold is a broken archive.
  if (d.count > d.size / 46) return FileType::Unknown;

  struct Hit {
    std::string_view name;
    FileType type;
  };
  static constexpr Hit kHits[] = {{"AppManifest.xaml", FileType::Xap},
                                  {"AppxManifest.xml", FileType::Appx},
                                  {"AndroidManifest.xml", FileType::Apk},
                                  {"extension.vsixmanifest", FileType::Vsix},
                                  {"AppxMetadata/AppxBundleManifest.xml", FileType::Appx}};
  // A JAR manifest can also sit inside an APK or another package, so it is only remembered. The
  // names in kHits return at once, and Jar is decided after the last entry.
  bool manifest = false;
  uint64_t pos = d.offset;
  const uint64_t limit = d.offset + d.size;
  std::vector<uint8_t> name;
  for (uint64_t i = 0; i < d.count; ++i) {
    uint8_t h[46];
    if (limit - pos < sizeof h || !PRead(fd, pos, h, sizeof h) || Le32(h) != 0x02014b50) return FileType::Unknown;
    uint64_t name_len = Le16(h + 28), extra = Le16(h + 30), comment = Le16(h + 32);
    uint64_t rec = sizeof h + name_len + extra + comment;
    if (limit - pos < rec) return FileType::Unknown;
    name.resize(name_len);
    if (name_len && !PRead(fd, pos + sizeof h, name.data(), name_len)) return FileType::Unknown;
    pos += rec;
    std::string n(name.begin(), name.end());
    // Makes a rooted name relative so that it can match: "/AppxManifest.xml" becomes
    // "./AppxManifest.xml", which is cleaned to "AppxManifest.xml".
    if (n.starts_with("/")) n = "." + n;
    n = CleanPath(n);
    for (const auto& hit : kHits) {
      if (n == hit.name) return hit.type;
    }
    if (n == "META-INF/MANIFEST.MF") manifest = true;
  }
  return manifest ? FileType::Jar : FileType::Unknown;
}

FileType DetectPe(PeekReader& r) {
  // The header offset is a 32-bit field at 60, so 64 bytes must be there to read it.
  auto head = r.Peek(64);
  if (head.size() < 64) return FileType::Unknown;
  // The offset is copied out before the second Peek, which may invalidate head. The sum is 64-bit
  // and cannot wrap: an offset of 128 needs 132 bytes, and a need beyond the buffer size gives
  // Unknown.
  uint64_t off = Le32(head.data() + 60);
  uint64_t need = off + 4;
  if (need > r.BufferSize()) return FileType::Unknown;
  auto all = r.Peek(need);
  if (all.size() < need) return FileType::Unknown;
  static constexpr uint8_t kPe[] = {'P', 'E', 0, 0};
  return std::memcmp(all.data() + off, kPe, 4) == 0 ? FileType::PeImage : FileType::Unknown;
}

}  // namespace

PeekReader::PeekReader(ReadFn read, size_t size) : read_(std::move(read)), cap_(size ? size : kDefaultSize) {}

// Unread bytes run from start_ to the end of buf_ and never exceed cap_. With 3584 of 4096 bytes
// left, Peek(4096) drops the consumed 512 from the front and asks the callback for 512 more. The
// span points into buf_, so a later Peek or Read can invalidate it.
std::span<const uint8_t> PeekReader::Peek(size_t n) {
  n = std::min(n, cap_);
  if (start_ > 0 && buf_.size() - start_ < n) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  while (!eof_ && buf_.size() - start_ < n) {
    size_t want = cap_ - (buf_.size() - start_);
    size_t old = buf_.size();
    buf_.resize(old + want);
    long k = read_(buf_.data() + old, want);
    if (k <= 0) {
      buf_.resize(old);
      eof_ = true;
    } else {
      buf_.resize(old + static_cast<size_t>(std::min<long>(k, static_cast<long>(want))));
    }
  }
  size_t have = std::min(n, buf_.size() - start_);
  return std::span<const uint8_t>(buf_.data() + start_, have);
}

long PeekReader::Read(uint8_t* buf, size_t size) {
  if (size == 0) return 0;
  if (start_ == buf_.size()) {
    if (eof_) return 0;
    // With nothing buffered, a request of at least the buffer's size goes straight to the callback
    // and saves a copy.
    if (size >= cap_) {
      long k = read_(buf, size);
      if (k <= 0) eof_ = true;
      return k < 0 ? 0 : k;
    }
    Peek(1);
    if (start_ == buf_.size()) return 0;
  }
  size_t k = std::min(size, buf_.size() - start_);
  std::memcpy(buf, buf_.data() + start_, k);
  start_ += k;
  return static_cast<long>(k);
}

bool AtPosition(PeekReader& r, std::span<const uint8_t> magic, size_t offset) {
  auto b = r.Peek(offset + magic.size());
  if (b.size() < offset + magic.size()) return false;
  return std::equal(magic.begin(), magic.end(), b.begin() + static_cast<ptrdiff_t>(offset));
}

bool Contains(PeekReader& r, std::span<const uint8_t> magic, size_t window) {
  auto b = r.Peek(window);
  return std::search(b.begin(), b.end(), magic.begin(), magic.end()) != b.end();
}

FileType Detect(PeekReader& r) {
  if (AtPosition(r, M(kRpm), 0)) return FileType::Rpm;
  if (AtPosition(r, M("!<arch>\ndebian"), 0)) return FileType::Deb;
  if (AtPosition(r, M("-----BEGIN PGP"), 0)) return FileType::Pgp;
  // Containers with a fixed magic at 0 come before the identifier searches: a small signed cabinet holds
  // its signature's identifiers within the first 256 bytes, while a detached signature or a catalog never
  // starts with these bytes.
  if (AtPosition(r, M("MZ"), 0)) return DetectPe(r);
  if (AtPosition(r, M(kCompoundDoc), 0)) return FileType::Msi;
  if (AtPosition(r, M("MSCF"), 0)) return FileType::Cab;
  // A catalog is itself signed data and can match the next test as well, so its more specific
  // identifier is searched for first.
  if (Contains(r, M(kCtlOid), 256)) return FileType::Cat;
  if (Contains(r, M(kSignedDataOid), 256)) return FileType::Pkcs7;
  if (AtPosition(r, M("ustar"), 257)) return DetectTar(r);
  if (Contains(r, M("<assembly"), 256) || Contains(r, M(":assembly"), 256)) return FileType::AssemblyManifest;
  auto first = r.Peek(1);
  // One byte is weak evidence, so binary PGP is tried only after the longer tests above. The
  // magics below start with other bytes and are not hidden by it.
  if (!first.empty() && (first[0] == 0x89 || first[0] == 0xC2 || first[0] == 0xC4)) return FileType::Pgp;
  if (AtPosition(r, M("%PDF-"), 0)) return FileType::Pdf;
  for (const auto& m : kMachO) {
    if (AtPosition(r, M(m), 0)) return FileType::MachO;
  }
  return FileType::Unknown;
}

FileType Detect(ReadFn read) {
  PeekReader r(std::move(read));
  return Detect(r);
}

// Serves the bytes through a callback that returns 0 once pos reaches the end. The locals it
// captures by reference are used only during this call.
FileType Detect(std::span<const uint8_t> bytes) {
  size_t pos = 0;
  return Detect([&](uint8_t* buf, size_t n) -> long {
    size_t k = std::min(n, bytes.size() - pos);
    std::memcpy(buf, bytes.data() + pos, k);
    pos += k;
    return static_cast<long>(k);
  });
}

FileType DetectFile(int fd) {
  spdlog::debug("Step in detectFile");
  struct Out {
    ~Out() { spdlog::debug("step out DetectFile"); }
  } out;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    spdlog::error("检测文件信息发生错误: {}", std::strerror(errno));
    return FileType::Unknown;
  }
  if (S_ISDIR(st.st_mode)) return FileType::MachO;
  spdlog::debug("current file seek:{}", static_cast<long long>(::lseek(fd, 0, SEEK_CUR)));
  PeekReader r([fd](uint8_t* buf, size_t n) -> long {
    for (;;) {
      ssize_t k = ::read(fd, buf, n);
      // Without the retry, an interrupted read would reach PeekReader as -1 and count as the end
      // of input.
      if (k < 0 && errno == EINTR) continue;
      return static_cast<long>(k);
    }
  });
  // These three formats are tested here and not in Detect, and the result is final: a gzip file
  // without the metadata tar is Unknown. DetectZip takes the descriptor because the central
  // directory lies near the end of the file, where the look-ahead may not reach.
  if (AtPosition(r, M(kGzip), 0)) return DetectCompressedTar<GzipSource>(r);
  if (AtPosition(r, M(kXz), 0)) return DetectCompressedTar<XzSource>(r);
  if (AtPosition(r, M(kZipLocal), 0)) return DetectZip(fd);
  return Detect(r);
}

FileType DetectPath(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    spdlog::error("检测文件信息发生错误: {}", std::strerror(errno));
    return FileType::Unknown;
  }
  FileType t = DetectFile(fd);
  ::close(fd);
  return t;
}

}  // namespace talvex::utils

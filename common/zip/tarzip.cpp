/*
 * Turns a ZIP file into a tar stream that carries the central directory ahead of the archive, and
 * turns such a stream back into a Directory. ZipToTar writes the first member from memory and the
 * second while reading the file, feeding additional consumers from the same read. ReadZipTar loads
 * the first member whole and leaves the second to be pulled through TarZipSource as entries are
 * read. TarProducer runs the writing half on its own thread behind a pipe; its result is handed
 * back after that thread has been joined.
 */
#include "common/zip/tarzip.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <cstring>

namespace common::zip {

namespace {

constexpr size_t kBlock = 512;
constexpr const char* kDirMember = "zipdir.bin";
constexpr const char* kContentsMember = "contents.zip";

// Fills from the right and silently drops digits that do not fit, so the caller has to check the
// range. Width 8 with 0644 gives "0000644" and a NUL; width 12 has 11 digits, enough for values
// below 2^33.
void Octal(char* field, size_t width, uint64_t v) {
  // width - 1 digits and a NUL.
  std::memset(field, '0', width - 1);
  field[width - 1] = '\0';
  for (size_t i = width - 1; i-- > 0 && v;) {
    field[i] = static_cast<char>('0' + (v & 7));
    v >>= 3;
  }
}

// The outer remainder turns a full block into none: 1000 bytes need 24 more, 1024 need 0 rather
// than 512.
uint64_t Padding(uint64_t size) { return (kBlock - size % kBlock) % kBlock; }

// Name and size mean something only while `end` is false.
struct Member {
  std::string name;
  uint64_t size = 0;
  bool end = false;  // a zero block: the end of the archive
};

Result<Member> ParseHeader(const uint8_t* h) {
  Member m;
  // Must precede the checksum test, which a zero block would fail: its sum is 256, from the eight
  // blanks counted for the checksum field, against a stored 0.
  if (std::all_of(h, h + kBlock, [](uint8_t c) { return c == 0; })) {
    m.end = true;
    return m;
  }
  uint64_t sum = 0;
  // The checksum field counts as eight blanks, just as TarHeader had it filled when it computed
  // the sum.
  for (size_t i = 0; i < kBlock; ++i) sum += (i >= 148 && i < 156) ? ' ' : h[i];
  uint64_t want = 0;
  for (size_t i = 148; i < 156 && h[i] >= '0' && h[i] <= '7'; ++i) want = want * 8 + (h[i] - '0');
  if (sum != want) return Fail("checksum mismatch");
  if (std::memcmp(h + 257, "ustar", 5) != 0) return Fail("not a ustar header");
  if (h[156] != '0' && h[156] != '\0') return Fail("not a regular file");
  // A name of the full 100 bytes has no NUL after it, hence the bounded length.
  m.name.assign(reinterpret_cast<const char*>(h), strnlen(reinterpret_cast<const char*>(h), 100));
  // The high bit marks a big-endian binary size in the following 11 bytes. The test before the
  // shift refuses a value that would lose its top byte. For 8 GiB, byte 131 is 2 and the rest are
  // 0, which gives 2 << 32.
  if (h[124] & 0x80) {
    for (size_t i = 125; i < 136; ++i) {
      if (m.size >> 56) return Fail("size too large");
      m.size = m.size << 8 | h[i];
    }
  } else {
    // Twelve octal digits are at most 36 bits, so this sum cannot overflow.
    for (size_t i = 124; i < 136 && h[i] != '\0' && h[i] != ' '; ++i) {
      if (h[i] < '0' || h[i] > '7') return Fail("invalid size field");
      m.size = m.size * 8 + (h[i] - '0');
    }
  }
  return m;
}

// Reads the next member header, skipping the padding of the one before.
Result<Member> NextMember(Reader& r) {
  // Takes the block at the current position, so the stream must already be at a block boundary;
  // the callers pass the previous member's padding to Skip first.
  uint8_t h[kBlock];
  auto n = ReadFull(r, h);
  if (!n) return std::unexpected(n.error());
  // A stream that stops exactly here counts as the end, like a zero block. One that stops inside a
  // block is an error.
  if (*n == 0) {
    Member m;
    m.end = true;
    return m;
  }
  if (*n != kBlock) return Fail("unexpected end of data");
  return ParseHeader(h);
}

// Reads and discards, since a Reader cannot seek. Skipping 1200 bytes takes reads of 512, 512 and
// 176.
Status Skip(Reader& r, uint64_t n) {
  uint8_t buf[kBlock];
  while (n > 0) {
    size_t want = static_cast<size_t>(std::min<uint64_t>(n, sizeof buf));
    auto got = ReadFull(r, std::span<uint8_t>(buf, want));
    if (!got) return std::unexpected(got.error());
    if (*got != want) return Fail("unexpected end of data");
    n -= want;
  }
  return {};
}

// The "contents.zip" member as a forward-only source; its end checks that nothing follows it.
class MemberReader : public Reader {
 public:
  MemberReader(std::shared_ptr<Reader> src, uint64_t size) : src_(std::move(src)), left_(size), size_(size) {}
  Result<size_t> Read(std::span<uint8_t> buf) override {
    if (ended_) return size_t{0};
    if (left_ > 0) {
      // Limited to what is left of the member, so the caller never receives padding or the next
      // header as archive data.
      auto n = src_->Read(buf.first(static_cast<size_t>(std::min<uint64_t>(buf.size(), left_))));
      if (!n) return n;
      if (*n == 0) return Fail("error reading tar: unexpected end of data");
      left_ -= *n;
      return n;
    }
    // Reached by the first read after the last byte, so the check of the tail happens only if the
    // consumer reads on to the end. Setting the flag first makes sure the tail is consumed once.
    ended_ = true;
    if (auto s = Skip(*src_, Padding(size_)); !s) return std::unexpected(s.error());
    auto m = NextMember(*src_);
    if (!m) return std::unexpected(m.error());
    if (!m->end) return Fail("invalid tarzip");
    return size_t{0};
  }

 private:
  std::shared_ptr<Reader> src_;
  uint64_t left_;
  uint64_t size_;
  bool ended_ = false;
};

// Owns the chain source -> member -> positional view, for the Directory to keep.
class TarZipSource : public ReaderAt {
 public:
  TarZipSource(std::shared_ptr<Reader> src, uint64_t size)
      : member_(std::make_unique<MemberReader>(std::move(src), size)), at_(*member_) {}
  Result<size_t> ReadAt(uint64_t offset, std::span<uint8_t> buf) override { return at_.ReadAt(offset, buf); }

 private:
  // Declared before at_, which holds a reference to the object and so must be built after it and
  // destroyed before it.
  std::unique_ptr<MemberReader> member_;
  StreamReaderAt at_;
};

}  // namespace

std::string TarHeader(std::string_view name, uint64_t size) {
  std::string h(kBlock, '\0');
  std::memcpy(h.data(), name.data(), std::min<size_t>(name.size(), 100));
  Octal(h.data() + 100, 8, 0644);
  Octal(h.data() + 108, 8, 0);
  Octal(h.data() + 116, 8, 0);
  // 2^33 is the first size that needs a twelfth octal digit, which the field has no room for
  // beside its NUL.
  if (size < (1ull << 33)) {
    Octal(h.data() + 124, 12, size);
  } else {
    h[124] = static_cast<char>(0x80);
    for (int i = 0; i < 8; ++i) h[135 - i] = static_cast<char>(size >> (8 * i));
  }
  Octal(h.data() + 136, 12, 0);
  h[156] = '0';
  // The literal is split because "\000" written in one piece would be a single NUL, not a NUL and
  // two zeros.
  std::memcpy(h.data() + 257, "ustar\0" "00", 8);
  // The sum is taken last, over the finished header with its own field blank. It is stored as six
  // digits, a NUL and a blank; six digits suffice, as 512 * 255 is 130560, or 377000 in octal.
  std::memset(h.data() + 148, ' ', 8);
  uint64_t sum = 0;
  for (unsigned char c : h) sum += c;
  Octal(h.data() + 148, 7, sum);
  h[155] = ' ';
  return h;
}

Status ZipToTar(int fd, Writer& sink, const std::vector<ChunkConsumer>& also) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::unexpected(SysError("stat", errno));
  if (!S_ISREG(st.st_mode)) return Fail("not a regular file");
  const auto len = std::optional<uint64_t>(static_cast<uint64_t>(st.st_size));
  FdReaderAt file(fd);
  auto dir = FindDirectory(file, *len);
  if (!dir) return std::unexpected(dir.error());
  const uint64_t dir_len = *len - *dir;
  if (dir_len > kMaxDirectoryBytes) return Failf("zip central directory too large ({} bytes)", dir_len);
  std::string d(dir_len, '\0');
  if (auto s = ReadFullAt(file, *dir, std::span<uint8_t>(reinterpret_cast<uint8_t*>(d.data()), d.size())); !s) return s;
  const std::string zeros(kBlock * 2, '\0');
  // Everything up to the start of the archive's own bytes is put together first and sent in one
  // write, after the directory has been found and read.
  std::string head = TarHeader(kDirMember, dir_len);
  head += d;
  head.append(Padding(dir_len), '\0');
  head += TarHeader(kContentsMember, *len);
  if (auto s = sink.Write(AsBytes(head)); !s) return s;
  std::vector<ChunkConsumer> consumers = also;
  consumers.push_back([&sink](uint64_t, std::span<const uint8_t> chunk) { return sink.Write(chunk); });
  // The directory read above must be the one the contents hold: the archive is read in two places, and a
  // file changed between them would be digested with a directory it does not have.
  consumers.push_back([&d, dir = *dir](uint64_t off, std::span<const uint8_t> chunk) -> Status {
    // Compares just the overlap of chunk and directory. With the directory at 1000, a chunk of 200
    // bytes from 900 contributes its last 100, compared from the start of `d`.
    const ChunkPart part = PartIn(off, chunk, dir, dir + d.size());
    if (!part.bytes.empty() && std::memcmp(part.bytes.data(), d.data() + (part.offset - dir), part.bytes.size()) != 0)
      return Fail("the archive changed while it was read");
    return {};
  });
  // The head is already written and the tail follows after this returns, so the sink receives the
  // three parts in order.
  if (auto s = FanOutRead(fd, *len, consumers); !s) return s;
  // Fills the last block and adds two zero blocks as the end mark: 24 + 1024 bytes for an archive
  // of 1000.
  std::string tail(Padding(*len), '\0');
  tail += zeros;
  return sink.Write(AsBytes(tail));
}

Result<Directory> ReadZipTar(std::shared_ptr<Reader> source) {
  auto first = NextMember(*source);
  if (!first) return Fail(first.error(), "error reading tar");
  if (first->end || first->name != kDirMember) return Fail("invalid tarzip");
  // The size comes from the stream, so it is bounded before memory is allocated for it.
  if (first->size > kMaxDirectoryBytes) return Failf("zip central directory too large ({} bytes)", first->size);
  std::string d(static_cast<size_t>(first->size), '\0');
  auto n = ReadFull(*source, std::span<uint8_t>(reinterpret_cast<uint8_t*>(d.data()), d.size()));
  if (!n) return Fail(n.error(), "error reading tar");
  if (*n != d.size()) return Fail("error reading tar: unexpected end of data");
  if (auto s = Skip(*source, Padding(first->size)); !s) return Fail(s.error(), "error reading tar");
  auto second = NextMember(*source);
  if (!second) return std::unexpected(second.error());
  if (second->end || second->name != kContentsMember) return Fail("invalid tarzip");
  // The directory is the tail of the archive, so the archive cannot be shorter than it.
  if (second->size < d.size()) return Fail("invalid tarzip");
  auto src = std::make_shared<TarZipSource>(source, second->size);
  return ReadWithDirectory(src, second->size, d);
}

}  // namespace common::zip

namespace common::zip {

namespace {

// The producer's end of the pipe: once the reader has all it wanted, the rest is dropped.
class DrainingWriter : public Writer {
 public:
  explicit DrainingWriter(Pipe& p) : p_(p) {}
  Status Write(Bytes data) override {
    // Reports success for dropped data so that ZipToTar keeps going and the other consumers still
    // see the whole file.
    if (p_.ReadDone()) return {};
    auto s = p_.Write(data);
    // The reader may finish between the test above and the write, or while the write is blocked.
    // Asking again tells that case from a real failure.
    if (!s && p_.ReadDone()) return {};
    return s;
  }

 private:
  Pipe& p_;
};

}  // namespace

TarProducer::TarProducer(int fd, std::vector<ChunkConsumer> also)
    : pipe_(std::make_shared<Pipe>()), reader_(std::make_shared<Pipe::ReadEnd>(pipe_)) {
  // Started in the body because result_ is declared after thread_ and would not yet exist if the
  // thread began in the initializer list. The thread uses `fd` and `this`, so the descriptor must
  // stay open until Finish has returned.
  thread_ = std::thread([this, fd, also = std::move(also)] {
    DrainingWriter w(*pipe_);
    // Blocks in the pipe until the reader takes the bytes or closes its end.
    result_ = ZipToTar(fd, w, also);
    // Passes a failure on through the pipe, so the reader gets an error instead of a normal end of
    // data.
    pipe_->CloseWrite(result_ ? std::nullopt : std::optional<Error>(result_.error()));
  });
}

// Without a join here, destroying a running std::thread would terminate the program. After an
// earlier Finish this does nothing more.
TarProducer::~TarProducer() { (void)Finish(false); }

Status TarProducer::Finish(bool consumer_ok) {
  // Later calls return the stored result; their `consumer_ok` has no effect.
  if (finished_) return result_;
  finished_ = true;
  // Has to come before the join: a producer blocked in the pipe would otherwise never finish. The
  // join in turn makes it possible to read result_ without a lock.
  pipe_->CloseRead(consumer_ok ? std::nullopt : std::optional<Error>(Error("the archive's reader stopped")));
  if (thread_.joinable()) thread_.join();
  return result_;
}

}  // namespace common::zip

/*
 * Parses Mach-O executables and shell scripts into slices, drops an old signature from the
 * in-memory load commands, and produces what a signer needs: new headers, a file layout, page
 * digests and an in-place update. Open fills the slice list through ReadSlice, and the later steps
 * work from those slices and the descriptor kept open since. Offsets from ComputeLayout feed
 * FatHeader. StreamSlice has to run before PrefixPageHashes on the same slice, because it sizes
 * the digest buffers and keeps the code bytes that share the last prefix page. PrepareInPlace has
 * to succeed before SignInPlace, which writes through the second descriptor it opened.
 */
#include "talvex/macho/macho.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/byteio.h"
#include "common/digest.h"
#include "common/fanout_read.h"
#include "common/hex.h"

namespace macho {

using common::Error;
using common::Fail;
using common::Result;
using common::Status;
using common::RoundUp;
namespace fs = std::filesystem;

namespace {

constexpr uint32_t kMagic32 = 0xfeedface;
constexpr uint32_t kMagic64 = 0xfeedfacf;

// On success the caller owns the descriptor and must close it; on failure nothing stays open.
Result<int> OpenInput(const fs::path& path) {
  // O_NONBLOCK: a FIFO must not hang the open; it is refused below as not a regular file.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::unexpected(common::SysError("open " + path.string(), errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(path.string() + ": not a regular file");
  }
  return fd;
}

}  // namespace

// Delegating to the assignment works because the member initialisers have already set both
// descriptors to -1, so there is nothing to close first.
MachO::MachO(MachO&& o) noexcept { *this = std::move(o); }
MachO& MachO::operator=(MachO&& o) noexcept {
  // Without this test a self-move would close the descriptors and then keep their stale numbers.
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    if (update_fd_ >= 0) ::close(update_fd_);
    // The source is left with -1, so its destructor does not close a descriptor that now belongs
    // to this object.
    fd_ = std::exchange(o.fd_, -1);
    update_fd_ = std::exchange(o.update_fd_, -1);
    path_ = std::move(o.path_);
    file_size_ = o.file_size_;
    opened_ = o.opened_;
    kind_ = o.kind_;
    fat_big_endian_ = o.fat_big_endian_;
    fat_magic_ = std::move(o.fat_magic_);
    slices_ = std::move(o.slices_);
  }
  return *this;
}
MachO::~MachO() {
  if (fd_ >= 0) ::close(fd_);
  if (update_fd_ >= 0) ::close(update_fd_);
}

// Reads exactly n bytes or fails. pread may return less than asked, so the loop continues from
// what it has got, and it leaves the shared file position alone. With n of 0 it succeeds with an
// empty string; after a failure the contents of `out` are not usable.
Status MachO::ReadAt(uint64_t offset, size_t n, std::string& out) const {
  out.resize(n);
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(offset + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      return std::unexpected(common::SysError("read", errno));
    }
    if (r == 0) return Fail("EOF");
    got += static_cast<size_t>(r);
  }
  return {};
}

Result<MachO> MachO::Open(const fs::path& path) {
  MachO m;
  m.path_ = path;
  auto fd = OpenInput(path);
  if (!fd && errno == ENOENT) {
    // The executable may lie in a "MacOS" folder below the place the bundle layout pointed at.
    std::string dir = path.parent_path().lexically_normal().string();
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    // Swaps between the two layouts: "X/Contents/MacOS/tool" is retried as "X/Contents/tool", and
    // "X/tool" as "X/MacOS/tool". If the second open fails too, the error of the first one is
    // reported.
    auto at = dir.rfind("/MacOS");
    fs::path second = at != std::string::npos ? fs::path(dir.substr(0, at)) / path.filename()
                                               : fs::path(dir) / "MacOS" / path.filename();
    auto fd2 = OpenInput(second);
    if (fd2) {
      fd = fd2;
      // The path has to name the file really opened, because PrepareInPlace opens it again by this
      // path.
      m.path_ = second;
    }
  }
  if (!fd) return Fail(fd.error(), "打开文件发生错误");
  m.fd_ = *fd;
  struct stat st {};
  if (::fstat(m.fd_, &st) != 0) return std::unexpected(common::SysError("stat", errno));
  m.file_size_ = static_cast<uint64_t>(st.st_size);
  m.opened_ = common::StampOf(st);

  std::string head;
  // Nine bytes is the length of "#!/bin/sh", the longest marker tested below, and it also covers
  // the fat magic and the count at byte 4. A file shorter than that fails here.
  if (auto s = m.ReadAt(0, 9, head); !s) return Fail(s.error(), "读取Magic发生错误");
  const auto* b = reinterpret_cast<const uint8_t*>(head.data());
  const uint32_t le = common::Le32(b);
  const uint32_t be = common::Be32(b);
  auto init = [&]() -> Status {
    if (le == kMagic32 || le == kMagic64) {
      m.kind_ = Kind::kThin;
      // The offset stays 0, so for a thin file slice offsets and file offsets are the same;
      // SignInPlace relies on this.
      Slice s;
      s.size = m.file_size_;
      if (auto r = m.ReadSlice(s); !r) return Fail(r.error(), "Arch初始化发生错误");
      m.slices_.push_back(std::move(s));
      return {};
    }
    // Both constants are the same magic seen in the two byte orders, and the match decides how
    // every later word of the fat header is read and written.
    if (be == 0xcafebabe || be == 0xbebafeca) {
      m.kind_ = Kind::kFat;
      m.fat_big_endian_ = be == 0xcafebabe;
      m.fat_magic_ = head.substr(0, 4);
      auto word = [&](const uint8_t* p) { return m.fat_big_endian_ ? common::Be32(p) : common::Le32(p); };
      const uint32_t n = word(b + 4);
      // The cap bounds the records read next to 64 * 20 = 1280 bytes, whatever the file claims.
      if (n == 0 || n > kMaxFatArchs)
        return Fail(Error(fmt::format("{} architectures", n)), "读取nArch发生错误");
      std::string records;
      if (auto r = m.ReadAt(8, 20ull * n, records); !r) return Fail(r.error(), "读取fatHeaderBuf发生错误");
      const uint64_t header_area = 8 + 20ull * n;
      for (uint32_t i = 0; i < n; ++i) {
        const auto* rec = reinterpret_cast<const uint8_t*>(records.data()) + 20 * i;
        Slice s;
        // The record is kept whole, so FatHeader can replace the offset and size and hand back the
        // other fields untouched.
        std::memcpy(s.record.data(), rec, 20);
        s.offset = word(rec + 8);
        s.size = word(rec + 12);
        s.align_shift = word(rec + 16);
        auto bad = [&](std::string why) {
          return Fail(Error(std::move(why)), fmt::format("读取ArchData{}发生错误", i));
        };
        if (s.align_shift > kMaxFatAlignShift) return bad(fmt::format("alignment 2^{} is too large", s.align_shift));
        if (s.offset < header_area) return bad("slice overlaps the fat header");
        // Both values come from 32-bit words held in 64-bit fields, so the sum cannot wrap.
        if (s.offset + s.size > m.file_size_) return bad("slice runs past the end of the file");
        if (auto r = m.ReadSlice(s); !r) return Fail(r.error(), "Arch-Init发生错误");
        m.slices_.push_back(std::move(s));
      }
      // Only pointers are sorted: slices_ must keep the order of the records, as the layout and
      // FatHeader index by it. Slices that merely touch pass the check below.
      std::vector<const Slice*> sorted;
      for (auto& s : m.slices_) sorted.push_back(&s);
      std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* c) { return a->offset < c->offset; });
      for (size_t i = 1; i < sorted.size(); ++i)
        if (sorted[i - 1]->offset + sorted[i - 1]->size > sorted[i]->offset) return Fail("fat slices overlap");
      return {};
    }
    // header_len stays 0 for a script, which makes PrefixLen 0 and CodeLimit the unrounded script
    // length.
    if (head == "#!/bin/sh") {
      m.kind_ = Kind::kScript;
      Slice s;
      s.size = m.file_size_;
      s.code_size = m.file_size_;
      m.slices_.push_back(std::move(s));
      return {};
    }
    return Fail("无法判断Macho类型");
  };
  if (auto r = init(); !r) {
    // An unrecognised type is passed on without the outer wrapper. It is told apart by its text,
    // so this string and the one returned above have to stay identical.
    if (r.error().Message() == "无法判断Macho类型") return std::unexpected(r.error());
    return Fail(r.error(), "初始化Macho发生错误");
  }
  // Signature offsets are stored in 32 bits. Keeping the code limit 64 MiB below that range leaves
  // headroom for the signature and lets the later casts of SigOffset and the slot count lose
  // nothing.
  for (const auto& s : m.slices_)
    if (s.CodeLimit() + (64u << 20) > UINT32_MAX) return Fail("a slice of 4 GiB or more cannot carry a signature");
  return m;
}

// Expects offset and size to be set by the caller and fills in the rest. Load command fields are
// collected first; the signature, __LINKEDIT and requirement data are checked against each other
// only once the whole list has been walked.
Status MachO::ReadSlice(Slice& s) {
  // 32 is the longer, 64-bit header. A 32-bit slice is read the same way, and its last four bytes,
  // already load commands, are cut off when the header is stored.
  if (s.size < 32) return Fail(Error("MachO-Header无法识别"), "MachO-Header初始化发生错误");
  std::string hdr;
  if (auto r = ReadAt(s.offset, 32, hdr); !r) return r;
  const auto* h = reinterpret_cast<const uint8_t*>(hdr.data());
  const uint32_t magic = common::Le32(h);
  if (magic != kMagic32 && magic != kMagic64)
    return Fail(Error("MachO-Header无法识别"), "MachO-Header初始化发生错误");
  s.is64 = magic == kMagic64;
  s.header_len = s.is64 ? 32 : 28;
  s.header = hdr.substr(0, s.header_len);
  s.cpu = common::Le32(h + 4);
  s.subcpu = common::Le32(h + 8);
  s.name = ArchName(s.cpu, s.subcpu);
  const uint32_t ncmds = common::Le32(h + 16);
  const uint32_t sizeofcmds = common::Le32(h + 20);
  // The addition is done in 64 bits so a huge sizeofcmds cannot wrap, and the cap is applied
  // before ReadAt allocates the buffer.
  if (sizeofcmds > kMaxLoadCommandBytes || s.header_len + uint64_t{sizeofcmds} > s.size)
    return Fail("load commands run past the slice");
  if (auto r = ReadAt(s.offset + s.header_len, sizeofcmds, s.cmds); !r) return r;
  const auto* c = reinterpret_cast<const uint8_t*>(s.cmds.data());

  uint64_t pos = 0;
  std::optional<std::pair<uint32_t, uint32_t>> sig, drs;
  bool have_linkedit = false;
  // The maximum value means no data found yet; it is later lowered to the code size, so a slice
  // without such data still gets a usable bound.
  uint64_t data_start = UINT64_MAX;
  for (uint32_t i = 0; i < ncmds; ++i) {
    if (pos + 8 > sizeofcmds) return Fail(fmt::format("load command {} runs past sizeofcmds", i));
    const uint32_t cmd = common::Le32(c + pos), size = common::Le32(c + pos + 4);
    // A size below 8 would put the next command inside this one's own header. Passing this check
    // also keeps reads within `size` bytes of p inside the buffer.
    if (size < 8 || pos + size > sizeofcmds) return Fail(fmt::format("load command {} has a bad size {}", i, size));
    const uint8_t* p = c + pos;
    if (cmd == kLcCodeSignature) {
      // The old command is removed by cutting 16 bytes off the end of the list, which is right
      // only if it is the last command and ends exactly at sizeofcmds.
      if (size != 16 || i + 1 != ncmds || pos + 16 != sizeofcmds)
        return Fail("LC_CODE_SIGNATURE is not the last load command");
      sig = {common::Le32(p + 8), common::Le32(p + 12)};
    } else if (cmd == kLcDylibCodeSignDrs && !drs) {
      if (size < 16) return Fail("LC_DYLIB_CODE_SIGN_DRS too short");
      drs = {common::Le32(p + 8), common::Le32(p + 12)};
    } else if (cmd == kLcSegment64 || cmd == kLcSegment) {
      const bool w = cmd == kLcSegment64;
      // Fixed part of the segment command and length of one section record; a 64-bit segment with
      // two sections needs 72 + 2 * 80 = 232 bytes.
      const uint32_t fixed = w ? 72 : 56, sect = w ? 80 : 68;
      if (size < fixed) return Fail(fmt::format("segment command {} too short", i));
      const uint64_t fileoff = w ? common::Le64(p + 40) : common::Le32(p + 32);
      const uint64_t filesize = w ? common::Le64(p + 48) : common::Le32(p + 36);
      const uint64_t vmsize = w ? common::Le64(p + 32) : common::Le32(p + 28);
      const uint32_t nsects = common::Le32(p + (w ? 64 : 48));
      if (uint64_t{nsects} * sect > size - fixed) return Fail(fmt::format("segment command {}: sections run past it", i));
      // Written as a subtraction because the 64-bit fields could wrap if they were added; the
      // first half of the test keeps the subtraction from going below zero.
      if (fileoff > s.size || filesize > s.size - fileoff) return Fail(fmt::format("segment {} lies outside the slice", i));
      // A segment at file offset 0 covers the header itself and would leave no room at all, so its
      // sections are what set the bound.
      if (filesize > 0 && fileoff > 0) data_start = std::min(data_start, fileoff);
      for (uint32_t k = 0; k < nsects; ++k) {
        const uint8_t* q = p + fixed + uint64_t{k} * sect;
        const uint64_t ssize = w ? common::Le64(q + 40) : common::Le32(q + 36);
        const uint32_t soff = common::Le32(q + (w ? 48 : 40));
        const uint32_t type = common::Le32(q + (w ? 64 : 56)) & 0xff;
        // Zero-fill sections take no bytes in the file, so their offset field must not lower
        // data_start.
        const bool zerofill = type == 0x1 || type == 0xc || type == 0x12;
        if (!zerofill && ssize > 0 && soff > 0) data_start = std::min<uint64_t>(data_start, soff);
      }
      // All 16 bytes of the name field are compared, padding included, so a longer name that
      // starts the same does not match.
      static const char kLinkedit[16] = {'_', '_', 'L', 'I', 'N', 'K', 'E', 'D', 'I', 'T', 0, 0, 0, 0, 0, 0};
      if (!have_linkedit && std::memcmp(p + 8, kLinkedit, 16) == 0) {
        have_linkedit = true;
        // The offset stays valid after the old signature command is cut off, because that command
        // can only come last.
        s.linkedit = pos;
        s.linkedit_fileoff = fileoff;
        s.linkedit_filesize = filesize;
        s.linkedit_vmsize = vmsize;
      }
    }
    pos += size;
  }
  if (!have_linkedit) return Fail("the slice has no __LINKEDIT segment");
  s.ncmds = ncmds;
  s.code_size = s.size;
  if (sig) {
    const auto [off, size] = *sig;
    if (off < s.header_len + uint64_t{sizeofcmds} || uint64_t{off} + size > s.size)
      return Fail("the code signature lies outside the slice");
    std::string len;
    if (size < 12) return Fail("the code signature is shorter than its header");
    if (auto r = ReadAt(s.offset + off + 4, 4, len); !r) return r;
    // The blob's own length is big-endian, unlike the little-endian load command. It may be
    // smaller than the room the command gives, and only the blob's length is kept.
    const uint32_t blob_len = common::Be32(reinterpret_cast<const uint8_t*>(len.data()));
    if (blob_len > size || blob_len > kMaxOldSignature) return Fail("the old signature's length runs past its room");
    if (auto r = ReadAt(s.offset + off, blob_len, s.old_signature); !r) return r;
    if (s.linkedit_filesize < size) return Fail("__LINKEDIT is smaller than the signature it holds");
    s.was_signed = true;
    // From here the slice is described as if it had never been signed: with a signature of 10000
    // bytes at 40000, code_size becomes 40000 and __LINKEDIT shrinks by 10000.
    s.code_size = off;
    s.ncmds = ncmds - 1;
    s.cmds.resize(sizeofcmds - 16);
    s.linkedit_filesize -= size;
  }
  // The new signature goes right after the code and has to lie inside __LINKEDIT, which is
  // possible only if that segment is the last thing in the kept bytes.
  if (s.linkedit_fileoff + s.linkedit_filesize != s.code_size)
    return Fail("__LINKEDIT does not end where the code ends");
  if (drs) {
    const auto [off, size] = *drs;
    if (uint64_t{off} + size > s.code_size || size > (1u << 20))
      return Fail("the library requirement data lies outside the slice");
    if (auto r = ReadAt(s.offset + off, size, s.drs); !r) return r;
  }
  s.data_start = std::min(data_start, s.code_size);
  // PrefixLen counts the 16 bytes of the new command. With a 32-byte header and 1000 bytes of
  // commands the first data may start no earlier than 1048, or the new command would overwrite it.
  if (s.PrefixLen() > s.data_start)
    return Fail("no room for LC_CODE_SIGNATURE after the load commands");
  // The counts are stored without a signature command, after any old one was removed; Prefix adds
  // the new one on top.
  common::PutLe32(reinterpret_cast<uint8_t*>(s.header.data()) + 16, s.ncmds);
  common::PutLe32(reinterpret_cast<uint8_t*>(s.header.data()) + 20, static_cast<uint32_t>(s.cmds.size()));
  return {};
}

// Works on copies of the header and commands, so it can be called again with another reserved
// size. A script gives an empty string, which PrefixPageHashes takes to mean there is nothing to
// do.
Result<std::string> MachO::Prefix(const Slice& s, uint32_t reserved) const {
  if (!s.header_len) return std::string();
  std::string out = s.header;
  auto* h = reinterpret_cast<uint8_t*>(out.data());
  common::PutLe32(h + 16, s.ncmds + 1);
  common::PutLe32(h + 20, static_cast<uint32_t>(s.cmds.size() + 16));
  std::string cmds = s.cmds;
  auto* seg = reinterpret_cast<uint8_t*>(cmds.data()) + s.linkedit;
  // For example, with code_size 40001 the signature starts at 40016; with 10000 bytes reserved and
  // __LINKEDIT at 36864 the new file size is 13152, and a smaller vmsize grows to 16384.
  const uint64_t filesize = s.SigOffset() + reserved - s.linkedit_fileoff;
  uint64_t vmsize = s.linkedit_vmsize;
  if (filesize > vmsize) vmsize = RoundUp(filesize, 4096);
  if (s.is64) {
    common::PutLe64(seg + 32, vmsize);
    common::PutLe64(seg + 48, filesize);
  } else {
    // This one test covers both casts below, since vmsize is at least filesize by now.
    if (vmsize > UINT32_MAX) return Fail("__LINKEDIT too large for a 32-bit slice");
    common::PutLe32(seg + 28, static_cast<uint32_t>(vmsize));
    common::PutLe32(seg + 36, static_cast<uint32_t>(filesize));
  }
  common::AppendLe32(cmds, kLcCodeSignature);
  common::AppendLe32(cmds, 16);
  common::AppendLe32(cmds, static_cast<uint32_t>(s.SigOffset()));
  common::AppendLe32(cmds, reserved);
  return out + cmds;
}

// `reserved` needs one entry per slice, in the order of slices_.
Result<MachO::Layout> MachO::ComputeLayout(const std::vector<uint32_t>& reserved) const {
  Layout l;
  if (kind_ != Kind::kFat) {
    l.offsets = {0};
    l.total = slices_[0].SigOffset() + reserved[0];
    return l;
  }
  uint64_t end = 8 + 20ull * slices_.size();
  for (size_t i = 0; i < slices_.size(); ++i) {
    // With two slices of align_shift 14 the header ends at 48 and the first slice goes to 16384.
    // If that slice takes 40016 + 10000 bytes it ends at 66400, and the second starts at 81920.
    const uint64_t off = RoundUp(end, uint64_t{1} << slices_[i].align_shift);
    l.offsets.push_back(off);
    end = off + slices_[i].SigOffset() + reserved[i];
    // The fat records hold 32-bit offsets and sizes, so the casts in FatHeader depend on this
    // limit.
    if (end > UINT32_MAX) return Fail("the signed fat file would exceed 4 GiB");
  }
  l.total = end;
  return l;
}

std::string MachO::FatHeader(const Layout& layout, const std::vector<uint64_t>& sizes) const {
  if (kind_ != Kind::kFat) return {};
  auto put = [&](std::string& out, uint32_t v) {
    if (fat_big_endian_) common::AppendBe32(out, v);
    else common::AppendLe32(out, v);
  };
  std::string out = fat_magic_;
  put(out, static_cast<uint32_t>(slices_.size()));
  for (size_t i = 0; i < slices_.size(); ++i) {
    std::string rec(reinterpret_cast<const char*>(slices_[i].record.data()), 20);
    std::string words;
    put(words, static_cast<uint32_t>(layout.offsets[i]));
    put(words, static_cast<uint32_t>(sizes[i]));
    // Bytes 8 to 15 are the offset and size; the CPU words before them and the alignment after
    // them stay as read.
    rec.replace(8, 8, words);
    out += rec;
  }
  return out;
}

namespace {

// SHA-1 and SHA-256 of whole pages, each with its own context reused page after page (an explicitly
// fetched digest: the implicit fetch of EVP_sha1() takes a lock on every initialisation).
class PageHasher {
 public:
  // A constructor cannot return a Status, so a failed fetch or allocation leaves a null pointer
  // that Hash reports on its first use.
  PageHasher()
      : sha1_(EVP_MD_fetch(nullptr, "SHA1", nullptr)), sha256_(EVP_MD_fetch(nullptr, "SHA256", nullptr)),
        ctx_(EVP_MD_CTX_new()) {}
  ~PageHasher() {
    EVP_MD_CTX_free(ctx_);
    EVP_MD_free(sha1_);
    EVP_MD_free(sha256_);
  }
  PageHasher(const PageHasher&) = delete;
  PageHasher& operator=(const PageHasher&) = delete;

  // Page `page` is `data` followed by `zeros` zero bytes.
  Status Hash(std::span<const uint8_t> data, uint64_t zeros, uint8_t* sha1_out, uint8_t* sha256_out) {
    // One page long, so `zeros` must not exceed 4096; HashPages keeps to that by never padding
    // beyond a single page.
    static const uint8_t kZeros[Slice::kPageSizeBytes] = {};
    for (auto [md, out] : {std::pair{sha1_, sha1_out}, std::pair{sha256_, sha256_out}}) {
      unsigned int n = 0;
      if (!md || !ctx_ || EVP_DigestInit_ex2(ctx_, md, nullptr) != 1 ||
          EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1 ||
          (zeros && EVP_DigestUpdate(ctx_, kZeros, zeros) != 1) || EVP_DigestFinal_ex(ctx_, out, &n) != 1)
        return Fail("page digest failed");
    }
    return {};
  }

 private:
  EVP_MD* sha1_;
  EVP_MD* sha256_;
  EVP_MD_CTX* ctx_;
};

// The page hashes of the pages starting inside `chunk` (at slice offset `rel`, page-aligned) from page
// `first_page` on: bytes up to the end of the code, then zeros up to the code limit.
Status HashPages(PageHasher& h, const Slice& s, uint64_t first_page, uint64_t rel, std::span<const uint8_t> chunk,
                 MachO::SliceDigests& d) {
  constexpr uint64_t kPage = Slice::kPageSizeBytes;
  const uint64_t n_pages = s.NCodeSlots();
  // The page count stops the loop before an old signature, and the chunk's end stops it before
  // pages that belong to the next chunk.
  for (uint64_t p = std::max(first_page, rel / kPage); p < n_pages && p * kPage < rel + chunk.size(); ++p) {
    // The last page is cut at the code limit. With 10001 bytes of code the limit is 10016, so page
    // 2 is the 1809 bytes from 8192 on plus 15 zeros.
    const uint64_t start = p * kPage, limit = std::min(start + kPage, s.CodeLimit());
    const uint64_t data_end = std::min({limit, s.code_size, rel + chunk.size()});
    // A page must lie whole in one chunk, because no digest state is carried from one call to the
    // next.
    if (data_end < std::min(limit, s.code_size)) return Fail("a page crosses a read chunk");
    auto bytes = chunk.subspan(start - rel, data_end > start ? data_end - start : 0);
    if (auto st = h.Hash(bytes, limit - start - bytes.size(), reinterpret_cast<uint8_t*>(d.sha1_pages.data()) + p * 20,
                         reinterpret_cast<uint8_t*>(d.sha256_pages.data()) + p * 32);
        !st)
      return st;
  }
  return {};
}

}  // namespace

Result<MachO::SliceDigests> MachO::StreamSlice(size_t i, common::AtomicFile* out, uint64_t out_offset) const {
  const Slice& s = slices_[i];
  constexpr uint64_t kPage = Slice::kPageSizeBytes;
  const uint64_t prefix = s.PrefixLen();
  // A prefix of 1048 bytes gives page 1 and one of 5000 gives page 2. A script has no prefix, so
  // its pages are all hashed here.
  const uint64_t first_page = RoundUp(prefix, kPage) / kPage;
  SliceDigests d;
  // Sized in advance so the workers never resize the strings; each page writes to its own 20 and
  // 32 bytes, so they need no lock.
  d.sha1_pages.assign(size_t{s.NCodeSlots()} * 20, '\0');
  d.sha256_pages.assign(size_t{s.NCodeSlots()} * 32, '\0');
  common::Digester whole(EVP_sha1());

  // One read of the slice: its SHA-1 on one thread (the slowest consumer: it cannot be split), and the
  // page hashes, which are independent, spread over a few threads taking every kWorkers-th chunk.
  constexpr size_t kWorkers = 3;
  common::FanOutOptions opts;
  opts.begin = s.offset;
  opts.slots = kWorkers + 3;
  // Reading starts at the slice's offset in chunks of whole pages, so every chunk begins on a page
  // of the slice, as HashPages requires.
  static_assert((common::FanOutOptions{}.chunk_size % kPage) == 0);
  std::vector<common::ChunkConsumer> consumers;
  consumers.push_back([&](uint64_t, std::span<const uint8_t> c) { return whole.Update(c); });
  std::vector<std::unique_ptr<PageHasher>> hashers;
  for (size_t w = 0; w < kWorkers; ++w) {
    // Each worker gets its own hasher, since a digest context carries state and cannot be shared
    // between threads.
    hashers.push_back(std::make_unique<PageHasher>());
    consumers.push_back([&, w](uint64_t off, std::span<const uint8_t> c) -> Status {
      const uint64_t rel = off - s.offset;
      // Chunks are dealt out in turn: 0, 3, 6 go to worker 0 and 1, 4, 7 to worker 1.
      if ((rel / opts.chunk_size) % kWorkers != w) return {};
      return HashPages(*hashers[w], s, first_page, rel, c, d);
    });
  }
  // The code after the prefix goes to the output from the very buffers the hashes take, so the output holds
  // exactly the bytes hashed even when another program writes to the input meanwhile; its write-back is
  // started chunk by chunk so the flush before the commit finds little left to do.
  // The rest of the prefix's last page is hashed with the new prefix later: it is kept from this read.
  {
    const uint64_t from = s.offset + prefix, to = s.offset + std::min(RoundUp(prefix, kPage), s.code_size);
    // Nothing needs keeping when the prefix is empty or ends on a page boundary. A prefix of 1048
    // bytes with enough code after it leaves a tail of 3048 bytes.
    if (to > from) {
      d.prefix_tail.assign(static_cast<size_t>(to - from), '\0');
      consumers.push_back([from, to, &tail = d.prefix_tail](uint64_t off, std::span<const uint8_t> c) -> Status {
        const common::ChunkPart part = common::PartIn(off, c, from, to);
        if (!part.bytes.empty()) std::memcpy(tail.data() + (part.offset - from), part.bytes.data(), part.bytes.size());
        return {};
      });
    }
  }
  if (out && s.code_size > prefix) {
    const uint64_t from = s.offset + prefix, to = s.offset + s.code_size;
    // The difference may wrap below zero when the slice moves towards the start of the output, but
    // adding part.offset wraps it back: from 32768 to 16384, input byte 33816 lands at 17432.
    consumers.push_back([from, to, fd = out->fd(), base = out_offset - s.offset](
                            uint64_t off, std::span<const uint8_t> c) -> Status {
      const common::ChunkPart part = common::PartIn(off, c, from, to);
      if (part.bytes.empty()) return {};
      const uint64_t at = base + part.offset;
      if (auto w = common::PWriteAll(fd, part.bytes.data(), part.bytes.size(), at); !w) return w;
      ::sync_file_range(fd, static_cast<off_t>(at), static_cast<off_t>(part.bytes.size()), SYNC_FILE_RANGE_WRITE);
      return {};
    });
  }
  // The whole recorded slice is read, old signature included, because the plain SHA-1 covers it;
  // the page hashes and the copy stop earlier on their own.
  auto read = common::FanOutRead(fd_, s.size, consumers, opts);
  if (!read) return std::unexpected(read.error());
  auto hex = whole.HexFinal();
  if (!hex) return std::unexpected(hex.error());
  d.sha1_hex = std::move(*hex);
  return d;
}

// `d` must come from StreamSlice for the same slice. Pages after the prefix are left as they are.
Status MachO::PrefixPageHashes(size_t i, const std::string& prefix, SliceDigests& d) const {
  const Slice& s = slices_[i];
  if (prefix.empty()) return {};
  const uint64_t end = std::min(RoundUp(prefix.size(), Slice::kPageSizeBytes), s.code_size);
  // The bytes after the prefix are the ones the slice's read hashed and copied, not a second read of the file.
  std::string content = prefix;
  if (end > prefix.size()) {
    // A tail of another length means the prefix was built for a different slice state, and joining
    // the two would hash bytes that never stand together in the output.
    if (prefix.size() != s.PrefixLen() || d.prefix_tail.size() != end - prefix.size())
      return Fail("the prefix does not match the slice's read");
    content += d.prefix_tail;
  }
  PageHasher h;
  return HashPages(h, s, 0, 0, common::AsBytes(content), d);
}

bool MachO::PrepareInPlace() {
  if (kind_ != Kind::kThin || slices_.size() != 1 || slices_[0].was_signed) return false;
  struct stat have {}, now {};
  if (::fstat(fd_, &have) != 0 || (have.st_mode & (S_ISUID | S_ISGID))) return false;
  // O_NOFOLLOW is not wanted: a link to the file signs the file it names, as the rewrite does.
  const int fd = ::open(path_.c_str(), O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;  // EACCES, ETXTBSY, EROFS...: the rewrite handles it or says why
  // The path may name another file by now, so device, inode and size are compared with the
  // descriptor that was read before any write access is kept.
  if (::fstat(fd, &now) != 0 || now.st_dev != have.st_dev || now.st_ino != have.st_ino ||
      static_cast<uint64_t>(now.st_size) != file_size_) {
    ::close(fd);
    return false;
  }
  // A repeated call replaces the earlier descriptor instead of leaking it.
  if (update_fd_ >= 0) ::close(update_fd_);
  update_fd_ = fd;
  return true;
}

Status MachO::SignInPlace(const std::string& prefix, std::string_view signature) {
  if (update_fd_ < 0) return Fail("the file is not open for signing in place");
  const Slice& s = slices_[0];
  const int fd = update_fd_;
  auto now = common::StampOf(fd);
  if (!now) return std::unexpected(now.error());
  if (!(*now == opened_) || s.code_size != file_size_) return std::unexpected(common::FileChangedError(path_));
  std::string old;
  // The old bytes serve twice: for the comparison below and for putting the header back after a
  // failed step.
  if (auto r = ReadAt(0, prefix.size(), old); !r) return r;
  // The fields that change, as [offset, length); every other byte of the prefix must be as it was.
  const uint64_t word = s.is64 ? 8 : 4, seg = s.header_len + s.linkedit;
  // With a 64-bit header and __LINKEDIT at 600 in the commands, seg is 632, vmsize lies at 664 and
  // filesize at 680. The last pair is ncmds and sizeofcmds.
  const std::pair<uint64_t, uint64_t> vmsize{seg + (s.is64 ? 32 : 28), word}, filesize{seg + (s.is64 ? 48 : 36), word},
      command{s.header_len + s.cmds.size(), 16}, counts{16, 8};
  // Runs before the first write, so a prefix that does not belong to this file is refused with the
  // file untouched.
  for (uint64_t k = 0; k < prefix.size(); ++k) {
    auto in = [k](std::pair<uint64_t, uint64_t> f) { return k >= f.first && k < f.first + f.second; };
    if (old[k] != prefix[k] && !in(vmsize) && !in(filesize) && !in(command) && !in(counts))
      return common::Failf("the new header differs from the old at byte {}", k);
  }
  auto put = [&](std::pair<uint64_t, uint64_t> f, const std::string& from) {
    return common::PWriteAll(fd, from.data() + f.first, f.second, f.first);
  };
  auto sync = [&]() -> Status {
    if (::fdatasync(fd) != 0) return std::unexpected(common::SysError("flush", errno));
    return {};
  };
  auto steps = [&]() -> Status {
    static const char kZeros[16] = {};
    // Between 0 and 15 zeros, so the 16-byte buffer is always enough.
    if (auto w = common::PWriteAll(fd, kZeros, s.SigOffset() - s.code_size, s.code_size); !w) return w;
    if (auto w = common::PWriteAll(fd, signature.data(), signature.size(), s.SigOffset()); !w) return w;
    // The signature has to be on disk before any header field refers to it.
    if (auto w = sync(); !w) return w;
    // vmsize goes ahead of filesize, so the segment never claims more file bytes than memory.
    if (auto w = put(vmsize, prefix); !w) return w;
    if (auto w = put(command, prefix); !w) return w;
    if (auto w = sync(); !w) return w;
    if (auto w = put(filesize, prefix); !w) return w;
    if (auto w = sync(); !w) return w;
    if (auto w = put(counts, prefix); !w) return w;
    return sync();
  };
  // Fields are restored in reverse order: the counts go first, so the new command stops being
  // counted before its bytes are overwritten, and the file is cut only after nothing in the header
  // points past its old end.
  if (auto r = steps(); !r) {
    // Back to the file as it was read (best effort: the error that stopped the signing is what is reported).
    for (auto f : {counts, filesize, command, vmsize}) (void)put(f, old);
    (void)::ftruncate(fd, static_cast<off_t>(file_size_));
    (void)::fdatasync(fd);
    return r;
  }
  return {};
}

std::string ArchName(uint32_t cpu, uint32_t subcpu) {
  spdlog::debug("cputype: {}, cpusubtype: {}", cpu, subcpu);
  // Drops the top byte, so subtype 0x80000003 is looked up as 3.
  const uint32_t sub = subcpu & 0x00ffffff;
  static const std::map<uint32_t, std::map<uint32_t, const char*>> kTable = {
      {6, {{2, "m68040"}, {3, "m68030"}}},
      {7, {{3, "i386"}, {4, "i486"}, {5, "pentium"}, {10, "pentium4"}, {22, "pentpro"}, {54, "pentIIm3"},
           {86, "pentIIm5"}, {132, "i486SX"}}},
      {11, {{0, "hppa"}, {1, "hppa7100LC"}}},
      {12, {{0, "arm"}, {5, "armv4t"}, {6, "armv6"}, {7, "armv5"}, {8, "xscale"}, {9, "armv7"}, {10, "armv7f"},
            {11, "armv7s"}, {12, "armv7k"}, {13, "armv8"}, {14, "armv6m"}, {15, "armv7m"}, {16, "armv7em"}}},
      {18, {{0, "ppc"}, {1, "ppc601"}, {3, "ppc603"}, {6, "ppc604"}, {7, "ppc604e"}, {9, "ppc750"},
            {10, "ppc7400"}, {11, "ppc7450"}, {100, "ppc970"}}},
      {0x01000007, {{3, "x86_64"}}},
      {0x0100000C, {{0, "arm64"}, {1, "arm64"}}},
  };
  // These types have one name whatever the subtype, so they are answered before the table is
  // searched. A type or subtype found in neither place gives "unknown" rather than an error.
  switch (cpu) {
    case 13: return "m88k";
    case 14: return "sparc";
    case 15: return "i860";
    case 0x01000012: return "ppc64";
    default: break;
  }
  auto t = kTable.find(cpu);
  if (t == kTable.end()) return "unknown";
  auto n = t->second.find(sub);
  return n == t->second.end() ? "unknown" : n->second;
}

}  // namespace macho

// The ZIP slicer, the ZIP-as-tar stream and binary patch sets.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "common/process.h"
#include "common/zip/apk.h"
#include "common/zip/binpatch.h"
#include "common/zip/jar.h"
#include "tests/common/zip/zip_support.h"

using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;
using ziptest::Get32;
using ziptest::Put16;
using ziptest::Put32;
namespace fs = std::filesystem;
namespace zip = common::zip;

namespace {

// Two stored entries: "a.txt" at 0 (40 bytes), "b.bin" at 40 (135 bytes); directory at 175 (2 x 51 bytes),
// end record at 277.
std::string TwoEntries() { return ziptest::ZipOf({{"a.txt", "hello"}, {"b.bin", std::string(100, 'b')}}); }
// A local record is a 30-byte header plus name and data (30+5+5 = 40, 30+5+100 = 135), and a
// directory record is 46 bytes plus its 5-byte name. The cases below change header fields at fixed
// distances from these positions, so a new name or data length in TwoEntries must move the
// constants too.
constexpr size_t kA = 0, kB = 40, kCd = 175, kCdB = 175 + 51, kEnd = 277;

TEST(ZipLayout, FixtureIsWhatTheTestsAssume) {
  const std::string z = TwoEntries();
  // The end record is 22 bytes when it carries no archive comment, which puts the archive at 299
  // bytes in all.
  ASSERT_EQ(z.size(), kEnd + 22);
  EXPECT_EQ(Get32(z, kB), zip::kLocalHeaderSig);
  EXPECT_EQ(Get32(z, kCd), zip::kCentralDirSig);
  EXPECT_EQ(Get32(z, kCdB), zip::kCentralDirSig);
  EXPECT_EQ(Get32(z, kEnd), zip::kEndSig);
  // And an independent reader agrees it is a sound archive.
  TempDir dir;
  WriteBytes(dir / "two.zip", z);
  auto r = common::RunProcess({"unzip", "-t", (dir / "two.zip").string()});
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 0) << r->out << r->err;
}

// Each case spoils one thing in a fresh copy of the two-entry archive, then sends it through both
// the JAR and the APK digest. The two differ in what they read, so a case can expect different
// outcomes from them.
TEST(ZipHostile, ClearErrorsForBrokenArchives) {
  struct Case {
    std::string name;
    std::function<void(std::string&)> spoil;
    std::string reason;
    bool contents_only = false;  // only reading the entries' contents (the JAR digest) notices
    // Needed where b.bin's local header is given a 10-byte extra field: its data then starts at
    // 40+30+5+10 = 85 and ends at 185, ten bytes into the directory at 175. The JAR digest reads
    // those shifted bytes and meets a wrong checksum first.
    std::string jar_reason = {};  // where the JAR digest, which reads contents, notices something else first
  };
  const std::vector<Case> cases = {
      {"too short", [](std::string& z) { z = z.substr(0, 10); }, "zip central directory not found"},
      {"bytes after the end record", [](std::string& z) { z += "xx"; }, "zip central directory not found"},
      {"plain archive comment",
       [](std::string& z) {
         // Offset 20 of the end record is the comment length, set here to match the four bytes
         // appended. The archive is well formed as ZIP goes, yet it must still be refused because
         // its end record is no longer the last 22 bytes.
         Put16(z, kEnd + 20, 4);
         z += "note";
       },
       "zip central directory not found"},
      {"comment that fakes an end record",
       [](std::string& z) {
         // The fake is all zeros but for its signature and directory offset, so it claims no
         // entries. The real record's comment length is set to 22 as well, which leaves both
         // readings of the archive consistent in themselves.
         std::string fake(22, '\0');
         Put32(fake, 0, zip::kEndSig);
         Put32(fake, 16, static_cast<uint32_t>(kEnd + 22));  // an empty "archive" whose directory is the fake
         Put16(z, kEnd + 20, 22);
         z += fake;
       },
       "zip central directory not found"},
      {"end record claims more entries than the directory holds", [](std::string& z) {
         // Both entry counts, for this disk and in total, go up to 3 so that they agree with each
         // other. The directory size stays 2 x 51 = 102, and the contradiction shows only once the
         // records are counted.
         Put16(z, kEnd + 8, 3);
         Put16(z, kEnd + 10, 3);
       },
       "holds 2 entries in 102 bytes, the end record says 3"},
      {"directory offset into the middle of a record",
       [](std::string& z) {
         // Offset and size move together: 185 + 92 is still 277, so the directory seems to end
         // exactly at the end record. The error therefore has to come from parsing, which finds no
         // record signature at 185.
         Put32(z, kEnd + 16, kCd + 10);
         Put32(z, kEnd + 12, 92);
       },
       "expected end record"},
      {"directory past the end", [](std::string& z) { Put32(z, kEnd + 16, 0x7fff0000); }, "runs past the end"},
      {"entry offset past the directory", [](std::string& z) { Put32(z, kCdB + 42, 0x7fffffff); },
       "b.bin lies past the start of the central directory"},
      {"compressed size past the directory", [](std::string& z) { Put32(z, kCdB + 20, 1000); },
       "b.bin lies past the start of the central directory"},
      {"entries overlap", [](std::string& z) { Put32(z, kCdB + 42, 0); }, "zip entries overlap"},
      {"entry runs into the directory", [](std::string& z) { Put16(z, kB + 28, 10); },
       "b.bin runs into the central directory", false, "zip: checksum error"},
      {"two entries of one name",
       [](std::string& z) {
         // The name is changed in the directory record (46 bytes in) and in the local header (30
         // bytes in), so the two agree and the duplicate is all that is left to object to.
         z.replace(kCdB + 46, 5, "a.txt");
         z.replace(kB + 30, 5, "a.txt");
       },
       "two entries named a.txt"},
      {"ZIP64 offset without its field", [](std::string& z) { Put32(z, kCd + 42, 0xffffffff); }, "missing ZIP64 header"},
      {"ZIP64 count without a locator", [](std::string& z) { Put16(z, kEnd + 10, 0xffff); }, "expected ZIP64 locator"},
      {"local header signature", [](std::string& z) { z[kB] = 'Q'; }, "local file header not found"},
      {"data descriptor without its signature", [](std::string& z) { Put16(z, kB + 6, zip::kFlagDataDescriptor); },
       "data descriptor signature is missing"},
      {"unknown compression method", [](std::string& z) { Put16(z, kCd + 10, 12); }, "unsupported zip compression", true},
      {"checksum", [](std::string& z) { Put32(z, kCd + 16, 0x12345678); }, "zip: checksum error", true},
      {"stored size lies", [](std::string& z) { Put32(z, kCd + 24, 4); }, "larger than its recorded size", true},
  };
  TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string z = TwoEntries();
    c.spoil(z);
    // The stream is built anew for each digest, because a digest consumes the one it is given.
    auto jar = ziptest::ThroughStream(dir, z, [](std::shared_ptr<zip::Reader> src) {
      return common::jar::DigestJarStream(std::move(src), EVP_sha256(), std::string("Manifest-Version: 1.0\r\n\r\n"));
    });
    ASSERT_FALSE(jar.has_value());
    // An empty jar_reason means that both digests are expected to give the same message.
    const std::string& jar_reason = c.jar_reason.empty() ? c.reason : c.jar_reason;
    EXPECT_NE(jar.error().Message().find(jar_reason), std::string::npos) << jar.error().Message();
    auto apk = ziptest::ThroughStream(dir, z, [](std::shared_ptr<zip::Reader> src) {
      return common::apk::DigestApkStream(std::move(src), EVP_sha256());
    });
    // Method, CRC and uncompressed size matter only to someone who unpacks the data, so here the
    // APK digest has to succeed. The text after << is evaluated only on failure, so error() is not
    // called on a result that holds a value.
    if (c.contents_only) {
      EXPECT_TRUE(apk.has_value()) << "the v2 digest reads raw bytes only: " << apk.error().Message();
    } else {
      ASSERT_FALSE(apk.has_value());
      EXPECT_NE(apk.error().Message().find(c.reason), std::string::npos) << apk.error().Message();
    }
  }
}

TEST(ZipWrite, DirectoryRoundTripsAndZip64Threshold) {
  // Reading an archive and writing its directory again at the same place gives the same bytes.
  const std::string z = TwoEntries();
  auto r = std::make_shared<zip::BytesReaderAt>(z);
  auto off = zip::FindDirectory(*r, z.size());
  ASSERT_TRUE(off.has_value());
  // The reader gets only the tail from the directory to the end of the archive. Entry contents
  // stay behind the reader r.
  auto d = zip::ReadWithDirectory(r, z.size(), std::string_view(z).substr(*off));
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  zip::StringWriter out;
  // Directory and end record go to the same writer, which makes the output one run of bytes
  // comparable with the archive from 175 on.
  ASSERT_TRUE(d->WriteDirectory(out, out).has_value());
  EXPECT_EQ(out.out, z.substr(kCd));

  struct Case {
    size_t entries;
    bool descriptor;
    bool zip64;
  };
  // 65534 entries still fit the 16-bit count, while 65535 is 0xffff, the value that marks a ZIP64
  // count. The third case has a single entry and shows that a data descriptor alone also brings in
  // the ZIP64 end record.
  for (const Case& c : {Case{65534, false, false}, Case{65535, false, true}, Case{1, true, true}}) {
    SCOPED_TRACE(c.entries);
    zip::Directory big;
    zip::StringWriter w;
    // Numbers as names keep the entries distinct, and empty data keeps 65535 of them cheap.
    for (size_t i = 0; i < c.entries; ++i)
      ASSERT_TRUE(big.NewFile(std::to_string(i), "", "", w, 0, false, c.descriptor).has_value());
    // Two writers keep the end records apart, so their first signature sits at offset 0 and tells
    // which kind was written.
    zip::StringWriter cd, end;
    ASSERT_TRUE(big.WriteDirectory(cd, end).has_value());
    EXPECT_EQ(Get32(end.out, 0) == zip::kEnd64Sig, c.zip64);
    // An APK cannot carry ZIP64 end records: there the version alone does not switch them on.
    if (c.entries < 0xffff) {
      // This matters for the one entry with a descriptor: the default call above gave it a ZIP64
      // record, and kNever must bring it back to the plain 22 bytes. 65535 entries are left out
      // because that count cannot be told from the marker.
      zip::StringWriter cd2, end2;
      ASSERT_TRUE(big.WriteDirectory(cd2, end2, zip::Zip64::kNever).has_value());
      EXPECT_EQ(end2.out.size(), 22u);
    }
  }
}

TEST(ZipWrite, NewFileRecords) {
  zip::Directory d;
  zip::StringWriter w;
  // The length is passed explicitly because the extra field holds zero bytes, at which a plain C
  // string would stop.
  auto empty = d.NewFile("e", std::string("\xfe\xca\x00\x00", 4), "", w, 0, false, false);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(w.out.size(), 30u + 1 + 4);
  const size_t second = w.out.size();
  auto desc = d.NewFile("d", "", "data", w, 0, false, true);
  ASSERT_TRUE(desc.has_value());
  // With a descriptor the local header's CRC and sizes are zero and a 24-byte descriptor follows.
  EXPECT_EQ(Get32(w.out, second + 14), 0u);
  EXPECT_EQ(Get32(w.out, second + 18), 0u);
  // The 24 bytes are a signature and a CRC of 4 bytes each and two sizes of 8 bytes each, the wide
  // form used with ZIP64.
  EXPECT_EQ(w.out.size(), second + 30 + 1 + 4 + 24);
  // 35 is the 30-byte header, the 1-byte name and the 4 data bytes, so the descriptor follows the
  // data directly.
  EXPECT_EQ(Get32(w.out, second + 35), zip::kDataDescSig);
  // An entry's offset is that of its local header, not of its data.
  EXPECT_EQ((*desc)->Offset, second);
}

// Streamed stored entries: sizes from 0 to past 4 GiB, an entry placed past 4 GiB, sources that end early or
// run long. The 4 GiB entry is zeros written as holes, so the archive takes little disk; unzip -t still reads
// and checks every byte, and our own reader finds the ZIP64 sizes and offset.
TEST(ZipWrite, StreamedStoredEntries) {
  // Yields n zero bytes without holding them in memory, then returns 0 to signal the end.
  class Zeros : public zip::Reader {
   public:
    explicit Zeros(uint64_t n) : left_(n) {}
    common::Result<size_t> Read(std::span<uint8_t> buf) override {
      // The minimum is taken in 64 bits before narrowing, so a remainder past 4 GiB is not cut
      // down first.
      const size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
      std::memset(buf.data(), 0, n);
      left_ -= n;
      return n;
    }

   private:
    uint64_t left_;
  };

  TempDir dir;
  const fs::path out = dir / "big.zip";
  int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  // Positions are tracked here; zero runs become holes by seeking past them.
  struct Holes : zip::SeekWriter {
    int fd;
    uint64_t pos = 0;
    // A block is skipped only if all of it is zero; one nonzero byte gets the whole block written.
    // The position advances in both cases, otherwise the next block would land inside the hole.
    common::Status Write(zip::Bytes data) override {
      if (!std::all_of(data.begin(), data.end(), [](uint8_t b) { return b == 0; })) {
        if (auto s = WriteAt(pos, data); !s) return s;
      }
      pos += data.size();
      return {};
    }
    // Leaves pos alone, so rewriting earlier bytes does not shift where the next Write lands.
    common::Status WriteAt(uint64_t offset, zip::Bytes data) override { return zip::FdWriter(fd).WriteAt(offset, data); }
  } w;
  w.fd = fd;
  zip::Directory d;
  // 4294967301 is 6 above the largest 32-bit value. That forces ZIP64 sizes for this entry and a
  // ZIP64 offset for the one after it.
  const uint64_t big = (4ull << 30) + 5;
  Zeros zeros(big);
  // A folder has no data, so it is given no reader and a size of 0.
  auto e1 = d.StreamStored({.name = "empty/", .mtime = 1700000000, .mode = 040755}, nullptr, 0, w);
  ASSERT_TRUE(e1.has_value()) << e1.error().Message();
  auto e2 = d.StreamStored({.name = "zeros", .mtime = 1700000000, .mode = 0100644}, &zeros, big, w);
  ASSERT_TRUE(e2.has_value()) << e2.error().Message();
  zip::BytesReader hello("hello");
  auto e3 = d.StreamStored({.name = "after", .mtime = 1700000000, .mode = 0100600}, &hello, 5, w);
  ASSERT_TRUE(e3.has_value()) << e3.error().Message();
  // Makes sure the third entry really tests a 64-bit offset; with a smaller second entry the
  // checks below would pass without touching that path.
  ASSERT_GT((*e3)->Offset, uint64_t{zip::kMax32});
  ASSERT_TRUE(d.WriteDirectory(w, w).has_value());
  // Skipped zeros do not lengthen the file, so its length is set to the tracked position in case
  // the last block was a hole.
  ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(w.pos)), 0);
  ::close(fd);

  auto t = common::RunProcess({"unzip", "-t", out.string()});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->exit_code, 0) << t->out << t->err;
  auto z = common::RunProcess({"zipinfo", out.string()});
  ASSERT_TRUE(z.has_value());
  // Version 4.5 goes with ZIP64. In "bx" the lower-case x stands for an extra field without a data
  // descriptor, so the sizes must be in the headers themselves. The 5-byte entry shows the same
  // because of its offset.
  EXPECT_NE(z->out.find("-rw-r--r--  4.5 unx 4294967301 bx stor"), std::string::npos) << z->out;
  EXPECT_NE(z->out.find("-rw-------  4.5 unx        5 bx stor"), std::string::npos) << z->out;

  int rfd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  auto r = std::make_shared<zip::FdReaderAt>(rfd);
  const uint64_t len = fs::file_size(out);
  auto loc = zip::FindDirectory(*r, len);
  ASSERT_TRUE(loc.has_value()) << loc.error().Message();
  // Only the tail is loaded into memory; the archive itself is over 4 GiB long.
  std::string cd(len - *loc, '\0');
  ASSERT_TRUE(zip::ReadFullAt(*r, *loc, std::span<uint8_t>(reinterpret_cast<uint8_t*>(cd.data()), cd.size())));
  auto read = zip::ReadWithDirectory(r, len, cd);
  ASSERT_TRUE(read.has_value()) << read.error().Message();
  ASSERT_EQ(read->Files.size(), 3u);
  EXPECT_EQ(read->Files[1].UncompressedSize, big);
  EXPECT_EQ(read->Files[2].Offset, (*e3)->Offset);
  auto er = zip::OpenAndTeeRaw(read->Files[2]);
  ASSERT_TRUE(er.has_value());
  // The buffer is larger than the 5 bytes of data, so the read also proves that the entry ends
  // where it should and does not run on into the directory.
  std::string got(8, '\0');
  auto n = zip::ReadFull(**er, std::span<uint8_t>(reinterpret_cast<uint8_t*>(got.data()), got.size()));
  ASSERT_TRUE(n.has_value()) << n.error().Message();
  EXPECT_EQ(got.substr(0, *n), "hello");
  ::close(rfd);

  // A source shorter or longer than the size given fails instead of writing a wrong entry.
  zip::Directory d2;
  // WriteAt replaces as many bytes as it is given, so the string keeps its length. The range must
  // already have been written, since replace throws when the offset is past the end.
  struct Mem : zip::SeekWriter {
    std::string out;
    common::Status Write(zip::Bytes b) override {
      out.append(zip::AsText(b));
      return {};
    }
    common::Status WriteAt(uint64_t off, zip::Bytes b) override {
      out.replace(off, b.size(), zip::AsText(b));
      return {};
    }
  } m;
  // Three and six bytes against a promised four: the first source ends 1 byte short, the second
  // still has data once the four are read.
  zip::BytesReader shorter("abc"), longer("abcdef");
  auto s1 = d2.StreamStored({.name = "s", .mode = 0100644}, &shorter, 4, m);
  ASSERT_FALSE(s1.has_value());
  EXPECT_EQ(s1.error().Message(), "zip entry s: the data ended 1 bytes short of its 4 bytes");
  auto s2 = d2.StreamStored({.name = "l", .mode = 0100644}, &longer, 4, m);
  ASSERT_FALSE(s2.has_value());
  EXPECT_EQ(s2.error().Message(), "zip entry l: the data is longer than its 4 bytes");
}

TEST(TarZip, StreamIsTwoUstarMembers) {
  TempDir dir;
  const std::string z = TwoEntries();
  WriteBytes(dir / "in.zip", z);
  int fd = ::open((dir / "in.zip").c_str(), O_RDONLY);
  zip::StringWriter tar;
  // The input is a plain file descriptor, and the whole tar stream is collected in memory for the
  // checks below.
  ASSERT_TRUE(zip::ZipToTar(fd, tar).has_value());
  ::close(fd);
  WriteBytes(dir / "s.tar", tar.out);
  // GNU tar reads it: two members, directory tail then the whole archive.
  auto list = common::RunProcess({"tar", "-tf", (dir / "s.tar").string()});
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->out, "zipdir.bin\ncontents.zip\n") << list->err;
  auto dirpart = common::RunProcess({"tar", "-xOf", (dir / "s.tar").string(), "zipdir.bin"});
  auto whole = common::RunProcess({"tar", "-xOf", (dir / "s.tar").string(), "contents.zip"});
  ASSERT_TRUE(dirpart.has_value() && whole.has_value());
  EXPECT_EQ(dirpart->out, z.substr(kCd));
  EXPECT_EQ(whole->out, z);

  // A stream whose members come in the other order, or with a third member, is refused.
  const std::string h1 = zip::TarHeader("zipdir.bin", z.size() - kCd), h2 = zip::TarHeader("contents.zip", z.size());
  // Tar members are filled up to 512-byte blocks. The outer remainder keeps a size that is already
  // a multiple from getting a whole extra block; the 124-byte tail gets 388 bytes and the 299-byte
  // archive 213.
  auto pad = [](size_t n) { return std::string((512 - n % 512) % 512, '\0'); };
  const std::string m1 = h1 + z.substr(kCd) + pad(z.size() - kCd), m2 = h2 + z + pad(z.size());
  // Two blocks of zeros mark the end of a tar archive.
  const std::string zeros(1024, '\0');
  // Passes on an error from opening the stream or from the later read, so the caller need not know
  // at which stage a bad member is noticed.
  auto read_all = [](const std::string& stream) -> common::Status {
    auto d = zip::ReadZipTar(std::make_shared<zip::BytesReader>(stream));
    if (!d) return std::unexpected(d.error());
    // Read to the end of the member, as a consumer that reads everything would.
    std::vector<uint8_t> b(1 << 16);
    // 64 KiB is far more than the 299-byte archive, so this read runs into the end of the member
    // and whatever comes after it.
    auto n = d->r->ReadAt(0, b);
    if (!n) return std::unexpected(n.error());
    return {};
  };
  // The hand-built stream is accepted in its proper order, which shows that the refusals below
  // come from the order and number of members and not from bad headers or padding.
  EXPECT_TRUE(read_all(m1 + m2 + zeros).has_value());
  auto swapped = read_all(m2 + m1 + zeros);
  ASSERT_FALSE(swapped.has_value());
  EXPECT_EQ(swapped.error().Message(), "invalid tarzip");
  auto third = read_all(m1 + m2 + m1 + zeros);
  ASSERT_FALSE(third.has_value());
  EXPECT_EQ(third.error().Message(), "invalid tarzip");
}

TEST(BinPatch, AddDumpLoad) {
  using common::binpatch::PatchHeader;
  using common::binpatch::PatchSet;
  struct Case {
    std::string name;
    std::function<void(PatchSet&)> build;
    // Each row is offset, old size, new size. In the split case 4294967296 old bytes become
    // 4294967295 + 1, as one patch holds at most the 32-bit maximum, and the new byte goes with
    // the last piece.
    std::vector<PatchHeader> want;
  };
  const std::vector<Case> cases = {
      {"insertion then deletion at 0 merge",
       [](PatchSet& p) {
         // The insertion covers no old bytes and so ends at 0, just where the deletion starts. The
         // two join as 0+9 old and 3+0 new bytes.
         p.Add(0, 0, "AAA");
         p.Add(0, 9);
       },
       {{0, 9, 3}}},
      {"adjacent replacement merges",
       [](PatchSet& p) {
         // The first patch ends at old offset 10, where the second begins, giving 10+5 old bytes
         // and 1+2 new ones.
         p.Add(0, 10, "A");
         p.Add(10, 5, "BB");
       },
       {{0, 15, 3}}},
      {"deletion over 4 GiB splits", [](PatchSet& p) { p.Add(7, 4294967296, "C"); },
       {{7, 4294967295u, 0}, {7 + 4294967295ll, 1, 1}}},
      {"apart", [](PatchSet& p) {
         // Old bytes 1 to 4 lie between the two and must survive, so these patches cannot be
         // merged.
         p.Add(0, 1, "x");
         p.Add(5, 1, "y");
       },
       {{0, 1, 1}, {5, 1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PatchSet p;
    c.build(p);
    ASSERT_EQ(p.Patches.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(p.Patches[i].Offset, c.want[i].Offset);
      EXPECT_EQ(p.Patches[i].OldSize, c.want[i].OldSize);
      EXPECT_EQ(p.Patches[i].NewSize, c.want[i].NewSize);
      // Blobs runs parallel to Patches: the blob at an index holds the new bytes of the patch at
      // that index.
      EXPECT_EQ(p.Blobs[i]->size(), c.want[i].NewSize);
    }
    auto back = common::binpatch::Load(p.Dump());
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(back->Dump(), p.Dump());
  }
  // An empty set is just the version 1 and the count 0, both big-endian 32-bit numbers.
  EXPECT_EQ(PatchSet().Dump(), std::string("\0\0\0\1\0\0\0\0", 8));
  auto v2 = common::binpatch::Load(std::string("\0\0\0\2\0\0\0\0", 8));
  ASSERT_FALSE(v2.has_value());
  EXPECT_EQ(v2.error().Message(), "unsupported binpatch version 2");
  // The header announces one patch, but only two bytes follow it.
  auto cut = common::binpatch::Load(std::string("\0\0\0\1\0\0\0\1\0\0", 10));
  EXPECT_FALSE(cut.has_value());
}

TEST(BinPatch, ApplyWritesWholeOrNothing) {
  TempDir dir;
  const fs::path in = dir / "in.bin";
  WriteBytes(in, "0123456789");
  ::chmod(in.c_str(), 04750);
  int fd = ::open(in.c_str(), O_RDONLY);
  struct Case {
    std::string name;
    std::function<void(common::binpatch::PatchSet&)> build;
    fs::path out;
    std::string want;  // empty: fails
    std::string reason;
  };
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::vector<Case> cases = {
      {"insert, replace, delete, grow at the end",
       [](auto& p) {
         // Offsets refer to the input, not to the output so far. "<" goes in front, 012 stays, 34
         // becomes xy, 56 stays, 78 is dropped, 9 stays and ">" follows at offset 10, the very
         // end.
         p.Add(0, 0, "<");
         p.Add(3, 2, "xy");
         p.Add(7, 2);
         p.Add(10, 0, ">");
       },
       dir / "out.bin", "<012xy569>", ""},
      {"onto the input itself", [](auto& p) { p.Add(9, 1, "Z"); }, in, "012345678Z", ""},
      {"out of order", [](auto& p) {
         // Add accepts patches in any order; it is Apply that refuses an offset lying before the
         // previous patch.
         p.Add(5, 1, "a");
         p.Add(2, 1, "b");
       },
       dir / "out2.bin", "", "patches out of order"},
      {"past the end", [](auto& p) { p.Add(8, 5, "a"); }, dir / "out3.bin", "", "runs past the end of the input"},
      {"output is a named pipe", [](auto& p) { p.Add(0, 1, "a"); }, dir / "fifo", "", "not a regular file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    common::binpatch::PatchSet p;
    c.build(p);
    auto s = p.Apply(fd, 10, c.out.string(), 04750);
    if (c.want.empty()) {
      ASSERT_FALSE(s.has_value());
      EXPECT_NE(s.error().Message().find(c.reason), std::string::npos) << s.error().Message();
      // The pipe existed before the call, so only the other failing cases can show that no output
      // file was left behind.
      if (c.out.filename() != "fifo") {
        EXPECT_FALSE(fs::exists(c.out));
      }
    } else {
      ASSERT_TRUE(s.has_value()) << s.error().Message();
      EXPECT_EQ(ReadBytes(c.out), c.want);
      struct stat st {};
      ::stat(c.out.c_str(), &st);
      EXPECT_EQ(st.st_mode & 07777, 0750u) << "permission bits kept, set-user-id dropped";
    }
  }
  ::close(fd);
  // Nothing but the files named above is left in the folder.
  size_t n = 0;
  for ([[maybe_unused]] auto& e : fs::directory_iterator(dir.path())) ++n;
  EXPECT_EQ(n, 3u);  // in.bin, out.bin, fifo
}

// Entries whose data is copied from a file with a CRC known beforehand are byte for byte those streamed
// through a reader (folder, empty, small, non-ASCII name, read-only, past one copy chunk); a file shorter
// than the size given fails.
TEST(ZipWrite, CopiedEntriesEqualStreamedOnes) {
  TempDir dir;
  struct Item {
    std::string name, data;
    uint32_t mode;
  };
  // The last item is 3 MiB and 7 bytes, so its size is no round multiple and leaves a remainder
  // after whole chunks.
  const std::vector<Item> items{{"Payload/", "", 040755},
                                {"Payload/empty", "", 0100644},
                                {"Payload/small", "hello", 0100755},
                                {"Payload/caf\xc3\xa9", "utf-8", 0100444},
                                {"Payload/big", std::string((3u << 20) + 7, 'z'), 0100600}};
  auto build = [&](bool copied) {
    const fs::path out = dir / (copied ? "copied.zip" : "streamed.zip");
    int fd = ::open(out.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and this lambda
    // has to return a path.
    EXPECT_GE(fd, 0);
    zip::FdWriter w(fd);
    zip::Directory d;
    for (const auto& it : items) {
      // The time is fixed so that the two archives can be compared byte for byte.
      const zip::StreamEntry e{.name = it.name, .mtime = 1700000001, .mode = it.mode};
      // Folders have no file to copy from, so they take the streamed path in both builds.
      if (!copied || it.name.ends_with("/")) {
        zip::BytesReader r(it.data);
        EXPECT_TRUE(d.StreamStored(e, it.name.ends_with("/") ? nullptr : &r, it.data.size(), w).has_value());
        continue;
      }
      WriteBytes(dir / "src", it.data);
      int in = ::open((dir / "src").c_str(), O_RDONLY | O_CLOEXEC);
      // The CRC is worked out here from the data and handed over, while the streamed build has
      // none to give.
      const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(it.data.data()), it.data.size()));
      auto f = d.StreamStoredCopy(e, in, it.data.size(), crc, w);
      EXPECT_TRUE(f.has_value()) << f.error().Message();
      ::close(in);
    }
    EXPECT_TRUE(d.WriteDirectory(w, w).has_value());
    ::close(fd);
    return out;
  };
  const fs::path streamed = build(false), copied = build(true);
  EXPECT_EQ(ReadBytes(copied), ReadBytes(streamed));
  // Equal files could still be wrong in the same way, so unzip checks the entries independently.
  auto t = common::RunProcess({"unzip", "-t", copied.string()});
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->exit_code, 0) << t->out << t->err;

  WriteBytes(dir / "short", "abc");
  int in = ::open((dir / "short").c_str(), O_RDONLY | O_CLOEXEC);
  int fd = ::open((dir / "x.zip").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  zip::FdWriter w(fd);
  zip::Directory d;
  // The file has three bytes where four are promised.
  auto f = d.StreamStoredCopy({.name = "s", .mode = 0100644}, in, 4, 0, w);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("zip entry s"), std::string::npos) << f.error().Message();
  ::close(in);
  ::close(fd);
}

}  // namespace

/*
 * Builds small PE images in memory, spoils or changes chosen fields, and checks header parsing,
 * digesting, signature embedding and removal, certificate tables and checksums. A Header parsed
 * from memory or from a descriptor supplies the offsets that the digest, embed, extract and
 * removal calls work with, so it has to describe the very image they are given. Embedding comes
 * after a digest pass that has copied the image to the output file. Expected values come from
 * osslsigncode, openssl or plain reference computations kept here.
 */
#include "common/pe/pe.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "common/hex.h"
#include "common/process.h"
#include "tests/support/tempdir.h"

namespace {

using common::pe::Header;
using testsupport::Bytes;
using testsupport::Fd;

// Writes little-endian in place. The bytes must already exist, because operator[] does not grow
// the string.
void PutU16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v);
  b[off + 1] = static_cast<char>(v >> 8);
}
void PutU32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}

// The smallest image osslsigncode accepts: DOS stub pointer, COFF header, optional header with 16 data
// directories, one empty section header, then `extra` patterned bytes.
std::string Image(bool pe32plus, size_t extra, uint32_t lfanew = 0x80) {
  // Both forms end in 16 directories of 8 bytes; the fields before them take 96 bytes in PE32 and
  // 112 in PE32+.
  const size_t opt = pe32plus ? 240 : 224;
  // With the default lfanew this is 128 + 24 + 224 + 40 = 416 bytes for PE32 and 432 for PE32+.
  // Tests below derive their sizes and offsets from these totals.
  std::string b(lfanew + 24 + opt + 40, '\0');
  b[0] = 'M';
  b[1] = 'Z';
  PutU32(b, 60, lfanew);
  std::memcpy(b.data() + lfanew, "PE\0\0", 4);
  PutU16(b, lfanew + 4, pe32plus ? 0x8664 : 0x14c);
  PutU16(b, lfanew + 6, 1);
  PutU16(b, lfanew + 20, static_cast<uint16_t>(opt));
  PutU16(b, lfanew + 22, 0x22);
  const size_t o = lfanew + 24;
  PutU16(b, o, pe32plus ? 0x20b : 0x10b);
  PutU32(b, o + 32, 0x1000);
  PutU32(b, o + 36, 0x200);
  PutU32(b, o + 60, 0x200);
  PutU32(b, o + 64, 0x12345678);  // checksum: never part of the digest
  // The directory count sits 16 bytes later in PE32+, after four stack and heap sizes that widen
  // from 4 to 8 bytes. It must exceed 4, the index of the certificate table, for that entry to
  // exist.
  PutU32(b, o + 92 + (pe32plus ? 16 : 0), 16);
  for (size_t i = 0; i < extra; ++i) b.push_back(static_cast<char>((i * 7 + 3) & 0xff));
  return b;
}

// Offset of the certificate table's directory entry: 24 bytes of signature and COFF header, 96 of
// optional header fields, then four entries of 8 bytes, which makes 152. With the default lfanew
// that is 280 for PE32 and 296 for PE32+.
size_t EntryOffset(bool pe32plus, uint32_t lfanew = 0x80) { return lfanew + 152 + (pe32plus ? 16 : 0); }

// The digest the format defines, computed the plain way over a whole image in memory.
std::string ReferenceDigest(const std::string& img, const Header& h, const EVP_MD* md) {
  // Leaves out the 4-byte checksum and the 8-byte certificate entry, stops where the signed part
  // ends and adds the zero padding. A 1001-byte unsigned PE32 image gives [0, 216), [220, 280),
  // [288, 1001) and 7 zeros.
  std::string covered = img.substr(0, h.checksum_offset) +
                        img.substr(h.checksum_offset + 4, h.cert_entry_offset - h.checksum_offset - 4) +
                        img.substr(h.header_len, h.SignedEnd() - h.header_len) + std::string(h.Padding(), '\0');
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(covered.data(), covered.size(), out, &len, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

// `make` builds the spoiled image when the case runs; `error` is the whole message that parsing
// from memory and from disk must both give.
struct BadCase {
  std::string name;
  std::function<std::string()> make;
  std::string error;
};

TEST(PeHeader, RejectsMalformedImages) {
  // Each image breaks one rule and keeps the earlier ones, so that the intended check is the one
  // that answers. The truncated PE32+ image keeps 0x80 + 170 bytes, which is 2 of the 8 bytes of
  // its certificate entry at 0x80 + 168.
  const std::vector<BadCase> cases = {
      {"63 bytes", [] { return Image(false, 0).substr(0, 63); }, "Corrupt PE file too short"},
      {"e_lfanew past the end",
       [] {
         auto b = Image(false, 0);
         // Still inside the file, but the 100 bytes left there cannot hold the headers.
         PutU32(b, 60, static_cast<uint32_t>(b.size() - 100));
         return b;
       },
       "Corrupt PE file too short"},
      {"e_lfanew near 4 GiB",
       [] {
         auto b = Image(false, 0);
         // Adding even the 24 bytes before the optional header would wrap to 8 in 32-bit
         // arithmetic and look like a valid offset.
         PutU32(b, 60, 0xfffffff0u);
         return b;
       },
       "Corrupt PE file too short"},
      {"unknown magic",
       [] {
         auto b = Image(false, 0);
         PutU16(b, 0x80 + 24, 0x107);
         return b;
       },
       "Corrupt PE file found unknown magic"},
      {"PE32+ cut inside its certificate-table entry", [] { return Image(true, 0).substr(0, 0x80 + 170); },
       "fail to read PE Header"},
      {"no PE signature",
       [] {
         auto b = Image(false, 0);
         b[0x80 + 1] = 'X';
         return b;
       },
       "Unrecognized PE file type"},
      {"four data directories",
       [] {
         auto b = Image(false, 0);
         // Offset 116 is 24 + 92, the PE32 directory count. Four directories have indexes 0 to 3,
         // and the certificate table is index 4.
         PutU32(b, 0x80 + 116, 4);
         return b;
       },
       "Can not handle PE files without certificate table resource"},
      {"certificate table not at the end",
       [] {
         auto b = Image(false, 64);
         // The table covers 32 of the last 64 bytes, so it ends 32 bytes short of the end of the
         // file.
         PutU32(b, EntryOffset(false), static_cast<uint32_t>(b.size() - 64));
         PutU32(b, EntryOffset(false) + 4, 32);
         return b;
       },
       "Corrupt PE file current signature not at end of file"},
      {"certificate table past the end of the file",
       [] {
         auto b = Image(false, 64);
         PutU32(b, EntryOffset(false), static_cast<uint32_t>(b.size() - 16));
         PutU32(b, EntryOffset(false) + 4, 4096);
         return b;
       },
       "Corrupt PE file current signature not at end of file"},
      {"certificate table whose end wraps around 32 bits",
       [] {
         auto b = Image(false, 64);
         // The image has 480 bytes, so the length is 488, and 0xfffffff8 + 488 wraps to exactly
         // 480. A 32-bit sum would pass for a table that ends at the end of the file.
         PutU32(b, EntryOffset(false), 0xfffffff8u);
         PutU32(b, EntryOffset(false) + 4, static_cast<uint32_t>(b.size() + 8));
         return b;
       },
       "Corrupt PE file current signature not at end of file"},
      {"certificate table shorter than its header",
       [] {
         auto b = Image(false, 64);
         // Four bytes at the very end satisfy the end-of-file rule, leaving the length as the one
         // thing wrong.
         PutU32(b, EntryOffset(false), static_cast<uint32_t>(b.size() - 4));
         PutU32(b, EntryOffset(false) + 4, 4);
         return b;
       },
       "Corrupt PE file certificate table shorter than its 8-byte header"},
      {"certificate table starting inside the headers",
       [] {
         auto b = Image(false, 64);
         // The length is chosen to reach the end of the file, so the start offset alone is at
         // fault.
         PutU32(b, EntryOffset(false), 0x40);
         PutU32(b, EntryOffset(false) + 4, static_cast<uint32_t>(b.size() - 0x40));
         return b;
       },
       "Corrupt PE file certificate table overlaps the PE headers"},
      {"PE32+ certificate table right after its entry, over the section table",
       [] {
         auto b = Image(true, 64);
         // 0x80 + 176 is the first byte after the certificate entry, where header_len ends. The
         // remaining directories and the section table still follow, so comparing the start with
         // header_len would not be enough to refuse this image.
         PutU32(b, EntryOffset(true), 0x80 + 176);
         PutU32(b, EntryOffset(true) + 4, static_cast<uint32_t>(b.size() - 0x80 - 176));
         return b;
       },
       "Corrupt PE file certificate table overlaps the PE headers"},
      {"certificate table over the last section's raw data",
       [] {
         auto b = Image(false, 128);
         // The headers end at 416. The section's data covers [416, 512) and the table [480, 544),
         // which ends with the file but shares 32 bytes with the section.
         const uint32_t headers = static_cast<uint32_t>(b.size() - 128);
         const size_t section = 0x80 + 24 + 224;
         PutU32(b, section + 16, 96);       // SizeOfRawData
         PutU32(b, section + 20, headers);  // PointerToRawData
         PutU32(b, EntryOffset(false), headers + 64);
         PutU32(b, EntryOffset(false) + 4, 64);
         return b;
       },
       "Corrupt PE file certificate table overlaps a section's data"},
      {"section table beyond the file",
       [] {
         auto b = Image(false, 64);
         // 60000 section headers of 40 bytes would take 2,400,000 bytes, far past the certificate
         // table at 416 in this 480-byte file.
         PutU16(b, 0x80 + 6, 60000);
         PutU32(b, EntryOffset(false), static_cast<uint32_t>(b.size() - 64));
         PutU32(b, EntryOffset(false) + 4, 64);
         return b;
       },
       "Corrupt PE file certificate table overlaps the PE headers"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string img = c.make();
    auto mem = common::pe::ParseHeader(Bytes(img), img.size());
    ASSERT_FALSE(mem.has_value());
    EXPECT_EQ(mem.error().Message(), c.error);
    EXPECT_EQ(mem.error().Kind(), common::pe::kMalformed);

    // The same bytes go through the descriptor-based reader, which must refuse them with the same
    // words.
    testsupport::WriteBytes(dir / "x.exe", img);
    Fd f(dir / "x.exe");
    auto disk = common::pe::ReadHeader(f.fd);
    ASSERT_FALSE(disk.has_value());
    EXPECT_EQ(disk.error().Message(), c.error);
  }
}

TEST(PeHeader, ReadsBothOptionalHeaderForms) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    std::string img = Image(plus, 1000);
    auto h = common::pe::ParseHeader(Bytes(img), img.size());
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    EXPECT_EQ(h->pe32plus, plus);
    // The same offset in both forms: PE32+ widens ImageBase by 4 bytes but drops the 4-byte field
    // before it, so its extra 16 bytes come after the checksum.
    EXPECT_EQ(h->checksum_offset, 0x80u + 88);
    EXPECT_EQ(h->cert_entry_offset, EntryOffset(plus));
    EXPECT_EQ(h->header_len, EntryOffset(plus) + 8);
    EXPECT_EQ(h->checksum, 0x12345678u);
    EXPECT_FALSE(h->Signed());
    // The certificate entry is all zeros here, so the signed range runs to the end of the file.
    EXPECT_EQ(h->SignedEnd(), img.size());
  }
}

TEST(PeDigest, MatchesOsslsigncodeAndPadsToEight) {
  // Sizes around the 8-byte boundary, for both header forms and several chunkings of the one read.
  testsupport::TempDir dir;
  for (bool plus : {false, true}) {
    // PE32 images come to 1001, 1004, 1008 and 3417 bytes, needing 7, 4, 0 and 7 bytes of padding.
    // The PE32+ ones are 16 bytes longer and need the same.
    for (size_t extra : {585u, 588u, 592u, 3001u}) {
      const std::string img = Image(plus, extra);
      SCOPED_TRACE(fmt::format("{} size {}", plus ? "PE32+" : "PE32", img.size()));
      const auto path = dir / "in.exe";
      testsupport::WriteBytes(path, img);
      auto h = common::pe::ParseHeader(Bytes(img), img.size());
      ASSERT_TRUE(h.has_value());

      // A file left by the previous round must not be taken for this round's output.
      std::filesystem::remove(dir / "data.der");
      auto run = common::RunProcess({"/usr/bin/osslsigncode", "extract-data", "-h", "sha256", "-in",
                                     path.string(), "-out", (dir / "data.der").string()});
      ASSERT_TRUE(run.has_value()) << run.error().Message();
      ASSERT_EQ(run->exit_code, 0) << run->out;
      // The digest is the last element of the extracted data: OCTET STRING of 32 bytes.
      const std::string der = testsupport::ReadBytes(dir / "data.der");
      // Matches the end of the algorithm's NULL parameters and the OCTET STRING header with length
      // 32. The explicit length 4 keeps the embedded zero byte, and rfind passes over equal bytes
      // earlier in the data.
      const std::string marker("\x05\x00\x04\x20", 4);
      const size_t at = der.rfind(marker);
      ASSERT_NE(at, std::string::npos);
      const std::string theirs = der.substr(at + marker.size(), 32);
      // Ties ReferenceDigest to osslsigncode's result, so the tests below can use it alone.
      EXPECT_EQ(common::HexLower(theirs), common::HexLower(ReferenceDigest(img, *h, EVP_sha256())));

      // One-byte chunks split the skipped checksum and certificate entry at each byte; the 1 MiB
      // chunk takes the whole image at once.
      for (size_t chunk : {1u, 7u, 4096u, 1u << 20}) {
        Fd f(path);
        common::pe::DigestPassOptions opts;
        opts.md = EVP_sha256();
        opts.chunk_size = chunk;
        opts.slots = 3;
        auto r = common::pe::DigestPass(f.fd, *h, opts);
        ASSERT_TRUE(r.has_value()) << r.error().Message();
        EXPECT_EQ(common::HexLower(r->digest), common::HexLower(theirs)) << "chunk " << chunk;
      }
    }
  }
}

// The header was parsed before the pass; one whose layout fields changed meanwhile would be hashed over
// ranges the written image's own header does not name: the pass fails instead.
TEST(PeDigest, HeaderChangedAfterParsingFailsThePass) {
  testsupport::TempDir dir;
  struct Case {
    std::string name;
    std::function<void(std::string&)> change;
    bool fails;
  };
  // With 15 directories the certificate entry still exists at the same offset, yet the pass must
  // fail, because the count itself has changed. The body case shows that other bytes may differ
  // from those present at parsing.
  const std::vector<Case> cases = {
      {"optional header magic", [](std::string& b) { PutU16(b, 0x80 + 24, 0x20b); }, true},
      {"e_lfanew", [](std::string& b) { PutU32(b, 60, 0x88); }, true},
      {"data directory count", [](std::string& b) { PutU32(b, 0x80 + 24 + 92, 15); }, true},
      {"a byte of the body (hashed and written as read)", [](std::string& b) { b[b.size() - 3] ^= 1; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = Image(false, 5000);
    const auto path = dir / "in.exe";
    testsupport::WriteBytes(path, img);
    Fd f(path);
    auto h = common::pe::ReadHeader(f.fd);
    ASSERT_TRUE(h.has_value());
    // The change must come after ReadHeader, so that h describes the old image while f, still
    // open, reads the new bytes.
    c.change(img);
    testsupport::WriteBytes(path, img);  // the same file, rewritten where it lies
    const auto out_path = dir / "out.exe";
    // The file has to exist first, since O_RDWR without O_CREAT does not create it.
    testsupport::WriteBytes(out_path, "");
    Fd out(out_path, O_RDWR);
    common::pe::DigestPassOptions opts;
    opts.md = EVP_sha256();
    opts.out_fd = out.fd;
    auto r = common::pe::DigestPass(f.fd, *h, opts);
    if (c.fails) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().Message(), "the image changed while it was read");
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      // The old header still fits, because the changed byte is outside the layout fields; the
      // digest must be that of the changed bytes.
      EXPECT_EQ(r->digest, ReferenceDigest(img, *h, EVP_sha256()));
      EXPECT_EQ(testsupport::ReadBytes(out_path).substr(0, img.size()), img);
    }
  }
}

TEST(PeDigest, WholeFileHashesMatchOpensslDgst) {
  testsupport::TempDir dir;
  // 2,097,589 bytes: 32 chunks of 65536 and a last one of 437. The digest needs 3 bytes of
  // padding, which the whole-file hashes must not include.
  const std::string img = Image(true, 2 * 1024 * 1024 + 5);
  const auto path = dir / "in.exe";
  testsupport::WriteBytes(path, img);
  auto h = common::pe::ParseHeader(Bytes(img), img.size());
  ASSERT_TRUE(h.has_value());
  Fd f(path);
  common::pe::DigestPassOptions opts;
  opts.md = EVP_sha1();
  opts.whole_file_hashes = true;
  opts.chunk_size = 65536;
  auto r = common::pe::DigestPass(f.fd, *h, opts);
  ASSERT_TRUE(r.has_value()) << r.error().Message();
  for (auto [algo, got] : {std::pair{"-md5", r->md5_hex}, std::pair{"-sha1", r->sha1_hex}}) {
    auto run = common::RunProcess({"/usr/bin/openssl", "dgst", algo, "-r", path.string()});
    ASSERT_TRUE(run.has_value());
    // With -r the hash comes first and ends at the first space.
    EXPECT_EQ(run->out.substr(0, run->out.find(' ')), got) << algo;
  }
  EXPECT_EQ(r->digest, ReferenceDigest(img, *h, EVP_sha1()));
}

TEST(PeEmbed, UnsignedImageOf1001BytesIsPaddedThenSigned) {
  testsupport::TempDir dir;
  // Image(false, 0) has 416 bytes, so 585 more are asked for.
  const std::string img = Image(false, 1001 - Image(false, 0).size());
  ASSERT_EQ(img.size(), 1001u);
  const auto in = dir / "in.exe";
  testsupport::WriteBytes(in, img);
  auto h = common::pe::ParseHeader(Bytes(img), img.size());
  ASSERT_TRUE(h.has_value());
  EXPECT_EQ(h->Padding(), 7u);
  EXPECT_EQ(h->PaddedEnd(), 1008u);

  Fd f(in);
  Fd out(dir / "out.exe", O_RDWR | O_CREAT | O_TRUNC);
  common::pe::DigestPassOptions opts;
  opts.md = EVP_sha256();
  // With an output descriptor the pass also copies the image there, and EmbedSignature then
  // completes that copy. Calling it on an empty file would leave the image itself missing.
  opts.out_fd = out.fd;
  auto r = common::pe::DigestPass(f.fd, *h, opts);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->digest, ReferenceDigest(img, *h, EVP_sha256()));

  // 8 header bytes and 1001 of signature make 1009, rounded up to 1016. The image is padded
  // separately, from 1001 to 1008.
  const std::string sig(1001, '\x5a');
  ASSERT_TRUE(common::pe::EmbedSignature(out.fd, *h, Bytes(sig)).has_value());
  const std::string got = testsupport::ReadBytes(dir / "out.exe");
  std::string want = img + std::string(7, '\0') + common::pe::WinCertificate(Bytes(sig));
  // The entry names the padded end as the table's start and the rounded length as its size, so the
  // finished file has 1008 + 1016 = 2024 bytes.
  PutU32(want, h->cert_entry_offset, 1008);
  PutU32(want, h->cert_entry_offset + 4, 1016);
  EXPECT_EQ(got, want);

  // The signed result reads back: table at 1,008 reaching the end, signature with its padding.
  Fd back(dir / "out.exe");
  auto h2 = common::pe::ReadHeader(back.fd);
  ASSERT_TRUE(h2.has_value()) << h2.error().Message();
  EXPECT_EQ(h2->sig_pos, 1008u);
  EXPECT_EQ(h2->sig_len, 1016u);
  // Embedding leaves the checksum field as it was in the input.
  EXPECT_EQ(h2->checksum, 0x12345678u);
  auto extracted = common::pe::ExtractSignature(back.fd, *h2);
  ASSERT_TRUE(extracted.has_value());
  // The stored length is the rounded 1016, so the reader cannot tell the 7 padding zeros from
  // signature bytes and returns them too.
  EXPECT_EQ(*extracted, sig + std::string(7, '\0'));

  // Removal gives back the original and the zero padding signing added.
  Fd removed(dir / "removed.exe", O_RDWR | O_CREAT | O_TRUNC);
  ASSERT_TRUE(common::pe::WriteUnsigned(back.fd, *h2, removed.fd).has_value());
  // The expected bytes also have a zero certificate entry, as img had, so removal must clear it as
  // well as cut the table.
  EXPECT_EQ(testsupport::ReadBytes(dir / "removed.exe"), img + std::string(7, '\0'));
}

TEST(PeEmbed, WinCertificateLengthAndPadding) {
  struct Case {
    size_t sig;
    uint32_t dw_length;
  };
  // The length is the signature plus 8, rounded up to a multiple of 8: 1000 gives 1008 and 8 gives
  // 16 with no padding, while 1 gives 9 and so 16.
  for (const Case& c : std::vector<Case>{{1000, 1008}, {1001, 1016}, {1, 16}, {8, 16}}) {
    const std::string cert = common::pe::WinCertificate(Bytes(std::string(c.sig, '\x01')));
    ASSERT_EQ(cert.size(), c.dw_length);
    // The first four bytes hold the total length, filled in by the lambda; the next four are the
    // fixed revision and type. Both literals need explicit lengths because of their zero bytes.
    EXPECT_EQ(cert.substr(0, 8), std::string("\0\0\0\0\x00\x02\x02\x00", 8).replace(0, 4, [&] {
      std::string l(4, '\0');
      PutU32(l, 0, c.dw_length);
      return l;
    }()));
    EXPECT_EQ(cert.substr(8 + c.sig), std::string(c.dw_length - 8 - c.sig, '\0'));
  }
}

// Certificate tables of one entry and of several (an image signed by several parties), with the padding forms
// signers write and the malformed ones: the first entry's content, how many the table holds, or an error.
TEST(PeCertTable, EntriesOfTheTable) {
  // Unlike WinCertificate, takes the length field separately from the content and adds no padding,
  // so a case can state a length that is unrounded or wrong.
  auto entry = [](uint32_t length, const std::string& content) {
    std::string e(8, '\0');
    PutU32(e, 0, length);
    PutU16(e, 4, 0x0200);
    PutU16(e, 6, 0x0002);
    return e + content;
  };
  // a makes an entry of 8 + 13 = 21 bytes, padded to 24; b makes one of exactly 32.
  const std::string a(13, 'a'), b(24, 'b');
  const std::string first = common::pe::WinCertificate(Bytes(a)), second = common::pe::WinCertificate(Bytes(b));
  struct Case {
    const char* name;
    std::string table;
    size_t entries;  // 0: malformed
    std::string content;
  };
  // A length is rounded up to 8 to find the next entry. With length 21 the next header would start
  // at 24, so of the 11 zeros 3 are padding and 8 form an empty header that ends the list. Lengths
  // 4, 200 and 64 fail because they are below the header size or beyond what the table has left.
  const std::vector<Case> cases = {
      {"one entry padded within its length", first, 1, a + std::string(3, '\0')},
      {"one entry, the padding after its length", entry(21, a) + std::string(11, '\0'), 1, a},
      {"two entries", first + second, 2, a + std::string(3, '\0')},
      {"two entries, the first's length unpadded", entry(21, a) + std::string(3, '\0') + second, 2, a},
      {"three entries and zeros", first + second + first + std::string(16, '\0'), 3, a + std::string(3, '\0')},
      {"a length shorter than the header", entry(4, a) + std::string(3, '\0'), 0, ""},
      {"a length past the table", entry(200, a) + std::string(3, '\0'), 0, ""},
      {"bytes after the first entry too few for a header", first + "\x01\0\0\0", 0, ""},
      {"a second entry past the table", first + entry(64, b), 0, ""},
      {"a zero length followed by data", first + std::string(8, '\0') + "\x01" + std::string(7, '\0'), 0, ""},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = Image(false, 100);
    // Rounds 516 up to 520, so the table starts on an 8-byte boundary.
    img.resize((img.size() + 7) / 8 * 8, '\0');
    // Taken before the table is appended, while the image size is still the table's offset.
    PutU32(img, EntryOffset(false), static_cast<uint32_t>(img.size()));
    PutU32(img, EntryOffset(false) + 4, static_cast<uint32_t>(c.table.size()));
    img += c.table;
    testsupport::WriteBytes(dir / "img.exe", img);
    Fd f(dir / "img.exe");
    auto h = common::pe::ReadHeader(f.fd);
    ASSERT_TRUE(h.has_value()) << h.error().Message();
    size_t entries = 0;
    auto sig = common::pe::ExtractSignature(f.fd, *h, &entries);
    if (c.entries == 0) {
      ASSERT_FALSE(sig.has_value());
      EXPECT_EQ(sig.error().Kind(), common::pe::kMalformed);
      // Only part of the message is compared, as the malformed cases share that wording but may
      // differ in the rest.
      EXPECT_NE(sig.error().Message().find("certificate table entry"), std::string::npos) << sig.error().Message();
      continue;
    }
    ASSERT_TRUE(sig.has_value()) << sig.error().Message();
    EXPECT_EQ(entries, c.entries);
    EXPECT_EQ(*sig, c.content);
    // The first entry alone, without counting the rest.
    auto alone = common::pe::ExtractSignature(f.fd, *h);
    ASSERT_TRUE(alone.has_value());
    EXPECT_EQ(*alone, c.content);
  }
}

TEST(PeIndirectData, HasTheExactEncoding) {
  const std::string digest(32, '\xab');
  auto d = common::pe::PeIndirectData(EVP_sha256(), Bytes(digest));
  ASSERT_TRUE(d.has_value());
  std::string link;
  // Big-endian UTF-16: a zero byte before each character turns 14 characters into 28 bytes, the
  // 0x1c just before `link` in the expected data.
  for (char c : std::string("<<<Obsolete>>>")) link += std::string(1, '\0') + c;
  const std::string want = std::string("\x30\x68\x30\x33\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x01\x0f", 16) +
                           std::string("\x30\x25\x03\x01\x00\xa0\x20\xa2\x1e\x80\x1c", 11) + link +
                           std::string("\x30\x31\x30\x0d\x06\x09\x60\x86\x48\x01\x65\x03\x04\x02\x01\x05\x00\x04\x20",
                                       19) +
                           digest;
  EXPECT_EQ(common::HexLower(*d), common::HexLower(want));
  // SM3 digests also have 32 bytes, so the refusal is about the algorithm, not the length.
  EXPECT_FALSE(common::pe::PeIndirectData(EVP_sm3(), Bytes(digest)).has_value());
}
}  // namespace

namespace {

// ComputeChecksum reads a descriptor, so the bytes go through a temporary file. A failure is
// recorded and gives 0.
uint32_t FileChecksum(const std::string& bytes, uint32_t checksum_offset) {
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir / "f", bytes);
  Fd fd(dir / "f");
  auto sum = common::pe::ComputeChecksum(fd.fd, checksum_offset);
  EXPECT_TRUE(sum.has_value());
  return sum ? *sum : 0;
}

}  // namespace

// A checksum carried over a change of some bytes equals the checksum computed from the whole changed file,
// at even and odd offsets, when the file grows and when it shrinks; one that cannot be right is not carried.
TEST(PeChecksum, AdjustedChecksumEqualsAFreshOne) {
  // The data is no PE image: the checksum needs just the bytes and the offset of the field to
  // skip.
  constexpr uint32_t kAt = 88;
  std::string base(70001, '\0');
  for (size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>((i * 7919u) >> 3);
  struct Change {
    const char* name;
    size_t at;
    size_t old_len;
    std::string now;  // replaces base[at, at + old_len)
  };
  // The tail cases replace up to the end of the 70001 bytes: one grows the file to 74991, the
  // other cuts it to 60001. The last case spans [86, 94), so the skipped field [88, 92) lies
  // within the change.
  const Change changes[] = {
      {"middle, even", 1000, 8, "\xff\x01\x02\x03\x04\x05\x06\x07"},
      {"middle, odd", 1001, 3, "abc"},
      {"tail grows, odd length", 69990, 11, std::string(5000, '\x5a') + "z"},
      {"tail shrinks to an odd end", 60001, 10000, ""},
      {"over the checksum field", 86, 8, "ABCDEFGH"},
  };
  for (const auto& c : changes) {
    SCOPED_TRACE(c.name);
    std::string after = base;
    after.replace(c.at, c.old_len, c.now);
    const uint32_t before_sum = FileChecksum(base, kAt);
    // Both skip the checksum field as the full computation does; otherwise the last case would
    // count bytes that before_sum left out.
    common::pe::ChecksumAccumulator removed({{kAt, kAt + 4ull}}), added({{kAt, kAt + 4ull}});
    // The file offset is passed along because its parity decides whether a byte is the low or the
    // high half of its word.
    removed.Update(c.at, Bytes(base.substr(c.at, c.old_len)));
    added.Update(c.at, Bytes(c.now));
    auto adjusted = common::pe::AdjustChecksum(before_sum, base.size(), removed, added, after.size());
    ASSERT_TRUE(adjusted.has_value());
    EXPECT_EQ(*adjusted, FileChecksum(after, kAt));
  }
  common::pe::ChecksumAccumulator none;
  // The checksum is a folded 16-bit sum plus the file size, so a value below the size cannot be
  // right.
  EXPECT_FALSE(common::pe::AdjustChecksum(0, base.size(), none, none, base.size()).has_value());
  // The folded sum is at most 0xFFFF, so size + 0x10000 is the first value too large.
  EXPECT_FALSE(common::pe::AdjustChecksum(static_cast<uint32_t>(base.size()) + 0x10000, base.size(), none, none,
                                          base.size())
                   .has_value());
}

namespace {

// The image checksum by its definition, one word at a time: the one's-complement sum of the little-endian
// words (an odd last byte padded with zero, the four bytes at `at` left out), plus the size.
uint32_t WordByWord(const std::string& b, size_t at) {
  uint64_t sum = 0;
  for (size_t i = 0; i < b.size(); i += 2) {
    // Skips whole words, so `at` must be even.
    if (i >= at && i < at + 4) continue;
    sum += static_cast<uint8_t>(b[i]) | (i + 1 < b.size() ? static_cast<uint8_t>(b[i + 1]) << 8 : 0);
    // Adding the carry back at each step keeps the sum within 16 bits: 0xFFFF + 0xFFFF = 0x1FFFE
    // folds to 0xFFFF.
    sum = (sum & 0xFFFF) + (sum >> 16);
  }
  return static_cast<uint32_t>((sum & 0xFFFF) + b.size());
}

}  // namespace

// The accumulator (and ComputeChecksum, which uses it) gives the checksum of the definition whatever the
// bytes and however they are cut: pieces at odd offsets, of odd lengths, and runs of 0xFF long enough to
// overflow any narrow running sum.
TEST(PeChecksum, AccumulatorGivesTheChecksumOfTheDefinition) {
  constexpr size_t kAt = 0x80 + 88;
  auto pattern = [](size_t n) {
    std::string s(n, '\0');
    uint32_t x = 0x2468ace0u ^ static_cast<uint32_t>(n);
    // Unsigned wraparound is intended; the top byte of the state is used, and the seed depends on
    // the length, so the files differ in content as well as size.
    for (auto& c : s) c = static_cast<char>((x = x * 1664525u + 1013904223u) >> 24);
    return s;
  };
  // The 1 MiB run of 0xFF holds 524288 words of 0xFFFF, about 34 billion in total, which does not
  // fit in 32 bits unless carries are folded in on the way.
  const struct {
    const char* name;
    std::string bytes;
  } files[] = {
      {"short, odd", pattern(kAt + 7)},
      {"one byte past a multiple of 8", pattern(4097)},
      {"several runs of the wide sum", pattern((1u << 18) + 6)},
      {"all 0xFF, odd", std::string((1u << 20) + 1, '\xff')},
      {"0xFF then zeros", std::string(1u << 19, '\xff') + std::string(11, '\0')},
  };
  // The odd sizes make pieces start at even and odd offsets in turn, so words are split between
  // two updates.
  const std::vector<size_t> cuts = {0, 1, 3, 4093, 65537};  // piece sizes; 0: the whole file at once
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const uint32_t want = WordByWord(f.bytes, kAt);
    for (size_t cut : cuts) {
      SCOPED_TRACE(cut);
      common::pe::ChecksumAccumulator sum({{kAt, kAt + 4ull}});
      // A step of 0 would never advance the loop, so 0 is replaced by the file size.
      const size_t step = cut == 0 ? f.bytes.size() : cut;
      for (size_t off = 0; off < f.bytes.size(); off += step) sum.Update(off, Bytes(f.bytes.substr(off, step)));
      // Finish needs the size because it is added to the folded sum.
      EXPECT_EQ(sum.Finish(f.bytes.size()), want);
    }
    EXPECT_EQ(FileChecksum(f.bytes, kAt), want);
  }
}

// Cabinet Authenticode code against gcab fixtures and osslsigncode as the independent signer and digester.
#include "common/cab/cab.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>

#include "common/hex.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/osslsign.h"
#include "tests/support/pki_fixture.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using testsupport::Bytes;
using testsupport::Fd;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Overwrites two bytes in place, low byte first, as cabinet fields are stored. The string must
// already reach past off + 1, since indexing does not grow it.
void Put16(std::string& b, size_t off, uint16_t v) {
  b[off] = static_cast<char>(v);
  b[off + 1] = static_cast<char>(v >> 8);
}
void Put32(std::string& b, size_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[off + i] = static_cast<char>(v >> (8 * i));
}
// Reads from the highest byte down, so 10 27 00 00 gives 0x2710. The cast to uint8_t keeps a byte
// of 0x80 or more from being sign-extended where char is signed.
uint32_t Get32(const std::string& b, size_t off) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(b[off + i]);
  return v;
}

// Leaves fixture.cab in dir as well as returning its bytes; the tests use both, opening the file
// by that name. `big` changes only the size of b.bin.
std::string Fixture(const TempDir& dir, size_t big = 5000) {
  testsupport::MakeCabinet(dir / "fixture.cab",
                           {{"a.txt", "hello cabinet\n"}, {"b.bin", testsupport::Pattern(big, 7)}});
  return ReadBytes(dir / "fixture.cab");
}

// Digest of a cabinet file; when `out` is given, also writes the signed cabinet's body there.
std::string OurDigest(const fs::path& in, const EVP_MD* md, const fs::path& out = {}) {
  Fd f(in);
  auto l = common::cab::ReadHeader(f.fd);
  // ASSERT macros return without a value and so cannot be used in a function that returns a
  // string; the check is made with EXPECT and an explicit return.
  EXPECT_TRUE(l.has_value()) << l.error().Message();
  if (!l) return {};
  common::cab::DigestPassOptions o;
  o.md = md;
  // Declared outside the `if` so that the output stays open until DigestPass has written through
  // o.out_fd.
  std::optional<Fd> of;
  if (!out.empty()) {
    of.emplace(out, O_RDWR | O_CREAT | O_TRUNC);
    o.out_fd = of->fd;
  }
  auto r = common::cab::DigestPass(f.fd, *l, o);
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // A failure gives an empty string. Two failed digests would compare equal, but the EXPECT above
  // has already failed the test by then.
  return r ? r->digest : std::string();
}

class CabTest : public testsupport::SuitePkiTest {};

// Known vector: the indirect data we build equals, byte for byte, what osslsigncode computes for the same
// cabinet, unsigned (the digest of the cabinet as it will be) and signed (re-signing keeps the digest).
TEST_F(CabTest, IndirectDataMatchesOsslsigncode) {
  const std::string original = Fixture(dir_);
  // The signature is made with SHA-1 while the last row asks for SHA-256, so a digest merely
  // copied out of the signature could not match.
  ASSERT_TRUE(testsign::Sign(pki_->path(), dir_ / "fixture.cab", dir_ / "signed.cab", {.hash = "sha1"}).has_value());
  struct Case {
    const char* name;
    fs::path file;
    const EVP_MD* md;
    const char* hash;
  };
  const std::vector<Case> cases = {
      {"unsigned, SHA-256", dir_ / "fixture.cab", EVP_sha256(), "sha256"},
      {"unsigned, SHA-1", dir_ / "fixture.cab", EVP_sha1(), "sha1"},
      {"signed by osslsigncode, SHA-256", dir_ / "signed.cab", EVP_sha256(), "sha256"},
  };
  std::string unsigned_digest;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto theirs = testsign::ExtractData(c.file, c.hash);
    ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
    const std::string digest = OurDigest(c.file, c.md);
    auto ours = common::cab::IndirectData(c.md, Bytes(digest));
    ASSERT_TRUE(ours.has_value());
    // A search rather than a comparison, so their output may hold more than our indirect data.
    EXPECT_NE(theirs->find(*ours), std::string::npos) << common::HexLower(*theirs) << "\n" << common::HexLower(*ours);
    // Remembers the digest of the first SHA-256 row. The unsigned row must therefore stay ahead of
    // the signed one, which is compared with it.
    if (c.md == EVP_sha256() && unsigned_digest.empty()) unsigned_digest = digest;
    if (c.file == dir_ / "signed.cab") {
      EXPECT_EQ(digest, unsigned_digest);
    }
  }
}

// Signing writes the cabinet osslsigncode would write around the same signature, and removal gives the
// original back byte for byte, whatever the signature's length.
TEST_F(CabTest, EmbedThenRemoveGivesTheOriginal) {
  const std::string original = Fixture(dir_);
  // Lengths on both sides of a multiple of 8, and 8 itself, which needs no padding.
  for (size_t sig_len : {1u, 7u, 8u, 1001u}) {
    SCOPED_TRACE(sig_len);
    const std::string sig = testsupport::Pattern(sig_len, 3);
    // Must run before EmbedSignature: it writes the body of out.cab, which is then opened without
    // O_TRUNC so that the signature is added to it.
    OurDigest(dir_ / "fixture.cab", EVP_sha256(), dir_ / "out.cab");
    {
      Fd in(dir_ / "fixture.cab"), out(dir_ / "out.cab", O_RDWR);
      auto l = common::cab::ReadHeader(in.fd);
      ASSERT_TRUE(l.has_value());
      // The layout is the one read from the unsigned input, not from out.cab.
      ASSERT_TRUE(common::cab::EmbedSignature(out.fd, *l, Bytes(sig)).has_value());
    }
    const std::string signed_cab = ReadBytes(dir_ / "out.cab");
    // The outer % 8 turns a padding of 8 into 0. A length of 1001 leaves 1, so 7 bytes are added
    // to make 1008.
    const size_t padded = sig_len + (8 - sig_len % 8) % 8;
    // The 24 bytes go in at offset 36, where the folder table began; it now begins at 60. Offsets
    // that point into the cabinet therefore grow by 24, as the checks below expect.
    ASSERT_EQ(signed_cab.size(), original.size() + 24 + padded);
    EXPECT_EQ(Get32(signed_cab, 8), original.size() + 24);           // cbCabinet
    EXPECT_EQ(Get32(signed_cab, 16), Get32(original, 16) + 24);     // coffFiles
    EXPECT_EQ(signed_cab[30], 4);                                    // reserve present
    EXPECT_EQ(Get32(signed_cab, 40), 0x00100000u);
    EXPECT_EQ(Get32(signed_cab, 44), original.size() + 24);
    EXPECT_EQ(Get32(signed_cab, 48), padded);
    EXPECT_EQ(Get32(signed_cab, 60), Get32(original, 36) + 24);     // the folder's data
    EXPECT_EQ(signed_cab.substr(original.size() + 24, sig_len), sig);

    // The digest of the signed result equals the one computed before signing.
    EXPECT_EQ(OurDigest(dir_ / "out.cab", EVP_sha256()), OurDigest(dir_ / "fixture.cab", EVP_sha256()));

    // O_TRUNC clears the result of the previous round, so no old bytes can remain after the new
    // ones.
    Fd in(dir_ / "out.cab"), out(dir_ / "plain.cab", O_RDWR | O_CREAT | O_TRUNC);
    auto l = common::cab::ReadHeader(in.fd);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    auto extracted = common::cab::ExtractSignature(in.fd, *l);
    ASSERT_TRUE(extracted.has_value());
    // Only the first sig_len bytes are compared, since the recorded size covers the padding too.
    EXPECT_EQ(extracted->substr(0, sig_len), sig);
    ASSERT_TRUE(common::cab::WriteUnsigned(in.fd, *l, out.fd).has_value());
    EXPECT_EQ(ReadBytes(dir_ / "plain.cab"), original);
  }
}

// A foreign signature whose recorded size is not a multiple of 8: removal keeps [0, cbCabinet) and so never
// cuts into cabinet data (rounding the size up would).
TEST_F(CabTest, RemovalOfAForeignSignatureKeepsTheCabinet) {
  const std::string original = Fixture(dir_);
  ASSERT_TRUE(testsign::Sign(pki_->path(), dir_ / "fixture.cab", dir_ / "signed.cab").has_value());
  std::string foreign = ReadBytes(dir_ / "signed.cab");
  // The cabinet's own size, which is also the offset where the signature begins.
  const uint32_t total = Get32(foreign, 8);
  // Cut the signature to an odd length and record that length.
  foreign.resize(total + 1003);
  // Offset 48 holds the signature's size. It has to agree with the shortened file, or the header
  // would be refused before removal is tried. 1003 is 3 over a multiple of 8: rounded up to 1008
  // and counted back from the end of the file, it would take 5 bytes of the cabinet.
  Put32(foreign, 48, 1003);
  WriteBytes(dir_ / "foreign.cab", foreign);
  for (const fs::path& in_path : {dir_ / "signed.cab", dir_ / "foreign.cab"}) {
    SCOPED_TRACE(in_path.filename().string());
    Fd in(in_path), out(dir_ / "plain.cab", O_RDWR | O_CREAT | O_TRUNC);
    auto l = common::cab::ReadHeader(in.fd);
    ASSERT_TRUE(l.has_value()) << l.error().Message();
    ASSERT_TRUE(common::cab::WriteUnsigned(in.fd, *l, out.fd).has_value());
    EXPECT_EQ(ReadBytes(dir_ / "plain.cab"), original);
  }
}

TEST_F(CabTest, MalformedCabinetsAreRefused) {
  const std::string good = Fixture(dir_, 300);
  std::string signed_cab;
  {
    // Signs with 16 filler bytes, as only the layout matters to the header checks. Being a
    // multiple of 8, they need no padding.
    OurDigest(dir_ / "fixture.cab", EVP_sha256(), dir_ / "s.cab");
    Fd in(dir_ / "fixture.cab"), out(dir_ / "s.cab", O_RDWR);
    auto l = common::cab::ReadHeader(in.fd);
    ASSERT_TRUE(common::cab::EmbedSignature(out.fd, *l, Bytes(std::string(16, 'S'))).has_value());
    signed_cab = ReadBytes(dir_ / "s.cab");
  }
  // `error` is a part of the expected message, and `kind` separates a file that is no cabinet at
  // all from a damaged or unsupported one.
  struct Case {
    std::string name;
    std::string bytes;
    std::string error;
    int kind;
  };
  // Takes the string by value, so each row changes its own copy and the good cabinet stays intact
  // for the next.
  auto with = [](std::string b, auto f) {
    f(b);
    return b;
  };
  // The flags are at offset 30: 1 for a previous cabinet, 2 for a next one, 4 for a reserve; 8 is
  // not supported. Rows based on signed_cab that rewrite the flags keep the 4 set (5, 6, 12), so
  // the reserve is still read. Two of them break two rules at once, and the expected text shows
  // which check comes first.
  const std::vector<Case> cases = {
      {"not a cabinet", with(good, [](std::string& b) { b[0] = 'X'; }), "not a cabinet file",
       common::cab::kNotCabinet},
      {"next cabinet", with(good, [](std::string& b) { Put16(b, 30, 2); }), "multipart cab files are not supported",
       common::cab::kMalformed},
      {"previous cabinet", with(good, [](std::string& b) { Put16(b, 30, 1); }),
       "multipart cab files are not supported", common::cab::kMalformed},
      {"unknown flag", with(good, [](std::string& b) { Put16(b, 30, 8); }), "unsupported flags in cabinet file",
       common::cab::kMalformed},
      {"one stray byte", good + "x", "trailing garbage after cabinet", common::cab::kMalformed},
      {"truncated", good.substr(0, good.size() - 1), "shorter than its header says", common::cab::kMalformed},
      {"shorter than a header", good.substr(0, 20), "cabinet shorter than its header", common::cab::kMalformed},
      {"file table not after the folders", with(good, [](std::string& b) { Put32(b, 16, Get32(b, 16) + 8); }),
       "does not follow the folder table", common::cab::kMalformed},
      {"folder data outside", with(good, [](std::string& b) { Put32(b, 36, 0x7fffffff); }),
       "folder 0 starts outside the cabinet", common::cab::kMalformed},
      {"reserve of 16 bytes", with(signed_cab, [](std::string& b) { Put16(b, 36, 16); }), "unknown reserved data",
       common::cab::kMalformed},
      {"per-folder reserve", with(signed_cab, [](std::string& b) { b[38] = 4; }), "unknown reserved data",
       common::cab::kMalformed},
      {"signature header names another size", with(signed_cab, [](std::string& b) { Put32(b, 44, 99); }),
       "mismatch between cabinet size and signature header size", common::cab::kMalformed},
      // The reserve is checked before the other flags.
      {"multipart with a reserve of 16 bytes", with(signed_cab, [](std::string& b) { Put16(b, 36, 16), Put16(b, 30, 6); }),
       "unknown reserved data", common::cab::kMalformed},
      {"unknown flag, signature header names another size",
       with(signed_cab, [](std::string& b) { Put32(b, 44, 99), Put16(b, 30, 12); }),
       "mismatch between cabinet size and signature header size", common::cab::kMalformed},
      {"previous cabinet with a good reserve", with(signed_cab, [](std::string& b) { Put16(b, 30, 5); }),
       "multipart cab files are not supported", common::cab::kMalformed},
      {"signature longer than the file", with(signed_cab, [](std::string& b) { Put32(b, 48, 0x10000); }),
       "shorter than its header says", common::cab::kMalformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The file size is passed apart from the bytes, so the parser can compare it with the sizes
    // the header records.
    auto l = common::cab::ParseHeader(Bytes(c.bytes), c.bytes.size());
    ASSERT_FALSE(l.has_value());
    EXPECT_NE(l.error().Message().find(c.error), std::string::npos) << l.error().Message();
    EXPECT_EQ(l.error().Kind(), c.kind);
    // The same from a file.
    WriteBytes(dir_ / "bad.cab", c.bytes);
    Fd f(dir_ / "bad.cab");
    EXPECT_FALSE(common::cab::ReadHeader(f.fd).has_value());
  }
  // Every prefix of a signed cabinet is refused without a crash.
  for (size_t n = 0; n < signed_cab.size(); n += 7) {
    // n is also given as the file size, so a prefix that holds the whole header still falls short
    // of the size recorded in it.
    EXPECT_FALSE(common::cab::ParseHeader(Bytes(signed_cab.substr(0, n)), n).has_value()) << n;
  }
}

}  // namespace

// Compound documents: reading msibuild packages and hand-made documents (version 3 and 4), hostile
// structures, and in-place edits checked with olefile as the independent reader.
#include "common/cfb/cfb.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <map>

#include "common/digest.h"
#include "common/msi/msi.h"
#include "common/process.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/tempdir.h"

namespace {

namespace fs = std::filesystem;
namespace cfb = common::cfb;
using testsupport::Bytes;
using testsupport::Fd;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// A small document made by hand: sector 0 the SAT, sector 1 the directory, then stream "A" in regular
// sectors and stream "B" in the short-sector stream. Tests change the parts before Bytes().
struct MiniDoc {
  uint16_t shift = 9;
  cfb::Header h;
  std::vector<cfb::SecID> sat;
  std::vector<cfb::RawDirEnt> dir;
  std::vector<std::string> sectors;  // sector contents from sector 0
  std::string a = testsupport::Pattern(5000, 1);
  std::string b = testsupport::Pattern(100, 2);

  explicit MiniDoc(uint16_t sector_shift = 9) : shift(sector_shift) {
    const size_t ss = size_t{1} << shift;
    const uint8_t magic[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    std::memcpy(h.magic.data(), magic, 8);
    h.version = shift == 12 ? 4 : 3;
    h.revision = 0x3E;
    h.byte_order = 0xFFFE;
    h.sector_shift = shift;
    h.short_sector_shift = 6;
    h.sat_sectors = 1;
    h.dir_next = 1;
    h.min_std_stream_size = 4096;
    h.msat.fill(cfb::kFreeSect);
    h.msat[0] = 0;
    // Sectors: 0 SAT, 1 directory, 2 short SAT, 3 the short-sector stream, 4.. stream A.
    const size_t a_secs = (a.size() + ss - 1) / ss;
    sat.assign(ss / 4, cfb::kFreeSect);
    sat[0] = cfb::kSatSect;
    sat[1] = cfb::kEndOfChain;
    sat[2] = cfb::kEndOfChain;
    sat[3] = cfb::kEndOfChain;
    for (size_t i = 0; i < a_secs; ++i) sat[4 + i] = i + 1 < a_secs ? static_cast<cfb::SecID>(5 + i) : cfb::kEndOfChain;
    h.ssat_next = 2;
    h.ssat_count = 1;
    dir.resize(ss / 128);
    auto name = [](cfb::RawDirEnt& e, std::u16string_view n) {
      std::copy(n.begin(), n.end(), e.name_runes.begin());
      e.name_length = static_cast<uint16_t>(2 * (n.size() + 1));
    };
    name(dir[0], u"Root Entry");
    dir[0].type = cfb::kTypeRoot;
    dir[0].storage_root = 1;
    dir[0].next_sector = 3;
    dir[0].stream_size = 128;
    dir[0].uid[0] = 0x84;
    name(dir[1], u"A");
    dir[1].type = cfb::kTypeStream;
    dir[1].color = 1;
    dir[1].right = 2;
    dir[1].next_sector = 4;
    dir[1].stream_size = static_cast<uint32_t>(a.size());
    name(dir[2], u"B");
    dir[2].type = cfb::kTypeStream;
    dir[2].color = 1;
    dir[2].next_sector = 0;
    dir[2].stream_size = static_cast<uint32_t>(b.size());
    for (size_t i = 3; i < dir.size(); ++i) dir[i].next_sector = 0;
    sectors.resize(4 + a_secs, std::string(ss, '\0'));
    // Short SAT: short sectors 0 and 1 hold B.
    std::string ssat(ss, '\xff');
    auto put32 = [](std::string& s, size_t off, uint32_t v) {
      for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (8 * i));
    };
    put32(ssat, 0, 1);
    put32(ssat, 4, static_cast<uint32_t>(cfb::kEndOfChain));
    sectors[2] = ssat;
    std::memcpy(sectors[3].data(), b.data(), b.size());
    for (size_t i = 0; i < a_secs; ++i) {
      const size_t n = std::min(ss, a.size() - i * ss);
      std::memcpy(sectors[4 + i].data(), a.data() + i * ss, n);
    }
  }

  std::string Bytes() const {
    const size_t ss = size_t{1} << shift;
    std::string out(std::max<size_t>(512, ss), '\0');
    h.Encode(reinterpret_cast<uint8_t*>(out.data()));
    std::vector<std::string> secs = sectors;
    for (size_t i = 0; i < sat.size(); ++i)
      for (int k = 0; k < 4; ++k) secs[0][4 * i + k] = static_cast<char>(static_cast<uint32_t>(sat[i]) >> (8 * k));
    for (size_t i = 0; i < dir.size(); ++i) dir[i].Encode(reinterpret_cast<uint8_t*>(secs[1].data()) + 128 * i);
    for (const auto& s : secs) out += s;
    return out;
  }
};

std::string Sha256(const std::string& data) {
  common::Digester d(EVP_sha256());
  (void)d.Update(data);
  return d.HexFinal().value_or("");
}

class CfbTest : public ::testing::Test {
 protected:
  // Opens `bytes` as a document and reads every stream at the root; the first error, if any.
  std::optional<common::Error> OpenAndRead(const std::string& bytes) {
    WriteBytes(dir_ / "doc", bytes);
    Fd f(dir_ / "doc");
    auto d = cfb::ComDoc::ReadFile(f.fd);
    if (!d) return d.error();
    for (int32_t i : d->RootFiles()) {
      if (d->Files()[static_cast<size_t>(i)].type != cfb::kTypeStream) continue;
      auto s = d->ReadStreamAll(i, 1u << 30);
      if (!s) return s.error();
    }
    return std::nullopt;
  }

  // Every stream of a document as olefile (an independent reader) sees it: path -> SHA-256 of its content.
  std::map<std::string, std::string> OleStreams(const fs::path& file) {
    static const char* kScript =
        "import hashlib, olefile, sys\n"
        "ole = olefile.OleFileIO(sys.argv[1])\n"
        "for path in ole.listdir(streams=True, storages=False):\n"
        "    data = ole.openstream(path).read()\n"
        "    sys.stdout.write('/'.join(path).encode('utf-16-le').hex() + ' ' + hashlib.sha256(data).hexdigest() + '\\n')\n";
    auto r = common::RunProcess({"/usr/bin/python3", "-c", kScript, file.string()});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
    std::map<std::string, std::string> out;
    if (!r) return out;
    auto unhex = [](const std::string& h) {
      std::string b;
      for (size_t i = 0; i + 1 < h.size(); i += 2) b.push_back(static_cast<char>(std::stoi(h.substr(i, 2), nullptr, 16)));
      return b;
    };
    size_t start = 0;
    while (start < r->out.size()) {
      size_t nl = r->out.find('\n', start);
      if (nl == std::string::npos) nl = r->out.size();
      const std::string line = r->out.substr(start, nl - start);
      start = nl + 1;
      const size_t sp = line.find(' ');
      if (sp == std::string::npos) continue;
      const std::string raw = unhex(line.substr(0, sp));
      std::u16string name(raw.size() / 2, u'\0');
      std::memcpy(name.data(), raw.data(), name.size() * 2);
      out[cfb::Utf16ToUtf8(name)] = line.substr(sp + 1);
    }
    return out;
  }

  TempDir dir_;
};

TEST_F(CfbTest, HandMadeDocumentsReadTheSameInBothVersions) {
  for (uint16_t shift : {9, 12}) {
    SCOPED_TRACE(shift);
    MiniDoc m(shift);
    WriteBytes(dir_ / "doc", m.Bytes());
    Fd f(dir_ / "doc");
    auto d = cfb::ComDoc::ReadFile(f.fd);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->FirstSector(), shift == 12 ? 4096u : 512u);
    EXPECT_EQ(d->RootStorage().Name(), "Root Entry");
    ASSERT_EQ(d->RootFiles().size(), 2u);
    auto a = d->FindRootStream(u"a");  // letter case ignored
    auto b = d->FindRootStream(u"B");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(d->ReadStreamAll(*a, 1 << 20).value_or(""), m.a);
    EXPECT_EQ(d->ReadStreamAll(*b, 1 << 20).value_or(""), m.b);
    // Reading in odd pieces gives the same bytes.
    auto r = d->ReadStream(*a);
    ASSERT_TRUE(r.has_value());
    std::string got;
    std::vector<uint8_t> buf(77);
    while (r->Remaining() > 0) {
      auto n = r->Read(buf);
      ASSERT_TRUE(n.has_value()) << n.error().Message();
      got.append(reinterpret_cast<const char*>(buf.data()), *n);
    }
    EXPECT_EQ(got, m.a);
    auto ls = d->ListDir(*a);
    ASSERT_FALSE(ls.has_value());
    EXPECT_EQ(ls.error().Message(), "ListDir() on a non-directory object");
    EXPECT_EQ(d->ReadStream(d->RootStorage().index).error().Message(), "not a stream");
  }
}

TEST_F(CfbTest, HostileDocumentsGiveClearErrors) {
  using Tweak = std::function<void(MiniDoc&)>;
  struct Case {
    std::string name;
    Tweak tweak;
    std::string error;
    uint16_t shift = 9;
  };
  const std::vector<Case> cases = {
      {"sector shift 4", [](MiniDoc& m) { m.h.sector_shift = 4; }, "unreasonable header values"},
      {"sector shift 29", [](MiniDoc& m) { m.h.sector_shift = 29; }, "unreasonable header values"},
      {"short shift equal to the sector shift", [](MiniDoc& m) { m.h.short_sector_shift = 9; },
       "unreasonable header values"},
      {"byte order", [](MiniDoc& m) { m.h.byte_order = 0xFEFF; }, "incorrect byte order marker"},
      {"magic", [](MiniDoc& m) { m.h.magic[7] = 0; }, "not a compound document file"},
      {"SAT sector count past the end", [](MiniDoc& m) { m.h.sat_sectors = 1000000; }, "SAT sectors"},
      {"MSAT sector naming itself", [](MiniDoc& m) {
         m.h.msat_next = 5;
         m.sectors.resize(6, std::string(512, '\0'));
         std::string& s = m.sectors[5];
         std::memset(s.data(), 0xff, 512);
         for (int k = 0; k < 4; ++k) s[508 + k] = static_cast<char>(5u >> (8 * k));
       },
       "cycle in the MSAT chain"},
      {"MSAT naming more SAT sectors than counted", [](MiniDoc& m) { m.h.msat[1] = 1; },
       "msat has more sectors than indicated"},
      {"directory chain cycle", [](MiniDoc& m) { m.sat[1] = 1; }, "cycle in the directory chain"},
      {"directory chain beyond its table", [](MiniDoc& m) { m.sat[1] = 100000; }, "beyond its table"},
      {"sibling naming itself", [](MiniDoc& m) { m.dir[1].left = 1; }, "cycle in the directory tree"},
      {"sibling naming the root", [](MiniDoc& m) { m.dir[2].right = 0; }, "cycle in the directory tree"},
      {"link beyond the directory", [](MiniDoc& m) { m.dir[1].left = 99; }, "beyond the directory"},
      {"stream with a child pointing back at the root", [](MiniDoc& m) { m.dir[2].storage_root = 0; },
       "stream entry 2 has a child"},
      {"stream with a child pointing at a sibling", [](MiniDoc& m) { m.dir[2].storage_root = 1; },
       "stream entry 2 has a child"},
      {"no root storage", [](MiniDoc& m) { m.dir[0].type = cfb::kTypeStorage; }, "missing root storage"},
      {"stream chain ends early", [](MiniDoc& m) { m.sat[4] = cfb::kEndOfChain; }, "unexpected end to stream"},
      {"stream chain cycle", [](MiniDoc& m) { m.sat[5] = 4; }, "cycle"},
      {"stream larger than the file", [](MiniDoc& m) { m.dir[1].stream_size = 0x7fffffff; },
       "is larger than the file"},
      {"short stream past the short-sector stream", [](MiniDoc& m) { m.dir[2].next_sector = 40; },
       "outside the short-sector stream"},
      {"short SAT longer than counted", [](MiniDoc& m) {
         m.sat[2] = 3;
         m.h.ssat_count = 1;
       },
       "ssat has more sectors than indicated"},
      {"all-zero SAT", [](MiniDoc& m) { std::fill(m.sat.begin(), m.sat.end(), 0); }, "cycle"},
      {"version-4 directory count", [](MiniDoc& m) { m.h.SetDirSectorCount(7); },
       "the header counts 7 directory sectors", 12},
      {"version-4 size of 4 GiB or more", [](MiniDoc& m) { m.dir[1].size_high = 1; }, "4 GiB", 12},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniDoc m(c.shift);
    c.tweak(m);
    std::string bytes = m.Bytes();
    if (c.name == "version-4 size of 4 GiB or more") {
      // Encode() writes the upper half as zero; put it into the file directly.
      bytes[4096 + 4096 + 128 + 124] = 1;
    }
    auto err = OpenAndRead(bytes);
    ASSERT_TRUE(err.has_value());
    EXPECT_NE(err->Message().find(c.error), std::string::npos) << err->Message();
  }
  // A file shorter than a header; every prefix of a valid document.
  EXPECT_TRUE(OpenAndRead(std::string(511, '\0')).has_value());
  const std::string good = MiniDoc().Bytes();
  ASSERT_FALSE(OpenAndRead(good).has_value());
  for (size_t n = 0; n < 2560; n += 64) EXPECT_TRUE(OpenAndRead(good.substr(0, n)).has_value()) << n;
}

// Before a document is changed, a chain that ends in a free entry is closed (so new streams never take its
// last sector) and sectors claimed by two chains make it refuse to write.
TEST_F(CfbTest, WritingChecksWhoOwnsEachSector) {
  const std::string extra = testsupport::Pattern(5000, 8);
  for (bool shared : {false, true}) {
    SCOPED_TRACE(shared ? "two streams share sectors" : "a chain ends in a free entry");
    MiniDoc m;
    m.sat[13] = cfb::kFreeSect;  // A's last sector
    if (shared) {
      m.dir[2].right = 3;
      m.dir[3].name_runes[0] = u'C';
      m.dir[3].name_length = 4;
      m.dir[3].type = cfb::kTypeStream;
      m.dir[3].next_sector = 5;  // inside A's chain
      m.dir[3].stream_size = 4096;
    }
    WriteBytes(dir_ / "doc", m.Bytes());
    {
      Fd f(dir_ / "doc", O_RDWR);
      auto d = cfb::ComDoc::WriteFile(f.fd);
      if (shared) {
        ASSERT_FALSE(d.has_value());
        EXPECT_NE(d.error().Message().find("belongs to two chains"), std::string::npos) << d.error().Message();
        continue;
      }
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      ASSERT_TRUE(d->AddFile(u"New", Bytes(extra)).has_value());
      ASSERT_TRUE(d->Close().has_value());
    }
    Fd f(dir_ / "doc");
    auto d = cfb::ComDoc::ReadFile(f.fd);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(d->ReadStreamAll(*d->FindRootStream(u"A"), 1 << 20).value_or(""), m.a);
    EXPECT_EQ(d->ReadStreamAll(*d->FindRootStream(u"New"), 1 << 20).value_or(""), extra);
  }
}

// An empty stream owns no sector, whatever its start sector says (other writers leave 0 there): deleting
// or replacing it frees nothing, so the streams whose sectors it names keep their bytes.
TEST_F(CfbTest, EmptyStreamsFreeNoSectors) {
  const std::string fresh = testsupport::Pattern(300, 7);
  struct Case {
    std::string name;
    cfb::SecID start;  // the empty stream's start sector
    std::function<common::Status(cfb::ComDoc&)> edit;
  };
  const std::vector<Case> cases = {
      {"deleted, then a short stream added", 0,
       [&](cfb::ComDoc& d) -> common::Status {
         if (auto s = d.DeleteFile(u"E"); !s) return s;
         return d.AddFile(u"New", Bytes(fresh));
       }},
      {"replaced by a short stream", 0, [&](cfb::ComDoc& d) { return d.AddFile(u"E", Bytes(fresh)); }},
      {"deleted, start sector inside a chain", 1,
       [&](cfb::ComDoc& d) -> common::Status {
         if (auto s = d.DeleteFile(u"E"); !s) return s;
         return d.AddFile(u"New", Bytes(fresh));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MiniDoc m;
    m.dir[2].right = 3;  // B's right sibling: the empty stream
    m.dir[3].name_runes[0] = u'E';
    m.dir[3].name_length = 4;
    m.dir[3].type = cfb::kTypeStream;
    m.dir[3].color = 1;
    m.dir[3].next_sector = c.start;  // short sectors 0 and 1 are B's
    m.dir[3].stream_size = 0;
    WriteBytes(dir_ / "doc", m.Bytes());
    {
      Fd f(dir_ / "doc", O_RDWR);
      auto d = cfb::ComDoc::WriteFile(f.fd);
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      auto st = c.edit(*d);
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_TRUE(d->Close().has_value());
    }
    auto ole = OleStreams(dir_ / "doc");
    EXPECT_EQ(ole["A"], Sha256(m.a));
    EXPECT_EQ(ole["B"], Sha256(m.b));
    EXPECT_EQ(ole[ole.contains("New") ? "New" : "E"], Sha256(fresh));
  }
}

// The writer rebuilds the root's sibling tree in its own order (stored name length first), while the digest
// sorts by the decoded name and keeps tree order among equal names. Two root entries that decode to the same
// name ("A" stored with length 4 and with length 5) would swap places in the signed package and change its
// digest: such a document is refused for writing, untouched. Names that differ, in letter case too, are signed
// and keep their digest.
TEST_F(CfbTest, RootEntriesOfOneNameAreNotRewritten) {
  struct Case {
    std::string name;
    char16_t b_name;       // the short stream's name
    uint16_t b_length;     // its stored name length
    std::string error;     // empty: written, digest kept
  };
  const std::vector<Case> cases = {
      {"same name, other stored length", u'A', 5, "two entries at the root are named \"A\""},
      {"same name, same stored length", u'A', 4, "two entries at the root are named \"A\""},
      {"names differing in letter case", u'a', 4, ""},
      {"distinct names", u'C', 4, ""},
  };
  const std::string sig = testsupport::Pattern(5000, 6);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tree: root -> M, M.right -> A, A.right -> B; listed M, A, B. Rebuilt: A below M on the left, B (longer
    // stored name) on the right, listed M, B, A.
    MiniDoc m;
    m.dir[0].storage_root = 3;
    m.dir[3].name_runes[0] = u'M';
    m.dir[3].name_length = 4;
    m.dir[3].type = cfb::kTypeStream;
    m.dir[3].color = 1;
    m.dir[3].right = 1;
    m.dir[2].name_runes[0] = c.b_name;
    m.dir[2].name_length = c.b_length;
    WriteBytes(dir_ / "doc", m.Bytes());
    std::string meta, digest;
    {
      Fd f(dir_ / "doc");
      auto d = cfb::ComDoc::ReadFile(f.fd);
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      auto dg = common::msi::Digest(*d, EVP_sha256(), true, &meta);
      ASSERT_TRUE(dg.has_value()) << dg.error().Message();
      digest = *dg;
    }
    {
      Fd f(dir_ / "doc", O_RDWR);
      auto d = cfb::ComDoc::WriteFile(f.fd);
      if (!c.error.empty()) {
        ASSERT_FALSE(d.has_value());
        EXPECT_EQ(d.error().Message(), c.error);
        EXPECT_EQ(ReadBytes(dir_ / "doc"), m.Bytes());
        continue;
      }
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      ASSERT_TRUE(common::msi::EmbedSignature(*d, Bytes(sig), meta).has_value());
    }
    Fd f(dir_ / "doc");
    auto d = cfb::ComDoc::ReadFile(f.fd);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    EXPECT_EQ(common::msi::ExtractSignature(*d).value_or(""), sig);
    EXPECT_EQ(common::msi::Digest(*d, EVP_sha256(), true).value_or(""), digest);
    int32_t b = -1;  // by its exact name: "a" and "A" are both there
    for (int32_t i : d->RootFiles())
      if (d->Files()[static_cast<size_t>(i)].Name16() == std::u16string(1, c.b_name)) b = i;
    EXPECT_EQ(d->ReadStreamAll(b, 1 << 20).value_or(""), m.b);
    auto ole = OleStreams(dir_ / "doc");
    EXPECT_EQ(ole["A"], Sha256(m.a));
    // olefile opens streams by name ignoring case, so it cannot tell "a" from "A".
    if (c.b_name != u'a') {
      EXPECT_EQ(ole[std::string(1, static_cast<char>(c.b_name))], Sha256(m.b));
    }
    EXPECT_EQ(ole[common::Utf16ToUtf8(common::msi::kDigitalSignature)], Sha256(sig));
  }
}

TEST_F(CfbTest, NamesDecodeFromTheirStoredLength) {
  struct Case {
    uint16_t length;
    size_t units;
  };
  for (const Case c : {Case{66, 32}, Case{0, 0}, Case{1, 0}, Case{2, 0}, Case{4, 1}, Case{68, 0}}) {
    cfb::RawDirEnt e;
    e.type = cfb::kTypeStream;
    e.name_runes.fill(u'x');
    e.name_length = c.length;
    EXPECT_EQ(e.Name16().size(), c.units) << c.length;
  }
  cfb::RawDirEnt e;
  e.type = cfb::kTypeStream;
  e.name_runes[0] = 0xD800;  // unpaired surrogate
  e.name_runes[1] = u'a';
  e.name_length = 6;
  EXPECT_EQ(e.Name(), "\xEF\xBF\xBD" "a");
  EXPECT_EQ(common::msi::DecodeName(u"\x4840\x4559\x44F2\x4568\x4737"), "Table.Property");
}

// Adding, replacing and deleting root streams of an msibuild package; olefile reads the result.
TEST_F(CfbTest, EditsAreReadBackByOlefile) {
  const std::string big = testsupport::Pattern(8u << 20, 9);  // more than 109 SAT sectors
  testsupport::MakeInstaller(dir_ / "in.msi", {{"Payload", "small payload"}, {"Big", big}});
  const std::string name31(31, 'n'), name32(32, 'n');
  struct Case {
    std::string name;
    std::function<common::Status(cfb::ComDoc&)> edit;
    std::vector<std::pair<std::string, std::string>> expect;  // stream -> content after the edit
    std::string error;
  };
  const std::string s4095 = testsupport::Pattern(4095, 4), s4096 = testsupport::Pattern(4096, 5);
  const std::vector<Case> cases = {
      {"short and regular streams", [&](cfb::ComDoc& d) -> common::Status {
         if (auto s = d.AddFile(u"Short", Bytes(s4095)); !s) return s;
         return d.AddFile(u"Long", Bytes(s4096));
       },
       {{"Short", s4095}, {"Long", s4096}}},
      {"replace in another letter case", [&](cfb::ComDoc& d) -> common::Status {
         if (auto s = d.AddFile(u"Raw", Bytes(s4095)); !s) return s;
         const size_t entries = d.Files().size();
         if (auto s = d.AddFile(u"RAW", Bytes(s4096)); !s) return s;
         if (d.Files().size() != entries) return common::Fail("the replaced entry's slot was not reused");
         return {};
       },
       {{"RAW", s4096}}},
      {"empty stream", [&](cfb::ComDoc& d) { return d.AddFile(u"Empty", {}); }, {{"Empty", ""}}},
      {"name of 31 units", [&](cfb::ComDoc& d) { return d.AddFile(cfb::Utf8ToUtf16(name31), Bytes(s4095)); },
       {{name31, s4095}}},
      {"name of 32 units", [&](cfb::ComDoc& d) { return d.AddFile(cfb::Utf8ToUtf16(name32), Bytes(s4095)); }, {},
       "name is too long"},
      {"many new streams grow the directory", [&](cfb::ComDoc& d) -> common::Status {
         for (int i = 0; i < 12; ++i)
           if (auto s = d.AddFile(cfb::Utf8ToUtf16("S" + std::to_string(i)), Bytes(s4095.substr(i))); !s) return s;
         return {};
       },
       [&] {
         std::vector<std::pair<std::string, std::string>> v;
         for (int i = 0; i < 12; ++i) v.push_back({"S" + std::to_string(i), s4095.substr(i)});
         return v;
       }()},
  };
  const auto original = OleStreams(dir_ / "in.msi");
  ASSERT_GE(original.size(), 4u);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::copy_file(dir_ / "in.msi", dir_ / "out.msi", fs::copy_options::overwrite_existing);
    {
      Fd f(dir_ / "out.msi", O_RDWR);
      auto d = cfb::ComDoc::WriteFile(f.fd);
      ASSERT_TRUE(d.has_value()) << d.error().Message();
      auto st = c.edit(*d);
      if (!c.error.empty()) {
        ASSERT_FALSE(st.has_value());
        EXPECT_EQ(st.error().Message(), c.error);
        continue;
      }
      ASSERT_TRUE(st.has_value()) << st.error().Message();
      ASSERT_TRUE(d->Close().has_value());
    }
    // Every other stream is unchanged; the new ones hold their bytes.
    auto expected = original;
    for (const auto& [name, content] : c.expect) expected[name] = Sha256(content);
    EXPECT_TRUE(OleStreams(dir_ / "out.msi") == expected);
    // Our reader: the root's children form a search tree in the compound file's order, every entry black.
    Fd f(dir_ / "out.msi");
    auto d = cfb::ComDoc::ReadFile(f.fd);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    std::function<void(int32_t)> check = [&](int32_t i) {
      const auto& e = d->Files()[static_cast<size_t>(i)];
      EXPECT_EQ(e.color, 1);
      for (int32_t child : {e.left, e.right}) {
        if (child == cfb::kNoEntry) continue;
        const auto& k = d->Files()[static_cast<size_t>(child)];
        const bool k_first = k.name_length != e.name_length ? k.name_length < e.name_length : k.Name() < e.Name();
        EXPECT_EQ(k_first, child == e.left) << k.Name() << " under " << e.Name();
        check(child);
      }
    };
    check(d->RootStorage().storage_root);
    EXPECT_EQ(d->header().sat_sectors > 109, d->header().msat_count > 0);
  }
  // Deleting what is not there changes nothing.
  fs::copy_file(dir_ / "in.msi", dir_ / "out.msi", fs::copy_options::overwrite_existing);
  {
    Fd f(dir_ / "out.msi", O_RDWR);
    auto d = cfb::ComDoc::WriteFile(f.fd);
    ASSERT_TRUE(d.has_value());
    ASSERT_TRUE(d->DeleteFile(u"NoSuchStream").has_value());
    EXPECT_FALSE(d->Changed());
    ASSERT_TRUE(d->Close().has_value());
  }
  EXPECT_EQ(ReadBytes(dir_ / "out.msi"), ReadBytes(dir_ / "in.msi"));
  // A read-only document refuses edits.
  Fd f(dir_ / "in.msi");
  auto d = cfb::ComDoc::ReadFile(f.fd);
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->AddFile(u"X", {}).error().Message(), "file is not open for writing");
}

TEST_F(CfbTest, VersionFourEditsKeepTheDirectoryCount) {
  MiniDoc m(12);
  WriteBytes(dir_ / "v4", m.Bytes());
  {
    Fd f(dir_ / "v4", O_RDWR);
    auto d = cfb::ComDoc::WriteFile(f.fd);
    ASSERT_TRUE(d.has_value()) << d.error().Message();
    // 40 streams need more than one 4096-byte directory sector.
    for (int i = 0; i < 40; ++i) ASSERT_TRUE(d->AddFile(cfb::Utf8ToUtf16("N" + std::to_string(i)), Bytes(m.b)).has_value());
    ASSERT_TRUE(d->Close().has_value());
  }
  Fd f(dir_ / "v4");
  auto d = cfb::ComDoc::ReadFile(f.fd);
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(d->header().DirSectorCount(), 2u);
  EXPECT_EQ(d->RootFiles().size(), 42u);
  EXPECT_EQ(d->ReadStreamAll(*d->FindRootStream(u"A"), 1 << 20).value_or(""), m.a);
  EXPECT_EQ(d->ReadStreamAll(*d->FindRootStream(u"N39"), 1 << 20).value_or(""), m.b);
}

}  // namespace

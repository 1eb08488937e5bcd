// The Mach-O container: hostile inputs give clear errors, page hashes match lld's own signatures, names.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "common/hex.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/macho/fixtures.h"
#include "common/byteio.h"
#include "talvex/macho/blobs.h"
#include "talvex/macho/macho.h"

namespace {
namespace fs = std::filesystem;
using machotest::LinkSpec;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Overwrites four bytes in place, so the string must already reach at + 4. The thin files here are
// little-endian, while the fat header and the signature are big-endian, hence the second helper.
void SetLe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * i));
}
void SetBe32(std::string& s, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + i] = static_cast<char>(v >> (8 * (3 - i)));
}
uint32_t Le32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // The cast to uint8_t matters: a char such as 0xCF may be negative, and its sign bits would
  // overwrite the bytes already collected.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(s[at + i]);
  return v;
}
// Offset of the first load command `cmd` of a 64-bit thin file.
size_t FindCmd(const std::string& s, uint32_t cmd) {
  // Commands start after the 32-byte header, their count is at 16, and each gives its own size in
  // its second word.
  size_t pos = 32;
  for (uint32_t i = 0; i < Le32(s, 16); ++i) {
    if (Le32(s, pos) == cmd) return pos;
    pos += Le32(s, pos + 4);
  }
  // No command can start at 0, so 0 means not found. The callers don't test for it and search
  // signed files for the signature command.
  return 0;
}

// The tests share one set of linked files, made once because each takes several tool runs. Without
// the tools dir_ stays null, and SetUp skips each test before its body can reach P, which
// dereferences dir_.
class ContainerTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!machotest::HaveTools()) return;
    dir_ = new TempDir;
    // An s at the end of a name marks the file that the linker signed ad hoc.
    machotest::Link(*dir_ / "x86", {.arch = "x86_64"});
    machotest::Link(*dir_ / "x86s", {.arch = "x86_64", .adhoc = true});
    machotest::Link(*dir_ / "arm", {.arch = "arm64"});
    machotest::Link(*dir_ / "arms", {.arch = "arm64", .adhoc = true});
    machotest::Lipo(*dir_ / "fat", {*dir_ / "x86", *dir_ / "arm"});
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "LLVM tools missing (scripts/setup installs llvm-19 and lld-19)";
  }
  static fs::path P(const std::string& n) { return *dir_ / n; }
  static TempDir* dir_;
};
TempDir* ContainerTest::dir_ = nullptr;

TEST_F(ContainerTest, HostileFilesGiveClearErrors) {
  // Each case patches a copy of these. In a thin file the command count is at 16, the commands'
  // total size at 20, and the first command at 32 with its size at 36. A signature command has its
  // data offset at +8 and data size at +12. A fat file has an 8-byte header and 20-byte records
  // with offset at +8, size at +12 and alignment at +16, so 8 + 20 + 8 is the second slice's
  // offset.
  const std::string thin = ReadBytes(P("x86")), signed_thin = ReadBytes(P("x86s")), fat = ReadBytes(P("fat"));
  // Here the header takes 28 bytes. The __TEXT command follows with 124 bytes, its section count
  // at +48 and its section at +56. __LINKEDIT starts at 28 + 124, and the commands end at 28 +
  // 180, where the library requirement command goes when there is one.
  const std::string t32 = machotest::Thin32();
  struct Case {
    std::string name;
    std::function<std::string()> make;
    std::string error;  // expected text (substring)
    bool exact = false;
  };
  // Most cases change one field and leave the rest valid, so that the expected check is the one
  // that answers. "No room" moves the section's data to 28 + 180, exactly where the commands end.
  // "Overlapping" copies the first record's offset and size over the second's. "No __LINKEDIT"
  // changes the third letter of the segment's name.
  const std::vector<Case> cases = {
      {"five bytes", [&] { return thin.substr(0, 5); }, "读取Magic发生错误: "},
      {"big-endian thin magic", [&] { return "\xfe\xed\xfa\xcf" + thin.substr(4); }, "无法判断Macho类型", true},
      {"20-byte thin file", [&] { return thin.substr(0, 20); },
       "初始化Macho发生错误: Arch初始化发生错误: MachO-Header初始化发生错误: MachO-Header无法识别", true},
      {"Java class file", [&] { return std::string("\xca\xfe\xba\xbe\x00\x00\x00\x34", 8) + std::string(2000, 'j'); },
       "读取ArchData0发生错误"},
      {"ncmds larger than the commands", [&] { auto s = thin; SetLe32(s, 16, 1000); return s; }, "runs past sizeofcmds"},
      {"sizeofcmds past the slice", [&] { auto s = thin; SetLe32(s, 20, 0x7fffffff); return s; },
       "load commands run past the slice"},
      {"command size zero", [&] { auto s = thin; SetLe32(s, 36, 0); return s; }, "has a bad size 0"},
      {"signature past the end", [&] { auto s = signed_thin; SetLe32(s, FindCmd(s, 0x1D) + 12, 0x7fffffff); return s; },
       "the code signature lies outside the slice"},
      {"signature command not last", [&] { auto s = signed_thin; SetLe32(s, 32, 0x1D); return s; },
       "LC_CODE_SIGNATURE is not the last load command"},
      {"old signature longer than its room",
       [&] { auto s = signed_thin; SetBe32(s, Le32(s, FindCmd(s, 0x1D) + 8) + 4, 0x7fffffff); return s; },
       "the old signature's length runs past its room"},
      {"truncated after the load commands", [&] { return thin.substr(0, 8192); }, "lies outside the slice"},
      {"fat with no slices", [&] { auto s = fat; SetBe32(s, 4, 0); return s; }, "读取nArch发生错误"},
      {"fat with 100000 slices", [&] { auto s = fat; SetBe32(s, 4, 100000); return s; }, "读取nArch发生错误"},
      {"fat slice past the end", [&] { auto s = fat; SetBe32(s, 8 + 20 + 8, 0x7ffff000); return s; },
       "slice runs past the end of the file"},
      {"fat slice inside the header", [&] { auto s = fat; SetBe32(s, 8 + 8, 8); return s; }, "overlaps the fat header"},
      {"fat alignment 2^40", [&] { auto s = fat; SetBe32(s, 8 + 16, 40); return s; }, "alignment 2^40 is too large"},
      {"overlapping fat slices",
       [&] { auto s = fat; s.replace(8 + 20 + 8, 8, s.substr(8 + 8, 8)); return s; }, "fat slices overlap"},
      {"fat slice that is not Mach-O", [&] { auto s = fat; s[4096] = 'x'; return s; }, "MachO-Header无法识别"},
      {"no room for the new load command", [&] { auto s = t32; SetLe32(s, 28 + 56 + 40, 28 + 180); return s; },
       "no room for LC_CODE_SIGNATURE"},
      {"no __LINKEDIT", [&] { auto s = t32; s[28 + 124 + 8 + 2] = 'X'; return s; }, "has no __LINKEDIT segment"},
      {"sections beyond their command", [&] { auto s = t32; SetLe32(s, 28 + 48, 1000); return s; },
       "sections run past it"},
      {"__LINKEDIT not at the end", [&] { auto s = t32; s += "tail"; return s; }, "__LINKEDIT does not end"},
      {"library requirements outside the slice",
       [&] { auto s = machotest::Thin32(machotest::RequirementSet({"a"})); SetLe32(s, 28 + 180 + 12, 0x10000); return s; },
       "library requirement data lies outside"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path f = *dir_ / "hostile";
    // Each case overwrites the same file.
    WriteBytes(f, c.make());
    auto m = macho::MachO::Open(f);
    ASSERT_FALSE(m.has_value());
    // Exact cases pin the whole message, including the chain of prefixes; the others look for the
    // part that tells the cause.
    if (c.exact) EXPECT_EQ(m.error().Message(), c.error);
    else EXPECT_NE(m.error().Message().find(c.error), std::string::npos) << m.error().Message();
  }
}

TEST_F(ContainerTest, ReadsThinFatAndHandBuiltFiles) {
  auto fat = macho::MachO::Open(P("fat"));
  ASSERT_TRUE(fat) << fat.error().Message();
  ASSERT_EQ(fat->slices().size(), 2u);
  EXPECT_EQ(fat->slices()[0].name, "x86_64");
  EXPECT_EQ(fat->slices()[1].name, "arm64");
  // 2^14 is the 16 KiB alignment of arm64.
  EXPECT_EQ(fat->slices()[1].align_shift, 14u);
  // The layout puts each slice at its predecessor's end rounded up to its own alignment.
  auto layout = fat->ComputeLayout({1000, 1000});
  ASSERT_TRUE(layout);
  EXPECT_EQ(layout->offsets[0], 4096u);
  // 1000 is the signature size asked for. If SigOffset were 20480, the first slice would end at
  // 4096 + 20480 + 1000 = 25576, and the second would start at 32768.
  EXPECT_EQ(layout->offsets[1], common::RoundUp(4096 + fat->slices()[0].SigOffset() + 1000, 16384));

  WriteBytes(P("t32"), machotest::Thin32(machotest::RequirementSet({"a", "b"})));
  auto t32 = macho::MachO::Open(P("t32"));
  ASSERT_TRUE(t32) << t32.error().Message();
  EXPECT_EQ(t32->slices()[0].name, "i386");
  EXPECT_FALSE(t32->slices()[0].is64);
  // The requirement data must come back whole and unchanged, its own header included.
  EXPECT_EQ(t32->slices()[0].drs, machotest::RequirementSet({"a", "b"}));

  auto s = macho::MachO::Open(P("x86s"));
  ASSERT_TRUE(s);
  EXPECT_TRUE(s->slices()[0].was_signed);
  // ncmds leaves out the old signature command, so it is one less than the count in the file's
  // header.
  EXPECT_EQ(s->slices()[0].ncmds + 1, Le32(ReadBytes(P("x86s")), 16));
}

// lld's ad-hoc signatures are an independent producer: with the same reserved size, every page hash we
// compute (the edited first page included) equals lld's code slot, as read by the independent reader.
TEST_F(ContainerTest, PageHashesEqualLldsOwn) {
  // One file for each architecture, as page hashing should not depend on it.
  for (const char* name : {"x86s", "arms"}) {
    SCOPED_TRACE(name);
    auto r = machotest::RunTool({"python3", std::string(SUITE_SOURCE_DIR_DEFAULT) + "/tests/talvex/macho/csreader.py",
                                 P(name).string()});
    ASSERT_EQ(r.code, 0) << r.out;
    auto j = nlohmann::json::parse(r.out);
    const auto& cd = j["slices"][0]["code_directories"][0];
    // The size lld reserved for its signature. It is stored in the load commands, which lie in the
    // first hashed page, so any other size would change that page's hash.
    const uint32_t datasize = j["slices"][0]["datasize"];
    auto m = macho::MachO::Open(P(name));
    ASSERT_TRUE(m);
    const auto& s = m->slices()[0];
    EXPECT_EQ(s.CodeLimit(), cd["code_limit"].get<uint64_t>());
    auto d = m->StreamSlice(0, nullptr, 0);
    ASSERT_TRUE(d) << d.error().Message();
    // The rewritten start of the file for a signature of this size. Given lld's own size it must
    // equal the bytes on disk, which the next check confirms before hashes are compared.
    auto prefix = m->Prefix(s, datasize);
    ASSERT_TRUE(prefix);
    EXPECT_EQ(*prefix, ReadBytes(P(name)).substr(0, prefix->size()));
    // Has to come before the comparison: it brings the hashes of the pages covered by the prefix
    // into d, next to those from StreamSlice.
    ASSERT_TRUE(m->PrefixPageHashes(0, *prefix, *d));
    // The hashes are stored one after the other, 32 bytes each. Checking the total first keeps the
    // substr calls below in range.
    ASSERT_EQ(d->sha256_pages.size(), cd["code_slots"].size() * 32);
    for (size_t i = 0; i < cd["code_slots"].size(); ++i)
      EXPECT_EQ(common::HexLower(d->sha256_pages.substr(32 * i, 32)), cd["code_slots"][i].get<std::string>()) << i;
  }
}

// The table fixes how much the subtype counts. The top bit is ignored, so 0x80000003 is x86_64
// like 3, but 0x80000002 for arm64 stays unknown because 2 is not accepted there. For m88k and
// ppc64 odd subtypes still give the name, while i386 with subtype 99 does not.
TEST(ArchName, Table) {
  const struct {
    uint32_t cpu, sub;
    const char* name;
  } cases[] = {
      {0x01000007, 3, "x86_64"},          {0x01000007, 0x80000003, "x86_64"}, {0x0100000C, 0, "arm64"},
      {0x0100000C, 0x80000000, "arm64"},  {0x0100000C, 0x80000002, "unknown"}, {7, 3, "i386"},
      {12, 9, "armv7"},                   {13, 77, "m88k"},                   {0x01000012, 5, "ppc64"},
      {18, 100, "ppc970"},                {99, 0, "unknown"},                 {7, 99, "unknown"},
  };
  for (const auto& c : cases) EXPECT_EQ(macho::ArchName(c.cpu, c.sub), c.name) << c.cpu << "/" << c.sub;
}

}  // namespace

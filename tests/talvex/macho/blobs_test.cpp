// Code signature structures: code directory layout, superblobs, requirements (writer and reader),
// entitlements.
#include <gtest/gtest.h>
#include <openssl/cms.h>

#include <string>

#include "common/hex.h"
#include "common/byteio.h"
#include "talvex/macho/blobs.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/talvex/macho/fixtures.h"

namespace {

using common::AsBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Code signature structures are big-endian whatever the processor, so expected bytes are put
// together from words in that order.
std::string Be(std::initializer_list<uint32_t> words) {
  std::string s;
  for (uint32_t w : words) common::AppendBe32(s, w);
  return s;
}
// The length word counts the bytes without their padding. "abcde" gives 4 + 5 + 3 = 12 bytes with
// a length of 5. The outer % 4 keeps data that is already aligned from getting four extra zeros.
std::string Data(const std::string& d) {
  std::string s = Be({static_cast<uint32_t>(d.size())}) + d;
  s.append((4 - d.size() % 4) % 4, '\0');
  return s;
}
// The length field covers the 12-byte header as well as the expression, so an empty expression
// gives a 12-byte blob with length 12.
std::string Req(const std::string& expr) { return Be({0xfade0c00, static_cast<uint32_t>(expr.size() + 12), 1}) + expr; }

// The numbers follow from the layout. The fixed header ends at 52, and the 16-byte identifier with
// its zero byte ends at 69, where the team goes. "ABCDE12345" and its zero byte end at 80. Two
// special slots of 32 bytes bring the code hashes to 144, and three code slots end at 240. With
// SHA-1 the same sums are 80 + 40 = 120 and 120 + 60 = 180.
TEST(CodeDirectory, LayoutNumbers) {
  struct Case {
    const EVP_MD* md;
    std::string team;
    uint32_t hash_offset, length, team_offset;
  };
  const Case cases[] = {
      {EVP_sha256(), "ABCDE12345", 144, 240, 69},
      {EVP_sha1(), "ABCDE12345", 120, 180, 69},
      {EVP_sha256(), "", 133, 229, 69},  // no team: the offset still points just after the identifier
  };
  for (const auto& c : cases) {
    const size_t h = static_cast<size_t>(EVP_MD_get_size(c.md));
    macho::CodeDirectorySpec s;
    s.identifier = "com.example.tool";  // 16 bytes
    s.team_id = c.team;
    s.md = c.md;
    s.special_slots = std::string(2 * h, '\x11');
    // Three slots match the limit: 9000 bytes are two full pages of 4096 and a part of a third.
    s.n_code_slots = 3;
    s.code_limit = 9000;
    const std::string cd = macho::MakeCodeDirectory(s);
    EXPECT_EQ(cd.size(), c.length);
    auto info = macho::ParseCodeDirectory(AsBytes(cd));
    ASSERT_TRUE(info) << info.error().Message();
    EXPECT_EQ(info->hash_offset, c.hash_offset);
    // Read straight from the bytes at 48. Without a team no zero byte is stored for it, so 69 is
    // then the start of the special slots, and the parser must still report an empty team instead
    // of those hash bytes.
    EXPECT_EQ(common::Be32(AsBytes(cd).data() + 48), c.team_offset);
    EXPECT_EQ(info->team_id, c.team);
    EXPECT_EQ(info->version, 0x20200u);
    EXPECT_EQ(info->page_shift, 12);
    EXPECT_EQ(info->Code(2), std::string(h, '\0'));  // no code slots given: zeros, same length
    EXPECT_EQ(info->Special(1), std::string(h, '\x11'));
  }
}

TEST(SuperBlob, LayoutAndHostileIndexes) {
  // The second payload has 7 bytes on purpose: the sums below then show that no padding is added
  // between or after the blobs. Both offsets start from 28, which is the 12-byte header plus two
  // index entries of 8 bytes.
  const std::string a = macho::MakeBlob(0xfade0c02, "aaaa"), b = macho::MakeBlob(0xfade0b01, "bbbbbbb");
  const std::string sb = macho::MakeSuperBlob(macho::kMagicEmbeddedSignature, {{0, a}, {0x10000, b}});
  auto h = macho::ParseSuperBlob(AsBytes(sb), macho::kMagicEmbeddedSignature);
  ASSERT_TRUE(h);
  EXPECT_EQ(h->index[0].offset, 28u);
  EXPECT_EQ(h->index[1].offset, 28u + a.size());
  EXPECT_EQ(h->length, 28u + a.size() + b.size());
  struct Case {
    std::string name, data, error;
  };
  // Each entry breaks one bound. The huge count needs 12 + 8 * 0x7fffffff = 0x400000004 bytes of
  // index; in 32-bit arithmetic that wraps to 4 and would seem to fit. With one entry the index
  // ends at 20, so a blob offset of 12 lies inside it. The blob at 20 claims 0x1000 bytes where 8
  // are left, and the last header claims 1000 bytes of a 12-byte input.
  const Case bad[] = {
      {"short header", sb.substr(0, 10), "shorter than its header"},
      {"huge count", Be({0xfade0cc0, 12, 0x7fffffff}), "signature index of"},
      {"offset in the index", Be({0xfade0cc0, 40, 1, 0, 12}) + std::string(20, '\0'), "starts inside the index"},
      {"blob past the end", Be({0xfade0cc0, 28, 1, 0, 20, 0xfade0c02, 0x1000}), "runs past the signature"},
      {"length past the data", Be({0xfade0cc0, 1000, 0}), "length field outside the data"},
  };
  for (const auto& c : bad) {
    auto r = macho::ParseSuperBlob(AsBytes(c.data), macho::kMagicEmbeddedSignature);
    ASSERT_FALSE(r) << c.name;
    EXPECT_NE(r.error().Message().find(c.error), std::string::npos) << c.name << ": " << r.error().Message();
  }
}

macho::RequirementContext Context(const std::string& cn, const std::string& ou) {
  // Generated on the first call and shared by later ones, so contexts differ in their certificate
  // but not in their key.
  static auto key = testpki::GenerateRsa();
  testpki::CertSpec spec;
  spec.common_name = cn;
  spec.organizational_unit = ou;
  auto cert = testpki::Issue(spec, key.get());
  macho::RequirementContext ctx;
  // EXPECT and not ASSERT, because a fatal assertion can be used only in a function that returns
  // void.
  EXPECT_TRUE(ctx.Initialize(testpki::CertPem(cert.get())));
  return ctx;
}

// The writer's binary form goes through the reader and must equal the text that GetRequirements
// builds by itself, so the two paths check each other. Quotes and backslashes are in the table
// because the last identifier, if it were not escaped, would read as extra "or" clauses. The empty
// unit in the Mac Developer case is accepted, while the Developer ID case after the loop is
// refused for the same lack.
TEST(Requirements, DesignatedRequirementReadsBackAsItsText) {
  const struct {
    std::string cn, ou, ident;
  } cases[] = {
      {"Developer ID Application: Test Co (ABCDE12345)", "ABCDE12345", "com.example.tool"},
      {"iPhone Distribution: Test Co (ABCDE12345)", "ABCDE12345", "x"},
      {"Mac Developer: \"quoted\" \\ name", "", "id with \"quote\" and \\ backslash"},
      {"Developer ID Application: odd \"OU\"", "T\"E\\AM", "a\" or always or identifier \"b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cn);
    auto ctx = Context(c.cn, c.ou);
    auto dr = macho::MakeDesignatedRequirement(ctx, c.ident);
    ASSERT_TRUE(dr) << dr.error().Message();
    auto text = macho::RequirementText(AsBytes(*dr));
    ASSERT_TRUE(text) << text.error().Message();
    EXPECT_EQ(*text, ctx.GetRequirements(c.ident));
  }
  // TeamId falls back to a word instead of failing, so the missing unit shows up as an error only
  // when the requirement is made.
  EXPECT_EQ(Context("Developer ID Application: X", "").TeamId(), "unknown");
  auto no_ou = macho::MakeDesignatedRequirement(Context("Developer ID Application: X", ""), "id");
  ASSERT_FALSE(no_ou);
  EXPECT_NE(no_ou.error().Message().find("no organizational unit"), std::string::npos);
}

TEST(Requirements, OneByteIdentifierBytes) {
  auto ctx = Context("iPhone Developer: A", "ABCDE12345");
  auto dr = macho::MakeDesignatedRequirement(ctx, "x");
  ASSERT_TRUE(dr);
  // Skips the 12-byte header, so the offsets below count from the first opcode.
  const std::string expr = dr->substr(12);
  // Operators come before their operands: 6 joins the identifier, which is opcode 2 with length 1
  // and x padded to four bytes, with what follows. That is 12 + 4 + 8 = 24 bytes, so the next
  // comparison starts at 24 and takes 12 + 16 = 28.
  EXPECT_EQ(expr.substr(0, 24), Be({6, 2, 1}) + std::string("x\0\0\0", 4) + Be({6, 15}));
  EXPECT_EQ(expr.substr(24, 28), Be({6, 11, 0}) + Data("subject.CN"));
  EXPECT_EQ(Data("subject.CN").size(), 16u);
  auto set = macho::MakeRequirements(ctx, "x", {});
  ASSERT_TRUE(set);
  // With no library requirements the set has one entry, of type 3, and its blob starts right after
  // the header and index: 12 + 8 = 20.
  EXPECT_EQ(set->substr(0, 20), Be({0xfade0c01, static_cast<uint32_t>(set->size()), 1, 3, 20}));
}

TEST(Requirements, LibraryRequirementJoinsWithOr) {
  auto ctx = Context("iPhone Developer: A", "T");
  // The magic is not looked at: a linker's list of designated requirements reads like a requirement set.
  const std::string list = machotest::RequirementSet({"a", "b", "c"}, macho::kMagicDylibs);
  auto from_list = macho::MakeLibraryRequirement(AsBytes(list));
  ASSERT_TRUE(from_list) << from_list.error().Message();
  // Both inputs hold the same requirements and differ in their magic, so equal results show that
  // the magic has no influence.
  EXPECT_EQ(*from_list, macho::MakeLibraryRequirement(AsBytes(machotest::RequirementSet({"a", "b", "c"}))).value());
  const std::string drs = machotest::RequirementSet({"a", "b", "c"});
  auto set = macho::MakeRequirements(ctx, "x", AsBytes(drs));
  ASSERT_TRUE(set) << set.error().Message();
  auto h = macho::ParseSuperBlob(AsBytes(*set), macho::kMagicRequirements);
  ASSERT_TRUE(h);
  ASSERT_EQ(h->index.size(), 2u);
  EXPECT_EQ(h->index[0].type, 3u);
  // The second index entry moves the first blob from 20 to 12 + 2 * 8 = 28.
  EXPECT_EQ(h->index[0].offset, 28u);
  EXPECT_EQ(h->index[1].type, 4u);
  auto lr = macho::BlobAt(AsBytes(*set), h->index[1].offset);
  // Byte 12 is the first word after the requirement's header, so the expression has to open with
  // 7, the "or" operator.
  EXPECT_EQ(common::Be32(lr.data() + 12), 7u);
  auto text = macho::RequirementText(lr);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "identifier \"a\" or identifier \"b\" or identifier \"c\"");
  // Cuts off the last padded word, "c" and its three zeros, while the length fields still count
  // it.
  auto bad = macho::MakeLibraryRequirement(AsBytes(drs.substr(0, drs.size() - 4)));
  EXPECT_FALSE(bad);
}

TEST(Requirements, ReaderTable) {
  // Three complete operands, each an opcode, a length and one padded letter, to be placed behind
  // the operators in the table.
  const std::string a = Be({2}) + Data("a"), b = Be({2}) + Data("b"), c = Be({2}) + Data("c");
  struct Case {
    std::string name, expr, text;
  };
  // Expressions are in prefix order: 6, 7, a, b, c is "and" over (a or b) and c, and needs
  // parentheses because "or" binds less tightly; 7, 6 needs none. Data of five bytes checks that
  // the padding is skipped, or the next opcode would be read three bytes early. Keys are printed
  // as they are, values are quoted and escaped. For the unknown opcode 99, the top bit prints as
  // false, the next bit is passed over, and with neither the printing ends.
  const Case cases[] = {
      {"and of and", Be({6, 6}) + a + b + c, "identifier \"a\" and identifier \"b\" and identifier \"c\""},
      {"and of or", Be({6, 7}) + a + b + c, "(identifier \"a\" or identifier \"b\") and identifier \"c\""},
      {"or of and", Be({7, 6}) + a + b + c, "identifier \"a\" and identifier \"b\" or identifier \"c\""},
      {"data of five bytes", Be({6, 2}) + Data("abcde") + a, "identifier \"abcde\" and identifier \"a\""},
      {"trusted leaf", Be({12, 0}), "certificate leaf trusted"},
      {"trusted anchor slot", Be({12, 0xffffffff}), "certificate -1 trusted"},
      {"quoted versus key", Be({5}) + Data("k\"\xc3\xa9") + Data("v\"\\\xc3\xa9"),
       "info[k\"\xc3\xa9] = \"v\\\"\\\\\xc3\xa9\""},
      {"hash", Be({8}) + Data(std::string(20, '\xab')), "cdhash H\"" + std::string(40, 'x') + "\""},
      {"oid", Be({14, 1}) + Data("\x2A\x86\x48\x86\xF7\x63\x64\x06\x02\x01") + Be({0}),
       "certificate 1[field.1.2.840.113635.100.6.2.1] /* exists */"},
      {"match ops", Be({10}) + Data("k") + Be({4}) + Data("v"), "info[k] = *\"v\""},
      {"unknown match", Be({16}) + Data("k") + Be({9}), "entitlement[k]MATCH OPCODE 9 NOT UNDERSTOOD"},
      {"platform", Be({20, 7}), "platform = 7"},
      {"false opcode", Be({0x80000063}), " false /* opcode 99 */"},
      {"skip opcode", Be({0x40000063}), " /* opcode 99 */"},
      {"unknown opcode", Be({0x00000063}), "OPCODE 99 NOT UNDERSTOOD (ending print)"},
  };
  // Taken by copy, since the hash case has its text replaced: the 40 x characters in the table
  // only hold the place of the hex digits.
  for (auto c : cases) {
    SCOPED_TRACE(c.name);
    if (c.name == "hash") c.text = "cdhash H\"" + common::HexLower(std::string(20, '\xab')) + "\"";
    auto t = macho::RequirementText(AsBytes(Req(c.expr)));
    ASSERT_TRUE(t) << t.error().Message();
    EXPECT_EQ(*t, c.text);
  }
  // Entries with an empty expression are completed in the loop, where the finished blob is damaged
  // in a way that an expression alone can't express.
  const Case errors[] = {
      {"length one byte too long", "", "designated requirement length is incorrect"},
      {"data past the end", Be({2, 100}) + "ab", "designated requirement out of index"},
      {"bad magic", "", "invalid designate requirement data"},
      {"bad oid", Be({14, 1}) + Data("\x2A\x86") + Be({0}), "invalid cert identifier"},
      {"deep nesting", "", "nested too deeply"},
  };
  for (const auto& c : errors) {
    SCOPED_TRACE(c.name);
    std::string blob = Req(c.expr);
    // The blob is 12 bytes long, so a length of 13 is the smallest lie that points past its end.
    if (c.name == "length one byte too long") common::PutBe32(reinterpret_cast<uint8_t*>(blob.data()) + 4, 13);
    if (c.name == "bad magic") blob[0] = 0;
    if (c.name == "deep nesting") {
      std::string e;
      // 200000 opcodes, each wrapping the next, make 800000 bytes of expression. A reader that
      // recursed without a limit could use up the stack, so an error has to come first.
      for (int i = 0; i < 200000; ++i) common::AppendBe32(e, 9);
      blob = Req(e + Be({1}));
    }
    auto t = macho::RequirementText(AsBytes(blob));
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().Message().find(c.text) != std::string::npos, true) << t.error().Message();
  }
  // The first byte packs two numbers: 0x2A is 42 = 1 * 40 + 2, giving 1.2. Later numbers use seven
  // bits a byte, with the top bit set while more follow: 0x86 0x48 is 6 * 128 + 72 = 840.
  auto oid = macho::ObjectIdentifierText(AsBytes(std::string("\x2A\x86\x48\x86\xF7\x63\x64\x06\x01\x0D")));
  ASSERT_TRUE(oid);
  EXPECT_EQ(*oid, "1.2.840.113635.100.6.1.13");
  // The six groups encode 8 * 2^35 + 1. Kept in 32 bits that would turn into 1, so it has to be
  // refused.
  EXPECT_EQ(macho::ObjectIdentifierText(AsBytes(std::string("\x88\x80\x80\x80\x80\x01"))).error().Message(),
            "base 128 integer too large");
  // 0x86 announces another byte, and the data ends there.
  EXPECT_EQ(macho::ObjectIdentifierText(AsBytes(std::string("\x2A\x86"))).error().Message(),
            "truncated base 128 integer");
  EXPECT_EQ(macho::ObjectIdentifierText({}).error().Message(), "zero length OBJECT IDENTIFIER");
}

// Returns a signed CMS message with the plist inside, in DER form. extra is not added to the
// plist: it replaces the value of TimeToLive, which lets a test give that key the wrong type.
std::string Profile(const std::string& entitlements, const std::string& extra = {}) {
  static auto key = testpki::GenerateRsa();
  static auto cert = [] {
    testpki::CertSpec s;
    s.common_name = "Profile Signer";
    return testpki::Issue(s, key.get());
  }();
  const std::string plist =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\"><dict>"
      "<key>AppIDName</key><string>Example</string><key>TimeToLive</key>" +
      (extra.empty() ? std::string("<integer>365</integer>") : extra) + "<key>Entitlements</key><dict>" +
      entitlements + "</dict></dict></plist>";
  // The BIO reads from plist without copying it, so plist has to stay alive and unchanged until
  // signing is done.
  BIO* in = BIO_new_mem_buf(plist.data(), static_cast<int>(plist.size()));
  // CMS_BINARY keeps the line ends as they are. As no detached flag is given, the content is
  // stored in the message and can be read back from it.
  CMS_ContentInfo* cms = CMS_sign(cert.get(), key.get(), nullptr, in, CMS_BINARY);
  // Starting from null makes i2d_CMS_ContentInfo allocate the buffer, which then belongs to this
  // function and is released with OPENSSL_free.
  unsigned char* der = nullptr;
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::string out(reinterpret_cast<char*>(der), n);
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  BIO_free(in);
  return out;
}

TEST(Entitlements, ProfileGivesSixKeysExactly) {
  TempDir dir;
  // The profile's five entitlements are not copied one to one. aps-environment must be dropped,
  // and the two com.apple.security keys must appear as false though the profile lacks them. A star
  // is replaced by the identifier once: ABCDE12345.*.* becomes ABCDE12345.com.example.app.*.
  WriteBytes(dir / "p", Profile("<key>application-identifier</key><string>ABCDE12345.*</string>"
                                "<key>com.apple.developer.team-identifier</key><string>ABCDE12345</string>"
                                "<key>get-task-allow</key><true/>"
                                "<key>aps-environment</key><string>development</string>"
                                "<key>keychain-access-groups</key><array><string>ABCDE12345.*.*</string></array>"));
  auto blob = macho::EntitlementsFromProfile(dir / "p", "com.example.app");
  ASSERT_TRUE(blob) << blob.error().Message();
  const std::string want =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" \"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
      "<plist version=\"1.0\">\n\t<dict>\n"
      "\t\t<key>application-identifier</key>\n\t\t<string>ABCDE12345.com.example.app</string>\n"
      "\t\t<key>com.apple.developer.team-identifier</key>\n\t\t<string>ABCDE12345</string>\n"
      "\t\t<key>com.apple.security.cs.allow-unsigned-executable-memory</key>\n\t\t<false/>\n"
      "\t\t<key>com.apple.security.cs.disable-library-validation</key>\n\t\t<false/>\n"
      "\t\t<key>get-task-allow</key>\n\t\t<true/>\n"
      "\t\t<key>keychain-access-groups</key>\n\t\t<array>\n"
      "\t\t\t<string>ABCDE12345.com.example.app.*</string>\n\t\t</array>\n\t</dict>\n</plist>";
  EXPECT_EQ(*blob, macho::MakeBlob(macho::kMagicEntitlements, want));

  // With no entitlements at all the keys are still written, with an empty string and an empty
  // array as values.
  WriteBytes(dir / "empty", Profile(""));
  auto empty = macho::EntitlementsFromProfile(dir / "empty", "x");
  ASSERT_TRUE(empty);
  EXPECT_NE(empty->find("<string/>"), std::string::npos);
  EXPECT_NE(empty->find("\t\t<array>\n\t\t</array>\n"), std::string::npos);

  // This message is signed correctly and fails later, because TimeToLive is a string; the junk
  // file fails while the message itself is read. The two stages have different error texts.
  WriteBytes(dir / "ttl", Profile("", "<string>365</string>"));
  auto ttl = macho::EntitlementsFromProfile(dir / "ttl", "x");
  ASSERT_FALSE(ttl);
  EXPECT_TRUE(ttl.error().Message().starts_with("解析授权文件描述信息失败")) << ttl.error().Message();
  WriteBytes(dir / "junk", "not a profile");
  auto junk = macho::EntitlementsFromProfile(dir / "junk", "x");
  ASSERT_FALSE(junk);
  EXPECT_TRUE(junk.error().Message().starts_with("读取授权文件描述信息失败")) << junk.error().Message();

  EXPECT_EQ(macho::ScriptEntitlements().size(), 251u);
  // A user's file is wrapped byte for byte. These bytes are not a plist, so success shows that the
  // content is not parsed.
  WriteBytes(dir / "user", "anything \x01\x02");
  EXPECT_EQ(*macho::EntitlementsFromUser(dir / "user"), macho::MakeBlob(macho::kMagicEntitlements, "anything \x01\x02"));
}

TEST(CdHash, TextIsTwentySevenCharactersAndPad) {
  const std::string cd = "some code directory";
  const std::string t = macho::CdHashText(cd);
  EXPECT_EQ(t.size(), 28u);
  EXPECT_EQ(t.back(), '=');
  // 26 characters of six bits cover 156 bits of the hash, so the two encodings are compared up to
  // there.
  EXPECT_EQ(t.substr(0, 26), macho::Base64(macho::CdHash(cd)).substr(0, 26));
}

}  // namespace

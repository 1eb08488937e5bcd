/*
 * Checks that the configuration store and its XML file stay in step. Marshal and Unmarshal are
 * compared with golden files, while the Store tests load a path, change something, and then
 * inspect the file's bytes, load it into a second Store or query it with xmllint. Load comes first
 * because it ties the store to a path, creating the file if it is missing; successful setters then
 * save to that path. Failure tests separate changes refused outright, which leave memory and file
 * alone, from failed saves, which leave the change in memory. The last test covers the
 * process-wide instance set up by Init.
 */
#include "dastrin/foundation/config.h"

#include <gtest/gtest.h>

#include <atomic>
#include <regex>

#include <spdlog/spdlog.h>
#include <thread>

#include "common/process.h"
#include "dastrin/foundation/timestamp.h"
#include "tests/dastrin/foundation/fslimit.h"
#include "tests/support/tempdir.h"

namespace fs = std::filesystem;
using dastrin::config::Config;
using dastrin::config::Rule;
using dastrin::config::RuleNames;
using dastrin::config::ServerConfig;
using dastrin::config::Store;
using testsupport::ReadBytes;
using testsupport::TempDir;
using testsupport::WriteBytes;

namespace {

// Every save logs its path at information level; keep the test output readable.
const bool quiet_logs = (spdlog::set_level(spdlog::level::warn), true);

std::string Golden(const std::string& name) {
  return ReadBytes(fs::path(FOUNDATION_TESTDATA) / name);
}

// The value that testdata/config_populated.xml holds.
Config Populated() {
  // Has to be kept in step with the golden file by hand, since it is compared with it in both
  // directions: marshalled to bytes and parsed back to a value.
  Config c;
  c.FileExts = "*.exe;";
  c.UUID = "0f8fad5b-d9cb-469f-a165-70867728950e";
  c.Servers = {{"Mirelle", "sign.example.test:8443", "A1B2C3D4E5F60718293A4B5C6D7E8F9012345678"},
               {"Pellion", "10.0.0.5:9000", ""}};
  Rule a;
  a.ID = "6f1c2a1e-3b7d-4c55-9a0e-2f4b8d9c1e01";
  // Holds the characters that XML has to escape in an attribute, along with non-ASCII text.
  a.Name = "发布 & <Release> \"quoted\" 'single'";
  a.CertHash = "0123456789ABCDEF0123456789ABCDEF01234567";
  a.CN = "Test Publisher Ltd";
  a.SHA2CertHash = "89ABCDEF0123456789ABCDEF0123456789ABCDEF";
  a.SHA2CN = "测试证书";
  // An XML parser turns a literal tab, line feed or carriage return inside an attribute into a
  // space, so these survive a round trip only when written as character references.
  a.Desc = "line1\nline2\tTab\rCR";
  a.InfoURL = "https://example.test/?a=1&b=2";
  a.Timestamp = "DigiCert";
  a.FileExts = "*.exe;*.dll;";
  a.EnumSubDir = "1";
  a.SkipSgined = "0";
  a.CreateAt = "2026-12-17 09:05:03";
  a.For = "Local";
  a.IsDefault = true;
  // Leaves several fields unset, so the golden bytes also cover how a rule's default values are
  // written.
  Rule b;
  b.ID = "6f1c2a1e-3b7d-4c55-9a0e-2f4b8d9c1e02";
  b.Name = "Custom TS";
  b.Timestamp = "http://a.test/ts,http://b.test/rfc";
  b.TimestampType = 1;
  b.EnumSubDir = "0";
  b.SkipSgined = "1";
  b.CreateAt = "2026-12-17 10:00:00";
  b.For = "Mirelle";
  c.Rules = {a, b};
  c.Language = "en";
  c.BrevantURL = "brevant.example.test:8080";
  return c;
}

std::string Xpath(const fs::path& file, const std::string& expr) {
  // xmllint shares no code with the store's own reader, so an escaping mistake made alike in
  // writing and reading would still show.
  auto r = common::RunProcess({"xmllint", "--xpath", expr, file.string()});
  EXPECT_TRUE(r.has_value());
  if (!r) return {};
  EXPECT_EQ(r->exit_code, 0) << r->err;
  std::string out = r->out;
  if (!out.empty() && out.back() == '\n') out.pop_back();  // xmllint ends its answer with a line feed
  return out;
}

class ConfigFile : public ::testing::Test {
 protected:
  // Loads the populated golden file into `store`.
  void LoadPopulated() {
    WriteBytes(path, Golden("config_populated.xml"));
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_TRUE(store.Load(path));
  }
  // Returns the names, not the ids, of the rules marked as default, in stored order. A list rather
  // than a single name lets tests notice two marks at once.
  std::vector<std::string> Defaults() {
    std::vector<std::string> ids;
    for (const auto& r : store.GetRules())
      if (r.IsDefault) ids.push_back(r.Name);
    return ids;
  }
  // Leaves ID and CreateAt empty for AddRule to fill in.
  Rule Named(const std::string& name, bool is_default) {
    Rule r;
    r.Name = name;
    r.IsDefault = is_default;
    return r;
  }

  // Must be declared before path, which is built from it.
  TempDir dir;
  fs::path path = dir / "config.xml";
  Store store;
};

TEST_F(ConfigFile, NewFileHasExactBytesAndReloadsUnchanged) {
  // The file does not exist, so Load has to create it with default contents.
  ASSERT_TRUE(store.Load(path));
  std::string bytes = ReadBytes(path);
  std::smatch m;
  // The pattern is a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a or
  // b. The value differs per file, so it is captured here and put in place of the six characters
  // "@UUID@" in the golden text before the bytes are compared.
  ASSERT_TRUE(std::regex_search(bytes, m, std::regex("UUID=\"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})\"")))
      << bytes;
  std::string expected = Golden("config_new.xml");
  expected.replace(expected.find("@UUID@"), 6, m[1].str());
  EXPECT_EQ(bytes, expected);

  Store second;
  // Loading an existing file must keep its UUID and leave the bytes as they were.
  ASSERT_TRUE(second.Load(path));
  EXPECT_EQ(second.Snapshot(), store.Snapshot());
  EXPECT_EQ(ReadBytes(path), expected);
  EXPECT_EQ(second.GetLanguage(), "zh");

  Store third;
  ASSERT_TRUE(third.Load(dir / "other.xml"));
  EXPECT_NE(third.Snapshot().UUID, store.Snapshot().UUID);
}

TEST_F(ConfigFile, PopulatedValueMarshalsToGoldenBytes) {
  auto bytes = Populated().Marshal();
  ASSERT_TRUE(bytes) << bytes.error().Message();
  EXPECT_EQ(*bytes, Golden("config_populated.xml"));
}

TEST_F(ConfigFile, GoldenFileRoundTrips) {
  auto c = dastrin::config::Unmarshal(Golden("config_populated.xml"));
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_EQ(*c, Populated());
  // Load, change, change back: the file comes out byte for byte as it went in.
  LoadPopulated();
  // The file starts with "en", so both calls are real changes and each one saves. The second save
  // has to reproduce the original bytes.
  ASSERT_TRUE(store.SetLanguage("zh"));
  ASSERT_TRUE(store.SetLanguage("en"));
  EXPECT_EQ(ReadBytes(path), Golden("config_populated.xml"));
}

TEST_F(ConfigFile, EscapedValuesReadBackWithAnIndependentParser) {
  ASSERT_TRUE(store.Load(path));
  // Includes "]]>", which XML does not allow unescaped in character data.
  Rule r = Named("a&b <c> \"d\" 'e' ]]> 名", false);
  r.Desc = "tab\there";
  // AddRule takes the rule by reference and writes the new ID into it; the last check below
  // compares that ID with the file.
  ASSERT_TRUE(store.AddRule(r));
  ASSERT_TRUE(store.SetLanguage("x<&>\"y"));
  EXPECT_EQ(Xpath(path, "string(/CONFIG/RULES/RULE[1]/@Name)"), r.Name);
  EXPECT_EQ(Xpath(path, "string(/CONFIG/RULES/RULE[1]/@Desc)"), r.Desc);
  EXPECT_EQ(Xpath(path, "string(/CONFIG/LANGUAGE)"), "x<&>\"y");
  EXPECT_EQ(Xpath(path, "string(/CONFIG/RULES/RULE[1]/@ID)"), r.ID);
}

TEST_F(ConfigFile, TextXmlCannotCarryIsRefusedAndTheFileStillReloads) {
  ASSERT_TRUE(store.Load(path));
  Rule good = Named("good", true);
  ASSERT_TRUE(store.AddRule(good));
  std::string before = ReadBytes(path);

  struct Case {
    const char* what;
    std::string name;
  };
  // The NUL case passes its length, 8, because a string built from a plain literal would stop at
  // the NUL. E5 90 is the start of a three-byte sequence whose last byte is absent, EF BF BE
  // encodes U+FFFE, and ED A0 80 encodes the surrogate U+D800, which UTF-8 forbids.
  const std::vector<Case> cases = {
      {"control character", std::string("bad\x01name")},
      {"NUL", std::string("bad\0name", 8)},
      {"form feed", "bad\fname"},
      {"invalid UTF-8", "bad\xff\xfe"},
      {"truncated UTF-8", "bad\xe5\x90"},
      {"U+FFFE", "bad\xef\xbf\xbe"},
      {"surrogate", "bad\xed\xa0\x80"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rule r = Named(c.name, false);
    auto s = store.AddRule(r);
    ASSERT_FALSE(s);
    // The error has to say which field was refused.
    EXPECT_NE(s.error().Message().find("rule name"), std::string::npos) << s.error().Message();
    Rule u = good;
    u.Name = c.name;
    // UpdateRule returns a bool inside an expected value, so false here means an error and not
    // merely that the rule was not found.
    EXPECT_FALSE(store.UpdateRule(u));
    EXPECT_FALSE(store.SetLanguage(c.name));
    EXPECT_FALSE(store.SetServerAddr("Mirelle", c.name));
  }
  // A refused value must not linger in memory either, or the next save would fail on it or write
  // it out.
  EXPECT_EQ(store.GetRules().size(), 1u);
  EXPECT_EQ(ReadBytes(path), before);
  Store again;
  ASSERT_TRUE(again.Load(path));
  EXPECT_EQ(again.GetRules(), store.GetRules());
}

TEST_F(ConfigFile, MalformedFileIsReportedAndNeverOverwritten) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  // An empty file is an error, unlike a missing one, which Load creates. 4294967296 is 2^32, which
  // would turn into 0 if it were cut to 32 bits instead of rejected. Character 1 is forbidden in
  // XML 1.0 even when written as a reference.
  const std::vector<Case> cases = {
      {"not XML", "this is not xml"},
      {"empty file", ""},
      {"truncated", Golden("config_populated.xml").substr(0, 300)},
      {"other root", "<?xml version=\"1.0\"?>\n<SETTINGS><LANGUAGE>zh</LANGUAGE></SETTINGS>"},
      {"bad IsDefault", "<CONFIG><RULES><RULE IsDefault=\"yes\"></RULE></RULES></CONFIG>"},
      {"bad TimestampType", "<CONFIG><RULES><RULE TimestampType=\"one\"></RULE></RULES></CONFIG>"},
      {"TimestampType out of range", "<CONFIG><RULES><RULE TimestampType=\"4294967296\"></RULE></RULES></CONFIG>"},
      {"forbidden character reference", "<CONFIG><LANGUAGE>&#1;</LANGUAGE></CONFIG>"},
      {"bytes that are not UTF-8", "<CONFIG><RULES><RULE Name=\"\xff\xfe\"></RULE></RULES></CONFIG>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(path, c.bytes);
    Store s;
    auto st = s.Load(path);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Message().starts_with("dastrin: read config failed ")) << st.error().Message();
    EXPECT_EQ(ReadBytes(path), c.bytes);
  }
}

TEST_F(ConfigFile, MissingFolderIsReportedAndNotCreated) {
  Store s;
  // Load creates a missing file but not the folder that should hold it.
  auto st = s.Load(dir / "absent" / "config.xml");
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Message().starts_with("dastrin: config path not exist ")) << st.error().Message();
  EXPECT_FALSE(fs::exists(dir / "absent"));
}

TEST_F(ConfigFile, LenientValuesReadAndAreWrittenInCanonicalForm) {
  struct Case {
    std::string is_default;
    bool want_default;
    std::string ts_type;
    int32_t want_type;
  };
  // Booleans may be shortened, in either case and padded with blanks; numbers may carry a sign and
  // surrounding white space. Both ends of the 32-bit range are accepted. The minimum is written as
  // -2147483647 - 1 because the literal 2147483648 does not fit in an int.
  const std::vector<Case> cases = {
      {"1", true, "1", 1},        {"", false, "", 0},          {" t ", true, " 7 ", 7},
      {"TRUE", true, "+3", 3},    {"False", false, "-1", -1},  {"0", false, "\t2147483647\n", 2147483647},
      {"F", false, "-2147483648", -2147483647 - 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.is_default + "/" + c.ts_type);
    // Unknown attributes and elements must be skipped, not rejected. SkipSigned counts as unknown
    // here, since the attribute name in use is SkipSgined.
    WriteBytes(path, "<?xml version=\"1.0\"?><CONFIG UUID=\"u\"><RULES><RULE ID=\"r1\" IsDefault=\"" + c.is_default +
                         "\" TimestampType=\"" + c.ts_type +
                         "\" SkipSigned=\"1\" Extra=\"x\"><Unknown/></RULE></RULES><FUTURE a=\"b\"/></CONFIG>");
    Store s;
    ASSERT_TRUE(s.Load(path));
    auto rules = s.GetRules();
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].IsDefault, c.want_default);
    EXPECT_EQ(rules[0].TimestampType, c.want_type);
    EXPECT_EQ(rules[0].SkipSgined, "");  // the misspelt attribute is the one read
    EXPECT_EQ(s.GetLanguage(), "");
    // Changing the language forces a save, which shows the form written back: " t " becomes "true"
    // and "+3" becomes "3".
    ASSERT_TRUE(s.SetLanguage("zh"));
    std::string bytes = ReadBytes(path);
    EXPECT_NE(bytes.find(std::string("IsDefault=\"") + (c.want_default ? "true" : "false") + "\""), std::string::npos);
    EXPECT_NE(bytes.find("TimestampType=\"" + std::to_string(c.want_type) + "\""), std::string::npos);
    EXPECT_NE(bytes.find("SkipSgined=\"\""), std::string::npos);
  }
}

TEST_F(ConfigFile, AddRuleGivesIdTimeAndKeepsOneDefault) {
  ASSERT_TRUE(store.Load(path));
  Rule a = Named("a", true);
  ASSERT_TRUE(store.AddRule(a));
  // AddRule has filled in the caller's own object, so a can be checked without asking the store.
  EXPECT_TRUE(std::regex_match(a.ID, std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(a.CreateAt, std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})"))) << a.CreateAt;
  Rule b = Named("b", false);
  ASSERT_TRUE(store.AddRule(b));
  EXPECT_NE(a.ID, b.ID);
  EXPECT_EQ(Defaults(), std::vector<std::string>{"a"});
  Rule c = Named("c", true);
  // Adding a default rule clears the mark on the previous one. The local a still says IsDefault,
  // because only the stored rule changed.
  ASSERT_TRUE(store.AddRule(c));
  EXPECT_EQ(Defaults(), std::vector<std::string>{"c"});
  ASSERT_EQ(store.GetRule(b.ID), b);
  EXPECT_FALSE(store.GetRule("no-such-id"));

  Store reread;
  ASSERT_TRUE(reread.Load(path));
  EXPECT_EQ(reread.GetRules(), store.GetRules());
}

TEST_F(ConfigFile, DeleteRuleMovesTheDefaultAndAlwaysSaves) {
  ASSERT_TRUE(store.Load(path));
  Rule a = Named("a", false), b = Named("b", false), c = Named("c", true);
  ASSERT_TRUE(store.AddRule(a));
  ASSERT_TRUE(store.AddRule(b));
  ASSERT_TRUE(store.AddRule(c));
  // Removing the default c from a, b, c passes the mark to the first remaining rule, a. Removing
  // the unmarked b afterwards moves nothing.
  ASSERT_TRUE(store.DeleteRule(c.ID));
  EXPECT_EQ(Defaults(), std::vector<std::string>{"a"});
  ASSERT_TRUE(store.DeleteRule(b.ID));
  EXPECT_EQ(Defaults(), std::vector<std::string>{"a"});

  // An unknown id changes nothing but the file is written again from memory.
  std::string saved = ReadBytes(path);
  WriteBytes(path, "edited by hand");
  ASSERT_TRUE(store.DeleteRule("no-such-id"));
  EXPECT_EQ(ReadBytes(path), saved);

  ASSERT_TRUE(store.DeleteRule(a.ID));
  EXPECT_TRUE(store.GetRules().empty());
  // An empty list is written as an opening and a closing tag, not as a self-closing element or by
  // omission.
  EXPECT_NE(ReadBytes(path).find("\t<RULES></RULES>\n"), std::string::npos);
}

TEST_F(ConfigFile, UpdateRuleReplacesWholeRule) {
  ASSERT_TRUE(store.Load(path));
  Rule a = Named("a", true), b = Named("b", false);
  ASSERT_TRUE(store.AddRule(a));
  ASSERT_TRUE(store.AddRule(b));
  // The copy keeps b's ID, by which UpdateRule finds its target. The other fields come from the
  // caller, CreateAt included, and the new default mark is taken away from a.
  Rule nb = b;
  nb.Name = "b2";
  nb.CreateAt = "2000-01-01 00:00:00";
  nb.For = "Share";
  nb.IsDefault = true;
  ASSERT_TRUE(store.UpdateRule(nb));
  EXPECT_EQ(store.GetRule(b.ID), nb);
  EXPECT_EQ(Defaults(), std::vector<std::string>{"b2"});

  // A rule that is not there: nothing changes, not even the default mark, and the file is not rewritten.
  Rule ghost = Named("ghost", true);
  ghost.ID = "no-such-id";
  std::string saved = ReadBytes(path);
  auto updated = store.UpdateRule(ghost);
  ASSERT_TRUE(updated);
  // A missing rule is a success carrying false, not an error, so callers have to look at both
  // levels.
  EXPECT_FALSE(*updated);
  EXPECT_EQ(Defaults(), std::vector<std::string>{"b2"});
  EXPECT_EQ(store.GetRules().size(), 2u);
  EXPECT_EQ(ReadBytes(path), saved);
}

TEST_F(ConfigFile, UniqueNamesAreCheckedWithTheChange) {
  ASSERT_TRUE(store.Load(path));
  Rule a = Named("Release", false), b = Named("Debug", false);
  ASSERT_TRUE(store.AddRule(a, RuleNames::Unique));
  ASSERT_TRUE(store.AddRule(b, RuleNames::Unique));
  struct Case {
    const char* what;
    std::string id;  // empty: an added rule
    std::string name;
    bool taken;
  };
  // The cases run in order against one store and build on each other. "Beta" from the second case
  // stays, and the last case renames b to "release" beside the existing "Release".
  const Case cases[] = {
      {"add under a taken name", "", "Release", true},
      {"add under a free name", "", "Beta", false},
      {"rename onto another rule", b.ID, "Release", true},
      {"keep its own name", a.ID, "Release", false},
      {"names compare exactly", b.ID, "release", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Rule r = Named(c.name, false);
    common::Status s;
    if (c.id.empty()) {
      s = store.AddRule(r, RuleNames::Unique);
    } else {
      r.ID = c.id;
      auto u = store.UpdateRule(r, RuleNames::Unique);
      // Folds both calls into one Status. UpdateRule's inner bool is dropped, as the ids used here
      // exist.
      s = u ? common::Status() : std::unexpected(u.error());
    }
    EXPECT_EQ(!s, c.taken);
    if (!s) {
      // The error kind lets a caller tell a taken name from a failed save.
      EXPECT_EQ(s.error().Kind(), dastrin::config::kRuleNameTaken);
    }
  }
  // Without the check names may repeat, as a file edited by hand may hold them.
  Rule again = Named("Beta", false);
  EXPECT_TRUE(store.AddRule(again));

  // Many callers adding one name at once: exactly one gets it.
  std::atomic<int> won{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i)
    threads.emplace_back([&] {
      // Each thread needs its own Rule, because AddRule writes into the object it is given.
      Rule r = Named("Contended", false);
      if (store.AddRule(r, RuleNames::Unique)) ++won;
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(won.load(), 1);
}

TEST_F(ConfigFile, IsExistRuleComparesOtherRulesExactly) {
  ASSERT_TRUE(store.Load(path));
  Rule a = Named("Release", false);
  ASSERT_TRUE(store.AddRule(a));
  // The rule with the given ID is left out of the comparison, so a rule does not clash with its
  // own name.
  EXPECT_FALSE(store.IsExistRule(a.ID, "Release"));
  EXPECT_TRUE(store.IsExistRule("", "Release"));
  EXPECT_TRUE(store.IsExistRule("other", "Release"));
  EXPECT_FALSE(store.IsExistRule("other", "release"));
  EXPECT_FALSE(store.IsExistRule("other", "Release "));
}

TEST_F(ConfigFile, ServerEntries) {
  ASSERT_TRUE(store.Load(path));
  // Setting an address for an unknown server adds an entry without an operator hash. Such an entry
  // is listed as unavailable until a hash is set, even though it has an address.
  ASSERT_TRUE(store.SetServerAddr("Mirelle", "host:1"));
  EXPECT_EQ(store.GetServerConfig("Mirelle"), (ServerConfig{"Mirelle", "host:1", ""}));
  EXPECT_EQ(store.IsServerAvaiable(), (std::map<std::string, bool>{{"Mirelle", false}}));
  ASSERT_TRUE(store.SetServerConfig({"Mirelle", "host:2", "ABCDEF"}));
  ASSERT_TRUE(store.SetServerConfig({"Pellion", "p:3", ""}));
  EXPECT_EQ(store.IsServerAvaiable(), (std::map<std::string, bool>{{"Mirelle", true}, {"Pellion", false}}));
  // Changes the address alone; the hash stored before must survive.
  ASSERT_TRUE(store.SetServerAddr("Mirelle", "host:4"));
  EXPECT_EQ(store.GetServerAddr("Mirelle"), "host:4");
  EXPECT_EQ(store.GetServerConfig("Mirelle")->OperatorHash, "ABCDEF");
  // Server names are case-sensitive. An unknown name gives an empty address here, while
  // GetServerConfig returns no value.
  EXPECT_EQ(store.GetServerAddr("mirelle"), "");
  EXPECT_FALSE(store.GetServerConfig("Other"));
  Store reread;
  ASSERT_TRUE(reread.Load(path));
  EXPECT_EQ(reread.Snapshot().Servers, store.Snapshot().Servers);
}

TEST_F(ConfigFile, EmptyBrevantGetsTheDefaultAndIsSaved) {
  std::string g = Golden("config_populated.xml");
  // 25 is the length of the address being removed, which leaves an empty BREVANT element.
  g.replace(g.find("brevant.example.test:8080"), 25, "");
  WriteBytes(path, g);
  Store s;
  // Has to come before Load, because Load is what fills in the default and saves it.
  s.SetBrevantDefault("brevant.test:9443");
  ASSERT_TRUE(s.Load(path));
  EXPECT_EQ(s.GetBrevantURL(), "brevant.test:9443");
  EXPECT_NE(ReadBytes(path).find("\t<BREVANT>brevant.test:9443</BREVANT>\n"), std::string::npos);
}

TEST_F(ConfigFile, FailedSaveKeepsThePreviousFileAndIsReported) {
  LoadPopulated();
  std::string before = ReadBytes(path);
  Rule big = Named("big", true);
  big.Desc = std::string(64 * 1024, 'x');
  {
    // The limit leaves room for the old file plus 1024 bytes, but not for the 64 KiB description,
    // so the save fails on size. The enclosing block ends the limit, as the later save of the same
    // rule needs the space.
    foundation_test::FileSizeLimit limit(before.size() + 1024);
    auto s = store.AddRule(big);
    ASSERT_FALSE(s);
  }
  EXPECT_EQ(ReadBytes(path), before);
  // The failed save must leave no partial or temporary file beside the configuration.
  EXPECT_EQ(testsupport::SortedNames(dir.path()), std::vector<std::string>{"config.xml"});
  // The change is kept in memory and written by the next good save.
  ASSERT_TRUE(store.GetRule(big.ID));
  ASSERT_TRUE(store.SetLanguage("zh"));
  Store reread;
  ASSERT_TRUE(reread.Load(path));
  EXPECT_EQ(reread.GetRule(big.ID), big);
}

TEST_F(ConfigFile, ConcurrentChangesAllReachTheFile) {
  ASSERT_TRUE(store.Load(path));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // i % 3 is 0 for four of the ten steps, so 16 of the 40 adds ask to be the default and
        // compete for the single mark.
        Rule r = Named("r" + std::to_string(t) + "-" + std::to_string(i), i % 3 == 0);
        EXPECT_TRUE(store.AddRule(r));
        (void)store.GetRules();
      }
    });
  for (auto& th : threads) th.join();
  Store reread;
  ASSERT_TRUE(reread.Load(path));
  EXPECT_EQ(reread.GetRules().size(), 40u);
  // The order has to match too, which means the last save wrote the final state and not an older
  // one that overtook it.
  EXPECT_EQ(reread.GetRules(), store.GetRules());
  EXPECT_LE(Defaults().size(), 1u);
}

// The name is checked under the lock that adds the rule: of many callers adding one name at once, one wins.
TEST_F(ConfigFile, OneNameIsTakenOnceUnderConcurrentAdds) {
  ASSERT_TRUE(store.Load(path));
  std::atomic<int> added{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t)
    threads.emplace_back([&] {
      Rule r = Named("same", false);
      if (store.AddRule(r, RuleNames::Unique)) ++added;
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(added, 1);
  // Reading the file again shows that the losing callers left no rule behind on disk.
  Store reread;
  ASSERT_TRUE(reread.Load(path));
  EXPECT_EQ(reread.GetRules().size(), 1u);
}

}  // namespace

namespace {

TEST(ConfigInit, UnreadableConfigurationEndsTheProcess) {
  TempDir dir;
  WriteBytes(dir / "bad.xml", "<OTHER/>");
  // EXPECT_EXIT runs the call in a child process, so the exit does not end the test run and the
  // child's state does not reach this one.
  EXPECT_EXIT(dastrin::config::Init(dir / "absent" / "config.xml"), ::testing::ExitedWithCode(EXIT_FAILURE), "");
  EXPECT_EXIT(dastrin::config::Init(dir / "bad.xml"), ::testing::ExitedWithCode(EXIT_FAILURE), "");
  EXPECT_EQ(ReadBytes(dir / "bad.xml"), "<OTHER/>");
  // Runs in the test process itself and therefore sets the shared instance that Conf returns.
  dastrin::config::Init(dir / "config.xml");
  EXPECT_EQ(dastrin::config::Conf().GetLanguage(), "zh");
  EXPECT_EQ(dastrin::config::Conf().Path(), dir / "config.xml");
}

}  // namespace

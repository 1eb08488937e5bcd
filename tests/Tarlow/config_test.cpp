// Config.xml: the first run's file read back with xmllint, the UUID rewrite (comments and layout kept, through a
// new file; in any encoding, a file that loads again), files that are not XML refused, the reading of rules
// (booleans, required attributes, what RULES may hold), masks and the timestamp providers.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "Tarlow/Config_u.h"
#include "common/process.h"
#include "tests/Tarlow/tarlow_run.h"
#include "tests/support/tempdir.h"

namespace {

using namespace tarlow;
namespace fs = std::filesystem;

std::string Xpath(const fs::path& file, const std::string& expr) {
  auto r = common::RunProcess({"xmllint", "--xpath", expr, file.string()});
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
  std::string out = r ? r->out : std::string();
  if (out.ends_with("\n")) out.pop_back();
  return out;
}

TEST(TarlowConfig, FirstRunCreatesTheFile) {
  tarlowtest::TarlowEnv env;
  fs::remove_all(env.AppData());
  auto r = env.Tarlow({"verify", "/r", "Release"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, tarlowtest::kBanner + "The specific rule \"Release\" is invalid!\r\n");
  ASSERT_TRUE(fs::exists(env.ConfigFile()));
  EXPECT_EQ(Xpath(env.ConfigFile(), "name(/*)"), "CONFIG");
  EXPECT_EQ(Xpath(env.ConfigFile(), "string(/CONFIG/@FileExts)"), "*.exe;*.dll;*.ocx;*.sys;*.cat;*.cab;*.msi;*.mui;*.bin;");
  EXPECT_TRUE(std::regex_match(Xpath(env.ConfigFile(), "string(/CONFIG/@UUID)"),
                               std::regex(R"(\{[0-9A-F]{8}-[0-9A-F]{4}-4[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}\})")));
  EXPECT_EQ(Xpath(env.ConfigFile(), "count(/CONFIG/RULES/node())"), "0");
  EXPECT_EQ(testsupport::ReadBytes(env.ConfigFile()).substr(0, 38), "<?xml version=\"1.0\" encoding=\"UTF-8\"?>");
  // No run without HOME, APPDATA and XDG_CONFIG_HOME ever makes a folder at the root.
  env.SetEnv("APPDATA", std::nullopt);
  env.SetEnv("XDG_CONFIG_HOME", std::nullopt);
  env.SetEnv("HOME", std::nullopt);
  if (::getuid() != 0) {  // root has a home in the account database
    auto r2 = env.Tarlow({"verify"});
    EXPECT_EQ(r2.exit_code, 1);
    EXPECT_TRUE(r2.err.starts_with("EOSError: No application-data folder")) << r2.err;
  }
}

TEST(TarlowConfig, MissingUUIDIsAddedThroughANewFileKeepingComments) {
  testsupport::TempDir dir;
  const fs::path file = dir.path() / "Config.xml";
  const std::string before =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n<!-- signing rules of the build farm -->\r\n"
      "<CONFIG FileExts=\"*.exe\">\r\n  <RULES>\r\n    <Rule Name=\"Release\" EnumSubDir=\"true\"/>\r\n"
      "    <Rule Name=\"Debug &amp; test\" EnumSubDir=\"0\"/>\r\n  </RULES>\r\n  <!-- kept -->\r\n</CONFIG>\r\n";
  testsupport::WriteBytes(file, before);
  ::chmod(file.c_str(), 0640);
  struct stat old_st {};
  ::stat(file.c_str(), &old_st);

  TConfig config(nullptr, file.string());
  config.Load();
  const std::string after = testsupport::ReadBytes(file);
  ASSERT_TRUE(std::regex_match(config.UUID(), std::regex(R"(\{[0-9A-F-]{36}\})"))) << config.UUID();
  // Only the attribute is new; every other byte, comments and CR LF included, is as it was.
  std::string expected = before;
  expected.insert(expected.find("*.exe\"") + 6, " UUID=\"" + config.UUID() + "\"");
  EXPECT_EQ(after, expected);
  EXPECT_EQ(Xpath(file, "string(/CONFIG/@UUID)"), config.UUID());
  EXPECT_EQ(Xpath(file, "count(//comment())"), "2");
  struct stat new_st {};
  ::stat(file.c_str(), &new_st);
  EXPECT_NE(new_st.st_ino, old_st.st_ino) << "rewritten in place instead of through a new file";
  EXPECT_EQ(new_st.st_mode & 07777, 0640u);
  ASSERT_EQ(config.Rules()->Items().size(), 2u);
  EXPECT_EQ(config.Rules()->Items()[1]->Name(), "Debug & test");

  // The second load finds the UUID and writes nothing.
  TConfig again(nullptr, file.string());
  again.Load();
  EXPECT_EQ(again.UUID(), config.UUID());
  struct stat third {};
  ::stat(file.c_str(), &third);
  EXPECT_EQ(third.st_ino, new_st.st_ino);
}

// The names in a folder, sorted, the log folder left out.
std::string Listing(const fs::path& dir) {
  std::string out;
  for (const auto& n : testsupport::SortedNames(dir))
    if (n != "Log") out += (out.empty() ? "" : " ") + n;
  return out;
}

// Config.xml as a symbolic link: the UUID goes into the final target and the links stay; a link that leads
// nowhere or to no regular file ends the run with exit 1, the link and what it points at left as they were,
// instead of a default configuration written over the link.
TEST(TarlowConfig, SymbolicLinkIsFollowedOrRefused) {
  const std::string no_uuid = "<?xml version=\"1.0\"?>\n<!-- mine -->\n<CONFIG FileExts=\"*.exe\"><RULES/></CONFIG>\n";
  enum class Kind { kFile, kChain, kDangling, kLoop, kFolder, kFifo };
  struct Row {
    std::string name;
    Kind kind;
    std::string error;  // part of standard error; empty when the run goes on
  } rows[] = {
      {"link to a file without UUID", Kind::kFile, ""},
      {"chain of two links", Kind::kChain, ""},
      {"dangling link", Kind::kDangling, "No such file or directory"},
      {"link loop", Kind::kLoop, "Too many levels of symbolic links"},
      {"link to a folder", Kind::kFolder, "not a regular file"},
      {"link to a FIFO", Kind::kFifo, "not a regular file"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tarlowtest::TarlowEnv env;
    const fs::path elsewhere = env.Dir() / "elsewhere";
    fs::create_directories(elsewhere);
    const fs::path target = elsewhere / "real.xml";
    const fs::path link = env.ConfigFile();
    // Where Config.xml points (relative, as users make them), and the link that must keep pointing there.
    std::string link_text = "../../../elsewhere/real.xml";
    const fs::path middle = elsewhere / "middle.xml";
    switch (row.kind) {
      case Kind::kFile: testsupport::WriteBytes(target, no_uuid); break;
      case Kind::kChain:
        testsupport::WriteBytes(target, no_uuid);
        fs::create_symlink("real.xml", middle);
        link_text = "../../../elsewhere/middle.xml";
        break;
      case Kind::kDangling: break;
      case Kind::kLoop:
        fs::create_symlink("Config.xml", middle);
        link_text = "../../../elsewhere/middle.xml";
        fs::create_symlink(link, elsewhere / "Config.xml");
        break;
      case Kind::kFolder: fs::create_directory(target); break;
      case Kind::kFifo: ASSERT_EQ(::mkfifo(target.c_str(), 0644), 0); break;
    }
    fs::create_symlink(link_text, link);
    struct stat before {};
    ::lstat(target.c_str(), &before);

    auto r = env.Tarlow({"verify", "/r", "Release"});
    EXPECT_EQ(r.exit_code, row.error.empty() ? 0 : 1) << r.err;
    if (!fs::is_symlink(link)) {
      ADD_FAILURE() << "the link was replaced";
      continue;
    }
    EXPECT_EQ(fs::read_symlink(link).string(), link_text);
    if (row.kind == Kind::kChain) {
      EXPECT_EQ(fs::read_symlink(middle).string(), "real.xml");
    }
    if (row.error.empty()) {
      EXPECT_EQ(r.out, tarlowtest::kBanner + "The specific rule \"Release\" is invalid!\r\n");
      const std::string uuid = Xpath(target, "string(/CONFIG/@UUID)");
      EXPECT_TRUE(std::regex_match(uuid, std::regex(R"(\{[0-9A-F-]{36}\})"))) << uuid;
      EXPECT_EQ(Xpath(target, "count(//comment())"), "1");
      struct stat after {};
      ::lstat(target.c_str(), &after);
      EXPECT_TRUE(S_ISREG(after.st_mode));
      EXPECT_NE(after.st_ino, before.st_ino) << "rewritten in place instead of through a new file";
      // Nothing left beside either end: no temporary, no second configuration.
      EXPECT_EQ(Listing(elsewhere), row.kind == Kind::kChain ? "middle.xml real.xml" : "real.xml");
      EXPECT_EQ(Listing(env.ZembraDir()), "Config.xml");
      // A second run reads the same UUID through the link and writes nothing.
      EXPECT_EQ(env.Tarlow({"verify", "/r", "Release"}).exit_code, 0);
      EXPECT_EQ(Xpath(target, "string(/CONFIG/@UUID)"), uuid);
      struct stat third {};
      ::lstat(target.c_str(), &third);
      EXPECT_EQ(third.st_ino, after.st_ino);
    } else {
      EXPECT_EQ(r.out, tarlowtest::kBanner);
      EXPECT_NE(r.err.find(row.error), std::string::npos) << r.err;
      EXPECT_NE(r.err.find(link.string()), std::string::npos) << r.err;
      struct stat after {};
      const bool present = ::lstat(target.c_str(), &after) == 0;
      EXPECT_EQ(present, row.kind != Kind::kDangling && row.kind != Kind::kLoop);
      if (present) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
      }
      if (row.kind == Kind::kFolder) {
        EXPECT_TRUE(fs::is_empty(target));
      }
      EXPECT_EQ(Listing(env.ZembraDir()), "Config.xml");
    }
  }
}

std::unique_ptr<TConfig> LoadRules(const testsupport::TempDir& dir, const std::string& rules) {
  const fs::path file = dir.path() / "Config.xml";
  testsupport::WriteBytes(file, "<CONFIG UUID=\"u\"><RULES>" + rules + "</RULES></CONFIG>");
  auto config = std::make_unique<TConfig>(nullptr, file.string());
  config->Load();
  return config;
}

TEST(TarlowConfig, Booleans) {
  struct Row {
    std::string value;  // "-" = attribute absent
    bool ok;
    bool result;
  } rows[] = {
      {"true", true, true},   {"TRUE", true, true},   {"False", true, false}, {"1", true, true},
      {"-1", true, true},     {"0", true, false},     {"0.0", true, false},   {"2.5", true, true},
      {"yes", false, false},  {"", false, false},     {" 1", false, false},   {"-", false, false},
      {"nan", false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE("EnumSubDir=" + row.value);
    testsupport::TempDir dir;
    const std::string attr = row.value == "-" ? "" : " EnumSubDir=\"" + row.value + "\"";
    const std::string rule = "<R Name=\"a\"" + attr + " SkipSigned=\"" + (row.value == "-" ? "1" : row.value) + "\"/>";
    if (!row.ok) {
      EXPECT_THROW(LoadRules(dir, rule), EVariantTypeCastError);
      continue;
    }
    auto c = LoadRules(dir, rule);
    EXPECT_EQ(c->Rules()->Find("a")->EnumSubDir(), row.result);
    EXPECT_EQ(c->Rules()->Find("a")->SkipSigned(), row.result);
  }
  testsupport::TempDir dir;
  auto c = LoadRules(dir, "<R Name=\"a\" EnumSubDir=\"1\"/>");
  EXPECT_FALSE(c->Rules()->Find("a")->SkipSigned());  // absent: false
}

TEST(TarlowConfig, RulesAndWhatRulesMayHold) {
  testsupport::TempDir dir;
  auto c = LoadRules(dir,
                        "<A Name=\"Release\" Cert=\"aa\" Desc=\"first\" EnumSubDir=\"1\"/>"
                        "<B Name=\"Release\" Desc=\"second\" EnumSubDir=\"1\"/>"
                        "<C Name=\"release\" Sha2Cert=\"bb\" Timestamp=\"DigiCert\" EnumSubDir=\"0\"/>");
  EXPECT_EQ(c->Rules()->Find("Release")->Desc(), "first");
  EXPECT_EQ(c->Rules()->Find("release")->Sha2Cert(), "bb");
  EXPECT_EQ(c->Rules()->Find("release")->Cert(), "");
  EXPECT_EQ(c->Rules()->Find("RELEASE"), nullptr);
  for (const std::string bad : {"<!-- c --><R Name=\"a\" EnumSubDir=\"1\"/>", "text<R Name=\"a\" EnumSubDir=\"1\"/>",
                                "<?pi x?><R Name=\"a\" EnumSubDir=\"1\"/>"}) {
    SCOPED_TRACE(bad);
    testsupport::TempDir d;
    EXPECT_THROW(LoadRules(d, bad), EXMLDocError);
  }
  // No RULES element: no rules, and the file is not rewritten for it.
  testsupport::TempDir d;
  const fs::path file = d.path() / "Config.xml";
  testsupport::WriteBytes(file, "<X UUID=\"u\"/>");
  TConfig none(nullptr, file.string());
  none.Load();
  EXPECT_TRUE(none.Rules()->Items().empty());
  EXPECT_EQ(testsupport::ReadBytes(file), "<X UUID=\"u\"/>");
}

// Files XML 1.0 does not allow, which a lenient reader would still take in: a declaration that pugixml ends at
// its first "/>" and so reads what follows as markup, characters no XML file can carry, a second root element.
// Each is refused with a clear error, and the file is left as it was.
TEST(TarlowConfig, FilesThatAreNotXmlAreRefusedAndLeftAlone) {
  const std::string rules = "<CONFIG FileExts=\"*.exe\"><RULES><Rule Name=\"r\" EnumSubDir=\"1\"/></RULES></CONFIG>";
  struct Row {
    std::string name;
    std::string file;
    std::string error;  // part of the message
  } rows[] = {
      {"declaration ended early, then a broken name",
       "\xEF\xBB\xBF<?xml vee=\"t\"/>\r\n<Rul\xA3 Nrsion=\"1.0\"?>\r\n" + rules, "XML declaration"},
      {"text before the declaration", "\xEF\xBB\xBE<?xml version=\"1.0\"?>" + rules, "outside the root element"},
      {"text after the root element", rules + "\r\njunk\r\n", "outside the root element"},
      {"declaration with a version, ended early", "<?xml version=\"1.0\"/><R a=\"b\"?>" + rules, "XML declaration"},
      {"declaration ended early before text", "<?xml version=\"1.0\"/>junk?>" + rules, "XML declaration"},
      {"declaration without a version", "<?xml encoding=\"UTF-8\"?>" + rules, "XML declaration"},
      {"unknown pseudo-attribute", "<?xml version=\"1.0\" mode=\"x\"?>" + rules, "XML declaration"},
      {"upper-case declaration", "<?XML version=\"1.0\"?>" + rules, "XML declaration"},
      {"declaration after a comment", "<!-- c --><?xml version=\"1.0\"?>" + rules, "XML declaration"},
      {"declaration after blanks", " <?xml version=\"1.0\"?>" + rules, "XML declaration"},
      {"control characters in a mask",
       "<CONFIG><RULES><Rule Name=\"r\" EnumSubDir=\"1\" FileExts=\"[!x\x1D*.sys\x0E\x0E;\"/></RULES></CONFIG>", "U+001D"},
      {"control character by reference",
       "<CONFIG><RULES><Rule Name=\"r\" EnumSubDir=\"1\" FileExts=\"*.sys&#14;\"/></RULES></CONFIG>", "U+000E"},
      {"control character in a comment", "<!-- \x01 -->" + rules, "U+0001"},
      {"byte that is not UTF-8 in a name",
       "<CONFIG><RULES><Rul\xA3 Name=\"r\" EnumSubDir=\"1\"/></RULES></CONFIG>", "not valid UTF-8"},
      {"byte that is not UTF-8 in a value", "<CONFIG FileExts=\"*.\xE9xe\"><RULES/></CONFIG>", "not valid UTF-8"},
      {"two root elements", rules + "<CONFIG/>", "more than one root element"},
      {"NUL after the root element", rules + std::string("\0<CONFIG/>", 10), "U+0000"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "Config.xml";
    testsupport::WriteBytes(file, row.file);
    TConfig config(nullptr, file.string());
    try {
      config.Load();
      ADD_FAILURE() << "loaded";
    } catch (const EXMLDocError& e) {
      EXPECT_NE(e.Message().find(row.error), std::string::npos) << e.Message();
      EXPECT_TRUE(e.Message().starts_with(file.string() + ": ")) << e.Message();
    }
    EXPECT_EQ(testsupport::ReadBytes(file), row.file);
  }
}

// UTF-16 with a byte-order mark, from UTF-8 text.
std::string Utf16Le(const std::string& utf8) {
  std::string out = "\xFF\xFE";
  for (size_t i = 0; i < utf8.size();) {
    auto b = static_cast<unsigned char>(utf8[i]);
    char32_t cp = b;
    int n = b < 0x80 ? 1 : b < 0xE0 ? 2 : 3;  // what the rows below use
    if (n > 1) cp = b & (n == 2 ? 0x1F : 0x0F);
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(utf8[i + k]) & 0x3F);
    i += n;
    out += static_cast<char>(cp & 0xFF);
    out += static_cast<char>(cp >> 8);
  }
  return out;
}

// A file without a UUID is rewritten; whatever the loader accepted, the rewritten file is XML to an independent
// reader and loads again to the same settings: the UUID, the masks (text beyond ASCII included) and the rules.
TEST(TarlowConfig, WhatLoadsIsRewrittenAsXmlThatLoadsAgain) {
  const std::string rule = "<RULES><Rule Name=\"r\" EnumSubDir=\"1\" FileExts=\"";
  struct Row {
    std::string name;
    std::string file;
    std::string exts;  // FileExts of rule "r"
    bool whole = false;  // written back whole, as UTF-8
  } rows[] = {
      {"byte-order mark, full declaration, CR LF",
       "\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\" ?>\r\n<CONFIG>\r\n" + rule +
           "*.exe\"/></RULES></CONFIG>\r\n",
       "*.exe"},
      // pugixml's offsets count the mark: the attribute goes to the root, not to the element three bytes on.
      {"byte-order mark before a one-letter root", "\xEF\xBB\xBF<C><C/>" + rule + "*.exe\"/></RULES></C>", "*.exe"},
      {"single quotes; tab and line feed by reference",
       "<?xml version='1.0' encoding='utf-8'?><CONFIG FileExts='*.dll'>" + rule + "*.exe;&#9;*.dll&#xA;\"/></RULES></CONFIG>",
       "*.exe;\t*.dll\n"},
      {"UTF-8 beyond ASCII", "<CONFIG FileExts=\"*.ÿ\">" + rule + "*.prüf;*.😀\"/></RULES></CONFIG>", "*.prüf;*.😀"},
      {"Latin-1", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><CONFIG>" + rule + "*.\xE9xe\"/></RULES></CONFIG>",
       "*.éxe", true},
      // Offsets in the text pugixml converts to UTF-8 are not those of the file.
      {"Latin-1 before a root that names itself again",
       "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><!--" + std::string(12, '\xE9') +
           "--><CONFIG><!--<CONFIG-->" + rule + "*.\xE9xe\"/></RULES></CONFIG>",
       "*.éxe", true},
      {"UTF-16", Utf16Le("<?xml version=\"1.0\" encoding=\"UTF-16\"?><CONFIG>" + rule + "*.ü\"/></RULES></CONFIG>"),
       "*.ü", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::TempDir dir;
    const fs::path file = dir.path() / "Config.xml";
    testsupport::WriteBytes(file, row.file);
    TConfig config(nullptr, file.string());
    config.Load();
    ASSERT_NE(config.Rules()->Find("r"), nullptr);
    EXPECT_EQ(config.Rules()->Find("r")->FileExts(), row.exts);
    const std::string rewritten = testsupport::ReadBytes(file);
    EXPECT_NE(rewritten, row.file) << "not rewritten";
    if (row.whole) {
      EXPECT_TRUE(rewritten.starts_with("<?xml version=\"1.0\" encoding=\"UTF-8\"?>")) << rewritten;
    }
    auto lint = common::RunProcess({"xmllint", "--noout", file.string()});
    ASSERT_TRUE(lint.has_value());
    EXPECT_EQ(lint->exit_code, 0) << lint->err;
    EXPECT_EQ(Xpath(file, "string(/*/@UUID)"), config.UUID());
    TConfig again(nullptr, file.string());
    again.Load();
    EXPECT_EQ(again.UUID(), config.UUID());
    EXPECT_EQ(again.FileExts(), config.FileExts());
    ASSERT_EQ(again.Rules()->Items().size(), 1u);
    EXPECT_EQ(again.Rules()->Find("r") ? again.Rules()->Find("r")->FileExts() : "", row.exts);
  }
}

TEST(TarlowConfig, Masks) {
  struct Row {
    std::string masks;
    std::string name;
    bool allowed;
  } rows[] = {
      {"*.exe; *.dll", "dir/sub/a.DLL", true},  // the blank after ';' is skipped; '*' crosses folders
      {"*.exe ;*.dll", "a.exe", false},           // the trailing blank stays in the mask
      {"*.exe", "a.exe.txt", false},
      {"", "a.exe", false},
      {"[!a]*.sys", "b.sys", true},
      {"[!a]*.sys", "A.sys", false},
      {"[a-c]?.cat", "B1.cat", true},
      {"[a-c]?.cat", "d1.cat", false},
      {"setup*", "setup.exe", true},
      {"setup*", "./setup.exe", false},  // a mask matches the whole text as listed
      {"*.ÉXE", "prüfung.éxe", true},    // letters beyond ASCII fold too
      {"'a;b'.exe", "'a;b'.exe", true},  // quotes keep the separator and stay in the mask
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.masks + " / " + row.name);
    testsupport::TempDir dir;
    auto c = LoadRules(dir, "<R Name=\"a\" EnumSubDir=\"1\" FileExts=\"" + row.masks + "\"/>");
    EXPECT_EQ(c->Rules()->Find("a")->AllowFileExt(row.name), row.allowed);
  }
  testsupport::TempDir dir;
  auto c = LoadRules(dir, "<R Name=\"a\" EnumSubDir=\"1\" FileExts=\"[abc.exe\"/>");
  EXPECT_THROW(c->Rules()->Find("a")->AllowFileExt("a.exe"), EMaskException);
}

TEST(TarlowConfig, TimestampProviders) {
  testsupport::ScopedEnv clean("TARLOW_TSA_SERVERS", "");
  EXPECT_EQ(TimestampProviders().size(), 9u);
  EXPECT_EQ(GetTimestampURL("DigiCert", true), GetTimestampURL("DigiCert", false));
  EXPECT_EQ(TimestampProviders()[4].Name, "DigiCert");
  EXPECT_EQ(GetTimestampURL("digicert", false), "");
  EXPECT_EQ(GetTimestampURL("http://a,http://b", true), "");
  EXPECT_TRUE(GetTimestampURL("Globalsign", true).ends_with("/?signature=sha2"));
  EXPECT_TRUE(GetTimestampURL("Geotrust", true).starts_with("https://"));
  EXPECT_EQ(GetTimestampURL("Geotrust", false), GetTimestampURL("Symantec", false));
  testsupport::ScopedEnv moved("TARLOW_TSA_SERVERS",
                               "DigiCert=http://127.0.0.1:9/authenticode,http://127.0.0.1:9/rfc3161;comodo=http://x,http://y");
  EXPECT_EQ(GetTimestampURL("DigiCert", false), "http://127.0.0.1:9/authenticode");
  EXPECT_EQ(GetTimestampURL("DigiCert", true), "http://127.0.0.1:9/rfc3161");
  EXPECT_TRUE(GetTimestampURL("Comodo", false).ends_with("/authenticode"));  // names are exact
}

}  // namespace

/*
 * Checks the program's numbered messages in English and Chinese: that the catalogue holds just the
 * expected ids, that its texts take their arguments, and how a language is chosen, refused or read
 * from the environment. The language and the default logger belong to the whole process, so the
 * fixture sets zh-cn around each test and LogCapture swaps the logger for the length of a scope.
 * Text is rendered in the language in force at the call, so the tests set the language before they
 * render.
 */
#include "talvex/formats/i18n/ui18n.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <set>
#include <sstream>
#include <thread>

#include "tests/support/tempdir.h"

namespace {

namespace ui18n = talvex::ui18n;

// Every id the program's catalogue must hold, in both languages, and no other.
const std::set<int> kWantIds = {
    1000, 1001, 1002, 1003, 1004, 1005, 1006, 1007, 1008, 1009, 1010, 1011, 1012, 1013, 1014, 1015, 1016, 1017,
    1100, 1101, 1102, 1103, 1104, 1105, 1106, 1107, 1108, 1109, 1200, 1300, 1301, 1302, 1303, 1304, 1305, 1306,
    1307, 1308, 1309, 1310, 1311, 1312, 1313, 1400, 1401, 1402, 1404, 1405, 1406, 1407, 1408, 1409, 1410, 1411,
    1412, 1413, 1414, 1415, 1416, 1417, 1418, 1419, 1421, 1422, 1423, 1424, 1425, 1426, 1427, 1428, 1429, 1500,
    1501, 1502, 1514, 1521, 1615, 2008, 2108, 2109, 2110, 2111, 2112, 2113, 2114, 2115, 2116, 2117, 2118, 2119,
    2120, 2121, 2122, 2123, 2124, 2125, 2126, 2127, 2128, 2129, 2130, 2132, 2133, 2200, 2201, 2202, 2203, 2204};

// Captures what the default logger writes while alive, then puts the old logger back.
class LogCapture {
 public:
  LogCapture() : old_(spdlog::default_logger()) {
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(out_);
    // Level and text without a time, so a test can compare the whole output, as in "error Load fr
    // map failed".
    sink->set_pattern("%l %v");
    auto lg = std::make_shared<spdlog::logger>("capture", sink);
    lg->set_level(spdlog::level::trace);
    spdlog::set_default_logger(lg);
  }
  // The sink writes into out_ by reference, so the old logger must be back in place before the
  // members are destroyed.
  ~LogCapture() { spdlog::set_default_logger(old_); }
  std::string Text() const { return out_.str(); }

 private:
  std::shared_ptr<spdlog::logger> old_;
  std::ostringstream out_;
};

class Ui18nTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(ui18n::SetLanguage("zh-cn")); }
  // Runs after a failed assertion too, so a test that stops halfway doesn't hand its language to
  // the next.
  void TearDown() override { (void)ui18n::SetLanguage("zh-cn"); }
};

TEST_F(Ui18nTest, EveryIdInBothLanguagesAndNoOther) {
  std::set<int> have;
  for (const auto& e : ui18n::kCatalogue) have.insert(e.id);
  EXPECT_EQ(have, kWantIds);
  EXPECT_EQ(std::size(ui18n::kCatalogue), kWantIds.size()) << "an id appears twice";
  for (int id : kWantIds) {
    EXPECT_FALSE(ui18n::Text("en-us", id).empty()) << id;
    EXPECT_FALSE(ui18n::Text("zh-cn", id).empty()) << id;
  }
}

// Each text rendered with as many arguments as it has verbs: nothing missing or left over, and both
// languages print every argument (in the same order, as the markers show).
TEST_F(Ui18nTest, EveryTextRendersWithItsArguments) {
  for (const auto& e : ui18n::kCatalogue) {
    // The count comes from the English text and is used for both languages. A Chinese text with
    // fewer or more verbs then shows an EXTRA or MISSING note, which starts with the "%!" looked
    // for below.
    size_t n = talvex::i18n::CountVerbs(e.en);
    std::vector<common::GoValue> args;
    std::vector<std::string> marks;
    for (size_t i = 0; i < n; ++i) {
      marks.push_back("<" + std::to_string(i) + ">");
      args.emplace_back(marks.back());
    }
    for (const char* lang : {"en-us", "zh-cn"}) {
      ASSERT_TRUE(ui18n::SetLanguage(lang));
      std::string got = ui18n::TrDynamic(e.id, args);
      EXPECT_EQ(got.find("%!"), std::string::npos) << e.id << " " << lang << ": " << got;
      size_t pos = 0;
      std::string_view text = lang == std::string("en-us") ? e.en : e.zh;
      auto verbs = talvex::i18n::VerbsOf(text);
      for (size_t i = 0; i < n; ++i) {
        // A marker such as "<0>" comes out of %x as 3c303e, so it can't be found as text.
        if (verbs.v[i] == 'x' || verbs.v[i] == 'X') continue;  // printed as hexadecimal
        size_t at = got.find(marks[i], pos);
        EXPECT_NE(at, std::string::npos) << e.id << " " << lang << " lacks argument " << i << ": " << got;
        // The search for the next marker starts where this one was found, which is what checks the
        // order. After a miss the old position is kept, so one lost argument doesn't fail all that
        // follow.
        if (at != std::string::npos) pos = at;
      }
    }
  }
}

TEST_F(Ui18nTest, TrInBothLanguages) {
  common::Error x("x");
  struct Case {
    const char* lang;
    std::string got;
    std::string want;
  };
  std::vector<Case> cases;
  for (const char* lang : {"zh-cn", "en-us"}) {
    ASSERT_TRUE(ui18n::SetLanguage(lang));
    // The text is rendered while this language is in force and only compared after both rounds.
    cases.push_back({lang, ui18n::Tr(1406, x), lang == std::string("zh-cn") ? "操作员测试失败: x" : "fail to test, x"});
    cases.push_back({lang, ui18n::Tr(1402),
                     lang == std::string("zh-cn") ? "mirelle>初始化输入文件失败" : "mirelle>fail to initialize the input."});
    cases.push_back({lang, ui18n::Tr(2201, 3, 255),
                     lang == std::string("zh-cn") ? "分离签名blob 3, ff" : "Split signature blob 3, ff"});
    cases.push_back({lang, ui18n::Tr(2132, "a", "b"),
                     lang == std::string("zh-cn") ? "远程签名失败, a, b" : "Remote sign failed, a, b"});
    cases.push_back({lang, ui18n::Tr(2008), lang == std::string("zh-cn") ? "成功" : "Success"});
    // An id outside the catalogue gives the empty text rather than failing.
    cases.push_back({lang, ui18n::TrDynamic(1403), ""});
    cases.push_back({lang, ui18n::TrDynamic(-1, {"x"}), ""});
  }
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.lang;
}

TEST_F(Ui18nTest, TrDynamicShowsArgumentMismatch) {
  // Tr would refuse a wrong number of arguments at compile time, as bad_id.cpp checks, so the
  // mismatch notes can be seen only through TrDynamic.
  EXPECT_EQ(ui18n::TrDynamic(1406), "操作员测试失败: %!v(MISSING)");
  EXPECT_EQ(ui18n::TrDynamic(2008, {"y"}), "成功%!(EXTRA y)");
}

TEST_F(Ui18nTest, SetLanguageSequence) {
  // The steps build on each other, so their order matters: a refused name must leave the language
  // of the step before, as "fr" leaves en-us. Letter case is ignored, and the error shows the name
  // in lower case, "en-GB" as "en-gb"; an underscore in place of the hyphen is refused.
  struct Step {
    const char* name;
    bool ok;
    const char* lang_after;
    const char* error;  // error text and the logged name
  } steps[] = {
      {"en", true, "en-us", ""},
      {"fr", false, "en-us", "fr"},
      {"zh", true, "zh-cn", ""},
      {"EN-US", true, "en-us", ""},
      {"en-GB", false, "en-us", "en-gb"},
      {"ZH", true, "zh-cn", ""},
      {"EN", true, "en-us", ""},
      {"zh_cn", false, "en-us", "zh_cn"},
      {"", false, "en-us", ""},
      {"Zh-CN", true, "zh-cn", ""},
      {"%d{}", false, "zh-cn", "%d{}"},  // the name is never read as a format
  };
  for (const auto& s : steps) {
    // A new capture for each step, so the text holds that step's output alone. A successful change
    // must log nothing.
    LogCapture cap;
    auto st = ui18n::SetLanguage(s.name);
    EXPECT_EQ(st.has_value(), s.ok) << s.name;
    EXPECT_EQ(ui18n::CurrentLanguage(), s.lang_after) << s.name;
    if (!s.ok) {
      EXPECT_EQ(st.error().Message(), std::string("unsupport lan: ") + s.error);
      EXPECT_EQ(cap.Text(), std::string("error Load ") + s.error + " map failed\n");
    } else {
      EXPECT_EQ(cap.Text(), "");
    }
  }
}

TEST_F(Ui18nTest, SystemLanguageFromEnvironment) {
  struct Case {
    const char* lc_all;
    const char* lc_messages;
    const char* lang;
    // In the rows that must be recognised this differs from `want`, so a fallback to the current
    // language can't pass for a match. The rows also fix the precedence, LC_ALL before LC_MESSAGES
    // before LANG, with an empty value passed over.
    const char* current;  // language in force before the call
    const char* want;
  } cases[] = {
      {"", "", "zh_CN.UTF-8", "en-us", "zh-cn"},
      {"", "", "en_US.UTF-8", "zh-cn", "en-us"},
      {"", "", "EN_us.utf8", "zh-cn", "en-us"},
      {"", "", "zh_CN", "en-us", "zh-cn"},
      {"", "", "zh_CN.GB18030@pinyin", "en-us", "zh-cn"},
      {"en_US.UTF-8", "zh_CN.UTF-8", "zh_CN.UTF-8", "zh-cn", "en-us"},
      {"", "en_US.UTF-8", "zh_CN.UTF-8", "zh-cn", "en-us"},
      {"", "zh_CN.UTF-8", "en_US.UTF-8", "en-us", "zh-cn"},
      // Only an exact match counts; anything else keeps the current language.
      {"", "", "en_GB.UTF-8", "zh-cn", "zh-cn"},
      {"", "", "en_GB.UTF-8", "en-us", "en-us"},
      {"", "", "zh_TW.UTF-8", "zh-cn", "zh-cn"},
      {"", "", "fr_FR.UTF-8", "en-us", "en-us"},
      {"", "", "C.UTF-8", "zh-cn", "zh-cn"},
      {"", "", "POSIX", "en-us", "en-us"},
      {"", "", "en", "zh-cn", "zh-cn"},
  };
  for (const auto& c : cases) {
    testsupport::ScopedEnv a("LC_ALL", c.lc_all), m("LC_MESSAGES", c.lc_messages), l("LANG", c.lang);
    ASSERT_TRUE(ui18n::SetLanguage(c.current));
    // Starts after SetLanguage, so it holds just what GetSystemLang logs.
    LogCapture cap;
    EXPECT_EQ(ui18n::GetSystemLang(), c.want) << c.lc_all << "|" << c.lc_messages << "|" << c.lang;
    EXPECT_EQ(ui18n::CurrentLanguage(), c.current) << "GetSystemLang must not change the language";
    EXPECT_EQ(cap.Text(), "");
  }
}

TEST_F(Ui18nTest, NoSystemLanguageWarnsAndKeepsCurrent) {
  testsupport::ScopedEnv a("LC_ALL", ""), m("LC_MESSAGES", ""), l("LANG", "");
  ::unsetenv("LANG");
  // LANG is now missing altogether while the other two are set but empty; both must count as no
  // language.
  EXPECT_FALSE(ui18n::GetSysUILan());
  ASSERT_TRUE(ui18n::SetLanguage("en-us"));
  LogCapture cap;
  EXPECT_EQ(ui18n::GetSystemLang(), "en-us");
  EXPECT_EQ(cap.Text(), "warning Fail to load system language, will use default: en-us\n");
}

// Readers on other tasks always see one whole language while it changes.
TEST_F(Ui18nTest, ConcurrentReadersSeeWholeTexts) {
  std::atomic<bool> bad{false};
  std::vector<std::thread> readers;
  for (int t = 0; t < 4; ++t)
    readers.emplace_back([&bad] {
      for (int i = 0; i < 2000; ++i) {
        std::string s = ui18n::Tr(1406, "x");
        if (s != "操作员测试失败: x" && s != "fail to test, x") bad = true;
      }
    });
  // SetUp left zh-cn and the loop begins with "zh", so the first real switch is at i = 1. The last
  // pass, i = 1999, leaves English, which TearDown undoes.
  for (int i = 0; i < 2000; ++i) (void)ui18n::SetLanguage(i % 2 ? "en" : "zh");
  // The readers hold a reference to `bad`, so they must be finished before it is read for the last
  // time and goes out of scope.
  for (auto& r : readers) r.join();
  EXPECT_FALSE(bad);
}

TEST(LocaleTagTest, Cases) {
  struct Case {
    const char* locale;
    const char* want;
  } cases[] = {
      {"zh_CN.UTF-8", "zh-CN"}, {"en_US.UTF-8", "en-US"}, {"de_DE@euro", "de-DE"},
      {"C", "C"},               {"", ""},                 {".UTF-8", ""},
  };
  // The tag ends at the first '.' or '@' and '_' becomes '-', so "de_DE@euro" gives "de-DE".
  // Letter case is kept here, though GetSystemLang answers in lower case.
  for (const auto& c : cases) EXPECT_EQ(ui18n::LocaleTag(c.locale), c.want) << c.locale;
}

}  // namespace

/*
 * Checks the message catalogue: its rows agree across the languages, chosen texts render to exact
 * strings, and a language request is matched to one of three languages. A row's id is itself a
 * Simplified Chinese text and serves as the zh text when that field is empty. The current language
 * is process-wide state changed by SetLangLocalizer, so a test that depends on it sets it first.
 * What held before the first switch is captured by a global test environment. The last test
 * renders on one thread while another keeps switching.
 */
#include "dastrin/foundation/message.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <thread>

#include "dastrin/foundation/pkcs11_text.h"

using dastrin::message::kCatalogue;
using dastrin::message::Language;
using dastrin::message::Localizer;
using dastrin::message::Message;

namespace {

// Evaluated at compile time, so IsCatalogued has to stay usable in constant expressions. The pair
// shows that the whole id is matched: one added exclamation mark makes it unknown.
static_assert(dastrin::message::IsCatalogued("签名成功"));
static_assert(!dastrin::message::IsCatalogued("签名成功!"));

// An empty zh field stands for a text equal to the id, so the id is returned in its place.
std::string_view ZhText(const dastrin::message::CatalogueRow& r) { return r.zh.empty() ? r.id : r.zh; }

// The printf verbs of a text, in order ("%s", "%v", "%x").
std::vector<std::string> Verbs(std::string_view text) {
  std::vector<std::string> v;
  // Stopping one short of the end keeps each substr two characters long, so a lone '%' at the end
  // is not reported. The extra ++i steps over the verb letter: "%%s" gives "%%" alone, not "%s" as
  // well.
  for (size_t i = 0; i + 1 < text.size(); ++i)
    if (text[i] == '%') v.emplace_back(text.substr(i, 2)), ++i;
  return v;
}

// Returned as a set because a translation may move or repeat a placeholder. A text whose template
// does not parse records a failure and yields an empty set, so the caller's loop goes on.
std::set<std::string> Keys(std::string_view text) {
  auto k = common::TemplateKeys(text);
  EXPECT_TRUE(k) << text;
  return k ? std::set<std::string>(k->begin(), k->end()) : std::set<std::string>{};
}

bool HasHanCharacter(std::string_view s) {
  // UTF-8 lead bytes of U+3000..U+9FFF (CJK punctuation and ideographs) and U+FF00..U+FFEF (full-width forms).
  for (size_t i = 0; i < s.size(); ++i) {
    // Plain char may be signed; without the cast, bytes from 0x80 up would be negative and miss
    // the comparisons below.
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0xE3 && b <= 0xE9) return true;
    // Lead byte 0xEF also starts other characters, so the second byte decides: the mask accepts
    // 0xBC to 0xBF. The full-width bracket U+FF08, bytes EF BC 88, is found this way.
    if (b == 0xEF && i + 1 < s.size() && (static_cast<unsigned char>(s[i + 1]) & 0xFC) == 0xBC) return true;
  }
  return false;
}

TEST(Catalogue, EveryIdHasAConsistentTextInEveryLanguage) {
  // Pinned on purpose: adding or removing a row means changing this number, and for a row with its
  // own zh text the one at the end of the test too.
  ASSERT_EQ(std::size(kCatalogue), 217u);
  std::set<std::string_view> ids;
  int zh_differs = 0;
  for (const auto& row : kCatalogue) {
    SCOPED_TRACE(std::string(row.id));
    EXPECT_TRUE(ids.insert(row.id).second) << "duplicate id";
    ASSERT_FALSE(row.en.empty());
    ASSERT_FALSE(row.tw.empty());
    if (!row.zh.empty()) ++zh_differs;
    const auto keys = Keys(row.id);
    // Verbs are compared as an ordered list, since printf arguments bind by position; named keys
    // are compared without order.
    const auto verbs = Verbs(row.id);
    for (std::string_view text : {ZhText(row), row.en, row.tw}) {
      SCOPED_TRACE(std::string(text));
      EXPECT_EQ(Keys(text), keys);
      EXPECT_EQ(Verbs(text), verbs);
    }
    EXPECT_FALSE(HasHanCharacter(row.en)) << "English text not translated";
  }
  EXPECT_EQ(zh_differs, 8);
}

TEST(Catalogue, EveryTemplateRendersWithItsParametersInEveryLanguage) {
  for (const char* lang : {"zh", "en", "zh-TW"}) {
    dastrin::message::SetLangLocalizer(lang);
    for (const auto& row : kCatalogue) {
      auto msg = Message::Find(row.id);
      ASSERT_TRUE(msg) << row.id;
      common::TemplateData data;
      // The marks around the key keep the last check honest: template text that merely contains
      // the key's name does not count as the value.
      for (const auto& k : Keys(row.id)) data.emplace(k, "«" + k + "»");
      std::string out = data.empty() ? msg->Tr() : msg->Localize(data);
      SCOPED_TRACE(std::string(lang) + ": " + out);
      EXPECT_EQ(out.find("{{"), std::string::npos);
      EXPECT_EQ(out.find("<no value>"), std::string::npos);
      for (const auto& [k, v] : data) EXPECT_NE(out.find(v.Plain()), std::string::npos);
    }
  }
}

TEST(Catalogue, TellingTexts) {
  struct Case {
    const char* lang;
    Message id;
    common::TemplateData data;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"zh", "签名成功", {}, "签名成功"},
      {"en", "签名成功", {}, "Successful signature"},
      {"zh-tw", "签名成功", {}, "簽名成功"},
      {"zh", "签名证书（%s）已过期", {}, "签名证书 (%s) 已过期"},
      {"en", "签名证书（%s）已过期", {}, "Signing certificate (%s) expired"},
      {"zh", "【签名】开始签名{{.FileName}}", {{"FileName", "a.exe"}}, "【签名】开始签名 a.exe"},
      {"en", "【签名】开始签名{{.FileName}}", {{"FileName", "a.exe"}}, "[Signature] Start signing a.exe"},
      {"zh-TW", "【签名】开始签名{{.FileName}}", {{"FileName", "a.exe"}}, "【簽名】開始簽名 a.exe"},
      {"zh", "未获取到签名！{{.MSG}}", {}, "未获取到签名！<no value>"},
      {"en", "在UKEY中生成私钥...", {}, "Generate the private key in the UKEY ..."},
      {"en", "在UKEY中生成私钥失败，%s", {}, "Generate the private key in the UKEY failed, %s"},
      {"zh-tw", "创建证书签名请求(CSR)...", {}, "創建證書籤名請求(CSR) ..."},
      {"en", "【签名】签名失败({{.FileName}},Err: {{.Err}})", {{"Err", "boom"}, {"FileName", "b.dll"}},
       "[Signature] Signature failed (b.dll, Err: boom)"},
      {"en", "数字信封{{.Number}}", {{"Number", 3}}, "Digital envelope 3"},
      {"en", "【共享签名】允许签名请求({{.Msg}})", {{"Msg", "ok"}}, "[Shared signature] Allow signature request (ok)"},
      {"zh", "【证书管理】删除{{.From}}证书{{.CommonName}}", {{"From", "Local"}, {"CommonName", "ACME"}},
       "【证书管理】删除Local证书ACME"},
      {"zh-tw", "【设置】修改远程服务地址为{{.Address}}", {{"Address", "h:1"}}, "【設置】修改遠程服務地址為h:1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.lang) + " " + std::string(c.id.String()));
    dastrin::message::SetLangLocalizer(c.lang);
    // Empty data goes through Tr, which renders the template too: the MSG row has a placeholder
    // but no data and expects "<no value>" there.
    EXPECT_EQ(c.data.empty() ? c.id.Tr() : c.id.Localize(c.data), c.want);
  }
}

TEST(Catalogue, LanguageMatching) {
  struct Case {
    const char* request;
    Language want;
  };
  // Case and '_' against '-' make no difference, and unknown or malformed requests give Zh. In a
  // list, unknown languages are passed over, so "fr, en;q=0.5" gives En, and the higher weight
  // wins over the earlier place: 0.9 for zh-TW beats 0.2 for en.
  const std::vector<Case> cases = {
      {"", Language::Zh},         {"zh", Language::Zh},          {"zh-CN", Language::Zh},
      {"zh_cn", Language::Zh},    {"zh-Hans", Language::Zh},     {"en", Language::En},
      {"en-US", Language::En},    {"EN-gb", Language::En},       {"zh-TW", Language::Tw},
      {"zh-tw", Language::Tw},    {"zh_TW", Language::Tw},       {"zh-HK", Language::Tw},
      {"zh-Hant", Language::Tw},  {"fr", Language::Zh},          {"fr, en;q=0.5", Language::En},
      {"en;q=0.2, zh-TW;q=0.9", Language::Tw}, {"not a tag!", Language::Zh}, {"en;q=x", Language::Zh},
      {"x", Language::Zh},
  };
  for (const auto& c : cases) EXPECT_EQ(dastrin::message::MatchLanguage(c.request), c.want) << c.request;
}

// The state before any test switches the language.
struct StartState : ::testing::Environment {
  // GoogleTest sets environments up before the first test, so these values do not depend on test
  // order; read inside a test, they would show whatever language ran before.
  void SetUp() override {
    lang = dastrin::message::Lang();
    text = Message("签名成功").Tr();
    pkcs11_lang = dastrin::ui18n::Language();
    pkcs11_text = dastrin::ui18n::Tr(0xA0);
  }
  std::string lang, text, pkcs11_lang, pkcs11_text;
};
// GoogleTest owns the registered object and deletes it; the pointer is kept just for reading.
StartState* const start_state = static_cast<StartState*>(::testing::AddGlobalTestEnvironment(new StartState));

TEST(Catalogue, StartsInSimplifiedChinese) {
  EXPECT_EQ(start_state->lang, "");
  EXPECT_EQ(start_state->text, "签名成功");
  EXPECT_EQ(start_state->pkcs11_lang, "zh-cn");
  EXPECT_EQ(start_state->pkcs11_text, "指定的口令不正确");
}

TEST(Catalogue, SetLangLocalizerSwitchesBothCatalogues) {
  // An empty request is stored as "zh", unlike the untouched start state, in which Lang() is
  // empty.
  dastrin::message::SetLangLocalizer("");
  EXPECT_EQ(dastrin::message::Lang(), "zh");

  dastrin::message::SetLangLocalizer("en");
  EXPECT_EQ(dastrin::message::Lang(), "en");
  EXPECT_EQ(Message("签名成功").Tr(), "Successful signature");
  EXPECT_EQ(dastrin::ui18n::Tr(0xA0), "The specified PIN is incorrect.");

  // A language neither catalogue knows: texts fall back to Simplified Chinese, PKCS#11 texts stay.
  dastrin::message::SetLangLocalizer("fr");
  EXPECT_EQ(dastrin::message::Lang(), "fr");
  EXPECT_EQ(Message("签名成功").Tr(), "签名成功");
  EXPECT_EQ(dastrin::ui18n::Tr(0xA0), "The specified PIN is incorrect.");

  dastrin::message::SetLangLocalizer("zh-tw");
  EXPECT_EQ(Message("签名成功").Tr(), "簽名成功");
  EXPECT_EQ(dastrin::ui18n::Tr(0xA0), "指定的口令不正確");
}

TEST(Catalogue, TrErrAndUnknownIds) {
  dastrin::message::SetLangLocalizer("en");
  EXPECT_EQ(Message("验签失败！").TrErr().Message(), "Signature verification failed!");
  EXPECT_FALSE(Message::Find("no such id"));
  EXPECT_EQ(Message::Find("验签失败！")->String(), "验签失败！");
  // An id outside the catalogue comes back as it is instead of ending the process.
  EXPECT_EQ(Localizer("en").Localize("no such {{.X}}"), "no such {{.X}}");
}

TEST(Catalogue, LanguageSwitchNeverTearsAText) {
  // The three complete renderings; a mix of two languages would match none of them.
  const std::set<std::string> allowed = {"【签名】开始签名 f", "[Signature] Start signing f", "【簽名】開始簽名 f"};
  std::atomic<bool> stop{false};
  std::thread switcher([&] {
    const char* langs[] = {"zh", "en", "zh-tw"};
    for (int i = 0; !stop; ++i) dastrin::message::SetLangLocalizer(langs[i % 3]);
  });
  for (int i = 0; i < 20000; ++i) {
    auto t = Message("【签名】开始签名{{.FileName}}").Localize({{"FileName", "f"}});
    ASSERT_TRUE(allowed.contains(t)) << t;
  }
  stop = true;
  switcher.join();
}

}  // namespace

/*
 * Checks the PKCS#11 result texts: the table's form and order, language selection, the text for
 * unknown codes, and formatting of arguments. The selected language outlives a call, so the steps
 * of the selection test build on one another, and the tests after it select a language before they
 * read texts.
 */
#include "dastrin/foundation/pkcs11_text.h"

#include <gtest/gtest.h>

#include <set>

using dastrin::ui18n::SetLanguage;
using dastrin::ui18n::Tr;

namespace {

TEST(Pkcs11Texts, TableIsCompleteAndOrdered) {
  auto table = dastrin::ui18n::Table();
  ASSERT_EQ(table.size(), 88u);
  std::set<uint32_t> codes;
  for (size_t i = 0; i < table.size(); ++i) {
    const auto& t = table[i];
    SCOPED_TRACE(std::string(t.name));
    EXPECT_TRUE(codes.insert(t.code).second);
    if (i) {
      EXPECT_LT(table[i - 1].code, t.code);  // lookups rely on code order
    }
    EXPECT_TRUE(t.name.starts_with("CKR_"));
    EXPECT_FALSE(t.zh.empty());
    EXPECT_FALSE(t.en.empty());
    EXPECT_FALSE(t.tw.empty());
    // With no '%' there is no verb to take an argument, which is why the last test sees its
    // argument reported as extra.
    EXPECT_EQ(t.en.find('%'), std::string_view::npos);
  }
}

TEST(Pkcs11Texts, LanguageSelection) {
  struct Step {
    const char* set;  // nullptr: no change
    bool accepted;
    uint32_t code;
    std::string want;
  };
  // Order matters: a refused language leaves the one before it in force, so after "en-GB" the text
  // is still the English one chosen by "EN".
  const std::vector<Step> steps = {
      {"zh-cn", true, 0xA0, "指定的口令不正确"},
      {nullptr, true, 0x200, "签名请求被用户拒绝"},
      {nullptr, true, 0x80000000, "令牌厂商保留值"},
      {"EN", true, 0xA0, "The specified PIN is incorrect."},
      {"en-GB", false, 0xA0, "The specified PIN is incorrect."},
      {"zh_TW", true, 0xA0, "指定的口令不正確"},
      {"zh-CN", true, 0x06, "请求未完成 ，请重试"},
      {"zh", true, 0x00, "执行成功"},
      {"en_us", true, 0xE0, "The token was not present in its slot at the time that the function was invoked"},
      {"", false, 0xE0, "The token was not present in its slot at the time that the function was invoked"},
      {"zh-tw", true, 0x160, "提供的加密操作狀態 無效"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.set ? s.set : "(start)");
    if (s.set) {
      auto r = SetLanguage(s.set);
      EXPECT_EQ(r.has_value(), s.accepted);
      if (!r) {
        // The error quotes the request in lower case: "en-GB" is reported as "en-gb".
        std::string lower = s.set;
        for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        EXPECT_EQ(r.error().Message(), "unsupport lan: " + lower);
      }
    }
    EXPECT_EQ(Tr(s.code), s.want);
  }
}

TEST(Pkcs11Texts, UnknownCodeNamesTheCode) {
  for (const char* lang : {"en", "zh", "zh-tw"}) {
    ASSERT_TRUE(SetLanguage(lang));
    for (uint32_t code : {0x80000001u, 0x4u, 0x1234u}) {
      std::string t = Tr(code);
      EXPECT_NE(t.find("PKCS#11"), std::string::npos) << t;
      // The code is expected as eight upper-case hex digits, so 0x4 has to appear as 0x00000004.
      EXPECT_NE(t.find(fmt::format("0x{:08X}", code)), std::string::npos) << t;
    }
  }
}

TEST(Pkcs11Texts, ArgumentsAreFormattedOnlyWhenGiven) {
  ASSERT_TRUE(SetLanguage("en"));
  EXPECT_TRUE(Tr(0xA0, {"extra"}).starts_with("The specified PIN is incorrect.%!(EXTRA "));
  EXPECT_EQ(Tr(0xA0), "The specified PIN is incorrect.");
}

}  // namespace

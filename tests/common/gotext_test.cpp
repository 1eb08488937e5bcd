/*
 * Checks two text formatters that follow Go's conventions: RenderTemplate, which fails on a
 * template it cannot fill, and GoSprintf, which reports bad arguments inside its output.
 */
#include "common/gotext.h"

#include <gtest/gtest.h>

namespace {

using common::GoSprintf;
using common::RenderTemplate;

// Percent verbs and stray braces are ordinary text to the template. A missing key, an unclosed
// action, a name without its dot and a name with a dash fail.
TEST(GoTextTest, TemplateCases) {
  struct Case {
    std::string text;
    common::TemplateData data;
    std::string want;  // empty with ok=false: must fail
    bool ok;
  } cases[] = {
      {"【签名】开始签名{{.FileName}}", {{"FileName", "a.exe"}}, "【签名】开始签名a.exe", true},
      {"{{.A}}-{{.B}}-{{.A}}", {{"A", 1}, {"B", "x"}}, "1-x-1", true},
      {"签名失败！(%s) {{.N}}", {{"N", -7}}, "签名失败！(%s) -7", true},
      {"no actions } {", {}, "no actions } {", true},
      {"{{.Missing}}", {}, "", false},
      {"{{.Open", {{"Open", "x"}}, "", false},
      {"{{Name}}", {{"Name", "x"}}, "", false},
      {"{{.Bad-Key}}", {}, "", false},
  };
  for (const auto& c : cases) {
    auto got = RenderTemplate(c.text, c.data);
    EXPECT_EQ(got.has_value(), c.ok) << c.text;
    if (got && c.ok) {
      EXPECT_EQ(*got, c.want) << c.text;
    }
  }
}

TEST(GoTextTest, TemplateKeysInOrder) {
  // A repeated key is listed once, at its first appearance.
  auto keys = common::TemplateKeys("{{.B}}{{.A}}{{.B}}");
  ASSERT_TRUE(keys);
  EXPECT_EQ(*keys, (std::vector<std::string>{"B", "A"}));
}

TEST(GoTextTest, SprintfVerbs) {
  EXPECT_EQ(GoSprintf("fail to remove, %v", {"bad file"}), "fail to remove, bad file");
  EXPECT_EQ(GoSprintf("%s=%d 100%%", {"n", 42}), "n=42 100%");
  // A string gives two digits for each byte, so 0x01 becomes 01; a negative integer keeps its
  // sign, so -16 becomes -10.
  EXPECT_EQ(GoSprintf("%x|%X|%x", {std::string("\x01\xab", 2), 255u, -16}), "01ab|FF|-10");
  EXPECT_EQ(GoSprintf("%q", {"a\"b\n"}), "\"a\\\"b\\n\"");
  EXPECT_EQ(GoSprintf("%s %s", {"only"}), "only %!s(MISSING)");
  EXPECT_EQ(GoSprintf("x", {1}), "x%!(EXTRA 1)");
  EXPECT_EQ(GoSprintf("%v", {common::Error::Wrap(common::Error("b"), "a")}), "a: b");
}

}  // namespace

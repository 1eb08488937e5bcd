// Control characters escaped for one-line log text: the forms, what stays as it is, and a C1 control (in
// UTF-8) told from other two-byte characters.
#include <gtest/gtest.h>

#include "common/strings.h"

namespace {

TEST(EscapeControlsTest, ControlsBecomeEscapesAndTheRestStays) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0end", 7), "nul\\000end"},
      {"\x1b[2J\x7f", "\\033[2J\\177"},
      {"csi \xc2\x9b" "1m", "csi \\302\\2331m"},                 // U+009B
      {"\xc2\xa9 签名 \xc2", "\xc2\xa9 签名 \xc2"},               // U+00A9, CJK, a lone lead byte at the end
      {"quote \" and \\n as text", "quote \" and \\n as text"},  // nothing escaped twice
  };
  for (const auto& r : rows) EXPECT_EQ(common::EscapeControls(r.in), r.out) << r.in;
}

// Text cut to a byte length keeps whole characters only; bytes that are not UTF-8 are cut where they fall.
TEST(Utf8PrefixTest, CutsBeforeACharacterThatDoesNotFit) {
  const std::string zhong = "\xE4\xB8\xAD", key = "\xF0\x9F\x94\x91";  // 中, U+1F511
  const struct {
    std::string in;
    size_t max;
    std::string out;
  } rows[] = {
      {"abc", 5, "abc"},
      {"abcdef", 3, "abc"},
      {"a" + zhong, 2, "a"},
      {"a" + zhong, 4, "a" + zhong},
      {zhong + zhong, 5, zhong},
      {zhong + zhong, 6, zhong + zhong},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9"},
      {key + "x", 3, ""},
      {key + "x", 4, key},
      {"ab\xE4\xB8", 3, "ab"},                  // a character cut short in the text itself
      {std::string(5, '\x80'), 2, std::string(2, '\x80')},  // no lead byte within reach
  };
  for (const auto& r : rows) EXPECT_EQ(common::Utf8Prefix(r.in, r.max), r.out) << r.in << " " << r.max;
}

}  // namespace

// Outside text escaped for one log line (the forms, what stays as it is, bytes of no UTF-8 sequence told from
// characters, no two inputs giving the same line), and text cut at a character boundary.
#include <gtest/gtest.h>

#include <set>

#include "common/strings.h"

namespace {

TEST(EscapeControlsTest, ControlsBecomeEscapesAndTheRestStays) {
  const struct {
    std::string in, out;
  } rows[] = {
      {"a\nb\r\tc", "a\\nb\\r\\tc"},
      {std::string("nul\0end", 7), "nul\\000end"},
      {"\x1b[2J\x7f", "\\033[2J\\177"},
      // A backslash is escaped itself: a name holding a backslash and "n" never reads as a line break.
      {"quote \" and \\n as text", "quote \" and \\\\n as text"},
      {"a\\n2026-12-18 10:00:00 CST [error] forged", "a\\\\n2026-12-18 10:00:00 CST [error] forged"},
      {"\\", "\\\\"},
      // Bytes of no well-formed sequence: a lone 8-bit CSI, a lone lead byte, an overlong line feed, a
      // surrogate, a code point past U+10FFFF, a cut sequence.
      {"csi \x9b" "31m", "csi \\x9b31m"},
      {"\xc2\xa9 签名 \xc2", "\xc2\xa9 签名 \\xc2"},  // U+00A9 and CJK stay
      {"\xc0\x8a", "\\xc0\\x8a"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xe2\x80 end", "\\xe2\\x80 end"},
      // C1 controls written in UTF-8, separators and bidirectional controls, and their neighbours that stay.
      {"csi \xc2\x9b" "1m nel \xc2\x85 \xc2\x80\xc2\x9f", "csi \\u009b1m nel \\u0085 \\u0080\\u009f"},
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},  // U+00A0, U+00BF
      {"line\xe2\x80\xa8para\xe2\x80\xa9", "line\\u2028para\\u2029"},
      {"evil\xe2\x80\xae" "exe.txt", "evil\\u202eexe.txt"},
      {"\xd8\x9c\xe2\x80\x8e\xe2\x80\x8f\xe2\x80\xaa\xe2\x80\xab\xe2\x80\xac\xe2\x80\xad",
       "\\u061c\\u200e\\u200f\\u202a\\u202b\\u202c\\u202d"},
      {"\xe2\x81\xa6\xe2\x81\xa7\xe2\x81\xa8\xe2\x81\xa9", "\\u2066\\u2067\\u2068\\u2069"},
      {"\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b", "\xe2\x80\xa7\xe2\x80\xaf\xe2\x81\xa5\xe2\x81\xaa\xd8\x9b"},
      {"签名 ok 😀", "签名 ok 😀"},
  };
  for (const auto& r : rows) EXPECT_EQ(common::EscapeControls(r.in), r.out) << r.in;
}

// Text that looks like an escape and the character it stands for never meet in one line.
TEST(EscapeControlsTest, LookalikesStayApart) {
  const std::vector<std::string> inputs = {"\n",       "\\n",      "\\\n",     "\x9b", "\\x9b", "\xc2\x9b",
                                           "\\u009b",  "\xe2\x80\xae", "\\u202e", "\x1b", "\\033", "\\\\033"};
  std::set<std::string> lines;
  for (const auto& in : inputs) EXPECT_TRUE(lines.insert(common::EscapeControls(in)).second) << in;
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

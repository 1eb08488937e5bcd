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

}  // namespace

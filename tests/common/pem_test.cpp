// PEM blocks read one after another as Go's encoding/pem finds them.
#include "common/pem.h"

#include <gtest/gtest.h>

namespace {

// Each call is given what the last one left over, so the blocks come out in text order, and the
// loop ends at the first call that finds none. A block becomes "type:bytes": type A with body YWJj
// gives "A:abc", an empty body "A:".
std::vector<std::string> Types(std::string_view text) {
  std::vector<std::string> out;
  while (auto b = common::pem::Decode(text, &text)) out.push_back(b->type + ":" + std::string(b->bytes.begin(), b->bytes.end()));
  return out;
}

TEST(Pem, DecodesBlocksInOrder) {
  const std::string abc = common::pem::Encode("A", std::vector<uint8_t>{'a', 'b', 'c'});
  // Three bytes make four base64 characters without padding. The literal pins the exact form,
  // since rows below write the same block by hand.
  EXPECT_EQ(abc, "-----BEGIN A-----\nYWJj\n-----END A-----\n");
  struct Row {
    const char* name;
    std::string text;
    std::vector<std::string> blocks;
  } rows[] = {
      {"text around blocks", "junk\n" + abc + "between\r\n" + common::pem::Encode("B C", std::vector<uint8_t>{'x'}) +
                                 "tail",
       {"A:abc", "B C:x"}},
      {"a body that does not decode is skipped", "-----BEGIN X-----\n!!!!\n-----END X-----\n" + abc, {"A:abc"}},
      {"BEGIN inside a line", "x-----BEGIN A-----\nYWJj\n-----END A-----\n", {}},
      {"no end line", "-----BEGIN A-----\nYWJj\n", {}},
      {"end of another type", "-----BEGIN A-----\nYWJj\n-----END B-----\n", {}},
      {"headers", "-----BEGIN A-----\nProc-Type: 4,ENCRYPTED\n\nYWJj\n-----END A-----\n", {"A:abc"}},
      {"CR LF lines, no final newline", "-----BEGIN A-----\r\nYW\r\nJj\r\n-----END A-----", {"A:abc"}},
      {"empty body", "-----BEGIN A-----\n-----END A-----\n", {"A:"}},
  };
  for (const auto& row : rows) EXPECT_EQ(Types(row.text), row.blocks) << row.name;
}

TEST(Pem, EncodesSixtyFourCharacterLines) {
  std::vector<uint8_t> der(100, 0x41);
  const std::string text = common::pem::Encode("CERTIFICATE", der);
  std::vector<size_t> lengths;
  // Only text ended by a line feed is counted, so a last line without one would be missing from
  // the list.
  for (size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) lengths.push_back(nl - at);
  // 100 bytes give 136 base64 characters with padding, so 64 + 64 + 8, between a BEGIN line of 27
  // and an END line of 25.
  EXPECT_EQ(lengths, (std::vector<size_t>{27, 64, 64, 8, 25})) << text;
  auto back = common::pem::Decode(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->bytes, der);
}

}  // namespace

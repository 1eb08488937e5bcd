// The object parser: each text gives a value (rendered back) and a remaining cursor, or its fixed error.
#include <gtest/gtest.h>

#include "talvex/pdf/parser.h"

namespace marlune {
namespace {

// ParseObject moves the cursor past what it read, so each row checks both value and remainder. A
// null dictionary entry is dropped, which is why /A null followed by /A 2 is no duplicate. An odd
// hexadecimal digit is padded: <abc> becomes <ABC0>. After an integer the parser looks ahead for a
// second one and an R; if either is missing, the cursor goes back to just behind the first, so "12
// 0 obj" leaves " 0 obj".
TEST(PdfParser, Objects) {
  struct Row {
    std::string in;
    std::string pdf;   // PDFString of the value
    std::string rest;  // cursor afterwards
  } rows[] = {
      {"<</Type/Page/Kids[3 0 R 4 0 R]/Count 2>>", "<</Count 2/Kids[3 0 R 4 0 R]/Type/Page>>", ""},
      {"[1 2 3]", "[1 2 3]", ""},
      {"[1 0 R]", "[1 0 R]", ""},
      {"<</A null/B 1>>", "<</B 1>>", ""},
      {"[null 1]", "[null 1]", ""},
      {"<</A null/A 2>>", "<</A 2>>", ""},
      {"(a(b)c\\)d)", "(a(b)c\\)d)", ""},
      {"<4865>", "<4865>", ""},
      {"<abc>", "<ABC0>", ""},
      {"<> ", "<>", " "},
      {"<>", "<>", ""},  // the empty string ending the text (an object cut from an object stream)
      {"/A#20B", "/A#20B", ""},
      {"/ x", "/ ", " x"},
      {"//X", "/ ", "/X"},
      {"5 %c", "5", " %c"},
      {"99999999999999999999", "100000000000000000000.00", ""},
      {"+7", "7", ""},
      {".5", "0.50", ""},
      {"1e3", "1000.00", ""},
      {"nullx", "null", "x"},
      {"true]", "true", "]"},
      {"12 0 R/X", "12 0 R", "/X"},
      {"12 0 obj", "12", " 0 obj"},
      {"12 0", "12", " 0"},
      {"12 0 %c\nR", "12 0 R", ""},
      {"-1 -2 R", "-1 -2 R", ""},
      {"12 (x) R", "12", " (x) R"},
      {"12/0 R", "12", "/0 R"},
      {"% comment\n 42", "42", ""},
      {"\xC2\xA0 7", "7", ""},  // U+00A0 is whitespace
      {"\x0B 7", "7", ""},      // vertical tab too
  };
  for (const auto& r : rows) {
    // The cursor only views r.in, which has to stay unchanged while it is in use.
    std::string_view cur(r.in);
    auto o = ParseObject(cur);
    ASSERT_TRUE(o.has_value()) << r.in << ": " << o.error().Message();
    EXPECT_EQ(PDFString(*o), r.pdf) << r.in;
    EXPECT_EQ(std::string(cur), r.rest) << r.in;
  }
}

// These rows pin down which error wins when the text breaks off or holds the wrong thing. For
// instance <</A>> takes ">>" as the value of A and reports an invalid number, not an unfinished
// dictionary.
TEST(PdfParser, Refusals) {
  struct Row {
    std::string in;
    int kind;          // a ParseErrorKind, or 0 for a conversion error
    std::string text;  // expected text when kind is 0 (empty: any)
  } rows[] = {
      {"", kNoBuffer, ""},
      {"  % only a comment", kNoBuffer, ""},
      {"<", kNoBuffer, ""},
      {"/", kCorruptName, ""},
      {"(abc", kCorruptStringLiteral, ""},
      {"<48 65>", kCorruptHexLiteral, ""},
      {"<4G>", kCorruptHexLiteral, ""},
      {"<48", kHexLiteralNotTerminated, ""},
      {"[1 2 ", kUnterminatedArray, ""},
      {"[", kUnterminatedArray, ""},
      {"<</A 1/A 2>>", kDuplicateKey, ""},
      {"<</A 1 ", kUnterminatedDictionary, ""},
      {"<<  ", kUnterminatedDictionary, ""},
      {"<<1 2>>", kCorruptName, ""},
      {"5%c", 0, ""},
      {"endobj", 0, "parse: invalid number \"endobj\""},
      {"<</A>>", 0, "parse: invalid number \">>\""},
      {"nan", 0, ""},
      {"inf", 0, ""},
      {"1e999", 0, ""},
      {"1.5)", 0, "parse: invalid number \"1.5)\""},  // ")" does not end a number
  };
  for (const auto& r : rows) {
    std::string_view cur(r.in);
    auto o = ParseObject(cur);
    ASSERT_FALSE(o.has_value()) << r.in;
    // A failed parse leaves the cursor at its start, so a caller can still try the same text in
    // another way.
    EXPECT_EQ(cur, r.in) << "cursor moved on failure: " << r.in;
    if (r.kind) {
      EXPECT_EQ(o.error().Kind(), r.kind) << r.in << ": " << o.error().Message();
      // The text of a structural error depends on its kind alone, so it is compared with a fresh
      // error of that kind.
      EXPECT_EQ(o.error().Message(), ParseError(static_cast<ParseErrorKind>(r.kind)).Message());
    } else if (!r.text.empty()) {
      EXPECT_EQ(o.error().Message(), r.text);
    }
  }
}

// An R right after two integers completes the reference even with a letter behind it. The leftover
// G is then read as the next element and fails as a number.
TEST(PdfParser, ArrayWithReferenceThenGarbage) {
  std::string_view cur = "[1 0 RG]";
  auto o = ParseObject(cur);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Message(), "parse: invalid number \"G\"");
}

TEST(PdfParser, NestingIsBounded) {
  // Without a limit on depth, one level of nesting per bracket could exhaust the stack long before
  // the text ended.
  std::string deep(100000, '[');
  std::string_view cur(deep);
  auto o = ParseObject(cur);
  ASSERT_FALSE(o.has_value());
  EXPECT_EQ(o.error().Kind(), kNestingTooDeep);

  // The limit must allow at least 200 levels of arrays.
  std::string ok = std::string(200, '[') + std::string(200, ']');
  std::string_view c2(ok);
  EXPECT_TRUE(ParseObject(c2).has_value());
  std::string dicts;
  // These dictionaries are also never closed, so checking the error kind proves that the depth
  // limit stopped the parse and not the end of the text.
  for (int i = 0; i < 300; ++i) dicts += "<</A ";
  std::string_view c3(dicts);
  EXPECT_EQ(ParseObject(c3).error().Kind(), kNestingTooDeep);
}

// Both numbers must end in white space: "1 0obj" fails for its generation and "12obj" already for
// its object number. On success the cursor stops right behind "obj" and leaves any white space
// there.
TEST(PdfParser, ObjectHeaders) {
  struct Row {
    std::string in;
    int64_t nr, gen;
    std::string rest, err;
  } rows[] = {
      {"1 0 obj<<>>", 1, 0, "<<>>", ""},
      {"1 0\nobj", 1, 0, "", ""},
      {" 7 2 obj ", 7, 2, " ", ""},
      {"1 0obj", 0, 0, "", "ParseObjectAttributes: can't find end of generation number"},
      {"12obj", 0, 0, "", "ParseObjectAttributes: can't find end of object number"},
      {"", 0, 0, "", "ParseObjectAttributes: buf not available"},
      {"1 0 ob", 0, 0, "", "ParseObjectAttributes: can't find \"obj\""},
      {"  obj", 0, 0, "", "ParseObjectAttributes: can't find object number"},
      {"1   obj", 0, 0, "", "ParseObjectAttributes: can't find generation number"},
  };
  for (const auto& r : rows) {
    std::string_view cur(r.in);
    auto a = ParseObjectAttributes(cur);
    if (r.err.empty()) {
      ASSERT_TRUE(a.has_value()) << r.in << ": " << a.error().Message();
      EXPECT_EQ(a->first, r.nr);
      EXPECT_EQ(a->second, r.gen);
      EXPECT_EQ(std::string(cur), r.rest);
    } else {
      ASSERT_FALSE(a.has_value()) << r.in;
      EXPECT_EQ(a.error().Message(), r.err);
    }
  }
}

// Wraps dictionary text as a stream with no content. value and get throw on text that isn't a
// dictionary, so a mistyped row fails its test.
StreamDict StreamOf(const std::string& dict_text) {
  std::string_view cur(dict_text);
  StreamDict sd;
  sd.dict = std::get<DictPtr>(ParseObject(cur).value());
  return sd;
}

TEST(PdfParser, XRefStreamDicts) {
  auto x = ParseXRefStreamDict(StreamOf("<</Size 20/Index[0 3 10 2]/W[1 2 1]/Prev 99>>"));
  ASSERT_TRUE(x.has_value());
  // Index is read as pairs of first number and count: 0 3 gives 0, 1, 2 and 10 2 gives 10, 11.
  EXPECT_EQ((*x)->Objects, (std::vector<int64_t>{0, 1, 2, 10, 11}));
  EXPECT_EQ((*x)->W, (std::array<int64_t, 3>{1, 2, 1}));
  EXPECT_EQ((*x)->PreviousOffset, 99);

  // Index is a reference here, not a direct array, so it is passed over and the numbers run from 0
  // to Size-1. A missing Prev leaves the offset empty, not zero.
  auto noindex = ParseXRefStreamDict(StreamOf("<</Size 3/Index 5 0 R/W[0 2 0]>>"));
  ASSERT_TRUE(noindex.has_value());
  EXPECT_EQ((*noindex)->Objects, (std::vector<int64_t>{0, 1, 2}));
  EXPECT_FALSE((*noindex)->PreviousOffset.has_value());

  struct Row {
    // Index must hold whole pairs of integers, so three entries or a real count of 3.0 are
    // refused. The cap of 8388607 objects applies to Size and to the Index counts alike, before a
    // huge list could be built. In the last row, first number plus count would overflow 64 bits,
    // which is reported as a corrupt Index.
    std::string dict, err;
  } rows[] = {
      {"<</W[1 2 1]>>", "ParseXRefStreamDict: \"Size\" not available"},
      {"<</Size 3/Index[0 3 10]/W[1 2 1]>>", "parse: xref stream dict corrupt entry Index"},
      {"<</Size 3/Index[0 3.0]/W[1 2 1]>>", "parse: xref stream dict corrupt entry Index"},
      {"<</Size 3>>", "parse: xref stream dict missing entry W"},
      {"<</Size 3/W[1 2]>>", "parse: xref stream dict corrupt entry W: expecting array of 3 int"},
      {"<</Size 3/W[1 -1 2]>>", "parse: xref stream dict corrupt entry W: expecting array of 3 int"},
      {"<</Size 99999999999/W[1 2 1]>>", "parse: xref stream dict names more than 8388607 objects"},
      {"<</Size 3/Index[0 9000000]/W[1 2 1]>>", "parse: xref stream dict names more than 8388607 objects"},
      {"<</Size 3/Index[9223372036854775807 2]/W[1 2 1]>>", "parse: xref stream dict corrupt entry Index"},
  };
  for (const auto& r : rows) {
    auto e = ParseXRefStreamDict(StreamOf(r.dict));
    ASSERT_FALSE(e.has_value()) << r.dict;
    EXPECT_EQ(e.error().Message(), r.err) << r.dict;
  }
}

TEST(PdfParser, ObjectStreamDicts) {
  auto o = ObjectStreamDictFrom(StreamOf("<</Type/ObjStm/N 3/First 14>>"));
  ASSERT_TRUE(o.has_value());
  EXPECT_EQ((*o)->ObjCount, 3);
  EXPECT_EQ((*o)->FirstObjOffset, 14);
  // N and First are both required, and the message names the one that is missing.
  EXPECT_EQ(ObjectStreamDictFrom(StreamOf("<</N 3>>")).error().Message(), "parse: obj stream dict missing entry First");
  EXPECT_FALSE(ObjectStreamDictFrom(StreamOf("<</First 3>>")).has_value());
}

}  // namespace
}  // namespace marlune

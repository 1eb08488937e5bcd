// Values, dictionaries and arrays: the bytes they render to, escapes, dates and versions.
#include <gtest/gtest.h>

#include "talvex/pdf/object.h"

namespace marlune {
namespace {

// PDFString gives the file syntax and String the readable form. They part ways for names,
// references and null: a name loses its slash, a reference gains parentheses and null reads <nil>.
TEST(PdfObject, ScalarRenderings) {
  struct Row {
    Object v;
    std::string pdf, str;
  } rows[] = {
      {Boolean{true}, "true", "true"},
      {Integer{-3}, "-3", "-3"},
      {Float{595.32}, "595.32", "595.32"},
      {Float{69.81}, "69.81", "69.81"},
      {Float{0}, "0.00", "0.00"},
      {Float{1.005}, "1.00", "1.00"},  // nearest binary value lies below the half
      {Float{0.125}, "0.12", "0.12"},  // an exact tie goes to the even digit
      {Float{-2.5}, "-2.50", "-2.50"},
      {Float{1e20}, "100000000000000000000.00", "100000000000000000000.00"},
      {Name{""}, "/ ", ""},
      {Name{"A#20B"}, "/A#20B", "A#20B"},
      {StringLiteral{"a(b)c"}, "(a(b)c)", "(a(b)c)"},
      {HexLiteral{"0A0B"}, "<0A0B>", "<0A0B>"},
      {RawString{"[]  "}, "[]  ", "[]  "},
      {IndirectRef{12, 0}, "12 0 R", "(12 0 R)"},
      {Object{}, "null", "<nil>"},
  };
  for (const auto& r : rows) {
    EXPECT_EQ(PDFString(r.v), r.pdf);
    EXPECT_EQ(String(r.v), r.str) << r.pdf;
  }
}

// Octal takes at most three digits, so \0101 is byte 8 followed by "1", and \777 (511) keeps its
// low eight bits, 0xFF. Errors show the digits read so far in hexadecimal: "53" appears as 3533. A
// backslash before a line end joins the lines, while a bare line end stays. An escape cut off by
// the end of the text is dropped.
TEST(PdfObject, Unescape) {
  struct Row {
    std::string in;
    std::string out;  // when err is empty
    std::string err;
  } rows[] = {
      {"\\101", "A", ""},
      {"\\0101", std::string("\x08") + "1", ""},
      {"\\777", "\xFF", ""},
      {"\\5x", "", "Unescape: illegal octal sequence detected 35"},
      {"\\53)", "", "Unescape: illegal octal sequence detected 3533"},
      {"\\5\\", "", "Unescape: illegal \\ in octal code sequence detected 35"},
      {"\\12\\", "", "Unescape: illegal \\ in octal code sequence detected 3132"},
      {"\\q", "", "Unescape: illegal escape sequence \\q detected"},
      {"ab\\", "ab", ""},
      {"ab\\5", "ab", ""},
      {"a\\\nb", "ab", ""},
      {"a\\\r\nb", "ab", ""},
      {"a\\\rxb", "axb", ""},
      {"a\r\nb", "a\r\nb", ""},
      {"\\n\\r\\t\\b\\f\\(\\)\\\\", "\n\r\t\b\f()\\", ""},
  };
  for (const auto& r : rows) {
    auto got = Unescape(r.in);
    // The err column decides which branch a row takes; out is ignored for the failing rows.
    if (r.err.empty()) {
      ASSERT_TRUE(got.has_value()) << r.in << ": " << got.error().Message();
      EXPECT_EQ(*got, r.out) << r.in;
    } else {
      ASSERT_FALSE(got.has_value()) << r.in;
      EXPECT_EQ(got.error().Message(), r.err);
    }
  }
}

TEST(PdfObject, EscapedLiteralsReadBackAsTheirBytes) {
  std::string all;
  // All 256 byte values in order put the backslash directly before "]". Left unescaped, that pair
  // would be refused like \q, so the round trip fails if the backslash isn't doubled.
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<char>(i));
  auto back = Unescape(EscapeLiteral(all));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, all);
}

TEST(PdfObject, HexBytesAndVersions) {
  EXPECT_EQ(HexLiteral{""}.Bytes().value(), "");
  EXPECT_EQ(HexLiteral{"4a4B"}.Bytes().value(), "JK");
  // Bytes needs whole pairs of hexadecimal digits and skips no white space, so three digits fail,
  // and so does a space between pairs.
  EXPECT_FALSE(HexLiteral{"4a4"}.Bytes().has_value());
  EXPECT_FALSE(HexLiteral{"4a 4b"}.Bytes().has_value());
  // A version is held as its minor number alone, which is why 2.0 has no value. On failure the
  // message is just the text that was refused.
  EXPECT_EQ(PDFVersion("1.7").value(), 7);
  EXPECT_EQ(VersionString(7), "1.7");
  EXPECT_EQ(PDFVersion("1.70").error().Message(), "1.70");
  EXPECT_EQ(PDFVersion("1.8").error().Message(), "1.8");
  EXPECT_FALSE(PDFVersion("2.0").has_value());
}

TEST(PdfObject, DateString) {
  // 2024-03-05 07:08:09 local time in each zone.
  struct Row {
    // Seconds east of UTC, negative to the west.
    int offset;
    std::string want;
  } rows[] = {
      {8 * 3600, "D:20240305070809+08'00'"},
      {0, "D:20240305070809+00'00'"},
      {-(3 * 3600 + 30 * 60), "D:20240305070809-03'30'"},
      {-5 * 3600, "D:20240305070809-05'00'"},
  };
  for (const auto& r : rows) {
    // 2024-03-05T07:08:09 UTC minus the offset is the same wall clock in that zone.
    auto t = std::chrono::system_clock::from_time_t(1709622489 - r.offset);
    EXPECT_EQ(DateString(t, r.offset), r.want);
  }
}

TEST(PdfDict, Renderings) {
  auto d = NewDict();
  d->InsertName("Type", "Sig");
  d->Insert("Size", Integer{14});
  d->Insert("Root", IndirectRef{1, 0});
  d->Insert("M", StringLiteral{"x"});
  d->Insert("ID", std::make_shared<Array>(std::vector<Object>{HexLiteral{"0A"}, HexLiteral{"0B"}}));
  // Keys are written in sorted order, not in the order inserted. A value that opens with its own
  // delimiter follows its key directly, while numbers and references need a space.
  EXPECT_EQ(d->PDFString(), "<</ID[<0A> <0B>]/M(x)/Root 1 0 R/Size 14/Type/Sig>>");
  EXPECT_EQ(NewDict()->PDFString(), "<<>>");

  auto order = NewDict();
  order->Insert("B", Integer{1});
  order->Insert("a", Integer{2});
  order->Insert("A", Integer{3});
  // Sorting is by byte value, so upper case comes before lower case.
  EXPECT_EQ(order->PDFString(), "<</A 3/B 1/a 2>>");

  auto nulls = NewDict();
  nulls->Insert("Key", Object{});
  nulls->Insert("N", Name{""});
  nulls->Insert("S", std::make_shared<StreamDict>());
  nulls->Insert("R", RawString{"[]  "});
  // A null value is written out, but an entry holding a stream vanishes with its key. The empty
  // name renders as a slash and a space, and a raw string is copied with its trailing blanks.
  EXPECT_EQ(nulls->PDFString(), "<</Key null/N/ /R []  >>");
}

TEST(PdfArray, Renderings) {
  auto inner = NewDict();
  struct Row {
    std::vector<Object> elems;
    // Elements after the first get a space unless they are names or dictionaries. A stream renders
    // as nothing, yet the element after it still gets its space, hence "[ 1]".
    std::string want;
  } rows[] = {
      {{Object{}, Integer{1}}, "[null 1]"},
      {{inner, Integer{1}}, "[<<>> 1]"},
      {{Integer{1}, inner}, "[1<<>>]"},
      {{Float{0}, Float{0}, Float{69.81}, Float{69.81}}, "[0.00 0.00 69.81 69.81]"},
      {{Name{"PDF"}, Name{"Text"}}, "[/PDF/Text]"},
      {{IndirectRef{3, 0}, IndirectRef{5, 0}}, "[3 0 R 5 0 R]"},
      {{Name{"A"}, IndirectRef{3, 0}}, "[/A 3 0 R]"},
      {{IndirectRef{3, 0}, Name{"A"}}, "[3 0 R/A]"},
      {{std::make_shared<StreamDict>(), Integer{1}}, "[ 1]"},
      {{}, "[]"},
  };
  for (const auto& r : rows) EXPECT_EQ(Array(r.elems).PDFString(), r.want);
  EXPECT_EQ(NewNumberArray({0, 0, 69.81, 69.81})->PDFString(), "[0.00 0.00 69.81 69.81]");
  EXPECT_EQ(NewNameArray({"PDF", "Text"})->PDFString(), "[/PDF/Text]");
  EXPECT_EQ(NewIntegerArray({1, 0, 0, 1, 0, 0})->PDFString(), "[1 0 0 1 0 0]");
}

TEST(PdfDict, Semantics) {
  auto d = NewDict();
  EXPECT_TRUE(d->Insert("Type", Name{"A"}));
  // Insert never replaces: on a duplicate key it returns false and keeps the old value. Update
  // does replace.
  EXPECT_FALSE(d->Insert("Type", Name{"B"}));
  EXPECT_EQ(d->Type(), "A");
  d->Update("Type", Name{"C"});
  EXPECT_EQ(d->Type(), "C");
  // Updating with null is ignored; it doesn't delete the entry.
  d->Update("Type", Object{});
  EXPECT_EQ(d->Type(), "C");

  d->InsertName("Filter", "FlateDecode");
  EXPECT_EQ(d->NameEntry("Filter"), "FlateDecode");
  EXPECT_FALSE(d->IntEntry("Filter").has_value());
  d->Insert("Size", Float{3.0});
  // Typed getters don't convert, so a real number isn't taken as an integer even when it is whole.
  EXPECT_FALSE(d->Size().has_value());

  d->Insert("Length", IndirectRef{7, 0});
  // The pair holds either the direct length or the object number of an indirect one, with the
  // other half empty.
  EXPECT_EQ(d->Length(), std::make_pair(std::optional<int64_t>(), std::optional<int64_t>(7)));
  d->Update("Length", Integer{120});
  EXPECT_EQ(d->Length(), std::make_pair(std::optional<int64_t>(120), std::optional<int64_t>()));

  auto t = NewDict();
  t->Insert("Type", StringLiteral{"ObjStm"});
  // The value must be a name; a string with the same letters doesn't count.
  EXPECT_FALSE(t->IsObjStm());
  t->Update("Type", Name{"ObjStm"});
  EXPECT_TRUE(t->IsObjStm());
  t->Insert("Linearized", Float{1.0});
  EXPECT_FALSE(t->IsLinearizationParmDict());

  auto s = NewDict();
  s->Insert("O", HexLiteral{"0A0B"});
  s->Insert("L", StringLiteral{"\\101"});
  s->Insert("I", Integer{1});
  s->Insert("X", StringLiteral{"\\9"});
  EXPECT_EQ(s->StringEntryBytes("O").value(), std::optional<std::string>("\x0A\x0B"));
  EXPECT_EQ(s->StringEntryBytes("L").value(), std::optional<std::string>("A"));
  // There are two layers of result: an entry of another type is a success holding nothing, while a
  // string with a bad escape, such as \9, is an error.
  EXPECT_EQ(s->StringEntryBytes("I").value(), std::nullopt);
  EXPECT_FALSE(s->StringEntryBytes("X").has_value());

  // Holders share one dictionary.
  auto holder = NewDict();
  holder->Insert("Inner", d);
  // Inserting through the holder must show up in d, since dictionaries are kept by shared pointer
  // and not copied.
  holder->DictEntry("Inner")->Insert("New", Integer{1});
  EXPECT_EQ(d->IntEntry("New"), 1);

  ObjectStreamDict os;
  // With no array yet, any index gets the same error as one out of range, not a crash.
  EXPECT_EQ(os.IndexedObject(0).error().Message(), "IndexedObject(0): object not available");
  os.ObjArray = NewIntegerArray({5});
  EXPECT_EQ(std::get<Integer>(os.IndexedObject(0).value()).value, 5);
  EXPECT_EQ(os.IndexedObject(1).error().Message(), "IndexedObject(1): object not available");
  EXPECT_EQ(os.IndexedObject(-1).error().Message(), "IndexedObject(-1): object not available");
}

TEST(PdfDict, ReadableText) {
  auto d = NewDict();
  d->Insert("A", Integer{1});
  auto inner = NewDict();
  inner->Insert("B", Name{"X"});
  d->Insert("D", inner);
  d->Insert("N", Object{});
  // Each nesting level adds one tab, and the inner closing marks line up with the entry that holds
  // them.
  EXPECT_EQ(d->String(), "<<\n\t<A, 1>\n\t<D, <<\n\t\t<B, X>\n\t>>>\n\t<N, <nil>>\n>>");
}

}  // namespace
}  // namespace marlune

// JSON as Go peers write and read it.
#include "common/gojson.h"

#include <gtest/gtest.h>

namespace {

using common::gojson::Fields;
using common::gojson::Json;

TEST(GoJson, MarshalEscapesLikeGo) {
  struct Row {
    Json value;
    std::string text;
  } rows[] = {
      {Json{{"b", "<a&b>"}, {"a", 1}}, R"({"b":"\u003ca\u0026b\u003e","a":1})"},
      {Json{{"line", "x\u2028y\u2029"}}, R"({"line":"x\u2028y\u2029"})"},
      {Json{{"bad", std::string("a\xff") + "b"}}, "{\"bad\":\"a\xEF\xBF\xBD" "b\"}"},
      {Json{{"t", true}, {"s", "中文 \"q\""}}, R"({"t":true,"s":"中文 \"q\""})"},
  };
  for (const auto& row : rows) EXPECT_EQ(common::gojson::Marshal(row.value), row.text);
}

TEST(GoJson, FieldsMatchKeysWithoutCaseAndCheckTypes) {
  auto j = common::gojson::Parse(R"({"Code": 1, "code": 2, "MSG": "hi", "n": null, "f": 1.5, "s": "7", "b": 0})");
  ASSERT_TRUE(j);
  Fields f(*j, "Resp");
  // `n` starts at 9 rather than 0, so that a field left alone can be told from one that was
  // zeroed.
  int64_t code = 0, n = 9, fl = 0, s = 0;
  std::string msg;
  bool b = false;
  ASSERT_TRUE(f.Int("code", code));
  EXPECT_EQ(code, 2);  // the last matching member wins
  ASSERT_TRUE(f.String("msg", msg));
  EXPECT_EQ(msg, "hi");
  ASSERT_TRUE(f.Int("n", n));
  EXPECT_EQ(n, 9);  // null leaves the field
  ASSERT_TRUE(f.Int("absent", n));
  EXPECT_EQ(n, 9);
  auto e1 = f.Int("f", fl);
  ASSERT_FALSE(e1);
  EXPECT_EQ(e1.error().Message(), "json: cannot unmarshal number into Go struct field Resp.f of type int");
  auto e2 = f.Int("s", s);
  ASSERT_FALSE(e2);
  EXPECT_EQ(e2.error().Message(), "json: cannot unmarshal string into Go struct field Resp.s of type int");
  // There is no conversion between types: 0 is not taken as false, nor a string as an object.
  EXPECT_FALSE(f.Bool("b", b));
  EXPECT_FALSE(f.Object("msg"));
}

TEST(GoJson, ParseErrors) {
  for (const char* empty : {"", "  \n"}) {
    // Input of nothing but white space counts as empty and gets its own message, without an
    // offset.
    auto r = common::gojson::Parse(empty);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "unexpected end of JSON input");
  }
  // A failure names where it happened and quotes nothing of the input: a reply can hold codes and
  // certificates, and the text goes to the log and to the caller.
  const std::string marker = "MARKER-5f3a91";
  struct Row {
    const char* name;
    std::string text;
    // Offsets count from zero and point at the byte that could not be accepted, such as the x at 3
    // in "{} x". For input that is cut short the offset equals its length: 34 bytes precede the
    // marker in the string case, hence 34 plus the marker.
    size_t offset;
  } rows[] = {
      {"after the value", "{} x" + marker, 3},
      {"control character", "{\"a\":\x1b[2J" + marker + "}", 5},
      {"string cut short", "{\"p7b\":\"-----BEGIN PKCS7-----\\nMII" + marker, 34 + marker.size()},
      {"object cut short", "{\"result\": \"success\", \"" + marker + "\"", 22 + marker.size() + 2},
      {"number beyond any float", "{\"n\":1e400, \"m\":\"" + marker + "\"}", 9},  // its last digit
      {"bad escape", "[\"" + marker + "\\q\"]", 2 + marker.size() + 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = common::gojson::Parse(row.text);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "invalid JSON at byte offset " + std::to_string(row.offset));
    EXPECT_EQ(r.error().Message().find("MARKER"), std::string::npos);
  }
}

}  // namespace

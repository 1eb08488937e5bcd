/*
 * Feeds DecodeServerResult a table of JSON bodies and checks either the decoded code and message
 * or the start of the error and its kind. Two sorts of failure are kept apart: text that is not
 * JSON carries kNotJson, while JSON of the wrong shape or nested too deeply has kind 0.
 */
#include "talvex/formats/utils/server_result.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace utils = talvex::utils;

namespace {

TEST(DecodeServerResult, AsStrictAsATypedDecoder) {
  struct Case {
    std::string name, body;
    // This default applies only to rows that end before this field, such as "no members"; an
    // explicit {} in a row gives the enumeration's zero value instead.
    utils::ResultData data = utils::ResultData::kAny;
    int64_t code = 0;
    std::string msg;
    std::string error;  // start of the error; empty: decodes
    int kind = 0;
  };
  // One level past the limit. The 10000-level text below passes the depth check and then fails for
  // being an array, which proves that the limit itself is allowed.
  const std::string deep = std::string(10001, '[') + std::string(10001, ']');
  const std::string deepest = std::string(10000, '[') + std::string(10000, ']');
  // Numbers are judged by form as well as range: 1.0 is refused although it is whole, and
  // 9223372036854775808 is one above the int64 maximum. 1e400 does not fit a double and counts as
  // invalid JSON.
  const std::vector<Case> cases = {
      {"refusal", R"({"err_code":-1,"err_msg":"no"})", {}, -1, "no"},
      {"names in any case", R"({"ERR_CODE":3,"Err_Msg":"x"})", {}, 3, "x"},
      {"null members as absent", R"({"err_code":null,"err_msg":null,"data":null})", {}, 0, ""},
      {"no members", "{}"},
      {"null", "null"},
      {"other members ignored", R"({"err_code":0,"x":[1,{"y":2}]})"},
      {"largest code", R"({"err_code":9223372036854775807})", {}, INT64_MAX, ""},
      {"code beyond int64", R"({"err_code":9223372036854775808})", {}, 0, "", "err_code: number out of range"},
      {"code as text", R"({"err_code":"1"})", {}, 0, "", "err_code: cannot decode a JSON string"},
      {"code as float", R"({"err_code":1.0})", {}, 0, "", "err_code: cannot decode a JSON number"},
      {"code 1e300", R"({"err_code":1e300})", {}, 0, "", "err_code: cannot decode a JSON number"},
      {"code true", R"({"err_code":true})", {}, 0, "", "err_code: cannot decode a JSON boolean"},
      {"message as number", R"({"err_msg":5})", {}, 0, "", "err_msg: cannot decode a JSON number"},
      {"array", "[]", {}, 0, "", "cannot decode a JSON array"},
      {"text", R"("x")", {}, 0, "", "cannot decode a JSON string"},
      {"data of any kind", R"({"data":{"a":1}})"},
      {"base64 data", R"({"data":"AAEC"})", utils::ResultData::kBase64},
      {"data not base64", R"({"data":"!!"})", utils::ResultData::kBase64, 0, "", "data: not base64"},
      {"data not a text", R"({"data":[1]})", utils::ResultData::kBase64, 0, "", "data: cannot decode a JSON array"},
      {"nesting at the limit", deepest, {}, 0, "", "cannot decode a JSON array"},
      {"nesting beyond the limit", deep, {}, 0, "", "JSON nested deeper than 10000 levels"},
      {"brackets in a text do not nest", R"({"err_msg":")" + std::string(20000, '[') + R"("})", {}, 0,
       std::string(20000, '[')},
      {"1e400", R"({"err_code":1e400})", {}, 0, "", "invalid JSON", utils::kNotJson},
      {"PEM text", "-----BEGIN CERTIFICATE-----\n", {}, 0, "", "invalid JSON", utils::kNotJson},
      {"cut short", R"({"err_code":-1,"err_msg":"cu)", {}, 0, "", "invalid JSON", utils::kNotJson},
      {"empty", "", {}, 0, "", "invalid JSON", utils::kNotJson},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = utils::DecodeServerResult(c.body, c.data);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->err_code, c.code);
      EXPECT_EQ(r->err_msg, c.msg);
    } else {
      ASSERT_FALSE(r);
      // Only the start is compared, so rows need not repeat the details that follow.
      EXPECT_TRUE(r.error().Message().starts_with(c.error)) << r.error().Message();
      EXPECT_EQ(r.error().Kind(), c.kind);
    }
  }
}

}  // namespace

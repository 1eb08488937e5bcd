#include "talvex/formats/utils/server_result.h"

#include <nlohmann/json.hpp>

#include "common/base64.h"
#include "common/strings.h"

namespace talvex::utils {
namespace {

// True when arrays and objects nest deeper than kMaxJsonDepth (strings skipped). Checked before parsing so
// that a body of nothing but brackets never builds a tree as deep as it is long.
bool TooDeep(std::string_view s) {
  size_t depth = 0;
  bool in_string = false, escaped = false;
  for (char c : s) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJsonDepth) return true;
    } else if ((c == ']' || c == '}') && depth > 0) {
      --depth;
    }
  }
  return false;
}

}  // namespace

common::Result<ServerResult> DecodeServerResult(std::string_view body, ResultData data) {
  if (TooDeep(body)) return common::Failf("JSON nested deeper than {} levels", kMaxJsonDepth);
  auto j = nlohmann::json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (j.is_discarded()) return std::unexpected(common::Error("invalid JSON").WithKind(kNotJson));
  ServerResult out;
  if (j.is_null()) return out;
  if (!j.is_object()) return common::Failf("cannot decode a JSON {} into the result object", j.type_name());
  for (const auto& [k, v] : j.items()) {
    const std::string key = common::AsciiLower(k);
    if (v.is_null()) continue;
    if (key == "err_code") {
      // A float (1.5, 1e300) is refused as a typed decoder refuses it, never converted.
      if (!v.is_number_integer()) return common::Failf("err_code: cannot decode a JSON {} into an integer", v.type_name());
      if (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
        return common::Fail("err_code: number out of range");
      out.err_code = v.get<int64_t>();
    } else if (key == "err_msg") {
      if (!v.is_string()) return common::Failf("err_msg: cannot decode a JSON {} into a text", v.type_name());
      out.err_msg = v.get<std::string>();
    } else if (key == "data" && data == ResultData::kBase64) {
      if (!v.is_string()) return common::Failf("data: cannot decode a JSON {} into bytes", v.type_name());
      if (auto b = common::Base64Decode(v.get_ref<const std::string&>()); !b)
        return common::Fail(b.error(), "data: not base64");
    }
  }
  return out;
}

}  // namespace talvex::utils

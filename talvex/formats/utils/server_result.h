#pragma once
// The result object mirelle answers with in place of a reply of its own kind:
// {"err_code": integer, "err_msg": text, "data": ...}. A server is not trusted, so the body is decoded as
// strictly as a typed JSON decoder would: member names without regard to case, null as absent, any other
// type, a number that is no integer or out of range, or nesting deeper than a decoder allows is an error,
// never a value taken on trust.
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace talvex::utils {

// Error kind of a body that is not JSON at all (a route that may also answer with other text branches on it).
inline constexpr int kNotJson = 1;

// Deepest nesting of arrays and objects a body may have.
inline constexpr size_t kMaxJsonDepth = 10000;

struct ServerResult {
  int64_t err_code = 0;
  std::string err_msg;  // as received: pass it through common::http::ShowServerText before showing it
};

// What "data" must hold when present and not null.
enum class ResultData {
  kAny,     // any value (not looked at)
  kBase64,  // a text of standard base64 (bytes)
};

// Decodes `body`. JSON null gives the empty result; any other value that is not an object, or a member of the
// wrong type, fails; a body that is not JSON fails with kind kNotJson.
common::Result<ServerResult> DecodeServerResult(std::string_view body, ResultData data = ResultData::kAny);

}  // namespace talvex::utils

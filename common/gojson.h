#pragma once
// JSON as peers written in Go send and expect it (encoding/json): compact text with <, > and & escaped,
// object keys matched without regard to case, and values decoded type-strictly (a number where a string
// belongs is an error, null leaves the field as it was).
#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.h"

namespace common::gojson {

using Json = nlohmann::ordered_json;

// Compact text in member order; <, >, & and U+2028/U+2029 inside strings written as \u escapes; bytes that
// are not UTF-8 replaced by U+FFFD.
std::string Marshal(const Json& v);

// One JSON value and nothing after it but blanks. An empty input gives "unexpected end of JSON input", any
// other failure "invalid JSON at byte offset N" (N counted from 0; the input's length when it ends too
// soon): nothing of the input is quoted, since a peer's reply can hold codes or certificates.
Result<Json> Parse(std::string_view text);

// Reads the members of one object into fields: each call looks up `key` without regard to ASCII case (the
// last matching member wins, as in Go), checks the value's type and assigns it. Absent or null: the field
// keeps its value. `type` names the record in error texts ("json: cannot unmarshal string into Go struct
// field RespData.result of type int").
class Fields {
 public:
  Fields(const Json& obj, std::string_view type) : obj_(obj), type_(type) {}
  Status String(std::string_view key, std::string& out) const;
  Status Int(std::string_view key, int64_t& out) const;
  Status Bool(std::string_view key, bool& out) const;
  // The member when it is an object (null when absent or null); another type is an error.
  Result<const Json*> Object(std::string_view key) const;
  // The member when it is an array (null when absent or null); another type is an error.
  Result<const Json*> Array(std::string_view key) const;
  const Json* Find(std::string_view key) const;

 private:
  Error Mismatch(std::string_view key, const Json& v, std::string_view want) const;
  const Json& obj_;
  std::string type_;
};

}  // namespace common::gojson

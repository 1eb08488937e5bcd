/*
 * Writing is two passes: the library's compact dump, then a byte scan that adds the escapes the
 * library does not make. Parsing drives the library's SAX parser into a tree builder that records
 * only the position of a failure. The typed getters all look up through Find and assign only after
 * the type check, so a failed call leaves the caller's variable unchanged.
 */
#include "common/gojson.h"

#include <algorithm>

#include "common/strings.h"

namespace common::gojson {

namespace {

// Go's names of JSON value kinds in its decoding errors.
std::string_view KindName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string: return "string";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::object: return "object";
    case Json::value_t::array: return "array";
    case Json::value_t::null: return "null";
    default: return "number";
  }
}

// The parser's tree builder, keeping where it stopped instead of the parser's text.
class OffsetKeepingDom : public nlohmann::detail::json_sax_dom_parser<Json> {
 public:
  explicit OffsetKeepingDom(Json& out) : json_sax_dom_parser(out, /*allow_exceptions_=*/false) {}
  // Returning false makes sax_parse stop and return false.
  bool parse_error(size_t position, const std::string& /*token*/, const nlohmann::detail::exception& /*ex*/) {
    read = position;
    return false;
  }
  size_t read = 0;  // bytes the parser had read when it failed, the failing one included
};

}  // namespace

std::string Marshal(const Json& v) {
  // The third argument leaves non-ASCII text as raw UTF-8, which the three-byte match below relies
  // on.
  const std::string text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // In JSON these three characters can occur only inside strings, so they can be replaced
    // without tracking quotes.
    if (c == '<') out += "\\u003c";
    else if (c == '>') out += "\\u003e";
    else if (c == '&') out += "\\u0026";
    else if (c == '\xE2' && i + 2 < text.size() && text[i + 1] == '\x80' && (text[i + 2] == '\xA8' || text[i + 2] == '\xA9')) {
      out += text[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      // Skips two bytes; the loop's own increment takes the third.
      i += 2;
    } else out.push_back(c);
  }
  return out;
}

Result<Json> Parse(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Fail("unexpected end of JSON input");
  Json out;
  OffsetKeepingDom dom(out);
  // `read` counts the failing byte, hence the minus one: in {"a":x} the parser stops after 6 bytes
  // and offset 5 is reported. The minimum keeps the offset within the input when it ends too soon.
  if (!Json::sax_parse(text.begin(), text.end(), &dom)) {
    // The parser's own text quotes what it read, and a reply can hold codes or certificates.
    return Failf("invalid JSON at byte offset {}", std::min(dom.read > 0 ? dom.read - 1 : 0, text.size()));
  }
  return out;
}

const Json* Fields::Find(std::string_view key) const {
  // A value that is not an object acts like one with no members, so the getters succeed and change
  // nothing.
  if (!obj_.is_object()) return nullptr;
  const Json* found = nullptr;
  const std::string want = AsciiLower(key);
  // There is no early exit, so with {"ID":1,"id":2} a lookup of "id" gives 2. The pointer refers
  // into the parsed tree and is valid only while that lives unchanged.
  for (const auto& [k, v] : obj_.items())
    if (k.size() == key.size() && AsciiLower(k) == want) found = &v;
  return found;
}

Error Fields::Mismatch(std::string_view key, const Json& v, std::string_view want) const {
  return Error(fmt::format("json: cannot unmarshal {} into Go struct field {}.{} of type {}", KindName(v), type_, key,
                           want));
}

Status Fields::String(std::string_view key, std::string& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return std::unexpected(Mismatch(key, *v, "string"));
  out = v->get<std::string>();
  return {};
}

Status Fields::Int(std::string_view key, int64_t& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return {};
  // Numbers written with a fraction or exponent, such as 1.0 or 1e3, are held as floating point
  // and end in the mismatch below.
  if (v->is_number_integer()) {
    // 9223372036854775808 fits only the unsigned form and would turn negative in `out`, so it is
    // refused.
    if (v->is_number_unsigned() && v->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX))
      return std::unexpected(Mismatch(key, *v, "int"));
    out = v->get<int64_t>();
    return {};
  }
  return std::unexpected(Mismatch(key, *v, "int"));
}

Status Fields::Bool(std::string_view key, bool& out) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return {};
  if (!v->is_boolean()) return std::unexpected(Mismatch(key, *v, "bool"));
  out = v->get<bool>();
  return {};
}

// A null pointer here is a success, so callers must test both the result and the pointer.
Result<const Json*> Fields::Object(std::string_view key) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_object()) return std::unexpected(Mismatch(key, *v, "object"));
  return v;
}

Result<const Json*> Fields::Array(std::string_view key) const {
  const Json* v = Find(key);
  if (!v || v->is_null()) return nullptr;
  if (!v->is_array()) return std::unexpected(Mismatch(key, *v, "array"));
  return v;
}

}  // namespace common::gojson

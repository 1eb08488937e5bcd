/*
 * Turns binary data into PEM text and back, with the base64 work left to common/base64.h. Decoding
 * tries each BEGIN line in turn and returns the first block that passes every check; a rejected
 * candidate only moves the search on. Neither direction keeps state, so a caller reads several
 * blocks by passing the remaining text back in.
 */
#include "common/pem.h"

#include "common/base64.h"

namespace common::pem {

std::string Encode(std::string_view type, std::span<const uint8_t> der) {
  const std::string b64 = Base64Encode(der);
  std::string out;
  out.reserve(b64.size() + b64.size() / 64 + 2 * type.size() + 40);
  out.append("-----BEGIN ").append(type).append("-----\n");
  // 49 input bytes give 68 base64 characters, so lines of 64 and 4; empty input gives no body
  // line.
  for (size_t i = 0; i < b64.size(); i += 64) out.append(b64, i, 64).push_back('\n');
  out.append("-----END ").append(type).append("-----\n");
  return out;
}

// `rest` is written only on success and views the caller's buffer. `text` is a by-value view, so
// `rest` may point to the caller's own copy of it.
std::optional<Block> Decode(std::string_view text, std::string_view* rest) {
  constexpr std::string_view kBegin = "-----BEGIN ";
  size_t pos = 0;
  while (pos < text.size()) {
    size_t start;
    if (pos == 0 && text.starts_with(kBegin)) {
      start = 0;
    } else {
      const size_t nl = text.find(std::string("\n").append(kBegin), pos == 0 ? 0 : pos - 1);
      if (nl == std::string_view::npos) return std::nullopt;
      start = nl + 1;
    }
    const size_t after = start + kBegin.size();
    // Set before any check, so each `continue` resumes just past this BEGIN marker and can find a
    // block nested in the rejected one.
    pos = after;
    size_t eol = text.find('\n', after);
    if (eol == std::string_view::npos) return std::nullopt;
    std::string_view type_line = text.substr(after, eol - after);
    if (type_line.ends_with('\r')) type_line.remove_suffix(1);
    if (!type_line.ends_with("-----")) continue;
    const std::string type(type_line.substr(0, type_line.size() - 5));
    const std::string end_marker = "\n-----END " + type + "-----";
    // Starting at `eol` lets the marker's leading newline be the BEGIN line's own, which gives an
    // empty body.
    const size_t end = text.find(end_marker, eol);
    if (end == std::string_view::npos) continue;
    std::string_view body = end > eol ? text.substr(eol + 1, end - eol - 1) : std::string_view();
    // Headers ("Name: value" lines up to a blank line) are not part of the body.
    if (size_t first_nl = body.find('\n'); body.substr(0, first_nl).find(':') != std::string_view::npos) {
      size_t blank = body.find("\n\n");
      if (blank == std::string_view::npos) blank = body.find("\n\r\n");
      if (blank == std::string_view::npos) continue;
      // From `blank + 1` the next newline ends the blank line in both the LF and CRLF forms.
      body = body.substr(body.find('\n', blank + 1) + 1);
    }
    std::string b64;
    for (char c : body)
      if (c != ' ' && c != '\t' && c != '\r' && c != '\n') b64.push_back(c);
    auto bytes = Base64Decode(b64);
    size_t tail = end + end_marker.size();
    // The end line is followed by a line break or the end of the text.
    std::string_view after_end = text.substr(tail);
    size_t skip = after_end.find_first_not_of(" \t");
    if (skip != std::string_view::npos && after_end[skip] != '\n' && after_end[skip] != '\r') continue;
    if (!bytes) continue;
    if (rest) {
      const size_t next = text.find('\n', tail);
      *rest = next == std::string_view::npos ? std::string_view() : text.substr(next + 1);
    }
    return Block{type, std::move(*bytes)};
  }
  return std::nullopt;
}

}  // namespace common::pem

#pragma once
// Small text helpers shared by every module.
#include <string>
#include <string_view>

#include "common/error.h"

namespace common {

// ASCII lower case; bytes outside A-Z (UTF-8 included) stay as they are, whatever the locale.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// ASCII upper case, the counterpart of AsciiLower.
inline std::string AsciiUpper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// Without the ASCII white space (blank, tab, line feed, carriage return, vertical tab, form feed) around it.
inline std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\n\r\v\f";
  const size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

// Appends code point `cp` as UTF-8; a surrogate or a value past U+10FFFF becomes U+FFFD.
void AppendUtf8(std::string& out, char32_t cp);

// Well-formed UTF-8 (RFC 3629: no overlong forms, no surrogates, nothing past U+10FFFF).
bool IsValidUtf8(std::string_view s);
// Each byte that does not belong to a well-formed sequence becomes U+FFFD.
std::string ToValidUtf8(std::string_view s);

// The longest start of `s` of at most `max` bytes that does not end inside a UTF-8 character, for text cut
// to a byte length. Bytes that are not UTF-8 are cut where they fall.
std::string_view Utf8Prefix(std::string_view s, size_t max);

// UTF-16 to UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf16ToUtf8(std::u16string_view s);

// `v` as one line of a log that outside text (file names, programs' and servers' texts) cannot forge or use to
// drive a terminal: a backslash becomes "\\"; line feed, carriage return and tab "\n", "\r", "\t"; the other C0
// controls and DEL three octal digits ("\033"); a byte of no well-formed UTF-8 sequence "\x" and two hex digits
// ("\x9b", a lone 8-bit CSI); the C1 controls written in UTF-8, the line and paragraph separators (U+2028,
// U+2029) and the bidirectional controls (U+061C, U+200E, U+200F, U+202A-U+202E, U+2066-U+2069) "\u" and four
// hex digits ("\u202e"). Every other character, UTF-8 of any script, stays as it is. Each escape starts with a
// backslash and a backslash is never left alone, so every output reads back to exactly one input.
std::string EscapeControls(std::string_view v);

// Appends `v` escaped for XML text and attribute values: markup characters, quotes, and the tab and line
// breaks (as character references, so that attribute values keep them).
void AppendXmlEscaped(std::string& out, std::string_view v);
inline std::string XmlEscape(std::string_view v) {
  std::string out;
  AppendXmlEscaped(out, v);
  return out;
}

// Refuses text that an XML 1.0 document cannot carry, not even as a character reference: bytes that are not
// UTF-8, and control characters other than tab and the line breaks. `what` names the value in the error.
Status CheckXmlText(std::string_view what, std::string_view value);

}  // namespace common

/*
 * Turns PDF text into Object values by recursive descent over a string_view that serves as the
 * cursor. ParseObjectDepth skips blanks and comments, picks a parser from the next byte and lets
 * arrays and dictionaries call it again for their elements, one level deeper. Each parser cuts
 * what it consumed off the front of the view and leaves the view as it was on failure, so a
 * caller's position moves only past a complete value. Parsed values copy their text and do not
 * depend on the buffer afterwards. ParseObjectAttributes reads the "12 0 obj" header and leaves
 * the cursor where ParseObject can go on, and the last two functions turn a generic stream
 * dictionary into its cross-reference or object stream form.
 */
#include "talvex/pdf/parser.h"

#include <fmt/format.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace marlune {

// The kind travels with the text, so callers can tell these failures apart without comparing
// messages. A new kind needs its own case here, as the text otherwise stays empty.
Error ParseError(ParseErrorKind kind) {
  const char* text = "";
  switch (kind) {
    case kNoBuffer: text = "parse: no buffer available"; break;
    case kCorruptName: text = "parse: corrupt name object"; break;
    case kCorruptStringLiteral: text = "parse: corrupt string literal, possibly unbalanced parenthesis"; break;
    case kCorruptHexLiteral: text = "parse: corrupt hex literal"; break;
    case kHexLiteralNotTerminated: text = "parse: hex literal not terminated"; break;
    case kCorruptArray: text = "parse: corrupt array"; break;
    case kUnterminatedArray: text = "parse: unterminated array"; break;
    case kCorruptDictionary: text = "parse: corrupt dictionary"; break;
    case kDuplicateKey: text = "parse: duplicate key"; break;
    case kUnterminatedDictionary: text = "parse: unterminated dictionary"; break;
    case kXRefStreamCorruptIndex: text = "parse: xref stream dict corrupt entry Index"; break;
    case kXRefStreamMissingW: text = "parse: xref stream dict missing entry W"; break;
    case kXRefStreamCorruptW: text = "parse: xref stream dict corrupt entry W: expecting array of 3 int"; break;
    case kObjStreamMissingFirst: text = "parse: obj stream dict missing entry First"; break;
    case kNestingTooDeep: text = "parse: nesting deeper than 256 levels"; break;
  }
  return Error(text).WithKind(kind);
}

namespace {

// Wrapped as std::unexpected, the error converts to whatever Result type the calling function
// returns.
std::unexpected<Error> PE(ParseErrorKind k) { return std::unexpected(ParseError(k)); }

// True for UTF-8 continuation bytes, the ones of the form 10xxxxxx.
bool Cont(unsigned char c) { return (c & 0xC0) == 0x80; }

}  // namespace

// Returns how many bytes the whitespace character at i takes, or 0 when none starts there, so
// callers use it both as a test and as a step. The index must be below s.size(). A multi-byte form
// cut short by the end of the view counts as no whitespace.
size_t SpaceLen(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  if ((c >= 0x09 && c <= 0x0D) || c == 0x20) return 1;
  if (c == 0xC2 && i + 1 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    if (d == 0x85 || d == 0xA0) return 2;
    return 0;
  }
  if ((c == 0xE1 || c == 0xE2 || c == 0xE3) && i + 2 < s.size()) {
    auto d = static_cast<unsigned char>(s[i + 1]);
    auto e = static_cast<unsigned char>(s[i + 2]);
    if (!Cont(d) || !Cont(e)) return 0;
    if (c == 0xE1) return (d == 0x9A && e == 0x80) ? 3 : 0;  // U+1680
    if (c == 0xE3) return (d == 0x80 && e == 0x80) ? 3 : 0;  // U+3000
    if (d == 0x80) {
      if (e >= 0x80 && e <= 0x8A) return 3;              // U+2000..U+200A
      if (e == 0xA8 || e == 0xA9 || e == 0xAF) return 3;  // U+2028, U+2029, U+202F
      return 0;
    }
    if (d == 0x81 && e == 0x9F) return 3;  // U+205F
  }
  return 0;
}

// An empty view counts as all space. Comments do not; only TrimLeftSpace skips those.
bool IsAllSpace(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceLen(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

namespace {

// Strips whitespace alone and stops at a '%'. TrimLeftSpace builds on it to pass over comments
// too.
void TrimLeftWS(std::string_view& s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t n = SpaceLen(s, i);
    if (n == 0) break;
    i += n;
  }
  s.remove_prefix(i);
}

// Index of the first whitespace or one of `chars`, npos when none.
size_t PosToNextWhitespaceOrChar(std::string_view s, std::string_view chars) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (SpaceLen(s, i) > 0) return i;
    if (chars.find(s[i]) != std::string_view::npos) return i;
  }
  return std::string_view::npos;
}

bool IsIntFollower(char c) {  // a byte that keeps an integer from starting a reference
  return std::string_view("<>[]()/").find(c) != std::string_view::npos;
}

// Blanks are not listed in either set because PosToNextWhitespaceOrChar tests for them itself.
constexpr std::string_view kNumberDelims = "/<([]>";
constexpr std::string_view kNameDelims = "/<>()[]";

Result<Object> ParseObjectDepth(std::string_view& cursor, int depth);

// The name ends before the first blank or delimiter, which stays in the view: "/Type/Page" gives
// "Type" and leaves "/Page". The leading slash is not part of the held value.
Result<Object> ParseName(std::string_view& s) {
  if (s.size() < 2 || s[0] != '/') return PE(kCorruptName);
  std::string_view rest = s.substr(1);
  size_t i = PosToNextWhitespaceOrChar(rest, kNameDelims);
  if (i == std::string_view::npos) {
    Name n{std::string(rest)};
    s = {};
    return n;
  }
  Name n{std::string(rest.substr(0, i))};
  s = rest.substr(i);
  return n;
}

// Balanced inner parentheses belong to the string, so only the ')' that brings depth back to 0
// ends it: "(a(b)c)" is held as "a(b)c". A backslash takes the next byte out of the count, which
// lets "\)" stand inside without closing anything. The backslashes stay in the held text, to be
// resolved by Unescape.
Result<Object> ParseStringLiteral(std::string_view& s) {
  if (s.size() < 2 || s[0] != '(') return PE(kCorruptStringLiteral);
  int depth = 0;
  bool esc = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (esc) {
      esc = false;
      continue;
    }
    if (c == '\\') {
      esc = true;
      continue;
    }
    if (c == '(') ++depth;
    if (c == ')') {
      --depth;
      if (depth == 0) {
        StringLiteral lit{std::string(s.substr(1, i - 1))};
        s = s.substr(i + 1);
        return lit;
      }
    }
  }
  return PE(kCorruptStringLiteral);
}

Result<Object> ParseHexLiteral(std::string_view& s) {
  // "<>" is the empty string; an object cut from an object stream may end right after it.
  if (s.size() < 2 || s[0] != '<') return PE(kCorruptHexLiteral);
  size_t end = s.find('>', 1);
  if (end == std::string_view::npos) return PE(kHexLiteralNotTerminated);
  // Digits are brought to upper case and an odd count is padded with a final 0, so "<abc>" is held
  // as "ABC0". Held values therefore have an even number of digits, which HexLiteral::Bytes
  // requires. A blank between digits is an error here.
  std::string digits(s.substr(1, end - 1));
  for (char& c : digits) {
    if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    bool ok = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F');
    if (!ok) return PE(kCorruptHexLiteral);
  }
  if (digits.size() % 2 == 1) digits.push_back('0');
  s = s.substr(end + 1);
  return HexLiteral{std::move(digits)};
}

Result<Object> ParseArray(std::string_view& s, int depth) {
  if (s.empty() || s[0] != '[') return PE(kCorruptArray);
  // The depth check comes before any element is read and bounds the recursion, so deeply nested
  // input ends in an error instead of exhausting the stack.
  if (depth >= kMaxNestingDepth) return PE(kNestingTooDeep);
  std::string_view t = s.substr(1);
  TrimLeftSpace(t);
  if (t.empty()) return PE(kUnterminatedArray);
  auto arr = std::make_shared<Array>();
  for (;;) {
    // t is never empty here: it is checked before the loop and again after each element, which
    // makes t[0] valid.
    if (t[0] == ']') {
      s = t.substr(1);
      return arr;
    }
    auto o = ParseObjectDepth(t, depth + 1);
    if (!o) return std::unexpected(o.error());
    arr->Append(std::move(*o));
    TrimLeftSpace(t);
    if (t.empty()) return PE(kUnterminatedArray);
  }
}

Result<Object> ParseDict(std::string_view& s, int depth) {
  // Four bytes is the shortest dictionary, "<<>>".
  if (s.size() < 4 || s[0] != '<' || s[1] != '<') return PE(kCorruptDictionary);
  if (depth >= kMaxNestingDepth) return PE(kNestingTooDeep);
  std::string_view t = s.substr(2);
  TrimLeftSpace(t);
  if (t.empty()) return PE(kUnterminatedDictionary);
  auto d = std::make_shared<Dict>();
  for (;;) {
    if (t.size() >= 2 && t[0] == '>' && t[1] == '>') {
      s = t.substr(2);
      return d;
    }
    auto key = ParseName(t);
    if (!key) return std::unexpected(key.error());
    TrimLeftSpace(t);
    if (t.empty()) return PE(kUnterminatedDictionary);
    auto v = ParseObjectDepth(t, depth + 1);
    if (!v) return std::unexpected(v.error());
    // An entry whose value is null is treated as absent and not stored. It therefore does not
    // count as a duplicate either: "/A null /A 1" gives A the value 1, while "/A 1 /A 2" fails.
    if (!IsNull(*v)) {
      if (!d->Insert(std::get<Name>(*key).value, std::move(*v))) return PE(kDuplicateKey);
    }
    TrimLeftSpace(t);
    if (t.empty()) return PE(kUnterminatedDictionary);
  }
}

// A real in the form of strconv.ParseFloat's decimal syntax: sign, digits with at most one point, exponent.
bool IsDecimalReal(std::string_view t) {
  // Accepts "5.", ".5" and "-1.5e3", but not "." or "1e", since both the mantissa and a started
  // exponent need a digit. A second point ends the digit loop, and the final length check then
  // rejects a token such as "1.2.3".
  size_t i = 0;
  if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
  size_t digits = 0;
  bool point = false;
  for (; i < t.size(); ++i) {
    if (t[i] >= '0' && t[i] <= '9') {
      ++digits;
    } else if (t[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (digits == 0) return false;
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    size_t ed = 0;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) ++ed;
    if (ed == 0) return false;
  }
  return i == t.size();
}

Result<double> ParseReal(std::string_view token) {
  // The syntax check has to precede strtod, which would also take "inf", "nan", hexadecimal forms
  // and a valid prefix of a longer token.
  if (!IsDecimalReal(token)) return common::Failf("parse: invalid number \"{}\"", token);
  // strtod needs a terminating NUL, which a view into the buffer does not have.
  std::string t(token);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // ERANGE is also reported for values too small to represent; those are kept, and only overflow
  // to infinity fails.
  if (errno == ERANGE && std::isinf(v)) return common::Failf("parse: number out of range \"{}\"", token);
  return v;
}

// An integer may be the start of a reference, so this looks ahead for a second integer and an R
// before deciding. "12 0 R" splits into 12 and 0, finds the R and gives IndirectRef{12, 0}. For "1
// 2 3" the third token is no R, so the result is Integer 1 and the view goes back to after1, from
// where 2 and 3 are read as values of their own.
Result<Object> ParseNumericOrIndRef(std::string_view& s) {
  size_t i1 = PosToNextWhitespaceOrChar(s, kNumberDelims);
  // With no delimiter the token is the rest of the view. An index of 0 means the view starts with
  // a delimiter, so no number is there and both conversions below fail.
  bool whole = i1 == std::string_view::npos || i1 == 0;
  std::string_view tok1 = whole ? s : s.substr(0, i1);
  auto i = ParseInt(tok1);
  if (!i) {
    // Integers beyond int64_t also arrive here and become a Float: 99999999999999999999 is read as
    // 1e20.
    auto f = ParseReal(tok1);
    if (!f) return std::unexpected(f.error());
    s = whole ? std::string_view{} : s.substr(i1);
    return Float{*f};
  }
  Integer plain{*i};
  if (whole) {
    s = {};
    return plain;
  }
  std::string_view after1 = s.substr(i1);
  if (IsIntFollower(after1[0])) {
    s = after1;
    return plain;
  }
  std::string_view t = after1;
  TrimLeftSpace(t);
  if (t.empty() || kNumberDelims.find(t[0]) != std::string_view::npos) {
    s = after1;
    return plain;
  }
  size_t i2 = PosToNextWhitespaceOrChar(t, kNumberDelims);
  // A reference needs something after its second number, so "12 0" at the end of the view, or "12
  // 0]" in an array, is a plain 12 followed by another value.
  if (i2 == std::string_view::npos || IsIntFollower(t[i2])) {
    s = after1;
    return plain;
  }
  auto g = ParseInt(t.substr(0, i2));
  if (!g) {
    s = after1;
    return plain;
  }
  std::string_view u = t.substr(i2);
  TrimLeftSpace(u);
  if (u.empty() || u[0] != 'R') {
    s = after1;
    return plain;
  }
  s = u.substr(1);
  return IndirectRef{*i, *g};
}

Result<Object> ParseObjectDepth(std::string_view& cursor, int depth) {
  // Work is done on a copy, and the caller's cursor is updated only once a value has been read in
  // full.
  std::string_view s = cursor;
  TrimLeftSpace(s);
  if (s.empty()) return PE(kNoBuffer);
  Result<Object> r;
  switch (s[0]) {
    case '(': r = ParseStringLiteral(s); break;
    case '/': r = ParseName(s); break;
    case '<':
      if (s.size() < 2) return PE(kNoBuffer);
      r = s[1] == '<' ? ParseDict(s, depth) : ParseHexLiteral(s);
      break;
    case '[': r = ParseArray(s, depth); break;
    default:
      if (s.starts_with("null")) {
        s.remove_prefix(4);
        r = Object{};
      } else if (s.starts_with("true")) {
        s.remove_prefix(4);
        r = Boolean{true};
      } else if (s.starts_with("false")) {
        s.remove_prefix(5);
        r = Boolean{false};
      } else {
        // Whatever is no keyword has to be a number, so an unknown word is reported as an invalid
        // number.
        r = ParseNumericOrIndRef(s);
      }
  }
  if (r) cursor = s;
  return r;
}

}  // namespace

// Blanks and comments may alternate, hence the loop. A comment is cut up to its line end, which
// the next round removes as whitespace; one without a line end empties the view.
void TrimLeftSpace(std::string_view& s) {
  for (;;) {
    TrimLeftWS(s);
    if (s.size() >= 2 && s[0] == '%') {
      size_t eol = s.find_first_of("\r\n");
      if (eol == std::string_view::npos) {
        s = {};
        return;
      }
      s.remove_prefix(eol);
      continue;
    }
    return;
  }
}

// The returned pieces point into s, so its buffer must outlive them.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    size_t n;
    while (i < s.size() && (n = SpaceLen(s, i)) > 0) i += n;
    if (i >= s.size()) break;
    size_t start = i;
    while (i < s.size() && SpaceLen(s, i) == 0) ++i;
    out.push_back(s.substr(start, i - start));
  }
  return out;
}

std::string_view TrimSpace(std::string_view s) {
  TrimLeftWS(s);
  // Trailing whitespace: walk back over ASCII and the multi-byte forms.
  while (!s.empty()) {
    size_t n = 0;
    for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
      size_t at = s.size() - back;
      // Requiring the length to equal the distance from the end makes sure the character ends
      // exactly there. For a final C2 A0, one byte back finds nothing and two bytes back finds a
      // two-byte blank.
      if (SpaceLen(s, at) == back) {
        n = back;
        break;
      }
    }
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

Result<int64_t> ParseInt(std::string_view token) {
  std::string_view t = token;
  bool neg = false;
  if (!t.empty() && (t[0] == '+' || t[0] == '-')) {
    neg = t[0] == '-';
    t.remove_prefix(1);
  }
  if (t.empty()) return common::Failf("parse: invalid integer \"{}\"", token);
  for (char c : t) {
    if (c < '0' || c > '9') return common::Failf("parse: invalid integer \"{}\"", token);
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  (void)p;
  // The negative range reaches one further than the positive one. The magnitude 2^63 is returned
  // as the minimum directly, because it has no positive int64_t that could be negated.
  const uint64_t lim = neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (ec != std::errc() || v > lim) return common::Failf("parse: integer out of range \"{}\"", token);
  if (neg) return v == (uint64_t{1} << 63) ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  return static_cast<int64_t>(v);
}

Result<Object> ParseObject(std::string_view& cursor) { return ParseObjectDepth(cursor, 0); }

// For "12 0 obj<<" this returns {12, 0} and leaves "<<" in the cursor. Only the text before "obj"
// is searched for the numbers, so the generation number must be followed by a blank or a comment:
// "12 0obj" fails. On failure the cursor does not move.
Result<std::pair<int64_t, int64_t>> ParseObjectAttributes(std::string_view& cursor) {
  if (cursor.empty()) return common::Fail("ParseObjectAttributes: buf not available");
  size_t i = cursor.find("obj");
  if (i == std::string_view::npos) return common::Fail("ParseObjectAttributes: can't find \"obj\"");
  std::string_view l = cursor.substr(0, i);
  TrimLeftSpace(l);
  if (l.empty()) return common::Fail("ParseObjectAttributes: can't find object number");
  size_t j = PosToNextWhitespaceOrChar(l, "%");
  if (j == std::string_view::npos) return common::Fail("ParseObjectAttributes: can't find end of object number");
  auto nr = ParseInt(l.substr(0, j));
  if (!nr) return std::unexpected(nr.error());
  l = l.substr(j);
  TrimLeftSpace(l);
  if (l.empty()) return common::Fail("ParseObjectAttributes: can't find generation number");
  size_t k = PosToNextWhitespaceOrChar(l, "%");
  if (k == std::string_view::npos) return common::Fail("ParseObjectAttributes: can't find end of generation number");
  auto gen = ParseInt(l.substr(0, k));
  if (!gen) return std::unexpected(gen.error());
  cursor = cursor.substr(i + 3);
  return std::pair{*nr, *gen};
}

Result<XRefStreamDictPtr> ParseXRefStreamDict(const StreamDict& sd) {
  const Dict& d = *sd.dict;
  auto size = d.Size();
  if (!size) return common::Fail("ParseXRefStreamDict: \"Size\" not available");
  auto x = std::make_shared<XRefStreamDict>();
  // Copies the common stream part into the new object; the dictionary itself stays shared with sd.
  static_cast<StreamDict&>(*x) = sd;
  x->Size = *size;
  if (auto index = d.Index()) {
    if (index->Len() % 2 != 0) return PE(kXRefStreamCorruptIndex);
    int64_t total = 0;
    // Index holds pairs of first number and count: [0 3 10 2] lists the objects 0, 1, 2, 10 and
    // 11. Pairs with a count of zero or less add nothing.
    for (size_t i = 0; i < index->Len(); i += 2) {
      auto a = std::get_if<Integer>(&(*index)[i]);
      auto b = std::get_if<Integer>(&(*index)[i + 1]);
      if (!a || !b) return PE(kXRefStreamCorruptIndex);
      if (b->value <= 0) continue;
      if (a->value > std::numeric_limits<int64_t>::max() - b->value) return PE(kXRefStreamCorruptIndex);
      total += b->value;
      if (b->value > kMaxObjects || total > kMaxObjects) {
        return common::Failf("parse: xref stream dict names more than {} objects", kMaxObjects);
      }
      for (int64_t k = 0; k < b->value; ++k) x->Objects.push_back(a->value + k);
    }
  } else if (x->Size > 0) {
    // Without an Index the stream covers the numbers 0 to Size - 1. Size comes from the file, so
    // the limit is applied before memory is reserved for it.
    if (x->Size > kMaxObjects) return common::Failf("parse: xref stream dict names more than {} objects", kMaxObjects);
    x->Objects.reserve(static_cast<size_t>(x->Size));
    for (int64_t k = 0; k < x->Size; ++k) x->Objects.push_back(k);
  }
  auto w = d.W();
  if (!w) return PE(kXRefStreamMissingW);
  if (w->Len() != 3) return PE(kXRefStreamCorruptW);
  for (size_t i = 0; i < 3; ++i) {
    auto v = std::get_if<Integer>(&(*w)[i]);
    if (!v || v->value < 0) return PE(kXRefStreamCorruptW);
    x->W[i] = v->value;
  }
  // Stays empty when the dictionary has no Prev entry.
  x->PreviousOffset = d.Prev();
  return x;
}

// Only the dictionary's N and First are taken over here. The contained objects are not parsed, so
// ObjArray is still null in the result.
Result<ObjectStreamDictPtr> ObjectStreamDictFrom(const StreamDict& sd) {
  auto first = sd.dict->First();
  if (!first) return PE(kObjStreamMissingFirst);
  auto n = sd.dict->N();
  if (!n) return common::Fail("parse: obj stream dict missing entry N");
  auto o = std::make_shared<ObjectStreamDict>();
  static_cast<StreamDict&>(*o) = sd;
  o->ObjCount = *n;
  o->FirstObjOffset = *first;
  return o;
}

}  // namespace marlune

#pragma once
// The object parser: one PDF object from text, the header of an indirect object, and the typed records of
// cross-reference stream and object stream dictionaries. Its lexical rules differ from ISO 32000 on purpose
// (kept because callers and tests rely on them):
//   - whitespace is Unicode White_Space read as UTF-8 (vertical tab and U+00A0 count), NUL does not;
//   - whitespace inside a hexadecimal string is refused; its digits are upper-cased and padded with "0";
//   - "%" does not end a number; octal escapes have exactly three digits (see Unescape);
//   - names keep "#xx" as written; literal strings are kept as written.
#include <string_view>

#include "talvex/pdf/limits.h"
#include "talvex/pdf/object.h"

namespace marlune {

// Fixed parser errors, compared by kind (their texts are the Error texts below).
enum ParseErrorKind : int {
  kNoBuffer = 100,
  kCorruptName,
  kCorruptStringLiteral,
  kCorruptHexLiteral,
  kHexLiteralNotTerminated,
  kCorruptArray,
  kUnterminatedArray,
  kCorruptDictionary,
  kDuplicateKey,
  kUnterminatedDictionary,
  kXRefStreamCorruptIndex,
  kXRefStreamMissingW,
  kXRefStreamCorruptW,
  kObjStreamMissingFirst,
  kNestingTooDeep,
};
Error ParseError(ParseErrorKind kind);

// Skips whitespace and comments.
void TrimLeftSpace(std::string_view& s);
// Byte length of the whitespace character at s[i], 0 when it is none.
size_t SpaceLen(std::string_view s, size_t i);
bool IsAllSpace(std::string_view s);
// Splits at whitespace runs (strings.Fields).
std::vector<std::string_view> Fields(std::string_view s);
std::string_view TrimSpace(std::string_view s);

// One object of any kind; the cursor moves behind it, and stays unchanged on failure.
Result<Object> ParseObject(std::string_view& cursor);
// "n g obj": the cursor moves behind "obj".
Result<std::pair<int64_t, int64_t>> ParseObjectAttributes(std::string_view& cursor);
Result<XRefStreamDictPtr> ParseXRefStreamDict(const StreamDict& sd);
Result<ObjectStreamDictPtr> ObjectStreamDictFrom(const StreamDict& sd);

// Decimal signed 64-bit integer, "+7" included (strconv.Atoi).
Result<int64_t> ParseInt(std::string_view token);

}  // namespace marlune

#pragma once
// PDF values of the reader and the signature writer: the scalar kinds, dictionaries, arrays and the three
// stream kinds, with the two renderings every value has (the bytes written into a file, and a readable text
// for logs). Null is an empty Object. Dictionaries and arrays are shared between their holders.
#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.h"

namespace marlune {

using common::Error;
using common::Result;
using common::Status;

struct Boolean {
  bool value = false;
  bool operator==(const Boolean&) const = default;
};
struct Integer {
  int64_t value = 0;
  bool operator==(const Integer&) const = default;
};
struct Float {
  double value = 0;
  bool operator==(const Float&) const = default;
};
// Names, literal strings and hexadecimal strings are held exactly as written (no #xx or escape decoding).
struct Name {
  std::string value;
  bool operator==(const Name&) const = default;
};
struct StringLiteral {
  std::string value;
  bool operator==(const StringLiteral&) const = default;
};
struct HexLiteral {
  std::string value;
  bool operator==(const HexLiteral&) const = default;
  // The bytes the digits encode; odd counts and non-digits (blanks included) fail.
  Result<std::string> Bytes() const;
};
// Written into a file unchanged, without delimiters.
struct RawString {
  std::string value;
  bool operator==(const RawString&) const = default;
};
struct IndirectRef {
  int64_t ObjectNumber = 0;
  int64_t GenerationNumber = 0;
  bool operator==(const IndirectRef&) const = default;
};

class Dict;
class Array;
struct StreamDict;
struct ObjectStreamDict;
struct XRefStreamDict;
using DictPtr = std::shared_ptr<Dict>;
using ArrayPtr = std::shared_ptr<Array>;
using StreamDictPtr = std::shared_ptr<StreamDict>;
using ObjectStreamDictPtr = std::shared_ptr<ObjectStreamDict>;
using XRefStreamDictPtr = std::shared_ptr<XRefStreamDict>;

// monostate is the PDF null.
using Object = std::variant<std::monostate, Boolean, Integer, Float, Name, StringLiteral, HexLiteral, RawString,
                            IndirectRef, DictPtr, ArrayPtr, StreamDictPtr, ObjectStreamDictPtr, XRefStreamDictPtr>;

inline bool IsNull(const Object& o) { return std::holds_alternative<std::monostate>(o); }
bool IsStreamKind(const Object& o);
// The stream part of any of the three stream kinds, else null.
StreamDict* AsStream(const Object& o);
// The dictionary of a Dict or of any stream kind, else null.
DictPtr AsDict(const Object& o);
ArrayPtr AsArray(const Object& o);

// The bytes written into a file, and the readable text.
std::string PDFString(const Object& o);
std::string String(const Object& o);
// The name of a value's kind, as error texts print it.
std::string TypeName(const Object& o);

// "%.2f" with the C library's rounding (nearest, ties to even on the exact binary value).
std::string FormatFloat(double v);

// PDF date text of a time with its offset east of UTC: D:YYYYMMDDHHmmSS+HH'mm'.
std::string DateString(std::chrono::system_clock::time_point t, int offset_seconds);
// The same in the machine's local zone.
std::string DateString(std::chrono::system_clock::time_point t);

// Resolves the escapes of a literal string's held text. Octal codes have exactly three digits.
Result<std::string> Unescape(std::string_view held);
// The inverse used for values we hold as literal strings: every byte that needs it escaped.
std::string EscapeLiteral(std::string_view bytes);

// PDF versions 1.0 to 1.7 as 0 to 7.
using Version = int;
Result<Version> PDFVersion(std::string_view text);
std::string VersionString(Version v);

class Dict {
 public:
  using Map = std::map<std::string, Object>;  // std::string orders keys as unsigned bytes

  // Stores only when the key is absent; a null value is stored as a null entry.
  bool Insert(const std::string& key, Object value);
  void InsertName(const std::string& key, std::string name);
  // Replaces; a null value changes nothing.
  void Update(const std::string& key, Object value);
  void Delete(const std::string& key) { entries_.erase(key); }

  // The value (null for a null entry), or nothing for a missing key.
  std::optional<Object> Find(const std::string& key) const;
  Object* FindPtr(const std::string& key);

  std::optional<bool> BooleanEntry(const std::string& key) const;
  std::optional<std::string> NameEntry(const std::string& key) const;
  std::optional<int64_t> IntEntry(const std::string& key) const;
  std::optional<int64_t> Int64Entry(const std::string& key) const { return IntEntry(key); }
  std::optional<IndirectRef> IndirectRefEntry(const std::string& key) const;
  DictPtr DictEntry(const std::string& key) const;
  ArrayPtr ArrayEntry(const std::string& key) const;
  std::optional<StringLiteral> StringLiteralEntry(const std::string& key) const;
  std::optional<HexLiteral> HexLiteralEntry(const std::string& key) const;

  std::optional<std::string> Type() const { return NameEntry("Type"); }
  std::optional<int64_t> Size() const { return IntEntry("Size"); }
  std::optional<int64_t> Prev() const { return Int64Entry("Prev"); }
  std::optional<int64_t> N() const { return IntEntry("N"); }
  std::optional<int64_t> First() const { return IntEntry("First"); }
  ArrayPtr W() const { return ArrayEntry("W"); }
  ArrayPtr Index() const { return ArrayEntry("Index"); }

  // (direct length, object number of an indirect one).
  std::pair<std::optional<int64_t>, std::optional<int64_t>> Length() const;
  bool IsObjStm() const;
  bool IsLinearizationParmDict() const;
  // Bytes of a literal or hexadecimal string entry; nothing (and no error) for other kinds.
  Result<std::optional<std::string>> StringEntryBytes(const std::string& key) const;

  std::string PDFString() const;
  std::string String(int depth = 1) const;

  size_t Len() const { return entries_.size(); }
  const Map& Entries() const { return entries_; }
  Map& Entries() { return entries_; }

 private:
  Map entries_;
};

class Array {
 public:
  Array() = default;
  explicit Array(std::vector<Object> elems) : elems_(std::move(elems)) {}
  std::vector<Object>& Elements() { return elems_; }
  const std::vector<Object>& Elements() const { return elems_; }
  size_t Len() const { return elems_.size(); }
  const Object& operator[](size_t i) const { return elems_[i]; }
  void Append(Object o) { elems_.push_back(std::move(o)); }

  std::string PDFString() const;
  std::string String(int depth = 1) const;

 private:
  std::vector<Object> elems_;
};

ArrayPtr NewNameArray(std::initializer_list<std::string_view> names);
ArrayPtr NewNumberArray(std::initializer_list<double> values);
ArrayPtr NewIntegerArray(std::initializer_list<int64_t> values);
DictPtr NewDict();

struct PDFFilter {
  std::string Name;
  DictPtr DecodeParms;  // may be null
};

struct StreamDict {
  DictPtr dict = NewDict();
  int64_t StreamOffset = 0;
  std::optional<int64_t> StreamLength;
  std::optional<int64_t> StreamLengthObjNr;
  std::vector<PDFFilter> FilterPipeline;  // empty: no filters
  // Encoded bytes; absent until loaded. A stream read from a file keeps only its position and length
  // until a caller asks for its bytes (Context::StreamRaw), so memory follows the table, not the data.
  std::optional<std::string> Raw;
  std::optional<std::string> Content;  // decoded bytes, where decoded
  bool IsPageContent = false;

  // Where a stream read from a file came from, while its Raw is not loaded yet.
  bool RawPending = false;
  bool DecryptPending = false;  // Raw must be decrypted with the object's key when loaded
  int64_t ObjNr = 0;
  int64_t GenNr = 0;

  virtual ~StreamDict() = default;
};

// The error of an index an object stream does not have.
Error ObjectNotAvailable(int64_t index);

struct ObjectStreamDict : StreamDict {
  std::string Prolog;
  int64_t ObjCount = 0;
  int64_t FirstObjOffset = 0;
  ArrayPtr ObjArray;  // null until parsed
  Result<Object> IndexedObject(int64_t index) const;
};

struct XRefStreamDict : StreamDict {
  int64_t Size = 0;
  // The numbers the entries are for; the reader empties it (and lets go of the data, which stays in the
  // file) once the entries are in the table.
  std::vector<int64_t> Objects;
  std::array<int64_t, 3> W{};
  std::optional<int64_t> PreviousOffset;
};

}  // namespace marlune

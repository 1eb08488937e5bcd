#pragma once
// The one ASN.1 TLV core of the suite. Every decoded element keeps its full original encoding, so a
// record family built on top can write untouched parts back byte for byte.
//
// Errors come in two kinds, as callers branch on them:
//  - syntax errors ("asn1: syntax error: ..."): the bytes are not a valid encoding (truncated,
//    over-long, non-minimal, nested too deep, trailing data);
//  - structure errors ("asn1: structure error: ..."): a valid element that is not what the record
//    expects at that place (wrong tag, wrong type).
// The readers never look outside the bytes they were given.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace common::asn1 {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

inline ByteView View(std::string_view s) {
  return ByteView(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}
inline Bytes ToBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Error kinds (common::Error::Kind()).
enum ErrorKind : int { kSyntaxError = 0x41530001, kStructureError = 0x41530002 };

Error SyntaxError(std::string_view msg);     // "asn1: syntax error: <msg>"
Error StructureError(std::string_view msg);  // "asn1: structure error: <msg>"
bool IsSyntaxError(const Error& e);          // looks at the whole chain
bool IsStructureError(const Error& e);

enum class Class : uint8_t { kUniversal = 0, kApplication = 1, kContext = 2, kPrivate = 3 };

namespace tag {
constexpr uint32_t kEoc = 0, kBoolean = 1, kInteger = 2, kBitString = 3, kOctetString = 4, kNull = 5, kOid = 6,
                   kEnumerated = 10, kUtf8String = 12, kSequence = 16, kSet = 17, kNumericString = 18,
                   kPrintableString = 19, kT61String = 20, kIa5String = 22, kUtcTime = 23,
                   kGeneralizedTime = 24, kVisibleString = 26, kUniversalString = 28, kBmpString = 30;
}  // namespace tag

// Deepest nesting the readers accept (each Reader over an element's content is one level).
constexpr int kMaxDepth = 64;

enum class Rules { kDer, kBer };

// One element kept undecoded.
struct RawElement {
  Class cls = Class::kUniversal;
  uint32_t tag = 0;
  bool constructed = false;
  Bytes content;  // content octets (for a BER indefinite-length element: without the end-of-contents)
  Bytes full;     // full original encoding, header included; empty for an element built in memory

  // The element as it is written: `full` when it came from decoding, else header + content
  // with a definite DER length.
  Bytes Encode() const;
  bool Is(Class c, uint32_t t) const { return cls == c && tag == t; }
  bool IsUniversal(uint32_t t) const { return Is(Class::kUniversal, t); }
  bool Empty() const { return content.empty() && full.empty() && tag == 0 && cls == Class::kUniversal; }
  // Element built in memory from its parts.
  static RawElement Make(Class c, uint32_t t, bool constructed, Bytes content);
  // A fresh view of the same element without its original encoding (re-encoded from the parts).
  RawElement Rebuilt() const { return Make(cls, tag, constructed, content); }
  // "{Class:0 Tag:16 IsCompound:true Bytes:... FullBytes:...}" (hexadecimal), for error logs.
  std::string Describe() const;
};

// Decodes one element at the front of `in`; `*consumed` gets its encoded size.
// DER: definite, minimal lengths; BER also takes indefinite lengths (constructed only)
// and non-minimal length forms.
Result<RawElement> ParseElement(ByteView in, size_t* consumed, Rules rules = Rules::kDer, int depth = 0);
// Exactly one element and nothing after it ("trailing data" otherwise).
Result<RawElement> ParseOne(ByteView in, Rules rules = Rules::kDer);

// An object identifier as its arcs.
class Oid {
 public:
  Oid() = default;
  Oid(std::initializer_list<uint64_t> arcs) : arcs_(arcs) {}
  explicit Oid(std::vector<uint64_t> arcs) : arcs_(std::move(arcs)) {}
  // "1.2.840.113549.1.7.2"; an invalid text gives an empty Oid (use Parse for a checked form).
  explicit Oid(std::string_view dotted);
  static Result<Oid> Parse(std::string_view dotted);
  static Result<Oid> FromContent(ByteView content);  // DER content octets

  const std::vector<uint64_t>& Arcs() const { return arcs_; }
  bool Empty() const { return arcs_.empty(); }
  std::string ToString() const;  // dotted decimal
  Bytes Content() const;         // DER content octets
  Bytes Encode() const;          // full element
  bool operator==(const Oid&) const = default;
  auto operator<=>(const Oid&) const = default;

 private:
  std::vector<uint64_t> arcs_;
};

// INTEGER of any size, kept as its two's-complement content octets (minimal, as DER writes it).
class BigInt {
 public:
  BigInt() : bytes_{0} {}
  static BigInt FromInt64(int64_t v);
  // From unsigned big-endian magnitude (e.g. a serial number from OpenSSL).
  static BigInt FromUnsigned(ByteView magnitude);
  static Result<BigInt> FromContent(ByteView content);  // checks the DER minimal form
  const Bytes& Content() const { return bytes_; }
  Bytes Encode() const;
  bool Negative() const { return !bytes_.empty() && (bytes_[0] & 0x80); }
  std::optional<int64_t> ToInt64() const;
  std::string ToHex() const;  // lower-case hexadecimal of the content octets
  bool operator==(const BigInt&) const = default;

 private:
  Bytes bytes_;
};

// A checked reader over a run of elements (the content of a constructed element, or a whole input).
class Reader {
 public:
  explicit Reader(ByteView data, Rules rules = Rules::kDer, int depth = 0)
      : data_(data), rules_(rules), depth_(depth) {}

  bool Empty() const { return pos_ >= data_.size(); }
  size_t Offset() const { return pos_; }
  ByteView Rest() const { return data_.subspan(pos_); }
  int Depth() const { return depth_; }
  Rules GetRules() const { return rules_; }

  // Next element, whatever it is.
  Result<RawElement> Next();
  // Next element, which must have this class and tag (structure error otherwise).
  Result<RawElement> Expect(Class c, uint32_t t);
  Result<RawElement> ExpectUniversal(uint32_t t) { return Expect(Class::kUniversal, t); }
  // True when the next element has this class and tag (false at the end or on bad bytes).
  bool PeekIs(Class c, uint32_t t) const;
  // The next element when it has this class and tag, else nothing (and nothing consumed).
  Result<std::optional<RawElement>> Optional(Class c, uint32_t t);

  // A reader over the content of constructed `e`, one level deeper (structure error for a primitive one,
  // syntax error past kMaxDepth).
  Result<Reader> Enter(const RawElement& e) const;
  // Expect(universal SEQUENCE) + Enter.
  Result<Reader> EnterSequence();
  Result<Reader> EnterSet();

  // Typed readers of universal elements.
  Result<Oid> ReadOid();
  Result<BigInt> ReadInteger();
  Result<int64_t> ReadSmallInt();  // INTEGER that fits in 64 bits
  Result<bool> ReadBoolean();
  Result<Bytes> ReadOctetString();
  Status ReadNull();

  // Fails with "trailing data" (syntax) unless the reader is at its end.
  Status ExpectEnd(std::string_view what = "trailing data") const;

 private:
  ByteView data_;
  size_t pos_ = 0;
  Rules rules_;
  int depth_;
};

// An Attribute: SEQUENCE { type OID, values SET }, with a reader over the values.
struct Attribute {
  Oid type;
  Reader values;
};
// The next Attribute of a SET OF Attribute.
Result<Attribute> ReadAttribute(Reader& attrs);

// Typed decoders of one element.
Result<Oid> DecodeOid(const RawElement& e);
Result<BigInt> DecodeInteger(const RawElement& e);
Result<Bytes> DecodeOctetString(const RawElement& e);
// Any string type: UTF8, Printable, IA5, Numeric, Visible, T61 (as Latin-1), BMP (UTF-16BE),
// Universal (UTF-32BE); the result is UTF-8.
Result<std::string> DecodeString(const RawElement& e);
// UTCTime or GeneralizedTime, as UTC.
Result<std::chrono::sys_seconds> DecodeTime(const RawElement& e);

// Writers: definite-length DER.
void AppendHeader(Bytes& out, Class c, bool constructed, uint32_t t, size_t length);
Bytes Tlv(Class c, bool constructed, uint32_t t, ByteView content);
Bytes Sequence(ByteView content);
Bytes Set(ByteView content);
Bytes Explicit(uint32_t n, ByteView encoded_element);  // [n] constructed wrapper
Bytes OctetString(ByteView octets);
Bytes Integer(int64_t v);
Bytes Null();
Bytes Utf8String(std::string_view s);
Bytes Ia5String(std::string_view s);
Bytes BmpString(std::string_view utf8);  // UTF-8 in, UTF-16BE on the wire
Bytes UtcTime(std::chrono::sys_seconds t);
Bytes GeneralizedTime(std::chrono::sys_seconds t);

// Concatenation helper for building contents.
inline void Append(Bytes& out, ByteView more) { out.insert(out.end(), more.begin(), more.end()); }
template <typename... Parts>
Bytes Concat(const Parts&... parts) {
  Bytes out;
  (Append(out, ByteView(parts)), ...);
  return out;
}

// BER entry point: re-encodes BER (indefinite lengths, long-form lengths, constructed strings) with
// definite minimal lengths and primitive strings. Element order is kept (sets are not re-sorted), so
// DER input comes back unchanged. The first element is converted; bytes after it are appended as they
// are, for the caller's own trailing-data rule.
Result<Bytes> BerToDer(ByteView in);

// Lower-case hexadecimal.
std::string Hex(ByteView b);

}  // namespace common::asn1

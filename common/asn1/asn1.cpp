/*
 * Reads and writes ASN.1 elements in BER and DER. On the way in, ParseHeader finds where an
 * element ends, Reader steps through siblings with it, and the typed decoders turn the copied
 * content into values. Entering an element gives a new Reader one level deeper, up to kMaxDepth.
 * On the way out, content is built first and Tlv then puts the header before it, because the
 * length has to be known. BerToDer joins the two sides: the typed decoders refuse strings split
 * into segments, so such input has to be converted first.
 */
#include "common/asn1/asn1.h"
#include "common/hex.h"
#include "common/strings.h"

#include <algorithm>
#include <charconv>
#include <limits>

namespace common::asn1 {

Error SyntaxError(std::string_view msg) {
  return Error("asn1: syntax error: " + std::string(msg)).WithKind(kSyntaxError);
}

Error StructureError(std::string_view msg) {
  return Error("asn1: structure error: " + std::string(msg)).WithKind(kStructureError);
}

namespace {

// Follows the causes as well, so an error that was wrapped with more context still counts as the
// kind it began as.
bool ChainHasKind(const Error& e, int kind) {
  for (const Error* p = &e; p != nullptr; p = p->Cause())
    if (p->Kind() == kind) return true;
  return false;
}

std::unexpected<Error> Syntax(std::string_view msg) { return std::unexpected(SyntaxError(msg)); }
std::unexpected<Error> Structure(std::string_view msg) { return std::unexpected(StructureError(msg)); }

// Lengths count from the first octet given to ParseHeader. After a successful parse total_len fits
// inside that input, so callers take subspans without checking again.
struct Header {
  Class cls = Class::kUniversal;
  uint32_t tag = 0;
  bool constructed = false;
  bool indefinite = false;
  size_t header_len = 0;
  size_t content_len = 0;  // for indefinite: up to the end-of-contents, excluded
  size_t total_len = 0;    // header + content (+ end-of-contents)
};

// Measures the element at the front of `in` without copying it. For a definite length the content
// is only checked to fit; errors inside it appear when someone reads it. An indefinite length has
// to be walked child by child to find the end, which is why this function recurses.
Result<Header> ParseHeader(ByteView in, Rules rules, int depth) {
  // Without the limit, a long run of 30 80 pairs would recurse once per pair until the stack ran
  // out.
  if (depth > kMaxDepth) return Syntax("nesting too deep");
  Header h;
  if (in.empty()) return Syntax("data truncated");
  size_t off = 0;
  uint8_t b0 = in[off++];
  // The first octet holds the class in two bits, the constructed flag in one and the tag in five:
  // a0 is class 2, constructed, tag 0.
  h.cls = static_cast<Class>(b0 >> 6);
  h.constructed = (b0 & 0x20) != 0;
  h.tag = b0 & 0x1f;
  // Five one-bits announce a tag in base-128 groups, highest first, with the top bit set on all
  // but the last: 9f 81 01 is tag 129.
  if (h.tag == 0x1f) {
    uint32_t t = 0;
    for (size_t i = 0;; ++i) {
      if (off >= in.size()) return Syntax("data truncated");
      uint8_t b = in[off++];
      if (i == 0 && b == 0x80) return Syntax("non-minimal tag");
      // Checked before the shift so that nothing is lost from the top; the largest tag that gets
      // through is 0x7fffffff.
      if (t > (std::numeric_limits<uint32_t>::max() >> 8)) return Syntax("base 128 integer too large");
      t = (t << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    // Tags below 31 fit in the first octet, so the long form is refused for them.
    if (t < 0x1f) return Syntax("non-minimal tag");
    h.tag = t;
  }
  // X.690 8.9/8.11: a SEQUENCE or SET is always constructed.
  if (h.cls == Class::kUniversal && (h.tag == tag::kSequence || h.tag == tag::kSet) && !h.constructed)
    return Syntax("primitive SEQUENCE or SET");
  if (off >= in.size()) return Syntax("data truncated");
  uint8_t lb = in[off++];
  if (lb < 0x80) {
    h.content_len = lb;
  } else if (lb == 0x80) {
    if (rules == Rules::kDer) return Syntax("indefinite length found (not DER)");
    if (!h.constructed) return Syntax("indefinite length on a primitive element");
    h.indefinite = true;
  } else {
    // Long form: the low seven bits say how many length octets follow, so 82 01 00 means 256. The
    // bounds check comes before the first of them is read.
    size_t n = lb & 0x7f;
    if (off + n > in.size()) return Syntax("data truncated");
    if (rules == Rules::kDer && in[off] == 0) return Syntax("superfluous leading zeros in length");
    size_t len = 0;
    for (size_t i = 0; i < n; ++i) {
      // BER permits leading zeros, so the count of octets alone does not show an overflow; the
      // value is tested before each shift instead.
      if (len > (std::numeric_limits<size_t>::max() >> 8)) return Syntax("length too large");
      len = (len << 8) | in[off + i];
    }
    off += n;
    if (rules == Rules::kDer && len < 0x80) return Syntax("non-minimal length");
    h.content_len = len;
  }
  h.header_len = off;
  if (!h.indefinite) {
    // Compared by subtraction because off + content_len could wrap around for a huge claimed
    // length, while off is already known to be within the input.
    if (h.content_len > in.size() - off) return Syntax("data truncated");
    h.total_len = off + h.content_len;
    return h;
  }
  // Indefinite length: walk the children up to the end-of-contents octets.
  size_t pos = off;
  for (;;) {
    // This test has to precede the parse, since 00 00 would otherwise pass as an empty element. If
    // the input ends without the marker, parsing the empty rest reports truncation.
    if (in.size() - pos >= 2 && in[pos] == 0 && in[pos + 1] == 0) break;
    auto child = ParseHeader(in.subspan(pos), rules, depth + 1);
    if (!child) return std::unexpected(child.error());
    pos += child->total_len;
  }
  // For 30 80 05 00 00 00 the walk stops at 4: content_len is 2 and total_len is 6.
  h.content_len = pos - off;
  h.total_len = pos + 2;
  return h;
}

// Copies the octets, so the element does not depend on the input afterwards. `h` must come from
// parsing this same `in`. For an indefinite length, full includes the end-of-contents octets and
// content does not.
RawElement FromHeader(ByteView in, const Header& h) {
  RawElement e;
  e.cls = h.cls;
  e.tag = h.tag;
  e.constructed = h.constructed;
  auto content = in.subspan(h.header_len, h.content_len);
  e.content.assign(content.begin(), content.end());
  e.full.assign(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(h.total_len));
  return e;
}

std::string TagText(Class c, uint32_t t) { return fmt::format("class {} tag {}", static_cast<int>(c), t); }

// Also refuses the constructed form, which BER allows for strings; BerToDer turns those into
// primitive ones.
Status CheckTag(const RawElement& e, uint32_t t, const char* type_name) {
  if (!e.IsUniversal(t))
    return Structure(fmt::format("tags don't match ({} expected for {}, got {})", TagText(Class::kUniversal, t),
                                 type_name, TagText(e.cls, e.tag)));
  if (e.constructed) return Structure(fmt::format("constructed {} not allowed here", type_name));
  return {};
}

// Decodes UTF-8 leniently (bad sequences become U+FFFD).
std::vector<uint32_t> Utf8CodePoints(std::string_view s) {
  std::vector<uint32_t> out;
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<uint8_t>(s[i]);
    // n is the number of continuation octets the lead octet promises, or -1 if it cannot start a
    // character.
    int n = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    if (n < 0 || i + static_cast<size_t>(n) >= s.size()) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    uint32_t cp = n == 0 ? c : n == 1 ? (c & 0x1f) : n == 2 ? (c & 0x0f) : (c & 0x07);
    bool ok = true;
    for (int k = 1; k <= n; ++k) {
      auto cc = static_cast<uint8_t>(s[i + static_cast<size_t>(k)]);
      if ((cc & 0xc0) != 0x80) { ok = false; break; }
      cp = (cp << 6) | (cc & 0x3f);
    }
    // Only the lead octet is given up, so the characters after a broken sequence survive: e2 41 42
    // gives U+FFFD, A, B.
    if (!ok) {
      out.push_back(0xfffd);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += static_cast<size_t>(n) + 1;
  }
  return out;
}

// Reads exactly n decimal digits at pos. On failure *v keeps its value, which DecodeTime relies on
// when the seconds are absent.
bool Digits(std::string_view s, size_t pos, size_t n, int* v) {
  if (pos + n > s.size()) return false;
  int r = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    r = r * 10 + (s[i] - '0');
  }
  *v = r;
  return true;
}

}  // namespace

bool IsSyntaxError(const Error& e) { return ChainHasKind(e, kSyntaxError); }
bool IsStructureError(const Error& e) { return ChainHasKind(e, kStructureError); }

std::string Hex(ByteView b) { return HexLower(b); }

// ---- RawElement ----

RawElement RawElement::Make(Class c, uint32_t t, bool constructed, Bytes content) {
  // full stays empty, which tells Encode to build the element from its fields.
  RawElement e;
  e.cls = c;
  e.tag = t;
  e.constructed = constructed;
  e.content = std::move(content);
  return e;
}

Bytes RawElement::Encode() const {
  // A parsed element goes back out exactly as it was read, BER forms included. Changing content or
  // tag after a parse therefore has no effect on the result while full is set.
  if (!full.empty()) return full;
  return Tlv(cls, constructed, tag, content);
}

std::string RawElement::Describe() const {
  return fmt::format("{{Class:{} Tag:{} IsCompound:{} Bytes:{} FullBytes:{}}}", static_cast<int>(cls), tag,
                     constructed, Hex(content), Hex(full));
}

// Octets after the element are allowed; *consumed tells where they begin and is written only on
// success.
Result<RawElement> ParseElement(ByteView in, size_t* consumed, Rules rules, int depth) {
  auto h = ParseHeader(in, rules, depth);
  if (!h) return std::unexpected(h.error());
  if (consumed) *consumed = h->total_len;
  return FromHeader(in, *h);
}

// For input that must be one element and nothing more.
Result<RawElement> ParseOne(ByteView in, Rules rules) {
  size_t n = 0;
  auto e = ParseElement(in, &n, rules);
  if (!e) return e;
  if (n != in.size()) return Syntax("trailing data");
  return e;
}

// ---- Oid ----

Oid::Oid(std::string_view dotted) {
  // A malformed text raises no error here and leaves arcs_ untouched; Parse is the way to learn
  // about it.
  auto r = Parse(dotted);
  if (r) arcs_ = r->arcs_;
}

Result<Oid> Oid::Parse(std::string_view dotted) {
  std::vector<uint64_t> arcs;
  size_t pos = 0;
  // The bound includes the end of the text, so "1.2." yields a last empty part and is refused, as
  // is an empty text.
  while (pos <= dotted.size()) {
    size_t dot = dotted.find('.', pos);
    if (dot == std::string_view::npos) dot = dotted.size();
    std::string_view part = dotted.substr(pos, dot - pos);
    uint64_t v = 0;
    auto [p, ec] = std::from_chars(part.data(), part.data() + part.size(), v);
    if (part.empty() || ec != std::errc() || p != part.data() + part.size())
      return Failf("invalid object identifier {:?}", std::string(dotted));
    arcs.push_back(v);
    pos = dot + 1;
  }
  // The first two arcs are encoded as one number, first * 40 + second. That can be undone only if
  // the second stays below 40 under roots 0 and 1, and the last test keeps the sum within 64 bits.
  if (arcs.size() < 2 || arcs[0] > 2 || (arcs[0] < 2 && arcs[1] >= 40) ||
      arcs[1] > std::numeric_limits<uint64_t>::max() - 80)
    return Failf("invalid object identifier {:?}", std::string(dotted));
  return Oid(std::move(arcs));
}

Result<Oid> Oid::FromContent(ByteView content) {
  if (content.empty()) return Syntax("zero length OBJECT IDENTIFIER");
  std::vector<uint64_t> arcs;
  size_t i = 0;
  while (i < content.size()) {
    uint64_t v = 0;
    bool first = true;
    for (;;) {
      if (i >= content.size()) return Syntax("truncated base 128 integer");
      uint8_t b = content[i++];
      // A leading 80 adds only zero bits, so accepting it would give one identifier several
      // encodings.
      if (first && b == 0x80) return Syntax("invalid object identifier");
      first = false;
      if (v > (std::numeric_limits<uint64_t>::max() >> 7)) return Syntax("base 128 integer too large");
      v = (v << 7) | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    // Splits the combined first number: 42 is 1.2 and 85 is 2.5. From 80 upwards it belongs to
    // root 2, whose second arc may exceed 39.
    if (arcs.empty()) {
      if (v < 40) {
        arcs.push_back(0);
        arcs.push_back(v);
      } else if (v < 80) {
        arcs.push_back(1);
        arcs.push_back(v - 40);
      } else {
        arcs.push_back(2);
        arcs.push_back(v - 80);
      }
    } else {
      arcs.push_back(v);
    }
  }
  return Oid(std::move(arcs));
}

std::string Oid::ToString() const {
  std::string s;
  for (size_t i = 0; i < arcs_.size(); ++i) {
    if (i) s += '.';
    s += std::to_string(arcs_[i]);
  }
  return s;
}

Bytes Oid::Content() const {
  Bytes out;
  // Without two arcs there is no first number to form; the empty content is one that FromContent
  // refuses.
  if (arcs_.size() < 2) return out;
  auto put = [&](uint64_t v) {
    uint8_t tmp[10];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(v & 0x7f);
      v >>= 7;
    } while (v);
    // The groups were collected lowest first, so they are written backwards with the top bit on
    // all but the last: 840 becomes 86 48. Ten groups are enough for 64 bits.
    for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(tmp[k] | (k ? 0x80 : 0)));
  };
  put(arcs_[0] * 40 + arcs_[1]);
  for (size_t i = 2; i < arcs_.size(); ++i) put(arcs_[i]);
  return out;
}

Bytes Oid::Encode() const { return Tlv(Class::kUniversal, false, tag::kOid, Content()); }

// ---- BigInt ----

BigInt BigInt::FromInt64(int64_t v) {
  BigInt b;
  b.bytes_.clear();
  for (int i = 7; i >= 0; --i) b.bytes_.push_back(static_cast<uint8_t>(static_cast<uint64_t>(v) >> (i * 8)));
  // Strip redundant leading octets.
  size_t k = 0;
  // An octet is redundant when it only repeats the sign bit of the next one. So 127 becomes 7f,
  // 128 keeps its zero as 00 80, and -1 becomes ff; one octet is always left.
  while (k + 1 < b.bytes_.size() && ((b.bytes_[k] == 0 && !(b.bytes_[k + 1] & 0x80)) ||
                                     (b.bytes_[k] == 0xff && (b.bytes_[k + 1] & 0x80))))
    ++k;
  b.bytes_.erase(b.bytes_.begin(), b.bytes_.begin() + static_cast<std::ptrdiff_t>(k));
  return b;
}

// Takes a big-endian magnitude. Leading zeros are dropped, and an empty or all-zero input becomes
// the single octet 00.
BigInt BigInt::FromUnsigned(ByteView magnitude) {
  size_t k = 0;
  while (k < magnitude.size() && magnitude[k] == 0) ++k;
  BigInt b;
  b.bytes_.clear();
  if (k == magnitude.size()) {
    b.bytes_.push_back(0);
    return b;
  }
  // A set top bit would read as a negative number, so a zero octet goes in front: 80 is stored as
  // 00 80.
  if (magnitude[k] & 0x80) b.bytes_.push_back(0);
  b.bytes_.insert(b.bytes_.end(), magnitude.begin() + static_cast<std::ptrdiff_t>(k), magnitude.end());
  return b;
}

Result<BigInt> BigInt::FromContent(ByteView c) {
  if (c.empty()) return Syntax("empty integer");
  // The same redundancy test as in FromInt64; it applies under BER rules too.
  if (c.size() > 1 && ((c[0] == 0 && !(c[1] & 0x80)) || (c[0] == 0xff && (c[1] & 0x80))))
    return Syntax("integer not minimally-encoded");
  BigInt b;
  b.bytes_.assign(c.begin(), c.end());
  return b;
}

Bytes BigInt::Encode() const { return Tlv(Class::kUniversal, false, tag::kInteger, bytes_); }

std::optional<int64_t> BigInt::ToInt64() const {
  if (bytes_.empty() || bytes_.size() > 8) return std::nullopt;
  // Starting from all ones extends the sign of a short negative number: ff 7f gives -129. Values
  // longer than 8 octets were turned away above.
  uint64_t v = Negative() ? ~uint64_t{0} : 0;
  for (uint8_t b : bytes_) v = (v << 8) | b;
  return static_cast<int64_t>(v);
}

std::string BigInt::ToHex() const { return Hex(bytes_); }

// ---- Reader ----

Result<RawElement> Reader::Next() {
  auto h = ParseHeader(Rest(), rules_, depth_);
  if (!h) return std::unexpected(h.error());
  RawElement e = FromHeader(Rest(), *h);
  pos_ += h->total_len;
  return e;
}

// Takes the next element only if class and tag match. The position moves after the match, so on a
// mismatch the caller can try another type at the same place.
Result<RawElement> Reader::Expect(Class c, uint32_t t) {
  if (Empty()) return Syntax("sequence truncated");
  auto h = ParseHeader(Rest(), rules_, depth_);
  if (!h) return std::unexpected(h.error());
  if (h->cls != c || h->tag != t)
    return Structure(fmt::format("tags don't match ({} expected, got {})", TagText(c, t), TagText(h->cls, h->tag)));
  RawElement e = FromHeader(Rest(), *h);
  pos_ += h->total_len;
  return e;
}

// A malformed element also answers false, so Optional reports it as absent and its error comes up
// at the next read.
bool Reader::PeekIs(Class c, uint32_t t) const {
  if (Empty()) return false;
  auto h = ParseHeader(Rest(), rules_, depth_);
  return h && h->cls == c && h->tag == t;
}

Result<std::optional<RawElement>> Reader::Optional(Class c, uint32_t t) {
  if (!PeekIs(c, t)) return std::optional<RawElement>{};
  auto e = Next();
  if (!e) return std::unexpected(e.error());
  return std::optional<RawElement>(std::move(*e));
}

Result<Reader> Reader::Enter(const RawElement& e) const {
  // A primitive element's content was never checked as elements; a writer would put it back constructed.
  if (!e.constructed) return Structure(fmt::format("primitive {} has no elements", TagText(e.cls, e.tag)));
  if (depth_ + 1 > kMaxDepth) return Syntax("nesting too deep");
  return Reader(e.content, rules_, depth_ + 1);
}

namespace {
// Opens the SEQUENCE or SET at pos as a view on the parent's data, without the copy that Expect
// makes. It does not move `r`; that is left to the caller.
Result<Reader> EnterTagged(Reader& r, ByteView data, size_t pos, Rules rules, int depth, uint32_t t) {
  if (r.Empty()) return Syntax("sequence truncated");
  auto h = ParseHeader(data.subspan(pos), rules, depth);
  if (!h) return std::unexpected(h.error());
  if (h->cls != Class::kUniversal || h->tag != t)
    return Structure(fmt::format("tags don't match ({} expected, got {})", TagText(Class::kUniversal, t),
                                 TagText(h->cls, h->tag)));
  if (!h->constructed) return Structure("primitive SEQUENCE or SET");
  if (depth + 1 > kMaxDepth) return Syntax("nesting too deep");
  return Reader(data.subspan(pos + h->header_len, h->content_len), rules, depth + 1);
}
}  // namespace

Result<Reader> Reader::EnterSequence() {
  auto r = EnterTagged(*this, data_, pos_, rules_, depth_, tag::kSequence);
  if (!r) return r;
  // Steps over the whole element, whether or not the caller reads all of the inner reader. The
  // header has just parsed, so this second parse succeeds.
  pos_ += ParseHeader(Rest(), rules_, depth_)->total_len;
  return r;
}

Result<Reader> Reader::EnterSet() {
  auto r = EnterTagged(*this, data_, pos_, rules_, depth_, tag::kSet);
  if (!r) return r;
  pos_ += ParseHeader(Rest(), rules_, depth_)->total_len;
  return r;
}

// Reads the type and hands back the value set as a reader, still undecoded. `attrs` has already
// moved past the attribute if the type or the set turns out to be wrong.
Result<Attribute> ReadAttribute(Reader& attrs) {
  auto at = attrs.EnterSequence();
  if (!at) return std::unexpected(at.error());
  auto type = at->ReadOid();
  if (!type) return std::unexpected(type.error());
  auto values = at->EnterSet();
  if (!values) return std::unexpected(values.error());
  return Attribute{std::move(*type), *values};
}

Result<Oid> Reader::ReadOid() {
  auto e = Expect(Class::kUniversal, tag::kOid);
  if (!e) return std::unexpected(e.error());
  return DecodeOid(*e);
}

Result<BigInt> Reader::ReadInteger() {
  auto e = Expect(Class::kUniversal, tag::kInteger);
  if (!e) return std::unexpected(e.error());
  return DecodeInteger(*e);
}

Result<int64_t> Reader::ReadSmallInt() {
  auto b = ReadInteger();
  if (!b) return std::unexpected(b.error());
  auto v = b->ToInt64();
  if (!v) return Structure("integer too large");
  return *v;
}

Result<bool> Reader::ReadBoolean() {
  auto e = Expect(Class::kUniversal, tag::kBoolean);
  if (!e) return std::unexpected(e.error());
  if (e->constructed || e->content.size() != 1) return Syntax("invalid boolean");
  // Only 00 and ff are accepted, under BER rules as well.
  if (e->content[0] != 0 && e->content[0] != 0xff) return Syntax("invalid boolean");
  return e->content[0] != 0;
}

Result<Bytes> Reader::ReadOctetString() {
  auto e = Expect(Class::kUniversal, tag::kOctetString);
  if (!e) return std::unexpected(e.error());
  return DecodeOctetString(*e);
}

Status Reader::ReadNull() {
  auto e = Expect(Class::kUniversal, tag::kNull);
  if (!e) return std::unexpected(e.error());
  if (e->constructed || !e->content.empty()) return Syntax("invalid NULL");
  return {};
}

// `what` becomes the whole message of the error, not just a name put into it.
Status Reader::ExpectEnd(std::string_view what) const {
  if (!Empty()) return Syntax(what);
  return {};
}

// ---- typed decoders ----

Result<Oid> DecodeOid(const RawElement& e) {
  if (auto s = CheckTag(e, tag::kOid, "OBJECT IDENTIFIER"); !s) return std::unexpected(s.error());
  return Oid::FromContent(e.content);
}

Result<BigInt> DecodeInteger(const RawElement& e) {
  if (auto s = CheckTag(e, tag::kInteger, "INTEGER"); !s) return std::unexpected(s.error());
  return BigInt::FromContent(e.content);
}

Result<Bytes> DecodeOctetString(const RawElement& e) {
  if (auto s = CheckTag(e, tag::kOctetString, "OCTET STRING"); !s) return std::unexpected(s.error());
  return e.content;
}

// Gives UTF-8 whatever the string type. The types that share the first return are passed on octet
// for octet.
Result<std::string> DecodeString(const RawElement& e) {
  if (e.cls != Class::kUniversal)
    return Structure(fmt::format("tags don't match (string expected, got {})", TagText(e.cls, e.tag)));
  if (e.constructed) return Structure("constructed string not allowed here");
  const Bytes& c = e.content;
  std::string out;
  switch (e.tag) {
    case tag::kUtf8String:
    case tag::kPrintableString:
    case tag::kNumericString:
    case tag::kVisibleString:
      return std::string(c.begin(), c.end());
    case tag::kIa5String:
      for (uint8_t b : c)
        if (b >= 0x80) return Syntax("IA5String contains invalid character");
      return std::string(c.begin(), c.end());
    case tag::kT61String:
      // Each octet is taken as the code point of the same number, as in Latin-1: e9 becomes
      // U+00E9.
      for (uint8_t b : c) AppendUtf8(out, b);
      return out;
    case tag::kBmpString: {
      if (c.size() % 2) return Syntax("invalid BMPString");
      for (size_t i = 0; i < c.size(); i += 2) {
        uint32_t u = (uint32_t{c[i]} << 8) | c[i + 1];
        // Two units of a surrogate pair form one character: d83d de00 gives U+1F600. The extra
        // step of 2 skips the second unit; a unit without its partner goes to AppendUtf8 as it is.
        if (u >= 0xd800 && u <= 0xdbff && i + 3 < c.size()) {
          uint32_t lo = (uint32_t{c[i + 2]} << 8) | c[i + 3];
          if (lo >= 0xdc00 && lo <= 0xdfff) {
            AppendUtf8(out, 0x10000 + ((u - 0xd800) << 10) + (lo - 0xdc00));
            i += 2;
            continue;
          }
        }
        AppendUtf8(out, u);
      }
      return out;
    }
    case tag::kUniversalString: {
      if (c.size() % 4) return Syntax("invalid UniversalString");
      for (size_t i = 0; i < c.size(); i += 4)
        AppendUtf8(out, (uint32_t{c[i]} << 24) | (uint32_t{c[i + 1]} << 16) | (uint32_t{c[i + 2]} << 8) | c[i + 3]);
      return out;
    }
    default:
      return Structure(fmt::format("tags don't match (string expected, got {})", TagText(e.cls, e.tag)));
  }
}

// Returns UTC in whole seconds. The two types differ in the year's digits, in whether seconds may
// be missing and in whether a fraction may follow.
Result<std::chrono::sys_seconds> DecodeTime(const RawElement& e) {
  if (e.cls != Class::kUniversal || (e.tag != tag::kUtcTime && e.tag != tag::kGeneralizedTime))
    return Structure(fmt::format("tags don't match (time expected, got {})", TagText(e.cls, e.tag)));
  if (e.constructed) return Structure("constructed time not allowed here");
  std::string_view s(reinterpret_cast<const char*>(e.content.data()), e.content.size());
  int year = 0, mon = 0, day = 0, hh = 0, mm = 0, ss = 0;
  size_t pos = 0;
  bool utc = e.tag == tag::kUtcTime;
  if (utc) {
    if (!Digits(s, 0, 2, &year)) return Syntax("invalid UTCTime");
    // Two-digit years cover 1950 to 2049: 49 is 2049 and 50 is 1950.
    year += year < 50 ? 2000 : 1900;
    pos = 2;
  } else {
    if (!Digits(s, 0, 4, &year)) return Syntax("invalid GeneralizedTime");
    pos = 4;
  }
  const char* bad = utc ? "invalid UTCTime" : "invalid GeneralizedTime";
  if (!Digits(s, pos, 2, &mon) || !Digits(s, pos + 2, 2, &day) || !Digits(s, pos + 4, 2, &hh) ||
      !Digits(s, pos + 6, 2, &mm))
    return Syntax(bad);
  pos += 8;
  // UTCTime may leave the seconds out, and ss then stays 0. A single stray digit is not skipped:
  // it fails the zone test below.
  if (Digits(s, pos, 2, &ss)) {
    pos += 2;
  } else if (!utc) {
    return Syntax(bad);
  }
  // The fraction must have at least one digit, but its value is dropped.
  if (!utc && pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    ++pos;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') ++pos;
    if (pos == start) return Syntax(bad);
  }
  long offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh = 0, om = 0;
    if (!Digits(s, pos + 1, 2, &oh) || !Digits(s, pos + 3, 2, &om) || oh > 23 || om > 59) return Syntax(bad);
    // The offset is how far local time is ahead of UTC, so it is subtracted at the end: 12:00 with
    // +0200 is 10:00 UTC.
    offset = (s[pos] == '+' ? 1 : -1) * (oh * 3600L + om * 60L);
    pos += 5;
  } else {
    // A time with neither Z nor an offset is local to an unknown place and is refused.
    return Syntax(bad);
  }
  if (pos != s.size()) return Syntax(bad);
  using namespace std::chrono;
  year_month_day ymd{std::chrono::year(year), month(static_cast<unsigned>(mon)), std::chrono::day(static_cast<unsigned>(day))};
  // Second 60 is let through for leap seconds and carries over: 23:59:60 becomes midnight of the
  // next day. ok() catches dates such as 30 February.
  if (!ymd.ok() || hh > 23 || mm > 59 || ss > 60) return Syntax(bad);
  return sys_seconds(sys_days(ymd)) + hours(hh) + minutes(mm) + seconds(ss) - seconds(offset);
}

// ---- writers ----

void AppendHeader(Bytes& out, Class c, bool constructed, uint32_t t, size_t length) {
  // Uses the shortest form for both tag and length, as DER demands. The caller has to append
  // exactly `length` octets afterwards.
  uint8_t b0 = static_cast<uint8_t>((static_cast<uint8_t>(c) << 6) | (constructed ? 0x20 : 0));
  if (t < 0x1f) {
    out.push_back(static_cast<uint8_t>(b0 | t));
  } else {
    out.push_back(static_cast<uint8_t>(b0 | 0x1f));
    uint8_t tmp[5];
    int n = 0;
    do {
      tmp[n++] = static_cast<uint8_t>(t & 0x7f);
      t >>= 7;
    } while (t);
    for (int k = n - 1; k >= 0; --k) out.push_back(static_cast<uint8_t>(tmp[k] | (k ? 0x80 : 0)));
  }
  if (length < 0x80) {
    out.push_back(static_cast<uint8_t>(length));
  } else {
    uint8_t tmp[sizeof(size_t)];
    int n = 0;
    while (length) {
      tmp[n++] = static_cast<uint8_t>(length & 0xff);
      length >>= 8;
    }
    // The count of length octets comes first, then the length from its highest octet: 300 is
    // written 82 01 2c.
    out.push_back(static_cast<uint8_t>(0x80 | n));
    for (int k = n - 1; k >= 0; --k) out.push_back(tmp[k]);
  }
}

Bytes Tlv(Class c, bool constructed, uint32_t t, ByteView content) {
  Bytes out;
  out.reserve(content.size() + 8);
  AppendHeader(out, c, constructed, t, content.size());
  Append(out, content);
  return out;
}

Bytes Sequence(ByteView content) { return Tlv(Class::kUniversal, true, tag::kSequence, content); }
// Members are written in the order given; where DER wants them sorted, the caller has to sort
// them.
Bytes Set(ByteView content) { return Tlv(Class::kUniversal, true, tag::kSet, content); }
// `encoded` must already be a complete element, since only an outer header is added: with n = 0
// that header starts with a0.
Bytes Explicit(uint32_t n, ByteView encoded) { return Tlv(Class::kContext, true, n, encoded); }
Bytes OctetString(ByteView octets) { return Tlv(Class::kUniversal, false, tag::kOctetString, octets); }
Bytes Integer(int64_t v) { return BigInt::FromInt64(v).Encode(); }
Bytes Null() { return Bytes{0x05, 0x00}; }
Bytes Utf8String(std::string_view s) { return Tlv(Class::kUniversal, false, tag::kUtf8String, View(s)); }
Bytes Ia5String(std::string_view s) { return Tlv(Class::kUniversal, false, tag::kIa5String, View(s)); }

Bytes BmpString(std::string_view utf8) {
  Bytes c;
  for (uint32_t cp : Utf8CodePoints(utf8)) {
    if (cp >= 0x10000) {
      cp -= 0x10000;
      // Characters beyond 16 bits become a surrogate pair, the reverse of DecodeString: U+1F600
      // gives d83d de00.
      uint32_t hi = 0xd800 + (cp >> 10), lo = 0xdc00 + (cp & 0x3ff);
      c.push_back(static_cast<uint8_t>(hi >> 8));
      c.push_back(static_cast<uint8_t>(hi));
      c.push_back(static_cast<uint8_t>(lo >> 8));
      c.push_back(static_cast<uint8_t>(lo));
    } else {
      c.push_back(static_cast<uint8_t>(cp >> 8));
      c.push_back(static_cast<uint8_t>(cp));
    }
  }
  return Tlv(Class::kUniversal, false, tag::kBmpString, c);
}

namespace {
std::string TimeText(std::chrono::sys_seconds t, bool four_digit_year) {
  using namespace std::chrono;
  // floor rounds down for times before 1970 too, so the time of day is not negative.
  auto days = floor<std::chrono::days>(t);
  year_month_day ymd(days);
  hh_mm_ss<seconds> tod(t - days);
  int y = static_cast<int>(ymd.year());
  return four_digit_year
             ? fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}Z", y, static_cast<unsigned>(ymd.month()),
                           static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                           tod.seconds().count())
             : fmt::format("{:02}{:02}{:02}{:02}{:02}{:02}Z", y % 100, static_cast<unsigned>(ymd.month()),
                           static_cast<unsigned>(ymd.day()), tod.hours().count(), tod.minutes().count(),
                           tod.seconds().count());
}
}  // namespace

// Only the last two digits of the year are written, so DecodeTime returns the same year just for
// 1950 to 2049.
Bytes UtcTime(std::chrono::sys_seconds t) {
  return Tlv(Class::kUniversal, false, tag::kUtcTime, View(TimeText(t, false)));
}
Bytes GeneralizedTime(std::chrono::sys_seconds t) {
  return Tlv(Class::kUniversal, false, tag::kGeneralizedTime, View(TimeText(t, true)));
}

// ---- BER ----

namespace {

bool IsStringTag(uint32_t t) {
  switch (t) {
    case tag::kOctetString:
    case tag::kUtf8String:
    case tag::kNumericString:
    case tag::kPrintableString:
    case tag::kT61String:
    case tag::kIa5String:
    case tag::kVisibleString:
    case tag::kUniversalString:
    case tag::kBmpString:
      return true;
    default:
      return false;
  }
}

// Converts the element at the front of `in` into `out`; gives its encoded size in `in`.
// With `strip`, only the content octets are written (segments of a constructed string).
Result<size_t> Convert(ByteView in, int depth, Bytes& out, bool strip) {
  auto h = ParseHeader(in, Rules::kBer, depth);
  if (!h) return std::unexpected(h.error());
  ByteView content = in.subspan(h->header_len, h->content_len);
  if (!h->constructed) {
    if (!strip) AppendHeader(out, h->cls, false, h->tag, content.size());
    Append(out, content);
    return h->total_len;
  }
  if (depth + 1 > kMaxDepth) return Syntax("nesting too deep");
  // The pieces of a universal string type are joined into one primitive string: 24 80 04 02 61 62
  // 04 01 63 00 00 becomes 04 03 61 62 63. An implicitly tagged string has another class, so it
  // stays constructed.
  bool join = h->cls == Class::kUniversal && IsStringTag(h->tag);
  // Each BIT STRING segment begins with its own count of unused bits, so plain joining would mix
  // those counts into the data.
  if (h->cls == Class::kUniversal && h->tag == tag::kBitString)
    return Syntax("constructed BIT STRING not supported");
  // Children are converted into a buffer first, because their size can shrink and the header needs
  // the final length.
  Bytes inner;
  size_t pos = 0;
  while (pos < content.size()) {
    if (join) {
      // Segments must be strings of the same type (or nested constructed segments).
      auto seg = ParseHeader(content.subspan(pos), Rules::kBer, depth + 1);
      if (!seg) return std::unexpected(seg.error());
      if (seg->cls != Class::kUniversal || seg->tag != h->tag) return Syntax("invalid segment of constructed string");
    }
    auto n = Convert(content.subspan(pos), depth + 1, inner, join);
    if (!n) return n;
    pos += *n;
  }
  // strip is set only for segments of a joined string, so inner holds bare octets here, however
  // deeply the segments were nested.
  if (strip) {
    Append(out, inner);
  } else {
    AppendHeader(out, h->cls, !join, h->tag, inner.size());
    Append(out, inner);
  }
  return h->total_len;
}

}  // namespace

// Rewrites lengths to the shortest definite form and joins split strings. Sets keep their order
// and primitive contents are copied unchanged.
Result<Bytes> BerToDer(ByteView in) {
  Bytes out;
  out.reserve(in.size());
  auto n = Convert(in, 0, out, false);
  if (!n) return std::unexpected(n.error());
  // Whatever follows the first element is carried over unconverted, so a caller that expects a
  // single element still has to check for trailing data.
  Append(out, in.subspan(*n));
  return out;
}

}  // namespace common::asn1

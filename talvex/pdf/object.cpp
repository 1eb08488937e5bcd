/*
 * Implements the PDF object model: a variant, Object, whose dictionaries, arrays and streams are
 * held through pointers and so shared when an Object is copied. There are two ways to print it:
 * PDFString gives PDF syntax, and String gives an indented form for people to read; both recurse
 * between the free functions and the Dict and Array methods. String objects hold their text in
 * written form, which Unescape and HexLiteral::Bytes turn into bytes and EscapeLiteral produces
 * from bytes. The lookups in Dict never follow indirect references; they report what is stored,
 * leaving resolution to the caller.
 */
#include "talvex/pdf/object.h"

#include <fmt/format.h>

#include "common/hex.h"

#include <cstdio>
#include <ctime>

namespace marlune {

namespace {

// Joins several lambdas into one visitor for std::visit. A lambda taking the exact type wins over
// one taking auto, so the auto lambda serves as the default case.
template <class... F>
struct Overload : F... {
  using F::operator()...;
};
template <class... F>
Overload(F...) -> Overload<F...>;

int HexVal(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsStreamKind(const Object& o) {
  return std::holds_alternative<StreamDictPtr>(o) || std::holds_alternative<ObjectStreamDictPtr>(o) ||
         std::holds_alternative<XRefStreamDictPtr>(o);
}

// The pointer returned is not an owner: it is valid only while some Object still holds the stream.
StreamDict* AsStream(const Object& o) {
  if (auto p = std::get_if<StreamDictPtr>(&o)) return p->get();
  if (auto p = std::get_if<ObjectStreamDictPtr>(&o)) return p->get();
  if (auto p = std::get_if<XRefStreamDictPtr>(&o)) return p->get();
  return nullptr;
}

// A stream counts as a dictionary here and yields its own one, so a caller that must tell the two
// apart has to test IsStreamKind first. The result shares the stored dictionary, and changes made
// through it are seen by all holders.
DictPtr AsDict(const Object& o) {
  if (auto p = std::get_if<DictPtr>(&o)) return *p;
  if (auto s = AsStream(o)) return s->dict;
  return nullptr;
}

ArrayPtr AsArray(const Object& o) {
  if (auto p = std::get_if<ArrayPtr>(&o)) return *p;
  return nullptr;
}

// Always writes two decimals without an exponent: 3.14159 becomes 3.14 and 612 becomes 612.00.
std::string FormatFloat(double v) {
  // 1e308 needs 309 digits plus ".00", a sign and the terminator.
  char buf[400];
  int n = std::snprintf(buf, sizeof buf, "%.2f", v);
  if (n < 0) return "0.00";
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// Strings are wrapped but not escaped, because their value is already the written form; raw bytes
// must go through EscapeLiteral before they are stored. Streams yield only their dictionary,
// through the last lambda, which takes whatever pointer kinds are not listed above it.
std::string PDFString(const Object& o) {
  return std::visit(Overload{
                        [](const std::monostate&) -> std::string { return "null"; },
                        [](const Boolean& b) -> std::string { return b.value ? "true" : "false"; },
                        [](const Integer& i) -> std::string { return std::to_string(i.value); },
                        [](const Float& f) -> std::string { return FormatFloat(f.value); },
                        [](const Name& n) -> std::string { return n.value.empty() ? "/ " : "/" + n.value; },
                        [](const StringLiteral& s) -> std::string { return "(" + s.value + ")"; },
                        [](const HexLiteral& h) -> std::string { return "<" + h.value + ">"; },
                        [](const RawString& r) -> std::string { return r.value; },
                        [](const IndirectRef& r) -> std::string {
                          return fmt::format("{} {} R", r.ObjectNumber, r.GenerationNumber);
                        },
                        [](const DictPtr& d) -> std::string { return d ? d->PDFString() : "null"; },
                        [](const ArrayPtr& a) -> std::string { return a ? a->PDFString() : "null"; },
                        [](const auto& s) -> std::string { return s && s->dict ? s->dict->PDFString() : "null"; },
                    },
                    o);
}

// Differs from PDFString in showing null as <nil>, names without their slash and references in
// parentheses. Kinds without a case of their own fall back to PDFString.
std::string String(const Object& o) {
  return std::visit(Overload{
                        [](const std::monostate&) -> std::string { return "<nil>"; },
                        [](const Name& n) -> std::string { return n.value; },
                        [](const IndirectRef& r) -> std::string {
                          return fmt::format("({} {} R)", r.ObjectNumber, r.GenerationNumber);
                        },
                        [](const DictPtr& d) -> std::string { return d ? d->String() : "<nil>"; },
                        [](const ArrayPtr& a) -> std::string { return a ? a->String() : "<nil>"; },
                        [](const StreamDictPtr& s) -> std::string { return s ? s->dict->String() : "<nil>"; },
                        [](const ObjectStreamDictPtr& s) -> std::string { return s ? s->dict->String() : "<nil>"; },
                        [](const XRefStreamDictPtr& s) -> std::string { return s ? s->dict->String() : "<nil>"; },
                        [&](const auto&) -> std::string { return PDFString(o); },
                    },
                    o);
}

std::string TypeName(const Object& o) {
  // Indexed by the variant's position, so the names must stay in the order of Object's
  // alternatives, and a new alternative needs its entry at the same place.
  static const char* const kNames[] = {"<nil>",       "Boolean",    "Integer",   "Float",
                                       "Name",        "StringLiteral", "HexLiteral", "RawString",
                                       "IndirectRef", "Dict",       "Array",     "StreamDict",
                                       "ObjectStreamDict", "XRefStreamDict"};
  return kNames[o.index()];
}

std::string DateString(std::chrono::system_clock::time_point t, int offset_seconds) {
  // Adding the offset first and then splitting the time as UTC gives the wall clock of the wanted
  // zone without touching the process's time zone. Noon UTC with an offset of 19800 seconds prints
  // 173000+05'30'.
  std::time_t secs = std::chrono::system_clock::to_time_t(t) + offset_seconds;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  // The sign is printed separately, so hours and minutes come from the absolute value: -12600
  // gives -03'30'.
  int off = offset_seconds < 0 ? -offset_seconds : offset_seconds;
  return fmt::format("D:{}{:02}{:02}{:02}{:02}{:02}{}{:02}'{:02}'", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, offset_seconds < 0 ? '-' : '+', off / 3600,
                     (off % 3600) / 60);
}

// Uses the local zone's offset at the time t itself, so a summer date gets the summer offset even
// when printed in winter.
std::string DateString(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return DateString(t, static_cast<int>(tm.tm_gmtoff));
}

// Goes through the text one byte at a time, with `state` remembering what came before: a
// backslash, octal digits, or a backslash and carriage return. A backslash before a line end
// removes both, and CR LF counts as one line end.
Result<std::string> Unescape(std::string_view held) {
  enum { kPlain, kEscape, kOctal, kAfterCR } state = kPlain;
  std::string out;
  out.reserve(held.size());
  std::string octal;
  for (unsigned char c : held) {
    switch (state) {
      case kAfterCR:
        state = kPlain;
        if (c == '\n') continue;
        // The byte after the carriage return was no line feed, so it is ordinary text and may
        // itself begin an escape.
        [[fallthrough]];
      case kPlain:
        if (c == '\\') {
          state = kEscape;
        } else {
          out.push_back(static_cast<char>(c));
        }
        break;
      case kEscape:
        state = kPlain;
        switch (c) {
          case '\\': out.push_back('\\'); break;
          case '\n': break;
          case '\r': state = kAfterCR; break;
          case 'n': out.push_back('\n'); break;
          case 'r': out.push_back('\r'); break;
          case 't': out.push_back('\t'); break;
          case 'b': out.push_back('\b'); break;
          case 'f': out.push_back('\f'); break;
          case '(': out.push_back('('); break;
          case ')': out.push_back(')'); break;
          default:
            if (c >= '0' && c <= '7') {
              octal.assign(1, static_cast<char>(c));
              state = kOctal;
            } else {
              return common::Failf("Unescape: illegal escape sequence \\{} detected", static_cast<char>(c));
            }
        }
        break;
      case kOctal:
        if (c >= '0' && c <= '7') {
          octal.push_back(static_cast<char>(c));
          if (octal.size() == 3) {
            // \101 gives 64 + 0 + 1 = 65, the letter A. Values past one byte lose their high bits:
            // \777 is 511 and becomes 255.
            int v = (octal[0] - '0') * 64 + (octal[1] - '0') * 8 + (octal[2] - '0');
            out.push_back(static_cast<char>(v & 0xFF));
            state = kPlain;
          }
        } else if (c == '\\') {
          return common::Failf("Unescape: illegal \\ in octal code sequence detected {}", common::HexUpper(octal));
        } else {
          return common::Failf("Unescape: illegal octal sequence detected {}", common::HexUpper(octal));
        }
        break;
    }
  }
  return out;
}

// The result can be read back by Unescape. Bytes outside printable ASCII become three octal
// digits, so a line feed is \012; the fixed width is what Unescape accepts, and it keeps a digit
// that follows from being taken into the escape.
std::string EscapeLiteral(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() + 8);
  for (unsigned char c : bytes) {
    if (c == '\\' || c == '(' || c == ')') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c > 0x7E) {
      out += fmt::format("\\{:03o}", c);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// Strict: the value must consist of pairs of hexadecimal digits with no white space, and 4A gives
// the byte 74. The error names the first offending character of the pair.
Result<std::string> HexLiteral::Bytes() const {
  if (value.size() % 2 != 0) return common::Fail("encoding/hex: odd length hex string");
  std::string out;
  out.reserve(value.size() / 2);
  for (size_t i = 0; i < value.size(); i += 2) {
    int hi = HexVal(static_cast<unsigned char>(value[i]));
    int lo = HexVal(static_cast<unsigned char>(value[i + 1]));
    if (hi < 0 || lo < 0) {
      char bad = hi < 0 ? value[i] : value[i + 1];
      return common::Failf("encoding/hex: invalid byte: {:#04x}", static_cast<unsigned char>(bad));
    }
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

// A version is held as its minor number alone, so 1.4 becomes 4. Only 1.0 to 1.7 are accepted; for
// anything else the error text is the input itself.
Result<Version> PDFVersion(std::string_view text) {
  if (text.size() == 3 && text[0] == '1' && text[1] == '.' && text[2] >= '0' && text[2] <= '7') return text[2] - '0';
  return common::Fail(std::string(text));
}

std::string VersionString(Version v) { return fmt::format("1.{}", v); }

// ---- Dict ----

bool Dict::Insert(const std::string& key, Object value) {
  return entries_.try_emplace(key, std::move(value)).second;
}

// Drops Insert's result, so an existing entry silently stays.
void Dict::InsertName(const std::string& key, std::string name) { Insert(key, Name{std::move(name)}); }

void Dict::Update(const std::string& key, Object value) {
  // A null value is ignored and leaves the old entry in place, so Update cannot be used to clear a
  // key.
  if (IsNull(value)) return;
  entries_[key] = std::move(value);
}

// Returns a copy, though nested dictionaries and arrays are still shared with the original. An
// entry that holds null is found, unlike a missing key, which gives nullopt.
std::optional<Object> Dict::Find(const std::string& key) const {
  auto it = entries_.find(key);
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

// Gives access for changing the value in place, without Update's null check. The pointer must not
// be used after the entry is removed.
Object* Dict::FindPtr(const std::string& key) {
  auto it = entries_.find(key);
  return it == entries_.end() ? nullptr : &it->second;
}

namespace {
// Shared by the typed lookups below: null means either that the key is missing or that its value
// has another type, and the callers cannot tell which.
template <class T>
const T* Get(const Dict::Map& m, const std::string& key) {
  auto it = m.find(key);
  if (it == m.end()) return nullptr;
  return std::get_if<T>(&it->second);
}
}  // namespace

std::optional<bool> Dict::BooleanEntry(const std::string& key) const {
  if (auto p = Get<Boolean>(entries_, key)) return p->value;
  return std::nullopt;
}
std::optional<std::string> Dict::NameEntry(const std::string& key) const {
  if (auto p = Get<Name>(entries_, key)) return p->value;
  return std::nullopt;
}
// Accepts integers only. A Float, or a reference to an integer held elsewhere, gives nullopt.
std::optional<int64_t> Dict::IntEntry(const std::string& key) const {
  if (auto p = Get<Integer>(entries_, key)) return p->value;
  return std::nullopt;
}
std::optional<IndirectRef> Dict::IndirectRefEntry(const std::string& key) const {
  if (auto p = Get<IndirectRef>(entries_, key)) return *p;
  return std::nullopt;
}
// Unlike AsDict, does not look inside streams: a stream value gives null.
DictPtr Dict::DictEntry(const std::string& key) const {
  if (auto p = Get<DictPtr>(entries_, key)) return *p;
  return nullptr;
}
ArrayPtr Dict::ArrayEntry(const std::string& key) const {
  if (auto p = Get<ArrayPtr>(entries_, key)) return *p;
  return nullptr;
}
std::optional<StringLiteral> Dict::StringLiteralEntry(const std::string& key) const {
  if (auto p = Get<StringLiteral>(entries_, key)) return *p;
  return std::nullopt;
}
std::optional<HexLiteral> Dict::HexLiteralEntry(const std::string& key) const {
  if (auto p = Get<HexLiteral>(entries_, key)) return *p;
  return std::nullopt;
}

// At most one half is set: the first for a direct length, the second with the object number when
// the length is stored in another object. Both are empty if the entry is missing or of another
// type.
std::pair<std::optional<int64_t>, std::optional<int64_t>> Dict::Length() const {
  if (auto p = Get<Integer>(entries_, "Length")) return {p->value, std::nullopt};
  if (auto p = Get<IndirectRef>(entries_, "Length")) return {std::nullopt, p->ObjectNumber};
  return {std::nullopt, std::nullopt};
}

bool Dict::IsObjStm() const {
  auto t = Type();
  return t && *t == "ObjStm";
}

// Tests only that the entry holds an integer; its value is not looked at.
bool Dict::IsLinearizationParmDict() const { return IntEntry("Linearized").has_value(); }

// There are three outcomes: an error for text that cannot be decoded, an empty optional for a
// missing key or a value that is no string, and the bytes otherwise. An empty string is thus
// distinct from no string.
Result<std::optional<std::string>> Dict::StringEntryBytes(const std::string& key) const {
  if (auto s = Get<StringLiteral>(entries_, key)) {
    auto b = Unescape(s->value);
    if (!b) return std::unexpected(b.error());
    return std::optional<std::string>(std::move(*b));
  }
  if (auto h = Get<HexLiteral>(entries_, key)) {
    auto b = h->Bytes();
    if (!b) return std::unexpected(b.error());
    return std::optional<std::string>(std::move(*b));
  }
  return std::optional<std::string>();
}

std::string Dict::PDFString() const {
  std::string out = "<<";
  for (const auto& [key, value] : entries_) {
    // A stream cannot be written inside a dictionary, so its key is left out as well.
    if (IsStreamKind(value)) continue;
    out += '/';
    out += key;
    // Values that open with a delimiter of their own need no blank after the key, as in
    // /Type/Page, but a number does: /Count 3 would otherwise read as the name Count3. The calls
    // are qualified because the member PDFString hides the free function.
    std::visit(Overload{
                   [&](const std::monostate&) { out += " null"; },
                   [&](const DictPtr&) { out += marlune::PDFString(value); },
                   [&](const ArrayPtr&) { out += marlune::PDFString(value); },
                   [&](const Name&) { out += marlune::PDFString(value); },
                   [&](const StringLiteral&) { out += marlune::PDFString(value); },
                   [&](const auto&) {
                     out += ' ';
                     out += marlune::PDFString(value);
                   },
               },
               value);
  }
  out += ">>";
  return out;
}

// `depth` is the number of tabs before each entry; the closing brackets get one fewer. Containers
// are called directly to hand on depth + 1, since the free String function takes no depth. The
// pointer tests send null containers to that function, which prints <nil>.
std::string Dict::String(int depth) const {
  std::string out = "<<\n";
  for (const auto& [key, value] : entries_) {
    out.append(static_cast<size_t>(depth), '\t');
    out += '<';
    out += key;
    out += ", ";
    if (auto d = std::get_if<DictPtr>(&value); d && *d) {
      out += (*d)->String(depth + 1);
    } else if (auto a = std::get_if<ArrayPtr>(&value); a && *a) {
      out += (*a)->String(depth + 1);
    } else {
      out += marlune::String(value);
    }
    out += ">\n";
  }
  out.append(static_cast<size_t>(depth > 0 ? depth - 1 : 0), '\t');
  out += ">>";
  return out;
}

// ---- Array ----

std::string Array::PDFString() const {
  std::string out = "[";
  bool first = true;
  for (const auto& e : elems_) {
    if (IsStreamKind(e)) {
      first = false;  // left out, and what follows counts as a later element
      continue;
    }
    // Dictionaries, arrays and names begin with a delimiter and need no blank before them. The
    // elements 1, 2, /A and [3] give [1 2/A[3]].
    bool blank = !first && !std::holds_alternative<DictPtr>(e) && !std::holds_alternative<ArrayPtr>(e) &&
                 !std::holds_alternative<Name>(e);
    if (blank) out += ' ';
    out += marlune::PDFString(e);
    first = false;
  }
  out += "]";
  return out;
}

std::string Array::String(int depth) const {
  std::string out = "[";
  bool first = true;
  bool after_dict = false;
  for (const auto& e : elems_) {
    if (auto d = std::get_if<DictPtr>(&e); d && *d) {
      // Each dictionary gets lines of its own, and the indentation for whatever follows is already
      // written here. after_dict therefore suppresses the blank that would normally come before
      // the next element.
      out += '\n';
      out.append(static_cast<size_t>(depth), '\t');
      out += (*d)->String(depth + 1);
      out += '\n';
      out.append(static_cast<size_t>(depth), '\t');
      after_dict = true;
      first = false;
      continue;
    }
    if (!first && !after_dict) out += ' ';
    if (auto a = std::get_if<ArrayPtr>(&e); a && *a) {
      out += (*a)->String(depth + 1);
    } else {
      out += marlune::String(e);
    }
    first = false;
    after_dict = false;
  }
  out += "]";
  return out;
}

ArrayPtr NewNameArray(std::initializer_list<std::string_view> names) {
  auto a = std::make_shared<Array>();
  for (auto n : names) a->Append(Name{std::string(n)});
  return a;
}
// Makes every element a Float, so 612 is written as 612.00; NewIntegerArray writes it as 612.
ArrayPtr NewNumberArray(std::initializer_list<double> values) {
  auto a = std::make_shared<Array>();
  for (auto v : values) a->Append(Float{v});
  return a;
}
ArrayPtr NewIntegerArray(std::initializer_list<int64_t> values) {
  auto a = std::make_shared<Array>();
  for (auto v : values) a->Append(Integer{v});
  return a;
}
DictPtr NewDict() { return std::make_shared<Dict>(); }

Error ObjectNotAvailable(int64_t index) { return Error(fmt::format("IndexedObject({}): object not available", index)); }

// An object array that has not been set gives the same error as an index out of range. The Object
// returned is a copy, but its containers are shared with the array.
Result<Object> ObjectStreamDict::IndexedObject(int64_t index) const {
  if (!ObjArray || index < 0 || static_cast<uint64_t>(index) >= ObjArray->Len()) {
    return std::unexpected(ObjectNotAvailable(index));
  }
  return (*ObjArray)[static_cast<size_t>(index)];
}

}  // namespace marlune

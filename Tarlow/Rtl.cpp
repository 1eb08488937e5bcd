/*
 * Implements the text, error, console and thread helpers declared in the header. Mask matching
 * decodes mask and name to code points and folds both, so one '?' stands for a whole character and
 * case does not matter. Format checks each directive against the next argument and raises on a
 * mismatch. Errors carry their code inside the exception, and a thread body's error is stored
 * until the owner asks for it after joining.
 */
#include "Tarlow/Rtl.h"

#include <locale.h>
#include <wctype.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>

#include "common/atomic_file.h"
#include "common/error.h"
#include "common/strings.h"
#include "platform/errors.h"

namespace tarlow {

namespace {

// ---- UTF-8 and case folding ----

std::u32string Decode(std::string_view s) {
  // Each invalid byte becomes one U+FFFD and decoding resumes at the very next byte, so bad input
  // never fails and the loop always advances. Example: C3 A9 gives 3, then (3 << 6) | 0x29 = 0xE9.
  std::u32string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t extra = 0;
    char32_t cp = b;
    if (b >= 0x80) {
      if ((b & 0xE0) == 0xC0) extra = 1, cp = b & 0x1F;
      else if ((b & 0xF0) == 0xE0) extra = 2, cp = b & 0x0F;
      else if ((b & 0xF8) == 0xF0) extra = 3, cp = b & 0x07;
      else extra = s.size();  // not a lead byte
    }
    // Fails for a sequence cut off by the end of the text, and also for a byte that cannot lead,
    // whose extra was set to the full size for this purpose.
    bool ok = i + extra < s.size();
    for (size_t k = 1; ok && k <= extra; ++k) {
      const auto c = static_cast<unsigned char>(s[i + k]);
      ok = (c & 0xC0) == 0x80;
      cp = (cp << 6) | (c & 0x3F);
    }
    if (!ok) {
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    out.push_back(cp);
    i += extra + 1;
  }
  return out;
}

// Unicode upper case through the C.UTF-8 locale (the same whatever the user's locale); ASCII when the system
// lacks that locale.
char32_t Fold(char32_t c) {
  // Created on first use and kept for the life of the process. If it is null, letters beyond ASCII
  // are returned unchanged and so match only in their own case.
  static locale_t utf8 = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? c - 'a' + 'A' : c;
  if (!utf8) return c;
  return static_cast<char32_t>(towupper_l(static_cast<wint_t>(c), utf8));
}

// Width counts bytes, not characters; a longer text is never cut.
std::string Pad(std::string s, int width, bool left) {
  if (width > 0 && s.size() < static_cast<size_t>(width)) {
    std::string fill(static_cast<size_t>(width) - s.size(), ' ');
    s = left ? s + fill : fill + s;
  }
  return s;
}

}  // namespace

// ---- errors ----

std::string SysErrorMessage(uint32_t code) {
  winplat::WCHAR buf[1024];
  // IGNORE_INSERTS leaves placeholders such as %1 in the text, since no arguments are supplied for
  // them. A return of 0 yields an empty string.
  const winplat::DWORD n =
      winplat::FormatMessageW(winplat::FORMAT_MESSAGE_FROM_SYSTEM | winplat::FORMAT_MESSAGE_IGNORE_INSERTS |
                                  winplat::FORMAT_MESSAGE_ARGUMENT_ARRAY,
                              nullptr, code, 0, buf, 1024, nullptr);
  std::string s = winplat::Narrow(std::u16string_view(buf, n));
  while (!s.empty() && (static_cast<unsigned char>(s.back()) <= ' ' || s.back() == '.')) s.pop_back();
  return s;
}

void RaiseLastOSError(uint32_t code) {
  // One line: the text goes into the log and into a report detail.
  throw EOSError(FormatA("System Error.  Code: %d. %s", code, SysErrorMessage(code)), code);
}

// ErrorCode then holds an errno value, not a Windows code, although both share the field.
void RaiseErrno(const std::string& context, int err) {
  throw EOSError(context + ": " + common::SysErrorText(err), static_cast<uint32_t>(err));
}

// ---- Format ----

std::string Format(std::string_view fmt, std::initializer_list<TVarRec> args) {
  // Arguments are consumed in order, and surplus ones are ignored. Example: "%5.3d" with -7 gives
  // digits "7", zero-padded to "007", signed to "-007", then padded on the left to " -007".
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < fmt.size(); ++i) {
    if (fmt[i] != '%') {
      out.push_back(fmt[i]);
      continue;
    }
    if (i + 1 < fmt.size() && fmt[i + 1] == '%') {
      out.push_back('%');
      ++i;
      continue;
    }
    size_t j = i + 1;
    bool left = false;
    if (j < fmt.size() && fmt[j] == '-') {
      left = true;
      ++j;
    }
    int width = 0, precision = -1;
    while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') width = width * 10 + (fmt[j++] - '0');
    if (j < fmt.size() && fmt[j] == '.') {
      precision = 0;
      ++j;
      while (j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9') precision = precision * 10 + (fmt[j++] - '0');
    }
    if (j >= fmt.size()) throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
    // Setting bit 0x20 lowers the letter, so 'X' and 'x' are the same directive.
    const char type = static_cast<char>(fmt[j] | 0x20);
    if (next == args.end() || (type != 's' && type != 'd' && type != 'x'))
      throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
    const TVarRec& a = *next++;
    std::string piece;
    if (type == 's') {
      const auto* s = std::get_if<std::string>(&a);
      if (!s) throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
      piece = precision >= 0 ? s->substr(0, static_cast<size_t>(precision)) : *s;
    } else {
      const auto* v = std::get_if<int64_t>(&a);
      if (!v) throw EConvertError("Format '" + std::string(fmt) + "' invalid or incompatible with argument");
      std::string digits;
      bool negative = false;
      if (type == 'd') {
        negative = *v < 0;
        // Adding 1 before negating keeps the lowest int64 from overflowing; the 1 is given back in
        // unsigned arithmetic.
        digits = std::to_string(negative ? -(*v + 1) + 1ULL : static_cast<uint64_t>(*v));
      } else {
        // -1 prints as FFFFFFFF, while a value below INT32_MIN keeps all 64 bits.
        uint64_t u = (*v < 0 && *v >= INT32_MIN) ? static_cast<uint32_t>(*v) : static_cast<uint64_t>(*v);
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, u, 16);
        digits.assign(buf, r.ptr);
        for (char& c : digits) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (precision > 0 && digits.size() < static_cast<size_t>(precision))
        digits.insert(0, static_cast<size_t>(precision) - digits.size(), '0');
      piece = (negative ? "-" : "") + digits;
    }
    out += Pad(std::move(piece), width, left);
    // Leaves i on the type letter; the loop's own increment steps past it.
    i = j;
  }
  return out;
}

// ---- texts ----

std::vector<std::string> ExtractStrings(std::string_view separators, std::string_view whitespace,
                                        std::string_view content) {
  // Example: with separator "," and whitespace " ", the content a, "b,c" gives two items, a and
  // "b,c" with its quotes. Only leading whitespace is skipped; blanks before a separator stay in
  // the item.
  std::vector<std::string> out;
  auto is_sep = [&](char c) { return c == '\r' || c == '\n' || separators.find(c) != std::string_view::npos; };
  size_t i = 0;
  while (i < content.size()) {
    while (i < content.size() &&
           (content[i] == '\r' || content[i] == '\n' || whitespace.find(content[i]) != std::string_view::npos))
      ++i;
    std::string item;
    char quote = 0;
    for (; i < content.size(); ++i) {
      const char c = content[i];
      if (quote) {
        if (c == quote) quote = 0;
      } else if (c == '\'' || c == '"') {
        quote = c;
      } else if (is_sep(c)) {
        break;
      }
      item.push_back(c);
    }
    if (!item.empty()) out.push_back(std::move(item));
    ++i;  // the separator
  }
  return out;
}

// The mask is compiled into pieces first, so an unclosed set raises even when the name would have
// failed earlier.
bool MatchesMask(std::string_view name, std::string_view mask) {
  struct Piece {
    enum Kind { kChar, kAny, kStar, kSet } kind;
    char32_t c = 0;
    bool negate = false;
    std::vector<std::pair<char32_t, char32_t>> ranges;
  };
  const std::u32string m = Decode(mask);
  std::vector<Piece> pieces;
  for (size_t i = 0; i < m.size(); ++i) {
    if (m[i] == '*') {
      // Adjacent stars collapse into one piece, as a second would match nothing more.
      if (pieces.empty() || pieces.back().kind != Piece::kStar) pieces.push_back({Piece::kStar});
    } else if (m[i] == '?') {
      pieces.push_back({Piece::kAny});
    } else if (m[i] == '[') {
      Piece p{Piece::kSet};
      size_t j = i + 1;
      if (j < m.size() && m[j] == '!') {
        p.negate = true;
        ++j;
      }
      bool closed = false;
      for (; j < m.size(); ++j) {
        if (m[j] == ']') {
          closed = true;
          break;
        }
        char32_t lo = Fold(m[j]), hi = lo;
        // A '-' just before the closing bracket is a literal: "[a-]" accepts 'a' and '-'. Both
        // ends are folded because the name is folded too.
        if (j + 2 < m.size() && m[j + 1] == '-' && m[j + 2] != ']') {
          hi = Fold(m[j + 2]);
          j += 2;
        }
        p.ranges.emplace_back(lo, hi);
      }
      if (!closed) throw EMaskException(FormatA("'%s' is an invalid mask at (%d)", mask, static_cast<int>(j)));
      pieces.push_back(std::move(p));
      i = j;
    } else {
      pieces.push_back({Piece::kChar, Fold(m[i])});
    }
  }
  std::u32string n = Decode(name);
  for (char32_t& c : n) c = Fold(c);
  auto one = [](const Piece& p, char32_t c) {
    switch (p.kind) {
      case Piece::kChar: return p.c == c;
      case Piece::kAny: return true;
      case Piece::kSet: {
        bool in = false;
        for (auto [lo, hi] : p.ranges) in = in || (c >= lo && c <= hi);
        return in != p.negate;
      }
      default: return false;
    }
  };
  // Greedy with one backtrack point per star: linear in practice, never exponential.
  size_t pi = 0, ni = 0, star = std::string::npos, star_n = 0;
  // Only the latest star is remembered, since an earlier one gains nothing by taking more.
  // Example: "*ab" on "aab" matches the first 'a', fails on 'b', and the star then swallows one
  // character and the rest matches.
  while (ni < n.size()) {
    if (pi < pieces.size() && pieces[pi].kind == Piece::kStar) {
      star = pi++;
      star_n = ni;
    } else if (pi < pieces.size() && one(pieces[pi], n[ni])) {
      ++pi;
      ++ni;
    } else if (star != std::string::npos) {
      pi = star + 1;
      ni = ++star_n;
    } else {
      return false;
    }
  }
  while (pi < pieces.size() && pieces[pi].kind == Piece::kStar) ++pi;
  // The name is used up here, so only trailing stars may remain in the mask.
  return pi == pieces.size();
}

bool VarToBool(const std::string* value) {
  if (!value) throw EVariantTypeCastError("Could not convert variant of type (Null) into type (Boolean)");
  const std::string& v = *value;
  if (common::AsciiLower(v) == "true") return true;
  if (common::AsciiLower(v) == "false") return false;
  double d = 0;
  // The whole text must be consumed, so "1 " raises. from_chars also accepts "inf" and "nan",
  // which the finite test rejects.
  auto r = std::from_chars(v.data(), v.data() + v.size(), d);
  if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || !std::isfinite(d))
    throw EVariantTypeCastError("Could not convert variant of type (UnicodeString) into type (Boolean)");
  return d != 0;
}

// Bytes of multi-byte UTF-8 characters pass through untouched.
std::string UpperCase(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

std::string LowerCase(std::string_view s) { return common::AsciiLower(s); }

// ---- console ----

void Write(std::string_view s) { (void)common::WriteAll(1, s.data(), s.size()); }
void WriteLn(std::string_view s) {
  // Text and line break are joined first so that they go out in one write call.
  std::string line(s);
  line += sLineBreak;
  Write(line);
}
void WriteErr(std::string_view s) { (void)common::WriteAll(2, s.data(), s.size()); }

// ---- threads ----

TThread::~TThread() { WaitFor(); }

void TThread::Start() {
  // Call once per join: assigning over a std::thread that is still joinable terminates the
  // process. The handler writes FFatalException on the new thread, so read it only after WaitFor.
  FThread = std::thread([this] {
    try {
      Execute();
    } catch (...) {
      FFatalException = std::current_exception();
    }
  });
}

void TThread::WaitFor() {
  // Makes waiting harmless before Start and when repeated, as the destructor does after an
  // explicit WaitFor.
  if (FThread.joinable()) FThread.join();
}

}  // namespace tarlow

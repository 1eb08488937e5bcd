/*
 * Expands two small text languages, dot-key templates and printf verbs, over values held as
 * GoValue variants. Template text passes through ParseAction, which both the renderer and the key
 * lister use, so they accept exactly the same syntax and stop at the first bad action with an
 * error. The printf side has no error path: a mismatch between verbs and arguments is written into
 * the output. Both sides turn values into text through GoValue::Plain, and no state is kept
 * between calls.
 */
#include "common/gotext.h"
#include "common/hex.h"

#include <fmt/format.h>

namespace common {

namespace {


// Bytes from 0x80 up are copied as they are, so UTF-8 text stays readable, while a control byte
// such as 0x1b becomes \x1b. The loop variable must be unsigned: where char is signed, those high
// bytes would be negative and pass the test for control characters.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) out += fmt::format("\\x{:02x}", c);
        else out.push_back(static_cast<char>(c));
    }
  }
  out += "\"";
  return out;
}

bool IsKeyChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Parses the action starting at text[i] == '{' '{'; returns the key and the index after "}}".
Result<std::pair<std::string, size_t>> ParseAction(std::string_view text, size_t i) {
  // For "Hi {{.Name}}!" with i = 3, the closing braces are found at 10, the key is "Name" and the
  // returned index is 12, the position of "!".
  size_t end = text.find("}}", i + 2);
  if (end == std::string_view::npos) return Failf("template: unclosed action at offset {}", i);
  std::string_view inner = text.substr(i + 2, end - i - 2);
  while (!inner.empty() && inner.front() == ' ') inner.remove_prefix(1);
  while (!inner.empty() && inner.back() == ' ') inner.remove_suffix(1);
  if (inner.size() < 2 || inner[0] != '.') return Failf("template: unsupported action {{{{{}}}}}", inner);
  std::string_view key = inner.substr(1);
  // A dot is not a key character, so a nested path such as {{.A.B}} is refused.
  for (char c : key)
    if (!IsKeyChar(c)) return Failf("template: unsupported action {{{{{}}}}}", inner);
  return std::pair{std::string(key), end + 2};
}

}  // namespace

std::string GoValue::Plain() const {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        // Bool and double need their own branches: std::to_string would print true as 1.
        if constexpr (std::is_same_v<T, std::string>) return x;
        else if constexpr (std::is_same_v<T, bool>) return x ? "true" : "false";
        else if constexpr (std::is_same_v<T, double>) return fmt::format("{}", x);
        else return std::to_string(x);
      },
      v_);
}

Result<std::string> RenderTemplate(std::string_view text, const TemplateData& data) {
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t open = text.find("{{", i);
    if (open == std::string_view::npos) {
      out.append(text.substr(i));
      break;
    }
    out.append(text.substr(i, open - i));
    auto act = ParseAction(text, open);
    if (!act) return std::unexpected(act.error());
    auto it = data.find(act->first);
    if (it == data.end()) return Failf("template: no value for key \"{}\"", act->first);
    out += it->second.Plain();
    // Scanning resumes in the template, not in the output, so braces inside an inserted value are
    // never expanded.
    i = act->second;
  }
  return out;
}

Result<std::vector<std::string>> TemplateKeys(std::string_view text) {
  std::vector<std::string> keys;
  size_t i = 0;
  while ((i = text.find("{{", i)) != std::string_view::npos) {
    auto act = ParseAction(text, i);
    if (!act) return std::unexpected(act.error());
    bool seen = false;
    for (auto& k : keys) seen = seen || k == act->first;
    if (!seen) keys.push_back(act->first);
    i = act->second;
  }
  return keys;
}

std::string GoSprintf(std::string_view format, std::initializer_list<GoValue> args) {
  // The explicit vector selects the other overload; passing args on directly would call this
  // function again without end.
  return GoSprintf(format, std::vector<GoValue>(args));
}

std::string GoSprintf(std::string_view f, const std::vector<GoValue>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < f.size(); ++i) {
    char c = f[i];
    if (c != '%') {
      out.push_back(c);
      continue;
    }
    if (i + 1 >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // The verb is the single character after the percent sign; flags and widths are not parsed, so
    // "%5d" with 42 gives "%!5(42)d".
    char verb = f[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (next >= args.size()) {
      out += fmt::format("%!{}(MISSING)", verb);
      continue;
    }
    const GoValue& a = args[next++];
    const auto& v = a.Var();
    switch (verb) {
      case 's':
      case 'v':
      case 'd':
        out += a.Plain();
        break;
      case 'x':
      case 'X':
        if (auto s = std::get_if<std::string>(&v)) out += HexEncode(*s, verb == 'X');
        else if (auto n = std::get_if<int64_t>(&v))
          out += *n < 0 ? (verb == 'x' ? fmt::format("-{:x}", -(*n)) : fmt::format("-{:X}", -(*n)))
                        : (verb == 'x' ? fmt::format("{:x}", *n) : fmt::format("{:X}", *n));
        else if (auto u = std::get_if<uint64_t>(&v)) out += verb == 'x' ? fmt::format("{:x}", *u) : fmt::format("{:X}", *u);
        else out += a.Plain();
        break;
      case 'q':
        out += Quote(a.Plain());
        break;
      default:
        out += fmt::format("%!{}({})", verb, a.Plain());
    }
  }
  // With the format "%s" and the arguments a, b and 1, the result is "a%!(EXTRA b, 1)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].Plain();
    }
    out += ")";
  }
  return out;
}

}  // namespace common

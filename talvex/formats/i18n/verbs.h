#pragma once
// Compile-time checks of Go-style printf formats, shared by both catalogues.
#include <cstddef>
#include <string_view>

namespace talvex::i18n {

// The verbs the catalogues may use; "%%" is a literal percent sign.
constexpr bool IsKnownVerb(char c) {
  return c == 's' || c == 'v' || c == 'd' || c == 'x' || c == 'X' || c == 'q';
}

// The verbs of `f` in order ("%%" skipped); '?' stands for a malformed or unknown one.
struct Verbs {
  char v[16] = {};
  size_t n = 0;
  bool ok = true;
};

constexpr Verbs VerbsOf(std::string_view f) {
  Verbs out;
  for (size_t i = 0; i < f.size(); ++i) {
    if (f[i] != '%') continue;
    if (i + 1 >= f.size() || !(IsKnownVerb(f[i + 1]) || f[i + 1] == '%')) {
      out.ok = false;
      continue;
    }
    char verb = f[++i];
    if (verb == '%') continue;
    if (out.n == sizeof(out.v)) {
      out.ok = false;
      continue;
    }
    out.v[out.n++] = verb;
  }
  return out;
}

constexpr size_t CountVerbs(std::string_view f) { return VerbsOf(f).n; }

// Both formats take the same arguments in the same order, with verbs that print them alike.
constexpr bool SameVerbs(std::string_view a, std::string_view b) {
  Verbs x = VerbsOf(a), y = VerbsOf(b);
  if (!x.ok || !y.ok || x.n != y.n) return false;
  for (size_t i = 0; i < x.n; ++i)
    if (x.v[i] != y.v[i]) return false;
  return true;
}

}  // namespace talvex::i18n

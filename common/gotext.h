#pragma once
// Go-style text helpers used by the message catalogues: "{{.Key}}" templates and printf verbs
// (%s %v %d %x %X %q %%) filled by callers after a catalogue lookup.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.h"

namespace common {

// A value printed by the Go-style formatter.
class GoValue {
 public:
  GoValue(std::string_view s) : v_(std::string(s)) {}
  GoValue(const std::string& s) : v_(s) {}
  GoValue(const char* s) : v_(std::string(s ? s : "")) {}
  GoValue(const Error& e) : v_(e.Message()) {}
  GoValue(bool b) : v_(b) {}
  GoValue(double d) : v_(d) {}
  template <typename I>
    requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
  GoValue(I i) {
    if constexpr (std::is_signed_v<I>) v_ = static_cast<int64_t>(i);
    else v_ = static_cast<uint64_t>(i);
  }

  // %v / default form.
  std::string Plain() const;
  const auto& Var() const { return v_; }

 private:
  std::variant<std::string, int64_t, uint64_t, double, bool> v_;
};

using TemplateData = std::map<std::string, GoValue, std::less<>>;

// Replaces each "{{.Key}}" by the key's value; every other character is literal.
// Fails on an unterminated or malformed action, or a key that the data does not hold.
Result<std::string> RenderTemplate(std::string_view text, const TemplateData& data);

// Checks a template's syntax and returns the keys it uses, in order of first use.
Result<std::vector<std::string>> TemplateKeys(std::string_view text);

// Go's fmt.Sprintf for the verbs the catalogues use. A missing argument prints "%!v(MISSING)",
// an extra one "%!(EXTRA ...)", as Go does, so a mismatch is visible rather than a crash.
std::string GoSprintf(std::string_view format, std::initializer_list<GoValue> args);
std::string GoSprintf(std::string_view format, const std::vector<GoValue>& args);

}  // namespace common

#pragma once
// One error value for the whole suite: a text, an optional cause, an optional kind or system code.
// A wrapping layer puts its own text in front: "context: cause".
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace common {

class Error {
 public:
  Error() = default;
  explicit Error(std::string text) : text_(std::move(text)) {}
  Error(std::string text, int64_t code) : text_(std::move(text)), code_(code) {}

  // The wrapped form: `context` in front of `cause`.
  static Error Wrap(const Error& cause, std::string context) {
    Error e(std::move(context));
    e.cause_ = std::make_shared<Error>(cause);
    e.code_ = cause.code_;
    e.kind_ = cause.kind_;
    return e;
  }

  // This error's own text, without its cause.
  const std::string& Text() const { return text_; }
  // The full chain, outermost first, joined by ": ".
  std::string Message() const {
    if (!cause_) return text_;
    if (text_.empty()) return cause_->Message();
    return text_ + ": " + cause_->Message();
  }
  const Error* Cause() const { return cause_.get(); }
  // The innermost error of the chain.
  const Error& Root() const { return cause_ ? cause_->Root() : *this; }

  // System or protocol code (0 = none): a Windows error code, a PKCS#11 return value, an HTTP status.
  int64_t Code() const { return code_; }
  Error& WithCode(int64_t code) { code_ = code; return *this; }
  // A small typed kind where callers branch on it; 0 = unspecified. Each module defines its own values.
  int Kind() const { return kind_; }
  Error& WithKind(int kind) { kind_ = kind; return *this; }

 private:
  std::string text_;
  std::shared_ptr<const Error> cause_;
  int64_t code_ = 0;
  int kind_ = 0;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }

template <typename... Args>
std::unexpected<Error> Failf(fmt::format_string<Args...> f, Args&&... args) {
  return std::unexpected(Error(fmt::format(f, std::forward<Args>(args)...)));
}

inline std::unexpected<Error> Fail(const Error& cause, std::string context) {
  return std::unexpected(Error::Wrap(cause, std::move(context)));
}

// Text of errno-style codes, e.g. "open /x: No such file or directory".
std::string SysErrorText(int err);
Error SysError(std::string context, int err);

}  // namespace common

template <>
struct fmt::formatter<common::Error> : fmt::formatter<std::string> {
  auto format(const common::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.Message(), ctx);
  }
};

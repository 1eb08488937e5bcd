#include "dastrin/wincrypt/myerr.h"

#include "platform/errors.h"

namespace dastrin::myerr {

std::string SysError(uint32_t code) { return winplat::SystemErrorText(code); }
std::string SysErrorEnglish(uint32_t code) { return winplat::SystemErrorTextEnglish(code); }

common::Error New(std::string msg) {
  common::Error e(std::move(msg));
  e.WithKind(kKind);
  return e;
}

common::Error Wrap(const std::optional<common::Error>& cause, std::string msg) {
  if (!cause) return New(std::move(msg));
  // The cause stays in the chain, so callers can still ask for its kind. (An empty message reads ": B",
  // which a chain cannot show; that form stays flat.)
  if (msg.empty()) {
    common::Error e(": " + cause->Message());
    e.WithKind(kKind).WithCode(cause->Code());
    return e;
  }
  common::Error e = common::Error::Wrap(*cause, std::move(msg));
  e.WithKind(kKind).WithCode(cause->Code());
  return e;
}

common::Error WrapSys(uint32_t code, std::string msg) {
  std::string text = SysError(code);
  // The reason the code's text hides, when the failing call gave one (a file changed while it was signed).
  if (const std::string why = winplat::LastErrorReason(code); !why.empty()) text += " (" + why + ")";
  common::Error e(msg.empty() ? text : msg + ": " + text);
  e.WithKind(kKind).WithCode(code);
  return e;
}

bool IsError(const common::Error& e) { return e.Kind() == kKind; }

std::optional<common::Error> ErrorAssimilation(const std::optional<common::Error>& cause, std::string msg) {
  if (!cause) return std::nullopt;
  if (IsError(*cause)) return cause;
  return New(std::move(msg));
}

common::Error PlainWrap(const common::Error& cause, std::string msg) {
  common::Error e(msg + ": " + cause.Message());
  e.WithCode(cause.Code());
  return e;
}

common::Error PlainWrapSys(uint32_t code, std::string msg) {
  common::Error e(msg + ": " + SysErrorEnglish(code));
  e.WithCode(code);
  return e;
}

}  // namespace dastrin::myerr

#pragma once
// The signing engine's error value: a message with an optional cause. A cause that is a system error code
// shows the system's text for it (Simplified Chinese first); any other cause shows its own text.
//   text = msg                      (no cause)
//        = SysError(code)           (system code, empty msg)
//        = msg + ": " + SysError()  (system code)
//        = msg + ": " + cause text  (other cause; also with an empty msg)
// These errors travel as common::Error with Kind() == myerr::kKind (and Code() = the system code, if any),
// so callers can tell them from plain errors: IsError().
#include <cstdint>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "common/error.h"

namespace dastrin::myerr {

inline constexpr int kKind = 0x2104;

// The system message for a code: Simplified Chinese (2052), else the default language, else
// "winapi error #" and the code as a signed decimal number; trailing CR and LF removed.
std::string SysError(uint32_t code);
// The plain-wrap form of a code's text: US English (1033) first.
std::string SysErrorEnglish(uint32_t code);

common::Error New(std::string msg);
// An absent cause still yields an error (message only).
common::Error Wrap(const std::optional<common::Error>& cause, std::string msg);
// A system error code as cause; its text is followed by " (reason)" when the platform call that failed with
// `code` gave a reason the text hides (winplat::LastErrorReason).
common::Error WrapSys(uint32_t code, std::string msg);
template <typename... Args>
common::Error Wrapf(const std::optional<common::Error>& cause, fmt::format_string<Args...> f, Args&&... args) {
  return Wrap(cause, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
common::Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return New(fmt::format(f, std::forward<Args>(args)...));
}

bool IsError(const common::Error& e);
// Absent cause: absent. An Error: itself. Anything else: New(msg).
std::optional<common::Error> ErrorAssimilation(const std::optional<common::Error>& cause, std::string msg);

// The plain wrap used by some engine code: msg + ": " + cause text, no Error kind.
common::Error PlainWrap(const common::Error& cause, std::string msg);
common::Error PlainWrapSys(uint32_t code, std::string msg);

}  // namespace dastrin::myerr

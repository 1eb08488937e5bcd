#pragma once
// Asks the system whether a file carries a valid embedded signature: WinVerify makes the path absolute and
// words a failure in Chinese; CheckFileTrust is the trust API call itself (no user interface, no
// revocation check, then the close call that releases the trust state).
#include <string>

#include "platform/types.h"

namespace talvex::wintrust {

struct Verdict {
  bool valid = false;
  std::string text;  // empty when valid
};

Verdict WinVerify(const std::string& path);
// The Chinese text of a trust result; "未知错误: 0x…" for codes without their own text.
std::string handleErrCode(winplat::LONG code);
// The trust API's result for a NUL-terminated UTF-8 path: 0 for a valid file.
winplat::LONG CheckFileTrust(const char* path);

}  // namespace talvex::wintrust

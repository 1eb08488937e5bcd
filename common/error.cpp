#include "common/error.h"

#include <cstring>

namespace common {

std::string SysErrorText(int err) {
  char buf[256];
  // GNU strerror_r may return a static string instead of filling buf.
  const char* s = strerror_r(err, buf, sizeof buf);
  return s ? std::string(s) : std::string("error ") + std::to_string(err);
}

Error SysError(std::string context, int err) {
  Error e(context.empty() ? SysErrorText(err) : context + ": " + SysErrorText(err));
  e.WithCode(err);
  return e;
}

}  // namespace common

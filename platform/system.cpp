#include "platform/system.h"

#include <cstdlib>
#include <cstring>
#include <string>

namespace winplat {

DWORD GetVersion() { return (9200u << 16) | (2u << 8) | 6u; }

namespace {
std::string UserLanguage() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (!v || !*v) continue;
    std::string s(v);
    s = s.substr(0, s.find_first_of(".@"));
    if (s.empty() || s == "C" || s == "POSIX") break;
    for (auto& c : s)
      if (c == '_') c = '-';
    return s;
  }
  return "zh-CN";
}
}  // namespace

BOOL GetUserPreferredUILanguages(DWORD flags, ULONG* num_languages, WCHAR* buffer, ULONG* buffer_size) {
  if (!num_languages || !buffer_size || (flags & MUI_LANGUAGE_ID) || !(flags & MUI_LANGUAGE_NAME)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string list = Wide(UserLanguage());
  list.push_back(0);
  list.push_back(0);
  ULONG need = static_cast<ULONG>(list.size());
  *num_languages = 1;
  if (!buffer) {
    *buffer_size = need;
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (*buffer_size < need) {
    *buffer_size = need;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::memcpy(buffer, list.data(), list.size() * sizeof(WCHAR));
  *buffer_size = need;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace winplat

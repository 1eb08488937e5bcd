#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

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

namespace {

// An absolute folder from the environment variable, or nothing (unset, empty or relative values are passed
// over, as the XDG rules ask).
std::string AbsoluteEnv(const char* var) {
  const char* v = std::getenv(var);
  if (!v || v[0] != '/') return {};
  return v;
}

std::string HomeFolder() {
  if (std::string h = AbsoluteEnv("HOME"); !h.empty()) return h;
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

}  // namespace

HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  constexpr size_t kMaxPath = 260;
  if (!path || (csidl & 0xFF) != CSIDL_APPDATA) {
    SetLastError(E_INVALIDARG);
    return static_cast<HRESULT>(E_INVALIDARG);
  }
  std::string folder = AbsoluteEnv("APPDATA");
  if (folder.empty()) folder = AbsoluteEnv("XDG_CONFIG_HOME");
  if (folder.empty()) {
    std::string home = HomeFolder();
    if (!home.empty()) folder = (home == "/" ? std::string() : home) + "/.config";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // No folder at all must never turn into one at the file-system root.
  if (folder.empty() || folder == "/") {
    SetLastError(E_FAIL);
    return static_cast<HRESULT>(E_FAIL);
  }
  std::u16string w = Wide(folder);
  if (w.size() + 1 > kMaxPath) {
    constexpr DWORD kTooLong = 0x8007007A;  // HRESULT of ERROR_INSUFFICIENT_BUFFER
    SetLastError(kTooLong);
    return static_cast<HRESULT>(kTooLong);
  }
  std::memcpy(path, w.data(), w.size() * sizeof(WCHAR));
  path[w.size()] = 0;
  SetLastError(ERROR_SUCCESS);
  return 0;
}

}  // namespace winplat

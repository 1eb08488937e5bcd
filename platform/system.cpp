/*
 * Answers Windows-style questions about version, UI language, application-data folder, user names
 * and system description from POSIX sources: environment variables, the passwd database, uname and
 * the os-release file. The Windows-shaped calls build their text as narrow strings in small
 * helpers, widen it with Wide, and copy it out only after checking that it fits. Their results
 * also travel through the last-error value, which is reset on success. Parsing of passwd fields,
 * os-release text and release strings sits in functions that take plain input, apart from the code
 * that reads the system.
 */
#include "platform/system.h"

#include <pwd.h>
#include <unistd.h>
#include <sys/utsname.h>

#include <cstdlib>
#include <cctype>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/atomic_file.h"

namespace winplat {

// Packed as major version in the low byte, minor in the next and build in the high word: 6, 2 and
// 9200 give 0x23F00206.
DWORD GetVersion() { return (9200u << 16) | (2u << 8) | 6u; }

namespace {
// The first variable that is set and non-empty decides, so LC_ALL=C hides a LANG that names a real
// language. "de_DE.UTF-8" loses its encoding and becomes "de-DE"; "C.UTF-8" is cut to "C" and ends
// in the default.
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

// Sizes count WCHARs, not bytes. Names must be asked for explicitly, since numeric language ids
// are refused.
BOOL GetUserPreferredUILanguages(DWORD flags, ULONG* num_languages, WCHAR* buffer, ULONG* buffer_size) {
  if (!num_languages || !buffer_size || (flags & MUI_LANGUAGE_ID) || !(flags & MUI_LANGUAGE_NAME)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  std::u16string list = Wide(UserLanguage());
  // The list ends with an empty string, hence two NULs: "zh-CN" needs 5 + 2 = 7.
  list.push_back(0);
  list.push_back(0);
  ULONG need = static_cast<ULONG>(list.size());
  *num_languages = 1;
  // A null buffer makes this a size query that succeeds whatever size came in.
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
  // getpwuid_r returns 0 even when the user has no entry, so `found` must be checked as well.
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_dir ||
      found->pw_dir[0] != '/')
    return {};
  return found->pw_dir;
}

}  // namespace

// The caller's buffer must hold 260 WCHARs, as no size is passed in. The folder is only named
// here, not created.
HRESULT SHGetFolderPathW(HWND, int csidl, HANDLE, DWORD, LPWSTR path) {
  constexpr size_t kMaxPath = 260;
  // Only the low byte picks the folder; flag bits above it are accepted and ignored.
  if (!path || (csidl & 0xFF) != CSIDL_APPDATA) {
    SetLastError(E_INVALIDARG);
    return static_cast<HRESULT>(E_INVALIDARG);
  }
  std::string folder = AbsoluteEnv("APPDATA");
  if (folder.empty()) folder = AbsoluteEnv("XDG_CONFIG_HOME");
  if (folder.empty()) {
    std::string home = HomeFolder();
    // A home of "/" is dropped to avoid "//.config".
    if (!home.empty()) folder = (home == "/" ? std::string() : home) + "/.config";
  }
  while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
  // No folder at all must never turn into one at the file-system root.
  if (folder.empty() || folder == "/") {
    SetLastError(E_FAIL);
    return static_cast<HRESULT>(E_FAIL);
  }
  std::u16string w = Wide(folder);
  // The NUL counts towards the limit, so the longest path returned has 259 units.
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

// The display name is the GECOS text before the first comma: "Full Name,Room 4" gives "Full Name".
// Without a comma the whole field is taken.
UserNames NamesFromPasswd(std::string_view login, std::string_view gecos) {
  UserNames n;
  n.login = std::string(login);
  n.display = std::string(gecos.substr(0, gecos.find(',')));
  // A full name of blanks only is no name.
  if (n.display.find_first_not_of(" \t") == std::string::npos) n.display.clear();
  return n;
}

namespace {

std::optional<UserNames> CurrentUserNames() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || !found || !found->pw_name)
    return std::nullopt;
  // The passwd fields point into `buf`, so they are copied into strings before it goes away.
  return NamesFromPasswd(found->pw_name, found->pw_gecos ? found->pw_gecos : "");
}

// Copies `text` with its NUL when it fits; `size` as the two calls define it.
bool CopyName(const std::string& text, LPWSTR out, uint32_t* size, bool size_counts_nul) {
  const std::u16string w = Wide(text);
  // On failure `size` always includes the NUL, telling the caller what to allocate. For "root"
  // that is 5; on success it is 5 or 4, depending on `size_counts_nul`.
  if (!out || *size < w.size() + 1) {
    *size = static_cast<uint32_t>(w.size() + 1);
    return false;
  }
  std::memcpy(out, w.data(), w.size() * sizeof(WCHAR));
  out[w.size()] = 0;
  *size = static_cast<uint32_t>(w.size() + (size_counts_nul ? 1 : 0));
  return true;
}

}  // namespace

uint8_t GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR name, ULONG* size) {
  if (!size) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return 0;
  }
  if (format != NameDisplay) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return 0;
  }
  auto names = CurrentUserNames();
  // An account without a full name is reported as unmapped; the login name is not substituted.
  if (!names || names->display.empty()) {
    SetLastError(ERROR_NONE_MAPPED);
    return 0;
  }
  if (!CopyName(names->display, name, size, false)) {
    SetLastError(ERROR_MORE_DATA);
    return 0;
  }
  SetLastError(ERROR_SUCCESS);
  return 1;
}

BOOL GetUserNameW(LPWSTR buffer, DWORD* size) {
  if (!size) return Refuse(ERROR_INVALID_PARAMETER);
  auto names = CurrentUserNames();
  if (!names) return Refuse(ERROR_NONE_MAPPED);
  if (!CopyName(names->login, buffer, size, true)) return Refuse(ERROR_INSUFFICIENT_BUFFER);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// Later assignments replace earlier ones, as they would in a shell. An unclosed quote runs to the
// end of its line.
std::string OsReleasePrettyName(std::string_view text) {
  std::string value;
  while (!text.empty()) {
    const size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (!line.starts_with("PRETTY_NAME=")) continue;
    line.remove_prefix(12);
    value.clear();
    char quote = 0;
    if (!line.empty() && (line[0] == '"' || line[0] == '\'')) {
      quote = line[0];
      line.remove_prefix(1);
    }
    for (size_t i = 0; i < line.size(); ++i) {
      const char c = line[i];
      if (quote && c == quote) break;
      // A backslash takes the next character literally, except inside single quotes, where it is
      // ordinary text.
      if (c == '\\' && quote != '\'' && i + 1 < line.size()) {
        value.push_back(line[++i]);
        continue;
      }
      value.push_back(c);
    }
  }
  // Control characters never reach a log line.
  for (char& c : value)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  return value;
}

std::string DescribeSystem(const SystemParts& p) {
  std::string version = p.release;
  // "6.1.0-18-amd64" is version 6.1.
  size_t dots = 0, cut = 0;
  while (cut < version.size() && (std::isdigit(static_cast<unsigned char>(version[cut])) || version[cut] == '.')) {
    // Stops on the second dot without passing it, so "5.15.0" is cut at index 4 to "5.15".
    if (version[cut] == '.' && ++dots == 2) break;
    ++cut;
  }
  version.resize(cut);
  // "x86_64" and "aarch64" contain "64"; s390x is 64-bit without saying so and needs its own test.
  const bool wide = p.machine.find("64") != std::string::npos || p.machine == "s390x";
  // A release that starts with no digit or dot leaves `version` empty, and the full release string
  // stands in.
  return fmt::format("{} (Version {}, Build {}, {}-bit Edition)", p.pretty_name.empty() ? p.sysname : p.pretty_name,
                     version.empty() ? p.release : version, p.release, wide ? 64 : 32);
}

std::string SystemDescription() {
  SystemParts parts;
  struct utsname u {};
  if (::uname(&u) == 0) {
    parts.sysname = u.sysname;
    parts.release = u.release;
    parts.machine = u.machine;
  }
  for (const char* file : {"/etc/os-release", "/usr/lib/os-release"}) {
    auto text = common::ReadFile(file, 64 << 10);
    if (!text) continue;
    parts.pretty_name = OsReleasePrettyName(*text);
    // The first file that can be read settles it, even if it has no PRETTY_NAME; the description
    // then falls back to the uname system name.
    break;
  }
  return DescribeSystem(parts);
}

}  // namespace winplat

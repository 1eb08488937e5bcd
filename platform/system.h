#pragma once
// Small "kernel32.dll" and "shell32.dll" services: the version, the user's display-language list and the
// user's application-data folder; and the one-line description of the operating system.
#include <string>
#include <string_view>

#include "platform/types.h"

namespace winplat {

using ULONG = uint32_t;
inline constexpr DWORD MUI_LANGUAGE_ID = 0x4;
inline constexpr DWORD MUI_LANGUAGE_NAME = 0x8;

// The version an application without a compatibility manifest sees on Windows 8 and later: 6.2, build 9200
// (low byte major, next byte minor, high word build).
DWORD GetVersion();

// The user's display languages, from LC_ALL / LC_MESSAGES / LANG (the first one set): "zh_CN.UTF-8" gives
// "zh-CN"; none set, "C" or "POSIX" give "zh-CN". With MUI_LANGUAGE_NAME the buffer receives the names, each
// NUL-terminated, and a final NUL; a null buffer asks for the size in UTF-16 units. MUI_LANGUAGE_ID is not
// supported (ERROR_INVALID_PARAMETER).
BOOL GetUserPreferredUILanguages(DWORD flags, ULONG* num_languages, WCHAR* buffer, ULONG* buffer_size);

// The folder of the current user's roaming application data (CSIDL_APPDATA): $APPDATA when set, else
// $XDG_CONFIG_HOME, else the home folder ($HOME, else the account's) followed by ".config". The folder is not
// created. E_FAIL when none of them gives a folder (never "/" or an empty text). `path` holds MAX_PATH units.
inline constexpr int CSIDL_APPDATA = 0x1A;
HRESULT SHGetFolderPathW(HWND hwnd, int csidl, HANDLE token, DWORD flags, LPWSTR path);

// The current user's names (secur32.dll, advapi32.dll), from the passwd entry of the real user id.
enum EXTENDED_NAME_FORMAT : int { NameUnknown = 0, NameFullyQualifiedDN = 1, NameSamCompatible = 2, NameDisplay = 3 };
inline constexpr DWORD ERROR_NONE_MAPPED = 1332;
// NameDisplay: the account's full name, the first comma-separated field of its GECOS; ERROR_NONE_MAPPED when
// that is empty, ERROR_NOT_SUPPORTED for the other formats. `size` is in UTF-16 units: in, the buffer's room; out,
// the length without the NUL on success, the room needed with the NUL when the buffer is short or null
// (ERROR_MORE_DATA).
uint8_t GetUserNameExW(EXTENDED_NAME_FORMAT format, LPWSTR name, ULONG* size);
// The login name; `size` in and out includes the NUL (ERROR_INSUFFICIENT_BUFFER with the room needed).
BOOL GetUserNameW(LPWSTR buffer, DWORD* size);

// The two names of a passwd entry (what the two calls above answer).
struct UserNames {
  std::string display;  // empty: none
  std::string login;
};
UserNames NamesFromPasswd(std::string_view login, std::string_view gecos);

// One line naming the operating system, as a program's log writes it: the distribution's name (PRETTY_NAME
// of os-release, else the kernel's name), then the kernel's version, its build and the edition, e.g.
// "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 6.1.0-18-amd64, 64-bit Edition)".
std::string SystemDescription();

// The parts the line is made of, and the line made of them (SystemDescription reads uname and os-release).
struct SystemParts {
  std::string pretty_name;  // empty: the kernel's name stands in
  std::string sysname;      // uname: "Linux"
  std::string release;      // uname: "6.1.0-18-amd64"
  std::string machine;      // uname: "x86_64"
};
std::string DescribeSystem(const SystemParts& parts);
// The value of PRETTY_NAME in os-release text (quotes and backslash escapes undone); empty when absent.
std::string OsReleasePrettyName(std::string_view text);

}  // namespace winplat

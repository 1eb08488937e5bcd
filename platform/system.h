#pragma once
// Small "kernel32.dll" and "shell32.dll" services: the version, the user's display-language list and the
// user's application-data folder.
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

}  // namespace winplat

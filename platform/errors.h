#pragma once
// The system message table: texts of the error codes the programs report, in Simplified Chinese (2052) and
// US English (1033). Language 0 is the default search order: the language of LC_ALL / LC_MESSAGES / LANG when
// it is Chinese or English, Simplified Chinese when none is set.
#include <optional>
#include <string>

#include "platform/types.h"

namespace winplat {

inline constexpr DWORD LANG_ZH_CN = 2052;
inline constexpr DWORD LANG_EN_US = 1033;

inline constexpr DWORD FORMAT_MESSAGE_IGNORE_INSERTS = 0x200;
inline constexpr DWORD FORMAT_MESSAGE_FROM_SYSTEM = 0x1000;
inline constexpr DWORD FORMAT_MESSAGE_ARGUMENT_ARRAY = 0x2000;

// The table's text for `code` in `lang_id` (UTF-8, ending "\r\n" as the system's texts do), or none when the
// table has no such entry; sets ERROR_MR_MID_NOT_FOUND-like failure through the return only.
std::optional<std::string> SystemMessage(DWORD code, DWORD lang_id);

// FormatMessageW with FORMAT_MESSAGE_FROM_SYSTEM: writes the text (UTF-16, NUL-terminated) into `buffer` of
// `size` units and returns the units written without the NUL; 0 on failure with the last error set
// (ERROR_MR_MID_NOT_FOUND 317 for an unknown code or language, ERROR_INSUFFICIENT_BUFFER when it does not fit).
// Inserts and a source module are not supported.
DWORD FormatMessageW(DWORD flags, const void* source, DWORD message_id, DWORD lang_id, LPWSTR buffer, DWORD size,
                     void* arguments);

// The text for `code` with trailing CR/LF removed: Simplified Chinese, else the default language, else
// "winapi error #" and the code as a signed decimal number.
std::string SystemErrorText(DWORD code);
// The same with US English first (the plain-wrap form).
std::string SystemErrorTextEnglish(DWORD code);

}  // namespace winplat

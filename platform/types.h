#pragma once
// Basic Windows-shaped types of the platform layer, the thread-local last error and the result codes
// callers test for. Values are the documented public ones; wide strings are UTF-16 (char16_t).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace winplat {

using BOOL = int;
using BYTE = uint8_t;
using WORD = uint16_t;
using DWORD = uint32_t;
using LONG = int32_t;
using ULONG_PTR = uintptr_t;
using HRESULT = int32_t;
using SECURITY_STATUS = int32_t;
using WCHAR = char16_t;
using LPWSTR = WCHAR*;
using LPCWSTR = const WCHAR*;
using LPSTR = char*;
using LPCSTR = const char*;
using HANDLE = void*;
using HWND = void*;
using HINSTANCE = void*;

inline constexpr BOOL TRUE = 1;
inline constexpr BOOL FALSE = 0;

// The calling thread's last error, as GetLastError/SetLastError on Windows.
DWORD GetLastError();
void SetLastError(DWORD code);
// Why the last error happened, where its code's text cannot say it (a file another program changed while it
// was being signed fails with CRYPT_E_FILE_ERROR, whose text speaks of a read or write error only): set by
// the failing call after its code, cleared by SetLastError. Empty unless `code` is still the last error and a
// reason was given for it.
void SetLastErrorReason(std::string reason);
std::string LastErrorReason(DWORD code);
// The usual failure of a BOOL entry point: sets the last error, returns FALSE.
inline BOOL Refuse(DWORD code) {
  SetLastError(code);
  return FALSE;
}

// Win32 error codes.
inline constexpr DWORD ERROR_SUCCESS = 0;
inline constexpr DWORD ERROR_INVALID_FUNCTION = 1;
inline constexpr DWORD ERROR_FILE_NOT_FOUND = 2;
inline constexpr DWORD ERROR_PATH_NOT_FOUND = 3;
inline constexpr DWORD ERROR_ACCESS_DENIED = 5;
inline constexpr DWORD ERROR_INVALID_HANDLE = 6;
inline constexpr DWORD ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr DWORD ERROR_INVALID_DATA = 13;
inline constexpr DWORD ERROR_WRITE_PROTECT = 19;
inline constexpr DWORD ERROR_SHARING_VIOLATION = 32;
inline constexpr DWORD ERROR_NOT_SUPPORTED = 50;
inline constexpr DWORD ERROR_FILE_EXISTS = 80;
inline constexpr DWORD ERROR_INVALID_PASSWORD = 86;
inline constexpr DWORD ERROR_INVALID_PARAMETER = 87;
inline constexpr DWORD ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr DWORD ERROR_MOD_NOT_FOUND = 126;
inline constexpr DWORD ERROR_PROC_NOT_FOUND = 127;
inline constexpr DWORD ERROR_ALREADY_EXISTS = 183;
inline constexpr DWORD ERROR_MORE_DATA = 234;
inline constexpr DWORD ERROR_NO_MORE_ITEMS = 259;
inline constexpr DWORD ERROR_CANCELLED = 1223;
inline constexpr DWORD ERROR_INVALID_WINDOW_HANDLE = 1400;

// HRESULT-style codes (stored as DWORD, as GetLastError reports them).
inline constexpr DWORD E_FAIL = 0x80004005;
inline constexpr DWORD E_INVALIDARG = 0x80070057;
inline constexpr DWORD E_ACCESSDENIED = 0x80070005;
inline constexpr DWORD E_OUTOFMEMORY = 0x8007000E;
inline constexpr DWORD NTE_BAD_UID = 0x80090001;
inline constexpr DWORD NTE_BAD_HASH = 0x80090002;
inline constexpr DWORD NTE_BAD_KEY = 0x80090003;
inline constexpr DWORD NTE_BAD_LEN = 0x80090004;
inline constexpr DWORD NTE_BAD_DATA = 0x80090005;
inline constexpr DWORD NTE_BAD_SIGNATURE = 0x80090006;
inline constexpr DWORD NTE_BAD_ALGID = 0x80090008;
inline constexpr DWORD NTE_BAD_FLAGS = 0x80090009;
inline constexpr DWORD NTE_BAD_TYPE = 0x8009000A;
inline constexpr DWORD NTE_BAD_KEY_STATE = 0x8009000B;
inline constexpr DWORD NTE_NO_KEY = 0x8009000D;
inline constexpr DWORD NTE_EXISTS = 0x8009000F;
inline constexpr DWORD NTE_BAD_PROVIDER = 0x80090013;
inline constexpr DWORD NTE_BAD_PROV_TYPE = 0x80090014;
inline constexpr DWORD NTE_BAD_PUBLIC_KEY = 0x80090015;
inline constexpr DWORD NTE_BAD_KEYSET = 0x80090016;
inline constexpr DWORD NTE_PROV_TYPE_NOT_DEF = 0x80090017;
inline constexpr DWORD NTE_KEYSET_NOT_DEF = 0x80090019;
inline constexpr DWORD NTE_FAIL = 0x80090020;
inline constexpr DWORD NTE_INVALID_HANDLE = 0x80090026;
inline constexpr DWORD NTE_INVALID_PARAMETER = 0x80090027;
inline constexpr DWORD NTE_BUFFER_TOO_SMALL = 0x80090028;
inline constexpr DWORD NTE_NOT_SUPPORTED = 0x80090029;
inline constexpr DWORD CRYPT_E_BAD_ENCODE = 0x80092002;
inline constexpr DWORD CRYPT_E_FILE_ERROR = 0x80092003;
inline constexpr DWORD CRYPT_E_NOT_FOUND = 0x80092004;
inline constexpr DWORD CRYPT_E_EXISTS = 0x80092005;
inline constexpr DWORD CRYPT_E_NO_KEY_PROPERTY = 0x8009200B;
inline constexpr DWORD CRYPT_E_STREAM_MSG_NOT_READY = 0x80091010;
inline constexpr DWORD CRYPT_E_ASN1_EOD = 0x80093102;
inline constexpr DWORD CRYPT_E_ASN1_BADTAG = 0x8009310B;
inline constexpr DWORD TRUST_E_NO_SIGNER_CERT = 0x80096002;
inline constexpr DWORD TRUST_E_TIME_STAMP = 0x80096005;
inline constexpr DWORD TRUST_E_BAD_DIGEST = 0x80096010;
inline constexpr DWORD TRUST_E_SUBJECT_FORM_UNKNOWN = 0x800B0003;
inline constexpr DWORD TRUST_E_NOSIGNATURE = 0x800B0100;

// UTF-8 <-> UTF-16. Unpaired surrogates and invalid UTF-8 become U+FFFD.
std::u16string Wide(std::string_view utf8);
std::string Narrow(std::u16string_view utf16);
// A NUL-terminated UTF-16 text; null gives "".
std::string Narrow(LPCWSTR s);
// Length of a NUL-terminated UTF-16 text (0 for null).
size_t WideLength(LPCWSTR s);

}  // namespace winplat

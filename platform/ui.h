#pragma once
// What needs a desktop cannot exist here: dialogs and window calls are recorded no-ops. Each call writes one
// information-level log line ("platform: <function> ...") and is kept in an in-process journal for tests.
#include <string>
#include <vector>

#include "platform/certstore.h"
#include "platform/types.h"

namespace winplat {

struct RECT {
  LONG left;
  LONG top;
  LONG right;
  LONG bottom;
};

inline constexpr DWORD CERT_STORE_CERTIFICATE_CONTEXT = 1;
inline constexpr int SM_CXSCREEN = 0;
inline constexpr int SM_CYSCREEN = 1;
inline constexpr DWORD SWP_SHOWWINDOW = 0x40;
inline const HWND HWND_TOPMOST = reinterpret_cast<HWND>(static_cast<intptr_t>(-1));
inline constexpr DWORD SEE_MASK_INVOKEIDLIST = 0xC;
inline constexpr DWORD SEE_MASK_NOCLOSEPROCESS = 0x40;
inline constexpr DWORD SEE_MASK_FLAG_NO_UI = 0x400;
inline constexpr int SW_SHOW = 5;

struct SHELLEXECUTEINFOW {
  DWORD cbSize;
  DWORD fMask;
  HWND hwnd;
  LPCWSTR lpVerb;
  LPCWSTR lpFile;
  LPCWSTR lpParameters;
  LPCWSTR lpDirectory;
  int nShow;
  HINSTANCE hInstApp;
  void* lpIDList;
  LPCWSTR lpClass;
  void* hkeyClass;
  DWORD dwHotKey;
  HANDLE hIcon;
  HANDLE hProcess;
};

// No window: null, last error 0.
HWND GetForegroundWindow();
// Records the request and returns TRUE at once (no dialog is shown).
BOOL CryptUIDlgViewContext(DWORD context_type, const void* context, HWND parent, LPCWSTR title, DWORD flags,
                           void* reserved);
// No window is ever found: null, last error 0.
HWND FindWindowW(LPCWSTR class_name, LPCWSTR window_name);
// FALSE with ERROR_INVALID_WINDOW_HANDLE.
BOOL GetWindowRect(HWND window, RECT* rect);
BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, DWORD flags);
// No screen: 0.
int GetSystemMetrics(int index);
// Records the request (verb and file) and returns TRUE; hProcess stays null.
BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info);

// The journal: one line per recorded call, oldest first.
std::vector<std::string> RecordedCalls();
void ClearRecordedCalls();

}  // namespace winplat

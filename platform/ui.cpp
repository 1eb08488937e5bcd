/*
 * Answers desktop calls where there is no desktop: accepted calls are logged, added to a
 * process-wide list and given a fixed result. Window lookups find nothing and window geometry
 * calls fail, while the certificate dialog and shell execution report success although nothing
 * opens. The list grows until it is cleared.
 */
#include "platform/ui.h"

#include <mutex>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "platform/internal.h"

namespace winplat {

namespace {

struct Journal {
  std::mutex mu;
  std::vector<std::string> lines;
};

// Allocated on first use and never deleted, so calls made while static objects are being destroyed
// still find a live mutex and list.
Journal& J() {
  static Journal* j = new Journal;
  return *j;
}

// Logging comes before the lock, so the mutex is held just for the append, and before the move,
// which empties the line.
void Record(std::string line) {
  spdlog::info("platform: {} (no desktop: recorded, nothing shown)", line);
  auto& j = J();
  std::lock_guard lock(j.mu);
  j.lines.push_back(std::move(line));
}

}  // namespace

HWND GetForegroundWindow() {
  Record("GetForegroundWindow");
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

BOOL CryptUIDlgViewContext(DWORD context_type, const void* context, HWND parent, LPCWSTR title, DWORD flags,
                           void* reserved) {
  (void)parent;
  (void)title;
  (void)flags;
  (void)reserved;
  std::string what = "?";
  if (context_type == CERT_STORE_CERTIFICATE_CONTEXT) {
    // The question mark stays when the context is of another type or no view of it is found.
    if (auto v = detail::ViewOf(static_cast<PCCERT_CONTEXT>(context))) what = v->sha1;
  }
  Record(fmt::format("CryptUIDlgViewContext certificate {}", what));
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

HWND FindWindowW(LPCWSTR class_name, LPCWSTR window_name) {
  Record(fmt::format("FindWindowW class \"{}\" title \"{}\"", Narrow(class_name), Narrow(window_name)));
  SetLastError(ERROR_SUCCESS);
  return nullptr;
}

BOOL GetWindowRect(HWND window, RECT* rect) {
  (void)window;
  // The rectangle is zeroed although the call fails, so a caller that ignores the result reads no
  // uninitialized values.
  if (rect) *rect = RECT{0, 0, 0, 0};
  Record("GetWindowRect");
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

BOOL SetWindowPos(HWND window, HWND insert_after, int x, int y, int cx, int cy, DWORD flags) {
  (void)window;
  (void)insert_after;
  Record(fmt::format("SetWindowPos {} {} {} {} flags {:#x}", x, y, cx, cy, flags));
  SetLastError(ERROR_INVALID_WINDOW_HANDLE);
  return FALSE;
}

int GetSystemMetrics(int index) {
  Record(fmt::format("GetSystemMetrics {}", index));
  return 0;
}

BOOL ShellExecuteExW(SHELLEXECUTEINFOW* info) {
  // A call refused here leaves no entry in the list.
  if (!info || info->cbSize < sizeof(DWORD)) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  Record(fmt::format("ShellExecuteExW verb \"{}\" file \"{}\"", Narrow(info->lpVerb), Narrow(info->lpFile)));
  // No process is started, so there is no handle for the caller to wait on or close.
  info->hProcess = nullptr;
  info->hInstApp = reinterpret_cast<HINSTANCE>(static_cast<intptr_t>(33));  // > 32: success
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

std::vector<std::string> RecordedCalls() {
  auto& j = J();
  // The return value is copied while the lock is still held, so the caller's list is unaffected by
  // later calls.
  std::lock_guard lock(j.mu);
  return j.lines;
}

void ClearRecordedCalls() {
  auto& j = J();
  std::lock_guard lock(j.mu);
  j.lines.clear();
}

}  // namespace winplat

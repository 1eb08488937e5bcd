/*
 * Holds the last error and its reason text as two thread-local variables, so one thread's failure
 * does not show in another, and converts text between UTF-8 and UTF-16. UTF-8 is decoded here by
 * hand; the opposite direction is left to the common library.
 */
#include "platform/types.h"

#include "common/atomic_file.h"
#include "common/strings.h"
#include "platform/internal.h"

namespace winplat {

namespace {
thread_local DWORD g_last_error = 0;
thread_local std::string g_last_reason;
constexpr char32_t kReplacement = 0xFFFD;
}  // namespace

DWORD GetLastError() { return g_last_error; }
void SetLastError(DWORD code) {
  g_last_error = code;
  g_last_reason.clear();
}
void SetLastErrorReason(std::string reason) { g_last_reason = std::move(reason); }
std::string LastErrorReason(DWORD code) { return code == g_last_error ? g_last_reason : std::string(); }

// An error whose own code is 0 takes the fallback. The reason must be set after the code, since
// SetLastError clears it.
DWORD detail::SetLastErrorFrom(const common::Error& e, DWORD fallback) {
  const DWORD code = e.Code() ? static_cast<DWORD>(e.Code()) : fallback;
  SetLastError(code);
  if (common::IsFileChanged(e)) SetLastErrorReason(common::kFileChangedText);
  return code;
}

std::u16string Wide(std::string_view s) {
  std::u16string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    char32_t c = kReplacement;
    size_t len = 1;
    if (b < 0x80) {
      c = b;
    } else if ((b & 0xE0) == 0xC0) {
      len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      len = 4;
    }
    if (len > 1) {
      if (i + len > s.size()) {
        len = 1;
      } else {
        // Keeps the lead byte's payload bits: for length 3 the mask is 0x0F, so E2 82 AC starts at
        // 2 and grows to 0x20AC.
        c = b & (0xFF >> (len + 1));
        bool ok = true;
        for (size_t k = 1; k < len; ++k) {
          auto cb = static_cast<unsigned char>(s[i + k]);
          if ((cb & 0xC0) != 0x80) { ok = false; break; }
          c = (c << 6) | (cb & 0x3F);
        }
        static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // The minimum per length rejects overlong forms: C0 80 decodes to 0, below 0x80. Advancing
        // by one byte after a failure lets decoding resume at the next byte, so one bad sequence
        // can yield several replacements.
        if (!ok || c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c < 0xE000)) {
          c = kReplacement;
          len = 1;
        }
      }
    }
    i += len;
    if (c >= 0x10000) {
      // U+1F600 leaves 0xF600 here, giving the pair D83D DE00.
      c -= 0x10000;
      out.push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
      out.push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
    } else {
      out.push_back(static_cast<char16_t>(c));
    }
  }
  return out;
}

std::string Narrow(std::u16string_view s) { return common::Utf16ToUtf8(s); }

size_t WideLength(LPCWSTR s) {
  if (!s) return 0;
  size_t n = 0;
  while (s[n]) ++n;
  return n;
}

std::string Narrow(LPCWSTR s) { return s ? Narrow(std::u16string_view(s, WideLength(s))) : std::string(); }

}  // namespace winplat

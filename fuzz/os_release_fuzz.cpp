// Fuzz entry point for the reader of os-release text (the name a log line shows): any text gives a name
// without control characters.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/system.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  for (unsigned char c : winplat::OsReleasePrettyName(text)) fuzz::Check(c >= 0x20 && c != 0x7F);
  return 0;
}

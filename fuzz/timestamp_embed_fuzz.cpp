// Fuzz entry point for the timestamp editor of the platform signer: a stored signature (outside bytes) is
// searched for the signer an index names, and a timestamp attribute is put into it. Any input must give a
// value or an error; what comes out must again be a signature whose signer is found at the same index.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "platform/signer.h"

namespace {

// SEQUENCE { 1.2.3.4, SET { NULL } }: any attribute will do.
const std::string kAttribute("\x30\x09\x06\x03\x2a\x03\x04\x31\x02\x05\x00", 11);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const winplat::DWORD index = data[0] % 4;
  const std::string_view der(reinterpret_cast<const char*>(data + 1), size - 1);
  auto target = winplat::FindTimestampTarget(der, index);
  if (!target) return 0;
  auto out = winplat::EmbedTimestamp(der, index, kAttribute, {});
  if (!out) return 0;
  auto again = winplat::FindTimestampTarget(*out, index);
  fuzz::Check(again.has_value());
  fuzz::Check(again->encrypted_digest == target->encrypted_digest);
  return 0;
}

// Fuzz target for the SIGN_START content the pellion server sends the command poller: JSON with the digest in
// Base64. A package that decodes must hold only what the text gave it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dastrin/remote/poller.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto p = dastrin::remote::DecodeSignPackage(text);
  if (p) {
    const size_t fields = p->CertSha1.size() + p->HashAlgo.size() + p->FileName.size() + p->OperatorName.size() +
                          p->OperatorSha1.size();
    // Text fields come from the input (escapes only shrink or keep lengths, \u escapes grow at most 2x in
    // UTF-8 for what 6 bytes of input spell); the digest is 3/4 of its Base64.
    if (fields > 2 * size || p->Signature.size() > size) __builtin_trap();
  }
  return 0;
}

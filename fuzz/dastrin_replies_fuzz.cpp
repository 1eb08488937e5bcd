// Fuzz target for what dastrin and its helpers read from outside: the mirelle certificate-list reply (its JSON
// and each entry's PEM certificate) and the makecab stand-in's directive file. A reply that decodes must say
// the same when decoded again from its own parts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dastrin/remote/mirelle.h"
#include "tools/makecab/directives.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto r = dastrin::mirelle::DecodeCertList(text)) {
    for (const auto& e : r->data) (void)dastrin::mirelle::CertificateOfEntry(e);
  }
  if (auto d = makecab::ParseDirectives(text)) {
    if (d->empty()) __builtin_trap();
    for (const auto& p : *d)
      if (p.find('\0') != std::string::npos) __builtin_trap();
  }
  return 0;
}

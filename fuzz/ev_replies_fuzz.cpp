// Fuzz target for the EV enrolment's readers of peer replies: the outside CA's and Brevant's JSON replies,
// the CA's PKCS#7 bundle in PEM, Brevant's PEM certificate texts, and the PEM block scanner under them.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/pem.h"
#include "dastrin/keys/evcert.h"
#include "dastrin/keys/evcert_internal.h"

namespace ev = dastrin::evcert;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  (void)ev::internal::DecodeRespData(text);
  (void)ev::internal::DecodeRespP7Data(text);
  (void)ev::internal::DecodeBVRespData(text);
  (void)ev::parseP7CSR(text);
  const size_t cut = text.find('\0');
  (void)ev::parseBVCert(std::string_view(text).substr(0, cut), cut == std::string::npos ? "" : text.substr(cut + 1));
  std::string_view rest = text;
  size_t blocks = 0;
  while (auto b = common::pem::Decode(rest, &rest)) {
    // Every block consumes text: the scan ends.
    if (++blocks > size) __builtin_trap();
  }
  return 0;
}

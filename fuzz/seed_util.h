// Pieces the seed writers share (they link the test support library).
#pragma once

#include <openssl/evp.h>

#include <string>

#include "common/asn1/asn1.h"
#include "common/pe/pe.h"

namespace fuzz {

// What seed signatures sign: the indirect data of a PE whose SHA-256 digest is 32 bytes of 0x5a.
inline auto SampleIndirectData() {
  const std::string digest(32, '\x5a');
  return common::pe::PeIndirectData(EVP_sha256(), common::asn1::View(digest));
}

}  // namespace fuzz

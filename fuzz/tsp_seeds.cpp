// Seeds for the timestamp-reply target: a granted RFC 3161 reply, legacy replies in base64 (DER and BER).
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "common/base64.h"
#include "tests/support/testpki.h"
#include "tests/support/tsa.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  auto pki = testpki::Make();
  std::vector<std::vector<uint8_t>> seeds;
  // The same 32 bytes the target builds its request from, so the imprint in these replies agrees
  // with that request.
  const std::vector<uint8_t> imprint(32, 0x5a);
  if (auto r = testtsa::Stamp(EVP_sha256(), imprint, 12345, pki.tsa)) {
    seeds.push_back(*r);
    // The bare token is a seed too, as the target gives its input directly to ReadToken.
    if (auto t = testtsa::TokenOf(*r)) seeds.push_back(*t);
  }
  const auto request = testtsa::MakeLegacyRequest(imprint);
  for (bool ber : {false, true}) {
    if (auto r = testtsa::LegacyRespond(request, pki.tsa, {.legacy_ber = ber})) {
      // Raw for the BER reader, then in Base64 for the legacy decoder.
      seeds.push_back(*r);
      std::string b64 = common::Base64Encode(*r);
      seeds.emplace_back(b64.begin(), b64.end());
    }
  }
  return seeds;
}

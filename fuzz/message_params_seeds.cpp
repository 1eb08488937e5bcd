// Seeds for the message parameters: an Authenticode signature made by code, plain and with a nested one.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_util.h"
#include "tests/support/authenticode_signer.h"
#include "tests/support/testpki.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  auto pki = testpki::Make();
  auto indirect = fuzz::SampleIndirectData();
  if (!indirect) return {};
  const std::string inner = testsign::SignIndirectData(*indirect, pki.leaf_ec.key.get(), pki.leaf_ec.cert.get(), {},
                                                       EVP_sha256());
  const std::string outer = testsign::SignIndirectData(*indirect, pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {},
                                                       EVP_sha1(), inner);
  return {std::vector<uint8_t>(inner.begin(), inner.end()), std::vector<uint8_t>(outer.begin(), outer.end())};
}

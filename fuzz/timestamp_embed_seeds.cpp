// Seeds for the timestamp editor: index byte, then an Authenticode signature made by code, plain or with a
// nested signature.
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_util.h"
#include "tests/support/authenticode_signer.h"
#include "tests/support/testpki.h"

// Builds the inner signature first, since the outer one takes it as its nested signature. If the
// indirect data cannot be made there are no seeds at all.
std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  auto pki = testpki::Make();
  auto indirect = fuzz::SampleIndirectData();
  if (!indirect) return {};
  const std::string inner = testsign::SignIndirectData(*indirect, pki.leaf_ec.key.get(), pki.leaf_ec.cert.get(), {},
                                                       EVP_sha256());
  const std::string outer = testsign::SignIndirectData(*indirect, pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {},
                                                       EVP_sha1(), inner);
  std::vector<std::vector<uint8_t>> seeds;
  // The target reads its index from the first byte (modulo 4) and the signature from the rest, so
  // the same nested signature is tried at 0 and at 1.
  for (uint8_t index : {0, 1}) {
    // Braces make one element holding the index; parentheses would make that many zero bytes, none
    // for index 0.
    std::vector<uint8_t> s{index};
    s.insert(s.end(), outer.begin(), outer.end());
    seeds.push_back(std::move(s));
  }
  std::vector<uint8_t> plain{0};
  plain.insert(plain.end(), inner.begin(), inner.end());
  seeds.push_back(std::move(plain));
  return seeds;
}

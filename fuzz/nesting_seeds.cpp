// Seeds for the nesting target: pairs (length, existing signature, new signature) of Authenticode
// signatures made by code, one of them already nested, and one whose signed attributes are a primitive
// [0] (a fuzzer find: read, then written back constructed).
#include <openssl/evp.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/seed_util.h"
#include "tests/support/authenticode_signer.h"
#include "tests/support/cms_fixture.h"
#include "tests/support/testpki.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  auto pki = testpki::Make();
  auto indirect = fuzz::SampleIndirectData();
  if (!indirect) return {};
  auto sign = [&](const testpki::Identity& id, const EVP_MD* md, const std::string& nested = {}) {
    return testsign::SignIndirectData(*indirect, id.key.get(), id.cert.get(), {}, md, nested);
  };
  const std::string a = sign(pki.leaf_rsa, EVP_sha256());
  const std::string b = sign(pki.leaf_ec, EVP_sha1());
  const std::string nested = sign(pki.leaf_rsa, EVP_sha256(), b);
  std::vector<std::vector<uint8_t>> seeds;
  const std::string primitive = testsupport::PrimitiveSignedAttributes(a);
  for (const auto& [x, y] : {std::pair{a, b}, std::pair{nested, a}, std::pair{primitive, b}}) {
    std::vector<uint8_t> s;
    s.push_back(static_cast<uint8_t>(x.size()));
    s.push_back(static_cast<uint8_t>(x.size() >> 8));
    s.insert(s.end(), x.begin(), x.end());
    s.insert(s.end(), y.begin(), y.end());
    seeds.push_back(std::move(s));
  }
  return seeds;
}

// Seeds of fuzz_dastrin_replies: a certificate-list reply with a certificate made by code, its error form,
// and a directive file of two GBK paths.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/testpki.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  auto key = testpki::GenerateRsa(1024);
  auto cert = testpki::Issue({.common_name = "seed"}, key.get());
  std::string pem = testpki::CertPem(cert.get());
  std::string escaped;
  for (char c : pem) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  const std::string seeds[] = {
      "{\"err_code\":0,\"err_msg\":\"\",\"data\":[{\"type\":\"soft\",\"pem\":\"" + escaped + "\",\"hash\":\"AB\"}]}",
      "{\"err_code\":1,\"err_msg\":\"x\"}",
      "\"/tmp/\xD6\xD0\xCE\xC4.exe\"\r\n\"/tmp/b.dll\"\n",
  };
  std::vector<std::vector<uint8_t>> out;
  for (const auto& s : seeds) out.emplace_back(s.begin(), s.end());
  return out;
}

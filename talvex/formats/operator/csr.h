#pragma once
// Key pair and certificate request of a new operator credential.
#include <string>
#include <vector>

#include "common/error.h"

namespace talvex::csr {

struct CSR {
  std::string CommonName;
  std::string Organization;
  std::string OrganizationalUnit;
  std::string Province;
  std::string Locality;
  std::string Country;
  std::vector<std::string> ExtraNames;
  std::string Email;
  int SignatureHash = 0;
  int KeyStrength = 0;  // RSA bits; 0 = 2048
  int KeyAlgorithm = 0;
};

struct CSRResp {
  std::string CSR;         // PEM "CERTIFICATE REQUEST"
  std::string PrivateKey;  // PKCS#8 DER in a PEM block labelled "RSA PRIVATE KEY"
  CSRResp() = default;
  CSRResp(const CSRResp&) = default;
  CSRResp& operator=(const CSRResp&) = default;
  CSRResp(CSRResp&&) = default;
  CSRResp& operator=(CSRResp&&) = default;
  ~CSRResp();  // wipes the key text
};

// A new RSA key and a PKCS#10 request signed with sha1WithRSAEncryption. The empty settings give the operator
// profile: 2048 bits and an empty subject. Subject fields, when set, go into the request's name. A password
// (encrypting the key) is not supported.
common::Result<CSRResp> CreateCSR(const CSR& settings, const std::string& password);

}  // namespace talvex::csr

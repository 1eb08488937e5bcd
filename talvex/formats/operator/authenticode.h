#pragma once
// Operator installation and test against the mirelle platform, and the authentication code that goes with
// every request to it.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "common/error.h"

namespace talvex::authenticode {

// The word of the issuer name that marks operator certificates in MY.
inline constexpr const char* kOperatorIssuer = "talvex";

struct Auth {
  std::string serverURL;
  std::string certStore;

  // Stores the base URL; an empty one is refused (1502).
  common::Status Init(const std::string& server);
  // Obtains the operator certificate for a one-time code and installs it with its new key.
  common::Status Install(const std::string& code);
};

struct OperatorCert {
  std::string der;  // the certificate as the platform returned it
  std::string key;  // PEM block of the new key (PKCS#8); wiped when the value goes away
  OperatorCert() = default;
  OperatorCert(OperatorCert&&) = default;
  OperatorCert& operator=(OperatorCert&&) = default;
  ~OperatorCert();
};

// Makes a key and a request and asks `server` + "/api/gen_operate_cert" for the certificate.
common::Result<OperatorCert> applyOperatorCert(const std::string& code, const std::string& server);

struct Signature {
  std::string code;      // lower-case hexadecimal, least significant signature byte first
  std::string operator_name;  // display name of the operator certificate, ending in U+0000
};

// The authentication code of `payload` with the newest operator certificate of MY.
common::Result<Signature> Sign(std::span<const uint8_t> payload);
inline common::Result<Signature> Sign(std::string_view payload) {
  return Sign(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(payload.data()), payload.size()));
}

// The operator name as it can travel in an HTTP header: without its terminating U+0000 (form members carry
// the name whole, the NUL as %00).
inline std::string_view OperatorNameForHeader(std::string_view name) {
  while (!name.empty() && name.back() == '\0') name.remove_suffix(1);
  return name;
}

// The signature of a pellion request header: SHA-256 of `data`, signed (RSASSA-PKCS1-v1_5, most significant byte
// first) with the key of the MY certificate whose SHA-1 thumbprint is `thumbprint`.
common::Result<std::string> Pellion(std::string_view thumbprint, std::string_view data);

// Asks `server` + "/api/operator/test" whether the installed operator is accepted.
common::Status OperatorTest(const std::string& server);

// Lower-case hexadecimal.
std::string Hex(std::span<const uint8_t> bytes);

}  // namespace talvex::authenticode

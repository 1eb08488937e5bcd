#pragma once
// Authenticode SignedData as the platform returns it: the client's indirect data signed with the stub's
// code-signing certificate, optionally a nested second signature and RFC 3161 timestamps.
#include <openssl/evp.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "tests/support/testpki.h"

namespace mirelle_stub {

// What the indirect data the client sent says about itself.
struct IndirectDataInfo {
  std::string type_oid;     // dotted form of the SpcAttributeTypeAndOptionalValue type
  std::string digest_oid;   // dotted form of the DigestInfo algorithm
  std::string digest;       // the digest bytes
  const EVP_MD* md = nullptr;
};

// Parses a DER SpcIndirectDataContent; any structural fault is an error.
common::Result<IndirectDataInfo> ParseIndirectData(const std::string& der);

// Gives the DER TimeStampToken (a ContentInfo) over `data`, the signature value to be stamped.
using Stamper = std::function<common::Result<std::string>(const std::string& data)>;

struct SignRequest {
  std::string indirect_data;  // DER SpcIndirectDataContent
  const EVP_MD* md = nullptr;  // digest of the signer info
  std::string description;     // SpcSpOpusInfo program name, may be empty
  std::string description_url; // SpcSpOpusInfo more-info URL, may be empty
  // Type of the signed content: Authenticode indirect data, or a catalog's trust list.
  std::string content_type = "1.3.6.1.4.1.311.2.1.4";
};

// Builds the DER PKCS#7 ContentInfo. `nested`, when not empty, is put as a nested-signature attribute;
// `stamp`, when set, timestamps the signer.
common::Result<std::string> BuildSignedData(const SignRequest& req, const testpki::Identity& signer,
                                            const testpki::Identity& issuer, const std::string& nested,
                                            const Stamper& stamp);

// Lower-case hex and back.
std::string Hex(const std::string& bytes);
common::Result<std::string> Unhex(const std::string& hex);

}  // namespace mirelle_stub

#pragma once
// Test-side remote signer: an Authenticode SignedData over the indirect data, made with OpenSSL.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <string>
#include <vector>

namespace testsign {

// SignedData { contentInfo: SPC_INDIRECT_DATA with `indirect_data` (a DER SpcIndirectDataContent),
// certificates: `cert` and `chain`, one signer with contentType and messageDigest attributes }.
// `nested`, when not empty, is a DER SignedData put in the signer's nested-signature attribute.
std::string SignIndirectData(const std::string& indirect_data, EVP_PKEY* key, X509* cert,
                             const std::vector<X509*>& chain, const EVP_MD* md, const std::string& nested = {});

}  // namespace testsign

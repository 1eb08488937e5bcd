#pragma once
// The operator credential in the current user's stores: the key in a CryptoAPI key container of its own,
// the certificate in MY with the key-provider property naming that container. All Windows calls go through
// the platform layer's binding table ("crypt32.dll", "advapi32.dll").
#include <cstdint>
#include <ctime>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.h"
#include "platform/certstore.h"

namespace talvex::certstore {

using CertHandle = winplat::PCCERT_CONTEXT;

enum class ByteOrder { LittleEndian, BigEndian };

// Imports a PKCS#8 DER key into a new container "talvex container<yyMMddHHmmss>" of the enhanced provider
// ("talvex container<yyMMddHHmmss>-2", "-3", ... when that name is taken) and adds the DER certificate to MY,
// bound to that container.
common::Status ImportCertAndKey(std::span<const uint8_t> certificate, std::span<const uint8_t> key);

// The newest certificate of MY (greatest not-before; the first enumerated among equals) whose issuer name
// contains `issuer` in any letter case, and its display name. The caller releases it with FreeCert.
common::Result<std::pair<CertHandle, std::string>> FindCertByIssuer(std::string_view issuer);

// The simple display name, converted with its terminating zero: "Op1" comes back as "Op1\0".
common::Result<std::string> GetPCertCN(CertHandle cert);

// RSA PKCS#1 v1.5 SHA-1 signature of `data` with the certificate's key, least significant byte first.
common::Result<std::vector<uint8_t>> SignByCert(CertHandle cert, std::span<const uint8_t> data);

// RSASSA-PKCS1-v1_5 signature of a digest (algo 3: SHA-1, 4: SHA-256) with the key of the MY certificate whose
// SHA-1 thumbprint is `thumbprint` (hexadecimal, any letter case), most significant byte first.
common::Result<std::string> SignDigestByThumbprint(std::string_view thumbprint, std::span<const uint8_t> digest,
                                                   int algo);

void FreeCert(CertHandle cert);

// UTF-8 of UTF-16 bytes; an odd final byte and unpaired surrogates become U+FFFD.
std::string UTF16BytesToString(std::span<const uint8_t> bytes, ByteOrder order);

// The container name for an import at `t` (local time).
std::string ContainerName(std::time_t t);

}  // namespace talvex::certstore

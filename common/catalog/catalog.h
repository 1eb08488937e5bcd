#pragma once
// Catalog files: a PKCS#7 SignedData whose content is a certificate trust list (CTL, content type
// 1.3.6.1.4.1.311.10.1) naming member files by their digests. A catalog is signed whole: its signature is
// over the CTL, and the file itself is the signature.
// No global state: shared by the signing program's catalog handler and the platform layer's catalog subject
// package and catalog writer.
#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.h"

namespace common::catalog {

enum ErrorKind : int {
  kMalformed = 1,  // not a catalog
  kMismatch = 2,   // a signed catalog that is not the one sent
};

inline constexpr const char* kCtlOid = "1.3.6.1.4.1.311.10.1";

struct Catalog {
  std::string ctl;                  // the CTL element, its full encoding
  size_t signers = 0;               // number of signer infos
  size_t certificates = 0;          // number of certificates
};

// Parses a catalog: a DER ContentInfo holding SignedData whose content is a CTL; zero bytes may follow it.
Result<Catalog> Parse(std::span<const uint8_t> der);
// The same for a catalog in BER (indefinite or long-form lengths, constructed strings), as other writers
// make them, read through the BER entry point. `der`, when given, receives the definite-length form the
// result describes: the input itself when it already was DER.
Result<Catalog> ParseBer(std::span<const uint8_t> in, std::string* der = nullptr);

// The catalog without signatures: SignedData version 1, no digest algorithms, the same CTL byte for byte,
// no certificates, no revocation lists, no signer infos.
std::string Unsigned(const Catalog& c);

// The unsigned catalog around an already-encoded run of CTL entries.
std::string UnsignedFromEntries(std::span<const uint8_t> list_identifier, std::chrono::sys_seconds this_update,
                                std::span<const uint8_t> entries);

// A signed catalog returned for `sent` must parse (BER too), carry at least one signer, and hold the same
// CTL.
Result<Catalog> CheckSigned(const Catalog& sent, std::span<const uint8_t> reply);

// A member of a new catalog: a flat file named `name` whose SHA-1 is `sha1`.
struct Member {
  std::string name;
  std::string sha1;  // raw 20 bytes
};

// A new unsigned catalog (version 1 member list) listing `members` in order.
Result<std::string> Build(const std::vector<Member>& members, std::span<const uint8_t> list_identifier,
                          std::chrono::sys_seconds this_update);

}  // namespace common::catalog

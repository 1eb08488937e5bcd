#pragma once
// Revocation lists made and judged by OpenSSL's own tools, for the revocation tests: `openssl ca -revoke`
// records a revocation in an authority's database (index.txt), whose date is then set to the one a test
// needs; `openssl ca -gencrl` issues the list with the update times asked for; `openssl verify -crl_check`
// judges a certificate against a list.
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "tests/support/testpki.h"

namespace testcrl {

using Time = std::chrono::sys_seconds;

class OpensslCa {
 public:
  // The authority's certificate, key, database and configuration, written into `dir` (created).
  OpensslCa(std::filesystem::path dir, const testpki::Identity& ca);
  // Records `cert` as revoked (key compromise) as of `when`.
  common::Status Revoke(X509* cert, Time when);
  // A PEM list of every revocation recorded, issued at `last_update` and due at `next_update`.
  common::Result<std::string> Crl(Time last_update, Time next_update);

 private:
  std::filesystem::path dir_;
};

// What `openssl verify -crl_check` says of `leaf` with `root` as the only anchor, `untrusted` as candidate
// issuers and the PEM lists `crls`, at `at` (-attime) or now: ok, or its error text ("certificate revoked",
// "CRL has expired", ...). The files it reads are written into `scratch`.
struct Judged {
  bool ok = false;
  std::string said;
};
Judged OpensslVerify(const std::filesystem::path& scratch, X509* leaf, const std::vector<X509*>& untrusted, X509* root,
                     const std::string& crls, std::optional<Time> at = std::nullopt);

}  // namespace testcrl

#pragma once
// Pieces of the signing routes that each format's route file shares.
#include <openssl/evp.h>

#include <string>

#include "tools/mirelle-stub/routes.h"
#include "tools/signkit/signkit.h"

namespace mirelle_stub {

using signkit::MdOfName;
using signkit::Stamper;
// RFC 3161 timestamps from the stub's test TSA.
inline Stamper TsaStamper(const State& state) { return signkit::TsaStamper(state.pki.tsa); }
// With the need-antivirus switch on, the file (by its SHA-1 hex) must have been uploaded under `token`.
bool VirusCheckPassed(const State& state, const std::string& token, const std::string& sha1);
// The fields every signing form carries: "hash" (SHA-1) and "md5" in lower-case hex, and an operator whose
// "authcode" verifies over the hash. On failure the reply is set and the answer is false.
bool CheckOperatorFields(const State& state, const httplib::Request& req, httplib::Response& res);
// Every comma-separated thumbprint must be the stub's signer; the reason when not, else empty.
std::string CheckCertHashes(const State& state, const std::string& hashes);
// /api/sign for an Authenticode digest format: checks every field (operator code, hashes, certificate, virus
// check, indirect data of `type_oid` whose algorithm is dgst_algo) and answers with the signature, nested
// for dual signing and timestamped unless no_timestamp; obeys the sign-fault switch.
void SignAuthenticodeRoute(State& state, const httplib::Request& req, httplib::Response& res, int type,
                           const char* type_oid);

}  // namespace mirelle_stub

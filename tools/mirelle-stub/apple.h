#pragma once
// The Apple signing identity of the mirelle stand-in: a leaf that looks like an Apple developer certificate
// ("Developer ID Application: Test Co (ABCDE12345)", team identifier in OU, the Developer ID marker
// extension), issued by the state folder's intermediate. State: apple-signer.pem/.key and apple-signer.sha1
// (the --cert_hash of Apple signing).
#include "tools/mirelle-stub/routes.h"

namespace mirelle_stub {

inline constexpr const char* kAppleTeamId = "ABCDE12345";

// Created on first use, then read from the state folder.
const testpki::Identity& AppleSigner(const State& state);

}  // namespace mirelle_stub

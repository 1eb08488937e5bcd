#pragma once
// A private key held elsewhere: an RSA key whose public half is a certificate's and whose PKCS#1 v1.5
// signing asks a callback for the signature of the ready digest. OpenSSL's builders (PKCS#7, CMS, the APK
// block) then sign through it unchanged, so a shared certificate's owner signs exactly what the stub
// would have signed with a key of its own.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <functional>
#include <string>

#include "common/error.h"
#include "tests/support/testpki.h"

namespace pellion_stub {

// Signs `digest` (made with the hash of `md_nid`); the answer is the raw signature value, big-endian.
using RemoteSign = std::function<common::Result<std::string>(int md_nid, const std::string& digest)>;

// A key for `cert`'s RSA public key that signs through `sign`; when the callback fails, so does the signing
// operation (the callback keeps its own reason).
common::Result<testpki::Key> RemoteKey(X509* cert, RemoteSign sign);

}  // namespace pellion_stub

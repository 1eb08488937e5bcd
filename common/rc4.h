#pragma once
// RC4, for the formats that still name it (PDF's standard security handler, private-key blobs of key files).
// Written here rather than taken from OpenSSL, where it lives in the legacy provider.
#include <string>
#include <string_view>

namespace common {

// The stream cipher over `data` with `key` (encryption and decryption are the same).
std::string Rc4(std::string_view key, std::string_view data);

}  // namespace common

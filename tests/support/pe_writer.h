#pragma once
// A tiny valid PE image for signing tests: DOS header, PE header, an optional header with 16 data
// directories (all empty) and one code section. osslsigncode signs and verifies it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace testpe {

// PE32 (x86) or PE32+ (x64). `extra_bytes` of deterministic filler go into the section after its code,
// so images of different sizes and digests can be made.
std::vector<uint8_t> MakePe(bool pe32plus, size_t extra_bytes = 0);

// Writes the right image checksum into the checksum field of `image`. False when `image` is no PE image.
bool FixChecksum(std::vector<uint8_t>& image);

// Appends `pkcs7` to the certificate table of a signed image as one more WIN_CERTIFICATE (on an 8-byte
// boundary), with the table size and the checksum fixed: the form of an image that several parties signed.
// False when `image` is no signed image whose table ends the file.
bool AddCertificateEntry(std::vector<uint8_t>& image, std::span<const uint8_t> pkcs7);
// Keeps entry `index` of the certificate table alone (table size and checksum fixed). False when the table
// holds no such entry.
bool KeepCertificateEntry(std::vector<uint8_t>& image, size_t index);

}  // namespace testpe

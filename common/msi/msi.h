#pragma once
// Windows Installer packages (compound documents) for Authenticode. The signature is the root-level stream
// "\005DigitalSignature"; "\005MsiDigitalSignatureEx" holds a digest of the directory's metadata (names,
// class identifiers, sizes, state bits, times), which then also enters the main digest. The main digest
// covers every stream's content, the storages' children in the order of their raw UTF-16LE names, each
// storage's class identifier after its children.
// No global state: shared by the signing program's installer handler and the platform layer's MSI subject
// package.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cfb/cfb.h"
#include "common/error.h"

namespace common::msi {

inline constexpr std::u16string_view kDigitalSignature = u"\u0005DigitalSignature";
inline constexpr std::u16string_view kMsiDigitalSignatureEx = u"\u0005MsiDigitalSignatureEx";

// Children of a storage in digest order: raw UTF-16LE name bytes compared byte by byte, a prefix first.
void SortForDigest(const cfb::ComDoc& doc, std::vector<int32_t>& children);

// The metadata digest ("pre-hash") that "\005MsiDigitalSignatureEx" holds.
Result<std::string> MetadataDigest(const cfb::ComDoc& doc, const EVP_MD* md);

// The Authenticode digest. With `extended`, the metadata digest is hashed first (as signers that write
// "\005MsiDigitalSignatureEx" do). The two signature streams at the root are never hashed.
// `metadata_digest`, when given, receives the metadata digest.
Result<std::string> Digest(const cfb::ComDoc& doc, const EVP_MD* md, bool extended,
                           std::string* metadata_digest = nullptr);

// SpcIndirectDataContent of an installer: SPC_SIPINFO with the installer's subject package identifier.
Result<std::string> IndirectData(const EVP_MD* md, std::span<const uint8_t> digest);

// The existing signature: the content of "\005DigitalSignature" (kUsage error when absent).
Result<std::string> ExtractSignature(const cfb::ComDoc& doc);

// Puts the signature into a document opened for writing and closes it: "\005MsiDigitalSignatureEx" is
// replaced by `metadata_digest`, or deleted when that is empty, so an extended-signature stream of another
// signer never stays behind; "\005DigitalSignature" is replaced by `pkcs7`.
Status EmbedSignature(cfb::ComDoc& doc, std::span<const uint8_t> pkcs7, std::string_view metadata_digest);

// Deletes both signature streams and closes the document.
Status RemoveSignature(cfb::ComDoc& doc);

// The name an installer table or stream is stored under, decoded from its packed form (characters
// 0x3800-0x4840 carry one or two characters of "0-9A-Za-z._"; 0x4840 stands for "Table.").
std::string DecodeName(std::u16string_view stored);

}  // namespace common::msi

#pragma once
// Apple code-signature structures: the generic blob and superblob forms, code directories, requirement
// sets (writer and reader), entitlements blobs, and the reading and dumping of an embedded signature.
// All integers of these structures are big-endian. No global state.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "common/byteio.h"

namespace macho {

// The Apple structures are read through the common checked reader.
using common::AsBytes;
using common::AsText;
using common::ByteReader;
using common::ByteSpan;

inline constexpr uint32_t kMagicEmbeddedSignature = 0xfade0cc0;
inline constexpr uint32_t kMagicCodeDirectory = 0xfade0c02;
inline constexpr uint32_t kMagicRequirements = 0xfade0c01;
inline constexpr uint32_t kMagicRequirement = 0xfade0c00;
inline constexpr uint32_t kMagicEntitlements = 0xfade7171;
inline constexpr uint32_t kMagicBlobWrapper = 0xfade0b01;
inline constexpr uint32_t kMagicDylibs = 0xfade0c05;

inline constexpr uint32_t kSlotCodeDirectory = 0;
inline constexpr uint32_t kSlotRequirements = 2;
inline constexpr uint32_t kSlotEntitlements = 5;
inline constexpr uint32_t kSlotAlternateCodeDirectory = 0x1000;
inline constexpr uint32_t kSlotSignature = 0x10000;

inline constexpr uint32_t kCodeDirectoryVersion = 0x20200;
inline constexpr uint32_t kPageSize = 4096;

// Caps on counts read from files; real signatures stay far below them.
inline constexpr uint32_t kMaxIndexEntries = 64;
inline constexpr int kMaxRequirementDepth = 256;

// Digest of bytes (SHA-1 or SHA-256), raw.
std::string Digest(const EVP_MD* md, std::string_view data);

// magic, length (8 + data), data.
std::string MakeBlob(uint32_t magic, std::string_view data);

// A superblob: magic, length, count, {type, offset} per entry, then the blobs one after the other.
std::string MakeSuperBlob(uint32_t magic, const std::vector<std::pair<uint32_t, std::string_view>>& entries);
// The length of that superblob, without making it.
uint64_t SuperBlobSize(const std::vector<std::pair<uint32_t, std::string_view>>& entries);

struct SuperBlobIndex {
  uint32_t type = 0;
  uint32_t offset = 0;
};
struct SuperBlobHeader {
  uint32_t magic = 0;
  uint32_t length = 0;
  std::vector<SuperBlobIndex> index;
};
// Reads a superblob header of `magic` (any magic when none is given) and checks every entry: it starts after
// the index and its blob (its own length field) lies inside the data.
common::Result<SuperBlobHeader> ParseSuperBlob(ByteSpan data, std::optional<uint32_t> magic);
// The blob an index entry points to (offset checked by ParseSuperBlob).
ByteSpan BlobAt(ByteSpan data, uint32_t offset);

// --- code directory ---
struct CodeDirectorySpec {
  std::string identifier;
  std::string team_id;          // without NUL; empty = no team identifier bytes
  const EVP_MD* md = nullptr;   // SHA-1 or SHA-256
  std::string special_slots;    // slot -n first, -1 last
  std::string_view code_slots;  // not owned; empty = zero slots (the sizing pass)
  uint32_t n_code_slots = 0;
  uint32_t code_limit = 0;
  uint8_t page_shift = 12;      // 0: one slot over the whole code limit
};
std::string MakeCodeDirectory(const CodeDirectorySpec& spec);

// What a code directory says of itself (checked: header, offsets and slot arrays inside the blob).
struct CodeDirectoryInfo {
  uint32_t version = 0;
  uint32_t flags = 0;
  uint32_t hash_offset = 0;
  uint32_t n_special = 0;
  uint32_t n_code = 0;
  uint32_t code_limit = 0;
  uint8_t hash_size = 0;
  uint8_t hash_type = 0;
  uint8_t page_shift = 0;
  std::string identifier;
  std::string team_id;
  ByteSpan blob;
  // Slot -k (1 <= k <= n_special) or code slot i.
  std::string_view Special(uint32_t k) const;
  std::string_view Code(uint32_t i) const;
};
common::Result<CodeDirectoryInfo> ParseCodeDirectory(ByteSpan blob);

// SHA-256 of the code directory, cut to 20 bytes: how signed code is named (cdhash).
std::string CdHash(std::string_view code_directory);
// The seal's text of a signature made here: the first 27 characters of the Base64 text of the full
// SHA-256 digest, then "=".
std::string CdHashText(std::string_view sha256_code_directory);
std::string Base64(std::string_view data);

// --- requirements ---
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

// The signing context of one run: the chain mirelle returned and what the requirements need of its leaf.
struct RequirementContext {
  std::vector<std::string> certs;         // DER, in the order of the PEM text
  std::shared_ptr<X509> leaf;             // first certificate, none before Initialize
  std::string common_name;                // leaf subject CN
  std::optional<std::string> org_unit;    // leaf subject first OU
  bool developer_id = false;              // CN begins with "Developer ID Application"

  common::Status Initialize(std::string_view pem);
  // Team identifier written into code directories: the OU, "unknown" without one, empty without a leaf.
  std::string TeamId() const;
  // The designated requirement in the requirement language (values quoted as the reader prints them).
  std::string GetRequirements(std::string_view identifier) const;
};

// One requirement blob {magic, length, kind 1, expression} holding the designated requirement.
common::Result<std::string> MakeDesignatedRequirement(const RequirementContext& ctx, std::string_view identifier);
// The library requirement: or() of every requirement of the LC_DYLIB_CODE_SIGN_DRS data, whatever the magic
// of the data and of its requirements (linkers write a list of designated requirements, 0xfade0c05).
common::Result<std::string> MakeLibraryRequirement(ByteSpan drs);
// The requirement set: designated (type 3), plus the library requirement (type 4) when `drs` is not empty.
common::Result<std::string> MakeRequirements(const RequirementContext& ctx, std::string_view identifier, ByteSpan drs);

// The requirement language text of one requirement blob.
common::Result<std::string> RequirementText(ByteSpan blob);
// Dotted text of DER OBJECT IDENTIFIER content octets.
common::Result<std::string> ObjectIdentifierText(ByteSpan content);

// --- entitlements ---
// The constant blob of every shell script (get-task-allow true), 251 bytes.
const std::string& ScriptEntitlements();
// The user's file as it is.
common::Result<std::string> EntitlementsFromUser(const std::filesystem::path& path);
// Six entitlements of a provisioning profile, the first '*' of the application identifier and of each
// keychain group replaced by the bundle identifier, as an XML property list blob.
common::Result<std::string> EntitlementsFromProfile(const std::filesystem::path& path, std::string_view bundle_id);
// XML character data with the references of the entitlements writer.
std::string XmlEscape(std::string_view s);

// --- reading an embedded signature ---
struct EmbeddedSignature {
  SuperBlobHeader header;
  std::map<uint32_t, ByteSpan> blobs;  // by index type; a later entry of a type wins
};
common::Result<EmbeddedSignature> ParseEmbeddedSignature(ByteSpan data);

// Writes each blob of an embedded signature beside `exec_path` as <exec>_<arch>_<type>_<kind>
// (a wrapper's CMS also as <exec>_<arch>_<type>_signature). Returns the names written.
common::Result<std::vector<std::string>> DumpSignatureBlobs(const std::string& exec_path, const std::string& arch,
                                                            ByteSpan data);

}  // namespace macho

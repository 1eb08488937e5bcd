#pragma once
// JAR signing (also the JAR scheme on an APK): the manifest brought up to date with a digest of every
// signed entry, the signature file (".SF") that a signing server signs, and the patch set that puts
// "META-INF/", the manifest, the signature file and the signature block at the front of the archive,
// drops the old signature files and rewrites the central directory.
// No global state: shared by the signing program's JAR handler and the mirelle stand-in.
#include <openssl/evp.h>

#include <ctime>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"
#include "common/zip/binpatch.h"
#include "common/zip/io.h"
#include "common/zip/zip.h"

namespace common::jar {

inline constexpr char kManifestName[] = "META-INF/MANIFEST.MF";
inline constexpr uint64_t kMaxManifest = 64ull << 20;

// One section: attributes in the order read (names in canonical form) or added.
using Section = std::vector<std::pair<std::string, std::string>>;

// The value of `name` (compared in canonical form), or null.
const std::string* Find(const Section& s, std::string_view name);

// "SHA-256-Digest" -> "Sha-256-Digest"; names with characters outside the token set stay as they are.
std::string Canonical(std::string_view name);

struct FilesMap {
  Section Main;
  std::vector<std::string> Order;         // entry sections, each name once
  std::map<std::string, Section> Files;
  std::string Dump() const;
};

// Sections, each with its closing empty line; the text must end with an empty line.
Result<std::vector<std::string_view>> SplitManifest(std::string_view m);
Result<Section> ParseSection(std::string_view s);
Result<FilesMap> ParseManifest(std::string_view m);

// Attribute prefix of a hash function: "SHA1", "SHA-256", ...; empty when it has none.
std::string_view HashName(const EVP_MD* md);

// "name: value" cut into 70-byte pieces, each after the first preceded by a blank, each ended by CR LF.
void WriteAttribute(std::string& out, std::string_view name, std::string_view value);

struct Digest {
  std::vector<std::pair<std::string, std::string>> Digests;  // entry name -> Base64 digest, archive order
  std::string Manifest;                                       // as found, or rewritten when digests were added
  const EVP_MD* Hash = nullptr;
  zip::Directory inz;
};

// Reads the ZIP-as-tar stream: digests every entry but folders and the old signature files (the ones
// KeepFile drops), and brings the manifest
// up to date with them. An archive without a manifest fails, unless `new_manifest` gives the main section
// to start from (an APK has no manifest until it is first signed with the JAR scheme).
Result<Digest> DigestJarStream(std::shared_ptr<zip::Reader> source, const EVP_MD* md,
                               std::optional<std::string> new_manifest = std::nullopt);

// The signature file for `manifest`. `created_by` is the Created-By value; `apk_signed` adds
// "X-Android-APK-Signed: 2", which only an APK that also gets a v2 signing block may carry.
Result<std::string> DigestManifest(std::string_view manifest, const EVP_MD* md, bool sections_only, bool apk_signed,
                                   std::string_view created_by);

// Entry names of the signature file and block for the signer's key ("TALVEX.SF" and ".RSA", ".EC", or
// "SIG-TALVEX.SF" and ".SIG").
std::pair<std::string, std::string> SigNames(EVP_PKEY* key, std::string_view alias);
// Whether an entry of the input survives signing (old signature files directly in META-INF do not).
bool KeepFile(std::string_view name);

// The patch set that signs the archive: `cert_der` is the signer's certificate (it names the block),
// `block` the PKCS#7 over `sf`. `mtime` is the time of the new entries. Consumes the digest's directory.
Result<binpatch::PatchSet> InsertSignature(Digest& d, std::string_view cert_der, std::string_view alias,
                                           std::string_view sf, std::string_view block, std::time_t mtime);

}  // namespace common::jar

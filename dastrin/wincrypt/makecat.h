#pragma once
// Catalog creation (module mscrypt): MakeCat lists files in a new, unsigned catalog through the system's
// catalog writer and subject packages; a driver-setup file (.inf) first gets its CatalogFile line pointed at
// the new catalog, so the catalog holds the hash of the rewritten file.
// Failure texts are the whole chain: "calcIndirectData fail: pfCreate first fail: <system text>".
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/cryptcat.h"

namespace dastrin::mscrypt {

// Writes the catalog `out` listing `files` in order. On failure the catalog handle is closed and an output
// that did not exist before is removed (an existing one is left as it was).
common::Status MakeCat(const std::vector<std::string>& files, const std::string& out);

struct IndirectData {
  std::vector<uint8_t> buffer;  // a SIP_INDIRECT_DATA record and the data it points to
  winplat::DWORD length = 0;
  winplat::DWORD version = 0;   // the SIP's dwIntVersion
  const winplat::SIP_INDIRECT_DATA* record() const {
    return reinterpret_cast<const winplat::SIP_INDIRECT_DATA*>(buffer.data());
  }
};
// The SHA-1 indirect data of a file, made by its subject package.
common::Result<IndirectData> calcIndirectData(winplat::HANDLE catalog, const winplat::GUID& subject,
                                              const std::u16string& path);

// A copy of `length` bytes at `address`.
std::vector<uint8_t> Extract(const void* address, size_t length);

// Replaces the first "CatalogFile…" line (up to its CR LF) of an .inf by "CatalogFile = <catalog>". The
// file is rewritten through a temporary file and a rename and keeps its permission bits.
common::Status setINFCatalogFileV2(const std::string& inf, const std::string& catalog);

}  // namespace dastrin::mscrypt

#pragma once
// The iOS package writer: a signed iOS application folder packed as a ZIP archive whose entries all lie
// under "Payload/", stored, with their Unix modes and times; links are stored as links (their target text),
// never followed. Built on the shared ZIP writer in common/zip.
#include <filesystem>
#include <string>

#include "common/error.h"
#include "common/zip/io.h"
#include "talvex/macho/staging.h"

namespace macho::zip {

// Packs `bundle` into `out`, which stands at the start of an empty file: "Payload/<bundle's name>/" and,
// depth first with each folder's entries in byte order of their names, everything below it.
common::Status Pack(common::zip::SeekWriter& out, const std::filesystem::path& bundle);
// The same for a staging copy whose files' CRCs `known` holds: their data is copied within the kernel, not
// read again. Files it does not vouch for (rewritten since the copy) are read as above.
common::Status Pack(common::zip::FdWriter& out, const std::filesystem::path& bundle, const staging::Table& known);

// Writes the package of `bundle` at `out_path` through a temporary file renamed into place: on failure
// nothing is left at `out_path` (an existing file there stays as it was).
common::Status Zip(const std::string& out_path, const std::string& bundle);

}  // namespace macho::zip

#pragma once
// The program's certificate collections: DER PKCS#7 certificate bags (signed data without signers) made from
// folders of PEM certificates. The bags "CAStore" and "MSCVStore" of type "CERTDATA" are built into the
// program from Tarlow/certdata/<name>/*.pem when it is built; TARLOW_CERTDATA names a folder whose
// <name>/ subfolders are used instead, read when the program starts.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tarlow {

// The bag of every certificate in the folder's *.pem files (in file-name order, each file's certificates in
// their order); a missing folder gives an empty bag. Raises std::runtime_error naming a file that does not
// read as PEM certificates.
std::string BuildCertBag(const std::filesystem::path& folder);

// The resource of that name and type (both without regard to case), or none.
std::optional<std::string> LoadResource(std::string_view Name, std::string_view Type);

}  // namespace tarlow

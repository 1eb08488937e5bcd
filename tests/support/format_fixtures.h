#pragma once
// Cabinets and installer packages made at test time with Debian's gcab and msibuild; catalogs made with
// common/catalog.
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

// A cabinet (one folder, uncompressed) of files given as (name, content); written to `out`.
void MakeCabinet(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& files);

// An installer package with summary information, a Property table (its streams have packed names) and the
// given root-level streams (name, content); written to `out`.
void MakeInstaller(const std::filesystem::path& out, const std::vector<std::pair<std::string, std::string>>& streams);

// An unsigned catalog listing one member (a fixed thumbprint, a fixed list identifier and time).
std::string Catalog(const std::string& member);

// The DER element at the front of `der` (what follows it is kept) with every constructed element written
// with an indefinite length, as streaming BER writers do.
std::string IndefiniteLengths(const std::string& der);

// Deterministic filler bytes.
std::string Pattern(size_t size, unsigned seed);

}  // namespace testsupport

#pragma once
// The bundle seal: two scans of a bundle with the resource rules, nested code signed or read, the
// CodeResources file written into _CodeSignature, then the main executable signed with it. Paths come only
// from walking the bundle; links are recorded as links and never followed for hashing or writing.
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "common/error.h"
#include "talvex/macho/rules.h"
#include "talvex/macho/sig.h"
#include "talvex/macho/staging.h"

namespace macho::seal {

struct PathHash {
  bool Optional = false;
  std::string Hash;   // Base64 SHA-1
  std::string Hash2;  // Base64 SHA-256
  bool Nested = false;
  std::string CDHash;
  std::string Requirement;
  bool Symlink = false;
  std::string Symdata;
};
using SealMap = std::map<std::string, PathHash>;  // by escaped key, in byte order

// One scan of `root` with `rules`; `skip` is the main executable's path (left out, only that path);
// `omit` makes omit rules drop files and records links.
// `known` holds the digests of the files as they were copied into `root` (none: every file is read); files
// signed on the way are forgotten there.
common::Result<SealMap> Scan(Session& session, const RuleSet& set, const std::vector<PathRule>& rules,
                             const std::filesystem::path& root, const std::filesystem::path& skip, bool omit,
                             staging::Table* known = nullptr);

std::string PlistData(const SealMap& m);
std::string PlistData2(const SealMap& m);

// Seals `root` (its _CodeSignature folder `seal_dir`) and signs its main executable.
common::Result<SignResult> Make(Session& session, const RuleSet& set, const std::filesystem::path& root,
                                const std::filesystem::path& seal_dir, const std::filesystem::path& main_exec,
                                const std::filesystem::path& info_path, bool nested, staging::Table* known = nullptr);

struct NestedBundle {
  std::filesystem::path root, seal_dir, info_path;
  std::string exec_name;
};
// Where a nested bundle folder keeps its parts.
common::Result<NestedBundle> getNestCodeNecessary(const std::filesystem::path& folder);

}  // namespace macho::seal

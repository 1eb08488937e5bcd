#pragma once
// The input of Apple code signing, classified: a single file (Mach-O or script) or an application bundle,
// with where its executable, Info.plist, provisioning profile and _CodeSignature folder lie.
#include <optional>
#include <string>

#include "common/error.h"

namespace macho::app {

struct InfoPlist {
  std::string BundleIdentifier;
  std::string BundlePackageType;
  std::string BundleExecutable;
  std::string BundleName;
  std::string DTSDKName;
};

struct AppFile {
  int Type = 0;  // 18 macOS bundle, 19 iOS bundle, 20 single file, 0 unclassified directory
  std::optional<InfoPlist> infoplist;
  std::string FileName;
  std::string BundlePath;
  std::string CDResPath;
  std::string ExecFileName;
  std::string ProvPath;
  std::string InfosPath;
  std::string InfosContent;
  int SigBlobCount = 0;

  // CFBundleIdentifier for a bundle; a single file's name without its extension.
  std::string GetIdentifier() const;
};

common::Result<AppFile> Init(const std::string& path, const std::string& info_path);

}  // namespace macho::app

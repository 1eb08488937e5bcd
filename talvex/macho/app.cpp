#include "talvex/macho/app.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <spdlog/spdlog.h>

#include "talvex/macho/remote.h"

namespace macho::app {

using common::Fail;
using common::Result;
namespace fs = std::filesystem;

std::string AppFile::GetIdentifier() const {
  if (infoplist) return infoplist->BundleIdentifier;
  auto dot = FileName.rfind('.');
  return dot == std::string::npos ? FileName : FileName.substr(0, dot);
}

Result<AppFile> Init(const std::string& path, const std::string& info_path) {
  (void)info_path;
  spdlog::debug("input: {}", path);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Fail(common::SysError("stat " + path, errno), "打开输入文件出错");
  AppFile a;
  if (!S_ISDIR(st.st_mode)) {
    a.Type = kTypeSingleFile;
    a.FileName = fs::path(path).filename().string();
    a.ExecFileName = path;
    a.CDResPath = "/_CodeSignature/";
    a.SigBlobCount = 3;
    return a;
  }
  return Fail("application bundles cannot be signed by this version");
}

}  // namespace macho::app

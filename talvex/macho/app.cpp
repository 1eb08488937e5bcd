/*
 * Decides what kind of input a code signer has been given and derives the paths it will work with.
 * Init returns at once for anything but a directory. For a directory the extension picks a
 * candidate Info.plist, DecodeInfoPlist reads it, and the SDK name and package type settle the
 * kind of bundle. BundlePath must be final before the executable, profile and _CodeSignature paths
 * are built from it, which is why the fallback for a missing Info.plist comes earlier.
 */
#include "talvex/macho/app.h"

#include <fcntl.h>
#include <plist/plist.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/strings.h"
#include "talvex/macho/remote.h"

namespace macho::app {

using common::Error;
using common::Fail;
using common::Result;
namespace fs = std::filesystem;

std::string AppFile::GetIdentifier() const {
  if (infoplist) return infoplist->BundleIdentifier;
  // Only the last extension goes: "tool.tar.gz" gives "tool.tar", and a name without a dot stays
  // whole.
  auto dot = FileName.rfind('.');
  return dot == std::string::npos ? FileName : FileName.substr(0, dot);
}

namespace {

struct PlistFree {
  void operator()(plist_t p) const { plist_free(p); }
};

// A single path element taken from the bundle: it must not lead anywhere else.
bool PlainName(std::string_view n) {
  // "A" passes, while "../A" fails on its slash. A NUL is refused because it would end the path
  // early in a C call.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string_view::npos &&
         n.find('\\') == std::string_view::npos && n.find('\0') == std::string_view::npos;
}

Result<InfoPlist> DecodeInfoPlist(const std::string& data) {
  if (data.size() > UINT32_MAX) return Fail("property list too large");
  plist_t root = nullptr;
  plist_from_memory(data.data(), static_cast<uint32_t>(data.size()), &root);
  // Frees the tree on every return below. The nodes fetched by key belong to it and are not freed
  // on their own.
  std::unique_ptr<void, PlistFree> owner(root);
  if (!root || plist_get_node_type(root) != PLIST_DICT) return Fail("not a property list dictionary");
  InfoPlist info;
  const std::pair<const char*, std::string*> keys[] = {
      {"CFBundleIdentifier", &info.BundleIdentifier}, {"CFBundlePackageType", &info.BundlePackageType},
      {"CFBundleExecutable", &info.BundleExecutable}, {"CFBundleName", &info.BundleName},
      {"DTSDKName", &info.DTSDKName}};
  for (auto [key, out] : keys) {
    plist_t v = plist_dict_get_item(root, key);
    // An absent key leaves its string empty, whereas a present key of another type fails the whole
    // decoding.
    if (!v) continue;
    if (plist_get_node_type(v) != PLIST_STRING) return common::Failf("{}: not a string", key);
    char* s = nullptr;
    plist_get_string_val(v, &s);
    *out = s ? s : "";
    free(s);
  }
  return info;
}

}  // namespace

Result<AppFile> Init(const std::string& path, const std::string& info_path) {
  spdlog::debug("input: {}", path);
  // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(common::SysError("open " + path, errno), "打开输入文件出错");
  struct stat st {};
  const int rc = ::fstat(fd, &st);
  // Saved first, because close may change errno before the message is built.
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(common::SysError("stat " + path, err), "分析输入文件出错");
  AppFile a;
  if (!S_ISDIR(st.st_mode)) {
    a.Type = kTypeSingleFile;
    a.FileName = fs::path(path).filename().string();
    a.ExecFileName = path;
    a.CDResPath = "/_CodeSignature/";
    a.SigBlobCount = 3;
    return a;
  }

  std::string base = path;
  while (base.size() > 1 && base.back() == '/') base.pop_back();
  // Trailing slashes had to go first: "Foo.app/" has no extension, "Foo.app" has ".app".
  const std::string ext = common::AsciiLower(fs::path(base).extension().string());
  std::string info = info_path;
  a.BundlePath = base;
  if (ext == ".app" || ext == ".xpc") {
    a.BundlePath = base + "/Contents";
    info = a.BundlePath + "/Info.plist";
  } else if (ext == ".framework") {
    const fs::path link = fs::path(base) / "Versions" / "Current";
    std::error_code ec;
    auto status = fs::symlink_status(link, ec);
    // A framework without Versions/Current keeps its own folder as BundlePath; a link to "A" makes
    // it Versions/A.
    if (!ec && fs::exists(status)) {
      std::string target;
      if (fs::is_symlink(status)) target = fs::read_symlink(link, ec).string();
      // The link names a version folder beside it; anything else could lead out of the bundle.
      if (!fs::is_symlink(status) || ec || !PlainName(target))
        return Fail(ec ? Error(ec.message()) : Error("not a link to a version folder"),
                    fmt::format("发现无法识别的格式路径:{}/{}, 请联系管理员", link.string(), target));
      a.BundlePath = (fs::path(base) / "Versions" / target).string();
    }
    info = a.BundlePath + "/Resources/Info.plist";
  } else if (ext == ".ipa") {
    info = base + "/Info.plist";
  }

  std::string content;
  auto read = info.empty() ? Result<std::string>(std::unexpected(Error("no such file"))) : common::ReadFile(info, 8u << 20);
  // Falls back to an Info.plist directly in the folder, as in a flat Foo.app without Contents, and
  // moves BundlePath back with it. A file that exists but cannot be read keeps its error. An empty
  // path, from an unknown extension without info_path, also lands here.
  if (!read && (info.empty() || !fs::exists(info))) {
    info = base + "/Info.plist";
    a.BundlePath = base;
    read = common::ReadFile(info, 8u << 20);
  }
  if (!read) return Fail(read.error(), "读取info.plist出错, 无法识别输入文件类型 " + path);
  content = std::move(*read);
  auto plist = DecodeInfoPlist(content);
  if (!plist) return Fail(plist.error(), "分析info.plist出错");
  std::string exe = plist->BundleExecutable.empty() ? plist->BundleName : plist->BundleExecutable;
  if (exe.empty()) return Fail("从info.plist中无法获取主程序名称");
  if (!PlainName(exe)) return Fail(fmt::format("分析info.plist出错: executable name \"{}\" leads out of the bundle", exe));
  spdlog::debug("bundle DTSDKName: {{BundleIdentifier:{} BundlePackageType:{} BundleExecutable:{} BundleName:{} "
                "DTSDKName:{}}}",
                plist->BundleIdentifier, plist->BundlePackageType, plist->BundleExecutable, plist->BundleName,
                plist->DTSDKName);
  // Without an SDK name the lower-cased executable name is searched instead, so "MacOSTool"
  // matches "macos" below. The substitute stays in the returned infoplist.
  if (plist->DTSDKName.empty()) plist->DTSDKName = common::AsciiLower(exe);
  const std::string& sdk = plist->DTSDKName;
  const std::string& pkg = plist->BundlePackageType;
  const bool macos_layout = pkg == "APPL" || pkg == "XPC!" || pkg == "BRPL" || pkg == "BNDL";
  auto mac = [&] {
    a.Type = kTypeMacBundle;
    a.SigBlobCount = 4;
    a.ProvPath = a.BundlePath + "/embedded.provisionprofile";
    // Packages outside the four listed types, such as FMWK, have the executable directly in
    // BundlePath instead of in MacOS.
    a.ExecFileName = macos_layout ? a.BundlePath + "/MacOS/" + exe : a.BundlePath + "/" + exe;
  };
  if (sdk.find("macos") != std::string::npos || sdk.find("-osx") != std::string::npos) {
    mac();
  } else if (sdk.find("iphone") != std::string::npos) {
    a.Type = kTypeIosBundle;
    a.SigBlobCount = 5;
    a.ExecFileName = a.BundlePath + "/" + exe;
    a.ProvPath = a.BundlePath + "/embedded.mobileprovision";
  } else if (pkg == "APPL") {
    mac();
  } else {
    // An unclassified folder is still a success, but ExecFileName and ProvPath stay empty.
    a.Type = 0;
    a.SigBlobCount = 0;
  }
  // Moved only now because sdk and pkg refer into plist.
  a.infoplist = std::move(*plist);
  a.FileName = exe;
  a.CDResPath = a.BundlePath + "/_CodeSignature/";
  a.InfosPath = info;
  a.InfosContent = std::move(content);
  return a;
}

}  // namespace macho::app

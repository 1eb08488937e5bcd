// Classification of the input: single files, macOS and iOS bundles, frameworks, and their errors.
#include <gtest/gtest.h>
#include <plist/plist.h>

#include <filesystem>
#include <functional>
#include <map>

#include "talvex/macho/app.h"
#include "tests/support/tempdir.h"

namespace {
namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteBytes;

// plist_dict_set_item hands the new node to the dictionary, so the one plist_free(d) releases the
// values too. The output buffer is separate and is freed on its own. Values can only be strings
// here, which is why the case with an integer value writes its XML by hand.
std::string Plist(const std::map<std::string, std::string>& keys, bool binary = false) {
  plist_t d = plist_new_dict();
  for (const auto& [k, v] : keys) plist_dict_set_item(d, k.c_str(), plist_new_string(v.c_str()));
  char* out = nullptr;
  uint32_t n = 0;
  if (binary) plist_to_bin(d, &out, &n);
  else plist_to_xml(d, &out, &n);
  // The length is passed because a binary plist can contain zero bytes, where a plain C string
  // copy would stop.
  std::string s(out, n);
  free(out);
  plist_free(d);
  return s;
}

TEST(InputBundles, Classification) {
  TempDir dir;
  const fs::path root = dir.path();
  // When error is set, the expected values from type to blobs are not looked at. An empty path
  // means that the field itself must be empty, not that it equals root.
  struct Case {
    std::string name;
    std::function<fs::path()> make;
    int type;
    std::string bundle, exec, prov, ident;  // relative to root
    int blobs;
    std::string error;  // exact text when set
  };
  // The lambdas run later, in the loop, and write under the same root, so each case needs a name
  // of its own there. The first case is a regular file: in spite of its .app ending it must come
  // out as type 20, with the file name minus its extension as identifier.
  const std::vector<Case> cases = {
      {"a file named like a bundle", [&] { WriteBytes(root / "Tool.app", "x"); return root / "Tool.app"; }, 20, "",
       "Tool.app", "", "Tool", 3},
      {"macOS application",
       [&] {
         WriteBytes(root / "Y.app/Contents/Info.plist",
                    Plist({{"CFBundleExecutable", "Y"}, {"DTSDKName", "macosx10.15"}, {"CFBundlePackageType", "APPL"},
                           {"CFBundleIdentifier", "com.example.y"}}));
         return root / "Y.app";
       },
       18, "Y.app/Contents", "Y.app/Contents/MacOS/Y", "Y.app/Contents/embedded.provisionprofile", "com.example.y", 4},
      {"iOS application with its Info.plist at the top (binary form)",
       [&] {
         WriteBytes(root / "X.app/Info.plist",
                    Plist({{"CFBundleExecutable", "X"}, {"DTSDKName", "iphoneos13.2"}, {"CFBundleIdentifier", "i.x"}},
                          true));
         return root / "X.app";
       },
       19, "X.app", "X.app/X", "X.app/embedded.mobileprovision", "i.x", 5},
      {"framework through Versions/Current",
       [&] {
         // The plist is stored below Versions/A and the expected paths name Versions/A too, so
         // Init has to follow Current and report the folder it points to.
         WriteBytes(root / "F.framework/Versions/A/Resources/Info.plist",
                    Plist({{"CFBundleExecutable", "F"}, {"DTSDKName", "macosx11"}, {"CFBundlePackageType", "FMWK"}}));
         fs::create_directory_symlink("A", root / "F.framework/Versions/Current");
         return root / "F.framework";
       },
       18, "F.framework/Versions/A", "F.framework/Versions/A/F", "F.framework/Versions/A/embedded.provisionprofile",
       "", 4},
      {"macOS only by the executable's name",
       [&] {
         // With no DTSDKName and no package type, the letters MacOS inside the executable name are
         // what is left to give type 18.
         WriteBytes(root / "M.bundle/Info.plist", Plist({{"CFBundleExecutable", "MyMacOSTool"}}));
         return root / "M.bundle";
       },
       18, "M.bundle", "M.bundle/MyMacOSTool", "M.bundle/embedded.provisionprofile", "", 4},
      {"unclassified BNDL",
       [&] {
         // Init succeeds for this input, with type 0 and empty executable and profile paths. The
         // bundle path is still filled in, and so is CDResPath, which the loop checks for types
         // other than 20.
         WriteBytes(root / "B.bundle/Info.plist", Plist({{"CFBundleExecutable", "Foo"}, {"CFBundlePackageType", "BNDL"}}));
         return root / "B.bundle";
       },
       0, "B.bundle", "", "", "", 0},
      {"bundle name only",
       [&] {
         WriteBytes(root / "N.app/Contents/Info.plist", Plist({{"CFBundleName", "Named"}, {"DTSDKName", "macosx"},
                                                               {"CFBundlePackageType", "APPL"}}));
         return root / "N.app";
       },
       18, "N.app/Contents", "N.app/Contents/MacOS/Named", "N.app/Contents/embedded.provisionprofile", "", 4},
      {"no executable name",
       [&] { WriteBytes(root / "E.app/Contents/Info.plist", Plist({{"DTSDKName", "macosx"}})); return root / "E.app"; },
       0, "", "", "", "", 0, "从info.plist中无法获取主程序名称"},
      {"executable name with a path",
       [&] {
         WriteBytes(root / "P.app/Contents/Info.plist", Plist({{"CFBundleExecutable", "../../../etc/x"}}));
         return root / "P.app";
       },
       0, "", "", "", "", 0, "分析info.plist出错: executable name \"../../../etc/x\" leads out of the bundle"},
      {"executable name not a string",
       [&] {
         WriteBytes(root / "S.app/Contents/Info.plist",
                    "<?xml version=\"1.0\"?><plist version=\"1.0\"><dict><key>CFBundleExecutable</key><integer>1"
                    "</integer></dict></plist>");
         return root / "S.app";
       },
       0, "", "", "", "", 0, "分析info.plist出错: CFBundleExecutable: not a string"},
      {"Versions/Current leading out of the framework",
       [&] {
         fs::create_directories(root / "G.framework/Versions");
         // Counted from Versions, the three steps up are G.framework, root and root's parent, so
         // the link ends outside the framework.
         fs::create_directory_symlink("../../..", root / "G.framework/Versions/Current");
         return root / "G.framework";
       },
       0, "", "", "", "", 0, ""},
      {"Versions/Current a plain folder",
       [&] { fs::create_directories(root / "H.framework/Versions/Current"); return root / "H.framework"; }, 0, "", "",
       "", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path in = c.make();
    auto a = macho::app::Init(in.string(), "");
    // The two Versions/Current cases must fail as well but leave error empty: their message
    // contains the temporary path, so its start is built from the input below. Renaming these
    // cases would send them to the success checks.
    if (!c.error.empty() || c.name.starts_with("Versions/Current")) {
      ASSERT_FALSE(a);
      if (!c.error.empty()) EXPECT_EQ(a.error().Message(), c.error);
      else EXPECT_TRUE(a.error().Message().starts_with("发现无法识别的格式路径:" + (in / "Versions/Current").string() + "/"))
          << a.error().Message();
      continue;
    }
    ASSERT_TRUE(a) << a.error().Message();
    auto rel = [&](const std::string& p) { return p.empty() ? std::string() : (root / p).string(); };
    EXPECT_EQ(a->Type, c.type);
    EXPECT_EQ(a->BundlePath, rel(c.bundle));
    EXPECT_EQ(a->ExecFileName, c.type == 20 ? in.string() : rel(c.exec));
    EXPECT_EQ(a->ProvPath, rel(c.prov));
    EXPECT_EQ(a->SigBlobCount, c.blobs);
    // Left out for a single file, whose bundle path is empty: the expected text would be a bare
    // /_CodeSignature/.
    if (c.type != 20) {
      EXPECT_EQ(a->CDResPath, rel(c.bundle) + "/_CodeSignature/");
    }
    EXPECT_EQ(a->GetIdentifier(), c.ident);
  }
  auto missing = macho::app::Init((root / "nothing.app").string(), "");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("打开输入文件出错")) << missing.error().Message();
  fs::create_directories(root / "Empty.app");
  auto no_plist = macho::app::Init((root / "Empty.app").string(), "");
  ASSERT_FALSE(no_plist);
  // The message must name the folder; what follows the colon is left open.
  EXPECT_TRUE(no_plist.error().Message().starts_with("读取info.plist出错, 无法识别输入文件类型 " +
                                                     (root / "Empty.app").string() + ": "))
      << no_plist.error().Message();
}

}  // namespace

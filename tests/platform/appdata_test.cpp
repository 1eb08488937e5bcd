// The user's application-data folder: which variable wins, values that are passed over, and that no setting
// ever yields the file-system root.
#include <gtest/gtest.h>

#include <optional>

#include "platform/system.h"
#include "tests/support/tempdir.h"

namespace {

using namespace winplat;

std::optional<std::string> AppData() {
  WCHAR path[260];
  if (SHGetFolderPathW(nullptr, CSIDL_APPDATA, nullptr, 0, path) != 0) return std::nullopt;
  return Narrow(path);
}

TEST(AppDataFolder, WhichSettingWins) {
  struct Row {
    const char* appdata;
    const char* xdg;
    const char* home;
    std::optional<std::string> want;
  } rows[] = {
      {"/a/roaming", "/x", "/h", "/a/roaming"},
      {"", "/x/config/", "/h", "/x/config"},
      {"relative", "also/relative", "/h", "/h/.config"},  // relative values are passed over
      {nullptr, nullptr, "/", "/.config"},
      {"/", "/x", "/h", std::nullopt},  // never the root itself
  };
  for (const auto& row : rows) {
    testsupport::ScopedEnv a("APPDATA", row.appdata ? row.appdata : "");
    testsupport::ScopedEnv x("XDG_CONFIG_HOME", row.xdg ? row.xdg : "");
    testsupport::ScopedEnv h("HOME", row.home);
    EXPECT_EQ(AppData(), row.want) << (row.appdata ? row.appdata : "-");
  }
  WCHAR path[260];
  EXPECT_NE(SHGetFolderPathW(nullptr, 0x05, nullptr, 0, path), 0);  // only the application-data folder
}

}  // namespace

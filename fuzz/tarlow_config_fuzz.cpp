// Fuzz entry point for Tarlow's Config.xml: any file must load or raise one of the tool's errors; a file that
// loads without a UUID gets one, and the rewritten file must load again with that same UUID, the same masks and
// the same rules, attribute for attribute.
// The rules' masks are tried on a name too.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "Tarlow/Config_u.h"
#include "fuzz/fuzz_util.h"

namespace {

const std::string& Folder() {
  // Never destroyed: the exit handler below runs after the destructors of statics made before it returns.
  static const std::string& dir = *new std::string([] {
    // Every rewrite is flushed to disk: in memory where the system offers it, the runs stay fast.
    std::error_code ec;
    const std::filesystem::path base =
        std::filesystem::is_directory("/dev/shm", ec) ? std::filesystem::path("/dev/shm") : std::filesystem::temp_directory_path();
    std::string t = (base / "tarlow-config-fuzz.XXXXXX").string();
    if (!::mkdtemp(t.data())) std::abort();
    std::atexit([] { std::filesystem::remove_all(Folder()); });
    return t;
  }());
  return dir;
}

void ConfigFile(const uint8_t* data, size_t size) {
  const std::string path = Folder() + "/Config.xml";
  {
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  tarlow::TConfig config(nullptr, path);
  try {
    config.Load();
  } catch (const tarlow::Exception&) {
    return;
  }
  tarlow::TConfig again(nullptr, path);
  try {
    again.Load();
  } catch (const tarlow::Exception&) {
    fuzz::Check(false);  // what loaded once must load again after its own rewrite
  }
  fuzz::Check(again.UUID() == config.UUID());
  fuzz::Check(again.FileExts() == config.FileExts());
  fuzz::Check(again.Rules()->Items().size() == config.Rules()->Items().size());
  for (size_t i = 0; i < config.Rules()->Items().size(); ++i) {
    const tarlow::TRule& a = *config.Rules()->Items()[i];
    const tarlow::TRule& b = *again.Rules()->Items()[i];
    fuzz::Check(a.Name() == b.Name() && a.Cert() == b.Cert() && a.Sha2Cert() == b.Sha2Cert() && a.Desc() == b.Desc() &&
                a.InfoUrl() == b.InfoUrl() && a.Timestamp() == b.Timestamp() && a.FileExts() == b.FileExts() &&
                a.EnumSubDir() == b.EnumSubDir() && a.SkipSigned() == b.SkipSigned() && a.Time() == b.Time());
  }
  for (const auto& rule : config.Rules()->Items()) {
    fuzz::Check(config.Rules()->Find(rule->Name()) != nullptr);
    try {
      (void)rule->AllowFileExt("dir/sub/setup.EXE");
    } catch (const tarlow::EMaskException&) {
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  ConfigFile(data, size);
  return 0;
}

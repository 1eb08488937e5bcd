// makecab: a stand-in for the Windows cabinet maker, taking the subset dastrin uses:
//   makecab /F DIRECTIVES /D maxdisksize=N /D CabinetNameTemplate=NAME /D DiskDirectory1=FOLDER
// The directive file holds one quoted source path per line, in the GBK code page. The cabinet (one folder,
// MSZIP) holds each file under its base name and is written to FOLDER/NAME through a temporary file and a
// rename. Exit status 0 on success, 1 with a reason on standard error otherwise.
#include <gio/gio.h>
#include <libgcab.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "common/atomic_file.h"
#include "common/error.h"
#include "tools/makecab/directives.h"

namespace {

namespace fs = std::filesystem;

constexpr uint64_t kMaxDirectiveFile = 16u << 20;

struct GErrorText {
  GError* e = nullptr;
  ~GErrorText() {
    if (e) g_error_free(e);
  }
  std::string Text() const { return e ? e->message : "unknown error"; }
};

common::Status Make(const makecab::Args& a) {
  auto text = common::ReadFile(a.directives, kMaxDirectiveFile);
  if (!text) return common::Fail(text.error(), "directive file");
  auto files = makecab::ParseDirectives(*text);
  if (!files) return std::unexpected(files.error());
  GCabCabinet* cab = gcab_cabinet_new();
  GCabFolder* folder = gcab_folder_new(GCAB_COMPRESSION_MSZIP);
  struct Unref {
    gpointer a, b;
    ~Unref() {
      g_object_unref(b);
      g_object_unref(a);
    }
  } unref{cab, folder};

  std::set<std::string> names;
  uint64_t total = 0;
  for (const auto& f : *files) {
    struct stat st {};
    if (::stat(f.c_str(), &st) != 0) return std::unexpected(common::SysError(f, errno));
    if (!S_ISREG(st.st_mode)) return common::Failf("{}: not a regular file", f);
    const std::string name = fs::path(f).filename().string();
    if (!names.insert(name).second) return common::Failf("{}: a file of that name is already in the cabinet", name);
    total += static_cast<uint64_t>(st.st_size);
    if (total > a.max_disk) return common::Failf("the files do not fit one cabinet of {} bytes", a.max_disk);
    GFile* gf = g_file_new_for_path(f.c_str());
    GCabFile* cf = gcab_file_new_with_file(name.c_str(), gf);
    g_object_unref(gf);
    GErrorText err;
    const gboolean ok = gcab_folder_add_file(folder, cf, FALSE, nullptr, &err.e);
    g_object_unref(cf);
    if (!ok) return common::Failf("{}: {}", f, err.Text());
  }
  {
    GErrorText err;
    if (!gcab_cabinet_add_folder(cab, folder, &err.e)) return common::Fail(err.Text());
  }

  // The writer seeks back to fill in offsets: it gets the named temporary as a seekable stream.
  const fs::path target = fs::path(a.folder) / a.name;
  auto out = common::AtomicFile::Create(target, 0644, true, false);
  if (!out) return std::unexpected(out.error());
  GFile* temp = g_file_new_for_path(out->TempPath().c_str());
  GErrorText err;
  GFileIOStream* io = g_file_open_readwrite(temp, nullptr, &err.e);
  g_object_unref(temp);
  if (!io) return common::Failf("{}: {}", target.string(), err.Text());
  const gboolean ok =
      gcab_cabinet_write_simple(cab, g_io_stream_get_output_stream(G_IO_STREAM(io)), nullptr, nullptr, nullptr, &err.e) &&
      g_io_stream_close(G_IO_STREAM(io), nullptr, err.e ? nullptr : &err.e);
  g_object_unref(io);
  if (!ok) return common::Failf("{}: {}", target.string(), err.Text());
  if (auto c = out->Commit(); !c) return c;
  std::printf("makecab: %s: %zu files\n", target.c_str(), files->size());
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  auto args = makecab::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    std::fprintf(stderr, "makecab: %s\n", args.error().Message().c_str());
    return 1;
  }
  if (auto s = Make(*args); !s) {
    std::fprintf(stderr, "makecab: %s\n", s.error().Message().c_str());
    return 1;
  }
  return 0;
}

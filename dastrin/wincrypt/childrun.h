#pragma once
// Signature removal and timestamp addition through the signing program (module p7sign): the program runs
// as a child with "remove -i IN -o OUT FLAG" or "timestamp -i IN -o OUT -t TS"; its standard output and
// error are read as one stream in the order written. A failure's text is what the child printed after the
// last ":" (its innermost reason), or, when the child could not be run, that piece, ": " and the reason.
// Each run has a deadline (children::Deadline()): a child that outlives it is ended with everything it started
// (its own process group), and the call fails. Children get OS=Windows_NT (children::Options()).
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>

#include "common/atomic_file.h"
#include "common/error.h"
#include "dastrin/foundation/children.h"

namespace dastrin::p7sign {

// The signing program's file name in the services' bin folder.
inline constexpr const char* kSigningProgram = "talvex";

common::Status Remove(const std::string& bin, const std::string& in, const std::string& out, const std::string& flag,
                      std::chrono::milliseconds deadline = children::Deadline());
common::Status AddTimestamp(const std::string& bin, const std::string& in, const std::string& out,
                            const std::string& ts, std::chrono::milliseconds deadline = children::Deadline());

// Kind of RunOnCopy's error when its temporary folder cannot be made.
inline constexpr int kRunFolderKind = 0x52464f4c;
// Kind of the error of a name that leads to no regular file (TargetFile).
inline constexpr int kNotAFileKind = 0x4e524547;

// The regular file a user's name leads to, every link followed: absolute, with no link left in it. Runs write
// there (their folder, temporary file and rename beside the target), so a symbolic link the user named stays
// a link and its target gets the new bytes. A name that leads nowhere (missing, dangling, a loop) or to
// anything but a regular file (a folder, a FIFO, a device) fails with kNotAFileKind.
common::Result<std::filesystem::path> TargetFile(const std::filesystem::path& name);

// A private folder (0700, hidden) beside a user's file for one run's output, removed with everything in it
// when the object goes. Beside the file, so the output replaces it by a rename.
class RunFolder {
 public:
  static common::Result<RunFolder> Beside(const std::filesystem::path& file);
  RunFolder(RunFolder&& o) noexcept
      : dir_(std::move(o.dir_)), out_(std::move(o.out_)), made_(o.made_), on_stop_(std::move(o.on_stop_)) {
    o.dir_.clear();
  }
  RunFolder& operator=(RunFolder&&) = delete;
  ~RunFolder();
  const std::filesystem::path& path() const { return dir_; }

  // The run's output path in the folder, made now as an empty file: talvex then treats its output as a file
  // it replaces and flushes it while writing, so the flush before the final rename finds little left.
  std::filesystem::path Output(const std::string& name);
  // Whether the run wrote its output: it is no longer the empty file Output made.
  bool Written() const;

 private:
  explicit RunFolder(std::filesystem::path dir) : dir_(std::move(dir)), on_stop_(dir_) {}
  std::filesystem::path dir_;
  std::filesystem::path out_;
  struct { dev_t dev = 0; ino_t ino = 0; } made_;
  // A service that stops while the run still goes on removes the folder before it exits.
  common::RemoveTreeOnSignal on_stop_;
};

// Puts `output` (a regular file in the same file system) in the place of `file` by a rename, with `file`'s
// permission bits (never setuid/setgid); a `file` that exists and is not a regular file (or a link to one)
// is refused. Either the old or the new file is there at every moment. With `read` (the file as it was when
// the run that made `output` began), a `file` that is no longer that file, or changed, stays as it is and
// the call fails with common::FileChangedError: the other program's change is never lost.
common::Status ReplaceByRename(const std::filesystem::path& output, const std::filesystem::path& file,
                               const common::FileStamp* read = nullptr);

// The services' frame around a child run: `run` gets the user's file (TargetFile: absolute, so a name
// starting with "-" never reads as a flag, and a link's target) and an output path in a RunFolder beside it;
// on success the output replaces that file (ReplaceByRename, expecting the file as it was before the run). The
// folder is removed on every way out. A name
// that leads to no regular file fails with kNotAFileKind, a folder that cannot be made with kRunFolderKind;
// `run`'s own error passes unchanged; a run that succeeds without writing its output fails, and the file
// stays as it was.
common::Status RunOnCopy(const std::string& file,
                         const std::function<common::Status(const std::string& in, const std::string& out)>& run);

}  // namespace dastrin::p7sign

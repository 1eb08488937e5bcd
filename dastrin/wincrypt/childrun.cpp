/*
 * Runs the signing program as a child and puts its result in the place of a user's file. Remove
 * and AddTimestamp only build argument lists for Run, which turns the child's exit into a status.
 * RunOnCopy frames such a run: it resolves the file, stamps it, makes a RunFolder beside it, calls
 * the run, checks that output was written and renames it over the file. That order matters,
 * because the stamp must predate the run and the folder must outlive the rename.
 */
#include "dastrin/wincrypt/childrun.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/process.h"

namespace dastrin::p7sign {

namespace {

namespace fs = std::filesystem;

// The text after the last ":" of the output, as it stands; the whole output when it has none.
std::string LastPiece(const std::string& output) {
  // For "sign: open a.exe: denied" this returns " denied", leading space included. Output that
  // ends in a colon gives an empty text.
  const size_t colon = output.rfind(':');
  return colon == std::string::npos ? output : output.substr(colon + 1);
}

// The log receives the child's whole output and status, while the caller gets only the last piece
// as the error.
common::Status Run(const std::string& bin, const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                   const std::string& log_what) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessOptions o = children::Options();
  o.merge_stderr = true;
  o.timeout = deadline;
  auto r = common::RunProcess(argv, o);
  if (!r) {
    // Not run to its end: no output to quote, the reason instead.
    spdlog::error("{} failed {}({})", log_what, "", r.error().Message());
    return common::Fail(": " + r.error().Message());
  }
  if (r->exit_code == 0) return {};
  // A negative exit code means that a signal ended the child, so the signal number is logged
  // instead.
  const std::string status = r->exit_code >= 0 ? "exit status " + std::to_string(r->exit_code)
                                               : "signal: " + std::to_string(r->signal);
  spdlog::error("{} failed {}({})", log_what, r->out, status);
  return common::Fail(LastPiece(r->out));
}

}  // namespace

common::Status Remove(const std::string& bin, const std::string& in, const std::string& out, const std::string& flag,
                      std::chrono::milliseconds deadline) {
  return Run(bin, {"remove", "-i", in, "-o", out, flag}, deadline, "Remove " + flag);
}

common::Status AddTimestamp(const std::string& bin, const std::string& in, const std::string& out,
                            const std::string& ts, std::chrono::milliseconds deadline) {
  return Run(bin, {"timestamp", "-i", in, "-o", out, "-t", ts}, deadline, "add timestamp " + ts);
}

common::Result<fs::path> TargetFile(const fs::path& name) {
  std::error_code ec;
  fs::path target = fs::canonical(name, ec);
  if (ec) return std::unexpected(common::SysError(name.string(), ec.value()).WithKind(kNotAFileKind));
  struct stat st {};
  if (::stat(target.c_str(), &st) != 0)
    return std::unexpected(common::SysError("stat " + target.string(), errno).WithKind(kNotAFileKind));
  if (!S_ISREG(st.st_mode))
    return std::unexpected(common::Error(target.string() + ": not a regular file").WithKind(kNotAFileKind));
  return target;
}

common::Result<RunFolder> RunFolder::Beside(const fs::path& file) {
  // A bare name such as "a.exe" has no parent, so the current folder is used.
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  std::string pattern = (parent / ".dastrin-XXXXXX").string();
  // mkdtemp replaces the six X in place, so afterwards the pattern holds the folder's real name.
  if (!::mkdtemp(pattern.data())) {
    common::Error e = common::SysError("make a temporary folder beside " + file.string(), errno);
    return std::unexpected(e.WithKind(kRunFolderKind));
  }
  return RunFolder(pattern);
}

fs::path RunFolder::Output(const std::string& name) {
  out_ = dir_ / name;
  if (const int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600); fd >= 0) {
    struct stat st {};
    // Device and inode identify the placeholder for Written. If it could not be made they stay 0.
    if (::fstat(fd, &st) == 0) made_ = {st.st_dev, st.st_ino};
    ::close(fd);
  }
  return out_;
}

bool RunFolder::Written() const {
  struct stat st {};
  if (out_.empty() || ::lstat(out_.c_str(), &st) != 0) return false;
  // Both signs are needed: a program that writes in place keeps the inode but changes the size,
  // and one that renames its own file over the placeholder changes the inode, even if that file is
  // empty.
  return !(st.st_dev == made_.dev && st.st_ino == made_.ino && st.st_size == 0);
}

RunFolder::~RunFolder() {
  // A moved-from object has an empty path, so only the last holder deletes the folder.
  if (dir_.empty()) return;
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

common::Status ReplaceByRename(const fs::path& output, const fs::path& file, const common::FileStamp* read) {
  // Non-blocking: opening a FIFO for reading would wait for a writer.
  const int fd = ::open(output.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return std::unexpected(common::SysError("open " + output.string(), errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  struct stat out_st {};
  if (::fstat(fd, &out_st) != 0) return std::unexpected(common::SysError("stat " + output.string(), errno));
  if (!S_ISREG(out_st.st_mode)) return common::Failf("{}: not a regular file", output.string());
  // Used when the file does not exist yet; otherwise its own bits replace it, so mode 0755 is
  // carried over.
  mode_t mode = 0644;
  struct stat st {};
  if (::stat(file.c_str(), &st) == 0) {
    if (!S_ISREG(st.st_mode)) return common::Failf("{}: not a regular file", file.string());
    mode = st.st_mode & 0777;
  } else if (errno != ENOENT) {
    return std::unexpected(common::SysError("stat " + file.string(), errno));
  }
  // Set before the rename, so the new file never appears under the user's name with the
  // placeholder's 0600.
  if (::fchmod(fd, mode) != 0) return std::unexpected(common::SysError("chmod " + output.string(), errno));
  // The contents must reach the disk before the name does, or a crash could leave the name on an
  // incomplete file.
  if (::fsync(fd) != 0) return std::unexpected(common::SysError("sync " + output.string(), errno));
  // Just before the rename: the flush above may take long.
  if (read) {
    if (auto same = common::ExpectUnchanged(file, *read); !same) return same;
  }
  if (::rename(output.c_str(), file.c_str()) != 0)
    return std::unexpected(common::SysError("rename " + output.string() + " to " + file.string(), errno));
  // Flushing the folder makes the rename itself durable. Its result is ignored, because the
  // replacement has already happened.
  const fs::path parent = file.has_parent_path() ? file.parent_path() : fs::path(".");
  if (const int dfd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

common::Status RunOnCopy(const std::string& file,
                         const std::function<common::Status(const std::string& in, const std::string& out)>& run) {
  auto target = TargetFile(file);
  if (!target) return std::unexpected(target.error());
  const fs::path& in = *target;
  // Taken before the run, so that a change made by another program while the child works is
  // noticed just before the rename.
  auto read = common::StampOf(in);
  if (!read) return std::unexpected(read.error().WithKind(kNotAFileKind));
  auto folder = RunFolder::Beside(in);
  if (!folder) return std::unexpected(folder.error());
  // The output keeps the file's own name inside the private folder, so the child sees the same
  // extension.
  const fs::path out = folder->Output(in.filename().string());
  if (auto s = run(in.string(), out.string()); !s) return s;
  // A zero exit status alone is not enough: without this check the empty placeholder would replace
  // the user's file.
  if (!folder->Written()) return common::Fail("the run wrote no output");
  return ReplaceByRename(out, in, &*read);
}

}  // namespace dastrin::p7sign

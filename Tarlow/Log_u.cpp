/*
 * Appends time-stamped lines to a log file named after the day, which several processes may share.
 * Activation settles the folder, name and date and opens the file under a shared lock; each logged
 * line then goes to the attached list and to that file; deactivation, which the destructor also
 * runs, closes it and removes it if nothing was written. The date in the name and the times in the
 * lines come from the same replaceable clock.
 */
#include "Tarlow/Log_u.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>

#include "common/atomic_file.h"

namespace tarlow {

namespace {

namespace fs = std::filesystem;

std::tm LocalTime(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  return tm;
}

std::string TwoDigits(int v) { return FormatA("%.2d", v); }

std::string ProgramFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string(".") : exe.parent_path().string();
}

// Device and inode identify the file itself: a path can be unlinked and created again while a
// descriptor still refers to the old one.
bool SameFile(int fd, const std::string& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace

TLogger::TLogger() : FNow([] { return std::chrono::system_clock::now(); }) {}

TLogger::~TLogger() { SetActive(false); }

void TLogger::SetActive(bool Value) {
  if (Value == FActive) return;
  if (Value) {
    FActive = true;
    try {
      OpenLogFile();
    } catch (...) {
      // Reset so that a later SetActive(true) tries again instead of returning early as already
      // active.
      FActive = false;
      throw;
    }
    return;
  }
  FActive = false;
  if (FFile < 0) return;
  struct stat st {};
  // The size is read again under the exclusive lock, because another run may have written and left
  // after the first look.
  if (::fstat(FFile, &st) == 0 && st.st_size == 0 && ::flock(FFile, LOCK_EX | LOCK_NB) == 0 &&
      ::fstat(FFile, &st) == 0 && st.st_size == 0 && SameFile(FFile, FCurrFileName))
    ::unlink(FCurrFileName.c_str());
  ::close(FFile);
  FFile = -1;
}

void TLogger::OpenLogFile() {
  if (FLogDir.empty()) FLogDir = ProgramFolder() + "/Log";
  std::error_code ec;
  fs::create_directories(FLogDir, ec);
  if (ec) RaiseErrno("Cannot create the log folder " + FLogDir, ec.value());
  const std::tm tm = LocalTime(FNow());
  // tm_year counts from 1900 and tm_mon from 0: 124, 2 and 5 give "20240305".
  const std::string date = FormatA("%.4d", tm.tm_year + 1900) + TwoDigits(tm.tm_mon + 1) + TwoDigits(tm.tm_mday);
  FCurrFileName = FormatA("%s/%s%s.log", FLogDir, FFilePrefix, date);
  // A run deleting its empty file holds it exclusively; the file locked here must still be the one at the path.
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Opened without blocking, so a FIFO at the path is refused instead of waited on.
    int fd = ::open(FCurrFileName.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NONBLOCK, 0600);
    if (fd < 0) RaiseErrno("Cannot open the log file " + FCurrFileName, errno);
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      throw EInOutError("The log file " + FCurrFileName + " is not a regular file");
    }
    ::fcntl(fd, F_SETFL, O_WRONLY | O_APPEND);
    while (::flock(fd, LOCK_SH) != 0 && errno == EINTR) {
    }
    // Without this check, a file unlinked between open and lock would swallow the lines under no
    // name; the next attempt creates a new one.
    if (SameFile(fd, FCurrFileName)) {
      FFile = fd;
      return;
    }
    ::close(fd);
  }
  throw EInOutError("The log file " + FCurrFileName + " keeps being replaced");
}

void TLogger::Log(std::string_view S) {
  if (!FActive) return;
  const std::tm tm = LocalTime(FNow());
  std::string line = "[" + TwoDigits(tm.tm_mon + 1) + "-" + TwoDigits(tm.tm_mday) + " " + TwoDigits(tm.tm_hour) + ":" +
                     TwoDigits(tm.tm_min) + ":" + TwoDigits(tm.tm_sec) + "] ";
  line += S;
  // The list receives the line without the line break, which is added for the file alone.
  if (FItems) {
    std::lock_guard lock(FItemsLock);
    FItems->insert(FItems->begin(), line);
  }
  if (FFile >= 0) {
    line += sLineBreak;
    std::lock_guard lock(FFileLock);
    // One write per line: appends of other runs never cut into it.
    (void)common::WriteAll(FFile, line.data(), line.size());
  }
}

}  // namespace tarlow

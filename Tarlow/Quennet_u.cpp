/*
 * Builds the list of files to work on and runs the signing thread. AddSignFile is the single gate
 * into the list: Walk hands it both plain files and accepted links, so the rule's masks and the
 * duplicate check hold however a name arrives. AddSignDir resolves the start folder once, and Walk
 * passes that root down unchanged to test link targets against it. SignAll chooses the hash mode
 * from the rule's certificates, then blocks until the worker ends.
 */
#include "Tarlow/Quennet_u.h"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <memory>

#include "Tarlow/Func_u.h"
#include "Tarlow/Quennet_Signer.h"
#include "Tarlow/Rtl.h"

namespace tarlow {

namespace {

// Folders nest far less deep than this; a deeper walk is a loop through a mount.
constexpr int kMaxDepth = 256;

// A null buffer makes realpath allocate the result, hence the free. Failure, such as a dangling
// link, gives an empty string.
std::string RealPath(const std::string& path) {
  std::unique_ptr<char, decltype(&std::free)> p(::realpath(path.c_str(), nullptr), &std::free);
  return p ? std::string(p.get()) : std::string();
}

// Both paths must be resolved already. The separator test keeps "/data/ab" out of "/data/a"; "/"
// needs its own case because it already ends in the separator.
bool Inside(const std::string& path, const std::string& root) {
  if (root == "/") return !path.empty();
  return path.size() > root.size() && path.compare(0, root.size(), root) == 0 && path[root.size()] == '/';
}

std::string Join(const std::string& dir, const std::string& name) {
  return !dir.empty() && dir.back() == '/' ? dir + name : dir + "/" + name;
}

}  // namespace

void TQuennet::AddSignFile(const std::string& FileName) {
  struct stat st {};
  if (::stat(FileName.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  if (!ActiveRule || !ActiveRule->AllowFileExt(FileName)) return;
  // Recorded only after the rule accepts the file, so a refused file can still be added under
  // another rule.
  if (!FIdentities.insert({static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)}).second) return;
  FFiles.push_back(FileName);
}

void TQuennet::AddSignDir(const std::string& Dir) {
  struct stat st {};
  if (::stat(Dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    throw EDirectoryNotFoundException("The folder \"" + Dir + "\" does not exist");
  Walk(Dir, RealPath(Dir), 0);
}

void TQuennet::Walk(const std::string& Dir, const std::string& Root, int Depth) {
  if (Depth > kMaxDepth) throw EInOutError("The folder \"" + Dir + "\" nests too deep");
  struct Closer {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, Closer> d(::opendir(Dir.c_str()));
  if (!d) RaiseErrno("Cannot read the folder \"" + Dir + "\"", errno);
  const bool sub = ActiveRule && ActiveRule->EnumSubDir();
  for (;;) {
    // A null from readdir means either the end or an error; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    const dirent* e = ::readdir(d.get());
    if (!e) {
      if (errno) RaiseErrno("Cannot read the folder \"" + Dir + "\"", errno);
      break;
    }
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = Join(Dir, name);
    struct stat st {};
    // lstat describes the link itself, so a folder link never reaches the recursion below. An
    // entry that vanished meanwhile is skipped.
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      AddSignFile(path);
    } else if (S_ISLNK(st.st_mode)) {
      // A link is taken only to a file inside the walked folder; links to folders are never followed.
      const std::string target = RealPath(path);
      struct stat t {};
      if (!target.empty() && Inside(target, Root) && ::stat(target.c_str(), &t) == 0 && S_ISREG(t.st_mode))
        AddSignFile(path);
    } else if (S_ISDIR(st.st_mode) && sub) {
      Walk(path, Root, Depth + 1);
    }
  }
}

int TQuennet::SignAll(bool UseDriver) {
  // Stays SHA-1 also when neither certificate is set.
  TSignHashMode mode = shSha1;
  if (!ActiveRule->Cert().empty() && !ActiveRule->Sha2Cert().empty()) mode = shDualSigning;
  else if (!ActiveRule->Sha2Cert().empty()) mode = shSha256Append;
  TSignerThread worker;
  worker.SetUseDriver(UseDriver);
  worker.SetSignHashMode(mode);
  worker.Start();
  worker.WaitFor();
  // The worker catches every file's errors; one that still escaped ends the run as an error of the program.
  if (worker.FatalException()) std::rethrow_exception(worker.FatalException());
  return worker.FailNum;
}

}  // namespace tarlow


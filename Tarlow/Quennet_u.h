#pragma once
// The tool's central object: the list of files to work on, collected from the names on the command line and
// filtered by the selected rule's masks, and the two operations over it (the sign run and the verification
// report). The list keeps insertion order; a file is listed once however it is named (file identity: device
// and inode, so letter case, "./" and hard links do not make two entries).
#include <cstdint>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace tarlow {

class TQuennet {
 public:
  TQuennet() = default;
  TQuennet(const TQuennet&) = delete;
  TQuennet& operator=(const TQuennet&) = delete;

  const std::vector<std::string>& Files() const { return FFiles; }

  // Appends FileName (as given) when it is a regular file (links followed) not listed yet that the selected
  // rule accepts.
  void AddSignFile(const std::string& FileName);
  // Adds every accepted regular file under Dir, in the file system's order, walking subfolders at once when
  // the rule asks for it. Folder links are not followed; a file link is taken only when its target lies
  // inside Dir. A missing or unreadable folder raises.
  void AddSignDir(const std::string& Dir);

  // The sign run over the list; the number of files that failed.
  int SignAll(bool UseDriver);
  // The verification report over the list; the number of files that failed.
  int SignVerify(bool DriverPolicy, bool RevokeCheck);

 private:
  void Walk(const std::string& Dir, const std::string& Root, int Depth);

  std::vector<std::string> FFiles;
  std::set<std::pair<uint64_t, uint64_t>> FIdentities;
};

}  // namespace tarlow

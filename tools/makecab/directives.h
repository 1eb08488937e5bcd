#pragma once
// The part of the Windows cabinet maker's command line and directive-file syntax that dastrin uses:
//   makecab /F DIRECTIVES /D maxdisksize=N /D CabinetNameTemplate=NAME /D DiskDirectory1=FOLDER
// and a directive file of one quoted source path per line in the GBK code page.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace makecab {

struct Args {
  std::string directives;
  uint64_t max_disk = 0;
  std::string name;
  std::string folder;
};

common::Result<Args> ParseArgs(const std::vector<std::string>& argv);

// The source paths of a directive file, as UTF-8. Only quoted paths and blank lines are accepted.
common::Result<std::vector<std::string>> ParseDirectives(std::string_view text);

}  // namespace makecab

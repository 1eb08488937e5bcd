/*
 * Supplies the settings shared by child-process runs and finds the programs to run; Options takes
 * its timeout from Deadline.
 */
#include "dastrin/foundation/children.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

namespace dastrin::children {

std::chrono::milliseconds Deadline() {
  static const std::chrono::milliseconds deadline = [] {
    std::chrono::milliseconds d = std::chrono::minutes(30);
    if (const char* v = std::getenv("DASTRIN_CHILD_DEADLINE"); v && *v) {
      char* end = nullptr;
      const double secs = std::strtod(v, &end);
      // The whole text must be a number: "90" gives 90000 ms, while "10m" leaves `end` at "m" and
      // keeps the 30 minutes. The range test comes before the cast, so huge values and NaN never
      // reach it.
      if (end && *end == '\0' && secs > 0 && secs < 7 * 86400.0)
        d = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
      else
        spdlog::warn("DASTRIN_CHILD_DEADLINE={} is not a number of seconds; using {} s", v, d.count() / 1000);
    }
    return d;
  }();
  return deadline;
}

common::ProcessOptions Options() {
  common::ProcessOptions o;
  o.env["OS"] = "Windows_NT";
  o.new_process_group = true;
  o.timeout = Deadline();
  o.max_line = 64 * 1024;
  o.exit_grace = std::chrono::seconds(2);
  return o;
}

std::string LookPath(const std::filesystem::path& bin, std::string_view name) {
  const std::string path = (bin / std::string(name)).string();
  struct stat st {};
  // stat follows symbolic links, so a link to an executable regular file is accepted.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || ::access(path.c_str(), X_OK) != 0) return {};
  return path;
}

}  // namespace dastrin::children

#pragma once
// dastrin's program entry: version lines, options, start checks, logging, foundation, background tasks,
// the registry, serving the local API, and the stop on a signal.
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dastrin::services {

inline constexpr const char* kVersion = "v1.14.15";
inline constexpr const char* kBuildTime = "2020-10-30T13:18:39+0800";

struct Options {
  std::string config = "./config.xml";
  std::string logPath;
  std::string dbPath = "./dastrin.db";
  std::string binPath = "./bin";
  bool debug = false;
  bool v = false;
};

// What the option parser made of a command line: the options, or the exit status and the text to print
// (usage for -h, the error and usage for a bad option).
struct ParsedOptions {
  Options options;
  std::optional<int> exit_status;
  std::string message;  // for standard error
};
// Go flag syntax: -name or --name, values after "=" or as the next argument, flags by name alone (or
// -name=true/false); "--" or the first argument that is no option ends the options.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// The folder part of a path, with its trailing separator; empty for a bare file name.
std::string FolderOf(const std::string& path);

int Main(int argc, char** argv);

}  // namespace dastrin::services

#pragma once
// Child processes: an argument vector, never a shell. Both output streams are read as they come, so a chatty
// child never blocks on a full pipe.
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"

namespace common {

// Kinds of RunProcess's errors.
enum ProcessErrorKind : int {
  kProcessPipe = 0x50501,     // the pipes to the child could not be made
  kProcessStart = 0x50502,    // the program is missing or could not be started
  kProcessTimeout = 0x50503,  // the deadline ended the run
};

struct ProcessOptions {
  // Variables set (or, with std::nullopt, removed) on top of the parent's environment.
  std::map<std::string, std::optional<std::string>> env;
  std::string working_dir;        // empty: the parent's
  std::string stdin_data;         // written to the child's standard input, then closed
  std::chrono::milliseconds timeout{0};  // 0: none; on expiry the child is killed and Run fails
  // Standard error goes into the standard-output pipe: one stream in the order written (`err` stays empty).
  bool merge_stderr = false;
  // The child leads a process group of its own; when the timeout expires the whole group is killed, so
  // nothing it started lives on.
  bool new_process_group = false;
  // Called with each complete line (without the newline) as it arrives; the line is also kept in the result.
  std::function<void(const std::string&)> on_stdout_line;
  std::function<void(const std::string&)> on_stderr_line;
  // Lines reach the callbacks as written, line feed (and any CR) included; the last piece may lack it.
  bool keep_line_ends = false;
  // A line longer than this reaches the callbacks in pieces of at most this many bytes, cut between
  // characters (0: no limit), so a child that never ends its line cannot fill the memory.
  size_t max_line = 0;
  // Output kept in ProcessResult::out/err; false keeps nothing (the callbacks see everything).
  bool collect_output = true;
  // Once the child has exited, reading stops after this long even when the pipes are still open (a process
  // it started holds them); 0: read until both pipes close.
  std::chrono::milliseconds exit_grace{0};
};

struct ProcessResult {
  int exit_code = -1;    // the exit status; -1 when killed by a signal
  int signal = 0;        // the signal that ended the child, 0 if none
  std::string out;
  std::string err;
};

// Runs argv[0] (an absolute path, or a name looked up in PATH) and waits for it. Fails only when the child
// cannot be started or the timeout expires; a non-zero exit status is a normal result. The child starts with
// no signal blocked and SIGHUP, SIGINT, SIGTERM and SIGPIPE at their default action, whatever the calling
// thread blocks or ignores; other ignored signals stay ignored, as across exec.
Result<ProcessResult> RunProcess(const std::vector<std::string>& argv, const ProcessOptions& opts = {});

// Full path of a program found in PATH, or empty.
std::string FindInPath(const std::string& name);

// Sends `sig` to the process group of every child running with new_process_group (a service stopping
// ends the programs it started, with everything they started); such a child started afterwards gets `sig`
// as soon as it runs.
void SignalProcessGroups(int sig);

// Waits until no child started with new_process_group is running (each has been waited for), or until
// `deadline`; false when some still run then.
bool WaitForProcessGroups(std::chrono::steady_clock::time_point deadline);

}  // namespace common

#pragma once
// One signing run of talvex for a Sign stream: the child's output read line by line, the lines that begin
// with the run's tag relayed without it (standard output at StateSuccess, standard error at StateFailed),
// every non-empty line logged, then the exit status. talvex's success line is held back: it is sent only
// once its output is in the place of the user's file (SendHeld), so a stream never reports a success for a
// file that a failure or a stop left as it was. The mirelle and pellion runs differ only in their arguments,
// tag and log words.
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dastrin/api/streams.h"

namespace dastrin::remote {

// Kind of the error of a child that ran and exited non-zero (or was ended by a signal): its text is
// "exit status N" or "signal: NAME".
inline constexpr int kExitErrorKind = 0x45584954;
inline bool IsExitError(const common::Error& e) { return e.Kind() == kExitErrorKind; }
// The exit error of a child that exited with `exit_code`, or was ended by `signal` when exit_code < 0.
common::Error ExitError(int exit_code, int signal);

// "--ts" and the timestamp server (a built-in name, or a custom "url1,url2" pair as the rule's own text, so
// the user's choice is passed on), or "--nots" for an empty or unknown name.
void AddTimestampArgs(std::vector<std::string>& args, const std::string& timestamp);

struct RelayRun {
  std::string bin;
  std::vector<std::string> args;
  std::string tag;           // "mirelle>" or "pellion>"
  std::string start_prefix;  // "mirelle: sign" / "pellion: sign": the start and command lines
  std::string prefix;        // "mirelle: sign" / "services: sign": everything else
  std::string file_name;     // put into every relayed message
};

// What the child relayed, without tags.
struct Relayed {
  std::vector<std::string> out;  // from standard output, in order (the held success line too)
  std::vector<std::string> err;  // from standard error, in order
  std::optional<drpc::SignResp> held;  // the success line, not sent yet
};

// Sends the held success line, once the file is in place.
void SendHeld(Relayed& relayed, api::DastrinSignService_SignServer& stream);

// Runs and relays; `relayed` gets what was relayed whatever the outcome. Errors: an exit error
// (IsExitError); the start error or the deadline's error; "签名失败！(I/O异常)" when the output pipes cannot
// be made.
common::Status RunAndRelay(const RelayRun& run, api::DastrinSignService_SignServer& stream, Relayed& relayed);

// The arguments as one logged line (program, then the arguments joined by single blanks).
std::string CommandLine(const std::string& bin, const std::vector<std::string>& args);

}  // namespace dastrin::remote

/*
 * Runs a signing program and passes its tagged output lines on to a Sign stream as they arrive.
 * RunAndRelay logs the command line, starts the child with callbacks for both outputs, and turns
 * its end into a status, using ExitError for a non-zero exit. A success line is kept in Relayed,
 * and the caller sends it with SendHeld once the file is in place.
 */
#include "dastrin/remote/signrun.h"

#include <string.h>

#include <cctype>

#include <spdlog/spdlog.h>

#include "dastrin/foundation/children.h"
#include "dastrin/foundation/message.h"
#include "dastrin/foundation/timestamp.h"

namespace dastrin::remote {

namespace {

std::string WithoutLineEnd(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

// The words of talvex's success line (sign and pellion, English and Chinese), after the tag.
bool IsSuccessLine(const std::string& text) {
  // Lines arrive with their ends kept, so these must go before the comparison, which is for the
  // whole text.
  const std::string words = WithoutLineEnd(text);
  return words == "签名成功!" || words == "sign successfully!" || words == "sign sucessfully!";
}

}  // namespace

common::Error ExitError(int exit_code, int signal) {
  std::string text;
  // Exit code 2 gives "exit status 2"; a negative code means a signal, whose name gets a small
  // first letter, as in "signal: killed".
  if (exit_code >= 0) {
    text = "exit status " + std::to_string(exit_code);
  } else {
    const char* n = ::strsignal(signal);
    std::string name = n ? n : std::to_string(signal);
    if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
    text = "signal: " + name;
  }
  common::Error e(std::move(text));
  e.WithKind(kExitErrorKind);
  return e;
}

void AddTimestampArgs(std::vector<std::string>& args, const std::string& timestamp) {
  auto ts = config::GetTimestampByName(timestamp);
  if (!ts.server) {
    args.push_back("--nots");
    return;
  }
  args.push_back("--ts");
  // For a custom server the caller's text is passed, since the name "Custom" would not say which
  // addresses to use.
  args.push_back(ts.server->Name == "Custom" ? timestamp : ts.server->Name);
}

void SendHeld(Relayed& relayed, api::DastrinSignService_SignServer& stream) {
  if (!relayed.held) return;
  (void)stream.Send(*relayed.held);
  // Cleared whether or not the send worked, so a second call sends nothing.
  relayed.held.reset();
}

std::string CommandLine(const std::string& bin, const std::vector<std::string>& args) {
  std::string line = bin;
  line += ' ';
  // Arguments are not quoted; the line is for reading, and RunAndRelay starts the child from the
  // list itself.
  for (size_t i = 0; i < args.size(); ++i) line += (i ? " " : "") + args[i];
  return line;
}

common::Status RunAndRelay(const RelayRun& run, api::DastrinSignService_SignServer& stream, Relayed& relayed) {
  spdlog::info("{} start", run.start_prefix);
  spdlog::info("{} cmd: {}", run.start_prefix, CommandLine(run.bin, run.args));

  // Both callbacks run on the reading thread, one after the other: sends never overlap.
  auto relay = [&](const std::string& piece, bool from_err) {
    if (piece.empty()) return;
    spdlog::info("{} {} {}", run.prefix, from_err ? "err" : "out", WithoutLineEnd(piece));
    // The tag must open the line. Anything else has been logged and goes no further.
    if (!piece.starts_with(run.tag)) return;
    drpc::SignResp r;
    r.set_file_name(run.file_name);
    r.set_state_msg(piece.substr(run.tag.size()));
    r.set_state_level(from_err ? drpc::StateFailed : drpc::StateSuccess);
    (from_err ? relayed.err : relayed.out).push_back(r.state_msg());
    // Only standard output can hold a success. The line is already in relayed.out by now, and a
    // later success line replaces an earlier held one.
    if (!from_err && IsSuccessLine(r.state_msg())) {
      relayed.held = std::move(r);
      return;
    }
    (void)stream.Send(r);  // the user interface may have gone: the run goes on
  };
  common::ProcessOptions o = children::Options();
  o.keep_line_ends = true;
  o.collect_output = false;
  o.on_stdout_line = [&](const std::string& l) { relay(l, false); };
  o.on_stderr_line = [&](const std::string& l) { relay(l, true); };

  std::vector<std::string> argv{run.bin};
  argv.insert(argv.end(), run.args.begin(), run.args.end());
  auto r = common::RunProcess(argv, o);
  if (!r) {
    switch (r.error().Kind()) {
      case common::kProcessPipe:
        spdlog::error("{} std out pipe {}", run.prefix, r.error().Message());
        return std::unexpected(message::Message("签名失败！(I/O异常)").TrErr());
      case common::kProcessStart:
        spdlog::error("{} cmd start {}", run.prefix, r.error().Message());
        return std::unexpected(r.error());
      default:
        spdlog::error("{} cmd wait {}", run.prefix, r.error().Message());
        return std::unexpected(r.error());
    }
  }
  // A held line is not dropped on failure; leaving it unsent is up to the caller.
  if (r->exit_code == 0) return {};
  auto e = ExitError(r->exit_code, r->signal);
  spdlog::error("{} cmd wait {}", run.prefix, e.Message());
  return std::unexpected(e);
}

}  // namespace dastrin::remote

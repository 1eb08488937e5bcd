#pragma once
// The owner's side of signing with a shared certificate. The command poller long-polls the pellion server
// for commands as this operator; each reply goes to a handler task, which answers every SIGN_START in turn:
// it checks that the certificate is one this operator shares right now, asks the owner through the approval
// stream (or applies a decision the owner asked to remember), signs the server's digest with the
// certificate's key from the MY store, and answers with SignDone: the signature, or a reason.
//
// The start points (dastrin's start, an operator installation) are services::StartCommandPoller, which runs
// RunGetCommand under its run-once guard and wakes a running poller with WakeGetCommand.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dastrin::remote {

// Every duration of the poller and the approval agent. Tests shorten them: in-process with SetPollerTiming,
// for a dastrin process with DASTRIN_POLLER_TIMES (see SetPollerTimingFromText), read at start.
struct PollerTiming {
  std::chrono::milliseconds retry{2'000};       // wait after a failed poll, doubled for each further one...
  std::chrono::milliseconds max_retry{60'000};  // ...up to this
  std::chrono::milliseconds poll{122'000};      // deadline of one GetCommands
  std::chrono::milliseconds empty_gap{1'000};   // least time from the start of a poll answered empty to the next
  std::chrono::milliseconds approve{300'000};   // how long a request waits for the owner's answer
  std::chrono::milliseconds remember{900'000};  // how long an approval is remembered when the owner asks to skip
  std::chrono::milliseconds call{30'000};       // deadline of SignDone and of the share check
};
PollerTiming GetPollerTiming();
void SetPollerTiming(const PollerTiming& t);
// "name=DURATION" items separated by ",", for any of the names above; a duration is a whole number with
// "ms", "s" or "m". Items not given keep their value. Nothing changes when an item is refused.
common::Status SetPollerTimingFromText(std::string_view text);

// Handler tasks that may run at once; the poller waits for one to end before it polls again.
inline constexpr int kMaxHandlerTasks = 16;

// The server's answers that end the poller: the operator is not valid, or its certificate has expired.
bool IsStopText(std::string_view errorText);

// The SIGN_START content: JSON whose keys are matched without regard to case; `signature` in standard Base64.
struct SignPackage {
  std::string CertSha1;
  std::string Signature;  // the digest to sign, decoded
  std::string HashAlgo;
  std::string FileName;
  std::string OperatorName;
  std::string OperatorSha1;
};
common::Result<SignPackage> DecodeSignPackage(std::string_view json);

// One run of the poller: polls the address and operator of GetToolConnectInfo (read before every poll) until
// a stop text ends it, or StopGetCommand; returns at once when a run is already going or a stop was asked
// for since the last start request.
void RunGetCommand();
// A start request. While a run goes on, the poller takes the new address and operator at once (it leaves a
// wait after errors, and a stop text answered for the old operator does not end it); otherwise it lifts an
// earlier StopGetCommand, so that the next RunGetCommand runs.
void WakeGetCommand();
// StopGetCommand was asked for, and no start request came since.
bool GetCommandStopped();
// Ends the poller and its handler tasks: waits and calls are cut short, a request still waiting for the owner
// is dead. Returns false when they did not all end within `wait` (they end on their own later).
bool StopGetCommand(std::chrono::milliseconds wait);
bool GetCommandRunning();

// Forgets every remembered decision.
void ForgetDecisions();

}  // namespace dastrin::remote

#pragma once
// The stop of the whole process. A service that takes its stop signals itself (sigwait) asks the work still
// running inside it to give up: long steps look here between their pieces (a chunk read for a hash or a
// copy, a wait on a server, the rename that puts a new file in place) and fail, so the work ends within the
// stop window and removes its own temporary files on the way out. Programs that end by the signals' default
// action never ask; for them nothing changes.
#include <string_view>

#include "common/error.h"

namespace common {

// Kind of the error of work that gave up because the process is stopping.
inline constexpr int kStoppedKind = 0x53544f50;

// From now on StopRequested() is true; there is no way back.
void RequestStop();
bool StopRequested();

// Once a stop was requested: "<what>: the program is stopping" (kStoppedKind).
Status UnlessStopped(std::string_view what);

}  // namespace common

/*
 * One process-wide atomic flag, only ever set, is read directly or turned into an error.
 */
#include "common/stop.h"

#include <atomic>

namespace common {

namespace {
std::atomic<bool> g_stop_requested{false};
}  // namespace

// Pairs with the acquire load below: whoever sees the flag also sees earlier writes.
void RequestStop() { g_stop_requested.store(true, std::memory_order_release); }

bool StopRequested() { return g_stop_requested.load(std::memory_order_acquire); }

Status UnlessStopped(std::string_view what) {
  if (!StopRequested()) return {};
  Error e(fmt::format("{}: the program is stopping", what));
  return std::unexpected(e.WithKind(kStoppedKind));
}

}  // namespace common

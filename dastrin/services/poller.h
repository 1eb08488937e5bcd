#pragma once
// Where the pellion command poller is started: at start when a Pellion operator is configured, and after every
// pellion operator installation. The poller itself (its loop and the approval agent) is handed in by the module
// that builds it; without one, a start only records the address and operator the poller would use.
#include <functional>
#include <string>

namespace dastrin::services {

// One run of the poller: polls the address and operator of remote::GetToolConnectInfo (read before every
// poll) and returns when it has ended (a stop text, the operator gone).
using PollerRun = std::function<void()>;
void SetCommandPoller(PollerRun run);

// Records the address and operator (remote::SetToolConnectInfo) and starts a run on a task of its own through
// the once-guard OnceToolGetCommand, which is re-armed when the run has ended: a running poller is not started
// twice; it is woken (remote::WakeGetCommand) and polls with the new address and operator at once.
void StartCommandPoller(const std::string& addr, const std::string& operatorHash);

// The start's step: StartCommandPoller with the Pellion entry when it has both an address and an operator.
void InitGetCommand();

}  // namespace dastrin::services

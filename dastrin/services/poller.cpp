#include "dastrin/services/poller.h"

#include <mutex>
#include <thread>

#include <spdlog/spdlog.h>

#include "dastrin/foundation/config.h"
#include "dastrin/foundation/utils.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/remote/poller.h"

namespace dastrin::services {

namespace {

struct Poller {
  std::mutex mu;
  PollerRun run;
  utils::Once once;  // OnceToolGetCommand
};

Poller& P() {
  static Poller* p = new Poller;  // never destroyed: a run may still be going at exit
  return *p;
}

}  // namespace

void SetCommandPoller(PollerRun run) {
  std::lock_guard lock(P().mu);
  P().run = std::move(run);
}

void StartCommandPoller(const std::string& addr, const std::string& operatorHash) {
  remote::SetToolConnectInfo(addr, operatorHash);
  // A running poller takes the new address and operator now, rather than after its wait.
  remote::WakeGetCommand();
  PollerRun run;
  {
    std::lock_guard lock(P().mu);
    run = P().run;
  }
  if (!run) {
    spdlog::info("services: no pellion command poller in this build; {} is not polled", addr);
    return;
  }
  std::thread([run = std::move(run)] {
    bool ran = false;
    P().once.Do([&] {
      ran = true;
      run();
    });
    P().once.Done();
    // The guard was still marked by a run that ended meanwhile, before this request could reach it: run now,
    // unless the poller was stopped since (a run started by someone else takes this request instead, and this
    // one returns at once).
    if (!ran && !remote::GetCommandStopped()) {
      P().once.Do(run);
      P().once.Done();
    }
  }).detach();
}

void InitGetCommand() {
  auto entry = config::Conf().GetServerConfig("Pellion");
  if (!entry || entry->Addr.empty() || entry->OperatorHash.empty()) return;
  StartCommandPoller(entry->Addr, entry->OperatorHash);
}

}  // namespace dastrin::services

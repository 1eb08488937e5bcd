// dastrin: serves the local API on 127.0.0.1:8811 (or the loopback address in DASTRIN_LISTEN) until
// SIGINT or SIGTERM. Operations without an implementation answer Unimplemented.
#include <signal.h>

#include <cstdlib>
#include <string>

#include <spdlog/spdlog.h>

#include "common/log.h"
#include "dastrin/api/server.h"
#include "dastrin/api/services.h"

namespace {

struct PlaceholderServices {
  dastrin::api::UnimplementedDastrinCertServiceServer cert;
  dastrin::api::UnimplementedDastrinSettingServiceServer setting;
  dastrin::api::UnimplementedDastrinShareCertServiceServer share_cert;
  dastrin::api::UnimplementedDastrinSignRuleServiceServer sign_rule;
  dastrin::api::UnimplementedDastrinSignServiceServer sign;
};

}  // namespace

int main() {
  common::log::Setup({.name = "dastrin"});

  // Block the stop signals before gRPC starts its threads, so only sigwait below sees them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  dastrin::api::ServerOptions options;
  if (const char* listen = std::getenv("DASTRIN_LISTEN"); listen && *listen) options.listen = listen;

  PlaceholderServices impl;
  auto server = dastrin::api::LocalApiServer::Start(
      {impl.cert, impl.setting, impl.share_cert, impl.sign_rule, impl.sign}, std::move(options));
  if (!server) {
    spdlog::critical("Failed to listen rpc: {}", server.error().Message());
    return 1;
  }
  spdlog::info("listening on {}", (*server)->address());

  int sig = 0;
  sigwait(&stop, &sig);
  spdlog::info(sig == SIGINT ? "Got SIGINT..." : "Got SIGTERM...");
  (*server)->Shutdown();
  return 0;
}

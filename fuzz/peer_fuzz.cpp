// Fuzz target for the local API's peer identification: the kernel TCP table parser (both families),
// the owner lookup over what it parsed, and the peer and listen address parsers.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "dastrin/api/peer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  for (bool v6 : {false, true}) {
    auto rows = dastrin::api::ParseSocketTable(text, v6);
    for (const auto& r : rows) {
      (void)dastrin::api::SocketOwner(rows, r.local, r.remote.port);
      (void)dastrin::api::SocketOwner(rows, r.local, 0);
    }
  }
  (void)dastrin::api::ParsePeer(text);
  if (auto e = dastrin::api::ParseLoopbackListen(text)) (void)dastrin::api::FormatEndpoint(*e);
  return 0;
}

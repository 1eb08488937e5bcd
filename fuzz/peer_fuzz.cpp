// Fuzz target for the local API's parsers of outside text: the kernel TCP table parser (both
// families), the owner lookup over what it parsed, the peer and listen address parsers, and the
// UTF-8 repair of reply texts.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "dastrin/api/peer.h"
#include "dastrin/api/utf8.h"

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
  std::string repaired = dastrin::api::ToValidUtf8(text);
  if (!dastrin::api::IsValidUtf8(repaired) || dastrin::api::IsValidUtf8(text) != (repaired == text))
    __builtin_trap();
  return 0;
}

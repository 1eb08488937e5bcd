#pragma once
// Who is on the other end of a local API call. The API speaks plain gRPC over loopback TCP, so the
// only way to tell the calling user is the kernel's socket table: the client's own socket has the
// peer's address as its local end and the server's address as its remote end, and the kernel names the
// uid that owns it. Also: the check that a listen address is a loopback address.
#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace dastrin::api {

struct Endpoint {
  bool v6 = false;
  std::array<uint8_t, 16> addr{};  // IPv4 in the first four bytes, network order
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};

// gRPC's peer text: "ipv4:127.0.0.1:5000" or "ipv6:[::1]:5000". An IPv4-mapped IPv6 address
// becomes the IPv4 address, as the kernel lists such a client socket in its IPv4 table.
common::Result<Endpoint> ParsePeer(std::string_view peer);

// One row of /proc/net/tcp or /proc/net/tcp6.
struct SocketEntry {
  Endpoint local;
  Endpoint remote;
  int state = 0;  // 1 = established
  uid_t uid = 0;
};

// Rows of the kernel's TCP table text; malformed rows are skipped.
std::vector<SocketEntry> ParseSocketTable(std::string_view text, bool v6);

// Owner of the client socket `peer` connected to `server_port` (0 when the port is not known yet:
// then every established socket with that local end counts, and they must agree).
common::Result<uid_t> SocketOwner(const std::vector<SocketEntry>& table, const Endpoint& peer, uint16_t server_port);

// The owner of the established TCP socket whose local end is `local` and remote end `remote`, asked of
// the kernel for that one socket (sock_diag): a lookup in its hash, where reading the tables walks every
// bucket of it (about 9 ms a call on a machine with a large hash). Empty when the kernel cannot be asked
// or gave no answer (no sock_diag here, its TCP part missing): the tables decide then.
std::optional<common::Result<uid_t>> SocketOwnerFromKernel(const Endpoint& local, const Endpoint& remote);

// Owner of the client socket `peer` connected to `server`, asked of the kernel for that one socket
// (sock_diag); where that cannot be asked, or the server's port is not known yet, from the live tables of
// this network namespace (both families for an IPv4 peer: gRPC's sockets are dual-stack, so IPv4
// connections appear with mapped addresses in the IPv6 table).
common::Result<uid_t> LookupPeerUid(std::string_view peer, const Endpoint& server);

// "127.0.0.1:8811" or "[::1]:8811": a literal address in 127.0.0.0/8 or ::1 and a port. Host names
// and other addresses are refused, so the API is never offered beyond this machine.
common::Result<Endpoint> ParseLoopbackListen(std::string_view addr);

// "127.0.0.1:8811", "[::1]:8811".
std::string FormatEndpoint(const Endpoint& e);

}  // namespace dastrin::api

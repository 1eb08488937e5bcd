/*
 * Finds which user owns the client end of a loopback TCP connection, and parses and prints the
 * addresses this needs. LookupPeerUid takes gRPC's peer text through ParsePeer, asks the kernel
 * over netlink for that one socket, and searches the /proc socket tables when that gives no
 * verdict. Addresses from gRPC, the listen option and the tables end up in one normal form, with
 * IPv4-mapped IPv6 turned into plain IPv4, because the search compares endpoints with ==. There is
 * no shared state, and each lookup opens and closes its own netlink socket.
 */
#include "dastrin/api/peer.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace dastrin::api {
namespace {

constexpr uint8_t kEstablished = 1;  // the kernel's TCP state number

// Takes decimal digits only, and the whole text must be used: "65535" passes, "65536", "80x" and
// "" do not. The limit of five characters also keeps the value far from overflowing.
std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) return std::nullopt;
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// "host:port" or "[host]:port" into an address literal and a port.
common::Result<Endpoint> ParseHostPort(std::string_view s) {
  std::string host;
  std::string_view port;
  // For "[::1]:8811" the closing bracket is at 4, so the host is "::1" and the port text starts at
  // 6. A bracket with no colon right after it is refused.
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':')
      return common::Failf("malformed address {}", s);
    host.assign(s.substr(1, close - 1));
    port = s.substr(close + 2);
  } else {
    // The last colon splits, so an IPv6 address without brackets works too: "::1:5000" gives "::1"
    // and port 5000.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return common::Failf("malformed address {}", s);
    host.assign(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  auto p = ParsePort(port);
  if (!p) return common::Failf("malformed port in {}", s);
  Endpoint e;
  e.port = *p;
  in_addr a4{};
  in6_addr a6{};
  // inet_pton accepts literals only, so a host name such as "localhost" ends in the error below
  // and no name lookup happens.
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) {
    std::memcpy(e.addr.data(), &a4, 4);
  } else if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    std::memcpy(e.addr.data(), &a6, 16);
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(e.addr.data(), kMapped, 12) == 0) {
      std::memmove(e.addr.data(), e.addr.data() + 12, 4);
      std::memset(e.addr.data() + 4, 0, 12);
    } else {
      e.v6 = true;
    }
  } else {
    return common::Failf("not an IP address: {}", host);
  }
  return e;
}

// Any 127.x.y.z counts for IPv4, but only ::1 for IPv6. Mapped addresses must already be in IPv4
// form, as both parsers here leave them.
bool IsLoopback(const Endpoint& e) {
  if (!e.v6) return e.addr[0] == 127;
  static constexpr std::array<uint8_t, 16> kOne = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return e.addr == kOne;
}

// Exactly eight hex digits, so the value fits 32 bits and cannot overflow.
std::optional<uint32_t> Hex32(std::string_view s) {
  if (s.size() != 8) return std::nullopt;
  uint32_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, 16);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// "0100007F:1F90": the address as the kernel's 32-bit words in host order, the port in hex.
std::optional<Endpoint> ParseTableAddress(std::string_view s, bool v6) {
  auto colon = s.find(':');
  size_t words = v6 ? 4 : 1;
  // The colon must stand at 8 for IPv4 or 32 for IPv6, with four port digits after it. A missing
  // colon is npos and fails the same test.
  if (colon != words * 8 || s.size() != colon + 5) return std::nullopt;
  Endpoint e;
  e.v6 = v6;
  for (size_t i = 0; i < words; ++i) {
    auto w = Hex32(s.substr(i * 8, 8));
    if (!w) return std::nullopt;
    // The kernel prints each word as a native integer, so copying the parsed integer's bytes
    // restores network order: on a little-endian machine 0100007F is stored as 7F 00 00 01, which
    // is 127.0.0.1. The port needs no such step: 1F90 is 8080.
    std::memcpy(e.addr.data() + i * 4, &*w, 4);
  }
  unsigned port = 0;
  auto ps = s.substr(colon + 1);
  auto [p, ec] = std::from_chars(ps.data(), ps.data() + ps.size(), port, 16);
  if (ec != std::errc() || p != ps.data() + ps.size()) return std::nullopt;
  e.port = static_cast<uint16_t>(port);
  if (v6) {
    // An IPv4 client of a dual-stack socket; never the case for our own IPv4 listener.
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(e.addr.data(), kMapped, 12) == 0) {
      std::memmove(e.addr.data(), e.addr.data() + 12, 4);
      std::memset(e.addr.data() + 4, 0, 12);
      e.v6 = false;
    }
  }
  return e;
}

// Reads to the end of the stream instead of asking for a size, which /proc reports as 0. A file
// that cannot be opened gives an empty string, hence a table without rows.
std::string ReadAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

common::Result<Endpoint> ParsePeer(std::string_view peer) {
  if (!peer.starts_with("ipv4:") && !peer.starts_with("ipv6:")) return common::Failf("unsupported peer {}", peer);
  // The address part is URI-escaped ("ipv6:%5B::1%5D:5000").
  std::string rest;
  // Both accepted prefixes are five characters long, so the address starts at index 5. The prefix
  // does not set the family; ParseHostPort takes that from the literal.
  for (size_t i = 5; i < peer.size(); ++i) {
    if (peer[i] != '%') {
      rest += peer[i];
      continue;
    }
    unsigned v = 0;
    // Both hex digits must be present and used up: "%5B" becomes "[", while "%5" at the end or
    // "%5G" is refused.
    if (i + 2 >= peer.size() || std::from_chars(peer.data() + i + 1, peer.data() + i + 3, v, 16).ptr != peer.data() + i + 3)
      return common::Failf("malformed peer {}", peer);
    rest += static_cast<char>(v);
    i += 2;
  }
  auto e = ParseHostPort(rest);
  if (!e) return common::Fail(e.error(), fmt::format("peer {}", peer));
  return e;
}

std::vector<SocketEntry> ParseSocketTable(std::string_view text, bool v6) {
  std::vector<SocketEntry> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    // sl local rem st tx:rx tr:when retrnsmt uid ...
    std::string_view cols[8];
    size_t n = 0;
    size_t i = 0;
    while (n < 8) {
      while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
      if (i >= line.size()) break;
      size_t j = i;
      while (j < line.size() && line[j] != ' ' && line[j] != '\t') ++j;
      cols[n++] = line.substr(i, j - i);
      i = j;
    }
    // The heading line is dropped here, as its first column "sl" has no colon at the end; so are
    // blank and cut-off lines.
    if (n < 8 || !cols[0].ends_with(':')) continue;
    auto local = ParseTableAddress(cols[1], v6);
    auto remote = ParseTableAddress(cols[2], v6);
    unsigned st = 0, uid = 0;
    // The state is hexadecimal and the uid decimal; mixing up the bases would read uid 1000 as
    // 4096.
    auto [p1, e1] = std::from_chars(cols[3].data(), cols[3].data() + cols[3].size(), st, 16);
    auto [p2, e2] = std::from_chars(cols[7].data(), cols[7].data() + cols[7].size(), uid, 10);
    if (!local || !remote || e1 != std::errc() || p1 != cols[3].data() + cols[3].size() || e2 != std::errc() ||
        p2 != cols[7].data() + cols[7].size())
      continue;
    out.push_back({*local, *remote, static_cast<int>(st), static_cast<uid_t>(uid)});
  }
  return out;
}

common::Result<uid_t> SocketOwner(const std::vector<SocketEntry>& table, const Endpoint& peer, uint16_t server_port) {
  std::optional<uid_t> owner;
  for (const auto& s : table) {
    if (s.state != 1 || s.local != peer) continue;
    // With a known port the remote port must equal it. With port 0 any loopback remote end is
    // accepted, which is why several rows can match.
    if (server_port != 0 ? s.remote.port != server_port : !IsLoopback(s.remote)) continue;
    // Several rows with the same uid are fine; two different uids give an error rather than a
    // choice between users.
    if (owner && *owner != s.uid) return common::Fail("peer socket is not unique");
    owner = s.uid;
  }
  if (!owner) return common::Fail("peer socket not found");
  return *owner;
}

// The result has three outcomes: empty means no verdict and the caller reads the tables, an error
// means the kernel described a different or unestablished socket, and a value is the uid.
std::optional<common::Result<uid_t>> SocketOwnerFromKernel(const Endpoint& local, const Endpoint& remote) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // Waits at most one second for the answer, so a silent kernel leads to the tables and not to a
  // stuck call.
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nh.nlmsg_len = sizeof msg;
  msg.nh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nh.nlmsg_flags = NLM_F_REQUEST;
  msg.nh.nlmsg_seq = 1;
  msg.req.sdiag_family = local.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = 1u << kEstablished;
  // The query is made from the client's side: its port is the source and the server's the
  // destination. Swapped, it would name the owner of the server's own socket.
  msg.req.id.idiag_sport = htons(local.port);
  msg.req.id.idiag_dport = htons(remote.port);
  std::memcpy(msg.req.id.idiag_src, local.addr.data(), local.v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, remote.addr.data(), remote.v6 ? 16 : 4);
  // The caller holds no cookie for the socket, and this value tells the kernel not to compare one.
  msg.req.id.idiag_cookie[0] = msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) != sizeof msg)
    return std::nullopt;

  alignas(nlmsghdr) char buf[8192];
  sockaddr_nl from{};
  socklen_t from_len = sizeof from;
  ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
  if (n <= 0 || from.nl_pid != 0) return std::nullopt;  // only the kernel's answer counts
  const auto* nh = reinterpret_cast<const nlmsghdr*>(buf);
  if (!NLMSG_OK(nh, static_cast<unsigned>(n)) || nh->nlmsg_seq != 1) return std::nullopt;
  // ENOENT also answers a kernel without the TCP module: the tables decide.
  if (nh->nlmsg_type != SOCK_DIAG_BY_FAMILY || nh->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
    return std::nullopt;
  const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(nh));
  // The reply is checked against the question before its uid is used. A mismatch is a final
  // refusal, so the tables are not consulted after it.
  if (m->idiag_state != kEstablished || m->id.idiag_sport != htons(local.port) ||
      m->id.idiag_dport != htons(remote.port))
    return common::Result<uid_t>(common::Fail("peer socket not found"));
  return common::Result<uid_t>(static_cast<uid_t>(m->idiag_uid));
}

common::Result<uid_t> LookupPeerUid(std::string_view peer, const Endpoint& server) {
  auto ep = ParsePeer(peer);
  if (!ep) return std::unexpected(ep.error());
  // The direct query needs both ports and a single address family. Port 0, or a peer of another
  // family than the server, goes to the tables.
  if (server.port != 0 && ep->v6 == server.v6) {
    if (auto uid = SocketOwnerFromKernel(*ep, server)) {
      if (!*uid) return common::Fail(uid->error(), fmt::format("peer {}", peer));
      return *uid;
    }
  }
  // gRPC opens dual-stack sockets, so an IPv4 client usually sits in the IPv6 table with a mapped
  // address; an IPv4 peer is looked for in both.
  auto table = ParseSocketTable(ReadAll("/proc/net/tcp6"), true);
  if (!ep->v6) {
    auto v4 = ParseSocketTable(ReadAll("/proc/net/tcp"), false);
    table.insert(table.end(), v4.begin(), v4.end());
  }
  auto uid = SocketOwner(table, *ep, server.port);
  if (!uid) return common::Fail(uid.error(), fmt::format("peer {}", peer));
  return uid;
}

// Port 0 passes, which leaves the choice of a port to whoever binds the address.
common::Result<Endpoint> ParseLoopbackListen(std::string_view addr) {
  auto e = ParseHostPort(addr);
  if (!e) return std::unexpected(e.error());
  if (!IsLoopback(*e)) return common::Failf("{} is not a loopback address", addr);
  return e;
}

// Brackets go around IPv6 only, so the text can be read back by ParseHostPort.
std::string FormatEndpoint(const Endpoint& e) {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(e.v6 ? AF_INET6 : AF_INET, e.addr.data(), buf, sizeof buf);
  return e.v6 ? fmt::format("[{}]:{}", buf, e.port) : fmt::format("{}:{}", buf, e.port);
}

}  // namespace dastrin::api

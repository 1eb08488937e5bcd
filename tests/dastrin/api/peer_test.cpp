// Finding the user behind a local API call: peer texts, the kernel's TCP tables, the owner lookup,
// and the loopback-only listen address.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dastrin/api/peer.h"

namespace {

using dastrin::api::Endpoint;

// An IPv4 address fills the first four bytes of addr in reading order, and v6 keeps its default.
Endpoint V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, uint16_t port) {
  Endpoint e;
  e.addr[0] = a, e.addr[1] = b, e.addr[2] = c, e.addr[3] = d;
  e.port = port;
  return e;
}

// ::1 is fifteen zero bytes followed by a 1, so only the last byte is set.
Endpoint V6Loopback(uint16_t port) {
  Endpoint e;
  e.v6 = true;
  e.addr[15] = 1;
  e.port = port;
  return e;
}

TEST(PeerTest, ParsePeerTexts) {
  struct Case {
    std::string peer;
    bool ok;
    Endpoint want;
  };
  // Ports run up to 65535, so 65536 and a signed number are refused. %5B and %5D stand for the
  // brackets, while an escape cut short ("%" or "%4" at the end) or with non-hex digits makes the
  // whole text invalid. A mapped IPv6 address must come out as plain IPv4, or it would never equal
  // the table rows for the same client.
  const std::vector<Case> cases = {
      {"ipv4:127.0.0.1:5000", true, V4(127, 0, 0, 1, 5000)},
      {"ipv4:127.3.2.1:1", true, V4(127, 3, 2, 1, 1)},
      {"ipv6:[::1]:65535", true, V6Loopback(65535)},
      {"ipv6:%5B::1%5D:43028", true, V6Loopback(43028)},  // as gRPC writes it
      {"ipv6:%5B::1%5D:4302%", false, {}},
      {"ipv6:%5B::1%5D:4302%4", false, {}},
      {"ipv6:%zz::1]:1", false, {}},
      {"ipv6:[::ffff:127.0.0.1]:80", true, V4(127, 0, 0, 1, 80)},  // an IPv4 client of a dual-stack socket
      {"unix:/run/x.sock", false, {}},
      {"ipv4:127.0.0.1", false, {}},
      {"ipv4:127.0.0.1:65536", false, {}},
      {"ipv4:127.0.0.1:-1", false, {}},
      {"ipv4:localhost:80", false, {}},
      {"ipv6:[::1:80", false, {}},
      {"", false, {}},
  };
  for (const auto& c : cases) {
    auto e = dastrin::api::ParsePeer(c.peer);
    EXPECT_EQ(e.has_value(), c.ok) << c.peer;
    // The endpoints are compared only when a value was both expected and returned; a mismatch has
    // already been reported above, and want is a mere placeholder in the refused cases.
    if (e && c.ok) {
      EXPECT_EQ(*e, c.want) << c.peer;
    }
  }
}

// Rows as the kernel writes them: addresses as 32-bit words in host (little-endian) order.
constexpr const char* kTcp =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
    "   0: 0100007F:2263 00000000:0000 0A 00000000:00000000 00:00000000 00000000  1000        0 100 1 0 100 0 0 10 0\n"
    "   1: 0100007F:D431 0100007F:2263 01 00000000:00000000 00:00000000 00000000  1000        0 101 1 0\n"
    "   2: 0100007F:2263 0100007F:D431 01 00000000:00000000 00:00000000 00000000     0        0 102 1 0\n"
    "   3: 0100007F:D432 0100007F:2263 01 00000000:00000000 00:00000000 00000000 65534        0 103 1 0\n"
    "   4: 0100007F:D433 0100007F:2263 08 00000000:00000000 00:00000000 00000000     0        0 104 1 0\n"
    "   5: 0100007F:D434 0100007F:1F90 01 00000000:00000000 00:00000000 00000000  1001        0 105 1 0\n"
    "   6: 0100007F:D434 0100007F:2263 01 00000000:00000000 00:00000000 00000000     0        0 106 1 0\n"
    "   7: 0100007F:D435 0A000001:2263 01 00000000:00000000 00:00000000 00000000  4242        0 107 1 0\n"
    "garbage line\n"
    "   8: 0100007G:D436 0100007F:2263 01 00000000:00000000 00:00000000 00000000     0        0 108 1 0\n"
    "   9: 0100007F:D437 0100007F:2263 01 00000000:00000000 00:00000000 00000000\n"
    "  10: 0100007F:D438 0100007F:2263 01 00000000:00000000 00:00000000 00000000   -5        0 110 1 0";

// Eight good rows survive and every malformed line is dropped without losing the rows around it.
// The second argument chooses the IPv4 layout.
TEST(PeerTest, ParseIpv4Table) {
  auto rows = dastrin::api::ParseSocketTable(kTcp, false);
  ASSERT_EQ(rows.size(), 8u);  // header, garbage, bad hex, short and negative-uid rows skipped
  // The word 0100007F is read byte by byte from its low end: 7F 00 00 01, or 127.0.0.1. The port
  // is not swapped, so D431 is simply 0xD431, decimal 54321.
  EXPECT_EQ(rows[1].local, V4(127, 0, 0, 1, 0xD431));
  EXPECT_EQ(rows[1].remote, V4(127, 0, 0, 1, 0x2263));
  // State 1 is an established connection in the kernel's numbering.
  EXPECT_EQ(rows[1].state, 1);
  EXPECT_EQ(rows[1].uid, 1000u);
  EXPECT_EQ(rows[7].remote, V4(1, 0, 0, 10, 0x2263));
}

// The wanted row has the peer as its local end and the server's port as its remote end. Row 2 is
// the server's own end of the first connection, with the ports the other way round and uid 0, and
// must not be picked for port 0xD431.
TEST(PeerTest, SocketOwnerPicksTheClientSocketOfThisServer) {
  auto rows = dastrin::api::ParseSocketTable(kTcp, false);
  struct Case {
    std::string what;
    uint16_t peer_port;
    uint16_t server_port;
    std::optional<uid_t> want;
  };
  const std::vector<Case> cases = {
      {"client socket of user 1000", 0xD431, 0x2263, 1000},
      {"another user's client", 0xD432, 0x2263, 65534},
      {"closing socket does not count", 0xD433, 0x2263, std::nullopt},
      {"same local port towards another server", 0xD434, 0x2263, 0},
      {"no such socket", 0xD439, 0x2263, std::nullopt},
      {"server port not known yet: the loopback connection", 0xD431, 0, 1000},
      {"server port not known yet: two loopback sockets of different users", 0xD434, 0, std::nullopt},
      {"server port not known yet: remote end off loopback", 0xD435, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto uid = dastrin::api::SocketOwner(rows, V4(127, 0, 0, 1, c.peer_port), c.server_port);
    EXPECT_EQ(uid.has_value(), c.want.has_value()) << c.what;
    if (uid && c.want) {
      EXPECT_EQ(*uid, *c.want) << c.what;
    }
  }
}

TEST(PeerTest, ParseIpv6Table) {
  // An IPv6 address is four 32-bit words, each byte-swapped by itself. The last word 01000000
  // gives 00 00 00 01 and so ::1, while FFFF0000 followed by 0100007F gives the mapped form of
  // 127.0.0.1.
  const char* tcp6 =
      "  sl  local_address                         remote_address                        st tx_queue rx_queue tr "
      "tm->when retrnsmt   uid  timeout inode\n"
      "   0: 00000000000000000000000001000000:C001 00000000000000000000000001000000:2263 01 00000000:00000000 "
      "00:00000000 00000000  1000        0 1 1 0\n"
      "   1: 0000000000000000FFFF00000100007F:C002 0000000000000000FFFF00000100007F:2263 01 00000000:00000000 "
      "00:00000000 00000000  1001        0 2 1 0\n";
  auto rows = dastrin::api::ParseSocketTable(tcp6, true);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].local, V6Loopback(0xC001));
  EXPECT_EQ(rows[1].local, V4(127, 0, 0, 1, 0xC002));  // mapped addresses compare as IPv4
  EXPECT_EQ(*dastrin::api::SocketOwner(rows, V6Loopback(0xC001), 0x2263), 1000u);
}

// A real connection: the client's socket is ours.
// A live connection on loopback: the listener, an accepted client and the client's own end.
struct Connection {
  // -1 marks a descriptor that was not opened or has already been closed, and the destructor skips
  // it. acc is set last, so it also tells whether the whole setup succeeded.
  int srv = -1, cli = -1, acc = -1;
  Endpoint server, client;
  // `client_family` AF_INET6 on an IPv4 server: a dual-stack client with a mapped address, as gRPC's are.
  Connection(bool v6, int client_family) {
    // The port is left at zero, so the kernel picks a free one. It must be read back with
    // getsockname before the client can connect.
    srv = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_addr = in6addr_loopback;
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      len = sizeof *a;
    }
    // Leaving early keeps acc at -1, which ok() reports as failure. The constructor itself raises
    // no test failure, so the caller must check ok().
    if (::bind(srv, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(srv, 4) != 0) return;
    ::getsockname(srv, reinterpret_cast<sockaddr*>(&ss), &len);
    const uint16_t port = v6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                             : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    server = v6 ? V6Loopback(port) : V4(127, 0, 0, 1, port);
    cli = ::socket(client_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (client_family == AF_INET6 && !v6) {
      sockaddr_in6 m{};
      m.sin6_family = AF_INET6;
      m.sin6_port = htons(port);
      inet_pton(AF_INET6, "::ffff:127.0.0.1", &m.sin6_addr);
      if (::connect(cli, reinterpret_cast<sockaddr*>(&m), sizeof m) != 0) return;
    } else if (::connect(cli, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
      return;
    }
    // The connect has already completed through the listen backlog, so this accept has a
    // connection waiting and does not hang.
    acc = ::accept(srv, nullptr, nullptr);
    sockaddr_storage mine{};
    socklen_t mine_len = sizeof mine;
    ::getsockname(cli, reinterpret_cast<sockaddr*>(&mine), &mine_len);
    // The structure to read follows the client socket's own family, which is IPv6 for the
    // dual-stack client even though the server is IPv4.
    const uint16_t cport = mine.ss_family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&mine)->sin6_port)
                                                      : ntohs(reinterpret_cast<sockaddr_in*>(&mine)->sin_port);
    // A mapped client is recorded as plain IPv4, the form in which the server sees its peer.
    client = v6 ? V6Loopback(cport) : V4(127, 0, 0, 1, cport);
  }
  ~Connection() {
    for (int fd : {acc, cli, srv})
      if (fd >= 0) ::close(fd);
  }
  bool ok() const { return acc >= 0; }
  std::string PeerText(const Endpoint& e) const {
    return e.v6 ? "ipv6:[::1]:" + std::to_string(e.port) : "ipv4:127.0.0.1:" + std::to_string(e.port);
  }
};

// Checks the lookup against real kernel data for three socket pairings, all owned by this process,
// so the expected answer is its effective uid.
TEST(PeerTest, LookupOfALiveConnectionFindsThisProcessUser) {
  struct Case {
    const char* name;
    bool v6;
    int client_family;
  };
  for (const Case& c : {Case{"IPv4", false, AF_INET}, Case{"dual-stack client of IPv4", false, AF_INET6},
                        Case{"IPv6", true, AF_INET6}}) {
    SCOPED_TRACE(c.name);
    Connection conn(c.v6, c.client_family);
    // Only the IPv6 case may be skipped; a failed IPv4 setup is a real test failure.
    if (!conn.ok() && c.v6) continue;  // no IPv6 loopback on this machine
    ASSERT_TRUE(conn.ok());
    auto uid = dastrin::api::LookupPeerUid(conn.PeerText(conn.client), conn.server);
    ASSERT_TRUE(uid) << uid.error().Message();
    EXPECT_EQ(*uid, ::geteuid());
    // Asked of the kernel for that one socket, it gives the same answer.
    auto direct = dastrin::api::SocketOwnerFromKernel(conn.client, conn.server);
    // The result has two layers. An empty outer one means the direct query gave no answer to judge
    // and the check is passed over; otherwise the inner one must hold a uid and not an error.
    if (direct) {
      ASSERT_TRUE(*direct) << direct->error().Message();
      EXPECT_EQ(**direct, ::geteuid());
    }
    // The server's own end of the connection is not a client socket of this server, and the server's
    // port unknown (the moment before the server says it) still finds the client through the tables.
    EXPECT_FALSE(dastrin::api::LookupPeerUid(conn.PeerText(conn.server), conn.server));
    EXPECT_FALSE(dastrin::api::SocketOwnerFromKernel(conn.server, conn.server).value_or(uid_t{0}));
    Endpoint unknown = conn.server;
    unknown.port = 0;
    auto by_tables = dastrin::api::LookupPeerUid(conn.PeerText(conn.client), unknown);
    ASSERT_TRUE(by_tables) << by_tables.error().Message();
    EXPECT_EQ(*by_tables, ::geteuid());
    // Once closed, the client is nobody's.
    ::close(conn.cli);
    // Reset so that the destructor does not close the number again, when it might already belong
    // to another descriptor.
    conn.cli = -1;
    ::close(conn.acc);
    conn.acc = -1;
    EXPECT_FALSE(dastrin::api::LookupPeerUid(conn.PeerText(conn.client), conn.server));
  }
}

// Accepts numeric loopback addresses with an explicit port and checks that they print back in
// canonical form.
TEST(PeerTest, ListenAddressMustBeLoopback) {
  struct Case {
    std::string addr;
    std::string canonical;  // empty: refused
  };
  // Any 127.x.x.x address counts as loopback, and port 0 is allowed so a free port can be chosen.
  // The mapped form is reduced to IPv4. A missing host is refused instead of being read as all
  // interfaces, and a port must be plain digits up to 65535, which rules out "+1" and 70000.
  const std::vector<Case> cases = {
      {"127.0.0.1:8811", "127.0.0.1:8811"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"127.9.8.7:1", "127.9.8.7:1"},
      {"[::1]:8811", "[::1]:8811"},
      {"[::ffff:127.0.0.1]:5", "127.0.0.1:5"},
      {"0.0.0.0:8811", ""},
      {"[::]:8811", ""},
      {"10.1.2.3:8811", ""},
      {"localhost:8811", ""},
      {"127.0.0.1", ""},
      {"127.0.0.1:", ""},
      {"127.0.0.1:70000", ""},
      {"127.0.0.1:+1", ""},
      {":8811", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    auto e = dastrin::api::ParseLoopbackListen(c.addr);
    EXPECT_EQ(e.has_value(), !c.canonical.empty()) << c.addr;
    if (e && !c.canonical.empty()) {
      EXPECT_EQ(dastrin::api::FormatEndpoint(*e), c.canonical) << c.addr;
    }
  }
}

}  // namespace

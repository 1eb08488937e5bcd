// The pellion client against an in-process server that records what it receives: the header cache on an
// injected clock, the connection cache, the reply mapping of the certificate lists, the share proof, the
// status text the poller compares, and the deadlines. Header and proof signatures are checked here with
// OpenSSL over bytes built by the test.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "dastrin/foundation/message.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "tests/dastrin/remote/fake_pellion.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

using namespace std::chrono_literals;
using dastrin::remote::CallContext;
using remotetest::FakePellion;
namespace remote = dastrin::remote;
using Time = std::chrono::system_clock::time_point;

const testpki::Pki& Pki() {
  static auto* pki = new testpki::Pki(testpki::Make());
  return *pki;
}

bool Verifies(EVP_PKEY* key, const EVP_MD* md, const std::string& data, const std::string& sig) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  bool ok = EVP_DigestVerifyInit(ctx, nullptr, md, nullptr, key) == 1 &&
            EVP_DigestVerify(ctx, reinterpret_cast<const unsigned char*>(sig.data()), sig.size(),
                             reinterpret_cast<const unsigned char*>(data.data()), data.size()) == 1;
  EVP_MD_CTX_free(ctx);
  return ok;
}

// The 8 bytes a header signature and a share proof cover.
std::string TimeBytes(uint64_t t) {
  std::string b;
  for (int shift = 56; shift >= 0; shift -= 8) b.push_back(static_cast<char>((t >> shift) & 0xff));
  return b;
}

bool HeaderVerifies(const ::pellion::Header& h, EVP_PKEY* key) {
  return h.version() == 1 && Verifies(key, EVP_sha256(), TimeBytes(h.timestamp()), h.signature());
}

class PellionClientTest : public ::testing::Test {
 protected:
  PellionClientTest() : root_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}

  void SetUp() override {
    remote::SetHeaderClock([this] { return Time(std::chrono::seconds(now_.load())); });
    remote::SetCertCallTimeout(30s);
    dastrin::message::SetLangLocalizer("zh");
    // Each test has its own operator thumbprint in the header cache: the cache lives as long as the process.
    op_key_ = testpki::GenerateRsa();
    op_cert_ = testpki::Issue({"Operator " + std::to_string(++serial_)}, op_key_.get(), Pki().operator_ca.cert.get(),
                              Pki().operator_ca.key.get());
    op_ = testpki::Sha1Thumbprint(op_cert_.get());
  }
  void TearDown() override { remote::SetHeaderClock({}); }

  void InstallOperator() {
    ASSERT_TRUE(dastrin::mscrypt::ImportCert(testpki::Pkcs12(op_key_.get(), op_cert_.get(), {}, "pw"), "pw", true)
                    .has_value());
  }

  static inline int serial_ = 0;
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_;
  std::atomic<int64_t> now_{1'700'000'000};
  testpki::Key op_key_;
  testpki::Cert op_cert_;
  std::string op_;
  FakePellion server_;
};

TEST_F(PellionClientTest, HeaderIsReusedForLessThanThreeMinutes) {
  InstallOperator();
  struct Step {
    const char* name;
    int64_t at;        // seconds after the first header
    const char* lang;  // interface language at that time
    bool same;         // the previous header again
  };
  const Step steps[] = {
      {"first", 0, "zh", false},
      {"2:59 later", 179, "zh", true},
      {"3:00 later", 180, "zh", false},
      {"2:59 after the renewal", 359, "zh", true},
      {"language changed", 360, "en", false},
  };
  const int64_t t0 = now_;
  ::pellion::Header prev;
  for (const auto& s : steps) {
    now_ = t0 + s.at;
    dastrin::message::SetLangLocalizer(s.lang);
    ASSERT_TRUE(remote::GetPellionCerts({}, server_.address(), op_).has_value()) << s.name;
    const auto h = server_.Headers().back();
    EXPECT_TRUE(HeaderVerifies(h, op_key_.get())) << s.name;
    EXPECT_EQ(h.operator_sha1(), op_) << s.name;
    EXPECT_EQ(h.lang(), s.lang) << s.name;
    if (s.same) {
      EXPECT_EQ(h.timestamp(), prev.timestamp()) << s.name;
      EXPECT_EQ(h.signature(), prev.signature()) << s.name;
    } else {
      EXPECT_EQ(h.timestamp(), static_cast<uint64_t>(now_.load())) << s.name;
    }
    prev = h;
  }
}

TEST_F(PellionClientTest, MissingOperatorCertificateFailsEveryOperationAndCachesNothing) {
  ::pellion::DelCertsInfo info;
  info.set_key("k");
  const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"GetPellionCerts", [&] { return remote::GetPellionCerts({}, server_.address(), op_).has_value(); }},
      {"GetShareCerts", [&] { return remote::GetShareCerts({}, server_.address(), op_).has_value(); }},
      {"DeleteShareCert", [&] { return remote::DeleteShareCert({}, server_.address(), op_, info).has_value(); }},
      {"UnionOperator", [&] { return remote::UnionOperator({}, server_.address(), op_, "t").has_value(); }},
  };
  for (const auto& [name, op] : ops) EXPECT_FALSE(op()) << name;
  EXPECT_TRUE(server_.Headers().empty()) << "nothing reached the server";
  EXPECT_FALSE(remote::GetSignedHeader(op_).has_value());

  // Installed a moment later, at the same time: the next call signs (no failure was remembered).
  InstallOperator();
  ASSERT_TRUE(remote::GetPellionCerts({}, server_.address(), op_).has_value());
  EXPECT_TRUE(HeaderVerifies(server_.Headers().back(), op_key_.get()));
}

std::string Pem(const testpki::Cert& c) { return testpki::CertPem(c.get()); }

::pellion::Cert Entry(const std::string& pem, const std::string& key, const std::string& status = "ok") {
  ::pellion::Cert c;
  c.set_cert_pem(pem);
  c.set_key(key);
  c.set_status(status);
  c.set_operator_name("bob");
  c.set_created_at("2024-01-01");
  c.set_expire_time("2024-07-01");
  return c;
}

TEST_F(PellionClientTest, CertListsMapTheReply) {
  InstallOperator();
  const auto& pki = Pki();
  const std::string leaf = Pem(pki.leaf_rsa.cert), ec = Pem(pki.leaf_ec.cert), mid = Pem(pki.intermediate.cert);
  struct Case {
    const char* name;
    std::map<std::string, std::vector<::pellion::Cert>> map;
    bool ok;
    std::vector<std::string> own, shared;  // OptKey of each, in order
  };
  const Case cases[] = {
      {"share key and another key", {{"share", {Entry(leaf, "s1")}}, {"mine", {Entry(ec, "o1"), Entry(mid, "o2")}}},
       true, {"o1", "o2"}, {"s1"}},
      {"no share key: nothing shared", {{"own", {Entry(leaf, "o1")}}}, true, {"o1"}, {}},
      {"key is exact: Share is not share", {{"Share", {Entry(leaf, "o1")}}}, true, {"o1"}, {}},
      {"entry without PEM left out",
       {{"share", {Entry("", "s0"), Entry("no block here", "s1"), Entry(leaf, "s2")}}}, true, {}, {"s2"}},
      {"text before the block is skipped", {{"own", {Entry("comment\n" + leaf, "o1")}}}, true, {"o1"}, {}},
      {"unparsable certificate fails the call",
       {{"own", {Entry(leaf, "o1"), Entry("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n", "o2")}}},
       false, {}, {}},
  };
  for (const auto& c : cases) {
    ::pellion::GetCertsResp r;
    for (const auto& [k, entries] : c.map)
      for (const auto& e : entries) *(*r.mutable_cert_map())[k].add_certs() = e;
    server_.SetCerts(r);
    auto got = remote::GetPellionCerts({}, server_.address(), op_);
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) {
      EXPECT_NE(got.error().Message().find("x509"), std::string::npos) << got.error().Message();
      continue;
    }
    auto keys = [](const std::vector<certutil::CertRef>& v, const char* from) {
      std::vector<std::string> out;
      for (const auto& x : v) {
        EXPECT_EQ(x->From, from);
        EXPECT_EQ(x->ShareStatus, "ok");
        EXPECT_TRUE(x->ShareTo.empty() && x->ShareStart.empty() && x->ShareEnd.empty());
        out.push_back(x->OptKey);
      }
      return out;
    };
    EXPECT_EQ(keys(got->own, "Pellion"), c.own) << c.name;
    EXPECT_EQ(keys(got->shared, "Share"), c.shared) << c.name;
  }

  ::pellion::GetShareCertsResp shares;
  *shares.add_certs() = Entry("", "none");
  *shares.add_certs() = Entry(leaf, "k1", "active");
  server_.SetShares(shares);
  auto made = remote::GetShareCerts({}, server_.address(), op_);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_EQ(made->size(), 1u);
  const auto& s = *(*made)[0];
  EXPECT_EQ(s.SHA1, testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()));
  EXPECT_EQ(s.From, "Pellion");
  EXPECT_EQ(s.OptKey, "k1");
  EXPECT_EQ(s.ShareStatus, "active");
  EXPECT_EQ(s.ShareTo, "bob");
  EXPECT_EQ(s.ShareStart, "2024-01-01");
  EXPECT_EQ(s.ShareEnd, "2024-07-01");
}

TEST_F(PellionClientTest, DeleteAndUnionSendWhatTheyAreGiven) {
  InstallOperator();
  ::pellion::DelCertsInfo info;
  info.set_key("key-7");
  info.set_cert_sha1("AB");
  info.set_from(::pellion::Shared);
  ASSERT_TRUE(remote::DeleteShareCert({}, server_.address(), op_, info).has_value());
  ASSERT_EQ(server_.Deletes().size(), 1u);
  const auto d = server_.Deletes()[0];
  ASSERT_EQ(d.del_certs_info_size(), 1);
  EXPECT_EQ(d.del_certs_info(0).SerializeAsString(), info.SerializeAsString());

  ASSERT_TRUE(remote::UnionOperator({}, server_.address(), op_, "tok-9").has_value());
  const auto unions = server_.Unions();
  ASSERT_EQ(unions.size(), 1u);
  EXPECT_EQ(unions[0].cert_hash(), op_);
  EXPECT_EQ(unions[0].token(), "tok-9");
}

TEST_F(PellionClientTest, ShareProofFollowsTheCertificateSignatureAlgorithm) {
  InstallOperator();
  const auto& pki = Pki();
  auto ec_issuer = testpki::GenerateEc();
  auto ec_ca = testpki::Issue({"EC CA", "Test", "CN", true}, ec_issuer.get());
  struct Case {
    const char* name;
    const EVP_MD* issued_with;  // null: by the EC CA
    const EVP_MD* proof;        // null: refused before any call
  };
  const Case cases[] = {
      {"SHA-1 with RSA", EVP_sha1(), EVP_sha1()},
      {"SHA-256 with RSA", EVP_sha256(), EVP_sha256()},
      {"SHA-384 with RSA", EVP_sha384(), nullptr},
      {"ECDSA", nullptr, nullptr},
  };
  int sent = 0;
  for (const auto& c : cases) {
    auto key = testpki::GenerateRsa();
    testpki::CertSpec spec{std::string("Shared ") + c.name};
    spec.eku = {"codeSigning"};
    auto cert = c.issued_with ? testpki::Issue(spec, key.get(), pki.intermediate.cert.get(),
                                               pki.intermediate.key.get(), c.issued_with)
                              : testpki::Issue(spec, key.get(), ec_ca.get(), ec_issuer.get());
    ASSERT_TRUE(dastrin::mscrypt::ImportCert(testpki::Pkcs12(key.get(), cert.get(), {}, "pw"), "pw", true).has_value());
    auto detail = dastrin::core::GetCertDetail(testpki::Sha1Thumbprint(cert.get()), false, true);
    ASSERT_TRUE(detail.has_value() && *detail) << c.name;
    const int before = server_.Calls("ShareCert");
    auto token = remote::ShareCert({}, server_.address(), op_, **detail, "alice", 6);
    if (!c.proof) {
      ASSERT_FALSE(token.has_value()) << c.name;
      EXPECT_EQ(token.error().Message(), "暂不支持该类型证书共享") << c.name;
      EXPECT_EQ(server_.Calls("ShareCert"), before) << c.name << ": nothing may be sent";
      continue;
    }
    ASSERT_TRUE(token.has_value()) << c.name << ": " << token.error().Message();
    EXPECT_EQ(*token, "share-token-1");
    const auto req = server_.ShareRequests().at(static_cast<size_t>(sent++));
    EXPECT_EQ(req.operator_name(), "alice");
    EXPECT_EQ(req.validity(), 6u);
    EXPECT_FALSE(req.virus_enabled());
    EXPECT_EQ(req.cert_pem(), (*detail)->ChainPEM);
    EXPECT_TRUE(HeaderVerifies(req.header(), op_key_.get())) << c.name;
    EXPECT_TRUE(Verifies(key.get(), c.proof, TimeBytes(req.header().timestamp()), req.signature())) << c.name;
  }
}

TEST_F(PellionClientTest, ServerStatusTextIsThePollersStopText) {
  InstallOperator();
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string text;
  };
  const Case cases[] = {
      {grpc::StatusCode::UNKNOWN, "invalid operator", "rpc error: code = Unknown desc = invalid operator"},
      {grpc::StatusCode::UNKNOWN, "操作员无效", "rpc error: code = Unknown desc = 操作员无效"},
      {grpc::StatusCode::UNKNOWN, "操作员证书已过期", "rpc error: code = Unknown desc = 操作员证书已过期"},
      {grpc::StatusCode::UNKNOWN, "operator cert expired", "rpc error: code = Unknown desc = operator cert expired"},
      {grpc::StatusCode::PERMISSION_DENIED, "no", "rpc error: code = PermissionDenied desc = no"},
      {grpc::StatusCode::UNKNOWN, "two\nlines\x1b[31m", "rpc error: code = Unknown desc = two lines\\x1b[31m"},
  };
  for (const auto& c : cases) {
    server_.Answer(grpc::Status(c.code, c.message));
    auto r = remote::GetPellionCerts({}, server_.address(), op_);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), c.text);
    EXPECT_EQ(r.error().Code(), static_cast<int>(c.code));
  }
}

TEST_F(PellionClientTest, CallsEndAtTheirDeadline) {
  InstallOperator();
  server_.Answer(grpc::Status::OK, 3s);
  struct Case {
    const char* name;
    std::chrono::milliseconds setting;
    std::optional<std::chrono::milliseconds> caller;
  };
  const Case cases[] = {
      {"the setting", 200ms, std::nullopt},
      {"the caller's, when shorter", 30s, 200ms},
  };
  for (const auto& c : cases) {
    remote::SetCertCallTimeout(c.setting);
    CallContext ctx;
    if (c.caller) ctx.deadline = std::chrono::system_clock::now() + *c.caller;
    const auto start = std::chrono::steady_clock::now();
    auto r = remote::GetPellionCerts(ctx, server_.address(), op_);
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message().rfind("rpc error: code = DeadlineExceeded desc = ", 0), 0u) << r.error().Message();
    EXPECT_LT(took, 2s) << c.name;
  }
}

// A loopback port that takes connections into its backlog and never speaks: a channel dialled to it stays
// connecting.
class SilentPort {
 public:
  SilentPort() {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      ADD_FAILURE() << "no silent port";
    port_ = ntohs(a.sin_port);
  }
  ~SilentPort() { ::close(fd_); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

TEST_F(PellionClientTest, ConnectionIsReusedOnlyWhileReadyForTheSameAddress) {
  InstallOperator();
  FakePellion other;
  SilentPort silent;
  auto ready = [&](const std::string& addr) {
    auto c = remote::GetPellionClient(addr);
    EXPECT_TRUE(c.has_value());
    // One call brings the connection up.
    EXPECT_TRUE(remote::GetPellionCerts({}, addr, op_).has_value());
    return remote::GetPellionClient(addr)->conn;
  };
  auto connecting = [&](const std::string& addr) {
    auto conn = remote::GetPellionClient(addr)->conn;
    conn->GetState(true);
    conn->WaitForStateChange(GRPC_CHANNEL_IDLE, std::chrono::system_clock::now() + 2s);
    EXPECT_EQ(conn->GetState(false), GRPC_CHANNEL_CONNECTING);
    return conn;
  };
  struct Case {
    const char* name;
    std::function<std::shared_ptr<grpc::Channel>()> before;
    std::string address;
    bool same;
  };
  const Case cases[] = {
      {"same address, ready", [&] { return ready(server_.address()); }, server_.address(), true},
      {"another address", [&] { return ready(server_.address()); }, other.address(), false},
      {"same address, never used (idle)", [&] { return remote::GetPellionClient(other.address())->conn; },
       other.address(), false},
      {"same address, still connecting", [&] { return connecting(silent.address()); }, silent.address(), false},
      {"same server, address written otherwise", [&] { return ready(server_.address()); },
       "localhost:" + server_.address().substr(10), false},
  };
  for (const auto& c : cases) {
    auto before = c.before();
    auto now = remote::GetPellionClient(c.address);
    ASSERT_TRUE(now.has_value()) << c.name;
    EXPECT_EQ(now->conn == before, c.same) << c.name;
  }
  // A dial error leaves the cached connection in place.
  auto cached = ready(server_.address());
  EXPECT_FALSE(remote::GetPellionClient("dns:///elsewhere").has_value());
  EXPECT_EQ(remote::GetPellionClient(server_.address())->conn, cached);
}

// Many tasks at once, as the local API's requests and the poller make them: two servers, the clock moving
// across header renewals, the poller's connection data changing. Run under ThreadSanitizer by
// scripts/sanitize.
TEST_F(PellionClientTest, ConcurrentCallsShareTheCaches) {
  InstallOperator();
  FakePellion other;
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        const std::string& addr = (t + i) % 3 ? server_.address() : other.address();
        if (auto r = remote::GetPellionCerts({}, addr, op_); !r) {
          ++failures;
          ADD_FAILURE() << r.error().Message();
        }
        if (t == 0) now_ += 61;
        if (t == 1) remote::SetToolConnectInfo(addr, op_);
        if (remote::GetToolConnectInfo().operatorHash.size() > 40) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
  for (const auto& h : server_.Headers()) EXPECT_TRUE(HeaderVerifies(h, op_key_.get()));
}

}  // namespace

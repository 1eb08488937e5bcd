// dastrin's pellion client against pellion-stub, which checks every header's signature over the 8-byte
// big-endian time with the operator's certificate: the header cache on an injected clock, the connection
// cache, the certificate lists, a share made, redeemed, listed and revoked, the share proof's algorithms,
// the fault switches, and many tasks at once (run under ThreadSanitizer by scripts/sanitize).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

#include "dastrin/foundation/message.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "tests/support/silent_port.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace remote = dastrin::remote;
using Time = std::chrono::system_clock::time_point;

// The stub, the MY store and the state directory are new for each test, but the header clock, the
// call timeout and the interface language are set through free functions that outlast a test, so
// SetUp sets them again.
class PellionStubClientTest : public ::testing::Test {
 protected:
  // root_ is built from dir_, which works because dir_ is declared before it; members are
  // constructed in declaration order, whatever this list says.
  PellionStubClientTest() : root_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}

  // The stub has to be up first: Import reads the key files from its state directory, and addr_
  // comes from its port.
  void SetUp() override {
    stub_ = std::make_unique<testsupport::StubProcess>("pellion-stub", state_,
                                                       std::vector<std::string>{"--hold-ms", "200"});
    addr_ = stub_->host_port();
    // Starts at the real time because the stub compares header times with its own clock. Whole
    // seconds, so that a header's timestamp can be compared with now_ exactly.
    now_ = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    remote::SetHeaderClock([this] { return Time(std::chrono::seconds(now_.load())); });
    remote::SetCertCallTimeout(30s);
    // The header test ends in "en", and the share proof test compares a Chinese message, so the
    // language is fixed here.
    dastrin::message::SetLangLocalizer("zh");
    op_ = Import("operator");
    op2_ = Import("operator2");
  }
  // The clock's lambda holds this fixture's `this`; left installed, a later header would read now_
  // from a destroyed object.
  void TearDown() override { remote::SetHeaderClock({}); }

  // One of the stub's PKCS#12 files (operator, operator2, shared) into MY; its thumbprint.
  std::string Import(const std::string& stem) {
    auto pass = testsupport::ReadLine(state_ / (stem + ".pass"));
    // EXPECT rather than ASSERT, because ASSERT returns without a value and this function returns
    // a string. After a failed import the thumbprint is still returned.
    EXPECT_TRUE(dastrin::mscrypt::ImportCert(testsupport::ReadBytes(state_ / (stem + ".p12")), pass, true).has_value());
    return testsupport::ReadLine(state_ / (stem + ".sha1"));
  }

  // Reads the stub's counts afresh on each call; a method that was never called has no entry and
  // counts as 0.
  int Calls(const std::string& method) {
    auto counts = testsupport::RequestCounts(state_);
    return counts.contains(method) ? counts[method] : 0;
  }

  // Takes effect on the running stub, so a test can switch faults between calls. An empty word
  // leaves just a newline in the file, which stands for no fault.
  void SetFault(const std::string& word) { testsupport::WriteBytes(state_ / "pellion-fault", word + "\n"); }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_;
  fs::path state_ = dir_.path() / "state";
  // Declared after dir_ and root_, so it is destroyed before them: the stub's handle goes while
  // its state directory still exists.
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string addr_, op_, op2_;
  // Atomic because the concurrency test moves it from one thread while the clock's lambda reads it
  // on others.
  std::atomic<int64_t> now_{0};
};

TEST_F(PellionStubClientTest, HeaderIsReusedForLessThanThreeMinutes) {
  struct Step {
    const char* name;
    int64_t at;        // seconds after the first header
    const char* lang;  // interface language at that time
    bool same;         // the previous header again
  };
  // The rows build on each other. The header signed at 0 is 179 s old in the second row and kept,
  // 180 s old in the third and renewed. At 200 the renewed one is 20 s old and kept; at 210 it is
  // just 30 s old, but the language differs.
  const Step steps[] = {
      {"first", 0, "zh", false},
      {"2:59 later", 179, "zh", true},
      {"3:00 later", 180, "zh", false},
      {"0:20 after the renewal", 200, "zh", true},
      {"language changed", 210, "en", false},
  };
  // Kept apart because the loop overwrites now_; `at` counts from here, not from the previous row.
  const int64_t t0 = now_;
  ::pellion::Header prev;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    now_ = t0 + s.at;
    dastrin::message::SetLangLocalizer(s.lang);
    // The stub takes the header: signed by the operator's key over the time, most significant byte first.
    auto certs = remote::GetPellionCerts({}, addr_, op_);
    ASSERT_TRUE(certs.has_value()) << certs.error().Message();
    // Neither clock nor language has moved since the list call, so this shows the header that call
    // used.
    auto h = remote::GetSignedHeader(op_);
    ASSERT_TRUE(h.has_value());
    EXPECT_EQ(h->version(), 1);
    EXPECT_EQ(h->operator_sha1(), op_);
    EXPECT_EQ(h->lang(), s.lang);
    if (s.same) {
      // A reused header keeps its signing time: in the second row the clock reads t0 + 179 but the
      // timestamp is still t0.
      EXPECT_EQ(h->timestamp(), prev.timestamp());
      EXPECT_EQ(h->signature(), prev.signature());
    } else {
      EXPECT_EQ(h->timestamp(), static_cast<uint64_t>(now_.load()));
      // Holds in the first row too, where prev is a default header with an empty signature.
      EXPECT_NE(h->signature(), prev.signature());
    }
    prev = *h;
  }
}

TEST_F(PellionStubClientTest, MissingOperatorCertificateFailsEveryOperationAndCachesNothing) {
  // An operator the stub knows, not (yet) in this user's MY store.
  auto key = testpki::GenerateRsa();
  // The certificate is issued just to get a well-formed thumbprint; it is never imported, so the
  // lookup in MY finds nothing.
  const std::string absent = testpki::Sha1Thumbprint(testpki::Issue({"Not Installed"}, key.get()).get());
  ::pellion::DelCertsInfo info;
  info.set_key("k");
  // The operations return different result types; each lambda reduces its own to success or
  // failure so that one loop can check them.
  const std::vector<std::pair<const char*, std::function<bool()>>> ops = {
      {"GetPellionCerts", [&] { return remote::GetPellionCerts({}, addr_, absent).has_value(); }},
      {"GetShareCerts", [&] { return remote::GetShareCerts({}, addr_, absent).has_value(); }},
      {"DeleteShareCert", [&] { return remote::DeleteShareCert({}, addr_, absent, info).has_value(); }},
      {"UnionOperator", [&] { return remote::UnionOperator({}, addr_, absent, "t").has_value(); }},
  };
  for (const auto& [name, op] : ops) EXPECT_FALSE(op()) << name;
  // Asked after four failed operations: none of them may have left a header behind for this
  // operator.
  EXPECT_FALSE(remote::GetSignedHeader(absent).has_value());
  // The whole map can be compared with empty because SetUp makes no calls to the stub; Import
  // works on local files and the store.
  EXPECT_TRUE(testsupport::RequestCounts(state_).empty()) << "nothing reached the server";
}

TEST_F(PellionStubClientTest, ListsOfOwnAndSharedCertificates) {
  const std::string signer = testsupport::ReadLine(state_ / "signer.sha1");
  struct Case {
    const char* fault;
    bool ok;
    std::string error;
  };
  // A missing PEM costs one entry and the call still succeeds with the signer alone; a malformed
  // one fails the whole list.
  const Case cases[] = {
      {"", true, ""},
      {"empty", true, ""},  // an entry without a PEM certificate is left out
      {"garbage", false, "x509: malformed certificate"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SetFault(c.fault);
    auto got = remote::GetPellionCerts({}, addr_, op_);
    ASSERT_EQ(got.has_value(), c.ok) << (got ? "" : got.error().Message());
    if (!c.ok) {
      EXPECT_EQ(got.error().Message(), c.error);
      // An error result has no lists, so the checks below must not be reached.
      continue;
    }
    ASSERT_EQ(got->own.size(), 1u);
    EXPECT_EQ(got->own[0]->SHA1, signer);
    EXPECT_EQ(got->own[0]->From, "Pellion");
    EXPECT_EQ(got->own[0]->OptKey, "own-" + signer);
    EXPECT_TRUE(got->shared.empty());
  }
}

TEST_F(PellionStubClientTest, ShareIsMadeRedeemedListedAndRevoked) {
  // Needed in the local store because the share carries a proof made with this certificate's key.
  const std::string shared = Import("shared");
  auto cert = dastrin::core::GetCertDetail(shared, false, true);
  // Two checks for two levels: the lookup may fail, or succeed with a null pointer. `**cert` below
  // needs both to hold.
  ASSERT_TRUE(cert.has_value() && *cert);
  // operator2 gives and operator redeems, so from here on op2_ sees the share as its maker and op_
  // as its receiver.
  auto token = remote::ShareCert({}, addr_, op2_, **cert, "Pellion Operator 1", 6);
  ASSERT_TRUE(token.has_value()) << token.error().Message();
  ASSERT_TRUE(remote::UnionOperator({}, addr_, op_, *token).has_value());

  auto mine = remote::GetPellionCerts({}, addr_, op_);
  ASSERT_TRUE(mine.has_value()) << mine.error().Message();
  ASSERT_EQ(mine->shared.size(), 1u);
  EXPECT_EQ(mine->shared[0]->SHA1, shared);
  EXPECT_EQ(mine->shared[0]->From, "Share");
  EXPECT_EQ(mine->shared[0]->ShareStatus, "accepted");
  auto made = remote::GetShareCerts({}, addr_, op2_);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_EQ(made->size(), 1u);
  const auto& s = *(*made)[0];
  EXPECT_EQ(s.SHA1, shared);
  EXPECT_EQ(s.From, "Pellion");
  EXPECT_EQ(s.ShareTo, "Pellion Operator 1");
  // Both sides' entries carry the same key, which is why the one deletion below, made by the
  // maker, empties both lists.
  EXPECT_EQ(s.OptKey, mine->shared[0]->OptKey);
  EXPECT_FALSE(s.ShareStart.empty());
  EXPECT_FALSE(s.ShareEnd.empty());
  // A token is redeemed once.
  EXPECT_FALSE(remote::UnionOperator({}, addr_, op_, *token).has_value());

  ::pellion::DelCertsInfo info;
  info.set_key(s.OptKey);
  info.set_cert_sha1(s.SHA1);
  info.set_from(::pellion::Share);
  ASSERT_TRUE(remote::DeleteShareCert({}, addr_, op2_, info).has_value());
  EXPECT_TRUE(remote::GetShareCerts({}, addr_, op2_)->empty());
  EXPECT_TRUE(remote::GetPellionCerts({}, addr_, op_)->shared.empty());
}

TEST_F(PellionStubClientTest, ShareProofFollowsTheCertificateSignatureAlgorithm) {
  // The shared certificate's own key is RSA in every row; the two CAs vary just the algorithm that
  // signed it, which is what decides here.
  auto ca_key = testpki::GenerateRsa();
  auto ca = testpki::Issue({.common_name = "Share CA", .is_ca = true}, ca_key.get());
  auto ec_key = testpki::GenerateEc();
  auto ec_ca = testpki::Issue({.common_name = "EC CA", .is_ca = true}, ec_key.get());
  struct Case {
    const char* name;
    const EVP_MD* issued_with;  // null: by the EC CA
    bool shared;                // else refused before anything is sent
  };
  const Case cases[] = {
      {"SHA-1 with RSA", EVP_sha1(), true},
      {"SHA-256 with RSA", EVP_sha256(), true},
      {"SHA-384 with RSA", EVP_sha384(), false},
      {"ECDSA", nullptr, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto key = testpki::GenerateRsa();
    testpki::CertSpec spec{std::string("Shared ") + c.name};
    spec.eku = {"codeSigning"};
    auto cert = c.issued_with ? testpki::Issue(spec, key.get(), ca.get(), ca_key.get(), c.issued_with)
                              : testpki::Issue(spec, key.get(), ec_ca.get(), ec_key.get());
    ASSERT_TRUE(dastrin::mscrypt::ImportCert(testpki::Pkcs12(key.get(), cert.get(), {}, "pw"), "pw", true).has_value());
    auto detail = dastrin::core::GetCertDetail(testpki::Sha1Thumbprint(cert.get()), false, true);
    ASSERT_TRUE(detail.has_value() && *detail);
    // Calls add up over the rows: the first two send one each, so the third starts at 2 and must
    // stay there.
    const int before = Calls("ShareCert");
    auto token = remote::ShareCert({}, addr_, op2_, **detail, "Pellion Operator 1", 1);
    if (c.shared) {
      // The stub checks the proof with the certificate's key and its own hash.
      EXPECT_TRUE(token.has_value()) << token.error().Message();
      EXPECT_EQ(Calls("ShareCert"), before + 1);
    } else {
      ASSERT_FALSE(token.has_value());
      EXPECT_EQ(token.error().Message(), "暂不支持该类型证书共享");
      EXPECT_EQ(Calls("ShareCert"), before) << "nothing may be sent";
    }
  }
}

TEST_F(PellionStubClientTest, FaultSwitchesComeBackAsStatusTexts) {
  struct Case {
    const char* fault;
    std::string text;  // whole, or its beginning
    bool whole;
  };
  // The last two texts are compared by their beginning, since what follows "desc = " is not fixed
  // by this test.
  const Case cases[] = {
      // The poller stops on these texts, compared whole.
      {"invalid-operator", "rpc error: code = Unknown desc = invalid operator", true},
      {"expired-zh", "rpc error: code = Unknown desc = 操作员证书已过期", true},
      {"unavailable", "rpc error: code = Unavailable desc = ", false},
      {"slow", "rpc error: code = DeadlineExceeded desc = ", false},
  };
  remote::SetCertCallTimeout(500ms);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    SetFault(c.fault);
    const auto start = std::chrono::steady_clock::now();
    auto r = remote::GetShareCerts({}, addr_, op_);
    ASSERT_FALSE(r.has_value());
    if (c.whole) {
      EXPECT_EQ(r.error().Message(), c.text);
    } else {
      // rfind with position 0 can match at the start alone, so this is a starts-with test; on no
      // match it gives npos.
      EXPECT_EQ(r.error().Message().rfind(c.text, 0), 0u) << r.error().Message();
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  }
  // The caller's deadline, when shorter than the setting.
  remote::SetCertCallTimeout(30s);
  // The last row's "slow" is still in force and the setting is back at 30 s, so the 300 ms
  // deadline is what ends this call.
  remote::CallContext ctx;
  ctx.deadline = std::chrono::system_clock::now() + 300ms;
  auto r = remote::GetShareCerts(ctx, addr_, op_);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("rpc error: code = DeadlineExceeded desc = ", 0), 0u) << r.error().Message();
}

TEST_F(PellionStubClientTest, ConnectionIsReusedOnlyWhileReadyForTheSameAddress) {
  testsupport::SilentPort silent;
  const std::string alias = "localhost:" + std::to_string(stub_->port());  // the same server, written otherwise
  // Returns the channel, not the client, so that callers can compare channels by pointer.
  auto ready = [&](const std::string& addr) {
    EXPECT_TRUE(remote::GetPellionCerts({}, addr, op_).has_value());  // one call brings it up
    auto c = remote::GetPellionClient(addr);
    EXPECT_EQ(c->conn->GetState(false), GRPC_CHANNEL_READY);
    return c->conn;
  };
  // A new channel is idle until asked to connect: GetState(true) asks, and the wait ends once it
  // has left IDLE or after 2 s. The silent port then keeps it in CONNECTING.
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
  // `alias` reaches the same server, so its row shows that the cache compares the address as
  // written. The last two rows show that a matching address is not enough without a ready channel.
  const Case cases[] = {
      {"same address, ready", [&] { return ready(addr_); }, addr_, true},
      {"another address", [&] { return ready(addr_); }, alias, false},
      {"same address, never used (idle)", [&] { return remote::GetPellionClient(alias)->conn; }, alias, false},
      {"same address, still connecting", [&] { return connecting(silent.address()); }, silent.address(), false},
  };
  for (const auto& c : cases) {
    // Holding the old channel keeps its memory in use, so a new channel cannot get the same
    // address and pass for the old one.
    auto before = c.before();
    auto now = remote::GetPellionClient(c.address);
    ASSERT_TRUE(now.has_value()) << c.name;
    EXPECT_EQ(now->conn == before, c.same) << c.name;
  }
  // A replaced connection still serves the client that holds it; a dial error leaves the cache as it was.
  auto held = remote::GetPellionClient(addr_);
  ASSERT_TRUE(held.has_value());
  // Puts the alias's channel in the cache in place of the one `held` still owns.
  ready(alias);
  grpc::ClientContext ctx;
  // This call goes straight to the stub object, past the client's own timeout setting, so it needs
  // a deadline of its own.
  ctx.set_deadline(std::chrono::system_clock::now() + 5s);
  ::pellion::GetCertsReq req;
  *req.mutable_header() = *remote::GetSignedHeader(op_);
  ::pellion::GetCertsResp resp;
  EXPECT_TRUE(held->stub->GetCerts(&ctx, req, &resp).ok());
  // ready(alias) left this channel ready, so the lookup returns the cached one; the refused
  // address must not displace it.
  auto cached = remote::GetPellionClient(alias)->conn;
  EXPECT_FALSE(remote::GetPellionClient("dns:///elsewhere").has_value());
  EXPECT_EQ(remote::GetPellionClient(alias)->conn, cached);
}

// Many tasks at once, as the local API's requests and the poller make them: two addresses, the clock moving
// across header renewals, two operators, the poller's connection data changing.
TEST_F(PellionStubClientTest, ConcurrentCallsShareTheCaches) {
  const std::string alias = "localhost:" + std::to_string(stub_->port());
  const int64_t t0 = now_;
  // Set before the tasks start, since they read it from their first round on and expect a
  // 40-character thumbprint.
  remote::SetToolConnectInfo(addr_, op_);
  std::atomic<int> failures{0};
  std::vector<std::thread> tasks;
  for (int t = 0; t < 8; ++t) {
    // `t` is copied because the loop goes on changing it; the rest is captured by reference and
    // outlives the tasks through the join below.
    tasks.emplace_back([&, t] {
      for (int i = 0; i < 12; ++i) {
        // One call in three goes to the alias: task 0 takes it at i = 0, 3, 6 and 9. Tasks thus
        // keep replacing the cached connection while others are using it.
        const std::string& addr = (t + i) % 3 ? addr_ : alias;
        const std::string& op = t % 2 ? op_ : op2_;
        if (auto r = remote::GetPellionCerts({}, addr, op); !r) {
          ++failures;
          ADD_FAILURE() << r.error().Message();
        }
        // The offsets run 0, 61, 122, 183 and back to 0. 183 s is past the 180 s renewal age and
        // under 300 s; the step back puts the clock behind headers already signed.
        if (t == 0) now_ = t0 + (i % 4) * 61;  // across renewals, within the stub's 5 minutes
        if (t == 1) remote::SetToolConnectInfo(addr, op);
        // Both operators' thumbprints have 40 hex digits, so another length would mean a value
        // read while it was being changed.
        if (remote::GetToolConnectInfo().operatorHash.size() != 40) ++failures;
      }
    });
  }
  for (auto& t : tasks) t.join();
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace

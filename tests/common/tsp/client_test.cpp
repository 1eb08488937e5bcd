// The timestamp client against tsa-stub on 127.0.0.1: failover, every fault switch, deadlines, caps.
#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <chrono>
#include <cstdio>
#include <map>
#include <thread>

#include "common/stop.h"
#include "common/tsp/client.h"
#include "tests/support/silent_port.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"

namespace {

namespace tsp = common::tsp;
using testsupport::RequestCounts;
using testsupport::StubProcess;
using testsupport::TempDir;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

// Two stubs for the whole suite (each makes its PKI at start); counts are compared as differences.
class TsClientTest : public ::testing::Test {
 protected:
  // The directory comes first because both stubs are given paths inside it.
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    good_ = new StubProcess("tsa-stub", dir_->path() / "good");
    bad_ = new StubProcess("tsa-stub", dir_->path() / "bad");
  }
  // The stubs go before the directory that holds their files.
  static void TearDownTestSuite() {
    delete good_;
    delete bad_;
    delete dir_;
  }
  // The stubs outlive each test and keep the last fault written, such as "slow", so both are set
  // back to a blank line before the counts are taken.
  void SetUp() override {
    WriteBytes(good_->state() / "tsa-fault", "\n");
    WriteBytes(bad_->state() / "tsa-fault", "\n");
    good_before_ = RequestCounts(good_->state());
    bad_before_ = RequestCounts(bad_->state());
  }
  // Requests a stub got since the test began.
  int Asked(const StubProcess* s, const std::string& route) {
    // The stubs count over the whole suite, so the snapshot from SetUp is subtracted. A route not
    // asked yet has no entry, and operator[] makes it 0. Any stub other than good_ is compared
    // with the snapshot of bad_.
    auto now = RequestCounts(s->state());
    auto& before = s == good_ ? good_before_ : bad_before_;
    return now[route] - before[route];
  }

  // `urls` serves RFC 3161 requests and `ms_urls` legacy ones; either may be empty if the test
  // does not use that protocol. Tests that need another timeout or reply cap change the result
  // before building their client.
  tsp::TimestampConfig Config(std::vector<std::string> urls, std::vector<std::string> ms_urls) {
    tsp::TimestampConfig c;
    c.URLs = std::move(urls);
    c.MsURLs = std::move(ms_urls);
    c.Timeout = std::chrono::seconds(30);
    c.TrustAnchors.system_roots = false;
    // Both stubs' roots: a fault must be found by the checks, not by an unknown root.
    c.TrustAnchors.ca_files = {(good_->state() / "tsa-root.pem").string(), (bad_->state() / "tsa-root.pem").string()};
    // The text is copied into a string, since a view need not outlive the call. The callback holds
    // `this`, so a client must not be used after its fixture is gone. Warnings of several clients
    // in one test gather in the same list.
    c.Warn = [this](std::string_view w) { warnings_.emplace_back(w); };
    return c;
  }

  // A request over 256 random bytes, the length of an RSA-2048 signature, so no two tests share a
  // value. `legacy` picks the protocol and its digest together: SHA-1 for legacy, SHA-256
  // otherwise.
  static tsp::Request Req(bool legacy) {
    tsp::Request r;
    r.EncryptedDigest.resize(256);
    RAND_bytes(r.EncryptedDigest.data(), 256);
    r.Hash = legacy ? EVP_sha1() : EVP_sha256();
    r.Legacy = legacy;
    return r;
  }

  // Static, because the suite's set-up runs without a fixture object and gtest makes a new one for
  // each test. The counts and warnings below are plain members, so they start empty every time.
  static TempDir* dir_;
  static StubProcess* good_;
  static StubProcess* bad_;
  std::map<std::string, int> good_before_, bad_before_;
  std::vector<std::string> warnings_;
};
TempDir* TsClientTest::dir_ = nullptr;
StubProcess* TsClientTest::good_ = nullptr;
StubProcess* TsClientTest::bad_ = nullptr;

TEST_F(TsClientTest, BothProtocolsGiveCheckedTokens) {
  tsp::TsClient c(Config({good_->url() + "/rfc3161"}, {good_->url() + "/authenticode"}));
  auto rfc = c.Timestamp(Req(false));
  ASSERT_TRUE(rfc) << rfc.error().Message();
  EXPECT_TRUE(rfc->gen_time.has_value());
  auto legacy = c.Timestamp(Req(true));
  ASSERT_TRUE(legacy) << legacy.error().Message();
  EXPECT_FALSE(legacy->signer_info.empty());
  ASSERT_TRUE(legacy->certificates.has_value());
  // One request on each route: neither protocol retried or used the other's address.
  EXPECT_EQ(Asked(good_, "authenticode"), 1);
  EXPECT_EQ(Asked(good_, "rfc3161"), 1);
  EXPECT_TRUE(warnings_.empty());

  // Unlike the switches in the fault table, this one must still give a token.
  WriteBytes(good_->state() / "tsa-fault", "ber\n");
  auto ber = c.Timestamp(Req(true));
  ASSERT_TRUE(ber) << ber.error().Message();
}

TEST_F(TsClientTest, FailoverWarnsAndAsksTheNextServer) {
  WriteBytes(bad_->state() / "tsa-fault", "http-500\n");
  const std::string first = bad_->url() + "/rfc3161", second = good_->url() + "/rfc3161";
  tsp::TsClient c(Config({first, second}, {}));
  auto t = c.Timestamp(Req(false));
  ASSERT_TRUE(t) << t.error().Message();
  // Asserted, not expected, because the lines below index the first warning.
  ASSERT_EQ(warnings_.size(), 1u);
  // rfind from position 0 finds the text only at the very start, so this is a prefix test.
  EXPECT_EQ(warnings_[0].rfind("warning: timestamping failed: " + first + ": HTTP 500 Internal Server Error\n", 0), 0u)
      << warnings_[0];
  EXPECT_NE(warnings_[0].find("\n  trying next server " + second + "...\n"), std::string::npos) << warnings_[0];
  EXPECT_EQ(Asked(bad_, "rfc3161"), 1);
  EXPECT_EQ(Asked(good_, "rfc3161"), 1);

  // The first server working, the second is never asked.
  WriteBytes(bad_->state() / "tsa-fault", "\n");
  // Counts run from the start of the test: the first server goes from 1 to 2, while the second
  // stays at the 1 it got in the failover.
  tsp::TsClient c2(Config({first, second}, {}));
  ASSERT_TRUE(c2.Timestamp(Req(false)));
  EXPECT_EQ(Asked(bad_, "rfc3161"), 2);
  EXPECT_EQ(Asked(good_, "rfc3161"), 1);
}

TEST_F(TsClientTest, EveryFaultSwitchIsAClearError) {
  struct Case {
    std::string fault;
    bool legacy;
    std::string error;  // part of the final error text
  };
  // One fault can surface differently by protocol: a rejection is a status inside the RFC 3161
  // reply but HTTP 403 for legacy. A wrong nonce and a wrong imprint share one legacy message,
  // since there both show up as a signature that does not cover our value.
  const std::vector<Case> cases = {
      {"rejection", false, "pkcs9: request denied: status=2 failureInfo=80"},
      {"rejection", true, ": HTTP 403 Forbidden\ntimestamp request rejected"},
      {"garbage", false, "pkcs9: unmarshalling response: asn1: "},
      {"garbage", true, "ParseLegacyResponse decode string fail"},
      {"wrong-nonce", false, "pkcs9: token sanity check failed: request nonce mismatch"},
      {"wrong-nonce", true, "the legacy timestamp is not a valid signature over our signature value"},
      {"wrong-imprint", false, "pkcs9: token sanity check failed: message imprint mismatch"},
      {"wrong-imprint", true, "the legacy timestamp is not a valid signature over our signature value"},
      {"untrusted", false, "the timestamp authority's certificate is not trusted"},
      {"untrusted", true, "the timestamp authority's certificate is not trusted"},
      {"http-500", false, ": HTTP 500 Internal Server Error\ninternal error"},
      {"http-500", true, ": HTTP 500 Internal Server Error\ninternal error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault + (c.legacy ? " legacy" : " rfc3161"));
    WriteBytes(bad_->state() / "tsa-fault", c.fault + "\n");
    const std::string url = bad_->url() + (c.legacy ? "/authenticode" : "/rfc3161");
    // The only server in its list, so no failover can hide the fault and the final error is about
    // this URL. `legacy` decides which list is used.
    tsp::TsClient client(Config({url}, {url}));
    auto t = client.Timestamp(Req(c.legacy));
    ASSERT_FALSE(t);
    const std::string msg = t.error().Message();
    EXPECT_EQ(msg.rfind("timestamping[[" + url + "], " + (c.legacy ? "3" : "5") + "] failed: ", 0), 0u) << msg;
    EXPECT_NE(msg.find(c.error), std::string::npos) << msg;
    // A hostile server's text reaches no terminal raw.
    EXPECT_EQ(msg.find('\x1b'), std::string::npos) << msg;
    // BEL can end a terminal control sequence as well as ring, so it is looked for beside ESC.
    EXPECT_EQ(msg.find('\x07'), std::string::npos) << msg;
  }
}

TEST_F(TsClientTest, DeadlineAndReplyCap) {
  WriteBytes(bad_->state() / "tsa-fault", "slow\n");
  auto conf = Config({bad_->url() + "/rfc3161"}, {});
  conf.Timeout = std::chrono::milliseconds(700);
  tsp::TsClient slow(conf);
  auto start = std::chrono::steady_clock::now();
  auto t = slow.Timestamp(Req(false));
  ASSERT_FALSE(t);
  // Far above the 700 ms deadline, so a busy machine passes, yet well below the 30 s that Config
  // sets.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));

  // The good stub has no fault set, so only the cap of 200 bytes can make this call fail.
  auto capped = Config({good_->url() + "/rfc3161"}, {});
  capped.MaxReply = 200;  // a real token is a few KiB
  tsp::TsClient small(capped);
  t = small.Timestamp(Req(false));
  ASSERT_FALSE(t);
}

TEST_F(TsClientTest, EmptyListsAndUnknownDigests) {
  tsp::TsClient c(Config({}, {}));
  // The request's protocol decides which list must not be empty, and the error names that list.
  EXPECT_EQ(c.Timestamp(Req(false)).error().Message(), "timestamp.urls is empty");
  EXPECT_EQ(c.Timestamp(Req(true)).error().Message(), "timestamp.msurls is empty");
  tsp::TsClient d(Config({good_->url() + "/rfc3161"}, {}));
  auto r = Req(false);
  r.Hash = EVP_md4();
  EXPECT_EQ(d.Timestamp(r).error().Message(), "unknown digest algorithm");
  // The digest is refused before anything is sent, although a working server is configured.
  EXPECT_EQ(Asked(good_, "rfc3161"), 0);
}

// A stop of the process ends the wait on a server that never answers, long before the exchange's deadline,
// and no further server is asked. The stop cannot be taken back: the process is a death test's.
TEST(TsClientStopTest, AStopEndsTheWaitAndAsksNoFurtherServer) {
  // In this style the child runs the test again from its start, so it opens its own two ports. The
  // body of `run` is executed only there, and the stop never reaches the process running the other
  // tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  testsupport::SilentPort first, second;
  const auto run = [&] {
    tsp::TimestampConfig c;
    c.URLs = {"http://" + first.address() + "/rfc3161", "http://" + second.address() + "/rfc3161"};
    c.Timeout = std::chrono::seconds(30);
    tsp::Request r;
    r.EncryptedDigest.assign(256, 0x5a);
    r.Hash = EVP_sha256();
    // The stop waits until the client has connected, so it lands during the wait for a reply and
    // not before the call. If no connection comes within 20 s the thread ends without a stop, and
    // the join below still returns.
    std::thread stopper([&] {
      if (first.Dialled(std::chrono::seconds(20))) common::RequestStop();
    });
    const auto start = std::chrono::steady_clock::now();
    auto t = tsp::TsClient(c).Timestamp(r);
    const auto took = std::chrono::steady_clock::now() - start;
    // Joined before `run` returns: destroying a joinable thread would terminate the process. The
    // time was taken earlier, so the join does not count in it.
    stopper.join();
    // Under 20 s rules out the 30 s deadline as the cause of the end. The zero wait on the second
    // port only looks whether a connection has already come.
    const bool ok = !t && t.error().Kind() == common::kStoppedKind &&
                    t.error().Message() == "timestamping: the program is stopping" &&
                    took < std::chrono::seconds(20) && !second.Dialled(std::chrono::milliseconds(0));
    if (!ok) std::fprintf(stderr, "%s\n", t ? "a token" : t.error().Message().c_str());
    return ok;
  };
  EXPECT_EXIT(std::_Exit(run() ? 0 : 1), ::testing::ExitedWithCode(0), "");
}

}  // namespace

// The sign-rule service: rules through the operations, read back from the file with xmllint and from the
// audit database with sqlite3; the speed test against tsa-stub; the fixed probes read by openssl.
#include <openssl/evp.h>

#include <gtest/gtest.h>

#include <chrono>
#include <regex>

#include "common/base64.h"
#include "common/http/client.h"
#include "dastrin/foundation/timestamp.h"
#include "dastrin/services/sign_rule.h"
#include "dastrin/services/speed_probe.h"
#include "tests/dastrin/services/service_fixture.h"
#include "tests/support/stub_process.h"
#include "tests/support/tsa.h"

namespace {

using dastrin::services::SignRule;
using servicetest::ServiceTest;
using testsupport::StubProcess;

drpc::SignRule Rule(const std::string& name, bool is_default = false) {
  drpc::SignRule r;
  r.set_name(name);
  r.set_cert_hash("AB12");
  r.set_timestamp("Orvalmark");
  r.set_default_rule(is_default);
  return r;
}

class SignRuleTest : public ServiceTest {
 protected:
  std::vector<drpc::SignRule> List() {
    auto r = svc.GetSignRuleList(ctx, drpc::Paging());
    EXPECT_TRUE(r);
    return r ? std::vector<drpc::SignRule>(r->list().begin(), r->list().end()) : std::vector<drpc::SignRule>{};
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    for (const auto& r : List()) out.push_back(r.name() + (r.default_rule() ? "*" : ""));
    return out;
  }
  std::string Add(const drpc::SignRule& r) {
    auto s = svc.AddSignRule(ctx, r);
    return s ? "" : s.error().Message();
  }
  std::string Update(const drpc::SignRule& r) {
    auto s = svc.UpdateSignRule(ctx, r);
    return s ? "" : s.error().Message();
  }
  // The rule's id as the list shows it.
  std::string Id(const std::string& name) {
    for (const auto& r : List())
      if (r.name() == name) return r.id();
    return {};
  }

  SignRule svc;
};

TEST_F(SignRuleTest, RulesChangeAsAskedAndTheFileReloads) {
  ASSERT_EQ(Add(Rule("A", true)), "");
  ASSERT_EQ(Add(Rule("B")), "");
  EXPECT_EQ(Names(), (std::vector<std::string>{"B", "A*"}));  // newest first

  struct Case {
    const char* what;
    std::string id;  // the rule changed; empty: a new rule
    std::string name;
    bool is_default;
    std::string error;
    std::vector<std::string> after;
  };
  const std::string a = Id("A"), b = Id("B");
  const Case cases[] = {
      {"adding a taken name", "", "A", false, "规则名称已存在", {"B", "A*"}},
      {"renaming onto another rule", b, "A", false, "规则名称已存在", {"B", "A*"}},
      {"keeping its own name", b, "B", true, "", {"B*", "A"}},
      {"renaming", a, "A2", false, "", {"B*", "A2"}},
      // Nothing to update: even the default mark of the others stays.
      {"updating an unknown id", "no-such-id", "Ghost", true, "", {"B*", "A2"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = Rule(c.name, c.is_default);
    r.set_id(c.id);
    EXPECT_EQ(c.id.empty() ? Add(r) : Update(r), c.error);
    EXPECT_EQ(Names(), c.after);
  }

  // The file holds what the list shows; a fresh reading of it gives the same rules.
  EXPECT_EQ(Xpath("string(/CONFIG/RULES/RULE[1]/@Name)"), "A2");
  EXPECT_EQ(Xpath("string(/CONFIG/RULES/RULE[2]/@IsDefault)"), "true");
  dastrin::config::Store again;
  ASSERT_TRUE(again.Load(config()));
  EXPECT_EQ(again.GetRules(), dastrin::config::Conf().GetRules());

  // Deleting the default makes the first remaining rule the default; an unknown id is no error.
  ASSERT_TRUE(svc.DeleteSignRule(ctx, [&] {
    drpc::DeleteSignRuleReq d;
    d.set_rule_id(b);
    return d;
  }()));
  EXPECT_EQ(Names(), std::vector<std::string>{"A2*"});
  drpc::DeleteSignRuleReq unknown;
  unknown.set_rule_id("no-such-id");
  EXPECT_TRUE(svc.DeleteSignRule(ctx, unknown));

  // One audit row per change made, none for refusals or the unknown id.
  EXPECT_EQ(AuditRows(),
            "【签名规则】添加签名规则A\n【签名规则】添加签名规则B\n【签名规则】修改签名规则B\n"
            "【签名规则】修改签名规则A2\n【签名规则】删除签名规则B");

  // In English the refusal reads English.
  dastrin::message::SetLangLocalizer("en");
  EXPECT_NE(Add(Rule("A2")), "规则名称已存在");
  EXPECT_FALSE(Add(Rule("A2")).empty());
}

TEST_F(SignRuleTest, AddedRulesGetIdAndTimeWhateverTheyCarry) {
  auto r = Rule("R");
  r.set_id("chosen-by-client");
  r.set_create_at("1999-01-01 00:00:00");
  ASSERT_EQ(Add(r), "");
  auto listed = List();
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_TRUE(std::regex_match(listed[0].id(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
  EXPECT_TRUE(std::regex_match(listed[0].create_at(), std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2})")));
  EXPECT_NE(listed[0].create_at(), "1999-01-01 00:00:00");
  // An update stores the time it carries.
  listed[0].set_create_at("2001-02-03 04:05:06");
  ASSERT_EQ(Update(listed[0]), "");
  EXPECT_EQ(List()[0].create_at(), "2001-02-03 04:05:06");
}

TEST_F(SignRuleTest, SourceAndFlagsAreStoredAsTheFileSpellsThem) {
  struct Case {
    int from;
    bool sub, skip;
    std::string stored_for, stored_sub, stored_skip;
    int listed;
  };
  const Case cases[] = {
      {3, true, false, "Pellion", "1", "0", 3},
      {1, false, true, "Local", "0", "1", 1},
      {4, false, false, "Share", "0", "0", 4},
      {0, false, false, "All", "0", "0", 0},
      // A number without a name is kept as its digits, which name no source: it lists as All.
      {9, false, false, "9", "0", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    auto r = Rule("rule-" + std::to_string(c.from));
    r.set_from(static_cast<drpc::CertSource>(c.from));
    r.set_enum_sub_dir(c.sub);
    r.set_skip_trusted(c.skip);
    ASSERT_EQ(Add(r), "");
    const std::string at = "/CONFIG/RULES/RULE[@Name='" + r.name() + "']";
    EXPECT_EQ(Xpath("string(" + at + "/@For)"), c.stored_for);
    EXPECT_EQ(Xpath("string(" + at + "/@EnumSubDir)"), c.stored_sub);
    EXPECT_EQ(Xpath("string(" + at + "/@SkipSgined)"), c.stored_skip);
    EXPECT_EQ(static_cast<int>(List()[0].from()), c.listed);
  }

  // What a hand-edited file may hold: a word that names no source lists as All, flags other than "1" as false.
  dastrin::config::Rule odd;
  odd.Name = "odd";
  odd.For = "Bogus";
  odd.EnumSubDir = "true";
  odd.SkipSgined = "yes";
  auto m = dastrin::services::ToDrpcRule(odd);
  EXPECT_EQ(m.from(), drpc::All);
  EXPECT_FALSE(m.enum_sub_dir());
  EXPECT_FALSE(m.skip_trusted());
}

TEST_F(SignRuleTest, BuiltInNamesAndFilter) {
  auto names = svc.GetTimestampServerNames(ctx, drpc::EmptyRequest());
  ASSERT_TRUE(names);
  const auto& table = dastrin::config::TimestampServerNames();
  EXPECT_EQ(std::vector<std::string>(names->names().begin(), names->names().end()), table);
  auto ext = svc.GetDefultFileExt(ctx, drpc::EmptyRequest());
  ASSERT_TRUE(ext);
  EXPECT_EQ(ext->file_ext(), "*.exe;*.dll;*.ocx;*.sys;*.cat;*.cab;*.msi;*.mui;*.bin;");
}

// The probes as an independent reader sees them: openssl reads the RFC 3161 one as a query without a nonce;
// the legacy one is the counter-signature request the test authority builds, in base64 lines of 64.
TEST(SpeedProbeTest, FixedRequestsHaveTheirForm) {
  testsupport::TempDir dir;
  namespace probe = dastrin::services::probe;
  const std::string tsq(probe::kRfc3161.begin(), probe::kRfc3161.end());
  testsupport::WriteBytes(dir / "probe.tsq", tsq);
  const std::string text = servicetest::Tool({"openssl", "ts", "-query", "-in", (dir / "probe.tsq").string(), "-text"});
  EXPECT_NE(text.find("Hash Algorithm: sha256"), std::string::npos) << text;
  EXPECT_NE(text.find("Nonce: unspecified"), std::string::npos) << text;
  EXPECT_NE(text.find("Certificate required: yes"), std::string::npos) << text;
  EXPECT_NE(text.find("Policy OID: unspecified"), std::string::npos) << text;
  const auto built = testtsa::MakeRequest(EVP_sha256(), std::span(probe::kRfc3161).subspan(24, 32));
  EXPECT_EQ(std::vector<uint8_t>(probe::kRfc3161.begin(), probe::kRfc3161.end()), built);

  const std::string body = dastrin::services::AuthenticodeProbeText();
  EXPECT_EQ(body.size(), 403u);
  for (size_t at = 64; at < body.size(); at += 65) EXPECT_EQ(body[at], '\n') << at;
  EXPECT_EQ(body.back(), '\n');
  const auto sig = std::span(probe::kAuthenticode).subspan(39);
  ASSERT_EQ(sig.size(), 256u);
  EXPECT_EQ(std::vector<uint8_t>(probe::kAuthenticode.begin(), probe::kAuthenticode.end()),
            testtsa::MakeLegacyRequest(sig));
}

class SpeedTest : public SignRuleTest {
 protected:
  void SetUp() override {
    SignRuleTest::SetUp();
    tsa_ = std::make_unique<StubProcess>("tsa-stub", dir() / "tsa");
  }
  // The stand-in's pair of addresses, as a rule of the user's own holds them.
  std::string Pair() const { return tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161"; }
  void Fault(const std::string& word) { testsupport::WriteBytes(dir() / "tsa" / "tsa-fault", word + "\n"); }
  common::Result<drpc::TimestampSpeedTestResp> Run(const std::string& ts) {
    drpc::TimestampSpeedTestReq req;
    req.set_timestamp(ts);
    return svc.TimestampSpeedTest(ctx, req);
  }

  std::unique_ptr<StubProcess> tsa_;
};

TEST_F(SpeedTest, TimesBothProtocolsAndFailsWhatIsNoAnswer) {
  const std::regex time(R"(耗时：\d+\.\d{2}ms)");
  struct Case {
    std::string fault;
    bool rfc3161_ok, legacy_ok;
  };
  const Case cases[] = {
      {"", true, true},
      {"rejection", true, false},  // RFC 3161 rejects inside a 200 answer; the legacy route answers 403
      {"http-500", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fault);
    Fault(c.fault);
    auto r = Run(Pair());
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(std::regex_match(r->rfc3161(), time), c.rfc3161_ok) << r->rfc3161();
    EXPECT_EQ(std::regex_match(r->authenticode(), time), c.legacy_ok) << r->authenticode();
    if (!c.rfc3161_ok) {
      EXPECT_EQ(r->rfc3161(), "测速失败！");
    }
    if (!c.legacy_ok) {
      EXPECT_EQ(r->authenticode(), "测速失败！");
    }
  }
  const auto counts = testsupport::RequestCounts(dir() / "tsa");
  EXPECT_EQ(counts.at("rfc3161"), 3);
  EXPECT_EQ(counts.at("authenticode"), 3);

  // Neither a table name nor a pair: refused before anything is sent.
  for (const std::string ts : {"", "no-such-server", "a,b,c"}) {
    auto bad = Run(ts);
    ASSERT_FALSE(bad) << ts;
    EXPECT_EQ(bad.error().Message(), "未获取到该时间戳服务器信息");
  }
  dastrin::message::SetLangLocalizer("en");
  Fault("");
  auto en = Run(Pair());
  ASSERT_TRUE(en);
  EXPECT_TRUE(std::regex_match(en->rfc3161(), std::regex(R"(Time taken: \d+\.\d{2}ms)"))) << en->rfc3161();
}

// A server that keeps quiet ends each probe at its own 5 s deadline, both probes at once.
TEST_F(SpeedTest, SilentServerFailsWithinItsDeadline) {
  Fault("slow");
  const auto start = std::chrono::steady_clock::now();
  auto r = Run(Pair());
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(r);
  EXPECT_EQ(r->rfc3161(), "测速失败！");
  EXPECT_EQ(r->authenticode(), "测速失败！");
  EXPECT_GE(took, std::chrono::milliseconds(4900));
  EXPECT_LT(took, std::chrono::seconds(8));
}

// Only the two fixed probes pass without a nonce or with wrapped base64: any other such request is still
// refused, so the suite's own requests keep being checked.
TEST_F(SpeedTest, StandInStillRefusesOtherRequestsOfTheProbesForm) {
  namespace probe = dastrin::services::probe;
  const std::vector<uint8_t> digest(32, 0x11), sig(256, 0x22);
  const auto nonceless = testtsa::MakeRequest(EVP_sha256(), digest);
  std::string wrapped = common::Base64Encode(testtsa::MakeLegacyRequest(sig));
  wrapped.insert(64, "\n");
  struct Case {
    const char* what;
    std::string route, type, body;
    int status;
  };
  const Case cases[] = {
      {"the RFC 3161 probe", "/rfc3161", "application/timestamp-query",
       std::string(probe::kRfc3161.begin(), probe::kRfc3161.end()), 200},
      {"another request without a nonce", "/rfc3161", "application/timestamp-query",
       std::string(nonceless.begin(), nonceless.end()), 400},
      {"the legacy probe", "/authenticode", "application/octet-stream", dastrin::services::AuthenticodeProbeText(), 200},
      {"another legacy request in lines", "/authenticode", "application/octet-stream", wrapped, 400},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    common::http::Request req;
    req.method = "POST";
    req.url = tsa_->url() + c.route;
    req.headers = {{"Content-Type", c.type}};
    req.body = c.body;
    auto r = common::http::Client().Do(req);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status) << r->body;
  }
}

}  // namespace

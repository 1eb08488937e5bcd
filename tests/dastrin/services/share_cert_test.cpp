// Sharing through pellion-stub, from both sides in one user's store: the owner (operator2) shares the
// stub's shared certificate from its MY store, the requester (operator) redeems the token, the owner lists,
// asks and revokes shares. What reached the server is checked with the stub's own lists and call counts.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/process.h"
#include "dastrin/foundation/auditdb.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/services/certificate.h"
#include "dastrin/services/share_cert.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using dastrin::services::Certificate;
using dastrin::services::ShareCert;

// Drives two services against a stub server process: cert_ shares and redeems, shares_ lists, asks
// and revokes. Who acts is decided by the Pellion entry of the process-wide configuration, so a
// test calls As() before each change of role. Revoking looks the share up in the list fetched
// last, which means List() has to come before Delete() and that a list can be out of date. Effects
// are then checked outside the services, through the stub's request counts, a direct query to the
// server and the audit rows.
class ShareCertServiceTest : public ::testing::Test {
 protected:
  // Sets the platform root before the services are built and before SetUp imports, so the
  // certificates go into a store of the test's own.
  ShareCertServiceTest() : root_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}

  void SetUp() override {
    // Has to start before the imports: they read .p12, .pass and .sha1 files from the stub's state
    // folder, which is new for each test.
    stub_ = std::make_unique<testsupport::StubProcess>("pellion-stub", dir_.path() / "state");
    dastrin::message::SetLangLocalizer("zh");
    dastrin::db::SetPath(dir_.path() / "audit.db");
    ASSERT_TRUE(dastrin::config::Conf().Load(dir_.path() / "config.xml").has_value());
    requester_ = Import("operator");
    owner_ = Import("operator2");
    shared_ = Import("shared");
  }
  // Conf() outlives the test, so the operator is cleared from it here.
  void TearDown() override { As(""); }

  std::string Import(const std::string& stem) {
    const fs::path state = dir_.path() / "state";
    auto pass = testsupport::ReadLine(state / (stem + ".pass"));
    EXPECT_TRUE(dastrin::mscrypt::ImportCert(testsupport::ReadBytes(state / (stem + ".p12")), pass, false).has_value());
    return testsupport::ReadLine(state / (stem + ".sha1"));
  }
  // The configuration's Pellion entry names this operator (none: no entry).
  void As(const std::string& op) {
    // Without an operator the address is emptied as well, so the entry names neither a server nor
    // a user.
    ASSERT_TRUE(dastrin::config::Conf()
                    .SetServerConfig({"Pellion", op.empty() ? "" : stub_->host_port(), op})
                    .has_value());
  }
  int Calls(const std::string& method) {
    auto counts = testsupport::RequestCounts(dir_.path() / "state");
    return counts.contains(method) ? counts[method] : 0;
  }
  std::vector<std::string> Audit() const {
    auto r = common::RunProcess(
        {"sqlite3", "-batch", (dir_.path() / "audit.db").string(), "select log from audit_logs order by id;"});
    std::vector<std::string> rows;
    // SetUp sets the database path without opening it, so sqlite3 may find no table before the
    // first entry is written. That failure reads as no rows.
    if (!r || r->exit_code != 0) return rows;
    size_t start = 0;
    for (size_t nl; (nl = r->out.find('\n', start)) != std::string::npos; start = nl + 1)
      rows.push_back(r->out.substr(start, nl - start));
    return rows;
  }

  // Unary calls as the dispatch makes them.
  template <typename Svc, typename Req, typename Resp>
  common::Result<Resp> Call(Svc& svc, common::Result<Resp> (Svc::*op)(grpc::ServerContext&, const Req&),
                            const Req& req) {
    // A new context for each call, because a gRPC context serves a single call.
    grpc::ServerContext ctx;
    return (svc.*op)(ctx, req);
  }
  common::Result<std::string> Share(const std::string& hash, const std::string& to, uint32_t months = 6) {
    drpc::ShareCertReq req;
    req.set_cert_hash(hash);
    req.set_share_to(to);
    req.set_valid_month(months);
    auto r = Call(cert_, &Certificate::ShareCert, req);
    if (!r) return std::unexpected(r.error());
    return r->token();
  }
  // The request carries the token and the server's address but not the user: the redeemer is the
  // operator last given to As().
  common::Status Redeem(const std::string& token) {
    drpc::InstallShareCertReq req;
    req.set_token(token);
    req.set_addr(stub_->host_port());
    auto r = Call(cert_, &Certificate::InstallShareCert, req);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  common::Result<drpc::GetShareCertResp> List() { return Call(shares_, &ShareCert::GetShareCertList, drpc::Paging()); }
  common::Status Delete(const std::string& hash, const std::string& key) {
    drpc::DeleteShareCertReq req;
    req.set_cert_hash(hash);
    req.set_opt_key(key);
    auto r = Call(shares_, &ShareCert::DeleteShareCert, req);
    if (!r) return std::unexpected(r.error());
    return {};
  }
  bool Shared(const std::string& who, const std::string& hash) {
    drpc::IsCertSharedReq req;
    req.set_who(who);
    req.set_hash(hash);
    auto r = Call(shares_, &ShareCert::IsCertShared, req);
    EXPECT_TRUE(r.has_value());
    EXPECT_EQ(r->who(), who);
    EXPECT_EQ(r->hash(), hash);
    return r->shared();
  }

  // Declared first because root_ is initialised from its path, and so destroyed last, after the
  // stub process that keeps its state in it.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_;
  std::unique_ptr<testsupport::StubProcess> stub_;
  std::string requester_, owner_, shared_;
  Certificate cert_{std::make_shared<dastrin::services::Registry>()};
  ShareCert shares_;
};

TEST_F(ShareCertServiceTest, WithoutAnOperatorNothingIsSentAndNothingReportsSuccess) {
  As("");
  auto list = List();
  ASSERT_TRUE(list.has_value());
  EXPECT_EQ(list->list_size(), 0);
  EXPECT_EQ(Share(shared_, "Pellion Operator 1").error().Message(), "请先安装操作员");
  // With no list fetched the share is not found, and that is reported before the missing operator
  // is. The next test revokes a listed share without an operator and gets the other message.
  EXPECT_EQ(Delete(shared_, "share-x").error().Message(), "证书未能成功获取或已经被删除, 可尝试刷新");
  drpc::ShowShareCertReq show;
  show.set_cert_hash(shared_);
  EXPECT_EQ(Call(shares_, &ShareCert::ShowShareCert, show).error().Message(), "证书未能成功获取或已经被删除, 可尝试刷新");
  EXPECT_TRUE(testsupport::RequestCounts(dir_.path() / "state").empty());
  EXPECT_TRUE(Audit().empty());
}

TEST_F(ShareCertServiceTest, ShareRedeemListAskAndRevoke) {
  // The owner shares with two operators; the first redeems its token.
  As(owner_);
  auto first = Share(shared_, "Pellion Operator 1");
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  auto second = Share(shared_, "Someone Else", 1);
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  As(requester_);
  ASSERT_TRUE(Redeem(*first).has_value());
  // A token is good for one redemption; the second attempt is refused by the server and leaves no
  // audit row.
  auto again = Redeem(*first);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().Message(), "共享证书安装失败:  invalid share token");
  // The server gives the requester the certificate, and the registry lists it as a shared one.
  auto theirs = dastrin::remote::GetPellionCerts({}, stub_->host_port(), requester_);
  ASSERT_TRUE(theirs.has_value());
  ASSERT_EQ(theirs->shared.size(), 1u);
  EXPECT_EQ(theirs->shared[0]->SHA1, shared_);
  // Has to run while the configuration still names the requester, whose shared certificates are
  // being fetched. List and GetCertificate must then both find the one just redeemed.
  ASSERT_TRUE(cert_.registry().RefreshCerts([] { return false; }, dastrin::api::CertSource::Share).has_value());
  auto listed = cert_.registry().List(dastrin::api::CertSource::Share);
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ((*listed)->size(), 1u);
  EXPECT_EQ((*listed)->at(0)->SHA1, shared_);
  EXPECT_NE(cert_.registry().GetCertificate(shared_, dastrin::api::CertSource::Share), nullptr);

  As(owner_);
  auto list = List();
  ASSERT_TRUE(list.has_value()) << list.error().Message();
  ASSERT_EQ(list->list_size(), 2);
  EXPECT_EQ(list->count(), 2);
  // Keyed by recipient, so the status checks below do not depend on the order in which the server
  // lists the two shares.
  std::map<std::string, drpc::ShareCert> by_to;
  for (int i = 0; i < list->list_size(); ++i) {
    const auto& e = list->list(i);
    EXPECT_EQ(e.id(), i + 1);
    EXPECT_EQ(e.hash(), shared_);
    EXPECT_EQ(e.common_name(), "Shared Test Publisher");
    EXPECT_EQ(e.hash_algo(), "SHA256");
    EXPECT_EQ(e.pub_algo(), "RSA");
    // The length of a date with a time, such as "2030-01-01 00:00:00".
    EXPECT_EQ(e.not_before().size(), 19u);
    EXPECT_FALSE(e.opt_key().empty());
    EXPECT_FALSE(e.share_start().empty());
    EXPECT_FALSE(e.share_end().empty());
    by_to[e.share_to()] = e;
  }
  // Checked before indexing, since operator[] would add an empty share for a missing recipient.
  ASSERT_TRUE(by_to.contains("Pellion Operator 1") && by_to.contains("Someone Else"));
  EXPECT_EQ(by_to["Pellion Operator 1"].status(), "accepted");
  EXPECT_EQ(by_to["Someone Else"].status(), "pending");
  // Of two shares of one certificate, the later in the list answers.
  const std::string later = list->list(1).share_to(), earlier = list->list(0).share_to();
  EXPECT_TRUE(Shared(later, shared_));
  EXPECT_FALSE(Shared(earlier, shared_));
  // Both fields must match in full: the hash of another certificate gets a no, and so does the
  // name without its first character.
  EXPECT_FALSE(Shared(later, requester_));
  EXPECT_FALSE(Shared(later.substr(1), shared_));

  // Revoke the redeemed share: the requester loses the certificate.
  const auto& gone = by_to["Pellion Operator 1"];
  // The entry is a copy held in by_to, so its hash and key remain usable for the stale attempt
  // below and after the list is fetched again.
  ASSERT_TRUE(Delete(gone.hash(), gone.opt_key()).has_value());
  // The requester is passed explicitly, so the query works while the configuration names the
  // owner.
  theirs = dastrin::remote::GetPellionCerts({}, stub_->host_port(), requester_);
  ASSERT_TRUE(theirs.has_value());
  EXPECT_TRUE(theirs->shared.empty());
  // Still in the last list: the server refuses it now, and the failure says so (its text cut after the last
  // colon).
  auto stale = Delete(gone.hash(), gone.opt_key());
  ASSERT_FALSE(stale.has_value());
  EXPECT_EQ(stale.error().Message(), "共享证书删除失败:  " + gone.opt_key());
  // Not in the last list at all.
  EXPECT_EQ(Delete(gone.hash(), "share-unknown").error().Message(), "证书未能成功获取或已经被删除, 可尝试刷新");
  // Without an operator a listed share cannot be revoked, and that is not reported as done.
  As("");
  // Earlier revocations already reached the server, so the count is compared with this value and
  // not with 0.
  const int dels = Calls("DelCerts");
  const auto& kept = by_to["Someone Else"];
  EXPECT_EQ(Delete(kept.hash(), kept.opt_key()).error().Message(), "请先安装操作员");
  EXPECT_EQ(Calls("DelCerts"), dels);
  As(owner_);
  list = List();
  ASSERT_TRUE(list.has_value());
  // One of two shares is left: the successful revocation removed its own, and the refused ones
  // removed nothing.
  ASSERT_EQ(list->list_size(), 1);
  EXPECT_EQ(list->list(0).share_to(), "Someone Else");

  // Two shares and one redemption make three rows. The refused redemption and the revocations,
  // successful or not, add none.
  const std::vector<std::string> audit = {"【证书管理】向Pellion Operator 1共享证书Shared Test Publisher",
                                          "【证书管理】向Someone Else共享证书Shared Test Publisher",
                                          "【证书管理】安装来自Pellion共享证书"};
  EXPECT_EQ(Audit(), audit);
}

TEST_F(ShareCertServiceTest, ShareFailuresSendNothing) {
  As(owner_);
  // An ECDSA certificate with its key in the store.
  auto key = testpki::GenerateEc();
  auto ec = testpki::Issue({"EC Publisher", "Test Publisher Ltd", "CN", false, -1, {"codeSigning"}}, key.get(),
                           nullptr, nullptr, EVP_sha256());
  ASSERT_TRUE(dastrin::mscrypt::ImportCert(testpki::Pkcs12(key.get(), ec.get(), {}, "pw"), "pw", false).has_value());
  struct Case {
    const char* name;
    std::string hash;
    std::string error;
  };
  // The first hash has the length of a thumbprint but matches nothing, so the lookup fails. The
  // second is found with its key and refused for its type.
  const Case cases[] = {
      {"not in the store", std::string(40, 'C'), "证书未能成功获取或已经被删除, 可尝试刷新"},
      {"an ECDSA certificate", testpki::Sha1Thumbprint(ec.get()), "证书分享失败: 暂不支持该类型证书共享"},
  };
  for (const auto& c : cases) {
    auto r = Share(c.hash, "Pellion Operator 1");
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().Message(), c.error) << c.name;
  }
  // Checked before the next Share, which does reach the server.
  EXPECT_EQ(Calls("ShareCert"), 0);
  // The server refusing (a validity it does not take) fails with its trimmed reason.
  auto r = Share(shared_, "Pellion Operator 1", 0);
  // Zero months pass the local checks, and the refusal with its range of 1 to 120 comes from the
  // server.
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "证书分享失败:  validity is a number of months from 1 to 120");
  EXPECT_TRUE(Audit().empty());
}

}  // namespace

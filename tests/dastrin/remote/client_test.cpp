// The pellion client against an in-process server for what pellion-stub cannot show: replies whose entries
// are malformed in every way (the mapping of the certificate lists), exactly what the deletion and the token
// redemption send, status texts with any code and text (all four of the poller's stop texts, and server
// text with control characters), and a server on TLS.
#include <gtest/gtest.h>

#include <chrono>

#include "common/process.h"

#include "dastrin/foundation/message.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "tests/dastrin/remote/fake_pellion.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

using namespace std::chrono_literals;
using remotetest::FakePellion;
namespace remote = dastrin::remote;

// Built on the first call and then shared by the tests of this process, so the keys and
// certificates are generated once. The object is never deleted, which keeps references to it valid
// until the process ends.
const testpki::Pki& Pki() {
  static auto* pki = new testpki::Pki(testpki::Make());
  return *pki;
}

class PellionClientTest : public ::testing::Test {
 protected:
  PellionClientTest() : root_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}

  void SetUp() override {
    // The TLS test lowers this to five seconds; setting it for each test keeps that value from
    // carrying over into one that runs later.
    remote::SetCertCallTimeout(30s);
    dastrin::message::SetLangLocalizer("zh");
    // Each test has its own operator thumbprint in the header cache: the cache lives as long as the process.
    op_key_ = testpki::GenerateRsa();
    // The serial number gives each operator its own subject, and the fresh key above gives it its
    // own thumbprint.
    op_cert_ = testpki::Issue({"Operator " + std::to_string(++serial_)}, op_key_.get(), Pki().operator_ca.cert.get(),
                              Pki().operator_ca.key.get());
    op_ = testpki::Sha1Thumbprint(op_cert_.get());
  }
  // Puts the operator's key and certificate into the store under this test's root, so it must run
  // before a client call that names op_. A failed ASSERT here returns from this helper only, and
  // the calling test goes on.
  void InstallOperator() {
    ASSERT_TRUE(dastrin::mscrypt::ImportCert(testpki::Pkcs12(op_key_.get(), op_cert_.get(), {}, "pw"), "pw", true)
                    .has_value());
  }

  // Static because the fixture is built anew for each test; a plain member would start at 0 again
  // each time.
  static inline int serial_ = 0;
  // Must stay declared before root_: members are initialised in declaration order, and root_ is
  // built from this directory's path.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv root_;
  testpki::Key op_key_;
  testpki::Cert op_cert_;
  std::string op_;
  FakePellion server_;
};

std::string Pem(const testpki::Cert& c) { return testpki::CertPem(c.get()); }

::pellion::Cert Entry(const std::string& pem, const std::string& key, const std::string& status = "ok") {
  ::pellion::Cert c;
  // The operator name and both dates are the same for each entry. The tests rely on this: the own
  // and shared lists must leave them out, while the list of shares must carry them.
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
    // When false, own and shared are not looked at.
    bool ok;
    std::vector<std::string> own, shared;  // OptKey of each, in order
  };
  // In the first case "s1" lies under "share" and "o1" and "o2" under "mine", so shared is [s1]
  // and own is [o1, o2] in reply order. An entry without a PEM block is dropped and the rest stay,
  // as with "s2"; a block that does not parse fails the whole call, even with the good "o1" beside
  // it.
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
    // The reply is new for each case, so no entries of an earlier case remain. Indexing the map
    // creates the list for a key on its first entry.
    for (const auto& [k, entries] : c.map)
      for (const auto& e : entries) *(*r.mutable_cert_map())[k].add_certs() = e;
    server_.SetCerts(r);
    auto got = remote::GetPellionCerts({}, server_.address(), op_);
    // Fatal on a mismatch, because the lines below read either the error or the value, and only
    // one of them exists.
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (!c.ok) {
      // The text must come from certificate parsing; otherwise a failed connection would pass for
      // the expected failure.
      EXPECT_NE(got.error().Message().find("x509"), std::string::npos) << got.error().Message();
      continue;
    }
    // Checks the fields that are equal for a whole list and returns the keys for comparison.
    // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
    // returns a vector.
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
  // The first entry has no PEM and is dropped here too, so one of the two remains.
  server_.SetShares(shares);
  auto made = remote::GetShareCerts({}, server_.address(), op_);
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  ASSERT_EQ(made->size(), 1u);
  const auto& s = *(*made)[0];
  // The entry carries no thumbprint, so this one has to be computed from the certificate itself.
  EXPECT_EQ(s.SHA1, testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()));
  EXPECT_EQ(s.From, "Pellion");
  EXPECT_EQ(s.OptKey, "k1");
  EXPECT_EQ(s.ShareStatus, "active");
  // ShareTo comes from operator_name, ShareStart from created_at and ShareEnd from expire_time.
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
  // The server keeps the request before it answers, so it is there once the client call has
  // returned.
  ASSERT_EQ(server_.Deletes().size(), 1u);
  const auto d = server_.Deletes()[0];
  ASSERT_EQ(d.del_certs_info_size(), 1);
  // Comparing the serialized messages covers the whole entry, so a field that was changed or added
  // on the way would show as well.
  EXPECT_EQ(d.del_certs_info(0).SerializeAsString(), info.SerializeAsString());

  ASSERT_TRUE(remote::UnionOperator({}, server_.address(), op_, "tok-9").has_value());
  const auto unions = server_.Unions();
  ASSERT_EQ(unions.size(), 1u);
  EXPECT_EQ(unions[0].cert_hash(), op_);
  EXPECT_EQ(unions[0].token(), "tok-9");
}

TEST_F(PellionClientTest, ServerStatusTextIsThePollersStopText) {
  InstallOperator();
  struct Case {
    grpc::StatusCode code;
    std::string message;
    std::string text;
  };
  // The code becomes its CamelCase name, so PERMISSION_DENIED reads PermissionDenied. In the last
  // case the line feed turns into a space and the escape byte into the four visible characters
  // \x1b, which keeps the text on one line.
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
    // The numeric gRPC code is kept beside the text: 2 for UNKNOWN, 7 for PERMISSION_DENIED.
    EXPECT_EQ(r.error().Code(), static_cast<int>(c.code));
  }
}

// A self-signed server certificate for 127.0.0.1 made by openssl; its PEM files in `dir`.
void MakeServerCert(const std::filesystem::path& dir, const std::string& name) {
  // -nodes leaves the key unencrypted, so the server can load it without a passphrase. The address
  // is given as a subjectAltName because the client dials an IP address; the common name only
  // tells the two certificates apart.
  auto r = common::RunProcess({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
                               "/CN=" + name, "-addext", "subjectAltName=IP:127.0.0.1", "-keyout",
                               (dir / (name + ".key")).string(), "-out", (dir / (name + ".pem")).string()});
  ASSERT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->err : r.error().Message());
}

TEST_F(PellionClientTest, HttpsAddressesDialTlsAndVerifyTheServer) {
  InstallOperator();
  MakeServerCert(dir_.path(), "server");
  // Valid for the same address as the server's certificate, so trusting it instead can fail only
  // on trust and not on the name.
  MakeServerCert(dir_.path(), "stranger");
  grpc::SslServerCredentialsOptions tls;
  // The pair takes the private key first and the certificate chain second.
  tls.pem_key_cert_pairs.push_back({testsupport::ReadBytes(dir_.path() / "server.key"),
                                    testsupport::ReadBytes(dir_.path() / "server.pem")});
  FakePellion secure(grpc::SslServerCredentials(tls));
  const std::string port = secure.address().substr(10);
  struct Case {
    const char* name;
    std::string address;
    std::string anchors;  // PEM file trusted for https://
    bool ok;
  };
  const Case cases[] = {
      {"https, server certificate trusted", "https://127.0.0.1:" + port, "server.pem", true},
      {"https, server certificate not trusted", "https://127.0.0.1:" + port, "stranger.pem", false},
      {"plaintext to a TLS server", "127.0.0.1:" + port, "server.pem", false},
  };
  for (const auto& c : cases) {
    // Changed between calls to the same address, so the second case also shows that the connection
    // trusted in the first is not used again.
    remote::SetPellionTrustAnchors((dir_.path() / c.anchors).string());
    remote::SetCertCallTimeout(5s);
    auto r = remote::GetPellionCerts({}, c.address, op_);
    EXPECT_EQ(r.has_value(), c.ok) << c.name << ": " << (r ? "" : r.error().Message());
  }
  // Only the first case may reach the handler; the other two have to fail before a request is
  // served.
  EXPECT_EQ(secure.Calls("GetCerts"), 1);
  // The setting outlives this test, while the PEM file it names goes away with the temporary
  // directory.
  remote::SetPellionTrustAnchors("");
}

}  // namespace

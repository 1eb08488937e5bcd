// SignVerify and the detail tree on files signed by osslsigncode: the system verdict (embedded and catalog
// routes, revocation from local lists on both), chains completed from CA and ROOT by real issuance, the
// signer found by issuer and serial, nested signatures and timestamps.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>

#include "common/process.h"
#include "dastrin/foundation/message.h"
#include "common/gotext.h"
#include "dastrin/wincrypt/embedded.h"
#include "dastrin/wincrypt/makecat.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "dastrin/wincrypt/verify.h"
#include "platform/binding.h"
#include "platform/certstore.h"
#include "platform/errors.h"
#include "platform/trust.h"
#include "tests/platform/fixture.h"
#include "tests/support/openssl_ca.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using namespace dastrin::mscrypt;
using testsupport::WriteBytes;

const testpki::Pki& Pki() {
  static auto* pki = new testpki::Pki(testpki::Make());
  return *pki;
}

void AddTo(const char16_t* store, X509* cert) {
  ASSERT_TRUE(platform_test::AddToSystemStore(store, testpki::CertDer(cert)));
}

class DetailTest : public ::testing::Test {
 protected:
  DetailTest() : env_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}
  void SetUp() override {
    ASSERT_FALSE(common::FindInPath("osslsigncode").empty());
    Pki().WriteTo(dir_.path());
    AddTo(u"ROOT", Pki().root.cert.get());
  }
  fs::path Plain(const std::string& name) {
    auto pe = testpe::MakePe(true, 1500 + name.size());
    fs::path p = dir_.path() / name;
    WriteBytes(p, std::string(pe.begin(), pe.end()));
    return p;
  }
  // osslsigncode sign with explicit files; `extra` are further arguments.
  fs::path Sign(const fs::path& in, const std::string& name, const std::string& certs, const std::string& key,
                const std::vector<std::string>& extra = {}) {
    fs::path out = dir_.path() / name;
    std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", certs, "-key", key};
    argv.insert(argv.end(), extra.begin(), extra.end());
    argv.insert(argv.end(), {"-in", in.string(), "-out", out.string()});
    auto r = common::RunProcess(argv, testsign::LocalOnly());
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().Message());
    return out;
  }
  std::string F(const std::string& n) const { return (dir_.path() / n).string(); }
  void Write(const std::string& n, const std::string& text) {
    std::ofstream f(dir_.path() / n, std::ios::binary);
    f << text;
  }
  std::string Missing(const std::string& cn) const {
    return cn + " (" + dastrin::message::Message("缺失").Tr() + ")";
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

std::vector<std::string> Names(const SigDetail& d) {
  std::vector<std::string> v;
  for (const auto& c : d.CertChain) v.push_back(c->Subject.CommonName + (c->IsTrust ? "+" : "-"));
  return v;
}

TEST_F(DetailTest, ChainsAreCompletedByRealIssuance) {
  const auto& pki = Pki();
  const std::string leaf = pki.leaf_rsa.cert ? "" : "";
  (void)leaf;
  const std::string leaf_cn = [&] {
    X509_NAME* n = X509_get_subject_name(pki.leaf_rsa.cert.get());
    char buf[256];
    X509_NAME_get_text_by_NID(n, NID_commonName, buf, sizeof buf);
    return std::string(buf);
  }();
  const std::string mid_cn = [&] {
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(pki.intermediate.cert.get()), NID_commonName, buf, sizeof buf);
    return std::string(buf);
  }();
  const std::string root_cn = [&] {
    char buf[256];
    X509_NAME_get_text_by_NID(X509_get_subject_name(pki.root.cert.get()), NID_commonName, buf, sizeof buf);
    return std::string(buf);
  }();

  // Signer and intermediate in the message: the root comes from ROOT, marked missing.
  fs::path both = Sign(Plain("both.exe"), "both-signed.exe", F("chain.pem"), F("leaf.key"));
  auto d = Verify(both.string());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_TRUE(*d);
  EXPECT_EQ(Names(**d), (std::vector<std::string>{leaf_cn + "+", mid_cn + "+", Missing(root_cn) + "+"}));
  EXPECT_TRUE((*d)->Trusted);
  EXPECT_EQ((*d)->MsgDigestAlgo, "SHA256");
  EXPECT_EQ((*d)->SignerCount, 0);
  EXPECT_FALSE((*d)->AAttrs.empty());

  // Only the signer in the message: an impostor with the intermediate's name but another key sits in CA
  // first and is not linked; the real intermediate after it is.
  testpki::CertSpec fake{mid_cn};
  fake.is_ca = true;
  auto fake_key = testpki::GenerateRsa();
  auto impostor = testpki::Issue(fake, fake_key.get(), pki.root.cert.get(), pki.root.key.get());
  AddTo(u"CA", impostor.get());
  Write("leaf-only.pem", testpki::CertPem(pki.leaf_rsa.cert.get()));
  fs::path alone = Sign(Plain("alone.exe"), "alone-signed.exe", F("leaf-only.pem"), F("leaf.key"));
  auto lone = Verify(alone.string());
  ASSERT_TRUE(lone.has_value()) << lone.error().Message();
  EXPECT_EQ(Names(**lone), (std::vector<std::string>{leaf_cn + "-"}));  // nothing really issued it
  AddTo(u"CA", pki.intermediate.cert.get());
  lone = Verify(alone.string());
  ASSERT_TRUE(lone.has_value());
  EXPECT_EQ(Names(**lone), (std::vector<std::string>{leaf_cn + "+", Missing(mid_cn) + "+", Missing(root_cn) + "+"}));

  // An unsigned file: no signature to read.
  auto none = Verify(Plain("plain.exe").string());
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Message().rfind(dastrin::message::Message("获取文件数字签名发生错误").Tr(), 0), 0u);
}

TEST_F(DetailTest, SignerIsFoundByIssuerAndSerial) {
  const auto& pki = Pki();
  // A certificate of another issuer with the signer's serial number, first in the message.
  testpki::CertSpec twin{"Serial Twin"};
  twin.eku = {"codeSigning"};
  twin.serial = ASN1_INTEGER_get(X509_get0_serialNumber(pki.leaf_rsa.cert.get()));
  auto twin_key = testpki::GenerateRsa();
  testpki::CertSpec other_ca{"Twin CA"};
  other_ca.is_ca = true;
  auto ca_key = testpki::GenerateRsa();
  auto ca = testpki::Issue(other_ca, ca_key.get());
  auto twin_cert = testpki::Issue(twin, twin_key.get(), ca.get(), ca_key.get());
  Write("twin-first.pem", testpki::CertPem(twin_cert.get()) + testpki::CertPem(pki.leaf_rsa.cert.get()) +
                              testpki::CertPem(pki.intermediate.cert.get()));
  fs::path f = Sign(Plain("twin.exe"), "twin-signed.exe", F("twin-first.pem"), F("leaf.key"));
  auto d = Verify(f.string());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  ASSERT_FALSE((*d)->CertChain.empty());
  EXPECT_EQ((*d)->CertChain.front()->SHA1, testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()));
}

TEST_F(DetailTest, NestedSignaturesAndTimestamps) {
  const long stamp = static_cast<long>(std::time(nullptr)) - 30;
  fs::path once = Sign(Plain("dual.exe"), "dual-1.exe", F("chain.pem"), F("leaf.key"), {"-h", "sha1"});
  fs::path dual = Sign(once, "dual-2.exe", F("chain.pem"), F("leaf.key"),
                       {"-h", "sha256", "-nest", "-TSA-certs", F("tsa.pem"), "-TSA-key", F("tsa.key"), "-TSA-time",
                        std::to_string(stamp)});
  auto d = Verify(dual.string());
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ((*d)->MsgDigestAlgo, "SHA1");
  EXPECT_EQ((*d)->SignerCount, 1);
  ASSERT_EQ((*d)->UAttrs.size(), 1u);
  EXPECT_EQ((*d)->UAttrs[0].Type, dastrin::message::Message("嵌套签名").Tr());
  const auto& nested = *(*d)->UAttrs[0].Content;
  EXPECT_EQ(nested.MsgDigestAlgo, "SHA256");
  ASSERT_TRUE(nested.RFC3161TS);
  ASSERT_FALSE(nested.RFC3161TS->CertChain.empty());
  EXPECT_EQ(nested.RFC3161TS->CertChain.front()->SHA1, testpki::Sha1Thumbprint(Pki().tsa.cert.get()));
}

// A CRL of the intermediate that revokes the RSA leaf, in the root's crl/ folder.
void RevokeLeaf(const fs::path& root) {
  const auto& pki = Pki();
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(pki.intermediate.cert.get()));
  ASN1_TIME* now = ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), 30, 0);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  X509_REVOKED* r = X509_REVOKED_new();
  X509_REVOKED_set_serialNumber(r, const_cast<ASN1_INTEGER*>(X509_get0_serialNumber(pki.leaf_rsa.cert.get())));
  X509_REVOKED_set_revocationDate(r, now);
  X509_CRL_add0_revoked(crl, r);
  X509_CRL_sign(crl, pki.intermediate.key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  int n = i2d_X509_CRL(crl, &der);
  fs::create_directories(root / "crl");
  WriteBytes(root / "crl" / "intermediate.crl", std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)));
  OPENSSL_free(der);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
}

TEST_F(DetailTest, SignVerifyRoutesAndRevocation) {
  fs::path good = Sign(Plain("good.exe"), "good-signed.exe", F("chain.pem"), F("leaf.key"));
  fs::path member = Plain("member.exe");
  fs::path plain = Plain("stranger.exe");
  ASSERT_TRUE(MakeCat({member.string()}, F("vendor.cat")).has_value());
  fs::path cat = Sign(F("vendor.cat"), "vendor-signed.cat", F("chain.pem"), F("leaf.key"));
  winplat::HCATADMIN admin = nullptr;
  ASSERT_TRUE(winplat::CryptCATAdminAcquireContext(&admin, nullptr, 0));
  std::u16string wcat = winplat::Wide(cat.string());
  auto info = winplat::CryptCATAdminAddCatalog(admin, wcat.c_str(), nullptr, 0);
  ASSERT_NE(info, nullptr);
  winplat::CryptCATAdminReleaseCatalogContext(admin, info, 0);
  winplat::CryptCATAdminReleaseContext(admin, 0);

  struct Row {
    std::string name;
    fs::path file;
    bool revoke;
    bool ok;
    winplat::DWORD union_choice, prov_flags;
    winplat::DWORD code;
  } rows[] = {
      {"embedded", good, false, true, winplat::WTD_CHOICE_FILE, 0, 0},
      {"embedded, revocation asked", good, true, true, winplat::WTD_CHOICE_FILE, winplat::WTD_REVOCATION_CHECK_END_CERT, 0},
      {"catalog member", member, false, true, winplat::WTD_CHOICE_CATALOG, winplat::WTD_REVOCATION_CHECK_NONE, 0},
      {"catalog member, revocation asked", member, true, true, winplat::WTD_CHOICE_CATALOG,
       winplat::WTD_REVOCATION_CHECK_END_CERT, 0},
      {"unsigned, in no catalog", plain, true, false, winplat::WTD_CHOICE_FILE, winplat::WTD_REVOCATION_CHECK_END_CERT,
       winplat::TRUST_E_NOSIGNATURE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    winplat::RecordTrustCalls(true);
    auto v = SignVerify(row.file.string(), row.revoke);
    auto calls = winplat::TrustCalls();
    winplat::RecordTrustCalls(false);
    EXPECT_EQ(v.has_value(), row.ok) << (v ? "" : v.error().Message());
    // The verdict names the catalog of the database that vouched for the file.
    if (v) {
      EXPECT_EQ(fs::path(v->catalog), row.union_choice == winplat::WTD_CHOICE_CATALOG
                                          ? dir_.path() / "winplat" / "catroot" / cat.filename()
                                          : fs::path());
    }
    if (!v) {
      EXPECT_EQ(v.error().Message(),
                dastrin::message::Message("验签失败！").Tr() + ": " + winplat::SystemErrorText(row.code));
      EXPECT_EQ(static_cast<winplat::DWORD>(v.error().Code()), row.code);
    }
    ASSERT_EQ(calls.size(), 2u);  // the verdict, then the close call
    EXPECT_EQ(calls[0].union_choice, row.union_choice);
    EXPECT_EQ(calls[0].prov_flags, row.prov_flags);
    EXPECT_EQ(calls[1].state_action, winplat::WTD_STATEACTION_CLOSE);
  }
  // The leaf revoked by its issuer's local list: refused on both routes when revocation is asked for.
  RevokeLeaf(dir_.path() / "winplat");
  for (const auto& f : {good, member}) {
    SCOPED_TRACE(f.string());
    EXPECT_TRUE(SignVerify(f.string(), false).has_value());
    auto v = SignVerify(f.string(), true);
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(static_cast<winplat::DWORD>(v.error().Code()), winplat::CERT_E_REVOKED);
  }
}

// VerifySign's road (revocation always asked for) on timestamped files, the intermediate's list made by openssl ca
// after the timestamp: the RSA leaf, revoked after the signing time, passes; the ECDSA leaf, revoked before it, is
// refused with the revocation code. openssl verify -crl_check at the signing time, with the list the authority
// would have issued then, agrees (it takes -attime for the lists too, so today's list is no judge at that time).
TEST_F(DetailTest, RevocationAtTheSigningTime) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const auto& pki = Pki();
  const auto now = floor<seconds>(system_clock::now());
  const auto signed_at = now - 6h;
  testcrl::OpensslCa today(dir_.path() / "ca-today", pki.intermediate), then(dir_.path() / "ca-then", pki.intermediate);
  ASSERT_TRUE(today.Revoke(pki.leaf_rsa.cert.get(), signed_at + 1h));
  ASSERT_TRUE(today.Revoke(pki.leaf_ec.cert.get(), signed_at - 1h));
  ASSERT_TRUE(then.Revoke(pki.leaf_ec.cert.get(), signed_at - 1h));
  auto current = today.Crl(now - 1min, now + days(7));
  auto at_signing = then.Crl(signed_at, signed_at + days(7));
  ASSERT_TRUE(current && at_signing);
  WriteBytes(dir_.path() / "winplat" / "crl" / "intermediate.pem", *current);
  Write("chain-ec.pem", testpki::CertPem(pki.leaf_ec.cert.get()) + testpki::CertPem(pki.intermediate.cert.get()));
  const std::vector<std::string> stamp = {"-TSA-certs", F("tsa.pem"), "-TSA-key", F("tsa.key"), "-TSA-time",
                                          std::to_string(signed_at.time_since_epoch().count())};
  struct Row {
    std::string name;
    fs::path file;
    X509* leaf;
    bool ok;
  } rows[] = {
      {"revoked after signing", Sign(Plain("after.exe"), "after.exe.signed", F("chain.pem"), F("leaf.key"), stamp),
       pki.leaf_rsa.cert.get(), true},
      {"revoked before it", Sign(Plain("before.exe"), "before.exe.signed", F("chain-ec.pem"), F("leaf-ec.key"), stamp),
       pki.leaf_ec.cert.get(), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto v = SignVerify(row.file.string(), true);
    EXPECT_EQ(v.has_value(), row.ok) << (v ? "" : v.error().Message());
    if (!v) {
      EXPECT_EQ(static_cast<winplat::DWORD>(v.error().Code()), winplat::CERT_E_REVOKED);
    }
    const auto oracle = testcrl::OpensslVerify(dir_.path() / "openssl", row.leaf, {pki.intermediate.cert.get()},
                                               pki.root.cert.get(), *at_signing, signed_at);
    EXPECT_EQ(oracle.ok, row.ok) << oracle.said;
  }
}

// The detail tree reads the signature as the engine reads every embedded signature (located by the file's
// subject package, then decoded by the message decoder), so its failures carry those steps' texts; a
// store certificate that does not read as a certificate ends the chain walk with the name looked up.
TEST_F(DetailTest, FailuresNameTheStep) {
  const std::string read_fail = dastrin::message::Message("获取文件数字签名发生错误").Tr() + ": ";
  fs::path good = Sign(Plain("good.exe"), "good-signed.exe", F("chain.pem"), F("leaf.key"));
  struct Row {
    std::string name;
    fs::path file;
    std::function<void()> arrange;
    std::string prefix;
  } rows[] = {
      {"unsigned file", Plain("plain.exe"), [] {}, read_fail + "mscrypt: get signed data msg size: "},
      {"missing file", dir_.path() / "absent.exe", [] {}, read_fail + "mscrypt: retrieve subject guid failed: "},
      {"decoder refuses", good, [] { winplat::ForceFailure("crypt32.dll", "CryptMsgOpenToDecode", 0x80091004); },
       read_fail + "mscrypt: msg open to decode failed: "},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto d = Verify(row.file.string());
    winplat::ClearForced();
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error().Message().substr(0, row.prefix.size()), row.prefix) << d.error().Message();
  }

  // A token whose bytes are not a signed data: the unmarshal step's text, once.
  auto bytes = GetSignedBytes(good.string());
  ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
  auto msg = pkcs7::Unmarshal(common::asn1::View(*bytes));
  ASSERT_TRUE(msg.has_value()) << msg.error().Message();
  const std::string junk = "\x04\x03" "abc";
  msg->Content.SignerInfos.front().UnauthenticatedAttributes.items.push_back(
      pkcs7::Attribute::Make(pkcs7::OidSpcTimeStampToken, common::asn1::View(junk)));
  auto tree = Parse(msg->Content, false);
  ASSERT_FALSE(tree.has_value());
  EXPECT_EQ(tree.error().Message().rfind("pkcs7 unmarshal timestamp fail: ", 0), 0u) << tree.error().Message();

  // An intermediate in CA whose extensions do not decode (basic constraints twice, once as NULL).
  testpki::CertSpec mid{"Broken Mid CA"};
  mid.is_ca = true;
  mid.marker_oids = {"2.5.29.19"};
  auto mid_key = testpki::GenerateRsa();
  auto broken = testpki::Issue(mid, mid_key.get(), Pki().root.cert.get(), Pki().root.key.get());
  testpki::CertSpec leaf{"Leaf Under A Broken CA"};
  leaf.eku = {"codeSigning"};
  auto leaf_key = testpki::GenerateRsa();
  auto leaf_cert = testpki::Issue(leaf, leaf_key.get(), broken.get(), mid_key.get());
  AddTo(u"CA", broken.get());
  Write("broken-leaf.pem", testpki::CertPem(leaf_cert.get()));
  Write("broken-leaf.key", testpki::KeyPem(leaf_key.get()));
  fs::path f = Sign(Plain("broken.exe"), "broken-signed.exe", F("broken-leaf.pem"), F("broken-leaf.key"));
  auto d = Verify(f.string());
  ASSERT_FALSE(d.has_value());
  const std::string want = dastrin::message::Message("验证证书链发生错误").Tr() + ": " +
                           common::GoSprintf(dastrin::message::Message("无法解析证书%s").Tr(), {std::string("Broken Mid CA")});
  EXPECT_EQ(d.error().Message().substr(0, want.size()), want) << d.error().Message();
}

// A trust check whose system call cannot be made is a failed verdict carrying the binding's code, whatever
// the last error of an earlier, successful call was.
TEST_F(DetailTest, UnboundTrustCheckIsAFailedVerdict) {
  fs::path good = Sign(Plain("good.exe"), "good-signed.exe", F("chain.pem"), F("leaf.key"));
  struct Row {
    std::string name;
    std::function<void()> force;
    winplat::DWORD code;
  } rows[] = {
      {"procedure missing", [] { winplat::ForceMissing("wintrust.dll", "WinVerifyTrust"); },
       winplat::ERROR_PROC_NOT_FOUND},
      {"library missing", [] { winplat::ForceLibraryMissing("wintrust.dll"); }, winplat::ERROR_MOD_NOT_FOUND},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    ASSERT_TRUE(SignVerify(good.string(), false).has_value());  // leaves a last error of 0 behind
    winplat::SetLastError(0);
    row.force();
    auto v = SignVerify(good.string(), false);
    winplat::ClearForced();
    ASSERT_FALSE(v.has_value());
    EXPECT_EQ(static_cast<winplat::DWORD>(v.error().Code()), row.code);
    EXPECT_EQ(v.error().Message(),
              dastrin::message::Message("验签失败！").Tr() + ": " + winplat::SystemErrorText(row.code));
  }
}

TEST_F(DetailTest, FindCertBySubjectMatchesTheWholeName) {
  for (const char* cn : {"Foo CA 2", "Foo CA"}) {
    testpki::CertSpec spec{cn};
    spec.is_ca = true;
    auto key = testpki::GenerateRsa();
    AddTo(u"CA", testpki::Issue(spec, key.get()).get());
  }
  auto found = FindCertBySubject("Foo CA", "CA");
  ASSERT_TRUE(found.has_value()) << found.error().Message();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(found->data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(found->size()));
  ASSERT_NE(x, nullptr);
  char buf[64];
  X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, buf, sizeof buf);
  EXPECT_STREQ(buf, "Foo CA");
  X509_free(x);
  EXPECT_FALSE(FindCertBySubject("Foo", "CA").has_value());
}

}  // namespace

namespace {

// A signed data without signers (a nested signature or token made so) ends Parse with an error; Verify of a
// whole file whose signature has no signer gives no tree and no error.
TEST(DetailParse, NoSignerIsAnErrorNotARead) {
  pkcs7::SignedData empty;
  empty.Version = 1;
  auto d = dastrin::mscrypt::Parse(empty, false);
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Message(), dastrin::message::Message("未检测到签名证书").Tr());
  auto cs = dastrin::mscrypt::Parse(empty, true);
  EXPECT_FALSE(cs.has_value());
}

}  // namespace

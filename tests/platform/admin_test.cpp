#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>

#include "common/process.h"
#include "tests/platform/fixture.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"

namespace {

using platform_test::Pki;
using platform_test::RootTest;

class AdminTest : public RootTest {
 protected:
  common::ProcessResult Admin(std::vector<std::string> args, std::map<std::string, std::optional<std::string>> env = {}) {
    args.insert(args.begin(), testsupport::BinPath("winplat-admin").string());
    common::ProcessOptions opts;
    opts.env = std::move(env);
    opts.env["WINPLAT_ROOT"] = Root().string();
    auto r = common::RunProcess(args, opts);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    return r ? *r : common::ProcessResult{};
  }
};

TEST_F(AdminTest, ImportListExportDelete) {
  const auto& pki = Pki();
  testsupport::WriteBytes(Dir() / "a.p12", testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(),
                                                           {pki.intermediate.cert.get()}, "pa ss"));
  testsupport::WriteBytes(Dir() / "pw", "pa ss\n");
  std::string thumb = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());

  struct Refused {
    std::vector<std::string> args;
    std::string says;
  };
  std::vector<Refused> refused = {
      {{"import", (Dir() / "a.p12").string(), "--password", "pa ss"}, "not taken from the command line"},
      {{"import", (Dir() / "a.p12").string()}, "exactly one of"},
      {{"import", (Dir() / "a.p12").string(), "--password-env", "NO_SUCH_VAR_X"}, "is not set"},
      {{"import", (Dir() / "a.p12").string(), "--password-env", "ADMIN_PW"}, "指定的网络密码错误。"},
      {{"delete", thumb}, "no certificate"},
  };
  for (const auto& r : refused) {
    auto res = Admin(r.args, {{"ADMIN_PW", "wrong"}});
    EXPECT_EQ(res.exit_code, 1) << r.args[0];
    EXPECT_NE(res.err.find(r.says), std::string::npos) << res.err;
  }
  EXPECT_EQ(Admin({"list"}).out, "");

  auto imp = Admin({"import", (Dir() / "a.p12").string(), "--password-file", (Dir() / "pw").string()});
  ASSERT_EQ(imp.exit_code, 0) << imp.err;
  auto env_imp = Admin({"import", (Dir() / "a.p12").string(), "--password-env", "ADMIN_PW"}, {{"ADMIN_PW", "pa ss"}});
  ASSERT_EQ(env_imp.exit_code, 0) << env_imp.err;
  auto list = Admin({"list", "my"});
  EXPECT_NE(list.out.find(thumb + "  Test Publisher RSA"), std::string::npos) << list.out;
  EXPECT_NE(list.out.find("not exportable"), std::string::npos) << list.out;
  EXPECT_NE(Admin({"stores"}).out.find("MY"), std::string::npos);

  for (std::string format : {"pem", "der"}) {
    auto out = (Dir() / ("c." + format)).string();
    auto e = Admin({"export", thumb, "--out", out, "--format", format});
    ASSERT_EQ(e.exit_code, 0) << e.err;
    auto x = common::RunProcess({"openssl", "x509", "-inform", format == "pem" ? "PEM" : "DER", "-in", out, "-noout",
                                 "-fingerprint", "-sha1"});
    ASSERT_TRUE(x);
    std::string fp = x->out;
    std::erase(fp, ':');
    EXPECT_NE(fp.find(thumb), std::string::npos) << x->out << x->err;
  }

  auto del = Admin({"delete", thumb});
  EXPECT_EQ(del.exit_code, 0) << del.err;
  EXPECT_EQ(Admin({"list"}).out.find(thumb), std::string::npos);
}

// A key container belongs to its certificate: re-importing does not pile up keys, deleting removes the key,
// a refused import writes none, and what a killed writer left is swept at the next start.
TEST_F(AdminTest, KeysBelongToTheirCertificates) {
  const auto& pki = Pki();
  testsupport::WriteBytes(Dir() / "a.p12", testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {}, "pw"));
  testsupport::WriteBytes(Dir() / "pw", "pw\n");
  const std::string thumb = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
  auto keys = [&] {
    auto k = Admin({"keys"}).out;
    return std::count(k.begin(), k.end(), '\n');
  };
  const std::vector<std::string> import = {"import", (Dir() / "a.p12").string(), "--password-file",
                                           (Dir() / "pw").string()};
  auto bad_store = import;
  bad_store.insert(bad_store.end(), {"--store", "../outside"});
  EXPECT_EQ(Admin(bad_store).exit_code, 1);
  EXPECT_EQ(keys(), 0);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(Admin(import).exit_code, 0);
  EXPECT_EQ(keys(), 1);
  ASSERT_EQ(Admin({"delete", thumb}).exit_code, 0);
  EXPECT_EQ(keys(), 0);

  // Leftovers of a writer killed a while ago go; a fresh one (a writer at work) stays.
  std::filesystem::create_directories(Root() / "keys" / ".new-abc123");
  std::filesystem::create_directories(Root() / "stores" / "MY");
  testsupport::WriteBytes(Root() / "stores" / "MY" / ".x.json.Ab12Cd", "half");
  testsupport::WriteBytes(Root() / "stores" / "MY" / ".y.json.Ef34Gh", "fresh");
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(Root() / "keys" / ".new-abc123", old);
  std::filesystem::last_write_time(Root() / "stores" / "MY" / ".x.json.Ab12Cd", old);
  ASSERT_EQ(Admin({"list"}).exit_code, 0);
  EXPECT_FALSE(std::filesystem::exists(Root() / "keys" / ".new-abc123"));
  EXPECT_FALSE(std::filesystem::exists(Root() / "stores" / "MY" / ".x.json.Ab12Cd"));
  EXPECT_TRUE(std::filesystem::exists(Root() / "stores" / "MY" / ".y.json.Ef34Gh"));
}

// A PKCS#12 without a MAC imports when the password decrypts it (openssl pkcs12 reads it too); a wrong
// password is still refused. A FIFO given as a file is refused at once instead of waiting for a writer.
TEST_F(AdminTest, PfxWithoutMacAndFifoInputs) {
  const auto& pki = Pki();
  testsupport::WriteBytes(Dir() / "leaf.pem", testpki::CertPem(pki.leaf_rsa.cert.get()));
  testsupport::WriteBytes(Dir() / "leaf.key", testpki::KeyPem(pki.leaf_rsa.key.get()));
  auto made = common::RunProcess({"openssl", "pkcs12", "-export", "-nomac", "-inkey", (Dir() / "leaf.key").string(),
                                  "-in", (Dir() / "leaf.pem").string(), "-passout", "pass:s3cret", "-out",
                                  (Dir() / "nomac.p12").string()});
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->err : made.error().Message());
  auto bad = Admin({"import", (Dir() / "nomac.p12").string(), "--password-env", "PW"}, {{"PW", "wrong"}});
  EXPECT_EQ(bad.exit_code, 1);
  EXPECT_NE(bad.err.find("指定的网络密码错误。"), std::string::npos) << bad.err;
  auto ok = Admin({"import", (Dir() / "nomac.p12").string(), "--password-env", "PW"}, {{"PW", "s3cret"}});
  ASSERT_EQ(ok.exit_code, 0) << ok.err;
  EXPECT_NE(Admin({"list"}).out.find(testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get())), std::string::npos);

  ASSERT_EQ(::mkfifo((Dir() / "fifo").c_str(), 0600), 0);
  const std::vector<std::vector<std::string>> runs = {
      {"import", (Dir() / "nomac.p12").string(), "--password-file", (Dir() / "fifo").string()},
      {"import", (Dir() / "fifo").string(), "--password-env", "PW"},
  };
  for (const auto& args : runs) {
    auto start = std::chrono::steady_clock::now();
    auto r = Admin(args, {{"PW", "s3cret"}});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  }
}

}  // namespace

namespace {

using namespace winplat;

// makecat, addcat and verify on their own: an unsigned image is refused until a signed catalog that lists it
// is in the database; a failing makecat names its step and exits 1.
TEST_F(AdminTest, MakecatAddcatVerify) {
  auto pe = testpe::MakePe(true, 321);
  testsupport::WriteBytes(Dir().path() / "tool.exe", std::string(pe.begin(), pe.end()));
  const std::string tool = (Dir().path() / "tool.exe").string(), cat = (Dir().path() / "tool.cat").string();
  auto before = Admin({"verify", tool});
  EXPECT_EQ(before.exit_code, 1);
  EXPECT_NE(before.out.find("(0x800b0100)"), std::string::npos) << before.out;
  auto missing = Admin({"makecat", cat, (Dir().path() / "absent.exe").string()});
  EXPECT_EQ(missing.exit_code, 1);
  EXPECT_NE(missing.err.find("makecat: calcIndirectData fail: pfCreate first fail"), std::string::npos) << missing.err;
  EXPECT_FALSE(std::filesystem::exists(cat));
  ASSERT_EQ(Admin({"makecat", cat, tool}).exit_code, 0);
  // Signed by osslsigncode with the test PKI, whose root goes into ROOT.
  Pki().WriteTo(Dir().path());
  const std::string signed_cat = (Dir().path() / "tool-signed.cat").string();
  ASSERT_TRUE(testsign::Sign(Dir().path(), cat, signed_cat).has_value());
  HCERTSTORE root = OpenSystem(u"ROOT");
  CertFreeCertificateContext(Add(root, testpki::CertDer(Pki().root.cert.get())));
  CertCloseStore(root, 0);
  ASSERT_EQ(Admin({"addcat", signed_cat}).exit_code, 0);
  auto after = Admin({"verify", tool});
  EXPECT_EQ(after.exit_code, 0) << after.out << after.err;
  EXPECT_NE(after.out.find("trusted (catalog "), std::string::npos) << after.out;
  EXPECT_EQ(Admin({"addcat", tool}).exit_code, 1);  // not a catalog
}

// winplat-admin sign with a PFX that brings its intermediate along (openssl pkcs12 -export -certfile), imported
// with winplat-admin import, only the root added to ROOT: the signature carries the intermediate from MY. A
// namesake of it (same name and key identifier, another key, issued by the same root) lies in MY before it and
// in CA; issuers are linked by signature, so the namesake stays out. osslsigncode with the root alone and
// winplat-admin verify pass.
TEST_F(AdminTest, SignCarriesTheIntermediateOfAnImportedPfx) {
  const testpki::Pki pki = testpki::Make();
  const std::filesystem::path own = Dir().path() / "own";
  pki.WriteTo(own);
  testpki::Cert namesake(X509_dup(pki.intermediate.cert.get()), X509_free);
  const testpki::Key other = testpki::GenerateRsa();
  ASSERT_TRUE(X509_set_pubkey(namesake.get(), other.get()) == 1 &&
              X509_sign(namesake.get(), pki.root.key.get(), EVP_sha256()) > 0);
  for (const char16_t* store : {u"MY", u"CA"})
    ASSERT_TRUE(platform_test::AddToSystemStore(store, testpki::CertDer(namesake.get())));
  ASSERT_TRUE(testsign::PfxWithIntermediate(own, own / "signer.p12", "pfx pw"));
  testsupport::WriteBytes(own / "pw", "pfx pw\n");
  auto imported = Admin({"import", (own / "signer.p12").string(), "--password-file", (own / "pw").string()});
  ASSERT_EQ(imported.exit_code, 0) << imported.err;
  ASSERT_EQ(Admin({"add-cert", (own / "root.pem").string(), "--store", "ROOT"}).exit_code, 0);

  auto pe = testpe::MakePe(false, 1200);
  const std::filesystem::path app = Dir().path() / "app.exe";
  testsupport::WriteBytes(app, std::string(pe.begin(), pe.end()));
  auto signed_app = Admin({"sign", app.string(), "--thumbprint", testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()),
                           "--mode", "SHA2Sign"});
  ASSERT_EQ(signed_app.exit_code, 0) << signed_app.err;
  auto sig = testsign::ExtractSignature(app);
  ASSERT_TRUE(sig) << sig.error().Message();
  auto carried = testsign::CarriedCertificates(std::string(sig->begin(), sig->end()));
  ASSERT_TRUE(carried) << carried.error().Message();
  EXPECT_EQ(*carried, (std::vector<std::string>{testpki::CertPem(pki.leaf_rsa.cert.get()),
                                                testpki::CertPem(pki.intermediate.cert.get()),
                                                testpki::CertPem(pki.root.cert.get())}));
  auto v = testsign::VerifyWith(app, own / "root.pem", own / "root.pem");
  EXPECT_TRUE(v.ok) << v.text;
  auto verdict = Admin({"verify", app.string()});
  EXPECT_EQ(verdict.exit_code, 0) << verdict.out;
  EXPECT_EQ(verdict.out, "trusted (embedded signature)\n");
}

}  // namespace

#include "common/process.h"
#include "tests/platform/fixture.h"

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

}  // namespace

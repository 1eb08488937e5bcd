// talvex verify and sign --skip (offered when OS=Windows_NT) on the platform's trust check, and the
// trust-check module's texts.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>

#include "common/process.h"
#include "platform/certstore.h"
#include "talvex/formats/winverify/wintrust.h"
#include "tests/platform/fixture.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/talvex/command/talvex_run.h"

namespace {

namespace fs = std::filesystem;
using testsupport::TempDir;
using testsupport::WriteBytes;

// Each test gets its own temporary folder: one PKI at its top, a second under foreign/, and the
// platform's certificate store under winplat/. The tests hand root() to RunTalvex, so the tool
// looks at the same store that SetUp filled here.
class VerifyTest : public ::testing::Test {
 protected:
  // The order matters: the PKI has to be made before its root can be added, and WINPLAT_ROOT has
  // to be set before the store is opened. The variable is set only until SetUp returns, so the
  // tests pass the root on explicitly.
  void SetUp() override {
    ASSERT_FALSE(common::FindInPath("osslsigncode").empty()) << "osslsigncode is needed (scripts/setup)";
    pki_ = testpki::Make();
    pki_.WriteTo(dir_.path());
    // The test root is trusted: it is in the platform's ROOT store.
    testsupport::ScopedEnv env("WINPLAT_ROOT", root().string());
    ASSERT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(pki_.root.cert.get()),
                                                winplat::CERT_STORE_ADD_NEW));
    // A second PKI whose root nobody trusts.
    fs::create_directories(dir_.path() / "foreign");
    // A separate Make() gives separate keys, and its root is never added to the store. The
    // subfolder keeps its files from overwriting the first PKI's.
    testpki::Make().WriteTo(dir_.path() / "foreign");
  }

  fs::path root() const { return dir_.path() / "winplat"; }

  fs::path Plain(const std::string& name) {
    auto pe = testpe::MakePe(false, 1000);
    fs::path p = dir_.path() / name;
    WriteBytes(p, std::string(pe.begin(), pe.end()));
    return p;
  }
  // Signs a fresh plain PE with the PKI found in pki_dir. The "in-" prefix keeps input and output
  // apart in the one folder. A failed signing is reported with EXPECT, since ASSERT cannot be used
  // in a function that returns a value.
  fs::path SignedBy(const fs::path& pki_dir, const std::string& name) {
    fs::path out = dir_.path() / name;
    auto s = testsign::Sign(pki_dir, Plain("in-" + name), out);
    EXPECT_TRUE(s.has_value()) << s.error().Message();
    return out;
  }

  // The files of the table: name -> (path, verifies).
  std::vector<std::tuple<std::string, fs::path, bool, std::string>> Files() {
    fs::path good = SignedBy(dir_.path(), "good.exe");
    fs::path flipped = SignedBy(dir_.path(), "flipped.exe");
    {
      // Opening with both in and out keeps the rest of the file; out alone would truncate it. The
      // byte written has to differ from the one at offset 700, or the file would still verify. The
      // block closes the stream, so the change is on disk before anything reads it.
      std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(700);
      f.put('\x33');
    }
    fs::path text = dir_.path() / "readme.txt";
    WriteBytes(text, "not signable\n");
    // The last column is what follows the failure message's colon. It is empty for the valid row,
    // where it is not read. Codes without a text of their own appear as the unknown-error text
    // plus the code in hex.
    return {
        {"valid signature", good, true, ""},
        {"one flipped byte", flipped, false, "未知错误: 0x80096010"},
        {"untrusted root", SignedBy(dir_.path() / "foreign", "foreign.exe"), false, "无法建立到信任根颁发机构的证书链"},
        {"unsigned", Plain("plain.exe"), false, "文件中没有签名"},
        {"no subject package", text, false, "未知错误: 0x800b0003"},
        {"missing file", dir_.path() / "absent.exe", false, "无法读取文件"},
    };
  }

  TempDir dir_;
  testpki::Pki pki_;
};

TEST_F(VerifyTest, VerifyExitsZeroOnlyForValidFiles) {
  for (const auto& [name, file, valid, reason] : Files()) {
    SCOPED_TRACE(name);
    auto r = talvextest::RunTalvex(root(), {"verify", file.string()}, "zh_CN.UTF-8", true);
    EXPECT_EQ(r.exit_code, valid ? 0 : 1) << r.out << r.err;
    // Both streams are joined, so the check does not depend on which one carries the verdict.
    const std::string all = r.out + r.err;
    if (valid) {
      EXPECT_NE(all.find("文件签名验证通过"), std::string::npos) << all;
    } else {
      EXPECT_NE(all.find("文件签名验证不通过: " + reason), std::string::npos) << all;
    }
  }
  // The English catalogue words the same verdict in English; the reason stays Chinese.
  auto r = talvextest::RunTalvex(root(), {"verify", Plain("en.exe").string()}, "en_US.UTF-8", true);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE((r.out + r.err).find("verify the validity of the file signature: 文件中没有签名"), std::string::npos);
}

TEST_F(VerifyTest, SkipLeavesOutExactlyTheFilesThatVerify) {
  const std::string skip_line = "mirelle>skip the valid signature.";
  for (const auto& [name, file, valid, reason] : Files()) {
    SCOPED_TRACE(name);
    fs::path out = dir_.path() / ("out-" + file.filename().string());
    // No signing server listens there: a file that is not skipped fails at the request.
    auto r = talvextest::RunTalvex(root(), {"sign", "--skip", "-i", file.string(), "-o", out.string(), "-s",
                                            "127.0.0.1:9", "--nots"},
                                   "en_US.UTF-8", true);
    const auto tagged = talvextest::Tagged(r.out);
    // Whole lines are compared, and other tagged lines may stand beside the skip line.
    const bool skipped = std::find(tagged.begin(), tagged.end(), skip_line) != tagged.end();
    EXPECT_EQ(skipped, valid) << r.out << r.err;
    EXPECT_EQ(r.exit_code, valid ? 0 : 1) << r.out << r.err;
    // Holds for both outcomes: a skipped file is not copied to the output path, and a failed
    // request leaves no output.
    EXPECT_FALSE(fs::exists(out));
  }
}

TEST_F(VerifyTest, PellionSkipLeavesOutExactlyTheFilesThatVerify) {
  const std::string skip_line = "pellion>skip the valid signature.";
  for (const auto& [name, file, valid, reason] : Files()) {
    SCOPED_TRACE(name);
    fs::path out = dir_.path() / ("out-" + file.filename().string());
    // No operator is installed and no server listens: a file that is not skipped fails.
    auto r = talvextest::RunTalvex(root(), {"pellion", "--skip", "-i", file.string(), "-o", out.string(), "-s",
                                            "127.0.0.1:9", "-u", std::string(40, 'A')},
                                   "en_US.UTF-8", true);
    const auto tagged = talvextest::Tagged(r.out);
    // Stricter than the test above: the skip line has to be the only tagged line. The size is
    // tested first, so tagged[0] is not read when there are none.
    EXPECT_EQ(tagged.size() == 1 && tagged[0] == skip_line, valid) << r.out << r.err;
    EXPECT_EQ(r.exit_code, valid ? 0 : 1) << r.out << r.err;
    EXPECT_FALSE(fs::exists(out));
  }
}

// The codes from 0x80000000 up become negative in a 32-bit LONG, hence the casts. The last two
// rows take the fallback, which prints the bits as unsigned lower-case hex without padding: 1
// gives 0x1.
TEST(WinTrustTexts, CodesHaveTheirTexts) {
  struct Row {
    winplat::LONG code;
    const char* text;
  } rows[] = {
      {static_cast<winplat::LONG>(0x800B0100), "文件中没有签名"},
      {static_cast<winplat::LONG>(0x800B0111), "签名证书被标记为不信任"},
      {static_cast<winplat::LONG>(0x800B0004), "签名不被信任"},
      {static_cast<winplat::LONG>(0x80092026), "由于本地安全选项设置，验签失败"},
      {static_cast<winplat::LONG>(0x800B010A), "无法建立到信任根颁发机构的证书链"},
      {static_cast<winplat::LONG>(0x80092003), "无法读取文件"},
      {static_cast<winplat::LONG>(0x800B0109), "未知错误: 0x800b0109"},
      {1, "未知错误: 0x1"},
  };
  for (const auto& row : rows) EXPECT_EQ(talvex::wintrust::handleErrCode(row.code), row.text);
}

TEST(WinTrustTexts, RelativePathsAreVerifiedAgainstTheWorkingFolder) {
  TempDir dir;
  testsupport::ScopedEnv env("WINPLAT_ROOT", (dir.path() / "winplat").string());
  auto pe = testpe::MakePe(true, 10);
  WriteBytes(dir.path() / "rel.exe", std::string(pe.begin(), pe.end()));
  // The working folder belongs to the whole process. It is put back before the EXPECT lines and
  // before TempDir goes, so later tests do not start in a deleted folder.
  char old[4096];
  ASSERT_NE(::getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(::chdir(dir.path().c_str()), 0);
  auto v = talvex::wintrust::WinVerify("rel.exe");
  auto missing = talvex::wintrust::WinVerify("nowhere.exe");
  ASSERT_EQ(::chdir(old), 0);
  EXPECT_FALSE(v.valid);
  EXPECT_EQ(v.text, "文件中没有签名");  // found and read: unsigned, not unreadable
  EXPECT_EQ(missing.text, "无法读取文件");
}

}  // namespace

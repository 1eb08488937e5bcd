/*
 * Exercises the layer that looks up Windows procedures by library and name, along with the system
 * text, dialog, string and language helpers around it. Constant Dll and Proc objects at file scope
 * are shared by the BindingTest cases. Those cases switch on forced failures or absences, then
 * look at what Find or Call reports, and the fixture clears the switches after each case. A Call
 * has two layers of result: whether the procedure could be bound at all, and what the procedure
 * itself returned. The remaining tests need no platform root and use plain TEST.
 */
#include <cstdlib>

#include "common/process.h"
#include "platform/binding.h"
#include "platform/errors.h"
#include "platform/system.h"
#include "platform/ui.h"
#include "tests/platform/fixture.h"

namespace {

using namespace winplat;
using platform_test::RootTest;

class BindingTest : public RootTest {
 protected:
  // Forced switches outlive the test body that set them, so without this a library forced missing
  // would stay missing for later tests in the same process. TearDown also runs after a failed
  // ASSERT has left the body early.
  void TearDown() override { ClearForced(); }
};

const Dll crypt32("crypt32.dll");
const Dll ncrypt("Ncrypt.dll");
const Dll mssign32Win7("./lib/mssign32.dll");
const Proc procCertOpenStore(crypt32, "CertOpenStore");
const Proc procNCryptOpenStorageProvider(ncrypt, "NCryptOpenStorageProvider");
// Declared and never provided: the old-system signer copy.
const Proc procUnprovided(mssign32Win7, "SignerTimeStampEx3");

// Keeps two failures apart: -1 means the procedure could not be bound, while null means it was
// called and reported failure itself. Callers therefore check for both.
HCERTSTORE OpenMy() {
  auto r = procCertOpenStore.Call<decltype(CertOpenStore)>(CERT_STORE_PROV_SYSTEM_W, DWORD{0}, ULONG_PTR{0},
                                                           CERT_SYSTEM_STORE_CURRENT_USER,
                                                           static_cast<const void*>(u"MY"));
  return r ? *r : reinterpret_cast<HCERTSTORE>(-1);
}

TEST_F(BindingTest, SwitchesMakeOneProcedureMissingOrFailing) {
  HCERTSTORE s = OpenMy();
  ASSERT_NE(s, nullptr);
  ASSERT_NE(s, reinterpret_cast<HCERTSTORE>(-1));
  CertCloseStore(s, 0);

  // The upper-case name must hit the Dll declared as "crypt32.dll", so switches match library
  // names without regard to case.
  ForceFailure("CRYPT32.DLL", "CertOpenStore", 5);
  // Zeroed first so that the 5 read below can only come from the forced call.
  SetLastError(0);
  EXPECT_EQ(OpenMy(), nullptr);
  EXPECT_EQ(GetLastError(), 5u);
  // A status-result procedure returns the code itself.
  ForceFailure("ncrypt.dll", "NCryptOpenStorageProvider", NTE_BAD_PROVIDER);
  NCRYPT_PROV_HANDLE h = 0;
  auto st = procNCryptOpenStorageProvider.Call<decltype(NCryptOpenStorageProvider)>(&h, MS_KEY_STORAGE_PROVIDER,
                                                                                    DWORD{0});
  // The binding succeeded even though the procedure failed; the forced code is inside the result.
  // It is cast because the status is signed and the constant is compared as a DWORD.
  ASSERT_TRUE(st);
  EXPECT_EQ(static_cast<DWORD>(*st), NTE_BAD_PROVIDER);

  // Set while the forced failure on the same procedure is still active, and after successful
  // calls: absence wins, and an earlier lookup does not hide it.
  ForceMissing("crypt32.dll", "CertOpenStore");
  auto r = procCertOpenStore.Find();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), ERROR_PROC_NOT_FOUND);
  EXPECT_NE(r.error().Message().find("CertOpenStore"), std::string::npos);
  EXPECT_NE(r.error().Message().find("crypt32.dll"), std::string::npos);
  // Other procedures of the same library are unaffected.
  EXPECT_TRUE(Proc(crypt32, "CertCloseStore").Find());

  ClearForced();
  EXPECT_NE(OpenMy(), nullptr);
}

TEST_F(BindingTest, UnprovidedAndMissingLibrariesFailOnlyTheirCall) {
  // A known library lacking the procedure gives ERROR_PROC_NOT_FOUND; a library that is forced
  // missing or unknown gives ERROR_MOD_NOT_FOUND.
  auto r = procUnprovided.Find();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Code(), ERROR_PROC_NOT_FOUND);
  ForceLibraryMissing("crypt32.dll");
  auto m = procCertOpenStore.Find();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Code(), ERROR_MOD_NOT_FOUND);
  EXPECT_TRUE(procNCryptOpenStorageProvider.Find());
  auto unknown = Proc(Dll("nosuch.dll"), "X").Find();
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Code(), ERROR_MOD_NOT_FOUND);
}

TEST_F(BindingTest, CalledWithAnotherSignatureIsRefused) {
  auto r = procCertOpenStore.Call<BOOL(int)>(1);
  EXPECT_FALSE(r);
}

TEST_F(BindingTest, EnvironmentSwitchReachesChildProcesses) {
  // The admin tool lists stores through the layer; forced missing CertOpenStore makes its listing fail.
  auto bin = testsupport::BinPath("winplat-admin");
  if (!std::filesystem::exists(bin)) GTEST_SKIP() << "winplat-admin not built";
  common::ProcessOptions opts;
  opts.env["WINPLAT_ROOT"] = Root().string();
  // The form is library!procedure=code. The child reports the code as its Chinese system text, the
  // same sentence the SystemText table expects for 0x80092004.
  opts.env["WINPLAT_FORCE"] = "crypt32.dll!CertOpenStore=0x80092004";
  auto r = common::RunProcess({bin.string(), "list", "MY"}, opts);
  ASSERT_TRUE(r);
  EXPECT_NE(r->exit_code, 0);
  EXPECT_NE(r->err.find("找不到对象或属性。"), std::string::npos) << r->err;
}

TEST(SystemText, Languages) {
  struct Case {
    DWORD code;
    std::string zh;
    std::string en;
  };
  std::vector<Case> cases = {
      {2, "系统找不到指定的文件。", "The system cannot find the file specified."},
      {86, "指定的网络密码错误。", "The specified network password is not correct."},
      {0x80092004, "找不到对象或属性。", "Cannot find object or property."},
      {0x80090016, "密钥集不存在", "Keyset does not exist"},
      // Simplified Chinese path: signed decimal; the plain (English) path: unsigned decimal.
      {0xDEADBEEF, "winapi error #-559038737", "winapi error #3735928559"},
      {12345, "winapi error #12345", "winapi error #12345"},
  };
  // For 0xDEADBEEF the signed form is 3735928559 - 4294967296 = -559038737; 12345 is below 2^31,
  // so both forms agree.
  for (const auto& c : cases) {
    EXPECT_EQ(SystemErrorText(c.code), c.zh) << c.code;
    EXPECT_EQ(SystemErrorTextEnglish(c.code), c.en) << c.code;
  }
  char16_t buf[300] = {};
  DWORD n = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_ARGUMENT_ARRAY | FORMAT_MESSAGE_IGNORE_INSERTS,
                           nullptr, 2, LANG_ZH_CN, buf, 300, nullptr);
  // The returned length excludes the terminator, so the closing line break sits at n - 2 and n -
  // 1; the assertion keeps those indexes from wrapping below zero.
  ASSERT_GT(n, 2u);
  EXPECT_EQ(buf[n - 2], u'\r');
  EXPECT_EQ(buf[n - 1], u'\n');
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 12345, LANG_ZH_CN, buf, 300, nullptr), 0u);
  // The Chinese text for code 2 has 11 characters before its line break, so 5 cannot hold it.
  EXPECT_EQ(FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM, nullptr, 2, LANG_ZH_CN, buf, 5, nullptr), 0u);
  EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
}

TEST(Dialogs, AreRecordedNoOps) {
  ClearRecordedCalls();
  EXPECT_EQ(GetForegroundWindow(), nullptr);
  EXPECT_TRUE(CryptUIDlgViewContext(CERT_STORE_CERTIFICATE_CONTEXT, nullptr, nullptr, nullptr, 0, nullptr));
  EXPECT_EQ(FindWindowW(u"#32770", u"a.exe 属性"), nullptr);
  SHELLEXECUTEINFOW info{};
  info.cbSize = 60;
  info.lpVerb = u"properties";
  info.lpFile = u"/tmp/a.exe";
  EXPECT_TRUE(ShellExecuteExW(&info));
  RECT r;
  EXPECT_FALSE(GetWindowRect(nullptr, &r));
  EXPECT_EQ(GetSystemMetrics(SM_CXSCREEN), 0);
  auto calls = RecordedCalls();
  // Calls that return null or false are recorded too, in call order, which puts FindWindowW at
  // index 2 and ShellExecuteExW at index 3.
  ASSERT_EQ(calls.size(), 6u);
  EXPECT_EQ(calls[2], "FindWindowW class \"#32770\" title \"a.exe 属性\"");
  EXPECT_EQ(calls[3], "ShellExecuteExW verb \"properties\" file \"/tmp/a.exe\"");
}

TEST(Wide, RoundTripAndBrokenInput) {
  EXPECT_EQ(Narrow(Wide("证书 a😀")), "证书 a😀");
  std::u16string lone = {u'a', static_cast<char16_t>(0xD800), u'b'};
  // The unpaired surrogate becomes U+FFFD, which is EF BF BD in UTF-8. The literal is split
  // because b is a hex digit and would otherwise be read as part of the last escape.
  EXPECT_EQ(Narrow(lone), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(Wide("\xC3"), std::u16string(1, static_cast<char16_t>(0xFFFD)));
}

}  // namespace

namespace {

TEST(System, VersionAndLanguages) {
  using namespace winplat;
  DWORD v = GetVersion();
  // The major version is in the lowest byte and the minor in the next, so 6.2 makes the low word
  // 0x0206.
  EXPECT_EQ(v & 0xFF, 6u);
  EXPECT_EQ((v >> 8) & 0xFF, 2u);
  struct Case {
    const char* lang;
    std::u16string first;
  };
  std::vector<Case> cases = {{"zh_CN.UTF-8", u"zh-CN"}, {"en_US.UTF-8", u"en-US"}, {"C", u"zh-CN"},
                             {"fr_FR@euro", u"fr-FR"}};
  for (const auto& c : cases) {
    testsupport::ScopedEnv all("LC_ALL", c.lang);
    ULONG num = 0, size = 0;
    // With a null buffer the call only reports the needed size in characters, terminators
    // included.
    ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &num, nullptr, &size));
    EXPECT_EQ(num, 1u);
    std::u16string buf(size, u'x');
    // A separate variable, because the size is passed by pointer and the real one is needed again
    // for the last call.
    ULONG small = 2;
    EXPECT_FALSE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &num, buf.data(), &small));
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    ASSERT_TRUE(GetUserPreferredUILanguages(MUI_LANGUAGE_NAME, &num, buf.data(), &size));
    EXPECT_EQ(std::u16string(buf.c_str()), c.first) << c.lang;
    // The buffer was filled with x, so a null in its last place shows that the call wrote the list
    // through to its end.
    EXPECT_EQ(buf.back(), u'\0');
  }
}

}  // namespace

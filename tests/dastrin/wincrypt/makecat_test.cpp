// MakeCat: catalogs of every member kind, read back by our catalog reader and by openssl, signed by
// osslsigncode and checked with its -catalog verification and with our trust check; the .inf rewriting;
// the failure texts and what a failure leaves behind.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "common/asn1/asn1.h"
#include "common/catalog/catalog.h"
#include "common/catalog/members.h"
#include "common/hex.h"
#include "common/process.h"
#include "dastrin/foundation/message.h"
#include "dastrin/wincrypt/makecat.h"
#include "platform/binding.h"
#include "platform/certstore.h"
#include "platform/trust.h"
#include "tests/platform/fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ReadBytes;
using testsupport::WriteBytes;

const std::string kInfMissing = "无效的'.INF'文件, 未找到'CatalogFile'字段";

// Each test works in its own temporary directory, and WINPLAT_ROOT names a subdirectory of it, so
// a root certificate added by one test is not there for the next.
class MakeCatTest : public ::testing::Test {
 protected:
  MakeCatTest() : env_("WINPLAT_ROOT", (dir_.path() / "winplat").string()) {}
  // A test that stops at an ASSERT between ForceFailure and its own ClearForced would otherwise
  // hand the forced failure on to the next test.
  void TearDown() override { winplat::ClearForced(); }

  fs::path P(const std::string& name) const { return dir_.path() / name; }
  // Writes a PE image and returns its path. The extra argument varies the image, so two calls can
  // give files of different content.
  fs::path Pe(const std::string& name, size_t extra) {
    auto pe = testpe::MakePe(true, extra);
    WriteBytes(P(name), std::string(pe.begin(), pe.end()));
    return P(name);
  }

  // Parses a catalog and returns its members. A read that fails is recorded as a non-fatal failure
  // and gives an empty list, so callers assert the size before they index into the result.
  std::vector<common::catalog::MemberEntry> Read(const fs::path& cat) {
    std::string bytes = ReadBytes(cat);
    auto c = common::catalog::Parse(common::asn1::View(bytes));
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().Message());
    if (!c) return {};
    auto m = common::catalog::Members(*c);
    EXPECT_TRUE(m.has_value());
    return m ? *m : std::vector<common::catalog::MemberEntry>{};
  }

  // Members are built in the order of declaration and the constructor takes the root path from
  // dir_, so dir_ has to stay above env_.
  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
};

TEST_F(MakeCatTest, EveryMemberKindVerifiesThroughTheSignedCatalog) {
  // Without the tool the test fails at once instead of passing with its outside check left out.
  ASSERT_FALSE(common::FindInPath("osslsigncode").empty());
  testpki::Pki pki = testpki::Make();
  // The key files must be on disk before the signing step, and root.pem from this directory is the
  // CA file of the last check.
  pki.WriteTo(dir_.path());
  fs::path pe = Pe("driver.sys", 1234);
  testsupport::MakeCabinet(P("bundle.cab"), {{"a.txt", "alpha"}, {"b.txt", testsupport::Pattern(5000, 3)}});
  testsupport::MakeInstaller(P("setup.msi"), {{"Data", testsupport::Pattern(3000, 7)}});
  WriteBytes(P("notes.txt"), "plain text member\n");
  WriteBytes(P("setup.ps1"), "Write-Host 'flat member'\r\n");  // no package here: a flat member
  WriteBytes(P("driver.inf"), "[Version]\r\nCatalogFile=old.cat\r\n");
  // The order counts: members are compared with this list by index, and index 3 has to stay
  // notes.txt for the sha1sum check below.
  const std::vector<std::string> files = {pe.string(), P("bundle.cab").string(), P("setup.msi").string(),
                                          P("notes.txt").string(), P("driver.inf").string(),
                                          P("setup.ps1").string()};
  auto made = dastrin::mscrypt::MakeCat(files, P("drivers.cat").string());
  ASSERT_TRUE(made.has_value()) << made.error().Message();

  // Our reader: one member per input, in order, named by "File", tagged by the SHA-1 member digest.
  auto members = Read(P("drivers.cat"));
  ASSERT_EQ(members.size(), files.size());
  for (size_t i = 0; i < files.size(); ++i) {
    SCOPED_TRACE(files[i]);
    const auto& m = members[i];
    EXPECT_EQ(winplat::Narrow(common::catalog::FileName(m)), fs::path(files[i]).filename().string());
    ASSERT_EQ(m.attributes.size(), 1u);
    EXPECT_EQ(m.attributes[0].flags, 0x10010001u);
    EXPECT_EQ(m.identifier.size(), 20u);
    // The tag is read back as the 20 raw digest bytes, not as their 40 hex digits.
    EXPECT_EQ(m.identifier, m.digest);
    // This is the object identifier of SHA-1, which agrees with the 20-byte length above.
    EXPECT_EQ(m.digest_oid, "1.3.14.3.2.26");
    EXPECT_EQ(m.subject_guid, u"{DE351A42-8E59-11D0-8C47-00C04FC295EE}");
    // Computed from the files as they are now, after MakeCat. For driver.inf that means the
    // rewritten text, so this would fail if the catalog had taken the digest before the rewrite.
    auto d = winplat::CatalogSubjectDigest(files[i], EVP_sha1());
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(m.digest, *d);
  }
  // The flat member's digest is the file's SHA-1.
  auto sha1 = common::RunProcess({"sha1sum", P("notes.txt").string()});
  ASSERT_TRUE(sha1.has_value());
  // sha1sum prints 40 hex digits, then the file name, so the first 40 characters are the digest.
  // This value comes from outside our own digest code.
  EXPECT_EQ(common::HexLower(members[3].digest), sha1->out.substr(0, 40));
  // openssl reads the whole structure.
  auto parsed = common::RunProcess({"openssl", "asn1parse", "-inform", "DER", "-in", P("drivers.cat").string()});
  ASSERT_TRUE(parsed.has_value());
  EXPECT_EQ(parsed->exit_code, 0) << parsed->err;

  // The signed catalog goes to a second file, and both verifications below read that one.
  fs::path signed_cat = P("drivers-signed.cat");
  auto s = testsign::Sign(dir_.path(), P("drivers.cat"), signed_cat);
  ASSERT_TRUE(s.has_value()) << s.error().Message();
  // Our trust check, with the test root trusted.
  ASSERT_TRUE(
      platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(pki.root.cert.get()), winplat::CERT_STORE_ADD_NEW));
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    // Zero is the success value. This check covers all six members, also the two forms that the
    // next step has to pass over.
    EXPECT_EQ(winplat::VerifyCatalogMemberTrust(signed_cat, f, ""), 0u);
    // osslsigncode recomputes the member's digest from its own reading of the format.
    const std::string ext = fs::path(f).extension().string();
    if (ext == ".txt" || ext == ".inf") continue;  // osslsigncode reads neither form
    auto v = common::RunProcess({"osslsigncode", "verify", "-CAfile", (dir_.path() / "root.pem").string(), "-catalog",
                                 signed_cat.string(), "-in", f},
                                testsign::LocalOnly());
    ASSERT_TRUE(v.has_value());
    // Reached for the .sys, .cab, .msi and .ps1 members.
    EXPECT_EQ(v->exit_code, 0) << v->out << v->err;
  }
}

// The first row shows that the whole line is replaced by "CatalogFile = " and the base name of the
// catalog, while the lines around it keep their bytes. The second shows that the extension matches
// in either case, that a suffixed key such as CatalogFile.NTamd64 counts, and that only the first
// matching line changes. In the third the last extension is .bak, so the file is a plain member.
TEST_F(MakeCatTest, InfCatalogLineIsRewritten) {
  struct Row {
    std::string name;
    std::string before;
    std::string after;  // empty: untouched
  } rows[] = {
      {"a.inf", "[Version]\r\nCatalogFile=old.cat\r\nDriverVer=1\r\n",
       "[Version]\r\nCatalogFile = out.cat\r\nDriverVer=1\r\n"},
      {"B.INF", "x\r\nCatalogFile.NTamd64 = other.cat\r\nCatalogFile=second.cat\r\n",
       "x\r\nCatalogFile = out.cat\r\nCatalogFile=second.cat\r\n"},
      {"c.inf.bak", "CatalogFile=keep.cat\r\n", ""},
  };
  std::vector<std::string> files;
  for (const auto& row : rows) {
    // Written as exact bytes with CRLF endings, because the comparison after the call is byte for
    // byte.
    WriteBytes(P(row.name), row.before);
    ::chmod(P(row.name).c_str(), 0640);
    files.push_back(P(row.name).string());
  }
  auto made = dastrin::mscrypt::MakeCat(files, P("out.cat").string());
  ASSERT_TRUE(made.has_value()) << made.error().Message();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(ReadBytes(P(row.name)), row.after.empty() ? row.before : row.after);
    struct stat st {};
    ASSERT_EQ(::stat(P(row.name).c_str(), &st), 0);
    // The mask keeps the permission bits and drops the file type, which st_mode also holds. 0640
    // differs from what a new file gets under the common umask 022, which is 0644, so a rewrite
    // that made a new file without copying the mode would show.
    EXPECT_EQ(st.st_mode & 07777, 0640u);  // the rewrite keeps the mode, never 0777
  }
  // The catalog lists the rewritten files.
  auto members = Read(P("out.cat"));
  ASSERT_EQ(members.size(), 3u);
  // Taken after MakeCat has changed a.inf, so equality holds only if the rewrite came before the
  // hashing.
  auto d = winplat::CatalogSubjectDigest(P("a.inf"), EVP_sha1());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(members[0].digest, *d);
}

TEST_F(MakeCatTest, FailuresNameTheStepAndLeaveNoCatalog) {
  const std::string inf_text = "[Version]\nCatalogFile=old.cat\n";
  WriteBytes(P("lf.inf"), inf_text);
  fs::path pe = Pe("ok.exe", 10);
  // One way to fail for each row. The arrange function runs just before the call, prefix is the
  // start of the expected message, and out is the catalog name, which one row replaces with a name
  // that is not UTF-8.
  struct Row {
    std::string name;
    std::vector<std::string> files;
    std::function<void()> arrange;
    std::string prefix;
    std::string out = "fail.cat";
  } rows[] = {
      {"LF-only .inf", {pe.string(), P("lf.inf").string()}, [] {},
       "setInfCatalogFile fail: " + dastrin::message::Message("无效的'.INF'文件, 未找到'CatalogFile'字段").Tr()},
      {"missing input", {P("absent.exe").string()}, [] {}, "calcIndirectData fail: pfCreate first fail: "},
      {"catalog writer cannot persist", {pe.string()},
       [] { winplat::ForceFailure("wintrust.dll", "CryptCATPersistStore", 0x80092003); },
       "procCryptCATPersistStore fail: 写入或读取文件时出错。"},
      {"catalog cannot open", {pe.string()},
       [] { winplat::ForceFailure("wintrust.dll", "CryptCATOpen", 5); }, "procCryptCATOpen fail: 拒绝访问。"},
      // Paths the wide-character calls cannot name are refused before anything is made.
      {"output name not UTF-8", {pe.string()}, [] {}, "UTF16PtrFromString fail", "fail\xff\xfe.cat"},
      {"member name not UTF-8", {pe.string(), P("bad\xffname.exe").string()},
       [&] { WriteBytes(P("bad\xffname.exe"), "x"); }, "UTF16PtrFromString fail"},
  };
  // The first row puts a good PE file before the bad .inf, so the failure comes with a usable
  // member already in the list, and still no catalog may remain. Its .inf does have a CatalogFile
  // line, but one ended by LF alone, and that is reported as a missing field.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    row.arrange();
    auto made = dastrin::mscrypt::MakeCat(row.files, P(row.out).string());
    // Cleared right after the call, so that the forced failure reaches neither the next row nor
    // the checks.
    winplat::ClearForced();
    ASSERT_FALSE(made.has_value());
    // Only the start is compared, since some messages go on with a system text after the prefix.
    // The whole message is printed on a mismatch.
    EXPECT_EQ(made.error().Message().substr(0, row.prefix.size()), row.prefix) << made.error().Message();
    EXPECT_FALSE(fs::exists(P("fail.cat")));
    // Nothing was made under any name.
    for (const auto& e : fs::directory_iterator(dir_.path())) EXPECT_NE(e.path().extension(), ".cat") << e.path();
  }
  EXPECT_EQ(ReadBytes(P("lf.inf")), inf_text);  // left as it was
}

TEST_F(MakeCatTest, EdgeCasesOfTheMemberList) {
  // No inputs: a valid empty catalog.
  ASSERT_TRUE(dastrin::mscrypt::MakeCat({}, P("empty.cat").string()).has_value());
  // An empty list is also what Read gives for a catalog it cannot parse, but it records a failure
  // in that case, so the two are told apart.
  EXPECT_TRUE(Read(P("empty.cat")).empty());
  // Two inputs with one base name, and a Chinese name whose "File" holds 2 bytes a unit plus the NUL.
  fs::create_directories(P("x"));
  fs::create_directories(P("y"));
  // The two files share a base name but not their content. Tags come from the digest, so the
  // members stay distinct although their "File" values are equal.
  WriteBytes(P("x/same.txt"), "one");
  WriteBytes(P("y/same.txt"), "two");
  WriteBytes(P("驱动程序.txt"), "three");
  ASSERT_TRUE(dastrin::mscrypt::MakeCat({P("x/same.txt").string(), P("y/same.txt").string(), P("驱动程序.txt").string()},
                                        P("names.cat").string())
                  .has_value());
  auto members = Read(P("names.cat"));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(common::catalog::FileName(members[0]), u"same.txt");
  EXPECT_EQ(common::catalog::FileName(members[1]), u"same.txt");
  EXPECT_NE(members[0].digest, members[1].digest);
  EXPECT_EQ(common::catalog::FileName(members[2]), u"驱动程序.txt");
  // The name has 4 Chinese characters and the 4 of ".txt", which makes 8 UTF-16 units: 2 * 8 bytes
  // plus 2 for the NUL is 18.
  EXPECT_EQ(members[2].attributes[0].value.size(), 2u * 8 + 2);
  // Re-making over an existing catalog replaces it whole and keeps its mode.
  ::chmod(P("names.cat").c_str(), 0600);
  // Going from three members to one shows that nothing of the old catalog is left behind.
  ASSERT_TRUE(dastrin::mscrypt::MakeCat({P("x/same.txt").string()}, P("names.cat").string()).has_value());
  EXPECT_EQ(Read(P("names.cat")).size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(P("names.cat").c_str(), &st), 0);
  // The mode was set by hand above, so finding 0600 here means it was carried over from the
  // replaced file.
  EXPECT_EQ(st.st_mode & 07777, 0600u);
}

}  // namespace

namespace {

// The catalog writer's own refusals: a foreign handle, a member tag given twice, an attribute without kind.
TEST(CatalogWriter, RefusesWhatItCannotWrite) {
  testsupport::TempDir dir;
  std::u16string path = winplat::Wide((dir.path() / "w.cat").string());
  // The address of an ordinary buffer, which the writer never gave out as a handle.
  winplat::BYTE fake[64] = {};
  EXPECT_EQ(winplat::CryptCATPutMemberInfo(static_cast<winplat::HANDLE>(fake), nullptr, nullptr, nullptr, 0, 0, nullptr),
            nullptr);
  // Read straight after the refused call, before another call can replace the last error.
  EXPECT_EQ(winplat::GetLastError(), winplat::ERROR_INVALID_HANDLE);
  EXPECT_FALSE(winplat::CryptCATClose(static_cast<winplat::HANDLE>(fake)));
  winplat::HANDLE cat = winplat::CryptCATOpen(path.data(), winplat::CRYPTCAT_OPEN_CREATENEW, 0, winplat::CRYPTCAT_VERSION_1,
                                              winplat::X509_ASN_ENCODING | winplat::PKCS_7_ASN_ENCODING);
  ASSERT_NE(cat, winplat::INVALID_HANDLE_VALUE);
  EXPECT_TRUE(fs::exists(dir.path() / "w.cat"));  // the file exists from the open
  const char oid[] = "1.3.6.1.4.1.311.2.1.25";
  const char sha1[] = "1.3.14.3.2.26";
  // The other 17 bytes are zero, so the tag below is "010203" followed by 34 zeros, 40 hex digits
  // in all.
  winplat::BYTE digest[20] = {1, 2, 3};
  // The record only points at oid, sha1 and digest, so these locals have to live as long as the
  // record is in use.
  winplat::SIP_INDIRECT_DATA rec{};
  rec.Data.pszObjId = const_cast<char*>(oid);
  rec.DigestAlgorithm.pszObjId = const_cast<char*>(sha1);
  rec.Digest = {20, digest};
  std::u16string name = u"a.txt", tag = u"0102030000000000000000000000000000000000";
  winplat::GUID flat = winplat::kSubjectFlat;
  auto* m = winplat::CryptCATPutMemberInfo(cat, name.data(), tag.data(), &flat, 1, sizeof rec,
                                           reinterpret_cast<winplat::BYTE*>(&rec));
  ASSERT_NE(m, nullptr);
  // The same tag again is refused with a null result. The first member is not harmed by it: m is
  // used again below, and the catalog ends up with one member.
  EXPECT_EQ(winplat::CryptCATPutMemberInfo(cat, name.data(), tag.data(), &flat, 1, sizeof rec,
                                           reinterpret_cast<winplat::BYTE*>(&rec)),
            nullptr);
  EXPECT_EQ(winplat::GetLastError(), winplat::CRYPT_E_EXISTS);
  std::u16string file = u"File";
  // The third argument is the attribute's kind, here 0. After the refusal the catalog can still be
  // persisted, with a member that has no attribute.
  EXPECT_EQ(winplat::CryptCATPutAttrInfo(cat, m, file.data(), 0, 0, nullptr), nullptr);
  EXPECT_TRUE(winplat::CryptCATPersistStore(cat));
  EXPECT_TRUE(winplat::CryptCATClose(cat));
  EXPECT_FALSE(winplat::CryptCATClose(cat));  // closed once only
  std::string bytes = ReadBytes(dir.path() / "w.cat");
  auto c = common::catalog::Parse(common::asn1::View(bytes));
  ASSERT_TRUE(c.has_value());
  auto members = common::catalog::Members(*c);
  ASSERT_TRUE(members.has_value());
  ASSERT_EQ(members->size(), 1u);
  // Both strings are built with explicit lengths, since the zero bytes would end a plain literal
  // too early: 3 + 17 gives the 20 bytes of the tag.
  EXPECT_EQ((*members)[0].identifier, std::string("\x01\x02\x03", 3) + std::string(17, '\0'));
}

}  // namespace

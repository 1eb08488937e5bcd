// SignFile, AppendTimeStamp and the embedded-signature helpers, on every signable form, checked with
// osslsigncode against the test PKI and the stand-in timestamp authority.
#include <openssl/pem.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "common/asn1/asn1.h"
#include "common/catalog/catalog.h"
#include "common/process.h"
#include "dastrin/wincrypt/codesign.h"
#include "dastrin/wincrypt/embedded.h"
#include "dastrin/wincrypt/mscrypt.h"
#include "dastrin/wincrypt/nesting/p7sign.h"
#include "platform/binding.h"
#include "platform/certstore.h"
#include "tests/platform/fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace {

using namespace dastrin::mscrypt;
namespace fs = std::filesystem;

const testpki::Pki& Pki() {
  static testpki::Pki* pki = new testpki::Pki(testpki::Make());
  return *pki;
}

// The immutable flag holds even for root: the file stays readable, but a rename over it fails.
// False where the file system or the user cannot set the flag (tmpfs, no CAP_LINUX_IMMUTABLE).
bool SetImmutable(const fs::path& p, bool on) {
  int fd = ::open(p.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = false;
  if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0) {
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Turns the first nested signature's SignedData element into an OCTET STRING of the same length: the outer
// DER stays valid, the nested one does not parse.
bool CorruptNestedSignature(const fs::path& p) {
  std::string b = testsupport::ReadBytes(p);
  const std::string oid("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x02\x04\x01", 12);
  size_t i = b.find(oid);
  if (i == std::string::npos) return false;
  i += oid.size();
  auto skip_header = [&](size_t at) {  // position of the content of the element at `at`
    const auto len = static_cast<uint8_t>(b[at + 1]);
    return at + 2 + (len & 0x80 ? (len & 0x7f) : 0);
  };
  i = skip_header(i);  // SET
  i = skip_header(i);  // ContentInfo SEQUENCE
  if (b[i] != 0x06) return false;
  i += 2 + static_cast<uint8_t>(b[i + 1]);  // contentType
  if (static_cast<uint8_t>(b[i]) != 0xa0) return false;
  i = skip_header(i);  // [0]
  if (b[i] != 0x30) return false;
  b[i] = 0x04;
  testsupport::WriteBytes(p, b);
  return true;
}

void WritePe(const fs::path& p, bool plus, size_t size = 3000) {
  auto pe = testpe::MakePe(plus, size);
  testsupport::WriteBytes(p, std::string(pe.begin(), pe.end()));
}

void WriteCatalog(const fs::path& p) {
  std::vector<common::catalog::Member> members = {{"a.sys", std::string(20, '\x11')}};
  std::string id(16, '\x5a');
  auto cat = common::catalog::Build(members, common::asn1::View(id),
                                    std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  testsupport::WriteBytes(p, *cat);
}

struct Form {
  const char* name;
  const char* file;
  std::function<void(const fs::path&)> make;
};

const Form kForms[] = {
    {"pe32", "app.exe", [](const fs::path& p) { WritePe(p, false); }},
    {"pe32plus", "app64.dll", [](const fs::path& p) { WritePe(p, true); }},
    {"cabinet", "data.cab", [](const fs::path& p) { testsupport::MakeCabinet(p, {{"a.txt", "alpha"}}); }},
    {"installer", "setup.msi",
     [](const fs::path& p) { testsupport::MakeInstaller(p, {{"Binary.data", testsupport::Pattern(9000, 7)}}); }},
    {"catalog", "drv.cat", WriteCatalog},
};

// What osslsigncode reports of one signature: its digest and the kind of timestamp it carries.
struct Seen {
  std::string digest;     // "SHA1", "SHA256"
  std::string timestamp;  // "", "legacy", "rfc3161"
  auto operator<=>(const Seen&) const = default;
};
void PrintTo(const Seen& s, std::ostream* os) { *os << s.digest << "/" << (s.timestamp.empty() ? "none" : s.timestamp); }

class CodeSignTest : public ::testing::Test {
 protected:
  CodeSignTest() : env_("WINPLAT_ROOT", (dir_.path() / "root").string()) {}

  void SetUp() override {
    const auto& pki = Pki();
    pki.WriteTo(dir_.path());
    Import(pki.leaf_rsa, "rsa");
    Import(pki.leaf_ec, "ec");
    AddTo(u"CA", testpki::CertDer(pki.intermediate.cert.get()));
    AddTo(u"ROOT", testpki::CertDer(pki.root.cert.get()));
    tsa_ = std::make_unique<testsupport::StubProcess>("tsa-stub", dir_.path() / "tsa");
    ASSERT_TRUE(platform_test::TrustRootPem(tsa_->state() / "tsa-root.pem"));
    servers_ = tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161";
    auto my = GetMyStore(true);
    ASSERT_TRUE(my.has_value()) << my.error().Message();
    auto rsa = (*my)->GetCertByHash(testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get()));
    auto ec = (*my)->GetCertByHash(testpki::Sha1Thumbprint(pki.leaf_ec.cert.get()));
    ASSERT_TRUE(rsa.has_value() && ec.has_value());
    rsa_ = *rsa;
    ec_ = *ec;
  }
  void TearDown() override {
    winplat::ClearForced();
    (void)GetMyStore(true);
  }

  void Import(const testpki::Identity& id, const std::string& name) {
    std::string pfx = testpki::Pkcs12(id.key.get(), id.cert.get(), {}, "pw", name);
    ASSERT_TRUE(ImportCert(pfx, "pw", false));
  }
  void AddTo(const char16_t* store, const std::string& der) {
    ASSERT_TRUE(platform_test::AddToSystemStore(store, der));
  }

  SignParam Param(const fs::path& f, const std::string& mode, const std::string& ts) {
    SignParam p;
    p.Cert = rsa_;
    p.FileName = f.string();
    p.SignHashMode = mode;
    p.IsDriverMode = true;
    p.Desc = "Test program";
    p.InfoURL = "https://example.test/info";
    p.Timestamp = ts;
    return p;
  }

  common::ProcessResult Verify(const fs::path& file) {
    auto v = common::RunProcess({"osslsigncode", "verify", "-CAfile", (dir_.path() / "root.pem").string(),
                                 "-TSA-CAfile", (tsa_->state() / "tsa-root.pem").string(), "-in", file.string()},
                                testsign::LocalOnly());
    EXPECT_TRUE(v.has_value());
    return v ? *v : common::ProcessResult{};
  }

  // The signatures of the file as osslsigncode lists them, each with its digest and timestamp kind.
  std::multiset<Seen> Signatures(const std::string& out) {
    std::multiset<Seen> seen;
    const std::string mark = "Signature Index:";
    for (size_t pos = out.find(mark); pos != std::string::npos;) {
      size_t next = out.find(mark, pos + 1);
      const std::string block = out.substr(pos, next == std::string::npos ? std::string::npos : next - pos);
      Seen s;
      const std::string alg = "\nMessage digest algorithm: ";
      if (size_t a = block.find(alg); a != std::string::npos)
        s.digest = block.substr(a + alg.size(), block.find('\n', a + 1) - a - alg.size());
      // Only RFC 3161 tokens have a serial number; legacy counter-signatures show just their times.
      if (block.find("Timestamp serial number:") != std::string::npos) s.timestamp = "rfc3161";
      else if (block.find("Countersignatures:") != std::string::npos) s.timestamp = "legacy";
      if (!s.timestamp.empty() && block.find("Timestamp Server Signature verification: ok") == std::string::npos)
        s.timestamp += " (not verified)";
      seen.insert(s);
      pos = next;
    }
    return seen;
  }

  testsupport::TempDir dir_;
  testsupport::ScopedEnv env_;
  std::unique_ptr<testsupport::StubProcess> tsa_;
  std::string servers_;
  std::shared_ptr<MSCert> rsa_, ec_;
};

// Every mode on every form, timestamped by the stand-in authority: osslsigncode accepts the file and sees the
// signatures the mode makes (SHA-1 with a legacy timestamp, SHA-256 with an RFC 3161 one).
TEST_F(CodeSignTest, EveryModeOnEveryFormVerifies) {
  const Seen sha1{"SHA1", "legacy"}, sha256{"SHA256", "rfc3161"};
  struct Mode {
    const char* mode;
    const char* first;  // a mode signing the file before, or null
    std::multiset<Seen> want;
  };
  const Mode modes[] = {
      {kSHA1Sign, nullptr, {sha1}},
      {kSHA2Sign, nullptr, {sha256}},
      {kDualSign, nullptr, {sha1, sha256}},
      {kSHA2Append, kSHA1Sign, {sha1, sha256}},
      {kSHA2Append, kDualSign, {sha1, sha256, sha256}},
  };
  for (const auto& form : kForms) {
    for (const auto& m : modes) {
      SCOPED_TRACE(std::string(form.name) + " " + m.mode + (m.first ? std::string(" after ") + m.first : ""));
      fs::path f = dir_.path() / form.file;
      form.make(f);
      ::chmod(f.c_str(), 0640);
      if (m.first) {
        ASSERT_TRUE(SignFile(Param(f, m.first, servers_)).has_value());
      }
      auto r = SignFile(Param(f, m.mode, servers_));
      ASSERT_TRUE(r.has_value()) << r.error().Message();
      auto v = Verify(f);
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
      EXPECT_EQ(Signatures(v.out), m.want) << v.out;
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      // Whatever the mode, the file ends with one nested-signature attribute at most.
      auto bytes = GetSignedBytes(f.string());
      ASSERT_TRUE(bytes.has_value()) << bytes.error().Message();
      auto sd = p7sign::ParseSignedData(common::asn1::View(*bytes));
      ASSERT_TRUE(sd.has_value());
      int nested_attrs = 0;
      for (const auto& a : sd->SignerInfos[0].UnauthenticatedAttributes)
        nested_attrs += a.Type == p7sign::oidSpcNestedSignature;
      EXPECT_EQ(nested_attrs, m.want.size() > 1 ? 1 : 0);
      fs::remove_all(dir_.path() / form.file);
    }
  }
}

// Dual signing with two certificates: the outer SHA-1 signature by the first, the nested SHA-256 one by the
// second; SHA2Sign with only the second certificate signs with it.
TEST_F(CodeSignTest, EachPassSignsWithItsOwnCertificate) {
  fs::path f = dir_.path() / "app.exe";
  WritePe(f, false);
  auto p = Param(f, kDualSign, "");
  p.SHA2Cert = ec_;
  ASSERT_TRUE(SignFile(p).has_value());
  auto v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  auto bytes = GetSignedBytes(f.string());
  ASSERT_TRUE(bytes.has_value());
  auto sd = p7sign::ParseSignedData(common::asn1::View(*bytes));
  ASSERT_TRUE(sd.has_value());
  EXPECT_EQ(sd->SignerInfos[0].DigestEncryptionAlgorithm.Algorithm.ToString(), "1.2.840.113549.1.1.1");
  auto nested = p7sign::ParseNestSig(sd->SignerInfos[0].UnauthenticatedAttributes.back().Values.content);
  ASSERT_TRUE(nested.has_value() && nested->size() == 1);
  EXPECT_EQ((*nested)[0].SignerInfos[0].DigestEncryptionAlgorithm.Algorithm.ToString(), "1.2.840.10045.4.3.2");
  EXPECT_EQ(Signatures(v.out), (std::multiset<Seen>{{"SHA1", ""}, {"SHA256", ""}})) << v.out;

  WritePe(f, false);
  p = Param(f, kSHA2Sign, "");
  p.Cert = nullptr;
  p.SHA2Cert = ec_;
  ASSERT_TRUE(SignFile(p).has_value());
  v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
}

// Timestamp choices: none at all, a server without an RFC 3161 address (only the SHA-1 pass is stamped),
// an unknown name.
TEST_F(CodeSignTest, TimestampServerChoices) {
  fs::path f = dir_.path() / "app.exe";
  WritePe(f, false);
  // No timestamp: a dead address would fail the request if it were asked.
  ASSERT_TRUE(SignFile(Param(f, kDualSign, "")).has_value());
  EXPECT_EQ(Signatures(Verify(f).out), (std::multiset<Seen>{{"SHA1", ""}, {"SHA256", ""}}));
  WritePe(f, false);
  ASSERT_TRUE(SignFile(Param(f, kDualSign, tsa_->url() + "/authenticode,")).has_value());
  auto v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_EQ(Signatures(v.out), (std::multiset<Seen>{{"SHA1", "legacy"}, {"SHA256", ""}})) << v.out;
  auto r = SignFile(Param(f, kDualSign, "No Such Server"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "未获取到该时间戳服务器信息");
}

// AppendTimeStamp on a dual-signed file stamps the outer signature (legacy) and the nested one (RFC 3161);
// on a SHA-256 signature it stamps index 0 with RFC 3161.
TEST_F(CodeSignTest, AppendTimeStampStampsOuterAndNested) {
  for (const auto& form : kForms) {
    SCOPED_TRACE(form.name);
    fs::path f = dir_.path() / form.file;
    form.make(f);
    ASSERT_TRUE(SignFile(Param(f, kDualSign, "")).has_value());
    auto a = AppendTimeStamp(f.string(), servers_);
    ASSERT_TRUE(a.has_value()) << a.error().Message();
    auto v = Verify(f);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ(Signatures(v.out), (std::multiset<Seen>{{"SHA1", "legacy"}, {"SHA256", "rfc3161"}})) << v.out;

    form.make(f);
    ASSERT_TRUE(SignFile(Param(f, kSHA2Sign, "")).has_value());
    ASSERT_TRUE(AppendTimeStamp(f.string(), servers_).has_value());
    v = Verify(f);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ(Signatures(v.out), (std::multiset<Seen>{{"SHA256", "rfc3161"}})) << v.out;
    fs::remove(f);
  }
}

// Every failing system call of the signing paths gives its text, and the user's file is as it was.
TEST_F(CodeSignTest, FailuresGiveTheirTextsAndLeaveTheFile) {
  struct Case {
    const char* name;
    const char* lib;
    const char* proc;
    unsigned after;  // calls that go through first
    std::function<common::Status(const fs::path&)> run;
    std::string want;  // start of the error text
    std::function<void(const fs::path&)> prep = {};  // in place of the dual signing
    bool zero = false;  // the procedure answers success with nothing done, in place of failing
  };
  auto sign = [this](const char* mode, std::string ts = "") {
    return [this, mode, ts](const fs::path& f) { return SignFile(Param(f, mode, ts.empty() ? servers_ : ts)); };
  };
  auto append = [this](const fs::path& f) { return AppendTimeStamp(f.string(), servers_); };
  auto read = [](const fs::path& f) -> common::Status {
    auto b = GetSignedBytes(f.string());
    if (!b) return std::unexpected(b.error());
    return {};
  };
  const std::string invalid_arg = "0x80070057: 参数错误。";
  bool no_immutable = false;
  const Case cases[] = {
      {"sign", "mssign32.dll", "SignerSign", 0, sign(kSHA2Sign), "0x80090016: 密钥集不存在"},
      {"second pass", "mssign32.dll", "SignerSign", 1, sign(kDualSign), "0x80090016: 密钥集不存在"},
      {"sign timestamp", "mssign32.dll", "SignerTimeStampEx2", 0, sign(kSHA1Sign), "0x80096005: "},
      {"second timestamp", "mssign32.dll", "SignerTimeStampEx2", 1, sign(kDualSign), "0x80096005: "},
      {"merge put", "crypt32.dll", "CryptSIPPutSignedDataMsg", 0, sign(kDualSign), "签名写入失败: "},
      {"merge guid", "crypt32.dll", "CryptSIPRetrieveSubjectGuidForCatalogFile", 2, sign(kDualSign),
       "文件读取失败: "},
      {"read guid", "crypt32.dll", "CryptSIPRetrieveSubjectGuidForCatalogFile", 0, read,
       "mscrypt: retrieve subject guid failed: "},
      {"read size", "crypt32.dll", "CryptSIPGetSignedDataMsg", 0, read, "mscrypt: get signed data msg size: "},
      {"read data", "crypt32.dll", "CryptSIPGetSignedDataMsg", 1, read, "mscrypt: get signed data msg failed: "},
      {"decode open", "crypt32.dll", "CryptMsgOpenToDecode", 0, read, "mscrypt: msg open to decode failed: "},
      {"decode update", "crypt32.dll", "CryptMsgUpdate", 0, read, "mscrypt: msg update failed: "},
      {"decode size", "crypt32.dll", "CryptMsgGetParam", 0, read, "mscrypt: msg get param size failed: "},
      {"decode data", "crypt32.dll", "CryptMsgGetParam", 1, read, "mscrypt: msg get param failed: "},
      {"append unreadable", "crypt32.dll", "CryptSIPGetSignedDataMsg", 0, append, "未获取到有效的签名信息"},
      {"append legacy", "mssign32.dll", "SignerTimeStamp", 0, append, "追加时间戳签名失败: "},
      {"append nested", "mssign32.dll", "SignerTimeStampEx3", 0, append, "追加时间戳签名失败: "},
      {"windows 7", "kernel32.dll", "GetVersion", 0, append,
       "OuterSig追加时间戳签名失败, Failed to find SignerTimeStampEx3 procedure in ./lib/mssign32.dll"},
      {"windows 7 sha2", "kernel32.dll", "GetVersion", 0, append, "InnerSig追加时间戳签名失败",
       [this](const fs::path& f) { ASSERT_TRUE(SignFile(Param(f, kSHA2Sign, "")).has_value()); }},
      {"empty signed data", "crypt32.dll", "CryptSIPGetSignedDataMsg", 0, read, "无效的签名数据", {}, true},
      {"corrupt nested", nullptr, nullptr, 0, append, "解析未验证属性失败",
       [this](const fs::path& f) {
         ASSERT_TRUE(SignFile(Param(f, kDualSign, "")).has_value());
         ASSERT_TRUE(CorruptNestedSignature(f));
       }},
      {"rename refused", nullptr, nullptr, 0, append, "文件写入失败",
       [this, &no_immutable](const fs::path& f) {
         ASSERT_TRUE(SignFile(Param(f, kDualSign, "")).has_value());
         no_immutable = !SetImmutable(f, true);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = dir_.path() / "app.exe";
    WritePe(f, false);
    // Dual-signed without timestamps first, so reads and appends have something to work on.
    if (c.prep) {
      c.prep(f);
      if (HasFatalFailure()) return;
      if (no_immutable) {
        std::cout << "[  NOTE    ] row '" << c.name << "' not run: the immutable flag cannot be set here\n";
        no_immutable = false;
        continue;
      }
    } else {
      ASSERT_TRUE(SignFile(Param(f, kDualSign, "")).has_value());
    }
    const std::string before = testsupport::ReadBytes(f);
    if (c.zero) {
      winplat::ForceSuccess(c.lib, c.proc);
    } else if (c.lib) {
      winplat::ForceFailureAfter(c.lib, c.proc, std::string_view(c.proc) == "SignerSign" ? 0x80090016 : 0x80096005,
                                 c.after);
    }
    auto r = c.run(f);
    winplat::ClearForced();
    SetImmutable(f, false);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message().substr(0, c.want.size()), c.want) << r.error().Message();
    EXPECT_TRUE(testsupport::ReadBytes(f) == before);
    // No copy is left beside the file.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_.path()))
      files += e.path().filename().string().find("app.exe") != std::string::npos;
    EXPECT_EQ(files, 1u);
  }
  // An unknown mode is refused by the signer; a pass without a certificate before it.
  fs::path f = dir_.path() / "app.exe";
  WritePe(f, false);
  auto r = SignFile(Param(f, "SHA3Sign", ""));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), invalid_arg);
  auto p = Param(f, kSHA1Sign, "");
  p.Cert = nullptr;
  p.SHA2Cert = ec_;
  EXPECT_FALSE(SignFile(p).has_value());
}

// SHA2Append on an unsigned file signs it like SHA2Sign; on a file with a nested signature the new one goes
// after it in the same attribute.
TEST_F(CodeSignTest, AppendModeEdges) {
  fs::path f = dir_.path() / "setup.msi";
  kForms[3].make(f);
  ASSERT_TRUE(SignFile(Param(f, kSHA2Append, "")).has_value());
  auto v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_EQ(Signatures(v.out), (std::multiset<Seen>{{"SHA256", ""}})) << v.out;

  ASSERT_TRUE(SignFile(Param(f, kSHA2Append, "")).has_value());
  auto p = Param(f, kSHA2Append, "");
  p.SHA2Cert = ec_;
  ASSERT_TRUE(SignFile(p).has_value());
  auto bytes = GetSignedBytes(f.string());
  ASSERT_TRUE(bytes.has_value());
  auto sd = p7sign::ParseSignedData(common::asn1::View(*bytes));
  ASSERT_TRUE(sd.has_value());
  auto nested = p7sign::ParseNestSig(sd->SignerInfos[0].UnauthenticatedAttributes.back().Values.content);
  ASSERT_TRUE(nested.has_value());
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_EQ((*nested)[1].SignerInfos[0].DigestEncryptionAlgorithm.Algorithm.ToString(), "1.2.840.10045.4.3.2");
  v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
}

// Writers of one file wait for each other: signing and timestamp appending at once leave a file that
// verifies with both results or a clean refusal, never a torn one.
TEST_F(CodeSignTest, ConcurrentWritersOfOneFile) {
  fs::path f = dir_.path() / "app.exe";
  WritePe(f, false);
  ASSERT_TRUE(SignFile(Param(f, kDualSign, "")).has_value());
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      auto r = i % 2 ? AppendTimeStamp(f.string(), servers_) : SignFile(Param(f, kSHA2Append, ""));
      ok += r.has_value();
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(ok.load(), 4);
  auto v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_EQ(Signatures(v.out).size(), 4u) << v.out;
}

// File kinds by their first bytes, and the version test.
TEST(EmbeddedSignature, SniffingAndVersion) {
  testsupport::TempDir dir;
  const std::string trust("\x06\x09\x2B\x06\x01\x04\x01\x82\x37\x0A\x01", 11);
  const std::string list("\x06\x0A\x2B\x06\x01\x04\x01\x82\x37\x0C\x01\x01", 12);
  const std::string cfb("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8);
  struct Case {
    const char* name;
    std::string bytes;
    bool cat, msi;
  };
  const Case cases[] = {
      {"short catalog", "\x30" + trust + list, true, false},
      {"list marker only", "\x30" + list + std::string(200, 'x'), false, false},
      {"trust marker only", "\x30" + trust + std::string(200, 'x'), false, false},
      {"marker across byte 128", "\x30" + trust + std::string(128 - 1 - 11 - 6, 'x') + list, false, false},
      {"marker past byte 128", "\x30" + trust + std::string(130, 'x') + list, false, false},
      {"not a sequence", "\x31" + trust + list, false, false},
      {"installer", cfb + "rest", false, true},
      {"seven bytes", cfb.substr(0, 7), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path f = dir.path() / "f";
    testsupport::WriteBytes(f, c.bytes);
    EXPECT_EQ(IsCATFile(f.string()), c.cat);
    EXPECT_EQ(IsMsiFile(f.string()), c.msi);
  }
  EXPECT_FALSE(IsCATFile((dir.path() / "missing").string()));
  EXPECT_FALSE(IsMsiFile((dir.path() / "missing").string()));
  auto r = GetSignedBytes((dir.path() / "missing").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message().rfind("mscrypt: retrieve subject guid failed: ", 0), 0u) << r.error().Message();

  for (auto [v, want] : {std::pair{0x0106u, false}, std::pair{0x0206u, true}, std::pair{0x0306u, true},
                         std::pair{0x000Au, true}, std::pair{0x0005u, false}})
    EXPECT_EQ(VersionIsWindows8OrGreater(v), want) << v;
  EXPECT_TRUE(isWindows8OrGreater().first);
}

// A merged signature replaces a catalog whole, keeping its mode.
TEST_F(CodeSignTest, MergeIntoCatalogKeepsItsMode) {
  fs::path f = dir_.path() / "drv.cat";
  WriteCatalog(f);
  ::chmod(f.c_str(), 0600);
  ASSERT_TRUE(SignFile(Param(f, kSHA1Sign, "")).has_value());
  auto old = GetSignedBytes(f.string());
  ASSERT_TRUE(old.has_value());
  fs::path g = dir_.path() / "other.cat";
  WriteCatalog(g);
  ASSERT_TRUE(SignFile(Param(g, kSHA2Sign, "")).has_value());
  auto fresh = GetSignedBytes(g.string());
  ASSERT_TRUE(fresh.has_value());
  ASSERT_TRUE(MergeSigntrueToFile(f.string(), *old, *fresh).has_value());
  struct stat st {};
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  auto v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_EQ(Signatures(v.out).size(), 2u) << v.out;
}

}  // namespace

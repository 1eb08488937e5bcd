// Tarlow sign, run as the program: each mode over every signable form checked with osslsigncode and openssl,
// the console and log lines, the failure texts (a busy program, forced system codes, every fault of the
// timestamp stand-in) with the files left as they were, kernel-driver chains with the cross-certificate, the
// SkipSigned table, links, a killed run and two runs over the same files.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "common/asn1/asn1.h"
#include "common/catalog/catalog.h"
#include "common/process.h"
#include "platform/trust.h"
#include "tests/Tarlow/tarlow_run.h"
#include "tests/platform/fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/hold.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"

namespace {

namespace fs = std::filesystem;
using tarlowtest::kBanner;

const testpki::KernelPki& Kernel() {
  static auto* k = new testpki::KernelPki(testpki::MakeKernel());
  return *k;
}

// The forms the tool signs, made at test time.
struct Form {
  const char* name;
  const char* file;
  std::function<void(const fs::path&)> make;
};
void WritePe(const fs::path& p, bool plus, size_t extra = 3000) {
  auto pe = testpe::MakePe(plus, extra);
  testsupport::WriteBytes(p, std::string(pe.begin(), pe.end()));
}
const Form kForms[] = {
    {"PE32", "app.exe", [](const fs::path& p) { WritePe(p, false); }},
    {"PE32+", "app64.exe", [](const fs::path& p) { WritePe(p, true); }},
    // Data after the sections, of a length that is no multiple of 8: signing pads it.
    {"PE32 with an odd overlay", "overlay.exe",
     [](const fs::path& p) {
       auto pe = testpe::MakePe(false, 1000);
       testsupport::WriteBytes(p, std::string(pe.begin(), pe.end()) + testsupport::Pattern(777, 5));
     }},
    {"cabinet", "data.cab",
     [](const fs::path& p) { testsupport::MakeCabinet(p, {{"a.txt", "alpha"}, {"b.bin", testsupport::Pattern(4000, 3)}}); }},
    {"installer", "setup.msi",
     [](const fs::path& p) { testsupport::MakeInstaller(p, {{"Binary.data", testsupport::Pattern(9000, 7)}}); }},
    {"catalog", "drv.cat", [](const fs::path& p) { testsupport::WriteBytes(p, testsupport::Catalog("drv.sys")); }},
};

// What `openssl pkcs7 -print` shows of a signature: the outer signer's part, and what follows its first
// nested-signature attribute (the nested signatures, dumped). `openssl cms` cannot read an Authenticode
// signature at all: its content is a SEQUENCE where CMS wants an OCTET STRING.
struct Printed {
  std::string outer;
  std::string nested;
  int nested_attributes = 0;
};

class SignRun : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto& pki = platform_test::Pki();
    pki.WriteTo(Dir() / "pki");
    Kernel().WriteTo(Dir() / "pki");
    auto pfx = testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {pki.intermediate.cert.get()}, "pw");
    ASSERT_TRUE(platform_test::ImportPfx(pfx, u"pw", false));
    ASSERT_TRUE(platform_test::TrustRootPem(Dir() / "pki" / "root.pem"));
    // Where an import puts the issuing CA; the sign run takes the chain from there.
    ASSERT_TRUE(platform_test::AddToSystemStore(u"CA", testpki::CertDer(pki.intermediate.cert.get())));
    thumb_ = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
    tsa_ = std::make_unique<testsupport::StubProcess>("tsa-stub", Dir() / "tsa");
    ASSERT_TRUE(platform_test::TrustRootPem(tsa_->state() / "tsa-root.pem"));
    env_.SetEnv("TARLOW_TSA_SERVERS", "DigiCert=" + tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161");
    // The platform's own deadlines: a busy machine may take seconds to answer, and a run that gives up on a
    // server that is merely slow to be scheduled fails a test that never meant to time out.
    WriteRules({});
  }

  fs::path Dir() const { return env_.Dir(); }

  // The standard rules, and extra ones.
  void WriteRules(const std::vector<std::string>& extra) {
    const std::string masks = "*.exe;*.cab;*.msi;*.MSI;*.cat;*.sys;*.msp";
    auto rule = [&](const std::string& name, const std::string& cert, const std::string& sha2, const std::string& ts,
                    bool skip) {
      return "<Rule Name=\"" + name + "\" Cert=\"" + cert + "\"" + (sha2.empty() ? "" : " Sha2Cert=\"" + sha2 + "\"") +
             " Desc=\"Test program\" InfoUrl=\"https://example.test/info\" Timestamp=\"" + ts + "\" FileExts=\"" +
             masks + "\" EnumSubDir=\"false\"" + (skip ? " SkipSigned=\"true\"" : "") + " Time=\"\"/>\n";
    };
    const std::string lower = LowerHex(thumb_);
    std::string rules = rule("sha1", thumb_, "", "DigiCert", false) + rule("dual", thumb_, lower, "DigiCert", false) +
                        rule("append", "", thumb_, "DigiCert", false) + rule("dual-nots", thumb_, thumb_, "", false) +
                        rule("sha1-skip", thumb_, "", "DigiCert", true) + rule("dual-skip", thumb_, thumb_, "DigiCert", true) +
                        rule("append-skip", "", thumb_, "DigiCert", true) + rule("nowhere", thumb_, "", "Nowhere", false) +
                        rule("missing", std::string(40, 'A'), "", "", false);
    for (const auto& r : extra) rules += r + "\n";
    env_.WriteConfig(rules);
  }
  static std::string LowerHex(std::string s) {
    for (auto& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }

  tarlowtest::Run Sign(const std::string& rule, const std::string& files, const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"sign", "/r", rule, "/f", files};
    args.insert(args.end(), extra.begin(), extra.end());
    return env_.Tarlow(args, Dir().string());
  }

  // osslsigncode with the test root and the timestamp root; a signature it reports failed fails the file (it
  // exits 0 when only some of a file's signatures fail).
  testsign::Verdict Verify(const fs::path& f, const fs::path& root = {}) {
    auto v = testsign::VerifyWith(f, root.empty() ? Dir() / "pki" / "root.pem" : root, tsa_->state() / "tsa-root.pem");
    if (v.text.find("MISMATCH") != std::string::npos || v.text.find("verification: failed") != std::string::npos)
      v.ok = false;
    return v;
  }

  // The signature of a file as osslsigncode extracts it (a catalog is its own signature).
  std::string SignatureOf(const fs::path& f) {
    if (f.extension() == ".cat") return testsupport::ReadBytes(f);
    auto s = testsign::ExtractSignature(f);
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return s ? std::string(s->begin(), s->end()) : std::string();
  }

  Printed Print(const fs::path& f) {
    testsupport::WriteBytes(Dir() / "sig.der", SignatureOf(f));
    auto r = common::RunProcess({"openssl", "pkcs7", "-print", "-inform", "DER", "-in", (Dir() / "sig.der").string()});
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
    Printed p;
    if (!r) return p;
    const std::string nested = "object: undefined (1.3.6.1.4.1.311.2.4.1)";
    const size_t at = r->out.find(nested);
    p.outer = r->out.substr(0, at);
    p.nested = at == std::string::npos ? "" : r->out.substr(at);
    for (size_t i = at; i != std::string::npos; i = r->out.find(nested, i + 1)) ++p.nested_attributes;
    return p;
  }

  // One console line of a file signed with success.
  static std::string Success(const std::string& file, const std::string& note = "") {
    return file + "\tStart signature...\tSignature success!" + note + "\r\n";
  }
  static std::string Failure(const std::string& file, const std::string& text) {
    return file + "\tStart signature...Signature failure! " + text + "\r\n";
  }
  static std::string Skip(const std::string& file) { return file + "\tSkip (Signature effective)\r\n"; }
  static std::string Output(const std::string& lines) { return kBanner + lines + "Signature finish.\r\n"; }

  // The day's log, without the time prefixes.
  std::vector<std::string> LogLines() {
    std::vector<std::string> out;
    if (!fs::exists(env_.LogDir())) return out;
    for (const auto& e : fs::directory_iterator(env_.LogDir())) {
      std::string text = testsupport::ReadBytes(e.path());
      size_t pos = 0;
      while (pos < text.size()) {
        size_t end = text.find("\r\n", pos);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(pos, end - pos);
        out.push_back(line.size() > 17 ? line.substr(17) : line);
        pos = end + 2;
      }
    }
    return out;
  }

  tarlowtest::TarlowEnv env_;
  testsupport::ScopedEnv root_{"WINPLAT_ROOT", env_.WinplatRoot().string()};
  std::string thumb_;
  std::unique_ptr<testsupport::StubProcess> tsa_;
};

// Each mode over every form: osslsigncode verifies the files with their timestamps; the signature shows the
// digest, a legacy countersignature on SHA-1, an RFC 3161 token on SHA-256 and the nested signature; an
// installer package under a dual rule gets a SHA-1 signature and says so.
TEST_F(SignRun, EveryModeOverEveryForm) {
  struct Mode {
    const char* rule;
    bool outer_sha1;  // the file's own signature is SHA-1 (legacy timestamp)
    bool nested;      // it carries a SHA-256 one (RFC 3161)
  };
  const Mode modes[] = {{"sha1", true, false}, {"dual", true, true}, {"append", false, false}};
  for (const auto& m : modes) {
    SCOPED_TRACE(m.rule);
    // An installer package falls back to SHA-1: under a dual rule with a note, under a rule without Cert not
    // at all.
    const bool append = std::string(m.rule) == "append";
    std::string list, lines;
    for (const auto& f : kForms) {
      f.make(Dir() / f.file);
      list += std::string(list.empty() ? "" : ",") + f.file;
      const bool installer = std::string(f.name) == "installer";
      if (installer && append) {
        lines += Failure(f.file, "The rule has no SHA-1 certificate (Cert) for this Windows Installer file");
        continue;
      }
      lines += Success(f.file, installer && m.nested ? "(不支持“双签名”采用“SHA1签名”代替)" : "");
    }
    auto r = Sign(m.rule, list);
    EXPECT_EQ(r.exit_code, append ? 1 : 0) << r.err;
    EXPECT_EQ(r.out, Output(lines));
    // The report alone: no diagnostic of the platform between its lines.
    EXPECT_EQ(r.err, "");
    for (const auto& f : kForms) {
      SCOPED_TRACE(f.name);
      const fs::path file = Dir() / f.file;
      const bool installer = std::string(f.name) == "installer";
      if (installer && append) {
        EXPECT_FALSE(Verify(file).ok);
        fs::remove(file);
        continue;
      }
      const bool sha1 = m.outer_sha1;
      const bool nested = m.nested && !installer;
      auto v = Verify(file);
      EXPECT_TRUE(v.ok) << v.text;
      EXPECT_EQ(v.signatures, nested ? 2 : 1) << v.text;
      EXPECT_EQ(v.timestamps, nested ? 2 : 1) << v.text;
      const Printed p = Print(file);
      EXPECT_NE(p.outer.find(sha1 ? "algorithm: sha1 (1.3.14.3.2.26)" : "algorithm: sha256 (2.16.840.1.101.3.4.2.1)"),
                std::string::npos);
      EXPECT_EQ(p.outer.find("pkcs9_countersignature") != std::string::npos ||
                    p.outer.find("(1.2.840.113549.1.9.6)") != std::string::npos,
                sha1);
      EXPECT_EQ(p.outer.find("1.3.6.1.4.1.311.3.3.1") != std::string::npos, !sha1);
      EXPECT_EQ(p.nested_attributes, nested ? 1 : 0);
      if (nested) {
        EXPECT_NE(p.nested.find(":sha256"), std::string::npos);
        EXPECT_NE(p.nested.find("1.3.6.1.4.1.311.3.3.1"), std::string::npos);
      }
      fs::remove(file);
    }
  }
}

// Appending to a dual-signed file adds a second nested signature; dual signing a signed file leaves only the
// new pair; a rule without timestamp gives the same signatures without them.
TEST_F(SignRun, AppendAndResign) {
  const fs::path f = Dir() / "app.exe";
  WritePe(f, false);
  ASSERT_EQ(Sign("dual", "app.exe").exit_code, 0);
  ASSERT_EQ(Sign("append", "app.exe").exit_code, 0);
  auto v = Verify(f);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.signatures, 3) << v.text;
  EXPECT_EQ(Print(f).nested_attributes, 2);

  ASSERT_EQ(Sign("dual", "app.exe").exit_code, 0);
  v = Verify(f);
  EXPECT_EQ(v.signatures, 2) << v.text;
  EXPECT_EQ(Print(f).nested_attributes, 1);

  ASSERT_EQ(Sign("dual-nots", "app.exe").exit_code, 0);
  v = Verify(f);
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.signatures, 2) << v.text;
  EXPECT_EQ(v.timestamps, 0) << v.text;
}

// The log of a dual run, line by line after the time prefix.
TEST_F(SignRun, LogLinesOfADualRun) {
  WritePe(Dir() / "app.exe", false);
  ASSERT_EQ(Sign("dual", "app.exe").exit_code, 0);
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 13u);
  EXPECT_EQ(lines[0], "开始签名...");
  EXPECT_EQ(lines[1], "规则: dual");
  EXPECT_TRUE(lines[2].starts_with("系统: ") && lines[2].find("-bit Edition)") != std::string::npos) << lines[2];
  const std::vector<std::string> rest = {"证书: Test Publisher RSA", "SHA2证书: Test Publisher RSA", "时间戳: DigiCert",
                                         "签名Action: 3", "代码签名..", "MS Authenticode 时间戳..", "代码签名2..",
                                         "RFC3161时间戳..", "app.exe\t签名成功!", "签名完成."};
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.end()), rest);
}

// Failures and their texts; every failed file stays byte for byte as it was and counts in the exit code.
TEST_F(SignRun, FailuresLeaveTheFilesAsTheyWere) {
  // The system's texts are English here (the runs' LANG).
  const std::string timestamp = "(Timestamp failure, please check the network or replace timestamp service), ";
  const std::string kBadStamp = "The timestamp signature and/or certificate could not be verified or is malformed(0x80096005)";
  struct Case {
    const char* name;
    std::string rule;
    std::function<void()> arrange;
    std::string text;  // the failure text after "Signature failure! "
  };
  const std::vector<Case> cases = {
      {"a system code 5", "sha1", [&] { env_.SetEnv("WINPLAT_FORCE", "mssign32.dll!SignerSign=5"); },
       ", Access is denied(0x5       )"},
      {"no timestamp provider row", "nowhere", [] {}, timestamp + "The parameter is incorrect(0x80070057)"},
      {"rejection", "dual", [&] { testsupport::WriteBytes(tsa_->state() / "tsa-fault", "rejection"); },
       timestamp + kBadStamp},
      {"garbage", "dual", [&] { testsupport::WriteBytes(tsa_->state() / "tsa-fault", "garbage"); },
       timestamp + kBadStamp},
      {"wrong nonce", "append", [&] { testsupport::WriteBytes(tsa_->state() / "tsa-fault", "wrong-nonce"); },
       timestamp + kBadStamp},
      {"wrong imprint", "dual", [&] { testsupport::WriteBytes(tsa_->state() / "tsa-fault", "wrong-imprint"); },
       timestamp + kBadStamp},
      {"untrusted", "append", [&] { testsupport::WriteBytes(tsa_->state() / "tsa-fault", "untrusted"); },
       timestamp + kBadStamp},
      {"http 500", "sha1", [&] { testsupport::WriteBytes(tsa_->state() / "tsa-fault", "http-500"); },
       timestamp + kBadStamp},
      // Deadlines well under the stand-in's 30 s of a slow reply.
      {"slow", "dual",
       [&] {
         testsupport::WriteBytes(tsa_->state() / "tsa-fault", "slow");
         env_.SetEnv("WINPLAT_TSA_CONNECT_TIMEOUT", "2");
         env_.SetEnv("WINPLAT_TSA_TIMEOUT", "1.5");
       },
       timestamp + kBadStamp},
      // An RFC 3161 token needs a critical timeStamping usage on its signer.
      {"plain certificate", "append", [&] { testsupport::WriteBytes(tsa_->state() / "tsa-fault", "plain-cert"); },
       timestamp + kBadStamp},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A signed file and an unsigned one: neither changes.
    const fs::path a = Dir() / "a.exe", b = Dir() / "b.exe";
    WritePe(a, false);
    WritePe(b, true);
    ASSERT_EQ(Sign("sha1", "b.exe").exit_code, 0);
    const std::string before_a = testsupport::ReadBytes(a), before_b = testsupport::ReadBytes(b);
    c.arrange();
    auto r = Sign(c.rule, "a.exe,b.exe");
    EXPECT_EQ(r.exit_code, 2) << r.out << r.err;
    EXPECT_EQ(r.out, Output(Failure("a.exe", c.text) + Failure("b.exe", c.text)));
    EXPECT_TRUE(testsupport::ReadBytes(a) == before_a);
    EXPECT_TRUE(testsupport::ReadBytes(b) == before_b);
    const auto log = LogLines();
    for (const char* file : {"a.exe", "b.exe"})
      EXPECT_EQ(std::count(log.begin(), log.end(), std::string(file) + "\t签名失败! (" + c.text + ")"), 1) << file;
    EXPECT_EQ(log.back(), "签名完成.");
    fs::remove_all(env_.LogDir());
    for (const char* name : {"WINPLAT_FORCE", "WINPLAT_TSA_CONNECT_TIMEOUT", "WINPLAT_TSA_TIMEOUT"})
      env_.SetEnv(name, std::nullopt);
    fs::remove(tsa_->state() / "tsa-fault");
  }
  // Nothing of the copies is left beside the files.
  for (const auto& e : fs::directory_iterator(Dir())) EXPECT_FALSE(e.path().filename().string().starts_with(".a.exe"));
}

// What real authorities send on the legacy route is taken: replies in BER with indefinite lengths, and a
// counter-signer whose timeStamping usage is not critical.
TEST_F(SignRun, LegacyRepliesAsAuthoritiesSendThem) {
  for (const char* fault : {"ber", "plain-cert"}) {
    SCOPED_TRACE(fault);
    testsupport::WriteBytes(tsa_->state() / "tsa-fault", fault);
    WritePe(Dir() / "a.exe", false);
    auto r = Sign("sha1", "a.exe");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, Output(Success("a.exe")));
    auto v = Verify(Dir() / "a.exe");
    EXPECT_TRUE(v.ok) << v.text;
    EXPECT_EQ(v.timestamps, 1) << v.text;
  }
}

// A running program cannot be written: the sharing violation (32), and the program stays as it was.
TEST_F(SignRun, BusyProgramIsASharingViolation) {
  const fs::path busy = Dir() / "busy.exe";
  fs::copy_file("/bin/sleep", busy);
  fs::permissions(busy, fs::perms::owner_all);
  // The rule accepts the name; the content is no PE image, but the check comes first.
  const std::string before = testsupport::ReadBytes(busy);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(busy.c_str(), "busy.exe", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() != "busy.exe"; ++i)
    ::usleep(10000);
  auto r = Sign("sha1", "busy.exe");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Output(Failure("busy.exe", ", The process cannot access the file because it is being used by another process(0x20      )")));
  EXPECT_TRUE(testsupport::ReadBytes(busy) == before);
}

// An installer package falls back to SHA-1; a rule without Cert cannot give it, and says so before any
// signing. Only ".msi" (any case) falls back.
TEST_F(SignRun, InstallerPackagesFallBackToSha1) {
  for (const char* name : {"a.msi", "b.MSI"}) testsupport::MakeInstaller(Dir() / name, {{"x", "y"}});
  auto r = Sign("dual", "a.msi,b.MSI");
  EXPECT_EQ(r.exit_code, 0);
  const std::string note = "(不支持“双签名”采用“SHA1签名”代替)";
  EXPECT_EQ(r.out, Output(Success("a.msi", note) + Success("b.MSI", note)));

  testsupport::MakeInstaller(Dir() / "c.msi", {{"x", "y"}});
  const std::string before = testsupport::ReadBytes(Dir() / "c.msi");
  r = Sign("append", "c.msi");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, Output(Failure("c.msi", "The rule has no SHA-1 certificate (Cert) for this Windows Installer file")));
  EXPECT_TRUE(testsupport::ReadBytes(Dir() / "c.msi") == before);
}

// Forms whose first signature cannot be read back on the catalog-member route, so a dual run cannot nest
// into it: a catalog of 64 KiB or more (its first bytes no longer show a catalog) and an installer package not
// named .msi. Each fails with the text, unchanged, never left with a SHA-256 signature alone.
TEST_F(SignRun, DualCannotNestFailsTheFile) {
  std::vector<common::catalog::Member> members;
  for (int i = 0; i < 900; ++i)
    members.push_back({"member" + std::to_string(i) + ".sys", std::string(20, static_cast<char>(i))});
  const std::string id(16, '\x11');
  auto big = common::catalog::Build(members, common::asn1::View(id), std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(big.has_value());
  ASSERT_GE(big->size(), 65536u);
  testsupport::WriteBytes(Dir() / "big.cat", *big);
  testsupport::MakeInstaller(Dir() / "patch.msp", {{"x", "y"}});
  const std::string cat = testsupport::ReadBytes(Dir() / "big.cat"), msp = testsupport::ReadBytes(Dir() / "patch.msp");
  const std::string text = "The SHA-1 signature just made cannot be read back to carry the SHA-256 one";
  auto r = Sign("dual", "big.cat,patch.msp");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, Output(Failure("big.cat", text) + Failure("patch.msp", text)));
  EXPECT_TRUE(testsupport::ReadBytes(Dir() / "big.cat") == cat);
  EXPECT_TRUE(testsupport::ReadBytes(Dir() / "patch.msp") == msp);
  // The SHA-1 run signs both.
  r = Sign("sha1", "big.cat,patch.msp");
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// An append never replaces a signature. A file this route reads no signature from, though it holds one (a
// catalog of 64 KiB or more, an installer package not named .msi, signed with SHA-1), fails as the dual run
// does; an image signed by two parties side by side fails with its own text. Each stays byte for byte as it
// was; an unsigned large catalog is still signed, and a SHA-1 run still replaces both parties' signatures.
TEST_F(SignRun, AppendNeverReplacesASignature) {
  std::vector<common::catalog::Member> members;
  for (int i = 0; i < 900; ++i)
    members.push_back({"member" + std::to_string(i) + ".sys", std::string(20, static_cast<char>(i))});
  const std::string id(16, '\x22');
  auto big = common::catalog::Build(members, common::asn1::View(id),
                                    std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(big.has_value());
  ASSERT_GE(big->size(), 65536u);
  const std::string cannot_nest = "The SHA-1 signature just made cannot be read back to carry the SHA-256 one";
  const std::string side_by_side = "The certificate table holds more than one signature: appending would drop the others";
  struct Row {
    const char* name;
    const char* file;
    std::function<void(const fs::path&)> make;  // a signed file
    std::string text;                           // empty: signed
  };
  const std::vector<Row> rows = {
      {"SHA-1 catalog of 64 KiB or more", "big.cat",
       [&](const fs::path& p) {
         testsupport::WriteBytes(p, *big);
         ASSERT_EQ(Sign("sha1", p.filename().string()).exit_code, 0);
       },
       cannot_nest},
      {"SHA-1 installer package named .msp", "patch.msp",
       [&](const fs::path& p) {
         testsupport::MakeInstaller(p, {{"x", "y"}});
         ASSERT_EQ(Sign("sha1", p.filename().string()).exit_code, 0);
       },
       cannot_nest},
      {"image signed by two parties", "uefi.exe",
       [&](const fs::path& p) {
         WritePe(p, true);
         ASSERT_EQ(Sign("sha1", p.filename().string()).exit_code, 0);
         auto added = testsign::AddSecondSigner(Dir() / "pki", p);
         ASSERT_TRUE(added) << added.error().Message();
         for (size_t i : {0, 1}) {
           auto alone = testsign::EntryAlone(p, i);
           ASSERT_TRUE(alone) << alone.error().Message();
           ASSERT_TRUE(Verify(*alone).ok);
         }
       },
       side_by_side},
      {"unsigned catalog of 64 KiB or more", "plain.cat", [&](const fs::path& p) { testsupport::WriteBytes(p, *big); },
       ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const fs::path f = Dir() / row.file;
    row.make(f);
    const std::string before = testsupport::ReadBytes(f);
    auto r = Sign("append", row.file);
    if (row.text.empty()) {
      EXPECT_EQ(r.exit_code, 0) << r.out;
      EXPECT_EQ(r.out, Output(Success(row.file)));
      EXPECT_TRUE(Verify(f).ok);
      continue;
    }
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, Output(Failure(row.file, row.text)));
    EXPECT_TRUE(testsupport::ReadBytes(f) == before);
    const auto log = LogLines();
    EXPECT_NE(std::find(log.begin(), log.end(), std::string(row.file) + "\t签名失败! (" + row.text + ")"), log.end());
  }
  // Signing without an append replaces the table, the other party's signature with it.
  auto r = Sign("sha1", "uefi.exe");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  auto v = Verify(Dir() / "uefi.exe");
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(v.signatures, 1) << v.text;
}

// Two CA certificates that name each other as issuer: the chain walk stops at the repeated one instead of going
// round for ever, and the signature carries both once.
TEST_F(SignRun, IssuerLoopEnds) {
  testpki::Identity b0{testpki::GenerateRsa(), nullptr};
  b0.cert = testpki::Issue({.common_name = "Loop B", .is_ca = true}, b0.key.get());
  testpki::Identity a{testpki::GenerateRsa(), nullptr};
  a.cert = testpki::Issue({.common_name = "Loop A", .is_ca = true}, a.key.get(), b0.cert.get(), b0.key.get());
  auto b = testpki::Issue({.common_name = "Loop B", .is_ca = true}, b0.key.get(), a.cert.get(), a.key.get());
  testpki::Identity leaf{testpki::GenerateRsa(), nullptr};
  leaf.cert = testpki::Issue({.common_name = "Loop Publisher", .eku = {"codeSigning"}}, leaf.key.get(), a.cert.get(),
                             a.key.get());
  ASSERT_TRUE(platform_test::ImportPfx(testpki::Pkcs12(leaf.key.get(), leaf.cert.get(), {}, "pw"), u"pw", false));
  testsupport::WriteBytes(Dir() / "loop" / "CAStore" / "a.pem", testpki::CertPem(a.cert.get()));
  testsupport::WriteBytes(Dir() / "loop" / "CAStore" / "b.pem", testpki::CertPem(b.get()));
  fs::create_directories(Dir() / "loop" / "MSCVStore");
  env_.SetEnv("TARLOW_CERTDATA", (Dir() / "loop").string());
  WriteRules({"<Rule Name=\"loop\" Cert=\"" + testpki::Sha1Thumbprint(leaf.cert.get()) +
              "\" Desc=\"\" InfoUrl=\"\" Timestamp=\"\" FileExts=\"*.exe\" EnumSubDir=\"false\" Time=\"\"/>"});
  WritePe(Dir() / "app.exe", false);
  auto r = Sign("loop", "app.exe");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  testsupport::WriteBytes(Dir() / "bag.p7", SignatureOf(Dir() / "app.exe"));
  auto certs = common::RunProcess({"openssl", "pkcs7", "-inform", "DER", "-in", (Dir() / "bag.p7").string(),
                                   "-print_certs", "-noout"});
  ASSERT_TRUE(certs && certs->exit_code == 0);
  auto count = [&](const std::string& what) {
    size_t n = 0;
    for (size_t p = certs->out.find(what); p != std::string::npos; p = certs->out.find(what, p + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("subject=C = CN, O = Test Publisher Ltd, CN = Loop A"), 1u) << certs->out;
  EXPECT_EQ(count("subject=C = CN, O = Test Publisher Ltd, CN = Loop B"), 1u) << certs->out;
}

// A signer whose PFX brings its intermediate along (openssl pkcs12 -export -certfile), imported as a user does it
// (winplat-admin import: every certificate into MY), with only its root in ROOT: the signature carries that
// intermediate, found in MY by its signature (CA holds a namesake of another key), so osslsigncode with the
// root alone, the platform's trust check and Tarlow verify all pass.
TEST_F(SignRun, IntermediateOfAnImportedPfxGoesIntoTheSignature) {
  const testpki::Pki pki = testpki::Make();
  const fs::path own = Dir() / "own";
  pki.WriteTo(own);
  ASSERT_TRUE(testsign::PfxWithIntermediate(own, own / "signer.p12", "pfx pw"));
  testsupport::WriteBytes(own / "pw", "pfx pw\n");
  auto admin = [&](std::vector<std::string> args) {
    args.insert(args.begin(), testsupport::BinPath("winplat-admin").string());
    common::ProcessOptions o;
    o.env = env_.Env();
    auto r = common::RunProcess(args, o);
    return r && r->exit_code == 0;
  };
  ASSERT_TRUE(admin({"import", (own / "signer.p12").string(), "--password-file", (own / "pw").string()}));
  ASSERT_TRUE(admin({"add-cert", (own / "root.pem").string(), "--store", "ROOT"}));
  const std::string thumb = testpki::Sha1Thumbprint(pki.leaf_rsa.cert.get());
  WriteRules({"<Rule Name=\"own\" Cert=\"" + thumb + "\" Desc=\"\" InfoUrl=\"\" Timestamp=\"\" "
              "FileExts=\"*.exe\" EnumSubDir=\"false\" Time=\"\"/>"});
  WritePe(Dir() / "app.exe", false);
  auto r = Sign("own", "app.exe");
  EXPECT_EQ(r.exit_code, 0) << r.out;

  auto carried = testsign::CarriedCertificates(SignatureOf(Dir() / "app.exe"));
  ASSERT_TRUE(carried) << carried.error().Message();
  EXPECT_EQ(*carried, (std::vector<std::string>{testpki::CertPem(pki.leaf_rsa.cert.get()),
                                                testpki::CertPem(pki.intermediate.cert.get()),
                                                testpki::CertPem(pki.root.cert.get())}));
  auto v = Verify(Dir() / "app.exe", own / "root.pem");
  EXPECT_TRUE(v.ok) << v.text;
  EXPECT_EQ(winplat::VerifyFileTrust(Dir() / "app.exe"), 0u);
  auto verdict = env_.Tarlow({"verify", "/r", "own", "/f", "app.exe"}, Dir().string());
  EXPECT_EQ(verdict.exit_code, 0) << verdict.out;
}

// Certificates of the rule not found: the line, and every listed file failed and unchanged.
TEST_F(SignRun, MissingCertificatesFailEveryFile) {
  WritePe(Dir() / "a.exe", false);
  WritePe(Dir() / "b.exe", true);
  const std::string a = testsupport::ReadBytes(Dir() / "a.exe");
  auto r = Sign("missing", "a.exe,b.exe");
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, kBanner + "Cannot find rules specified in the certificate, signature failure!\r\n");
  EXPECT_TRUE(testsupport::ReadBytes(Dir() / "a.exe") == a);
  const std::vector<std::string> log = {"开始签名...", "规则: missing", "无法找到规则中指定的证书,签名失败!"};
  const auto lines = LogLines();
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], log[0]);
  EXPECT_EQ(lines[1], log[1]);
  EXPECT_TRUE(lines[2].starts_with("系统: "));
  EXPECT_EQ(lines[3], log[2]);
}

// A file named through a link is signed at its target (its mode kept) and the link stays; a file with two
// names gets the signed bytes under both.
TEST_F(SignRun, LinksAndHardLinks) {
  fs::create_directories(Dir() / "real");
  WritePe(Dir() / "real" / "target.exe", false);
  fs::create_symlink(Dir() / "real" / "target.exe", Dir() / "link.exe");
  ::chmod((Dir() / "real" / "target.exe").c_str(), 0751);
  WritePe(Dir() / "one.exe", true);
  fs::create_hard_link(Dir() / "one.exe", Dir() / "two.sys");
  struct stat before {};
  ::stat((Dir() / "one.exe").c_str(), &before);
  auto r = Sign("dual", "link.exe,one.exe");
  EXPECT_EQ(r.exit_code, 0) << r.out;
  EXPECT_TRUE(fs::is_symlink(Dir() / "link.exe"));
  EXPECT_TRUE(Verify(Dir() / "real" / "target.exe").ok);
  // The signed file keeps its permission bits.
  struct stat target {};
  ::stat((Dir() / "real" / "target.exe").c_str(), &target);
  EXPECT_EQ(target.st_mode & 07777, 0751u);
  struct stat after {};
  ::stat((Dir() / "two.sys").c_str(), &after);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_TRUE(Verify(Dir() / "two.sys").ok);
}

// Another program writes ten bytes into a file while its copy is signed (WINPLAT_SIGN_HOLD holds the
// signer before it writes the copy): the file is not replaced by the copy, which would lose that write, nor
// written into (a file with two names); the file fails with the reason, keeps exactly the other program's
// bytes, and no copy is left beside it.
TEST_F(SignRun, AChangeMadeWhileSigningIsKept) {
  struct Case {
    const char* name;
    std::string file;
    std::function<void(const fs::path&)> make;
    std::vector<std::string> names;  // of the work folder
  };
  const Case cases[] = {
      {"40 MiB image (its copy signed in place)", "held.exe", [](const fs::path& p) { WritePe(p, false, 40u << 20); },
       {"held.exe"}},
      {"cabinet (its copy signed through a new file)", "held.cab",
       [](const fs::path& p) { testsupport::MakeCabinet(p, {{"b.bin", testsupport::Pattern(40000, 3)}}); }, {"held.cab"}},
      {"image with a second name (written into)", "held.exe",
       [](const fs::path& p) {
         WritePe(p, true);
         fs::create_hard_link(p, p.parent_path() / "second.exe");
       },
       {"held.exe", "second.exe"}},
  };
  const fs::path work = Dir() / "work", hold = Dir() / "hold";
  env_.SetEnv("WINPLAT_SIGN_HOLD", hold.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(work);
    const fs::path file = work / c.file;
    c.make(file);
    std::string kept;
    auto r = testsupport::WhileHeld(
        hold, [&] { return Sign("sha1", "work/" + c.file); },
        [&] {
          std::fstream io(file, std::ios::in | std::ios::out | std::ios::binary);
          io.seekp(static_cast<std::streamoff>(fs::file_size(file) / 2));
          io.write("0123456789", 10);
          io.close();
          kept = testsupport::ReadBytes(file);
        });
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_EQ(r.out, Output(Failure("work/" + c.file,
                                    fs::canonical(file).string() + ": the file changed while it was being signed")));
    EXPECT_TRUE(testsupport::ReadBytes(file) == kept) << "the other program's write is lost";
    EXPECT_EQ(testsupport::SortedNames(work), c.names);
    fs::remove_all(work);
  }
}

// A run killed in the middle (once some files are signed): every file is as it was or fully signed, never half
// written; a new run signs what is left.
TEST_F(SignRun, KilledRunLeavesWholeFiles) {
  std::map<std::string, std::string> originals;
  std::string list;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "f" + std::to_string(i) + ".exe";
    WritePe(Dir() / name, i % 2, 100000);
    originals[name] = testsupport::ReadBytes(Dir() / name);
    list += (list.empty() ? "" : ",") + name;
  }
  auto changed = [&] {
    int n = 0;
    for (const auto& [name, bytes] : originals) n += testsupport::ReadBytes(Dir() / name) != bytes;
    return n;
  };
  for (int after : {1, 5}) {
    SCOPED_TRACE(after);
    std::vector<std::string> argv{testsupport::BinPath("Tarlow").string(), "sign", "/r", "dual", "/f", list};
    pid_t pid = ::fork();
    if (pid == 0) {
      for (const auto& [k, v] : env_.Env()) {
        if (v) ::setenv(k.c_str(), v->c_str(), 1);
        else ::unsetenv(k.c_str());
      }
      if (::chdir(Dir().c_str()) != 0) ::_exit(126);
      std::vector<char*> args;
      for (auto& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 1);
      ::dup2(null, 2);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    // Killed as soon as `after` files are signed, so the run is surely in the middle of one.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (changed() < after && std::chrono::steady_clock::now() < deadline) ::usleep(2000);
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    int whole = 0;
    for (const auto& [name, bytes] : originals) {
      if (testsupport::ReadBytes(Dir() / name) == bytes) continue;
      auto v = Verify(Dir() / name);
      EXPECT_TRUE(v.ok && v.signatures == 2) << name << "\n" << v.text;
      ++whole;
    }
    EXPECT_GE(whole, after);
    EXPECT_LT(whole, 12);
  }
  auto r = Sign("dual", list);
  EXPECT_EQ(r.exit_code, 0) << r.out;
}

// Two runs over overlapping lists at once: every file verifies afterwards.
TEST_F(SignRun, OverlappingRunsAtOnce) {
  std::string first, second;
  for (int i = 0; i < 12; ++i) {
    const std::string name = "g" + std::to_string(i) + ".exe";
    WritePe(Dir() / name, i % 2);
    if (i < 8) first += (first.empty() ? "" : ",") + name;
    if (i >= 4) second += (second.empty() ? "" : ",") + name;
  }
  tarlowtest::Run a, b;
  std::thread ta([&] { a = Sign("dual", first); });
  std::thread tb([&] { b = Sign("append", second); });
  ta.join();
  tb.join();
  EXPECT_EQ(a.exit_code, 0) << a.out;
  EXPECT_EQ(b.exit_code, 0) << b.out;
  for (int i = 0; i < 12; ++i) {
    auto v = Verify(Dir() / ("g" + std::to_string(i) + ".exe"));
    EXPECT_TRUE(v.ok) << i << "\n" << v.text;
  }
}

// SkipSigned x mode x (valid, invalid, unsigned): a file whose signature verifies is skipped by the SHA-1 and
// dual runs, never by an appending one; a broken signature or none is signed.
TEST_F(SignRun, SkipSignedTable) {
  struct Row {
    const char* rule;
    bool skips_valid;
  };
  for (const Row& row : {Row{"sha1-skip", true}, Row{"dual-skip", true}, Row{"append-skip", false}}) {
    SCOPED_TRACE(row.rule);
    WritePe(Dir() / "valid.exe", false, 1000);
    WritePe(Dir() / "invalid.exe", false, 2000);
    WritePe(Dir() / "unsigned.exe", true, 3000);
    ASSERT_EQ(Sign("dual", "valid.exe,invalid.exe").exit_code, 0);
    // A byte of the image itself changes: the signature no longer holds.
    std::string broken = testsupport::ReadBytes(Dir() / "invalid.exe");
    broken[0x300] = static_cast<char>(broken[0x300] ^ 1);
    testsupport::WriteBytes(Dir() / "invalid.exe", broken);
    ASSERT_FALSE(Verify(Dir() / "invalid.exe").ok);
    const std::string valid_before = testsupport::ReadBytes(Dir() / "valid.exe");
    auto r = Sign(row.rule, "valid.exe,invalid.exe,unsigned.exe");
    EXPECT_EQ(r.exit_code, 0) << r.out;
    EXPECT_EQ(r.out, Output((row.skips_valid ? Skip("valid.exe") : Success("valid.exe")) + Success("invalid.exe") +
                            Success("unsigned.exe")));
    EXPECT_EQ(testsupport::ReadBytes(Dir() / "valid.exe") == valid_before, row.skips_valid);
    EXPECT_TRUE(Verify(Dir() / "valid.exe").ok);
    EXPECT_TRUE(Verify(Dir() / "unsigned.exe").ok);
    // Appending keeps the broken outer signature as it is; the other modes replace it.
    EXPECT_EQ(Verify(Dir() / "invalid.exe").ok, row.skips_valid);
    const auto log = LogLines();
    EXPECT_EQ(std::count(log.begin(), log.end(), "valid.exe\t跳过 (签名有效)"), row.skips_valid ? 1 : 0);
    fs::remove_all(env_.LogDir());
  }
}

// Kernel-mode driver signing (/ac): the chain goes through the cross-certificate collection, so the signature
// carries the cross-certificate that the pinned code-verification root issued, and Tarlow verify /kp passes
// it. A collection without it, a forged one (the root's name, another key) or nothing pinned: the line, and
// every file failed and left alone. Without /ac the collection is not searched.
TEST_F(SignRun, KernelDriverChains) {
  const auto& k = Kernel();
  auto pfx = testpki::Pkcs12(k.leaf.key.get(), k.leaf.cert.get(), {}, "pw");
  ASSERT_TRUE(platform_test::ImportPfx(pfx, u"pw", false));
  ASSERT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(k.root.cert.get())));
  ASSERT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(k.code_verification_root.cert.get())));
  const std::string pin = testpki::Sha1Thumbprint(k.code_verification_root.cert.get());
  // A root bearing the same name with a key of its own, and the cross-certificate it would issue.
  testpki::CertSpec named{.common_name = testpki::kCodeVerificationRootName, .organization = "Microsoft Corporation",
                          .country = "US", .is_ca = true};
  testpki::Identity impostor{testpki::GenerateRsa(), nullptr};
  impostor.cert = testpki::Issue(named, impostor.key.get());
  testpki::CertSpec r{.common_name = "Test Public Code Signing Root", .is_ca = true};
  auto forged = testpki::Issue(r, k.root.key.get(), impostor.cert.get(), impostor.key.get());
  auto certdata = [&](const std::string& name, X509* cross) {
    const fs::path d = Dir() / name;
    testsupport::WriteBytes(d / "CAStore" / "ca.pem", testpki::CertPem(k.intermediate.cert.get()));
    fs::create_directories(d / "MSCVStore");
    if (cross) testsupport::WriteBytes(d / "MSCVStore" / "cross.pem", testpki::CertPem(cross));
    return d.string();
  };
  WriteRules({"<Rule Name=\"driver\" Cert=\"" + testpki::Sha1Thumbprint(k.leaf.cert.get()) +
              "\" Desc=\"Driver\" InfoUrl=\"\" Timestamp=\"DigiCert\" FileExts=\"*.sys\" EnumSubDir=\"false\" "
              "Time=\"\"/>"});
  struct Row {
    const char* name;
    std::string certdata;
    std::optional<std::string> pin;
    bool ac;
    bool signs;
  };
  const Row rows[] = {
      {"crossed", certdata("good", k.cross.get()), pin, true, true},
      {"no cross-certificate", certdata("none", nullptr), pin, true, false},
      {"forged cross-certificate", certdata("forged", forged.get()), pin, true, false},
      {"nothing pinned", certdata("good", k.cross.get()), std::nullopt, true, false},
      {"without /ac", certdata("good", k.cross.get()), pin, false, true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    env_.SetEnv("TARLOW_CERTDATA", row.certdata);
    env_.SetEnv("TARLOW_MSCV_ROOT", row.pin);
    WritePe(Dir() / "drv.sys", true);
    WritePe(Dir() / "drv2.sys", false);
    const std::string before = testsupport::ReadBytes(Dir() / "drv.sys");
    auto run = Sign("driver", "drv.sys,drv2.sys", row.ac ? std::vector<std::string>{"/ac"} : std::vector<std::string>{});
    if (!row.signs) {
      EXPECT_EQ(run.exit_code, 2);
      EXPECT_EQ(run.out, kBanner + "This certificate can not be used for driving signature!\r\n");
      EXPECT_TRUE(testsupport::ReadBytes(Dir() / "drv.sys") == before);
      continue;
    }
    EXPECT_EQ(run.exit_code, 0) << run.out;
    auto v = Verify(Dir() / "drv.sys", Dir() / "pki" / "kernel-root.pem");
    EXPECT_TRUE(v.ok) << v.text;
    // The bag: the signer, the intermediate and, with /ac, the cross-certificate (R's name, issued by the
    // code-verification root).
    testsupport::WriteBytes(Dir() / "bag.p7", SignatureOf(Dir() / "drv.sys"));
    auto certs = common::RunProcess({"openssl", "pkcs7", "-inform", "DER", "-in", (Dir() / "bag.p7").string(),
                                     "-print_certs", "-noout"});
    ASSERT_TRUE(certs && certs->exit_code == 0);
    const bool has_cross = certs->out.find("subject=C = CN, O = Test Publisher Ltd, CN = Test Public Code Signing Root\n"
                                           "issuer=C = US, O = Microsoft Corporation, CN = Microsoft Code Verification Root") !=
                           std::string::npos;
    EXPECT_EQ(has_cross, row.ac) << certs->out;
    EXPECT_NE(certs->out.find("CN = Test Public Code Signing CA"), std::string::npos);
    // Tarlow's own verdict under the kernel-mode policy.
    auto kp = env_.Tarlow({"verify", "/r", "driver", "/f", "drv.sys", "/kp"}, Dir().string());
    EXPECT_EQ(kp.out, kBanner + "\r\ndrv.sys\tTest Driver Publisher\t" +
                          (row.ac ? "Signature OK(sha1, Driver cross)" : "Invalid signature(sha1)"));
    EXPECT_EQ(kp.exit_code, row.ac ? 0 : 1);
  }
}

}  // namespace

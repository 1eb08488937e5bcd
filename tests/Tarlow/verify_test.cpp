// Tarlow verify against osslsigncode verify, with the same anchors on both sides (the test root in ROOT and as
// -CAfile): one row per case, the verdicts agree and the report line is exactly the expected one. Then the
// kernel-mode driver policy, the details that come from settings, and a run over many files.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <map>
#include <optional>

#include "common/process.h"
#include "platform/certstore.h"
#include "talvex/formats/utils/pkcs7.h"
#include "platform/sip.h"
#include "tests/Tarlow/signed_fixtures.h"
#include "tests/Tarlow/tarlow_run.h"
#include "tests/platform/fixture.h"
#include "tests/support/openssl_ca.h"

namespace {

using namespace tarlowtest;

const std::string kBadDigest = "The digital signature of the object did not verify(80096010)";
const std::string kUntrustedRoot =
    "A certificate chain processed, but terminated in a root certificate which is not trusted by the trust "
    "provider(800B0109)";
const std::string kRevoked = "A certificate was explicitly revoked by its issuer(800B010C)";
const std::string kNoChain = "A certificate chain could not be built to a trusted root authority(800B010A)";

class TarlowVerify : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { tsa_ = new testtsa::Server(TheSigners().pki.tsa); }
  static void TearDownTestSuite() {
    delete tsa_;
    tsa_ = nullptr;
  }

  TarlowVerify() : root_env_("WINPLAT_ROOT", env_.WinplatRoot().string()) {
    env_.WriteConfig(R"(<Rule Name="All" FileExts="*" EnumSubDir="true"/>)");
    EXPECT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(TheSigners().pki.root.cert.get())));
    WriteText(env_.WinplatRoot() / "crl" / "crls.pem", testsupport::ReadBytes(TheSigners().Crls()));
  }

  fs::path Path(const std::string& name) const { return env_.Dir() / name; }

  // `who` signs a fresh image: SHA-256 by default; `ts` "legacy" or "rfc3161" adds a timestamp.
  fs::path Signed(const std::string& name, const std::string& who = "good", const std::string& hash = "sha256",
                  const std::string& ts = "") {
    static size_t n = 0;
    fs::path in = UnsignedPe(Path("in-" + name + ".exe"), 1200 + (++n) * 8);
    testsign::SignOptions o;
    o.hash = hash;
    if (!ts.empty()) {
      o.ts_url = tsa_->Url();
      o.legacy_ts = ts == "legacy";
    }
    OsslSign(who, in, Path(name), o);
    return Path(name);
  }
  // SHA-1 with a legacy timestamp, carrying a SHA-256 signature by `nested_who` with an RFC 3161 timestamp.
  fs::path Dual(const std::string& name, const std::string& nested_who = "good") {
    fs::path outer = Signed(name + ".sha1", "good", "sha1", "legacy");
    testsign::SignOptions o;
    o.nest = true;
    o.ts_url = tsa_->Url();
    OsslSign(nested_who, outer, Path(name), o);
    return Path(name);
  }

  // The one report line of a run over `file`, and its exit code.
  std::pair<std::string, int> Report(const fs::path& file, std::vector<std::string> flags = {}) const {
    std::vector<std::string> args = {"verify", "/r", "All", "/f", file.string()};
    args.insert(args.end(), flags.begin(), flags.end());
    auto r = env_.Tarlow(args);
    EXPECT_TRUE(r.out.starts_with(kBanner)) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    return {r.out.substr(std::min(r.out.size(), kBanner.size())), r.exit_code};
  }

  TarlowEnv env_;
  testsupport::ScopedEnv root_env_;
  static testtsa::Server* tsa_;
};

testtsa::Server* TarlowVerify::tsa_ = nullptr;

TEST_F(TarlowVerify, AgreesWithOsslsigncode) {
  const std::string leaf = "Test Publisher RSA";
  struct Row {
    std::string name;
    std::function<fs::path()> make;
    bool revocation;  // Tarlow /s, osslsigncode -CRLfile
    std::string signer, status;
  };
  const std::vector<Row> rows = {
      {"unsigned", [&] { return UnsignedPe(Path("plain.exe")); }, false, "-", "-"},
      {"SHA-1, legacy timestamp", [&] { return Signed("sha1-ts.exe", "good", "sha1", "legacy"); }, false, leaf,
       "Signature OK(sha1)"},
      {"SHA-256, no timestamp", [&] { return Signed("sha256.exe"); }, false, leaf, "Signature OK(sha256, No timestamp)"},
      {"SHA-256, RFC 3161 timestamp", [&] { return Signed("sha256-ts.exe", "good", "sha256", "rfc3161"); }, false,
       leaf, "Signature OK(sha256)"},
      {"dual, both timestamped", [&] { return Dual("dual.exe"); }, false, leaf + " & " + leaf, "Signature OK(Dual signed)"},
      {"a flipped byte",
       [&] {
         fs::path p = Signed("flipped.exe");
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1100);
         f.put('\x5a');
         return p;
       },
       false, leaf, "Invalid signature(sha256, " + kBadDigest + ")"},
      {"untrusted root", [&] { return Signed("foreign.exe", "foreign"); }, false, "Foreign Publisher",
       "Invalid signature(sha256, " + kUntrustedRoot + ")"},
      {"revoked, no status check", [&] { return Signed("revoked.exe", "revoked"); }, false, "Revoked Publisher",
       "Signature OK(sha256, No timestamp)"},
      {"revoked, status check", [&] { return Path("revoked.exe"); }, true, "Revoked Publisher",
       "Invalid signature(sha256, " + kRevoked + ")"},
      {"self-signed", [&] { return Signed("self.exe", "self"); }, false, "Self Signed Publisher",
       "Invalid signature(sha256, Test certificate, " + kUntrustedRoot + ")"},
      {"nested signer untrusted", [&] { return Dual("dual-foreign.exe", "foreign"); }, false,
       leaf + " & Foreign Publisher", "Invalid signature(Dual signed, " + kUntrustedRoot + ")"},
      {"nested signature of another file",
       [&] {
         // The nested signature of another image, put under this one's signature: each verifies on its own.
         fs::path a = Signed("graft-a.exe", "good", "sha1");
         fs::path b = Dual("graft-b.exe");
         auto outer = testsign::ExtractSignature(a);
         auto donor = testsign::ExtractSignature(b);
         auto parsed = talvex::utils::ParseSignedData(*donor);
         EXPECT_TRUE(outer && donor && parsed);
         common::asn1::Bytes nested;
         for (const auto& at : *parsed->SignerInfos.front().UnauthenticatedAttributes)
           if (at.Type == talvex::utils::kOidNestedSignature) nested = at.Values.content;
         auto grafted = talvex::utils::Attach(*outer, nested);
         EXPECT_TRUE(grafted);
         EXPECT_TRUE(winplat::PutSubjectSignature(a, winplat::SubjectForm::kPe, *grafted));
         return a;
       },
       false, leaf + " & " + leaf, "Invalid signature(Dual signed, " + kBadDigest + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path file = row.make();
    auto [line, code] = Report(file, row.revocation ? std::vector<std::string>{"/s"} : std::vector<std::string>{});
    EXPECT_EQ(line, "\r\n" + file.string() + "\t" + row.signer + "\t" + row.status);
    const bool ours = row.status.starts_with("Signature OK");
    EXPECT_EQ(code, ours ? 0 : 1);
    EXPECT_EQ(OsslVerifies(file, row.revocation), ours);
  }
}

// `/s` on timestamped files with the issuer's list made by openssl ca after the timestamp: a signer revoked after
// the signing time stays valid, one revoked at or before it is refused with the revocation code; without a
// timestamp, and with a list past its next update, the check is made now as before. Independent check:
// openssl verify -crl_check now with the same list for rows judged now; at the signing time (-attime) with the
// list the authority would have issued then for timestamped rows (openssl takes -attime for the lists too).
TEST_F(TarlowVerify, RevocationAtTheSigningTime) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const auto& pki = TheSigners().pki;
  const auto now = floor<seconds>(system_clock::now());
  const auto signed_at = now - 6h;
  testtsa::Options past;
  past.time = signed_at;
  testtsa::Server tsa(pki.tsa, past);
  testcrl::OpensslCa today(Path("ca-today"), pki.intermediate);
  testcrl::OpensslCa then(Path("ca-then"), pki.intermediate);
  std::map<std::string, testpki::Identity> signers;
  for (const auto& [who, revoked] : std::vector<std::pair<std::string, std::optional<sys_seconds>>>{
           {"listed-before", signed_at - 1h}, {"listed-after", signed_at + 1h}, {"unlisted", std::nullopt}}) {
    testpki::CertSpec spec{"Publisher " + who};
    spec.eku = {"codeSigning"};
    signers[who] = IssueFor(spec, &pki.intermediate);
    TheSigners().Write(who, signers[who], {pki.intermediate.cert.get()});
    if (!revoked) continue;
    ASSERT_TRUE(today.Revoke(signers[who].cert.get(), *revoked));
    if (*revoked <= signed_at) {
      ASSERT_TRUE(then.Revoke(signers[who].cert.get(), *revoked));
    }
  }
  auto current = today.Crl(now - 1min, now + days(7));
  auto lapsed = today.Crl(now - 2h, now - 1h);
  auto at_signing = then.Crl(signed_at, signed_at + days(7));
  ASSERT_TRUE(current && lapsed && at_signing);

  struct Row {
    std::string name, who;
    bool stamped;
    const std::string* list;
    std::string status;
  };
  const std::vector<Row> rows = {
      {"not listed", "unlisted", true, &*current, "Signature OK(sha256)"},
      {"revoked before the signing time", "listed-before", true, &*current,
       "Invalid signature(sha256, " + kRevoked + ")"},
      {"revoked after the signing time", "listed-after", true, &*current, "Signature OK(sha256)"},
      {"revoked, no timestamp", "listed-after", false, &*current, "Invalid signature(sha256, " + kRevoked + ")"},
      {"list past its next update", "unlisted", true, &*lapsed, "Invalid signature(sha256, " + kNoChain + ")"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(env_.WinplatRoot() / "crl");
    WriteText(env_.WinplatRoot() / "crl" / "intermediate.pem", *row.list);
    testsign::SignOptions o;
    if (row.stamped) o.ts_url = tsa.Url();
    const size_t n = static_cast<size_t>(&row - rows.data());
    const fs::path file = Path("revocation-" + std::to_string(n) + ".exe");
    OsslSign(row.who, UnsignedPe(Path("revocation-in.exe"), 1300 + n * 8), file, o);
    auto [line, code] = Report(file, {"/s"});
    EXPECT_EQ(line, "\r\n" + file.string() + "\tPublisher " + row.who + "\t" + row.status);
    EXPECT_EQ(code, row.status.starts_with("Signature OK") ? 0 : 1);

    X509* leaf = signers[row.who].cert.get();
    const bool judged_now = !row.stamped || row.list == &*lapsed;
    const auto oracle = testcrl::OpensslVerify(Path("openssl"), leaf, {pki.intermediate.cert.get()},
                                               pki.root.cert.get(), judged_now ? *row.list : *at_signing,
                                               judged_now ? std::nullopt : std::optional(signed_at));
    EXPECT_EQ(oracle.ok, code == 0) << oracle.said;
  }
}

// An image signed by two parties side by side (a second certificate-table entry, by the ECDSA leaf): its
// signature is the first entry's, judged as osslsigncode judges that entry alone (osslsigncode refuses a
// table of several entries). A broken first signature fails the file whatever the second one is.
TEST_F(TarlowVerify, TwoPartiesReadAsTheFirstEntry) {
  for (bool broken : {false, true}) {
    SCOPED_TRACE(broken ? "first signature broken" : "both sound");
    fs::path p = Signed(broken ? "two-broken.exe" : "two-parties.exe");
    if (broken) {
      std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1100);
      f.put('\x5a');
    }
    auto added = testsign::AddSecondSigner(TheSigners().Folder("good"), p);
    ASSERT_TRUE(added) << added.error().Message();
    auto [line, code] = Report(p);
    EXPECT_EQ(line, "\r\n" + p.string() + "\tTest Publisher RSA\t" +
                        (broken ? "Invalid signature(sha256, " + kBadDigest + ")" : "Signature OK(sha256, No timestamp)"));
    EXPECT_EQ(code, broken ? 1 : 0);
    auto first = testsign::EntryAlone(p, 0);
    ASSERT_TRUE(first) << first.error().Message();
    EXPECT_EQ(OsslVerifies(*first), !broken);
  }
}

TEST_F(TarlowVerify, CatalogMembersAndCatalogs) {
  fs::path member = UnsignedPe(Path("member.exe"), 777);
  fs::path stranger = UnsignedPe(Path("stranger.exe"), 778);
  const auto admin = testsupport::BinPath("winplat-admin").string();
  common::ProcessOptions o;
  o.env = env_.Env();
  auto made = common::RunProcess({admin, "makecat", Path("vendor.cat").string(), member.string()}, o);
  ASSERT_TRUE(made && made->exit_code == 0) << (made ? made->out + made->err : made.error().Message());
  OsslSign("good", Path("vendor.cat"), Path("vendor-signed.cat"));
  auto added = common::RunProcess({admin, "addcat", Path("vendor-signed.cat").string()}, o);
  ASSERT_TRUE(added && added->exit_code == 0) << (added ? added->out + added->err : added.error().Message());
  const fs::path in_db = env_.WinplatRoot() / "catroot" / "vendor-signed.cat";
  ASSERT_TRUE(fs::exists(in_db));

  struct Row {
    fs::path file;
    std::string signer, status;
  } rows[] = {
      {member, "Test Publisher RSA", "Signature OK(sha256, No timestamp, CAT: " + in_db.string() + ")"},
      {stranger, "-", "-"},
      {Path("vendor-signed.cat"), "Test Publisher RSA", "Signature OK(sha256, No timestamp)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.string());
    auto [line, code] = Report(row.file);
    EXPECT_EQ(line, "\r\n" + row.file.string() + "\t" + row.signer + "\t" + row.status);
    EXPECT_EQ(code, row.status == "-" ? 1 : 0);
  }
  EXPECT_TRUE(OsslVerifies(member, false, Path("vendor-signed.cat")));
  EXPECT_FALSE(OsslVerifies(stranger, false, Path("vendor-signed.cat")));
  EXPECT_TRUE(OsslVerifies(Path("vendor-signed.cat")));
}

// A nested signature that does not even decode fails its file with a reason; the files after it are still
// reported, and the report ends without a line end.
TEST_F(TarlowVerify, OneBadFileDoesNotStopTheReport) {
  fs::path bad = Signed("a-bad.exe", "good", "sha1");
  auto sig = testsign::ExtractSignature(bad);
  ASSERT_TRUE(sig);
  const common::asn1::Bytes junk = common::asn1::Integer(7);  // not a signature at all
  auto nested = talvex::utils::Attach(*sig, junk);
  ASSERT_TRUE(nested);
  ASSERT_TRUE(winplat::PutSubjectSignature(bad, winplat::SubjectForm::kPe, *nested));
  fs::path good = Signed("b-good.exe");
  auto r = env_.Tarlow({"verify", "/r", "All", "/f", bad.string() + "," + good.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, kBanner + "\r\n" + bad.string() + "\tTest Publisher RSA\tInvalid signature(sha1, " + kBadDigest +
                       ")\r\n" + good.string() + "\tTest Publisher RSA\tSignature OK(sha256, No timestamp)");
  // osslsigncode 2.9 passes over a nested-signature value it cannot read; here it fails the file.
}

// The file list as the command line gives it, seen in the report (unsigned files: one "-" line each).
TEST_F(TarlowVerify, FileListOnTheCommandLine) {
  env_.WriteConfig(R"(<Rule Name="Exe" FileExts="*.exe" EnumSubDir="true"/>)");
  for (const char* f : {"a.exe", "A.exe", "b.exe", "c.txt", "dir/x.exe"}) WriteText(Path(f), std::string("data ") + f);
  struct Row {
    std::vector<std::string> args;
    std::vector<std::string> listed;
  } rows[] = {
      {{"/f", "a.exe, b.exe;c.txt"}, {"a.exe", "b.exe"}},
      {{"/f", "a.exe", "/f", "b.exe"}, {"a.exe"}},               // a second /f is ignored
      {{"/f", "a.exe ,b.exe"}, {"b.exe"}},                       // "a.exe " names no file
      {{"/f", "a.exe;./a.exe;A.exe"}, {"a.exe", "A.exe"}},       // one file once; letter case makes another
      {{"/f", "dir,dir/x.exe"}, {"dir/x.exe"}},
      {{"/f", "c.txt"}, {}},                                      // the rule's masks drop it
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::PrintToString(row.args));
    std::vector<std::string> args = {"VERIFY", "/r", "Exe"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    auto r = env_.Tarlow(args, env_.Dir().string());
    std::string want = kBanner;
    for (const auto& f : row.listed) want += "\r\n" + f + "\t-\t-";
    if (row.listed.empty()) want += "No signature files!\r\n";
    EXPECT_EQ(r.out, want);
    EXPECT_EQ(r.exit_code, static_cast<int>(row.listed.size()));
  }
}

TEST_F(TarlowVerify, ExitCodeNeverWraps) {
  std::string list;
  for (int i = 0; i < 256; ++i) {
    const fs::path p = Path("many/f" + std::to_string(i) + ".exe");
    WriteText(p, "not signed " + std::to_string(i));
    list += p.string() + ";";
  }
  auto r = env_.Tarlow({"verify", "/r", "All", "/f", Path("many").string()});
  EXPECT_EQ(r.exit_code, 255);
  size_t lines = 0;
  for (size_t at = 0; (at = r.out.find("\t-\t-", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 256u);
}

// The details that settings and the tool's collections give: test CAs, "Lack of CA".
TEST_F(TarlowVerify, SettingsDetails) {
  fs::path file = Signed("details.exe");
  const auto& pki = TheSigners().pki;
  struct Row {
    std::string name;
    std::map<std::string, std::string> env;
    std::string status;
  } rows[] = {
      {"nothing set", {}, "Signature OK(sha256, No timestamp)"},
      {"the intermediate is a test CA", {{"TARLOW_TEST_CA", "00, " + testpki::Sha1Thumbprint(pki.intermediate.cert.get())}},
       "Signature OK(sha256, Test certificate, No timestamp)"},
      {"the root is in the CA collection", {{"TARLOW_CERTDATA", Path("certdata").string()}},
       "Signature OK(sha256, Lack of CA, No timestamp)"},
  };
  WriteText(Path("certdata/CAStore/root.pem"), testpki::CertPem(pki.root.cert.get()));
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    for (const auto& [k, v] : row.env) env_.SetEnv(k, v);
    auto [line, code] = Report(file);
    EXPECT_EQ(line, "\r\n" + file.string() + "\tTest Publisher RSA\t" + row.status);
    for (const auto& [k, v] : row.env) env_.SetEnv(k, std::nullopt);
  }
  // A collection folder with a file that is no certificate stops the run before anything is read.
  WriteText(Path("broken/MSCVStore/bad.pem"), "not a certificate");
  env_.SetEnv("TARLOW_CERTDATA", Path("broken").string());
  auto r = env_.Tarlow({"verify", "/r", "All", "/f", file.string()});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("EInOutError: TARLOW_CERTDATA: ")) << r.err;
}

// Kernel-mode driver policy: the signer's chain must run through a cross-certificate that verifies under the
// pinned code-verification root; a certificate that only carries that root's name in the signature does not
// count, and with nothing pinned nothing passes.
TEST_F(TarlowVerify, KernelModePolicy) {
  const testpki::KernelPki kp = testpki::MakeKernel();
  // The cross-certificate again, signed by another key under the same issuer name: a forgery.
  const testpki::Identity fake_root = IssueFor({testpki::kCodeVerificationRootName}, nullptr);
  testpki::Cert forged(X509_dup(kp.cross.get()), X509_free);
  ASSERT_EQ(X509_set_issuer_name(forged.get(), X509_get_subject_name(kp.code_verification_root.cert.get())), 1);
  ASSERT_GT(X509_sign(forged.get(), fake_root.key.get(), EVP_sha256()), 0);
  ASSERT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(kp.root.cert.get())));
  // The pinned root may come from anywhere: the user's CA store here.
  ASSERT_TRUE(platform_test::AddToSystemStore(u"CA", testpki::CertDer(kp.code_verification_root.cert.get())));
  const std::string pin = testpki::Sha1Thumbprint(kp.code_verification_root.cert.get());
  const auto& leaf = kp.leaf;
  const auto& mid = kp.intermediate;
  const auto& cross = kp.cross;

  auto sign = [&](const std::string& name, std::vector<X509*> bag) {
    TheSigners().Write("driver-" + name, leaf, bag);
    fs::path in = UnsignedPe(Path("in-" + name + ".sys"), 3000 + name.size());
    OsslSign("driver-" + name, in, Path(name + ".sys"));
    return Path(name + ".sys");
  };
  const fs::path crossed = sign("crossed", {mid.cert.get(), cross.get()});
  const fs::path named = sign("named", {mid.cert.get(), forged.get()});
  const fs::path plain = sign("plain", {mid.cert.get()});
  struct Row {
    fs::path file;
    bool kp;
    std::string pin;
    std::string status;
  } rows[] = {
      {crossed, true, pin, "Signature OK(sha256, Driver cross, No timestamp)"},
      {crossed, false, pin, "Signature OK(sha256, Driver cross, No timestamp)"},
      {crossed, true, "", "Invalid signature(sha256)"},  // nothing pinned: fail closed
      {named, true, pin, "Invalid signature(sha256)"},
      {named, false, pin, "Signature OK(sha256, No timestamp)"},
      {plain, true, pin, "Invalid signature(sha256)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.filename().string() + (row.kp ? " /kp" : "") + (row.pin.empty() ? " unpinned" : ""));
    env_.SetEnv("TARLOW_MSCV_ROOT", row.pin.empty() ? std::optional<std::string>() : row.pin);
    auto [line, code] = Report(row.file, row.kp ? std::vector<std::string>{"/kp"} : std::vector<std::string>{});
    EXPECT_EQ(line, "\r\n" + row.file.string() + "\tTest Driver Publisher\t" + row.status);
    EXPECT_EQ(code, row.status.starts_with("Signature OK") ? 0 : 1);
  }
}

}  // namespace

// The trust check against osslsigncode verify on the same files: one row per case, our code and verdict
// beside osslsigncode's exit status. Fixtures: a test PKI with leaves that break one rule each, PE images
// signed by osslsigncode (timestamps from its built-in authority), catalogs made here and signed by it.
#include <chrono>
#include <fstream>
#include <map>
#include <optional>

#include "common/asn1/asn1.h"
#include "common/catalog/members.h"
#include "common/hex.h"
#include "common/pe/pe.h"
#include "common/process.h"
#include "platform/binding.h"
#include "platform/chain.h"
#include "platform/trust.h"
#include "tests/platform/fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/openssl_ca.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"

namespace {

using namespace winplat;
namespace fs = std::filesystem;

// Replaces whatever the file held, in binary mode so the bytes land as given. The stream closes on
// return, so a process started afterwards reads the whole file.
void WriteText(const fs::path& p, const std::string& s) {
  std::ofstream f(p, std::ios::binary);
  f << s;
}

// Signing identities written as PEM files under one folder.
struct Signers {
  testsupport::TempDir dir;
  fs::path Pem(const std::string& n) const { return dir.path() / (n + ".pem"); }
  fs::path Key(const std::string& n) const { return dir.path() / (n + ".key"); }

  // The signer's own certificate comes first in the PEM file and `chain` follows in the given
  // order. An empty `chain` leaves the leaf alone, so its issuer is not carried into the
  // signature. Writing the same name again replaces both files.
  void Write(const std::string& name, const testpki::Identity& id, const std::vector<X509*>& chain = {}) {
    std::string pem = testpki::CertPem(id.cert.get());
    for (X509* c : chain) pem += testpki::CertPem(c);
    WriteText(Pem(name), pem);
    WriteText(Key(name), testpki::KeyPem(id.key.get()));
  }
};

// The identities are costly to generate, so they are made once for the suite and shared through
// static pointers, while trusted roots and signed files are set up per test. A test may add
// identities to `s_` (the revocation test does) and should pick names not used here.
class TrustTest : public platform_test::RootTest {
 protected:
  static void SetUpTestSuite() {
    const auto& pki = platform_test::Pki();
    s_ = new Signers;
    // Gives every certificate a fresh key and signs it with the issuer's key. `spec` is taken by
    // value, so changing the caller's spec later does not touch what was already issued.
    auto issue = [&](testpki::CertSpec spec, const testpki::Identity& issuer) {
      testpki::Identity id;
      id.key = testpki::GenerateRsa();
      id.cert = testpki::Issue(spec, id.key.get(), issuer.cert.get(), issuer.key.get());
      return id;
    };
    // The base for the other leaves. Each variant is a copy with its own name and one changed
    // property, so a refused signature can be traced to that property alone.
    testpki::CertSpec leaf{"Agreement Leaf"};
    leaf.eku = {"codeSigning"};
    testpki::CertSpec expired = leaf;
    expired.common_name = "Expired Leaf";
    // The offsets are in seconds and give a lifetime from 1095 to 730 days ago. The tests stamp
    // about 912 days ago, near its middle; changing either end must keep that moment inside.
    expired.not_before_offset = -3L * 365 * 86400;
    expired.not_after_offset = -2L * 365 * 86400;
    testpki::CertSpec server = leaf;
    server.common_name = "Server Leaf";
    server.eku = {"serverAuth"};
    testpki::CertSpec other_root{"Other Root"};
    other_root.is_ca = true;
    testpki::Identity other;
    other.key = testpki::GenerateRsa();
    // This root goes neither into the ROOT store in SetUp nor into roots.pem, so both verifiers
    // distrust what it issued.
    other.cert = testpki::Issue(other_root, other.key.get());
    testpki::CertSpec tsa{"Agreement TSA"};
    tsa.eku = {"timeStamping"};
    // RFC 3161 wants the time stamping usage of an authority's certificate marked critical. The
    // start four years back matters as well: the oldest stamp is two and a half years old and the
    // authority must already be valid then.
    tsa.eku_critical = true;
    tsa.not_before_offset = -4L * 365 * 86400;

    X509* mid = pki.intermediate.cert.get();
    s_->Write("good", issue(leaf, pki.intermediate), {mid});
    s_->Write("expired", issue(expired, pki.intermediate), {mid});
    s_->Write("server", issue(server, pki.intermediate), {mid});
    // "foreign" and "orphan" have the same issuer and differ in what the signature carries. With
    // the root included the chain is complete but ends in an unknown root (CERT_E_UNTRUSTEDROOT);
    // without it the issuer cannot be found (CERT_E_CHAINING).
    s_->Write("foreign", issue(leaf, other), {other.cert.get()});
    s_->Write("orphan", issue(leaf, other));
    // The authority must be valid when it stamps (the expired leaf's lifetime), so its root is too.
    testpki::CertSpec old_root{"Old Root"};
    old_root.is_ca = true;
    old_root.not_before_offset = -5L * 365 * 86400;
    testpki::Identity oroot;
    oroot.key = testpki::GenerateRsa();
    oroot.cert = testpki::Issue(old_root, oroot.key.get());
    testpki::CertSpec old_mid{"Old Intermediate"};
    old_mid.is_ca = true;
    old_mid.not_before_offset = -5L * 365 * 86400;
    testpki::Identity omid = issue(old_mid, oroot);
    // Reuses the expired lifetime under the intermediate that is five years old, so the issuers
    // above this leaf were valid at the stamp time too. The "expired" identity was issued before
    // this rename and keeps its name.
    expired.common_name = "Expired Stamped Leaf";
    s_old_ = new OldHierarchy{oroot, omid, issue(expired, omid)};
    s_->Write("expired-stamped", s_old_->expired_leaf, {omid.cert.get()});
    // The authority is issued directly by the old root, so the list that covers its certificate is
    // one made by that root. The revocation test builds `tsa_issuer` from it for this reason.
    s_->Write("tsa", issue(tsa, oroot), {});
    // Holds the same two roots that SetUp adds to the ROOT store. The two sets must stay equal, or
    // the verifiers would disagree because of their anchors and not because of the rule under
    // test.
    WriteText(s_->dir.path() / "roots.pem", testpki::CertPem(pki.root.cert.get()) + testpki::CertPem(oroot.cert.get()));
    s_old_root_ = new std::string(testpki::CertDer(oroot.cert.get()));
  }
  static void TearDownTestSuite() {
    delete s_;
    delete s_old_root_;
    delete s_old_;
  }

  // Runs before each test and trusts the signers' root and the timestamp authority's root. Only
  // the store entries are wanted, so the contexts handed back are freed at once.
  void SetUp() override {
    HCERTSTORE root = OpenSystem(u"ROOT");
    ASSERT_NE(root, nullptr);
    CertFreeCertificateContext(Add(root, testpki::CertDer(platform_test::Pki().root.cert.get())));
    CertFreeCertificateContext(Add(root, *s_old_root_));
    CertCloseStore(root, 0);
  }

  // The name does not influence the image, only `extra` does. Tests that need two files with
  // different digests therefore pass different values, such as 777 and 778.
  fs::path Unsigned(const std::string& name, size_t extra = 2000) {
    auto pe = testpe::MakePe(true, extra);
    fs::path p = Dir().path() / name;
    testsupport::WriteBytes(p, std::string(pe.begin(), pe.end()));
    return p;
  }

  // osslsigncode sign with one identity; `stamp_time` > 0 adds a timestamp of the built-in authority.
  fs::path Signed(const std::string& who, long stamp_time = 0, const fs::path& input = {}) {
    fs::path in = input.empty() ? Unsigned("in-" + who + ".exe") : input;
    static int n = 0;
    // The counter keeps outputs apart when one identity signs several times in a test, as "good"
    // does. The extension follows the input, so a signed catalog stays a .cat file.
    fs::path out = Dir().path() / (who + "-" + std::to_string(++n) + "-signed" + in.extension().string());
    std::vector<std::string> argv = {"osslsigncode", "sign", "-certs", s_->Pem(who).string(), "-key",
                                     s_->Key(who).string(), "-h", "sha256"};
    if (stamp_time) {
      argv.insert(argv.end(), {"-TSA-certs", s_->Pem("tsa").string(), "-TSA-key", s_->Key("tsa").string(),
                               "-TSA-time", std::to_string(stamp_time)});
    }
    argv.insert(argv.end(), {"-in", in.string(), "-out", out.string()});
    auto r = common::RunProcess(argv, testsign::LocalOnly());
    // The ASSERT macros need a void function, so a failed signing is recorded here and the path is
    // returned regardless. Read this message first when later checks on the same file fail too.
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->out + r->err : r.error().Message());
    return out;
  }

  // osslsigncode's verdict: exit status 0.
  static bool OsslAccepts(const fs::path& file, const fs::path& catalog = {}) {
    // One roots file serves both for the signer's chain and for the timestamp's chain, as the ROOT
    // store does on our side.
    std::vector<std::string> argv = {"osslsigncode", "verify", "-CAfile", (s_->dir.path() / "roots.pem").string(),
                                     "-TSA-CAfile", (s_->dir.path() / "roots.pem").string()};
    if (!catalog.empty()) argv.insert(argv.end(), {"-catalog", catalog.string()});
    argv.insert(argv.end(), {"-in", file.string()});
    auto r = common::RunProcess(argv, testsign::LocalOnly());
    EXPECT_TRUE(r.has_value());
    // A process that could not be run counts as a refusal, and the expectation above fails the
    // test as well, so it cannot pass for agreement on a bad file.
    return r && r->exit_code == 0;
  }

  // A catalog listing `members` (PE images by their Authenticode SHA-1 digest), signed by osslsigncode.
  fs::path SignedCatalog(const std::vector<fs::path>& members) {
    std::vector<common::catalog::MemberEntry> entries;
    for (const auto& m : members) {
      auto d = CatalogSubjectDigest(m, EVP_sha1());
      EXPECT_TRUE(d.has_value());
      auto ind = common::pe::PeIndirectData(EVP_sha1(), common::asn1::View(*d));
      EXPECT_TRUE(ind.has_value());
      common::catalog::MemberEntry e;
      // The digest is used twice: as the entry's identifier, which callers pass in hex as the
      // member tag, and inside the indirect data, which the file's own digest is compared with.
      e.identifier = *d;
      e.indirect_data = *ind;
      entries.push_back(e);
    }
    std::string id(16, '\x42');
    auto cat = common::catalog::BuildEntries(entries, common::asn1::View(id),
                                             std::chrono::time_point_cast<std::chrono::seconds>(std::chrono::system_clock::now()));
    EXPECT_TRUE(cat.has_value());
    // The unsigned list has a fixed name, so a second call in one test overwrites it. The signed
    // copy that is returned has its own numbered name and is not affected.
    fs::path p = Dir().path() / "members.cat";
    testsupport::WriteBytes(p, *cat);
    return Signed("good", 0, p);
  }

  static Signers* s_;
  static std::string* s_old_root_;
  // The timestamp authority's root, and a leaf that expired under it long ago.
  struct OldHierarchy {
    testpki::Identity root, intermediate, expired_leaf;
  };
  static OldHierarchy* s_old_;
};

Signers* TrustTest::s_ = nullptr;
std::string* TrustTest::s_old_root_ = nullptr;
TrustTest::OldHierarchy* TrustTest::s_old_ = nullptr;

TEST_F(TrustTest, AgreesWithOsslsigncode) {
  const long now = static_cast<long>(std::time(nullptr));
  // Multiplying before dividing keeps the half year: 157680000 / 2 = 78840000 seconds, or 912.5
  // days, which lies between the 1095 and 730 days of the expired leaf's lifetime.
  const long two_and_half_years_ago = now - 5L * 365 * 86400 / 2;
  struct Row {
    std::string name;
    // Files are made inside the loop, not while the table is built, so a signing failure is
    // reported under its row's trace.
    std::function<fs::path()> make;
    DWORD code;
  };
  const std::vector<Row> rows = {
      {"good signature", [&] { return Signed("good"); }, 0},
      {"good signature with timestamp", [&] { return Signed("good", now - 60); }, 0},
      {"one flipped byte",
       [&] {
         fs::path p = Signed("good");
         // Opening with both in and out keeps the existing contents; out alone would truncate the
         // file. The row expects a digest mismatch, so the offset must stay within the bytes the
         // Authenticode digest covers, outside the checksum field, the certificate table entry and
         // the signature. The stream closes when the lambda returns, before the file is verified.
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(1500);
         f.put('\x5a');
         return p;
       },
       TRUST_E_BAD_DIGEST},
      {"untrusted root", [&] { return Signed("foreign"); }, CERT_E_UNTRUSTEDROOT},
      {"issuer nowhere", [&] { return Signed("orphan"); }, CERT_E_CHAINING},
      {"expired signer", [&] { return Signed("expired"); }, CERT_E_EXPIRED},
      {"expired signer, timestamped in its lifetime", [&] { return Signed("expired-stamped", two_and_half_years_ago); }, 0},
      {"leaf without code signing", [&] { return Signed("server"); }, CERT_E_WRONG_USAGE},
      {"unsigned", [&] { return Unsigned("plain.exe"); }, TRUST_E_NOSIGNATURE},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path file = row.make();
    const DWORD ours = VerifyFileTrust(file);
    EXPECT_EQ(ours, row.code) << std::hex << ours;
    // osslsigncode gives only accept or refuse, so the exact code is checked against the table and
    // the agreement is on yes or no.
    EXPECT_EQ(OsslAccepts(file), ours == 0);
  }
}

// Revocation with a timestamp: the signer's certificate is judged at the signing time, its issuer's list as it
// stands today (made by openssl ca after the timestamp); a revocation dated after the signing time does not
// count. Independent checks by openssl verify -crl_check: rows judged now (no timestamp, or a list past its next
// update) against it now with the same list; timestamped rows against it at the signing time (-attime) with the
// list the authority would have issued then, holding the revocations it had made by that time. (openssl applies
// -attime to the lists too, so to it today's list is "not yet valid" at the signing time.) Beside that, openssl
// now with today's list names every revoked signer, so a "valid" here is the date rule, not a list unread.
TEST_F(TrustTest, RevocationAtTheSigningTime) {
  using namespace std::chrono;
  using namespace std::chrono_literals;
  const auto& pki = platform_test::Pki();
  // Whole seconds, because certificates, lists and stamps carry no finer time and one row depends
  // on a difference of a single second.
  const auto now = floor<seconds>(system_clock::now());
  // Six hours leave room between the stamp and now for everything that must happen after signing:
  // the revocation one second later, and the lapsed list that ran from two hours ago to one hour
  // ago.
  const auto signed_at = now - 6h;
  // The expired leaf's lifetime was three to two years ago.
  const auto long_ago = now - days(365 * 5 / 2);
  // Two authorities with the same issuer key but separate folders, so each keeps its own record of
  // revocations. `today` knows them all, `then` only those made up to the signing time.
  testcrl::OpensslCa today(Dir().path() / "ca-today", pki.intermediate);
  testcrl::OpensslCa then(Dir().path() / "ca-then", pki.intermediate);
  std::map<std::string, testpki::Identity> signers;
  for (const auto& [who, revoked] : std::vector<std::pair<std::string, std::optional<sys_seconds>>>{
           {"not-listed", std::nullopt},
           {"revoked-before", signed_at - 1h},
           {"revoked-at", signed_at},
           {"revoked-after", signed_at + 1s}}) {
    testpki::CertSpec spec{"Revocation " + who};
    spec.eku = {"codeSigning"};
    testpki::Identity& id = signers[who];
    id.key = testpki::GenerateRsa();
    id.cert = testpki::Issue(spec, id.key.get(), pki.intermediate.cert.get(), pki.intermediate.key.get());
    s_->Write(who, id, {pki.intermediate.cert.get()});
    if (!revoked) continue;
    ASSERT_TRUE(today.Revoke(id.cert.get(), *revoked));
    // The boundary is inclusive: a revocation dated exactly at the signing time belongs in the
    // earlier list, matching the "revoked-at" row that expects CERT_E_REVOKED. The one dated a
    // second later stays out.
    if (*revoked <= signed_at) {
      ASSERT_TRUE(then.Revoke(id.cert.get(), *revoked));
    }
  }
  signers["expired-stamped"] = s_old_->expired_leaf;
  testcrl::OpensslCa old_today(Dir().path() / "ca-old-today", s_old_->intermediate);
  testcrl::OpensslCa old_then(Dir().path() / "ca-old-then", s_old_->intermediate);
  // Thirty days after the stamp, so about 882 days ago. `old_then` gets no revocation, because at
  // the signing time there was none to list.
  ASSERT_TRUE(old_today.Revoke(s_old_->expired_leaf.cert.get(), long_ago + days(30)));
  auto current = today.Crl(now - 1min, now + days(7));
  auto lapsed = today.Crl(now - 2h, now - 1h);  // issued after the timestamp too
  auto at_signing = then.Crl(signed_at, signed_at + days(7));
  auto old_current = old_today.Crl(now - 1min, now + days(7));
  auto old_at_signing = old_then.Crl(long_ago, long_ago + days(7));
  testcrl::OpensslCa tsa_issuer(Dir().path() / "ca-tsa", s_old_->root);
  auto tsa_list = tsa_issuer.Crl(now - 1min, now + days(7));
  ASSERT_TRUE(current && lapsed && at_signing && old_current && old_at_signing && tsa_list);

  struct Row {
    std::string name, who;
    std::optional<sys_seconds> stamp;
    // Points into the lists made above, which must outlive the rows. The address also tells the
    // lists apart: the lapsed one is recognised below by comparing pointers.
    const std::string* list;
    bool tsa_issuer_lists;
    DWORD code;
  };
  const std::vector<Row> rows = {
      {"not listed", "not-listed", signed_at, &*current, false, 0},
      {"revoked an hour before the signing time", "revoked-before", signed_at, &*current, false, CERT_E_REVOKED},
      {"revoked at the signing time", "revoked-at", signed_at, &*current, false, CERT_E_REVOKED},
      {"revoked a second after the signing time", "revoked-after", signed_at, &*current, false, 0},
      {"revoked after it, the authority's issuer lists too", "revoked-after", signed_at, &*current, true, 0},
      {"expired now, revoked after its timestamp", "expired-stamped", long_ago, &*old_current, false, 0},
      {"revoked, no timestamp", "revoked-after", std::nullopt, &*current, false, CERT_E_REVOKED},
      {"not listed, no timestamp", "not-listed", std::nullopt, &*current, false, 0},
      {"list past its next update", "not-listed", signed_at, &*lapsed, false, CERT_E_CHAINING},
      {"list past its next update, no timestamp", "not-listed", std::nullopt, &*lapsed, false, CERT_E_CHAINING},
  };
  const fs::path crl = Root() / "crl";
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Emptied for each row, since a list left from the previous one could decide this row's
    // verdict.
    fs::remove_all(crl);
    fs::create_directories(crl);
    WriteText(crl / "issuer.pem", *row.list);
    if (row.tsa_issuer_lists) WriteText(crl / "tsa-issuer.pem", *tsa_list);
    fs::path file = Signed(row.who, row.stamp ? static_cast<long>(row.stamp->time_since_epoch().count()) : 0);
    const DWORD ours = VerifyFileTrust(file, {.revocation = true});
    EXPECT_EQ(ours, row.code) << std::hex << ours;
    EXPECT_EQ(VerifyFileTrust(file), 0u);  // nothing else in the way

    const bool old = row.who == "expired-stamped";
    X509* leaf = signers[row.who].cert.get();
    X509* issuer = old ? s_old_->intermediate.cert.get() : pki.intermediate.cert.get();
    X509* root = old ? s_old_->root.cert.get() : pki.root.cert.get();
    const auto scratch = Dir().path() / "openssl";
    // A stamped row with the lapsed list is judged now as well. That list was issued four hours
    // after the stamp, so at the signing time openssl would reject it as not yet valid instead of
    // as expired.
    const bool judged_now = !row.stamp || row.list == &*lapsed;
    const auto oracle = judged_now ? testcrl::OpensslVerify(scratch, leaf, {issuer}, root, *row.list)
                                   : testcrl::OpensslVerify(scratch, leaf, {issuer}, root,
                                                            old ? *old_at_signing : *at_signing, row.stamp);
    EXPECT_EQ(oracle.ok, ours == 0) << oracle.said;
    // `current` comes from the other intermediate and says nothing about the old leaf, so that row
    // is left out. The message is searched instead of testing `ok`, because a refusal for another
    // reason would not show that the list was read.
    if (!old) {
      const auto listed = testcrl::OpensslVerify(scratch, leaf, {issuer}, root, *current);
      EXPECT_EQ(listed.said.find("certificate revoked") != std::string::npos, row.who != "not-listed") << listed.said;
    }
  }

  // The chain engine itself, asked for the leaf's revocation at a given time (none: now).
  ASSERT_TRUE(platform_test::AddToSystemStore(u"CA", testpki::CertDer(pki.intermediate.cert.get())));
  // The last row left the lapsed list here, so the folder is filled again before the chain engine
  // is asked.
  fs::remove_all(crl);
  fs::create_directories(crl);
  WriteText(crl / "issuer.pem", *current);
  // FILETIME counts 100 ns units from 1601, and 11644473600 seconds lie between that and the Unix
  // epoch: Unix time 0 becomes 116444736000000000. The low 32 bits go into the first member and
  // the high 32 bits into the second.
  const uint64_t ticks = static_cast<uint64_t>(signed_at.time_since_epoch().count() + 11644473600LL) * 10000000ULL;
  const FILETIME at{static_cast<DWORD>(ticks & 0xFFFFFFFF), static_cast<DWORD>(ticks >> 32)};
  // "revoked-after" appears twice with opposite answers, so the time argument alone makes the
  // difference.
  struct ChainRow {
    std::string who;
    const FILETIME* time;
    bool revoked;
  } chain_rows[] = {
      {"revoked-before", &at, true}, {"revoked-after", &at, false}, {"not-listed", &at, false},
      {"revoked-after", nullptr, true},
  };
  for (const auto& row : chain_rows) {
    SCOPED_TRACE(row.who + (row.time ? " at the signing time" : " now"));
    const std::string der = testpki::CertDer(signers[row.who].cert.get());
    PCCERT_CONTEXT cert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                       static_cast<DWORD>(der.size()));
    ASSERT_NE(cert, nullptr);
    CERT_CHAIN_PARA para{};
    para.cbSize = sizeof para;
    PCCERT_CHAIN_CONTEXT chain = nullptr;
    // A revoked certificate does not make this call fail; the verdict is in TrustStatus. No extra
    // store is passed, so the intermediate has to come from the CA system store filled above. The
    // flag limits revocation to the leaf, so no list from the root is needed.
    ASSERT_TRUE(CertGetCertificateChain(nullptr, cert, row.time, nullptr, &para, CERT_CHAIN_REVOCATION_CHECK_END_CERT,
                                        nullptr, &chain));
    // Compared as a whole value, so an additional status such as an unknown revocation state or a
    // partial chain fails the row.
    EXPECT_EQ(chain->TrustStatus.dwErrorStatus, row.revoked ? CERT_TRUST_IS_REVOKED : CERT_TRUST_NO_ERROR)
        << std::hex << chain->TrustStatus.dwErrorStatus;
    CertFreeCertificateChain(chain);
    CertFreeCertificateContext(cert);
  }
}

TEST_F(TrustTest, CatalogSignedMemberAgrees) {
  fs::path member = Unsigned("member.exe", 777);
  fs::path other = Unsigned("other.exe", 778);
  fs::path cat = SignedCatalog({member});
  auto tag = CatalogSubjectDigest(member, EVP_sha1());
  ASSERT_TRUE(tag.has_value());
  const std::string hex = common::HexLower(*tag);
  // The last row gives the second image the first one's tag. The tag names an existing entry, but
  // the file's digest differs from it, so the code is TRUST_E_BAD_DIGEST and not
  // TRUST_E_NOSIGNATURE.
  struct Row {
    fs::path file;
    std::string tag;
    DWORD code;
  } rows[] = {
      {member, hex, 0},
      {member, "", 0},
      {other, "", TRUST_E_NOSIGNATURE},
      {other, hex, TRUST_E_BAD_DIGEST},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.file.string() + " tag " + row.tag);
    const DWORD ours = VerifyCatalogMemberTrust(cat, row.file, row.tag);
    EXPECT_EQ(ours, row.code) << std::hex << ours;
    // osslsigncode is given no tag, so its answer depends on the file and the catalog alone.
    EXPECT_EQ(OsslAccepts(row.file, cat), ours == 0);
  }
  // Without the catalog the member carries no signature of its own.
  EXPECT_EQ(VerifyFileTrust(member), TRUST_E_NOSIGNATURE);
}

// The catalog database: the hash of a file finds the catalog that lists it, through the handle calls.
TEST_F(TrustTest, CatalogDatabaseFindsTheListingCatalog) {
  fs::path member = Unsigned("listed.exe", 901);
  fs::path stranger = Unsigned("stranger.exe", 902);
  fs::path cat = SignedCatalog({member});
  HCATADMIN admin = nullptr;
  ASSERT_TRUE(CryptCATAdminAcquireContext(&admin, nullptr, 0));
  std::u16string wcat = Wide(cat.string());
  HCATINFO added = CryptCATAdminAddCatalog(admin, wcat.c_str(), u"vendor.cat", 0);
  ASSERT_NE(added, nullptr) << std::hex << GetLastError();
  EXPECT_TRUE(CryptCATAdminReleaseCatalogContext(admin, added, 0));
  // A catalog name with a path in it must be refused, or the copy could land outside the database
  // folder.
  EXPECT_FALSE(CryptCATAdminAddCatalog(admin, wcat.c_str(), u"../escape.cat", 0));

  for (const auto& [file, listed] : {std::pair{member, true}, std::pair{stranger, false}}) {
    std::u16string w = Wide(file.string());
    HANDLE h = CreateFileW(w.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DWORD size = 0;
    // Without a buffer the call reports only the size needed. The check for 20 bytes, the length
    // of SHA-1, protects the fixed array that the second call fills.
    ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle(h, &size, nullptr, 0));
    ASSERT_EQ(size, 20u);
    BYTE hash[20];
    ASSERT_TRUE(CryptCATAdminCalcHashFromFileHandle(h, &size, hash, 0));
    EXPECT_TRUE(CloseHandle(h));
    EXPECT_FALSE(CloseHandle(h));  // a closed handle is refused, never reused
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
    HCATINFO info = CryptCATAdminEnumCatalogFromHash(admin, hash, size, 0, nullptr);
    EXPECT_EQ(info != nullptr, listed);
    // The stranger gets no catalog handle, so there is nothing to query or release for it.
    if (!info) continue;
    CATALOG_INFO ci{};
    ci.cbStruct = sizeof ci;
    ASSERT_TRUE(CryptCATCatalogInfoFromContext(info, &ci, 0));
    // Only the file name is compared, since the folder is chosen by the database.
    EXPECT_EQ(fs::path(Narrow(ci.wszCatalogFile)).filename(), "vendor.cat");
    EXPECT_TRUE(CryptCATAdminReleaseCatalogContext(admin, info, 0));
  }
  EXPECT_TRUE(CryptCATAdminReleaseContext(admin, 0));
}

TEST_F(TrustTest, QueryObjectFindsEmbeddedSignaturesOnly) {
  fs::path signed_pe = Signed("good");
  fs::path plain = Unsigned("q.exe");
  fs::path cat = SignedCatalog({plain});
  fs::path text = Dir().path() / "notes.txt";
  WriteText(text, "text");
  // A signed catalog is its own signed message: its package gives it as the file's signature.
  for (const auto& [file, embedded] : {std::pair{signed_pe, true}, std::pair{plain, false}, std::pair{cat, true},
                                       std::pair{text, false}}) {
    SCOPED_TRACE(file.string());
    std::u16string w = Wide(file.string());
    DWORD content = 0;
    HCERTSTORE store = nullptr;
    HCRYPTMSG msg = nullptr;
    BOOL ok = CryptQueryObject(CERT_QUERY_OBJECT_FILE, w.c_str(), CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED,
                               CERT_QUERY_FORMAT_FLAG_BINARY, 0, nullptr, &content, nullptr, &store, &msg, nullptr);
    EXPECT_EQ(ok != 0, embedded);
    // A failed query hands out no store or message, so the cleanup below is for matches only.
    if (!ok) {
      EXPECT_EQ(GetLastError(), CRYPT_E_NO_MATCH);
      continue;
    }
    EXPECT_EQ(content, CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED);
    // Both matching files are signed as "good" without a timestamp, so no certificates of the
    // authority are added to the count.
    EXPECT_EQ(Thumbprints(store).size(), 2u);  // the leaf and its intermediate
    CertCloseStore(store, 0);
    CryptMsgClose(msg);
  }
}

TEST_F(TrustTest, WinVerifyTrustStateAndRevocationFlags) {
  fs::path file = Signed("good");
  std::u16string w = Wide(file.string());
  // `wd` points to `fi`, and `fi` points into `w`. All three must live until the CLOSE call, which
  // uses the same structure.
  WINTRUST_FILE_INFO fi{sizeof fi, w.c_str(), nullptr, nullptr};
  WINTRUST_DATA wd{};
  wd.cbStruct = sizeof wd;
  wd.dwUIChoice = WTD_UI_NONE;
  wd.dwUnionChoice = WTD_CHOICE_FILE;
  wd.pFile = &fi;
  wd.dwStateAction = WTD_STATEACTION_VERIFY;
  wd.dwProvFlags = WTD_REVOCATION_CHECK_END_CERT;
  GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
  RecordTrustCalls(true);
  const Dll wintrust("wintrust.dll");
  const Proc verify(wintrust, "WinVerifyTrust");
  // The first call goes through the export looked up by name and the second calls the function
  // directly. Both have to appear in the one record of calls.
  auto r = verify.Call<decltype(WinVerifyTrust)>(nullptr, &action, static_cast<void*>(&wd));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, 0);
  // VERIFY leaves a state handle in the structure. The caller owes a CLOSE with that structure,
  // which releases the state and sets the handle back to null.
  EXPECT_NE(wd.hWVTStateData, nullptr);
  wd.dwStateAction = WTD_STATEACTION_CLOSE;
  EXPECT_EQ(WinVerifyTrust(nullptr, &action, &wd), 0);
  EXPECT_EQ(wd.hWVTStateData, nullptr);
  auto calls = TrustCalls();
  RecordTrustCalls(false);
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].prov_flags, WTD_REVOCATION_CHECK_END_CERT);
  EXPECT_EQ(calls[0].state_action, WTD_STATEACTION_VERIFY);
  EXPECT_EQ(calls[1].state_action, WTD_STATEACTION_CLOSE);
  GUID other = kSubjectPe;
  wd.dwStateAction = WTD_STATEACTION_VERIFY;
  // The structure is valid and only the action GUID is wrong. The result is a signed LONG while
  // the error codes are unsigned with the top bit set, hence the cast before comparing.
  EXPECT_EQ(static_cast<DWORD>(WinVerifyTrust(nullptr, &other, &wd)), TRUST_E_ACTION_UNKNOWN);
}

}  // namespace

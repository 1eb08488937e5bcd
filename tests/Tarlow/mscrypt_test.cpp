// The certificate layer and the signature utilities: thumbprints against openssl, look-ups, issuer chains,
// algorithm names, chain checks, exports read by openssl, deletion, catalog recognition.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <fstream>

#include "Tarlow/Func_u.h"
#include "Tarlow/MSCrypt.h"
#include "Tarlow/Quennet_Util.h"
#include "common/process.h"
#include "platform/chain.h"
#include "tests/Tarlow/signed_fixtures.h"
#include "tests/platform/fixture.h"

namespace {

using namespace tarlow;
using tarlowtest::IssueFor;
using tarlowtest::WriteText;
namespace fs = std::filesystem;

// Fixture for the certificate tests. Each test builds throw-away memory stores from the shared
// test certificates and checks the objects made over them, while system stores such as MY, ROOT
// and CA are filled only by the tests that need them.
class CertLayer : public platform_test::RootTest {
 protected:
  // A reference to the shared signers, not a copy: the raw X509 pointers handed to MemoryStore
  // below belong to it, so tests must not free or change them.
  const testpki::Pki& pki = tarlowtest::TheSigners().pki;

  // A store object over a memory store holding these certificates.
  IStorePtr MemoryStore(const std::vector<X509*>& certs) {
    // Open() without a name comes before the first AddCert. The checks in the loop are non-fatal,
    // and AddCert answers false for a certificate already present, so a list that names one twice
    // fails the test but still returns the store.
    auto s = TStore::Create();
    s->Open();
    for (X509* c : certs) {
      const std::string der = testpki::CertDer(c);
      PCCERT_CONTEXT ctx = winplat::CertCreateCertificateContext(
          winplat::X509_ASN_ENCODING, reinterpret_cast<const winplat::BYTE*>(der.data()), static_cast<DWORD>(der.size()));
      EXPECT_TRUE(s->AddCert(ctx));
      // The caller's context is released right after the add. The store's entry has to live on
      // without it, as the tests read the certificates later.
      winplat::CertFreeCertificateContext(ctx);
    }
    return s;
  }
  static std::string Run(const std::vector<std::string>& argv) {
    // A failed command is recorded as a test failure and the run goes on: the caller then gets
    // whatever was printed, or an empty string if the process could not be run at all.
    auto r = common::RunProcess(argv);
    EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
    return r ? r->out : std::string();
  }
};

TEST_F(CertLayer, ThumbprintsAndPropertiesAgreeWithOpenssl) {
  // The order matters further down: both publisher certificates have the same issuer, and
  // FindByIssuer is expected to give the RSA one.
  auto store = MemoryStore({pki.root.cert.get(), pki.intermediate.cert.get(), pki.leaf_rsa.cert.get(), pki.leaf_ec.cert.get()});
  auto certs = store->GetCertificates();
  ASSERT_EQ(certs->Count(), 4);
  for (const auto& c : certs->GetItems()) {
    SCOPED_TRACE(c->GetName());
    const fs::path pem = Dir().path() / "c.pem";
    WriteText(pem, c->ExportBase64());  // our PEM, read by openssl
    std::string fp = Run({"openssl", "x509", "-in", pem.string(), "-noout", "-fingerprint", "-sha1"});
    // openssl prints a label, '=' and colon-separated bytes, so "...=AB:CD\n" becomes "ABCD".
    // Without a '=' find gives npos, npos + 1 wraps to 0 and the whole text stays, so the
    // comparison fails instead of substr throwing.
    fp = fp.substr(fp.find('=') + 1);
    std::erase(fp, ':');
    std::erase(fp, '\n');
    EXPECT_EQ(c->GetThumbprint(), fp);
    std::string serial = Run({"openssl", "x509", "-in", pem.string(), "-noout", "-serial"});
    serial = serial.substr(serial.find('=') + 1);
    std::erase(serial, '\n');
    // Ours keeps the encoding's sign byte (a 00 before a first byte of 0x80 or more), openssl prints the value.
    auto value = [](std::string hex) {
      // Both sides are brought to whole bytes without leading zero bytes: "123" becomes "0123",
      // and "009876" becomes "9876". The loop stops at two digits, so a serial of zero stays "00".
      if (hex.size() % 2) hex = "0" + hex;
      while (hex.size() > 2 && hex.starts_with("00")) hex.erase(0, 2);
      return UpperCase(hex);
    };
    EXPECT_EQ(value(c->GetSerialNumber()), value(serial));
    // The multiline form puts each name attribute on its own line, padded to a fixed width. The
    // run of blanks in the expected text is that padding and has to stay as it is.
    const std::string cn = Run({"openssl", "x509", "-in", pem.string(), "-noout", "-subject", "-nameopt", "multiline"});
    EXPECT_NE(cn.find("commonName                = " + c->GetName()), std::string::npos) << cn;
    EXPECT_EQ(c->GetNameString(false, "2.5.4.10"), "Test Publisher Ltd");
  }
  {
    // A serial whose first byte has its top bit set is encoded with a leading zero byte, which ours keeps.
    testpki::CertSpec spec{"High Serial"};
    // The first byte, 0x98, has its top bit set, so the encoded integer is 00 98 76 54 32 10:
    // twelve hex digits from GetSerialNumber against ten from openssl.
    spec.serial = 0x9876543210;
    const testpki::Identity high = IssueFor(spec, nullptr, pki.leaf_rsa.key);
    auto one = MemoryStore({high.cert.get()})->GetCertificates()->GetItems()[0];
    const fs::path pem = Dir().path() / "high.pem";
    WriteText(pem, one->ExportBase64());
    EXPECT_EQ(Run({"openssl", "x509", "-in", pem.string(), "-noout", "-serial"}), "serial=9876543210\n");
    EXPECT_EQ(one->GetSerialNumber(), "009876543210");
  }
  EXPECT_EQ(certs->FindBySubject("Test Publisher RSA")->GetIssuer(), "Test Code Signing CA");
  EXPECT_EQ(certs->FindByIssuer("Test Code Signing CA")->GetName(), "Test Publisher RSA");
  EXPECT_EQ(certs->FindBySubject("Test Publisher"), nullptr);  // whole names only
  const std::string thumb = testpki::Sha1Thumbprint(pki.root.cert.get());
  // Thumbprints match in either case, but separators are not stripped: the spaced form built next,
  // "AB CD ", finds nothing.
  EXPECT_EQ(certs->FindByThumbprint(LowerCase(thumb))->GetName(), "Test Root CA");
  std::string spaced;
  for (size_t i = 0; i < thumb.size(); i += 2) spaced += thumb.substr(i, 2) + " ";
  EXPECT_EQ(certs->FindByThumbprint(spaced), nullptr);
  // The store's own look-ups take any part of the name, in any case.
  PCCERT_CONTEXT found = store->FindCertBySubject("publisher ecdsa");
  ASSERT_NE(found, nullptr);
  // A context returned by the store's look-ups belongs to the caller and has to be released before
  // the variable is used again.
  winplat::CertFreeCertificateContext(found);
  found = store->FindCertByIssuer("signing ca");
  ASSERT_NE(found, nullptr);
  // No release follows here: this context goes to the certificate object with false, whereas
  // contexts borrowed through GetContext() are passed with true.
  EXPECT_EQ(TCertificate::Create(found, false)->GetName(), "Test Publisher RSA");
}

TEST_F(CertLayer, IssuerChainsInACollection) {
  testpki::CertSpec a_spec{"Loop A"}, b_spec{"Loop B"};
  a_spec.is_ca = b_spec.is_ca = true;
  testpki::Identity a = IssueFor(a_spec, nullptr);
  testpki::Identity b = IssueFor(b_spec, &a);
  // Reusing a.key is what closes the loop: B was signed by the first A, and its signature also
  // verifies with the key in a2. The first A itself stays out of the collection.
  testpki::Identity a2 = IssueFor(a_spec, &b, a.key);  // A again, issued by B: each issues the other
  // The leaf stands before its issuer and the root before both, so the chains expected below
  // cannot come from the order of insertion.
  auto certs = MemoryStore({pki.root.cert.get(), pki.leaf_rsa.cert.get(), pki.intermediate.cert.get(),
                            b.cert.get(), a2.cert.get()})
                   ->GetCertificates();
  // A null chain becomes an empty list, so this helper cannot tell the two apart. Where null is
  // the expected answer, the test compares with nullptr directly.
  auto names = [](const ICertificateChianPtr& chain) {
    std::vector<std::string> out;
    if (chain)
      for (const auto& c : chain->GetItems()) out.push_back(c->GetName());
    return out;
  };
  // The chain starts at the issuer, not at the certificate asked about, and climbs to the root.
  EXPECT_EQ(names(certs->GetChain(certs->FindBySubject("Test Publisher RSA"))),
            (std::vector<std::string>{"Test Code Signing CA", "Test Root CA"}));
  EXPECT_EQ(certs->GetChain(certs->FindBySubject("Test Root CA")), nullptr);  // its only issuer is itself
  // The certificate asked about need not be a member of the collection. Its temporary store is
  // gone after this statement, so the new object must hold the context on its own.
  auto outside = TCertificate::Create(MemoryStore({pki.leaf_ec.cert.get()})->GetCertificates()->GetItems()[0]->GetContext(), true);
  EXPECT_EQ(names(certs->GetChain(outside)), (std::vector<std::string>{"Test Code Signing CA", "Test Root CA"}));
  // The issuer of this certificate is not in the collection, and the answer is null, not an empty
  // chain.
  EXPECT_EQ(certs->GetChain(TCertificate::Create(MemoryStore({tarlowtest::TheSigners().foreign.cert.get()})
                                                      ->GetCertificates()->GetItems()[0]->GetContext(), true)),
            nullptr);
  // Two authorities issuing each other: each joins once, then the walk ends.
  EXPECT_EQ(names(certs->GetChain(certs->FindBySubject("Loop B"))), (std::vector<std::string>{"Loop A", "Loop B"}));
  EXPECT_EQ(certs->Merge(nullptr), nullptr);
  // The collection holds five certificates. The root is already among them and only the timestamp
  // one is new, so 5 + 1 = 6.
  EXPECT_EQ(certs->Merge(MemoryStore({pki.root.cert.get(), pki.tsa.cert.get()})->GetCertificates())->Count(), 6);
}

TEST_F(CertLayer, AlgorithmsAndKinds) {
  // The expected name is the digest alone for RSA keys and the digest followed by "ECDSA" for EC
  // keys. Only the SHA-1 row counts as not SHA-2.
  struct Row {
    std::string name;
    testpki::Key key;
    const EVP_MD* md;
    std::string algo;
    bool sha2;
  } rows[] = {
      {"rsa-sha1", testpki::GenerateRsa(), EVP_sha1(), "sha1", false},
      {"rsa-sha256", testpki::GenerateRsa(), EVP_sha256(), "sha256", true},
      {"rsa-sha384", testpki::GenerateRsa(), EVP_sha384(), "sha384", true},
      {"rsa-sha512", testpki::GenerateRsa(), EVP_sha512(), "sha512", true},
      {"ec-sha256", testpki::GenerateEc(), EVP_sha256(), "sha256ECDSA", true},
      {"ec-sha384", testpki::GenerateEc(), EVP_sha384(), "sha384ECDSA", true},
      {"ec-sha512", testpki::GenerateEc(), EVP_sha512(), "sha512ECDSA", true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testpki::CertSpec spec{row.name};
    // Each certificate is issued without an issuer, under its own key, so row.md alone decides the
    // digest in its signature algorithm.
    auto cert = testpki::Issue(spec, row.key.get(), nullptr, nullptr, row.md);
    auto c = MemoryStore({cert.get()})->GetCertificates()->GetItems()[0];
    EXPECT_EQ(c->GetSignAlgo(), row.algo);
    EXPECT_EQ(c->IsSha2(), row.sha2);
  }
  auto certs = MemoryStore({pki.root.cert.get(), pki.leaf_rsa.cert.get(), tarlowtest::TheSigners().self_signed.cert.get()})
                   ->GetCertificates();
  auto root = certs->FindBySubject("Test Root CA");
  auto leaf = certs->FindBySubject("Test Publisher RSA");
  auto self = certs->FindBySubject("Self Signed Publisher");
  EXPECT_TRUE(root->IsCA());
  EXPECT_FALSE(leaf->IsCA());
  EXPECT_TRUE(root->IsSelfSigned());
  EXPECT_TRUE(self->IsSelfSigned());
  EXPECT_FALSE(leaf->IsSelfSigned());
  // This is the code-signing usage. A certificate without any usage listed, like the root, gives
  // an empty list.
  EXPECT_EQ(leaf->GetEnhancedKeyUsage(), std::vector<std::string>{"1.3.6.1.5.5.7.3.3"});
  EXPECT_TRUE(root->GetEnhancedKeyUsage().empty());
  // IssuerIn looks for the direct issuer only. The root is its own issuer and finds itself; the
  // leaf's issuer is the intermediate, so a store with just the root, two steps up, gives false.
  EXPECT_TRUE(certs->FindBySubject("Test Root CA")->IssuerIn(MemoryStore({pki.root.cert.get()})));
  EXPECT_FALSE(leaf->IssuerIn(MemoryStore({pki.root.cert.get()})));
  const auto to = leaf->GetValidToDate();
  // Days are cut towards zero: 10 days and 23 hours left give 10, and 36 hours past the end give
  // -1, not -2. The cast is needed because the moment to measure from is a parameter of the
  // class's own method.
  EXPECT_EQ(static_cast<TCertificate&>(*leaf).GetExpirDayAt(to - std::chrono::hours(24 * 10 + 23)), 10);
  EXPECT_EQ(static_cast<TCertificate&>(*leaf).GetExpirDayAt(to + std::chrono::hours(36)), -1);
  EXPECT_LT(leaf->GetValidFromDate(), std::chrono::system_clock::now());
}

TEST_F(CertLayer, ChainChecks) {
  // Trust comes from the system ROOT store; the bag passed to the checks only helps to build the
  // chain.
  ASSERT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(pki.root.cert.get())));
  auto bag = MemoryStore({pki.intermediate.cert.get()});
  auto leaf = MemoryStore({pki.leaf_rsa.cert.get()})->GetCertificates()->GetItems()[0];
  // A value no check should leave behind, so the 0 expected after the first call shows that the
  // call writes the status.
  DWORD status = 99;
  EXPECT_TRUE(leaf->VerifyChain2(bag->GetStore(), status));
  EXPECT_EQ(status, 0u);
  EXPECT_FALSE(leaf->VerifyChain2(nullptr, status));  // the intermediate is nowhere
  // Only this bit is tested, as a broken chain may set others beside it.
  EXPECT_EQ(status & winplat::CERT_TRUST_IS_PARTIAL_CHAIN, winplat::CERT_TRUST_IS_PARTIAL_CHAIN);
  EXPECT_EQ(leaf->VerifyChainAndUsage(bag->GetStore(), {"1.3.6.1.5.5.7.3.3"}), 0u);
  // All the usages asked for must hold. The leaf has code signing (…3.3) but not server
  // authentication (…3.1), so the usage bit is set and nothing else.
  EXPECT_EQ(leaf->VerifyChainAndUsage(bag->GetStore(), {"1.3.6.1.5.5.7.3.3", "1.3.6.1.5.5.7.3.1"}),
            winplat::CERT_TRUST_IS_NOT_VALID_FOR_USAGE);
  const auto& s = tarlowtest::TheSigners();
  auto foreign = MemoryStore({s.foreign.cert.get()})->GetCertificates()->GetItems()[0];
  // With its root in the bag the chain is complete, yet that root is not in ROOT. The exact
  // comparison below shows that the untrusted root is the only complaint.
  EXPECT_FALSE(foreign->VerifyChain2(MemoryStore({s.foreign_root.cert.get()})->GetStore(), status));
  EXPECT_EQ(status, winplat::CERT_TRUST_IS_UNTRUSTED_ROOT);
}

TEST_F(CertLayer, ExportsReadByOpenssl) {
  // The PFX below brings the leaf alone. The intermediate and root are put into CA and ROOT so
  // that the SPC export can find the rest of the chain.
  ASSERT_TRUE(platform_test::AddToSystemStore(u"CA", testpki::CertDer(pki.intermediate.cert.get())));
  ASSERT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(pki.root.cert.get())));
  // The last argument makes the key exportable, which the PFX export further down depends on.
  ASSERT_TRUE(platform_test::ImportPfx(testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {}, "pw"), u"pw", true));
  auto my = TStore::Create();
  my->OpenSystem(winplat::CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  auto certs = my->GetCertificates();
  ASSERT_EQ(certs->Count(), 1);
  auto leaf = certs->GetItems()[0];
  EXPECT_TRUE(leaf->HasPrivateKey());
  const fs::path der = Dir().path() / "leaf.cer", spc = Dir().path() / "leaf.spc", pfx = Dir().path() / "leaf.pfx";
  ASSERT_TRUE(leaf->SaveToDER(der.string()));
  ASSERT_TRUE(leaf->SaveToSPC(spc.string()));
  ASSERT_TRUE(leaf->SaveToPFX(pfx.string(), "export pw"));
  EXPECT_FALSE(leaf->SaveToPFX((Dir().path() / "open.pfx").string(), ""));  // no key without a password
  EXPECT_FALSE(fs::exists(Dir().path() / "open.pfx"));
  EXPECT_NE(Run({"openssl", "x509", "-inform", "DER", "-in", der.string(), "-noout", "-subject"}).find("Test Publisher RSA"),
            std::string::npos);
  // The SPC file is a PKCS #7 bundle, and it must hold the whole chain, not just the leaf.
  const std::string chain = Run({"openssl", "pkcs7", "-inform", "DER", "-in", spc.string(), "-print_certs", "-noout"});
  for (const char* cn : {"Test Publisher RSA", "Test Code Signing CA", "Test Root CA"})
    EXPECT_NE(chain.find(cn), std::string::npos) << chain;
  const std::string key = Run({"openssl", "pkcs12", "-in", pfx.string(), "-passin", "pass:export pw", "-nodes", "-nocerts"});
  EXPECT_NE(key.find("PRIVATE KEY"), std::string::npos);
  EXPECT_EQ(::access(pfx.c_str(), R_OK), 0);
  // Delete removes the certificate from its store and from its collection.
  EXPECT_TRUE(leaf->Delete());
  EXPECT_EQ(certs->Count(), 0);
  // A second store object reads MY afresh, so this checks the deletion in the store itself and not
  // only in the collection already loaded.
  auto again = TStore::Create();
  again->OpenSystem(winplat::CERT_SYSTEM_STORE_CURRENT_USER, "MY");
  EXPECT_EQ(again->GetCertificates()->Count(), 0);
  // The object outlives its certificate, and a second Delete reports false.
  EXPECT_FALSE(leaf->Delete());
}

TEST_F(CertLayer, StoreAddsAndDeletes) {
  auto store = MemoryStore({pki.root.cert.get()});
  auto other = MemoryStore({pki.root.cert.get(), pki.intermediate.cert.get(), pki.tsa.cert.get()});
  PCCERT_CONTEXT root = other->FindCertBySubject("Test Root CA");
  EXPECT_FALSE(store->AddCert(root));  // already there
  // Unlike AddCert, AddCert2 answers a duplicate with the certificate already present. Its
  // hCertStore shows that it is this store's entry and not the one passed in, and both contexts
  // need their own release.
  PCCERT_CONTEXT present = store->AddCert2(root);
  ASSERT_NE(present, nullptr);
  EXPECT_EQ(present->hCertStore, store->GetStore());
  winplat::CertFreeCertificateContext(present);
  winplat::CertFreeCertificateContext(root);
  // Of the three certificates in the other store the root is a duplicate, so two are added and the
  // count becomes 3.
  EXPECT_EQ(store->AddCertFromStore(other->GetStore()), 2);
  EXPECT_EQ(store->GetCertificates()->Count(), 3);
  // The result counts what was removed: the timestamp certificate is present and goes, the EC leaf
  // was never here. The root and the intermediate remain.
  EXPECT_EQ(store->DelCertFromStore(MemoryStore({pki.tsa.cert.get(), pki.leaf_ec.cert.get()})->GetStore()), 1);
  PCCERT_CONTEXT mid = store->FindCertBySubject("Signing CA");
  // DelCert takes the caller's pointer by reference and sets it to null, so the context must not
  // be released again afterwards.
  ASSERT_TRUE(store->DelCert(mid));
  EXPECT_EQ(mid, nullptr);
  EXPECT_EQ(store->GetCertificates()->Count(), 1);
  const fs::path saved = Dir().path() / "saved.p7b";
  store->Save(saved.string());
  auto reread = TStore::Create();
  reread->OpenFile(saved.string());
  EXPECT_EQ(reread->GetCertificates()->GetItems()[0]->GetName(), "Test Root CA");
  auto missing = TStore::Create();
  try {
    missing->OpenFile((Dir().path() / "none.p7b").string());
    ADD_FAILURE() << "opened a missing file";
  } catch (const EStore& e) {
    EXPECT_TRUE(std::string(e.Message()).starts_with("CertOpenStore :" + (Dir().path() / "none.p7b").string() + " Error:"))
        << e.Message();
  }
  // A null context is refused with an exception, so no certificate object exists without one.
  EXPECT_THROW(TCertificate::Create(nullptr, false), ECertificate);
}

TEST(TarlowUtil, Tables) {
  struct Row {
    std::string oid, name;
  } hashes[] = {{"1.3.14.3.2.26", "sha1"},           {"2.16.840.1.101.3.4.2.1", "sha256"},
                {"2.16.840.1.101.3.4.2.3", "sha512"}, {"1.3.14.7.2.2.1", "md2"},
                {"1.2.840.113549.2.5", "1.2.840.113549.2.5"}};
  // An OID that the table does not know comes back unchanged, as in the last row.
  for (const auto& r : hashes) EXPECT_EQ(TQuennetUtil::HashOIDToStr(r.oid), r.name);
  // Row is used again with another meaning: name now holds the digest OID expected for a signature
  // algorithm. For example, SHA-384 with RSA (…1.1.12) gives the OID of SHA-384 (…4.2.2).
  Row digests[] = {{"1.2.840.113549.1.1.4", "1.3.14.3.2.25"},
                   {"1.2.840.113549.1.1.5", "1.3.14.3.2.26"},
                   {"1.2.840.113549.1.1.12", "2.16.840.1.101.3.4.2.2"},
                   {"1.2.840.10045.4.3.3", "2.16.840.1.101.3.4.2.1"}};
  for (const auto& r : digests) EXPECT_EQ(TQuennetUtil::CertHashOIDToMsgSignOID(r.oid), r.name);
}

TEST(TarlowUtil, IsCatFile) {
  const std::string marker("\x2B\x06\x01\x04\x01\x82\x37\x0C\x01\x01", 10);
  // Builds a zero-filled file that starts like a DER SEQUENCE; 0x82 as second byte means that two
  // length bytes follow, 0x83 three. The marker is placed only where it fits, because replace()
  // near the end would lengthen the string and spoil the size under test.
  auto with = [&](size_t size, size_t at, uint8_t second = 0x82) {
    std::string b(size, '\0');
    b[0] = 0x30;
    b[1] = static_cast<char>(second);
    if (at + marker.size() <= size) b.replace(at, marker.size(), marker);
    return b;
  };
  // The marker takes ten bytes. In 301 bytes, one at 290 ends at offset 299 and leaves a byte
  // after it, which is accepted; one at 291 ends on the last byte and is not. The 12-byte file is
  // the same case at its smallest, 2 + 10 = 12. At 1020 the marker covers 1020 to 1029 and so runs
  // over the 1024 limit.
  struct Row {
    std::string name;
    std::string bytes;
    bool cat;
  } rows[] = {
      {"marker at 2", with(300, 2), true},
      {"marker at n - 11", with(301, 290), true},
      {"marker ending on the last byte", with(301, 291), false},
      {"marker past the first 1024 bytes", with(3000, 1020), false},
      {"12 bytes", with(12, 2), false},
      {"length in three bytes (64 KiB or more)", with(300, 2, 0x83), false},
  };
  testsupport::TempDir dir;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    testsupport::WriteBytes(dir.path() / "f", row.bytes);
    // The same file is rewritten for each row, and a new descriptor starts each check at offset 0.
    testsupport::Fd fd(dir.path() / "f");
    EXPECT_EQ(TQuennetUtil::IsCatFile(fd.fd), row.cat);
  }
}

TEST_F(CertLayer, GetSignedBytes) {
  // Logger is a global that GetSignedBytes reports through, so it is set up before the first call,
  // with its folder and prefix given before it is switched on.
  Logger = new TLogger;
  Logger->SetLogDir((Dir().path() / "Log").string());
  Logger->SetFilePrefix("C");
  Logger->SetActive(true);
  const fs::path plain = tarlowtest::UnsignedPe(Dir().path() / "plain.exe");
  EXPECT_EQ(TQuennetUtil::GetSignedBytes(plain.string(), true), "");
  const fs::path signed_pe = Dir().path() / "signed.exe";
  tarlowtest::OsslSign("good", plain, signed_pe);
  auto sig = testsign::ExtractSignature(signed_pe);
  ASSERT_TRUE(sig);
  // The bytes must equal the extracted signature exactly, without padding or header from the
  // certificate table.
  EXPECT_EQ(TQuennetUtil::GetSignedBytes(signed_pe.string(), true), std::string(sig->begin(), sig->end()));
  auto info = TQuennetUtil::GetPKCS7SignerInfo(sig->data(), static_cast<uint32_t>(sig->size()));
  EXPECT_STREQ(info->Info()->HashAlgorithm.pszObjId, "2.16.840.1.101.3.4.2.1");
  EXPECT_EQ(info->Info()->SignerId.dwIdChoice, winplat::CERT_ID_ISSUER_SERIAL_NUMBER);
  // Input that is no PKCS #7 message raises an exception instead of giving an empty result.
  EXPECT_THROW(TQuennetUtil::GetPKCS7SignerInfo("\x30\x03\x02\x01\x01", 5), EOSError);
  // The file name has to be taken while the logger still exists. The global is then set to null so
  // that later tests do not reach a deleted object.
  const std::string log = Logger->GetCurrFileName();
  Logger->SetActive(false);
  delete Logger;
  Logger = nullptr;
  const std::string lines = testsupport::ReadBytes(log);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 1) << lines;  // the unsigned image's, only
  EXPECT_NE(lines.find("] GetSignedBytes Error: "), std::string::npos) << lines;
}

}  // namespace

/*
 * Checks the certificate store functions of a Windows-style crypto API against certificates from a
 * shared test PKI, using OpenSSL as the independent reference for encodings, digests and serial
 * numbers. Most store tests open a system store, add DER certificates, and then read the state
 * back through enumeration, search or property calls, often via a second handle, so the result
 * must come from shared storage and not from one handle's memory. System stores live as
 * directories under Root(), which some tests inspect or damage directly. Contexts are reference
 * counted, so the order of free, delete and close calls matters throughout. The last group needs
 * no store and compares certificates with their issuers.
 */
#include <sys/stat.h>

#include <cstring>

#include "common/process.h"
#include "platform/errors.h"
#include "platform/root.h"
#include "tests/platform/fixture.h"

namespace {

using namespace winplat;
using platform_test::Pki;
using platform_test::RootTest;

class StoreTest : public RootTest {};

TEST_F(StoreTest, SystemStoreKeepsInsertionOrderAcrossHandlesAndNameCase) {
  const auto& pki = Pki();
  // Leaf, root, intermediate follows the chain in neither direction, so a listing sorted by
  // issuance would not match the expected order.
  std::vector<X509*> certs = {pki.leaf_rsa.cert.get(), pki.root.cert.get(), pki.intermediate.cert.get()};
  HCERTSTORE a = OpenSystem(u"My");
  ASSERT_NE(a, nullptr);
  std::vector<std::string> expected;
  for (X509* c : certs) {
    PCCERT_CONTEXT added = Add(a, testpki::CertDer(c));
    ASSERT_NE(added, nullptr) << std::hex << GetLastError();
    // Freeing the returned context drops only this reference; the stored certificate stays, as the
    // later listing shows.
    CertFreeCertificateContext(added);
    expected.push_back(testpki::Sha1Thumbprint(c));
  }
  // Handle a is still open here, so both handles must resolve "My" and "MY" to one store.
  HCERTSTORE b = OpenSystem(u"MY");
  EXPECT_EQ(Thumbprints(b), expected);
  // Replacing keeps the place in the order.
  PCCERT_CONTEXT again = Add(b, testpki::CertDer(certs[0]), CERT_STORE_ADD_REPLACE_EXISTING);
  ASSERT_NE(again, nullptr);
  CertFreeCertificateContext(again);
  // Listing through a, which was opened before b did the replacement, shows that the older handle
  // sees the new state with the order unchanged.
  EXPECT_EQ(Thumbprints(a), expected);
  CertCloseStore(a, 0);
  CertCloseStore(b, 0);

  struct stat st {};
  ASSERT_EQ(::stat(Root().c_str(), &st), 0);
  // The mask removes the file type bits, leaving the permissions: full access for the owner, none
  // for group or others.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The first open used "My", yet the directory is looked up as "MY", so store names are folded to
  // upper case on disk.
  ASSERT_EQ(::stat((Root() / "stores" / "MY").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StoreTest, AddDispositions) {
  const auto& pki = Pki();
  std::string der = testpki::CertDer(pki.leaf_rsa.cert.get());
  HCERTSTORE s = OpenSystem(u"CA");
  PCCERT_CONTEXT first = Add(s, der);
  ASSERT_NE(first, nullptr);
  // The blob length is in bytes: three char16_t units of two bytes give 6, which leaves out the
  // terminating null.
  CRYPT_DATA_BLOB name{6, reinterpret_cast<BYTE*>(const_cast<char16_t*>(u"old"))};
  ASSERT_TRUE(CertSetCertificateContextProperty(first, CERT_FRIENDLY_NAME_PROP_ID, 0, &name));
  CertFreeCertificateContext(first);

  struct Case {
    DWORD disposition;
    bool ok;
    DWORD error;
    bool keeps_name;
  };
  // The rows share one store and run in order. Plain replacement must stay last because it drops
  // the friendly name, and a row after it expecting the name to be kept would fail.
  std::vector<Case> cases = {
      {CERT_STORE_ADD_NEW, false, CRYPT_E_EXISTS, true},
      {CERT_STORE_ADD_USE_EXISTING, true, 0, true},
      {CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES, true, 0, true},
      {CERT_STORE_ADD_REPLACE_EXISTING, true, 0, false},
  };
  for (const auto& c : cases) {
    PCCERT_CONTEXT out = Add(s, der, c.disposition);
    EXPECT_EQ(out != nullptr, c.ok) << c.disposition;
    if (!c.ok) {
      EXPECT_EQ(GetLastError(), c.error);
    }
    // In the CERT_STORE_ADD_NEW row out is null, so this call relies on null being accepted.
    CertFreeCertificateContext(out);
    // The property is read from a freshly enumerated context rather than from out, so what counts
    // is the state the store kept. With one certificate present, the first result is the right
    // one.
    PCCERT_CONTEXT found = CertEnumCertificatesInStore(s, nullptr);
    ASSERT_NE(found, nullptr);
    DWORD size = 0;
    // A null buffer asks for the size alone, so a nonzero return means that the property exists.
    EXPECT_EQ(CertGetCertificateContextProperty(found, CERT_FRIENDLY_NAME_PROP_ID, nullptr, &size) != 0,
              c.keeps_name)
        << c.disposition;
    CertFreeCertificateContext(found);
  }
  EXPECT_EQ(Thumbprints(s).size(), 1u);
  CertCloseStore(s, 0);
}

TEST_F(StoreTest, FindTypes) {
  const auto& pki = Pki();
  HCERTSTORE s = OpenSystem(u"MY");
  // Insertion order decides the order of search results: RSA goes in before ECDSA, and the rows
  // with two matches expect them that way.
  for (X509* c : {pki.root.cert.get(), pki.intermediate.cert.get(), pki.leaf_rsa.cert.get(), pki.leaf_ec.cert.get()})
    CertFreeCertificateContext(Add(s, testpki::CertDer(c)));

  std::string leaf_der = testpki::CertDer(pki.leaf_rsa.cert.get());
  // This context is built from the encoding and belongs to no store. It supplies search keys, so
  // matches must come from comparing contents, not pointers.
  PCCERT_CONTEXT leaf = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(leaf_der.data()),
                                                     static_cast<DWORD>(leaf_der.size()));
  ASSERT_NE(leaf, nullptr);
  unsigned char sha1[20];
  unsigned int n = 0;
  X509_digest(pki.leaf_rsa.cert.get(), EVP_sha1(), sha1, &n);
  CRYPT_HASH_BLOB hash{20, sha1};
  // Copying the blob copies its pointer, not the name bytes, so leaf must stay alive until the
  // search loop has finished.
  CERT_NAME_BLOB issuer = leaf->pCertInfo->Issuer;
  CERT_NAME_BLOB subject = leaf->pCertInfo->Subject;
  std::u16string word = u"code SIGNING ca";  // issuer of both leaves, other letter case
  std::u16string nothing = u"no such name";

  struct Case {
    const char* what;
    DWORD type;
    const void* para;
    std::vector<std::string> expect;  // common names in order
  };
  std::vector<Case> cases = {
      {"sha1", CERT_FIND_SHA1_HASH, &hash, {"Test Publisher RSA"}},
      {"issuer str", CERT_FIND_ISSUER_STR_W, word.c_str(), {"Test Publisher RSA", "Test Publisher ECDSA"}},
      {"subject str", CERT_FIND_SUBJECT_STR_W, u"publisher ecdsa", {"Test Publisher ECDSA"}},
      {"issuer blob", CERT_FIND_ISSUER_NAME, &issuer, {"Test Publisher RSA", "Test Publisher ECDSA"}},
      {"subject blob", CERT_FIND_SUBJECT_NAME, &subject, {"Test Publisher RSA"}},
      {"subject cert", CERT_FIND_SUBJECT_CERT, leaf->pCertInfo, {"Test Publisher RSA"}},
      {"public key", CERT_FIND_PUBLIC_KEY, &leaf->pCertInfo->SubjectPublicKeyInfo, {"Test Publisher RSA"}},
      {"existing", CERT_FIND_EXISTING, leaf, {"Test Publisher RSA"}},
      {"no match", CERT_FIND_ISSUER_STR_W, nothing.c_str(), {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> got;
    PCCERT_CONTEXT f = nullptr;
    // Passing f back in continues after the previous match and also releases it. The loop body
    // must therefore not free f, and nothing is left to free once the result is null.
    while ((f = CertFindCertificateInStore(s, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, c.type, c.para, f))) {
      char16_t buf[256];
      CertGetNameStringW(f, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 256);
      got.push_back(Narrow(buf));
    }
    // Running out of matches is reported like finding none: null with CRYPT_E_NOT_FOUND, even
    // after earlier hits.
    EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND) << c.what;
    EXPECT_EQ(got, c.expect) << c.what;
  }
  CertFreeCertificateContext(leaf);
  CertCloseStore(s, 0);
}

TEST_F(StoreTest, DeleteAndPropertiesAreSeenByOtherHandles) {
  const auto& pki = Pki();
  HCERTSTORE a = OpenSystem(u"MY");
  PCCERT_CONTEXT c = Add(a, testpki::CertDer(pki.leaf_rsa.cert.get()));
  ASSERT_NE(c, nullptr);
  std::u16string container = u"box", provider = MS_ENHANCED_PROV_W;
  CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), PROV_RSA_FULL, 0, 0, nullptr, AT_SIGNATURE};
  // The property is set on a context, but the second handle must find it later, so setting it has
  // to write through to the store.
  ASSERT_TRUE(CertSetCertificateContextProperty(c, CERT_KEY_PROV_INFO_PROP_ID, 0, &info));
  CertFreeCertificateContext(c);

  HCERTSTORE b = OpenSystem(u"MY");
  PCCERT_CONTEXT seen = CertEnumCertificatesInStore(b, nullptr);
  ASSERT_NE(seen, nullptr);
  DWORD size = 0;
  ASSERT_TRUE(CertGetCertificateContextProperty(seen, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
  std::vector<BYTE> buf(size);
  // One byte too few must fail with ERROR_MORE_DATA. A separate variable is used because the call
  // may write to its size argument, and size is needed intact for the next read.
  DWORD small = size - 1;
  EXPECT_FALSE(CertGetCertificateContextProperty(seen, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &small));
  EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
  ASSERT_TRUE(CertGetCertificateContextProperty(seen, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size));
  // got is a view over buf, so buf must outlive every use of it.
  auto* got = reinterpret_cast<CRYPT_KEY_PROV_INFO*>(buf.data());
  EXPECT_EQ(Narrow(got->pwszContainerName), "box");
  EXPECT_EQ(Narrow(got->pwszProvName), "Microsoft Enhanced Cryptographic Provider v1.0");
  EXPECT_EQ(got->dwProvType, PROV_RSA_FULL);
  EXPECT_EQ(got->dwKeySpec, AT_SIGNATURE);

  // Deleting releases the context passed to it, so seen is not freed or used afterwards. The
  // duplicate holds a second reference that survives the deletion.
  PCCERT_CONTEXT dup = CertDuplicateCertificateContext(seen);
  ASSERT_TRUE(CertDeleteCertificateFromStore(seen));
  // The deleted certificate's other reference stays usable; the store no longer has it.
  EXPECT_GT(dup->cbCertEncoded, 0u);
  CertFreeCertificateContext(dup);
  EXPECT_TRUE(Thumbprints(a).empty());
  CertCloseStore(a, 0);
  CertCloseStore(b, 0);
}

TEST_F(StoreTest, ContextsOutliveTheirStore) {
  const auto& pki = Pki();
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, nullptr);
  ASSERT_NE(s, nullptr);
  CertFreeCertificateContext(Add(s, testpki::CertDer(pki.root.cert.get())));
  PCCERT_CONTEXT c = CertEnumCertificatesInStore(s, nullptr);
  // Closing with flag 0 does not force contexts to be released, so c keeps the certificate data
  // alive after its store is gone.
  ASSERT_TRUE(CertCloseStore(s, 0));
  EXPECT_EQ(Der(c), testpki::CertDer(pki.root.cert.get()));
  // The high half is nonzero for real dates: the low 32 bits count 100 ns steps and wrap after
  // about 429 seconds from 1601. A zero would mean that the date was never decoded.
  EXPECT_EQ(c->pCertInfo->NotBefore.dwHighDateTime != 0, true);
  CertFreeCertificateContext(c);
}

TEST_F(StoreTest, Pkcs7BagRoundTripReadByOpenssl) {
  const auto& pki = Pki();
  HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (X509* c : {pki.leaf_rsa.cert.get(), pki.intermediate.cert.get()})
    CertFreeCertificateContext(Add(mem, testpki::CertDer(c)));
  std::u16string file = Wide((Dir().path() / "bag.p7b").string());
  ASSERT_TRUE(CertSaveStore(mem, 0, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_FILENAME_W, file.data(), 0));
  // An outside parser reads the saved bag, so an error shared by the saving and loading code
  // cannot hide here.
  auto r = common::RunProcess({"openssl", "pkcs7", "-inform", "DER", "-in", Narrow(file), "-print_certs", "-noout"});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->exit_code, 0) << r->err;
  EXPECT_NE(r->out.find("Test Publisher RSA"), std::string::npos);
  EXPECT_NE(r->out.find("Test Code Signing CA"), std::string::npos);

  // And read back as a PKCS#7 store.
  std::string bag = testsupport::ReadBytes(Narrow(file));
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bag.size()), reinterpret_cast<BYTE*>(bag.data())};
  // The store is opened over bytes in memory, so bag is kept alive until after p7 is closed.
  HCERTSTORE p7 = CertOpenStore(CERT_STORE_PROV_PKCS7, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, &blob);
  ASSERT_NE(p7, nullptr);
  EXPECT_EQ(Thumbprints(p7).size(), 2u);
  CertCloseStore(p7, 0);
  CertCloseStore(mem, 0);

  std::string junk = "not a bag";
  CRYPT_DATA_BLOB bad{static_cast<DWORD>(junk.size()), reinterpret_cast<BYTE*>(junk.data())};
  EXPECT_EQ(CertOpenStore(CERT_STORE_PROV_PKCS7, 0, 0, 0, &bad), nullptr);
}

TEST_F(StoreTest, BadInputIsRefused) {
  // Store names become directory names under "stores", so a name that steps to the parent
  // directory has to be refused.
  EXPECT_EQ(OpenSystem(u"../escape"), nullptr);
  EXPECT_EQ(GetLastError(), E_INVALIDARG);
  EXPECT_EQ(OpenSystem(u""), nullptr);
  // 0x30 is the DER SEQUENCE tag and, read as a length, 48. The outer sequence fits within 100
  // bytes, but the one inside it claims 48 bytes where 46 remain, so parsing has to fail.
  std::string junk(100, '\x30');
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(junk.data()), 100), nullptr);
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, nullptr, 0), nullptr);
  // Trailing bytes after a certificate are not a certificate.
  std::string der = testpki::CertDer(Pki().root.cert.get()) + "x";
  EXPECT_EQ(CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                         static_cast<DWORD>(der.size())),
            nullptr);
  // A damaged property record hides its certificate instead of breaking the store.
  HCERTSTORE s = OpenSystem(u"MY");
  CertFreeCertificateContext(Add(s, testpki::CertDer(Pki().root.cert.get())));
  CertFreeCertificateContext(Add(s, testpki::CertDer(Pki().leaf_rsa.cert.get())));
  // Each of these certificates has a JSON record named by its thumbprint. Overwriting root's while
  // s is open also shows that listing reads the disk again, and that it goes on past the damaged
  // first entry to the leaf.
  testsupport::WriteBytes(Root() / "stores" / "MY" / (testpki::Sha1Thumbprint(Pki().root.cert.get()) + ".json"),
                          "{broken");
  EXPECT_EQ(Thumbprints(s), std::vector<std::string>{testpki::Sha1Thumbprint(Pki().leaf_rsa.cert.get())});
  CertCloseStore(s, 0);
}

TEST_F(StoreTest, NamesAndIntegerBlobs) {
  const auto& pki = Pki();
  std::string der = testpki::CertDer(pki.leaf_rsa.cert.get());
  PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                  static_cast<DWORD>(der.size()));
  ASSERT_NE(c, nullptr);
  // With no buffer the call returns the needed length in characters, terminator included: 18 for
  // "Test Publisher RSA" plus 1 gives 19.
  DWORD n = CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, nullptr, 0);
  std::u16string name(n, u'\0');
  EXPECT_EQ(CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, name.data(), n), n);
  // name was sized with the terminator, so the expected string needs an explicit trailing null to
  // compare equal.
  EXPECT_EQ(name, std::u16string(u"Test Publisher RSA") + u'\0');
  char16_t buf[200];
  CertGetNameStringW(c, CERT_NAME_SIMPLE_DISPLAY_TYPE, CERT_NAME_ISSUER_FLAG, nullptr, buf, 200);
  EXPECT_EQ(Narrow(buf), "Test Code Signing CA");
  CertGetNameStringW(c, CERT_NAME_ATTR_TYPE, 0, "2.5.4.10", buf, 200);
  EXPECT_EQ(Narrow(buf), "Test Publisher Ltd");
  CertNameToStrW(X509_ASN_ENCODING, &c->pCertInfo->Subject, CERT_X500_NAME_STR, buf, 200);
  EXPECT_EQ(Narrow(buf), "C=CN, O=Test Publisher Ltd, CN=Test Publisher RSA");
  // Serial numbers: little-endian, as the library keeps them; compared without sign-extension bytes.
  ASN1_INTEGER* serial = X509_get_serialNumber(pki.leaf_rsa.cert.get());
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  // BN_num_bytes gives the minimal magnitude length, so be has no leading zero byte even where DER
  // adds one to keep the number positive.
  std::string be(static_cast<size_t>(BN_num_bytes(bn)), '\0');
  BN_bn2bin(bn, reinterpret_cast<unsigned char*>(be.data()));
  BN_free(bn);
  std::string le(be.rbegin(), be.rend());
  CRYPT_INTEGER_BLOB mine{static_cast<DWORD>(le.size()), reinterpret_cast<BYTE*>(le.data())};
  EXPECT_TRUE(CertCompareIntegerBlob(&mine, &c->pCertInfo->SerialNumber));
  // In little-endian order the last byte is the most significant. A final 00 after 7F and a final
  // FF after 80 merely repeat the sign, so each pair is equal, while 7F and 80 alone differ.
  BYTE a[] = {0x7F, 0x00}, b[] = {0x7F}, m[] = {0x80, 0xFF}, m2[] = {0x80};
  CRYPT_INTEGER_BLOB ba{2, a}, bb{1, b}, bm{2, m}, bm2{1, m2};
  EXPECT_TRUE(CertCompareIntegerBlob(&ba, &bb));
  EXPECT_TRUE(CertCompareIntegerBlob(&bm, &bm2));
  EXPECT_FALSE(CertCompareIntegerBlob(&bb, &bm2));
  CertFreeCertificateContext(c);
}

}  // namespace

namespace {

using namespace winplat;
using platform_test::Pki;

// der is destroyed on return, so this depends on the new context keeping its own copy of the
// encoding. The caller frees the result.
PCCERT_CONTEXT Ctx(X509* x) {
  std::string der = testpki::CertDer(x);
  return CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                      static_cast<DWORD>(der.size()));
}

TEST(CertChecks, SubjectAgainstIssuer) {
  const auto& pki = Pki();
  PCCERT_CONTEXT leaf = Ctx(pki.leaf_rsa.cert.get());
  PCCERT_CONTEXT inter = Ctx(pki.intermediate.cert.get());
  PCCERT_CONTEXT root = Ctx(pki.root.cert.get());
  auto expired_key = testpki::GenerateEc();
  // Both offsets are negative, so the validity period is already over. Signing with the
  // intermediate's key keeps the signature good, leaving time as the one check that fails.
  auto expired = testpki::Issue({.common_name = "Old", .not_before_offset = -200, .not_after_offset = -100},
                                expired_key.get(), pki.intermediate.cert.get(), pki.intermediate.key.get());
  PCCERT_CONTEXT old = Ctx(expired.get());
  struct Case {
    PCCERT_CONTEXT subject, issuer;
    DWORD in, out;
  };
  // Going in, flags name the checks to run; coming out, those that failed. Root did not sign the
  // leaf, so the signature bit stays. Root signed itself, so that bit clears, but with no
  // revocation list the revocation bit stays and CERT_STORE_NO_CRL_FLAG is added.
  std::vector<Case> cases = {
      {leaf, inter, CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG, 0},
      {leaf, root, CERT_STORE_SIGNATURE_FLAG, CERT_STORE_SIGNATURE_FLAG},
      {old, inter, CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG, CERT_STORE_TIME_VALIDITY_FLAG},
      {root, root, CERT_STORE_SIGNATURE_FLAG | CERT_STORE_REVOCATION_FLAG,
       CERT_STORE_REVOCATION_FLAG | CERT_STORE_NO_CRL_FLAG},
  };
  for (const auto& c : cases) {
    DWORD flags = c.in;
    // A failed check still returns true; the verdict is in flags, which is why each row works on a
    // copy.
    ASSERT_TRUE(CertVerifySubjectCertificateContext(c.subject, c.issuer, &flags));
    EXPECT_EQ(flags, c.out) << c.in;
  }
  DWORD bad = 0x100;
  // An unsupported bit makes the call itself fail, unlike a check that does not pass.
  EXPECT_FALSE(CertVerifySubjectCertificateContext(leaf, inter, &bad));

  DWORD size = 0;
  ASSERT_TRUE(CertGetEnhancedKeyUsage(leaf, 0, nullptr, &size));
  std::vector<BYTE> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  ASSERT_TRUE(CertGetEnhancedKeyUsage(leaf, 0, usage, &size));
  ASSERT_EQ(usage->cUsageIdentifier, 1u);
  EXPECT_STREQ(usage->rgpszUsageIdentifier[0], "1.3.6.1.5.5.7.3.3");
  // size was overwritten by the previous call, so it is set back to the full capacity before buf
  // is reused.
  size = static_cast<DWORD>(buf.size());
  ASSERT_TRUE(CertGetEnhancedKeyUsage(root, 0, usage, &size));
  EXPECT_EQ(usage->cUsageIdentifier, 0u);
  // Success with zero identifiers is ambiguous, and the last error settles it: CRYPT_E_NOT_FOUND
  // means that the certificate has no usage restriction, not that it allows no use.
  EXPECT_EQ(GetLastError(), CRYPT_E_NOT_FOUND);
  for (auto c : {leaf, inter, root, old}) CertFreeCertificateContext(c);
}

}  // namespace

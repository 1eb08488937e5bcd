// What the trust check leaves open for its caller and what the message functions read: provider data (signer,
// chain, countersigners of both kinds) whatever the verdict, nested signatures judged by index, the signer
// information of a message and its signer certificate, basic constraints and the self-signed test.
#include <gtest/gtest.h>

#include <fstream>

#include "platform/chain.h"
#include "platform/message.h"
#include "platform/trust.h"
#include "tests/platform/fixture.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tsa.h"

namespace {

using namespace winplat;
namespace fs = std::filesystem;

// Signs generated PE images under two key sets and checks what WinVerifyTrust and the CryptMsg
// functions report about the results. The suite set-up prepares the key folders and one timestamp
// server shared by the tests; Sign turns these into a signed file, and Verify turns a file and a
// signature index into a plain Seen record compared against table rows. The message test bypasses
// WinVerifyTrust and decodes the extracted signature itself. The last test needs no signed file:
// it feeds hand-written DER and bare certificates to the decoder and the self-signed check.
class Provider : public platform_test::RootTest {
 protected:
  // Runs once for the suite, because RSA keys and the server are shared. Each folder under dir_ is
  // a key set that Sign picks by name. The "lonely" root is never added to the ROOT store, so its
  // chain can be built completely and still end in CERT_E_UNTRUSTEDROOT.
  static void SetUpTestSuite() {
    const auto& pki = platform_test::Pki();
    tsa_ = new testtsa::Server(pki.tsa);
    dir_ = new testsupport::TempDir;
    pki.WriteTo(dir_->path() / "good");
    testpki::CertSpec other{"Lonely Root"};
    other.is_ca = true;
    auto root_key = testpki::GenerateRsa();
    auto root = testpki::Issue(other, root_key.get());
    testpki::CertSpec leaf{"Lonely Publisher"};
    leaf.eku = {"codeSigning"};
    auto key = testpki::GenerateRsa();
    auto cert = testpki::Issue(leaf, key.get(), root.get(), root_key.get());
    fs::create_directories(dir_->path() / "lonely");
    // The leaf comes first and its root second. The stream is a temporary, so it is flushed and
    // closed at the end of the statement, before a signing reads the file.
    std::ofstream(dir_->path() / "lonely" / "chain.pem") << testpki::CertPem(cert.get()) << testpki::CertPem(root.get());
    std::ofstream(dir_->path() / "lonely" / "leaf.key") << testpki::KeyPem(key.get());
  }
  static void TearDownTestSuite() {
    delete tsa_;
    delete dir_;
  }
  // Only the root of the "good" set becomes trusted; the verdicts for "lonely" depend on nothing
  // else being added here.
  void SetUp() override {
    ASSERT_TRUE(platform_test::AddToSystemStore(u"ROOT", testpki::CertDer(platform_test::Pki().root.cert.get())));
  }

  // With no input, a new image is made and gets a primary signature. With an input that is already
  // signed, the new signature is nested in it and the old one stays primary. An empty ts means no
  // timestamp, "legacy" the older protocol, and other text RFC 3161. Keys come from the suite's
  // folder, output goes to the test's own.
  fs::path Sign(const std::string& who, const std::string& name, const std::string& hash, const std::string& ts,
                const fs::path& input = {}) {
    fs::path in = input;
    if (in.empty()) {
      // The size argument follows the length of the name: "flipped.exe" has 11 characters and
      // gives 911.
      auto pe = testpe::MakePe(true, 900 + name.size());
      in = Dir().path() / ("in-" + name);
      testsupport::WriteBytes(in, std::string(pe.begin(), pe.end()));
    }
    testsign::SignOptions o;
    o.hash = hash;
    o.nest = !input.empty();
    if (!ts.empty()) {
      o.ts_url = tsa_->Url();
      o.legacy_ts = ts == "legacy";
    }
    auto s = testsign::Sign(dir_->path() / who, in, Dir().path() / name, o);
    // A failed signing is recorded but does not stop the test, since a fatal assertion cannot be
    // used in a function that returns a value; the path is returned either way.
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().Message());
    return Dir().path() / name;
  }

  // One verdict with its provider data read through the helpers: code, signer chain names, countersigner
  // names, nested count.
  struct Seen {
    LONG code = 0;
    std::vector<std::string> chain;
    std::vector<std::string> counters;
    bool trusted_root = false;
    DWORD secondary = 0;
  };
  // Index 0 judges the primary signature, 1 and up the nested ones. The state opened by the verify
  // call must be closed with the same structure, so everything needed is copied into Seen before
  // that.
  Seen Verify(const fs::path& file, DWORD index = 0) {
    std::u16string w = Wide(file.string());
    WINTRUST_FILE_INFO fi{sizeof fi, w.c_str(), nullptr, nullptr};
    // The nested count is requested for every index, but a specific signature only for a nonzero
    // one. The structure is also an output: cSecondarySigs is read back from it after the call.
    WINTRUST_SIGNATURE_SETTINGS ss{sizeof ss, index, WSS_GET_SECONDARY_SIG_COUNT | (index ? WSS_VERIFY_SPECIFIC : 0u), 0, 0, nullptr};
    WINTRUST_DATA wd{};
    wd.cbStruct = sizeof wd;
    wd.dwUIChoice = WTD_UI_NONE;
    wd.dwUnionChoice = WTD_CHOICE_FILE;
    wd.pFile = &fi;
    wd.dwStateAction = WTD_STATEACTION_VERIFY;
    wd.pSignatureSettings = &ss;
    GUID action = WINTRUST_ACTION_GENERIC_VERIFY_V2;
    Seen s;
    s.code = WinVerifyTrust(nullptr, &action, &wd);
    s.secondary = ss.cSecondarySigs;
    CRYPT_PROVIDER_DATA* data = WTHelperProvDataFromStateData(wd.hWVTStateData);
    EXPECT_NE(data, nullptr);
    if (data) {
      EXPECT_EQ(static_cast<LONG>(data->dwFinalError), s.code);
    }
    auto name = [](const CRYPT_PROVIDER_CERT* c) {
      WCHAR buf[256];
      DWORD n = CertGetNameStringW(c->pCert, CERT_NAME_SIMPLE_DISPLAY_TYPE, 0, nullptr, buf, 256);
      // The returned length counts the terminating null: "Test Publisher RSA" has 18 characters,
      // gives n = 19, and the view takes 18. A zero result becomes an empty name.
      return Narrow(std::u16string_view(buf, n ? n - 1 : 0));
    };
    // Null when there is no signature at the index; the loop below tests for that, so the chain
    // stays empty and trusted_root stays false.
    CRYPT_PROVIDER_SGNR* signer = WTHelperGetProvSignerFromChain(data, 0, FALSE, 0);
    for (DWORD i = 0; signer && WTHelperGetProvCertFromChain(signer, i); ++i) {
      s.chain.push_back(name(WTHelperGetProvCertFromChain(signer, i)));
      // Overwritten on each step, so what remains is the flag of the last certificate: for a chain
      // of three, the one at i = 2, the root.
      s.trusted_root = WTHelperGetProvCertFromChain(signer, i)->fTrustedRoot;
    }
    // TRUE selects countersigners of signer 0, with k counting them until the helper returns null.
    // Legacy and RFC 3161 timestamps are both read this way.
    for (DWORD k = 0; CRYPT_PROVIDER_SGNR* c = WTHelperGetProvSignerFromChain(data, 0, TRUE, k); ++k)
      s.counters.push_back(c->csCertChain ? name(WTHelperGetProvCertFromChain(c, 0)) : "");
    // A nested signature is no second signer of the same data; it is reached by verifying its own
    // index.
    EXPECT_EQ(WTHelperGetProvSignerFromChain(data, 1, FALSE, 0), nullptr);
    // Closing releases the provider data, so no pointer taken from it may be used afterwards. The
    // check after it expects the handle to lead to no data any more.
    wd.dwStateAction = WTD_STATEACTION_CLOSE;
    WinVerifyTrust(nullptr, &action, &wd);
    EXPECT_EQ(WTHelperProvDataFromStateData(wd.hWVTStateData), nullptr);
    return s;
  }

  static testtsa::Server* tsa_;
  static testsupport::TempDir* dir_;
};

testtsa::Server* Provider::tsa_ = nullptr;
testsupport::TempDir* Provider::dir_ = nullptr;

TEST_F(Provider, FilledWhateverTheVerdict) {
  const std::vector<std::string> good_chain = {"Test Publisher RSA", "Test Code Signing CA", "Test Root CA"};
  const std::vector<std::string> tsa = {"Test Timestamp Authority"};
  fs::path legacy = Sign("good", "legacy.exe", "sha1", "legacy");
  fs::path dual = Sign("good", "dual.exe", "sha256", "rfc3161", legacy);
  fs::path flipped = Sign("good", "flipped.exe", "sha256", "");
  {
    // Opening for both reading and writing keeps the file from being truncated. One byte of the
    // image changes while the signature stays intact, which is why the row expects a bad digest
    // together with a full, trusted chain.
    std::fstream f(flipped, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(1000);
    f.put('\x33');
  }
  // The secondary count leaves out the primary: dual.exe holds two signatures and reports 1. It is
  // reported even for index 2, where no signature exists and the chain is empty.
  struct Row {
    std::string name;
    fs::path file;
    DWORD index;
    LONG code;
    std::vector<std::string> chain, counters;
    bool trusted;
    DWORD secondary;
  } rows[] = {
      {"legacy countersignature", legacy, 0, 0, good_chain, tsa, true, 0},
      {"dual: the primary", dual, 0, 0, good_chain, tsa, true, 1},
      {"dual: the nested one, RFC 3161", dual, 1, 0, good_chain, tsa, true, 1},
      {"dual: no second nested one", dual, 2, static_cast<LONG>(TRUST_E_NOSIGNATURE), {}, {}, false, 1},
      {"bad digest", flipped, 0, static_cast<LONG>(TRUST_E_BAD_DIGEST), good_chain, {}, true, 0},
      {"untrusted root", Sign("lonely", "lonely.exe", "sha256", ""), 0, static_cast<LONG>(CERT_E_UNTRUSTEDROOT),
       {"Lonely Publisher", "Lonely Root"}, {}, false, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Seen s = Verify(row.file, row.index);
    EXPECT_EQ(s.code, row.code) << std::hex << s.code;
    EXPECT_EQ(s.chain, row.chain);
    EXPECT_EQ(s.counters, row.counters);
    EXPECT_EQ(s.trusted_root, row.trusted);
    EXPECT_EQ(s.secondary, row.secondary);
  }
  // A nested signature whose signer nobody trusts fails alone: the primary still passes.
  fs::path mixed = Sign("lonely", "mixed.exe", "sha256", "", legacy);
  EXPECT_EQ(Verify(mixed, 0).code, 0);
  Seen nested = Verify(mixed, 1);
  EXPECT_EQ(nested.code, static_cast<LONG>(CERT_E_UNTRUSTEDROOT));
  EXPECT_EQ(nested.chain, (std::vector<std::string>{"Lonely Publisher", "Lonely Root"}));
}

TEST_F(Provider, MessageParametersAndSigner) {
  // The inner call runs first, so the SHA-1 signature with its legacy stamp is the primary and the
  // SHA-256 one is nested in it. The checks below are about the primary.
  fs::path dual = Sign("good", "m-dual.exe", "sha256", "rfc3161", Sign("good", "m-legacy.exe", "sha1", "legacy"));
  auto sig = testsign::ExtractSignature(dual);
  ASSERT_TRUE(sig);
  HCRYPTMSG msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(msg, sig->data(), static_cast<DWORD>(sig->size()), TRUE));
  DWORD count = 0, size = sizeof count;
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_SIGNER_COUNT_PARAM, 0, &count, &size));
  EXPECT_EQ(count, 1u);
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CERT_COUNT_PARAM, 0, &count, &size));
  EXPECT_GE(count, 2u);  // the signer's chain and the legacy countersigner's
  size = 0;
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CMS_SIGNER_INFO_PARAM, 0, nullptr, &size));
  // The result is a structure with pointers, so 64-bit words give it the alignment it needs.
  // Dividing and adding one rounds up: 20 bytes take 3 words, and 24 take 4, one of them spare.
  std::vector<uint64_t> buf(size / 8 + 1);
  // One byte too few, in a separate variable so that size still holds the full length for the real
  // read.
  DWORD short_size = size - 1;
  EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CMS_SIGNER_INFO_PARAM, 0, buf.data(), &short_size));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_MORE_DATA));
  ASSERT_TRUE(CryptMsgGetParam(msg, CMSG_CMS_SIGNER_INFO_PARAM, 0, buf.data(), &size));
  // The pointers inside info lead into buf, not into the message handle. That is why info can
  // still be used further down, after the message has been closed.
  const auto* info = reinterpret_cast<const CMSG_CMS_SIGNER_INFO*>(buf.data());
  EXPECT_STREQ(info->HashAlgorithm.pszObjId, "1.3.14.3.2.26");
  std::vector<std::string> unauth;
  for (DWORD i = 0; i < info->UnauthAttrs.cAttr; ++i) unauth.push_back(info->UnauthAttrs.rgAttr[i].pszObjId);
  // The order matters: first the legacy countersignature, then the nested signature, which was
  // added later.
  EXPECT_EQ(unauth, (std::vector<std::string>{"1.2.840.113549.1.9.6", "1.3.6.1.4.1.311.2.4.1"}));
  // The serial number is kept least significant byte first.
  const auto& leaf = platform_test::Pki().leaf_rsa.cert;
  const ASN1_INTEGER* serial = X509_get0_serialNumber(leaf.get());
  std::string be(reinterpret_cast<const char*>(ASN1_STRING_get0_data(serial)), ASN1_STRING_length(serial));
  const auto& sn = info->SignerId.IssuerSerialNumber.SerialNumber;
  std::string le(reinterpret_cast<const char*>(sn.pbData), sn.cbData);
  std::reverse(le.begin(), le.end());
  // Only the tail is compared, because an encoded serial with its top bit set carries a leading
  // zero that OpenSSL's value lacks: 00 80 01 against 80 01.
  EXPECT_EQ(le.substr(le.size() - be.size()), be);
  EXPECT_FALSE(CryptMsgGetParam(msg, CMSG_CMS_SIGNER_INFO_PARAM, 1, nullptr, &size));
  EXPECT_EQ(GetLastError(), CRYPT_E_INVALID_INDEX);

  for (DWORD flags : {DWORD{0}, CMSG_SIGNER_ONLY_FLAG}) {
    PCCERT_CONTEXT signer = nullptr;
    // Starts at a value that cannot be right, so the check for 0 proves that the call wrote it.
    DWORD index = 9;
    ASSERT_TRUE(CryptMsgGetAndVerifySigner(msg, 0, nullptr, flags, &signer, &index));
    EXPECT_EQ(index, 0u);
    EXPECT_EQ(Der(signer), testpki::CertDer(leaf.get()));
    CertFreeCertificateContext(signer);
    // Only the given stores (empty here) with the trusted-signer flag.
    HCERTSTORE empty = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    // The signer's certificate is in the message, yet the look-up must fail: with this flag the
    // message's own certificates do not count.
    EXPECT_FALSE(CryptMsgGetAndVerifySigner(msg, 1, &empty, flags | CMSG_TRUSTED_SIGNER_FLAG, &signer, nullptr));
    EXPECT_EQ(GetLastError(), CRYPT_E_NO_TRUSTED_SIGNER);
    CertCloseStore(empty, 0);
  }
  CryptMsgClose(msg);

  // A signature value changed in one byte: the signer-only look-up still finds it, verification refuses it.
  std::vector<uint8_t> bad = *sig;
  const auto& ed = info->EncryptedHash;
  std::vector<uint8_t> value(ed.pbData, ed.pbData + ed.cbData);
  // Finds the signature value inside the encoded message, so the change hits exactly that field.
  // Flipping one bit keeps all lengths, and the message still decodes.
  auto at = std::search(bad.begin(), bad.end(), value.begin(), value.end());
  ASSERT_NE(at, bad.end());
  at[7] ^= 1;
  msg = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  ASSERT_TRUE(CryptMsgUpdate(msg, bad.data(), static_cast<DWORD>(bad.size()), TRUE));
  PCCERT_CONTEXT signer = nullptr;
  EXPECT_TRUE(CryptMsgGetAndVerifySigner(msg, 0, nullptr, CMSG_SIGNER_ONLY_FLAG, &signer, nullptr));
  CertFreeCertificateContext(signer);
  EXPECT_FALSE(CryptMsgGetAndVerifySigner(msg, 0, nullptr, 0, &signer, nullptr));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(NTE_BAD_SIGNATURE));
  CryptMsgClose(msg);
}

TEST(PlatformDecode, BasicConstraintsAndSelfSigned) {
  struct Row {
    std::string name;
    // Built with explicit lengths, since the encodings contain zero bytes that would otherwise cut
    // the string short.
    std::string der;
    bool ok;
    BOOL ca, has_len;
    DWORD len;
  } rows[] = {
      {"empty: not a CA", std::string("\x30\x00", 2), true, FALSE, FALSE, 0},
      {"CA", std::string("\x30\x03\x01\x01\xff", 5), true, TRUE, FALSE, 0},
      {"CA, path length 0", std::string("\x30\x06\x01\x01\xff\x02\x01\x00", 8), true, TRUE, TRUE, 0},
      {"path length only", std::string("\x30\x03\x02\x01\x05", 5), true, FALSE, TRUE, 5},
      {"negative path length", std::string("\x30\x03\x02\x01\xff", 5), false, FALSE, FALSE, 0},
      {"not a sequence", std::string("\x31\x00", 2), false, FALSE, FALSE, 0},
      {"trailing element", std::string("\x30\x06\x01\x01\xff\x05\x00\x00", 8), false, FALSE, FALSE, 0},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    CERT_BASIC_CONSTRAINTS2_INFO info{};
    DWORD size = sizeof info;
    const BOOL ok = CryptDecodeObject(X509_ASN_ENCODING, szOID_BASIC_CONSTRAINTS2,
                                      reinterpret_cast<const BYTE*>(row.der.data()), static_cast<DWORD>(row.der.size()),
                                      0, &info, &size);
    EXPECT_EQ(ok != 0, row.ok);
    if (!ok) continue;
    EXPECT_EQ(info.fCA, row.ca);
    EXPECT_EQ(info.fPathLenConstraint, row.has_len);
    EXPECT_EQ(info.dwPathLenConstraint, row.len);
  }
  DWORD size = 0;
  // The same two bytes decode as empty basic constraints in the first row; here the object
  // identifier for extended key usage makes the call fail.
  EXPECT_FALSE(CryptDecodeObject(X509_ASN_ENCODING, "2.5.29.37", reinterpret_cast<const BYTE*>("\x30\x00"), 2, 0, nullptr, &size));

  const auto& pki = platform_test::Pki();
  testpki::CertSpec twin{"Test Root CA"};  // the root's name, another key: names alone match
  twin.is_ca = true;
  auto twin_key = testpki::GenerateRsa();
  auto twin_cert = testpki::Issue(twin, twin_key.get());
  struct Cert {
    X509* cert;
    bool self;
  } certs[] = {{pki.root.cert.get(), true}, {pki.leaf_rsa.cert.get(), false}, {twin_cert.get(), true}};
  for (const auto& c : certs) {
    const std::string der = testpki::CertDer(c.cert);
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                      static_cast<DWORD>(der.size()));
    ASSERT_NE(ctx, nullptr);
    // Only the certificate's information is passed, which does not include the signature value.
    // The twin counts as self-signed because it is its own issuer, not because of the root it
    // shares a name with.
    EXPECT_EQ(WTHelperCertIsSelfSigned(X509_ASN_ENCODING, ctx->pCertInfo) != 0, c.self);
    CertFreeCertificateContext(ctx);
  }
}

}  // namespace

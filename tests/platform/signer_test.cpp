// SignerSign through the binding table, checked with osslsigncode verify; subject packages for each form.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <functional>
#include <fstream>
#include <future>
#include <map>
#include <optional>
#include <tuple>

#include "common/asn1/asn1.h"
#include "common/catalog/catalog.h"
#include "common/pe/pe.h"
#include "common/process.h"
#include "platform/binding.h"
#include "platform/errors.h"
#include "platform/internal.h"
#include "platform/message.h"
#include "platform/signer.h"
#include "platform/sip.h"
#include "tests/platform/fixture.h"
#include "tests/support/format_fixtures.h"
#include "tests/support/hold.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/stub_process.h"
#include "tests/support/authenticode_signer.h"

#include <openssl/pem.h>

namespace {

using namespace winplat;
namespace fs = std::filesystem;

const Dll kMssign32("mssign32.dll");
const Proc kSignerSign(kMssign32, "SignerSign");

void WritePe(const fs::path& p, bool plus) {
  auto pe = testpe::MakePe(plus, 3000);
  testsupport::WriteBytes(p, std::string(pe.begin(), pe.end()));
}

void WriteCatalog(const fs::path& p) {
  std::vector<common::catalog::Member> members = {{"a.sys", std::string(20, '\x11')}, {"b.inf", std::string(20, '\x22')}};
  std::string id(16, '\x5a');
  auto cat = common::catalog::Build(members, common::asn1::View(id),
                                    std::chrono::sys_seconds(std::chrono::seconds(1700000000)));
  ASSERT_TRUE(cat.has_value()) << cat.error().Message();
  testsupport::WriteBytes(p, *cat);
}

// The values of the "Name: value" lines osslsigncode prints (at the start of a line, or after tabs).
std::vector<std::string> Field(const std::string& out, const std::string& name) {
  std::vector<std::string> v;
  size_t pos = 0;
  while ((pos = out.find(name, pos)) != std::string::npos) {
    size_t line = pos;
    while (line > 0 && out[line - 1] == '\t') --line;
    if (line != 0 && out[line - 1] != '\n') {
      pos += name.size();
      continue;
    }
    size_t colon = out.find(':', pos);
    size_t end = out.find('\n', colon);
    std::string val = out.substr(colon + 1, end - colon - 1);
    val.erase(0, val.find_first_not_of(' '));
    v.push_back(val);
    pos = end;
  }
  return v;
}

// The one value a field has, however often it is printed ("" when absent or when the values differ).
std::string Only(const std::vector<std::string>& v) {
  if (v.empty()) return "";
  for (const auto& x : v)
    if (x != v[0]) return "";
  return v[0];
}

class SignerTest : public platform_test::RootTest {
 protected:
  void SetUp() override {
    const auto& pki = platform_test::Pki();
    pki.WriteTo(Dir().path());
    auto pfx = testpki::Pkcs12(pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(), {pki.intermediate.cert.get()}, "pw");
    ASSERT_TRUE(platform_test::ImportPfx(pfx, u"pw", false));
    my_ = OpenSystem(u"MY");
    ASSERT_NE(my_, nullptr);
    auto x = platform_test::Pki().leaf_rsa.cert.get();
    unsigned char sha1[20];
    unsigned n = 0;
    ASSERT_EQ(X509_digest(x, EVP_sha1(), sha1, &n), 1);
    CRYPT_HASH_BLOB blob{20, sha1};
    cert_ = CertFindCertificateInStore(my_, X509_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH, &blob, nullptr);
    ASSERT_NE(cert_, nullptr);
    DWORD size = 0;
    ASSERT_TRUE(CertGetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size));
    prov_buf_.resize(size);
    ASSERT_TRUE(CertGetCertificateContextProperty(cert_, CERT_KEY_PROV_INFO_PROP_ID, prov_buf_.data(), &size));
    const auto* kp = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(prov_buf_.data());
    container_ = kp->pwszContainerName;
    provider_name_ = kp->pwszProvName;
    provider_ = {};
    provider_.pwszProviderName = provider_name_.c_str();
    provider_.dwProviderType = kp->dwProvType;
    provider_.dwKeySpec = kp->dwKeySpec;
    provider_.dwPvkChoice = PVK_TYPE_KEYCONTAINER;
    provider_.pwszKeyContainer = container_.data();
  }
  void TearDown() override {
    ClearForced();
    if (cert_) CertFreeCertificateContext(cert_);
    if (my_) CertCloseStore(my_, 0);
  }

  // One SignerSign call as the signing module fills it.
  HRESULT Sign(const fs::path& file, ALG_ID alg, const char16_t* desc = u"Test program",
               const char16_t* url = u"https://example.test/info") {
    return SignWith(file, alg, cert_, my_, &provider_, desc, url);
  }
  HRESULT SignWith(const fs::path& file, ALG_ID alg, PCCERT_CONTEXT cert, HCERTSTORE chain,
                   SIGNER_PROVIDER_INFO* provider, const char16_t* desc = u"Test program",
                   const char16_t* url = u"https://example.test/info") {
    std::u16string name = Wide(file.string());
    DWORD index = 0;
    SIGNER_FILE_INFO fi{12, name.c_str(), nullptr};
    SIGNER_SUBJECT_INFO si{};
    si.cbSize = 16;
    si.pdwIndex = &index;
    si.dwSubjectChoice = SIGNER_SUBJECT_FILE;
    si.pSignerFileInfo = &fi;
    SIGNER_CERT_STORE_INFO store{16, cert, SIGNER_CERT_POLICY_STORE, chain};
    SIGNER_CERT sc{};
    sc.cbSize = 16;
    sc.dwCertChoice = SIGNER_CERT_STORE;
    sc.pCertStoreInfo = &store;
    SIGNER_ATTR_AUTHCODE auth{20, FALSE, FALSE, desc, url};
    SIGNER_SIGNATURE_INFO sig{};
    sig.cbSize = 24;
    sig.algidHash = alg;
    sig.dwAttrChoice = SIGNER_AUTHCODE_ATTR;
    sig.pAttrAuthcode = &auth;
    auto r = kSignerSign.Call<decltype(SignerSign)>(&si, &sc, &sig, provider, nullptr, nullptr, nullptr);
    EXPECT_TRUE(r.has_value()) << r.error().Message();
    return r ? *r : -1;
  }

  common::ProcessResult Verify(const fs::path& file) {
    auto v = testsign::Verify(Dir().path(), file);
    EXPECT_TRUE(v.has_value()) << v.error().Message();
    return v ? *v : common::ProcessResult{};
  }

  HCERTSTORE my_ = nullptr;
  PCCERT_CONTEXT cert_ = nullptr;
  std::vector<BYTE> prov_buf_;
  std::u16string container_, provider_name_;
  SIGNER_PROVIDER_INFO provider_{};
};

struct FormCase {
  const char* name;
  const char* file;
  std::function<void(const fs::path&)> make;
  SubjectForm form;
};

const FormCase kForms[] = {
    {"pe32", "app.exe", [](const fs::path& p) { WritePe(p, false); }, SubjectForm::kPe},
    {"pe32plus", "app64.exe", [](const fs::path& p) { WritePe(p, true); }, SubjectForm::kPe},
    {"cabinet", "data.cab",
     [](const fs::path& p) { testsupport::MakeCabinet(p, {{"a.txt", "alpha"}, {"b.bin", testsupport::Pattern(5000, 3)}}); },
     SubjectForm::kCabinet},
    {"installer", "setup.msi",
     [](const fs::path& p) { testsupport::MakeInstaller(p, {{"Binary.data", testsupport::Pattern(9000, 7)}}); },
     SubjectForm::kInstaller},
    {"catalog", "drv.cat", WriteCatalog, SubjectForm::kCatalog},
};

TEST_F(SignerTest, EveryFormSignsAndVerifiesWithBothHashes) {
  for (const auto& c : kForms) {
    for (auto [alg, md] : {std::pair{CALG_SHA1, "SHA1"}, std::pair{CALG_SHA_256, "SHA256"}}) {
      SCOPED_TRACE(std::string(c.name) + " " + md);
      fs::path f = Dir().path() / c.file;
      c.make(f);
      ::chmod(f.c_str(), 0640);
      auto form = IdentifySubject(f);
      ASSERT_TRUE(form.has_value()) << form.error().Message();
      EXPECT_EQ(*form, c.form);
      EXPECT_FALSE(GetSubjectSignature(f, *form).has_value());

      ASSERT_EQ(Sign(f, alg), 0);
      auto v = Verify(f);
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
      EXPECT_EQ(Field(v.out, "Number of verified signatures"), std::vector<std::string>{"1"}) << v.out;
      EXPECT_EQ(Only(Field(v.out, "Message digest algorithm")), md) << v.out;
      if (c.form != SubjectForm::kCatalog) {
        EXPECT_EQ(Field(v.out, "Text description"), std::vector<std::string>{"Test program"}) << v.out;
        EXPECT_EQ(Field(v.out, "URL description"), std::vector<std::string>{"https://example.test/info"}) << v.out;
      }
      struct stat st {};
      ASSERT_EQ(::stat(f.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, 0640u);

      // Our reader gives exactly what osslsigncode extracts.
      auto ours = GetSubjectSignature(f, c.form);
      ASSERT_TRUE(ours.has_value()) << ours.error().Message();
      if (c.form != SubjectForm::kCatalog) {
        auto theirs = testsign::ExtractSignature(f);
        ASSERT_TRUE(theirs.has_value()) << theirs.error().Message();
        EXPECT_EQ(*ours, std::string(theirs->begin(), theirs->end()));
      }
      fs::remove(f);
    }
  }
}

TEST_F(SignerTest, ResigningReplacesTheSignatureAndRemoveRestoresTheOriginal) {
  for (const auto& c : kForms) {
    if (c.form == SubjectForm::kCatalog || c.form == SubjectForm::kInstaller) continue;  // rewritten, not restored
    SCOPED_TRACE(c.name);
    fs::path f = Dir().path() / c.file;
    c.make(f);
    const std::string original = testsupport::ReadBytes(f);
    ASSERT_EQ(Sign(f, CALG_SHA1), 0);
    ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
    auto v = Verify(f);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ(Only(Field(v.out, "Message digest algorithm")), "SHA256") << v.out;
    ASSERT_TRUE(RemoveSubjectSignature(f, c.form).has_value());
    std::string back = testsupport::ReadBytes(f);
    if (c.form == SubjectForm::kPe) {
      // The checksum stays as signing set it; a PE keeps the zero bytes that padded it to a multiple of 8.
      const uint32_t at = static_cast<uint8_t>(back[60]) | static_cast<uint8_t>(back[61]) << 8;
      back.replace(at + 88, 4, original.substr(at + 88, 4));
      EXPECT_EQ(back.find_first_not_of('\0', original.size()), std::string::npos);
      back.resize(original.size());
    }
    EXPECT_TRUE(back == original);
    fs::remove(f);
  }
}

TEST_F(SignerTest, RefusalsLeaveTheFileAsItWas) {
  fs::path text = Dir().path() / "notes.txt";
  testsupport::WriteBytes(text, "just some text\n");
  fs::path pe = Dir().path() / "signed.exe";
  WritePe(pe, false);
  ASSERT_EQ(Sign(pe, CALG_SHA1), 0);
  const std::string signed_bytes = testsupport::ReadBytes(pe);

  struct Case {
    const char* name;
    fs::path file;
    std::function<void()> arrange;
    ALG_ID alg;
    DWORD code;
  };
  std::u16string gone = u"no such container";
  const Case cases[] = {
      {"unknown form", text, [] {}, CALG_SHA_256, TRUST_E_SUBJECT_FORM_UNKNOWN},
      {"unsupported hash", pe, [] {}, 0x8003 /* MD5 */, E_INVALIDARG},
      {"missing key container", pe, [&] { provider_.pwszKeyContainer = gone.data(); }, CALG_SHA_256, NTE_BAD_KEYSET},
      {"forced failure", pe, [] { ForceFailure("mssign32.dll", "SignerSign", NTE_BAD_KEYSET); }, CALG_SHA_256,
       NTE_BAD_KEYSET},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = testsupport::ReadBytes(c.file);
    c.arrange();
    EXPECT_EQ(static_cast<DWORD>(Sign(c.file, c.alg)), c.code);
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(testsupport::ReadBytes(c.file), before);
    provider_.pwszKeyContainer = container_.data();
    ClearForced();
  }
  EXPECT_EQ(testsupport::ReadBytes(pe), signed_bytes);
  // Only the file itself: no temporary left behind.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(Dir().path())) files += e.path().extension() == ".exe";
  EXPECT_EQ(files, 1u);

  ForceMissing("mssign32.dll", "SignerSign");
  EXPECT_FALSE(kSignerSign.Call<decltype(SignerSign)>(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)
                   .has_value());
}

TEST_F(SignerTest, FlatFilesOnlyOnTheCatalogRoute) {
  fs::path f = Dir().path() / "readme.txt";
  testsupport::WriteBytes(f, "abc");
  auto strict = IdentifySubject(f);
  ASSERT_FALSE(strict.has_value());
  EXPECT_EQ(static_cast<DWORD>(strict.error().Code()), TRUST_E_SUBJECT_FORM_UNKNOWN);
  auto flat = IdentifySubject(f, true);
  ASSERT_TRUE(flat.has_value());
  EXPECT_EQ(*flat, SubjectForm::kFlat);
  auto d = FlatDigest(f, EVP_sha1());
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(common::asn1::Hex(common::asn1::View(*d)), "a9993e364706816aba3e25717850c26c9cd0d89d");
  EXPECT_EQ(SubjectGuid(SubjectForm::kFlat), kSubjectFlat);
  EXPECT_EQ(static_cast<DWORD>(IdentifySubject(Dir().path() / "missing.exe").error().Code()), ERROR_FILE_NOT_FOUND);
}

// A second writer of the same file waits for the first one's pass to end, then works on the new file.
TEST_F(SignerTest, WritersOfOneFileAreSerialised) {
  fs::path f = Dir().path() / "shared.exe";
  WritePe(f, false);
  auto first = PrepareSubject(f, SubjectForm::kPe, EVP_sha256());
  ASSERT_TRUE(first.has_value()) << first.error().Message();
  std::atomic<bool> second_ready{false};
  common::Result<std::unique_ptr<PendingSubject>> second = std::unexpected(common::Error("not run"));
  std::thread t([&] {
    second = PrepareSubject(f, SubjectForm::kPe, EVP_sha256());
    second_ready = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(second_ready.load());
  const std::string sig_a(300, 'A');  // any bytes: the test reads them back, no verifier involved
  ASSERT_TRUE((*first)->Commit(common::asn1::View(sig_a)).has_value());
  first->reset();
  t.join();
  ASSERT_TRUE(second.has_value()) << second.error().Message();
  // The second pass read the file the first one wrote: its unsigned part is the same, so both digests agree
  // with a fresh pass over the new file.
  auto fresh_content = [&] {
    auto p = PrepareSubject(f, SubjectForm::kPe, EVP_sha256());
    return p ? (*p)->Content() : std::string();
  };
  const std::string content = (*second)->Content();
  second->reset();
  EXPECT_EQ(content, fresh_content());
  // No stale lock: removal right after works.
  EXPECT_TRUE(RemoveSubjectSignature(f, SubjectForm::kPe).has_value());
}

// The SIP entry points through the binding table: GUID, get (size query, short buffer), remove, put back.
TEST_F(SignerTest, SipEntryPointsReadRemoveAndPutSignatures) {
  const Dll crypt32("crypt32.dll"), msisip("msisip.dll");
  const Proc guid_proc(crypt32, "CryptSIPRetrieveSubjectGuid");
  const Proc remove_proc(crypt32, "CryptSIPRemoveSignedDataMsg");
  for (const auto& c : kForms) {
    SCOPED_TRACE(c.name);
    const bool msi = c.form == SubjectForm::kInstaller;
    const Proc get_proc(msi ? msisip : crypt32, msi ? "MsiSIPGetSignedDataMsg" : "CryptSIPGetSignedDataMsg");
    const Proc put_proc(msi ? msisip : crypt32, msi ? "MsiSIPPutSignedDataMsg" : "CryptSIPPutSignedDataMsg");
    fs::path f = Dir().path() / c.file;
    c.make(f);
    ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
    auto sig = GetSubjectSignature(f, c.form);
    ASSERT_TRUE(sig.has_value());

    std::u16string name = Wide(f.string());
    GUID g{};
    ASSERT_EQ(*guid_proc.Call<decltype(CryptSIPRetrieveSubjectGuid)>(name.c_str(), nullptr, &g), TRUE);
    EXPECT_EQ(g, SubjectGuid(c.form));
    SIP_SUBJECTINFO si{};
    si.cbSize = 80;
    si.pgSubjectType = &g;
    si.pwsFileName = name.c_str();

    DWORD enc = 0, size = 0;
    ASSERT_EQ(*get_proc.Call<decltype(CryptSIPGetSignedDataMsg)>(&si, &enc, DWORD{0}, &size, nullptr), TRUE);
    EXPECT_EQ(size, sig->size());
    EXPECT_EQ(enc, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING);
    std::vector<BYTE> buf(size - 1);
    DWORD short_size = size - 1;
    EXPECT_EQ(*get_proc.Call<decltype(CryptSIPGetSignedDataMsg)>(&si, &enc, DWORD{0}, &short_size, buf.data()), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    buf.resize(size);
    ASSERT_EQ(*get_proc.Call<decltype(CryptSIPGetSignedDataMsg)>(&si, &enc, DWORD{0}, &size, buf.data()), TRUE);
    EXPECT_TRUE(std::string(buf.begin(), buf.end()) == *sig);

    ASSERT_EQ(*remove_proc.Call<decltype(CryptSIPRemoveSignedDataMsg)>(&si, DWORD{0}), TRUE);
    EXPECT_EQ(*get_proc.Call<decltype(CryptSIPGetSignedDataMsg)>(&si, &enc, DWORD{0}, &size, nullptr), FALSE);
    EXPECT_EQ(GetLastError(), TRUST_E_NOSIGNATURE);

    // A forced put failure leaves the file unsigned, as it was.
    const std::string unsigned_bytes = testsupport::ReadBytes(f);
    DWORD index = 7;
    ForceFailure(put_proc.Library().Name(), put_proc.Name(), CRYPT_E_FILE_ERROR);
    EXPECT_EQ(*put_proc.Call<decltype(CryptSIPPutSignedDataMsg)>(&si, PKCS_7_ASN_ENCODING, &index, size, buf.data()),
              FALSE);
    EXPECT_EQ(GetLastError(), CRYPT_E_FILE_ERROR);
    EXPECT_TRUE(testsupport::ReadBytes(f) == unsigned_bytes);
    ClearForced();

    ASSERT_EQ(*put_proc.Call<decltype(CryptSIPPutSignedDataMsg)>(&si, PKCS_7_ASN_ENCODING, &index, size, buf.data()),
              TRUE);
    EXPECT_EQ(index, 0u);
    auto v = Verify(f);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    fs::remove(f);
  }

  // The installer entry points take installer packages only; the catalog route takes flat files.
  fs::path pe = Dir().path() / "x.exe";
  WritePe(pe, false);
  std::u16string name = Wide(pe.string());
  SIP_SUBJECTINFO si{};
  si.pwsFileName = name.c_str();
  DWORD size = 0;
  EXPECT_EQ(MsiSIPGetSignedDataMsg(&si, nullptr, 0, &size, nullptr), FALSE);
  EXPECT_EQ(GetLastError(), TRUST_E_SUBJECT_FORM_UNKNOWN);
  fs::path txt = Dir().path() / "x.txt";
  testsupport::WriteBytes(txt, "x");
  std::u16string tname = Wide(txt.string());
  GUID g{};
  EXPECT_EQ(CryptSIPRetrieveSubjectGuid(tname.c_str(), nullptr, &g), FALSE);
  EXPECT_EQ(GetLastError(), TRUST_E_SUBJECT_FORM_UNKNOWN);
  EXPECT_EQ(CryptSIPRetrieveSubjectGuidForCatalogFile(tname.c_str(), nullptr, &g), TRUE);
  EXPECT_EQ(g, kSubjectFlat);
}

// The message decoder gives definite lengths and nothing else: order kept, zero padding dropped.
TEST_F(SignerTest, MessageDecoderNormalisesLengthsOnly) {
  namespace a = common::asn1;
  fs::path f = Dir().path() / "m.exe";
  WritePe(f, false);
  ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
  auto sig = GetSubjectSignature(f, SubjectForm::kPe);
  ASSERT_TRUE(sig.has_value());
  // The same message with indefinite lengths on the outer two levels.
  auto outer = a::ParseOne(a::View(*sig));
  ASSERT_TRUE(outer.has_value());
  size_t oid_len = 0;
  ASSERT_TRUE(a::ParseElement(outer->content, &oid_len).has_value());
  auto inner = a::ParseOne(a::ByteView(outer->content).subspan(oid_len));
  ASSERT_TRUE(inner.has_value());
  std::string ber = "\x30\x80" + std::string(outer->content.begin(), outer->content.begin() + oid_len) + "\xA0\x80" +
                    std::string(inner->content.begin(), inner->content.end()) + std::string(4, '\0');
  const a::Bytes unsorted = a::Sequence(a::Set(a::Concat(a::Integer(2), a::Integer(1))));
  const std::string unsorted_s(unsorted.begin(), unsorted.end());

  struct Case {
    const char* name;
    std::vector<std::string> parts;
    DWORD code;            // 0: decodes
    std::string expected;  // the encoded message
  };
  const Case cases[] = {
      {"DER unchanged", {*sig}, 0, *sig},
      {"BER to DER, in two parts", {ber.substr(0, 100), ber.substr(100)}, 0, *sig},
      {"zero padding dropped", {*sig + std::string(5, '\0')}, 0, *sig},
      {"set order kept", {unsorted_s}, 0, unsorted_s},
      {"trailing bytes refused", {*sig + "\x01"}, CRYPT_E_BAD_ENCODE, ""},
      {"not a sequence", {std::string("\x04\x01\x07", 3)}, CRYPT_E_ASN1_BADTAG, ""},
      {"truncated", {sig->substr(0, sig->size() - 1)}, CRYPT_E_BAD_ENCODE, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTMSG m = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    ASSERT_NE(m, nullptr);
    DWORD size = 0;
    for (size_t i = 0; i < c.parts.size(); ++i) {
      if (i + 1 == c.parts.size()) {
        EXPECT_EQ(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &size), FALSE);
        EXPECT_EQ(GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
      }
      const auto& p = c.parts[i];
      BOOL ok = CryptMsgUpdate(m, reinterpret_cast<const BYTE*>(p.data()), static_cast<DWORD>(p.size()),
                               i + 1 == c.parts.size());
      if (i + 1 == c.parts.size()) {
        EXPECT_EQ(ok, c.code == 0 ? TRUE : FALSE);
        if (c.code) {
          EXPECT_EQ(GetLastError(), c.code);
        }
      }
    }
    if (c.code == 0) {
      ASSERT_EQ(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &size), TRUE);
      std::string out(size, '\0');
      DWORD short_size = size - 1;
      EXPECT_EQ(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, out.data(), &short_size), FALSE);
      EXPECT_EQ(GetLastError(), ERROR_MORE_DATA);
      ASSERT_EQ(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, out.data(), &size), TRUE);
      EXPECT_TRUE(out == c.expected);
    }
    EXPECT_EQ(CryptMsgClose(m), TRUE);
    EXPECT_EQ(CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &size), FALSE);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_HANDLE);
  }
  // The decoder is reached through the binding table, and its fault switch works there.
  ForceFailure("crypt32.dll", "CryptMsgOpenToDecode", CRYPT_E_BAD_ENCODE);
  auto r = Proc(Dll("crypt32.dll"), "CryptMsgOpenToDecode")
               .Call<decltype(CryptMsgOpenToDecode)>(DWORD{0x10001}, DWORD{0}, DWORD{0}, HCRYPTPROV{0},
                                                     static_cast<CERT_INFO*>(nullptr),
                                                     static_cast<CMSG_STREAM_INFO*>(nullptr));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(*r, nullptr);
  EXPECT_EQ(GetLastError(), CRYPT_E_BAD_ENCODE);
}

common::ProcessResult Admin(const fs::path& root, std::vector<std::string> args,
                            const std::map<std::string, std::optional<std::string>>& env = {}) {
  args.insert(args.begin(), testsupport::BinPath("winplat-admin").string());
  common::ProcessOptions opts;
  opts.env = env;
  opts.env["WINPLAT_ROOT"] = root.string();
  auto r = common::RunProcess(args, opts);
  EXPECT_TRUE(r) << (r ? "" : r.error().Message());
  return r ? *r : common::ProcessResult{};
}

// The admin tool signs with a certificate of MY, its chain from the CA store (added with add-cert), and keeps
// the file on refusals.
TEST_F(SignerTest, AdminSignsWithACertificateOfMy) {
  const std::string thumb = testpki::Sha1Thumbprint(platform_test::Pki().leaf_rsa.cert.get());
  fs::path ca = Dir().path() / "intermediate.pem";
  testsupport::WriteBytes(ca, testpki::CertPem(platform_test::Pki().intermediate.cert.get()));
  auto added = Admin(Root(), {"add-cert", ca.string(), "--store", "CA"});
  ASSERT_EQ(added.exit_code, 0) << added.out << added.err;
  fs::path pe = Dir().path() / "tool.exe";
  fs::path cab = Dir().path() / "pack.cab";
  WritePe(pe, true);
  testsupport::MakeCabinet(cab, {{"x.txt", "x"}});
  for (auto [file, mode, md] : {std::tuple{pe, "SHA2Sign", "SHA256"}, std::tuple{cab, "SHA1Sign", "SHA1"}}) {
    SCOPED_TRACE(file.string());
    auto r = Admin(Root(), {"sign", file.string(), "--thumbprint", thumb, "--mode", mode, "--desc", "Admin tool",
                            "--url", "https://example.test/"});
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    auto v = Verify(file);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ(Only(Field(v.out, "Message digest algorithm")), md);
    EXPECT_EQ(Only(Field(v.out, "Text description")), "Admin tool");
  }

  fs::path text = Dir().path() / "a.txt";
  testsupport::WriteBytes(text, "plain text");
  const std::string signed_pe = testsupport::ReadBytes(pe);
  struct Refused {
    std::vector<std::string> args;
    std::string says;
  };
  const std::vector<Refused> refused = {
      {{"sign", pe.string(), "--thumbprint", thumb, "--mode", "MD5Sign"}, "unsupported mode MD5Sign"},
      {{"sign", pe.string(), "--thumbprint", std::string(40, 'A'), "--mode", "SHA2Sign"}, "no certificate"},
      {{"sign", pe.string(), "--mode", "SHA2Sign"}, "sign needs"},
      {{"sign", text.string(), "--thumbprint", thumb, "--mode", "SHA2Sign"}, "0x800b0003"},
  };
  for (const auto& r : refused) {
    auto res = Admin(Root(), r.args);
    EXPECT_EQ(res.exit_code, 1) << res.out;
    EXPECT_NE(res.err.find(r.says), std::string::npos) << res.err;
  }
  EXPECT_EQ(testsupport::ReadBytes(pe), signed_pe);
  EXPECT_EQ(testsupport::ReadBytes(text), "plain text");
}

}  // namespace

// --- timestamps ---

const Proc kSignerTimeStamp(kMssign32, "SignerTimeStamp");
const Proc kSignerTimeStampEx2(kMssign32, "SignerTimeStampEx2");
const Proc kSignerTimeStampEx3(kMssign32, "SignerTimeStampEx3");

class TimestampTest : public SignerTest {
 protected:
  void SetUp() override {
    SignerTest::SetUp();
    tsa_ = std::make_unique<testsupport::StubProcess>("tsa-stub", Dir().path() / "tsa");
    // The authority is trusted through the ROOT store.
    ASSERT_TRUE(platform_test::TrustRootPem(tsa_->state() / "tsa-root.pem", CERT_STORE_ADD_NEW));
    legacy_ = Wide(tsa_->url() + "/authenticode");
    rfc_ = Wide(tsa_->url() + "/rfc3161");
  }

  struct Subject {
    std::u16string name;
    DWORD index = 0;
    SIGNER_FILE_INFO fi{};
    SIGNER_SUBJECT_INFO si{};
    explicit Subject(const fs::path& f) : name(Wide(f.string())) {
      fi = {12, name.c_str(), nullptr};
      si.cbSize = 16;
      si.pdwIndex = &index;
      si.dwSubjectChoice = SIGNER_SUBJECT_FILE;
      si.pSignerFileInfo = &fi;
    }
  };

  HRESULT Ex3(const fs::path& f, DWORD flags, DWORD index, const std::u16string& url, const char* alg) {
    Subject s(f);
    auto r = kSignerTimeStampEx3.Call<decltype(SignerTimeStampEx3)>(flags, index, &s.si, url.c_str(), alg, nullptr,
                                                                      nullptr, nullptr, nullptr, nullptr);
    EXPECT_TRUE(r.has_value());
    return r ? *r : -1;
  }

  // osslsigncode with the authority's root as the timestamp trust.
  common::ProcessResult VerifyTs(const fs::path& file) {
    auto v = common::RunProcess({"osslsigncode", "verify", "-CAfile", (Dir().path() / "root.pem").string(),
                                 "-TSA-CAfile", (tsa_->state() / "tsa-root.pem").string(), "-in", file.string()},
                                testsign::LocalOnly());
    EXPECT_TRUE(v.has_value());
    return v ? *v : common::ProcessResult{};
  }

  std::unique_ptr<testsupport::StubProcess> tsa_;
  std::u16string legacy_, rfc_;
};

// Each call on each form: the legacy protocol on a SHA-1 signature, RFC 3161 on a SHA-256 one; osslsigncode
// checks the timestamp with the authority's root.
TEST_F(TimestampTest, EveryCallStampsEveryForm) {
  for (const auto& c : kForms) {
    for (int call = 0; call < 3; ++call) {
      const bool sha1 = call == 0;
      SCOPED_TRACE(std::string(c.name) + " call " + std::to_string(call));
      fs::path f = Dir().path() / c.file;
      c.make(f);
      ASSERT_EQ(Sign(f, sha1 ? CALG_SHA1 : CALG_SHA_256), 0);
      Subject s(f);
      HRESULT hr = -1;
      if (call == 0) {
        hr = *kSignerTimeStamp.Call<decltype(SignerTimeStamp)>(&s.si, legacy_.c_str(), nullptr, nullptr);
      } else if (call == 1) {
        hr = *kSignerTimeStampEx2.Call<decltype(SignerTimeStampEx2)>(SIGNER_TIMESTAMP_RFC3161, &s.si, rfc_.c_str(),
                                                                      "2.16.840.1.101.3.4.2.1", nullptr, nullptr,
                                                                      nullptr);
      } else {
        hr = Ex3(f, SIGNER_TIMESTAMP_RFC3161, 0, rfc_, "2.16.840.1.101.3.4.2.1");
      }
      ASSERT_EQ(hr, 0);
      auto v = VerifyTs(f);
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
      EXPECT_NE(v.out.find("Timestamp Server Signature verification: ok"), std::string::npos) << v.out;
      // Stamping again replaces the timestamp instead of adding a second one.
      if (call == 2) {
        ASSERT_EQ(Ex3(f, SIGNER_TIMESTAMP_RFC3161, 0, rfc_, "2.16.840.1.101.3.4.2.1"), 0);
        auto sig = GetSubjectSignature(f, c.form);
        ASSERT_TRUE(sig.has_value());
        const std::string token_oid("\x06\x0a\x2b\x06\x01\x04\x01\x82\x37\x03\x03\x01", 12);
        EXPECT_EQ(sig->find(token_oid), sig->rfind(token_oid));
      }
      fs::remove(f);
    }
  }
}

// A SHA-1 outer signature with a nested SHA-256 one (made by osslsigncode): index 0 gets the legacy stamp,
// index 1 the RFC 3161 one; an index past the last nested signature is refused and the file stays as it was.
TEST_F(TimestampTest, NestedIndexStampsTheNestedSignature) {
  fs::path f = Dir().path() / "nested.exe";
  WritePe(f, false);
  ASSERT_EQ(Sign(f, CALG_SHA1), 0);
  fs::path out = Dir().path() / "nested2.exe";
  ASSERT_TRUE(testsign::Sign(Dir().path(), f, out, {.nest = true}).has_value());
  fs::rename(out, f);
  Subject s(f);
  ASSERT_EQ(*kSignerTimeStamp.Call<decltype(SignerTimeStamp)>(&s.si, legacy_.c_str(), nullptr, nullptr), 0);
  ASSERT_EQ(Ex3(f, SIGNER_TIMESTAMP_RFC3161, 1, rfc_, "2.16.840.1.101.3.4.2.1"), 0);
  auto v = VerifyTs(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  EXPECT_EQ(Field(v.out, "Number of verified signatures"), std::vector<std::string>{"2"}) << v.out;
  size_t stamps = 0;
  for (size_t p = 0; (p = v.out.find("Timestamp Server Signature verification: ok", p)) != std::string::npos; ++p) ++stamps;
  EXPECT_EQ(stamps, 2u) << v.out;

  const std::string before = testsupport::ReadBytes(f);
  EXPECT_EQ(Ex3(f, SIGNER_TIMESTAMP_RFC3161, 2, rfc_, "2.16.840.1.101.3.4.2.1"), static_cast<HRESULT>(TRUST_E_NOSIGNATURE));
  EXPECT_TRUE(testsupport::ReadBytes(f) == before);
}

// Replies that must not be embedded, and bad arguments: the call fails and the file is unchanged.
TEST_F(TimestampTest, RefusedRepliesLeaveTheFileAsItWas) {
  fs::path f = Dir().path() / "app.exe";
  WritePe(f, false);
  ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
  const std::string before = testsupport::ReadBytes(f);
  struct Case {
    const char* name;
    DWORD flags;
    std::u16string url;
    const char* alg;
    HRESULT want;
  };
  const Case cases[] = {
      {"no server", SIGNER_TIMESTAMP_RFC3161, u"http://127.0.0.1:1/rfc3161", "2.16.840.1.101.3.4.2.1",
       static_cast<HRESULT>(TRUST_E_TIME_STAMP)},
      {"legacy reply to an RFC 3161 request", SIGNER_TIMESTAMP_RFC3161, legacy_, "2.16.840.1.101.3.4.2.1",
       static_cast<HRESULT>(TRUST_E_TIME_STAMP)},
      {"unknown algorithm", SIGNER_TIMESTAMP_RFC3161, rfc_, "1.2.3.4", static_cast<HRESULT>(NTE_BAD_ALGID)},
      {"no algorithm", SIGNER_TIMESTAMP_RFC3161, rfc_, nullptr, static_cast<HRESULT>(E_INVALIDARG)},
      {"no URL", SIGNER_TIMESTAMP_RFC3161, u"", "2.16.840.1.101.3.4.2.1", static_cast<HRESULT>(E_INVALIDARG)},
      {"unknown kind", 4, rfc_, "2.16.840.1.101.3.4.2.1", static_cast<HRESULT>(E_INVALIDARG)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ex3(f, c.flags, 0, c.url, c.alg), c.want);
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(c.want));
    EXPECT_TRUE(testsupport::ReadBytes(f) == before);
  }
  // An authority outside the ROOT store is not trusted.
  HCERTSTORE root = OpenSystem(u"ROOT");
  while (PCCERT_CONTEXT c = CertEnumCertificatesInStore(root, nullptr)) CertDeleteCertificateFromStore(c);
  CertCloseStore(root, 0);
  EXPECT_EQ(Ex3(f, SIGNER_TIMESTAMP_RFC3161, 0, rfc_, "2.16.840.1.101.3.4.2.1"), static_cast<HRESULT>(TRUST_E_TIME_STAMP));
  EXPECT_TRUE(testsupport::ReadBytes(f) == before);
}

// An image signed by two parties (a second certificate-table entry by another signer): its first signature
// reads as signature 0 through the subject package and the SIP; adding a timestamp to it, and the admin
// tool's append and timestamp, are refused and leave the file byte for byte; a plain re-sign and removal
// still replace the whole table.
TEST_F(TimestampTest, SideBySideSignaturesKeepTheirOthers) {
  fs::path f = Dir().path() / "uefi.exe";
  WritePe(f, true);
  ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
  auto first = GetSubjectSignature(f, SubjectForm::kPe);
  ASSERT_TRUE(first.has_value());
  ASSERT_TRUE(testsign::AddSecondSigner(Dir().path(), f).has_value());
  for (size_t i : {0, 1}) {
    auto alone = testsign::EntryAlone(f, i);
    ASSERT_TRUE(alone.has_value()) << alone.error().Message();
    auto v = Verify(*alone);
    EXPECT_EQ(v.exit_code, 0) << i << v.out << v.err;
  }
  const std::string two = testsupport::ReadBytes(f);

  auto entries = CertificateTableEntries(f);
  ASSERT_TRUE(entries.has_value()) << entries.error().Message();
  EXPECT_EQ(*entries, 2u);
  auto got = GetSubjectSignature(f, SubjectForm::kPe);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_TRUE(*got == *first);
  std::u16string name = Wide(f.string());
  GUID g = SubjectGuid(SubjectForm::kPe);
  SIP_SUBJECTINFO si{};
  si.cbSize = 80;
  si.pgSubjectType = &g;
  si.pwsFileName = name.c_str();
  DWORD enc = 0, size = 0;
  EXPECT_EQ(CryptSIPGetSignedDataMsg(&si, &enc, 0, &size, nullptr), TRUE);
  EXPECT_EQ(size, first->size());

  EXPECT_EQ(Ex3(f, SIGNER_TIMESTAMP_RFC3161, 0, rfc_, "2.16.840.1.101.3.4.2.1"), static_cast<HRESULT>(ERROR_NOT_SUPPORTED));
  EXPECT_TRUE(testsupport::ReadBytes(f) == two);
  const std::string thumb = testpki::Sha1Thumbprint(platform_test::Pki().leaf_rsa.cert.get());
  const std::string servers = tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161";
  for (const auto& args : {std::vector<std::string>{"sign", f.string(), "--thumbprint", thumb, "--mode", "SHA2Append"},
                           std::vector<std::string>{"timestamp", f.string(), "--timestamp", servers}}) {
    SCOPED_TRACE(args[0]);
    auto r = Admin(Root(), args);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名"), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::ReadBytes(f) == two);
  }

  // Replacing the signatures and removing them still take the whole table.
  ASSERT_EQ(Sign(f, CALG_SHA1), 0);
  EXPECT_EQ(CertificateTableEntries(f).value_or(0), 1u);
  auto v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  ASSERT_TRUE(testsign::AddSecondSigner(Dir().path(), f).has_value());
  ASSERT_TRUE(RemoveSubjectSignature(f, SubjectForm::kPe).has_value());
  EXPECT_EQ(CertificateTableEntries(f).value_or(9), 0u);
}

// The admin tool's roads that replace the file by a rename (a small image signed through a new file beside
// it; signing with a timestamp and timestamping, through a working copy): another program writes ten bytes
// into the file while the signer holds before its write (WINPLAT_SIGN_HOLD). Each fails and says why, the
// file keeps exactly that program's bytes, and no temporary is left.
TEST_F(TimestampTest, AdminKeepsAChangeMadeWhileItSigns) {
  fs::path ca = Dir().path() / "intermediate.pem";
  testsupport::WriteBytes(ca, testpki::CertPem(platform_test::Pki().intermediate.cert.get()));
  ASSERT_EQ(Admin(Root(), {"add-cert", ca.string(), "--store", "CA"}).exit_code, 0);
  const std::string thumb = testpki::Sha1Thumbprint(platform_test::Pki().leaf_rsa.cert.get());
  const std::string servers = tsa_->url() + "/authenticode," + tsa_->url() + "/rfc3161";
  const fs::path work = Dir().path() / "work", f = work / "held.exe", hold = Dir().path() / "hold";
  fs::create_directories(work);
  struct Case {
    const char* name;
    bool signed_first;
    std::vector<std::string> args;
    std::string says;
  };
  const Case cases[] = {
      {"sign (a new file beside it)", false, {"sign", f.string(), "--thumbprint", thumb, "--mode", "SHA2Sign"},
       "0x80092003: " + SystemErrorText(CRYPT_E_FILE_ERROR) + " (the file changed while it was being signed)"},
      {"sign with a timestamp (a working copy)", false,
       {"sign", f.string(), "--thumbprint", thumb, "--mode", "SHA2Sign", "--timestamp", servers},
       "文件写入失败: the file changed while it was being signed"},
      {"timestamp (a working copy)", true, {"timestamp", f.string(), "--timestamp", servers},
       "文件写入失败: the file changed while it was being signed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WritePe(f, false);
    if (c.signed_first) {
      ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
    }
    std::string kept;
    auto r = testsupport::WhileHeld(
        hold, [&] { return Admin(Root(), c.args, {{"WINPLAT_SIGN_HOLD", hold.string()}}); },
        [&] {
          std::fstream io(f, std::ios::in | std::ios::out | std::ios::binary);
          io.seekp(static_cast<std::streamoff>(fs::file_size(f) / 2));
          io.write("0123456789", 10);
          io.close();
          kept = testsupport::ReadBytes(f);
        });
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_TRUE(testsupport::ReadBytes(f) == kept) << "the other program's write is lost";
    EXPECT_EQ(testsupport::SortedNames(work), std::vector<std::string>{"held.exe"});
  }
}

// A server that keeps its reply back is given up at the deadlines of the settings, long before it answers;
// the file keeps its signature without a timestamp.
TEST_F(TimestampTest, DeadlinesEndASlowServer) {
  fs::path f = Dir().path() / "slow.exe";
  WritePe(f, false);
  ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
  const std::string before = testsupport::ReadBytes(f);
  testsupport::WriteBytes(tsa_->state() / "tsa-fault", "slow");
  testsupport::ScopedEnv connect("WINPLAT_TSA_CONNECT_TIMEOUT", "1"), total("WINPLAT_TSA_TIMEOUT", "1.5");
  EXPECT_EQ(CurrentTimestampDeadlines().total, std::chrono::milliseconds(1500));
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "RFC 3161");
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Ex3(f, legacy ? SIGNER_TIMESTAMP_AUTHENTICODE : SIGNER_TIMESTAMP_RFC3161, 0, legacy ? legacy_ : rfc_,
                  "2.16.840.1.101.3.4.2.1"),
              static_cast<HRESULT>(TRUST_E_TIME_STAMP));
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    EXPECT_TRUE(testsupport::ReadBytes(f) == before);
  }
  testsupport::ScopedEnv junk("WINPLAT_TSA_TIMEOUT", "soon");
  EXPECT_EQ(CurrentTimestampDeadlines().total, std::chrono::seconds(60));
}

// A large unsigned image is signed in place (same inode, nothing copied) with a correct checksum; a signed one
// is re-signed through a new file. Both verify.
TEST_F(SignerTest, LargeUnsignedImageIsSignedInPlace) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    fs::path f = Dir().path() / "big.exe";
    // An odd size: the signature then starts after padding.
    auto pe = testpe::MakePe(plus, (40u << 20) + 3);
    testsupport::WriteBytes(f, std::string(pe.begin(), pe.end()));
    struct stat before {};
    ASSERT_EQ(::stat(f.c_str(), &before), 0);
    ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
    struct stat after {};
    ASSERT_EQ(::stat(f.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    auto v = Verify(f);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    // The checksum written from the digest pass equals a fresh computation over the whole signed file.
    int fd = ::open(f.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    auto h = common::pe::ReadHeader(fd);
    auto sum = common::pe::ComputeChecksum(fd, h->checksum_offset);
    ::close(fd);
    ASSERT_TRUE(h.has_value() && sum.has_value());
    EXPECT_EQ(h->checksum, *sum);
    // The untouched part is the original image.
    const std::string now = testsupport::ReadBytes(f), orig(pe.begin(), pe.end());
    EXPECT_TRUE(now.compare(0, h->checksum_offset, orig, 0, h->checksum_offset) == 0);
    const size_t rest = h->cert_entry_offset + 8;
    EXPECT_TRUE(now.compare(rest, orig.size() - rest, orig, rest, orig.size() - rest) == 0);

    ASSERT_EQ(Sign(f, CALG_SHA1), 0);
    struct stat resigned {};
    ASSERT_EQ(::stat(f.c_str(), &resigned), 0);
    EXPECT_NE(resigned.st_ino, before.st_ino);
    v = Verify(f);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ(Only(Field(v.out, "Message digest algorithm")), "SHA1");
    fs::remove(f);
  }
}

// With two nested-signature attributes, the indexes run on across them: 1 and 2 name the first and the second
// attribute's signatures; 3 names none.
TEST_F(SignerTest, NestedIndexCountsAcrossAttributes) {
  const auto& pki = platform_test::Pki();
  std::string digest(32, '\x5a');
  auto indirect = common::pe::PeIndirectData(EVP_sha256(), common::asn1::View(digest));
  ASSERT_TRUE(indirect.has_value());
  const std::string first = testsign::SignIndirectData(*indirect, pki.leaf_ec.key.get(), pki.leaf_ec.cert.get(), {},
                                                       EVP_sha256());
  const std::string second = testsign::SignIndirectData(*indirect, pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(),
                                                        {}, EVP_sha256());
  const std::string outer = testsign::SignIndirectData(*indirect, pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(),
                                                       {}, EVP_sha1(), first);
  // A second nested-signature attribute after the first one.
  namespace a = common::asn1;
  const a::Bytes attr = a::Sequence(a::Concat(a::Oid("1.3.6.1.4.1.311.2.4.1").Encode(), a::Set(a::View(second))));
  auto two = EmbedTimestamp(outer, 0, std::string(attr.begin(), attr.end()), {});
  ASSERT_TRUE(two.has_value()) << two.error().Message();
  auto value_of = [](const std::string& der) {
    auto t = FindTimestampTarget(der, 0);
    return t ? t->encrypted_digest : std::string();
  };
  for (auto [index, want] : {std::pair{0u, value_of(outer)}, std::pair{1u, value_of(first)},
                             std::pair{2u, value_of(second)}}) {
    auto t = FindTimestampTarget(*two, index);
    ASSERT_TRUE(t.has_value()) << index;
    EXPECT_EQ(t->encrypted_digest, want) << index;
    EXPECT_EQ(t->digest_oid, index == 0 ? "1.3.14.3.2.26" : "2.16.840.1.101.3.4.2.1");
  }
  auto none = FindTimestampTarget(*two, 3);
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Code(), TRUST_E_NOSIGNATURE);
  // A stamp at index 2 lands in the second attribute and leaves the first one's bytes as they were.
  const std::string stamp("\x30\x09\x06\x03\x2a\x03\x04\x31\x02\x05\x00", 11);
  auto stamped = EmbedTimestamp(*two, 2, stamp, {});
  ASSERT_TRUE(stamped.has_value());
  EXPECT_NE(stamped->find(first), std::string::npos);
  EXPECT_EQ(stamped->find(second), std::string::npos);
  EXPECT_EQ(value_of(*stamped), value_of(outer));
}

// Elements whose content the BER pass never checked (primitive ones) are not walked as structure: the editor
// refuses them, so what it writes is always a signature it can read again.
TEST_F(SignerTest, PrimitiveWrappersAreRefused) {
  const auto& pki = platform_test::Pki();
  std::string digest(32, '\x5a');
  auto indirect = common::pe::PeIndirectData(EVP_sha256(), common::asn1::View(digest));
  ASSERT_TRUE(indirect.has_value());
  const std::string good = testsign::SignIndirectData(*indirect, pki.leaf_rsa.key.get(), pki.leaf_rsa.cert.get(),
                                                      {}, EVP_sha256());
  ASSERT_TRUE(FindTimestampTarget(good, 0).has_value());
  // The content info as a private-class primitive, and its [0] wrapper as a primitive.
  std::string outer = good;
  outer[0] = '\xd0';
  std::string wrapper = good;
  const std::string signed_data("\x06\x09\x2a\x86\x48\x86\xf7\x0d\x01\x07\x02", 11);
  const size_t wrap_at = good.find(signed_data) + signed_data.size();
  ASSERT_EQ(good[wrap_at], '\xa0');
  wrapper[wrap_at] = '\x80';
  for (const auto& [name, der] : {std::pair{"content info", outer}, std::pair{"wrapper", wrapper}}) {
    auto t = FindTimestampTarget(der, 0);
    ASSERT_FALSE(t.has_value()) << name;
    EXPECT_EQ(t.error().Code(), CRYPT_E_BAD_ENCODE) << name;
    EXPECT_FALSE(EmbedTimestamp(der, 0, "\x30\x00", {}).has_value()) << name;
  }
}

namespace {

// The subject lines `openssl pkcs7 -print_certs` gives for a DER signature, in bag order.
std::vector<std::string> BagSubjects(const fs::path& dir, const std::string& der) {
  testsupport::WriteBytes(dir / "bag.p7", der);
  auto r = common::RunProcess({"openssl", "pkcs7", "-inform", "DER", "-in", (dir / "bag.p7").string(), "-print_certs",
                               "-noout"});
  EXPECT_TRUE(r && r->exit_code == 0) << (r ? r->err : r.error().Message());
  std::vector<std::string> out;
  if (!r) return out;
  size_t pos = 0;
  while ((pos = r->out.find("subject=", pos)) != std::string::npos) {
    size_t end = r->out.find('\n', pos);
    std::string line = r->out.substr(pos, end - pos);
    out.push_back(line.substr(line.find("CN = ") + 5));
    pos = end;
  }
  return out;
}

// Whether osslsigncode found the PE checksum right: the one stored equals its own computation.
bool ChecksumRight(const std::string& verify_out) {
  const auto c = testsign::PeChecksumsIn(verify_out);
  return !c.current.empty() && c.current == c.calculated;
}

std::string Str(const common::asn1::Bytes& b) { return std::string(b.begin(), b.end()); }

struct Inode {
  explicit Inode(const fs::path& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    ino = st.st_ino;
  }
  ino_t ino = 0;
};

}  // namespace

// Without provider information the key comes from the certificate's key-provider property, and every
// certificate of the given store goes into the signature after the signing one. A certificate without the
// property cannot sign.
TEST_F(SignerTest, WithoutProviderTheCertificateNamesTheKey) {
  const auto& pki = platform_test::Pki();
  fs::path f = Dir().path() / "app.exe";
  WritePe(f, true);
  HCERTSTORE chain = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
  for (X509* c : {pki.intermediate.cert.get(), pki.root.cert.get(), pki.tsa.cert.get()}) {
    const std::string der = testpki::CertDer(c);
    ASSERT_TRUE(CertAddEncodedCertificateToStore(chain, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                 static_cast<DWORD>(der.size()), CERT_STORE_ADD_NEW, nullptr));
  }
  ASSERT_EQ(SignWith(f, CALG_SHA_256, cert_, chain, nullptr), 0);
  auto v = Verify(f);
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
  auto sig = GetSubjectSignature(f, SubjectForm::kPe);
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(BagSubjects(Dir().path(), *sig),
            (std::vector<std::string>{"Test Publisher RSA", "Test Code Signing CA", "Test Root CA",
                                      "Test Timestamp Authority"}));

  const std::string before = testsupport::ReadBytes(f);
  const std::string leaf = Der(cert_);
  PCCERT_CONTEXT bare = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(leaf.data()),
                                                     static_cast<DWORD>(leaf.size()));
  EXPECT_EQ(static_cast<DWORD>(SignWith(f, CALG_SHA1, bare, chain, nullptr)), CRYPT_E_NO_KEY_PROPERTY);
  EXPECT_TRUE(testsupport::ReadBytes(f) == before);
  CertFreeCertificateContext(bare);
  CertCloseStore(chain, 0);
}

// As catalog members only images and cabinets have packages of their own; installer packages and catalogs
// are flat subjects, and a flat subject's signature can be neither read, written nor removed.
TEST_F(SignerTest, CatalogMemberRouteKnowsImagesCabinetsAndFlatFiles) {
  const Dll crypt32("crypt32.dll");
  const Proc guid_proc(crypt32, "CryptSIPRetrieveSubjectGuidForCatalogFile");
  for (const auto& c : kForms) {
    SCOPED_TRACE(c.name);
    fs::path f = Dir().path() / c.file;
    c.make(f);
    ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
    const std::string before = testsupport::ReadBytes(f);
    std::u16string name = Wide(f.string());
    GUID g{};
    ASSERT_EQ(*guid_proc.Call<decltype(CryptSIPRetrieveSubjectGuidForCatalogFile)>(name.c_str(), nullptr, &g), TRUE);
    const bool own = c.form == SubjectForm::kPe || c.form == SubjectForm::kCabinet;
    EXPECT_EQ(g, own ? SubjectGuid(c.form) : kSubjectFlat);
    SIP_SUBJECTINFO si{};
    si.pgSubjectType = &g;
    si.pwsFileName = name.c_str();
    DWORD enc = 0, size = 0, index = 0;
    EXPECT_EQ(CryptSIPGetSignedDataMsg(&si, &enc, 0, &size, nullptr), own ? TRUE : FALSE);
    if (own) {
      EXPECT_GT(size, 0u);
      continue;
    }
    EXPECT_EQ(GetLastError(), TRUST_E_SUBJECT_FORM_UNKNOWN);
    std::string any(before.substr(0, 100));
    EXPECT_EQ(CryptSIPPutSignedDataMsg(&si, PKCS_7_ASN_ENCODING, &index, static_cast<DWORD>(any.size()),
                                       reinterpret_cast<BYTE*>(any.data())),
              FALSE);
    EXPECT_EQ(GetLastError(), TRUST_E_SUBJECT_FORM_UNKNOWN);
    EXPECT_EQ(CryptSIPRemoveSignedDataMsg(&si, 0), FALSE);
    EXPECT_EQ(GetLastError(), TRUST_E_SUBJECT_FORM_UNKNOWN);
    EXPECT_TRUE(testsupport::ReadBytes(f) == before);
    fs::remove(f);
  }
}

// An unauthenticated attribute added to the first signer of a decoded message: the nested signature of a
// SHA-1 signature is a SHA-256 one, and both verify once the message is put back; taking the attribute away
// again gives the original bytes, so nothing else moved. A second one goes after the first.
TEST_F(SignerTest, UnauthenticatedAttributeLeavesEveryOtherByte) {
  namespace a = common::asn1;
  fs::path outer_file = Dir().path() / "outer.exe", inner_file = Dir().path() / "inner.exe";
  WritePe(outer_file, false);
  fs::copy_file(outer_file, inner_file);
  ASSERT_EQ(Sign(outer_file, CALG_SHA1), 0);
  ASSERT_EQ(Sign(inner_file, CALG_SHA_256), 0);
  const std::string outer = *GetSubjectSignature(outer_file, SubjectForm::kPe);
  const std::string inner = *GetSubjectSignature(inner_file, SubjectForm::kPe);

  auto add = [&](const std::string& message, DWORD signer, const std::string& attr, DWORD* code) {
    HCRYPTMSG m = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    EXPECT_TRUE(CryptMsgUpdate(m, reinterpret_cast<const BYTE*>(message.data()), static_cast<DWORD>(message.size()),
                               TRUE));
    CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, signer,
                                               {static_cast<DWORD>(attr.size()),
                                                reinterpret_cast<BYTE*>(const_cast<char*>(attr.data()))}};
    std::string out;
    *code = CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para) ? 0 : GetLastError();
    if (*code == 0) {
      DWORD size = 0;
      CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, nullptr, &size);
      out.resize(size);
      CryptMsgGetParam(m, CMSG_ENCODED_MESSAGE, 0, out.data(), &size);
    }
    CryptMsgClose(m);
    return out;
  };
  CRYPT_ATTR_BLOB value{static_cast<DWORD>(inner.size()), reinterpret_cast<BYTE*>(const_cast<char*>(inner.data()))};
  char oid[] = "1.3.6.1.4.1.311.2.4.1";
  CRYPT_ATTRIBUTE attribute{oid, 1, &value};
  DWORD size = 0;
  ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, PKCS_ATTRIBUTE, &attribute, nullptr, &size));
  std::string attr(size, '\0');
  ASSERT_TRUE(CryptEncodeObject(X509_ASN_ENCODING, PKCS_ATTRIBUTE, &attribute, reinterpret_cast<BYTE*>(attr.data()),
                                &size));
  EXPECT_TRUE(attr == Str(a::Sequence(a::Concat(a::Oid(oid).Encode(), a::Set(a::View(inner))))));

  DWORD code = 0;
  const std::string nested = add(outer, 0, attr, &code);
  ASSERT_EQ(code, 0u);
  const std::string twice = add(nested, 0, attr, &code);
  ASSERT_EQ(code, 0u);

  // Without its signer's last element, the message is the original one, byte for byte.
  auto strip = [](const std::string& m) {
    auto ci = a::ParseOne(a::View(m));
    a::Reader cr(ci->content);
    auto type = cr.Next();
    auto wrap = cr.Next();
    auto sd = a::ParseOne(wrap->content);
    a::Reader sr(sd->content);
    a::Bytes fields;
    while (!sr.Empty()) {
      auto e = sr.Next();
      if (!sr.Empty()) {
        a::Append(fields, e->full);
        continue;
      }
      a::Reader set(e->content);
      auto signer = set.Next();
      a::Reader fr(signer->content);
      a::Bytes kept;
      while (!fr.Empty()) {
        auto x = fr.Next();
        if (!fr.Empty()) a::Append(kept, x->full);
      }
      a::Append(fields, a::Set(a::Sequence(kept)));
    }
    return Str(a::Sequence(a::Concat(type->full, a::Explicit(0, a::Sequence(fields)))));
  };
  EXPECT_TRUE(strip(nested) == outer);

  // Put back into the image: osslsigncode verifies both signatures; the message holds the attribute twice.
  std::u16string name = Wide(outer_file.string());
  SIP_SUBJECTINFO si{};
  si.pwsFileName = name.c_str();
  DWORD index = 0;
  for (const auto& [message, count] : {std::pair{nested, 1u}, std::pair{twice, 2u}}) {
    ASSERT_TRUE(CryptSIPPutSignedDataMsg(&si, PKCS_7_ASN_ENCODING, &index, static_cast<DWORD>(message.size()),
                                         reinterpret_cast<BYTE*>(const_cast<char*>(message.data()))));
    auto v = Verify(outer_file);
    EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
    EXPECT_EQ(Field(v.out, "Number of verified signatures"), std::vector<std::string>{std::to_string(count + 1)})
        << v.out;
  }

  struct Refusal {
    const char* name;
    std::string message;
    DWORD signer;
    std::string attr;
    DWORD code;
  };
  const std::string not_signed = Str(a::Sequence(a::Concat(a::Oid("1.2.840.113549.1.7.1").Encode(),
                                                                    a::Explicit(0, a::OctetString(a::View(std::string_view("x")))))));
  const Refusal refusals[] = {
      {"second signer", outer, 1, attr, CRYPT_E_INVALID_INDEX},
      {"not an attribute", outer, 0, std::string("\x04\x01\x00", 3), CRYPT_E_BAD_ENCODE},
      {"attribute with trailing bytes", outer, 0, attr + std::string("\x05\x00", 2), CRYPT_E_BAD_ENCODE},
      {"not signed data", not_signed, 0, attr, CRYPT_E_BAD_ENCODE},
  };
  for (const auto& r : refusals) {
    DWORD got = 0;
    add(r.message, r.signer, r.attr, &got);
    EXPECT_EQ(got, r.code) << r.name;
  }
  HCRYPTMSG m = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA para{sizeof para, 0, {static_cast<DWORD>(attr.size()),
                                                              reinterpret_cast<BYTE*>(attr.data())}};
  EXPECT_FALSE(CryptMsgControl(m, 0, CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR, &para));
  EXPECT_EQ(GetLastError(), CRYPT_E_STREAM_MSG_NOT_READY);
  EXPECT_FALSE(CryptMsgControl(m, 0, 9, &para));
  EXPECT_EQ(GetLastError(), CRYPT_E_CONTROL_TYPE);
  CryptMsgClose(m);
}

// A scratch image is changed in place by signing, put and remove (same inode throughout), and ends as the
// same bytes an unmarked copy gets through new files; its checksum stays right, also after starting wrong.
TEST_F(SignerTest, ScratchImagesAreChangedInPlace) {
  for (bool plus : {false, true}) {
    SCOPED_TRACE(plus ? "PE32+" : "PE32");
    fs::path scratch = Dir().path() / "scratch.exe", plain = Dir().path() / "plain.exe";
    auto pe = testpe::MakePe(plus, 50001);
    testsupport::WriteBytes(plain, std::string(pe.begin(), pe.end()));
    // The scratch copy starts with a checksum that cannot be right.
    std::string wrong(pe.begin(), pe.end());
    const uint32_t lfanew = static_cast<uint8_t>(wrong[60]) | static_cast<uint8_t>(wrong[61]) << 8;
    wrong.replace(lfanew + 88, 4, "\x78\x56\x34\xff");
    testsupport::WriteBytes(scratch, wrong);
    auto mark = MarkScratch(scratch);
    ASSERT_TRUE(mark.has_value());
    const Inode start(scratch);

    const std::string extra("\x30\x09\x06\x03\x2a\x03\x04\x31\x02\x05\x00", 11);
    // A signature made on a third copy, to be put into the unsigned images.
    fs::path third = Dir().path() / "third.exe";
    testsupport::WriteBytes(third, std::string(pe.begin(), pe.end()));
    ASSERT_EQ(Sign(third, CALG_SHA1), 0);
    const std::string made_elsewhere = *GetSubjectSignature(third, SubjectForm::kPe);
    const std::vector<std::pair<const char*, std::function<void(const fs::path&)>>> steps = {
        {"put into the unsigned image",
         [&](const fs::path& f) {
           ASSERT_TRUE(PutSubjectSignature(f, SubjectForm::kPe, common::asn1::View(made_elsewhere)).has_value());
         }},
        {"remove", [&](const fs::path& f) { ASSERT_TRUE(RemoveSubjectSignature(f, SubjectForm::kPe).has_value()); }},
        {"sign SHA-1", [&](const fs::path& f) { ASSERT_EQ(Sign(f, CALG_SHA1), 0); }},
        {"sign SHA-256 over it", [&](const fs::path& f) { ASSERT_EQ(Sign(f, CALG_SHA_256), 0); }},
        {"put an edited signature",
         [&](const fs::path& f) {
           auto sig = GetSubjectSignature(f, SubjectForm::kPe);
           auto edited = detail::AddUnauthenticatedAttribute(*sig, extra);
           ASSERT_TRUE(edited.has_value());
           ASSERT_TRUE(PutSubjectSignature(f, SubjectForm::kPe, common::asn1::View(*edited)).has_value());
         }},
        {"remove", [&](const fs::path& f) { ASSERT_TRUE(RemoveSubjectSignature(f, SubjectForm::kPe).has_value()); }},
        {"sign again", [&](const fs::path& f) { ASSERT_EQ(Sign(f, CALG_SHA1), 0); }},
    };
    for (const auto& [what, step] : steps) {
      SCOPED_TRACE(what);
      step(scratch);
      step(plain);
      EXPECT_EQ(Inode(scratch).ino, start.ino);
      std::string a = testsupport::ReadBytes(scratch), b = testsupport::ReadBytes(plain);
      if (std::string_view(what) == "put into the unsigned image") {
        // The plain copy keeps the right checksum it had; the scratch one had a wrong one, now computed.
        auto v = Verify(scratch);
        EXPECT_TRUE(ChecksumRight(v.out)) << v.out;
      }
      if (std::string_view(what) == "remove") {
        // Removal through a new file keeps the old checksum; in place it is brought up to date.
        a.replace(lfanew + 88, 4, 4, '\0');
        b.replace(lfanew + 88, 4, 4, '\0');
      } else {
        auto v = Verify(scratch);
        EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
        EXPECT_TRUE(ChecksumRight(v.out)) << v.out;
      }
      EXPECT_TRUE(a == b);
    }
    *mark = ScratchMark();
    // Unmarked, the same file is rewritten through a new one again.
    ASSERT_EQ(Sign(scratch, CALG_SHA_256), 0);
    EXPECT_NE(Inode(scratch).ino, start.ino);
    fs::remove(scratch);
    fs::remove(plain);
  }
}

// A scratch copy filled by CopyIntoScratch holds the original's bytes (an unsigned image with odd trailing
// data gets the zero padding its signing adds); the digests and checksum sum taken on the way make its
// signings (SHA-1, then SHA-256 over it) the very bytes that signing an unmarked copy gives.
TEST_F(SignerTest, ScratchCopyTakesTheDigestsOnTheWay) {
  struct Case {
    const char* name;
    std::function<std::string()> make;
    size_t padding;
  };
  auto pe = [](bool plus, const std::string& tail) {
    auto b = testpe::MakePe(plus, 20000);
    return std::string(b.begin(), b.end()) + tail;
  };
  const Case cases[] = {
      {"PE32", [&] { return pe(false, ""); }, 0},
      {"PE32+ with odd trailing data", [&] { return pe(true, testsupport::Pattern(1001, 9)); }, 7},
      {"signed PE32",
       [&] {
         const fs::path f = Dir().path() / "presigned.exe";
         testsupport::WriteBytes(f, pe(false, testsupport::Pattern(13, 2)));
         EXPECT_EQ(Sign(f, CALG_SHA_256), 0);
         return testsupport::ReadBytes(f);
       },
       0},
      {"not an image", [] { return testsupport::Pattern(5000, 4); }, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string original = c.make();
    const fs::path src = Dir().path() / "src.exe", scratch = Dir().path() / "scratch.exe",
                   plain = Dir().path() / "plain.exe";
    testsupport::WriteBytes(src, original);
    testsupport::WriteBytes(plain, original);
    testsupport::WriteBytes(scratch, "");
    auto mark = MarkScratch(scratch);
    ASSERT_TRUE(mark.has_value());
    const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC), out = ::open(scratch.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_TRUE(CopyIntoScratch(in, out).has_value());
    ::close(in);
    ::close(out);
    EXPECT_TRUE(testsupport::ReadBytes(scratch) == original + std::string(c.padding, '\0'));
    if (std::string_view(c.name) == "not an image") continue;
    for (ALG_ID alg : {CALG_SHA1, CALG_SHA_256}) {
      ASSERT_EQ(Sign(scratch, alg), 0);
      ASSERT_EQ(Sign(plain, alg), 0);
      EXPECT_TRUE(testsupport::ReadBytes(scratch) == testsupport::ReadBytes(plain)) << alg;
      auto v = Verify(scratch);
      EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
      EXPECT_TRUE(ChecksumRight(v.out)) << v.out;
    }
  }
}

// A FIFO (or a folder) where a file is expected is refused at once: nothing waits for a writer that never
// comes.
TEST_F(SignerTest, FifoIsNoSubject) {
  const fs::path fifo = Dir().path() / "pipe.exe", folder = Dir().path() / "folder.exe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  fs::create_directories(folder);
  for (const fs::path& p : {fifo, folder}) {
    SCOPED_TRACE(p.filename().string());
    const std::u16string name = Wide(p.string());
    auto answer = std::async(std::launch::async, [&] {
      GUID g{};
      const BOOL plain = CryptSIPRetrieveSubjectGuid(name.c_str(), nullptr, &g);
      const DWORD code = GetLastError();
      const BOOL member = CryptSIPRetrieveSubjectGuidForCatalogFile(name.c_str(), nullptr, &g);
      return std::tuple{plain, code, member, GetLastError()};
    });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // Let the reader go before failing.
      const int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      answer.wait();
      if (w >= 0) ::close(w);
      FAIL() << "blocked on the FIFO";
    }
    EXPECT_EQ(answer.get(), std::tuple(FALSE, static_cast<DWORD>(CRYPT_E_FILE_ERROR), FALSE,
                                       static_cast<DWORD>(CRYPT_E_FILE_ERROR)));
  }
}

// Another program writes to the file after a pass read it (the writer lock holds back only this layer's
// writers): every pass, signing, signature edit and SignerSign (held by WINPLAT_SIGN_HOLD) on every form, in
// place or through a new file, then fails with CRYPT_E_FILE_ERROR and says why (through SignerSign, as the
// last error's reason); the file holds exactly what that program left, and nothing else is left beside it.
TEST_F(SignerTest, EveryPassKeepsAChangeMadeAfterItsRead) {
  const fs::path work = Dir().path() / "work";
  fs::create_directories(work);
  auto change = [](const fs::path& f) {
    // Ten bytes over the middle of the file, as another program would write them.
    int fd = ::open(f.c_str(), O_WRONLY);
    ASSERT_GE(fd, 0);
    struct stat st {};
    ASSERT_EQ(::fstat(fd, &st), 0);
    ASSERT_EQ(::pwrite(fd, "0123456789", 10, st.st_size / 2), 10);
    ::close(fd);
  };
  auto expect_kept = [&](const common::Status& s, const fs::path& f, const std::string& kept) {
    ASSERT_FALSE(s) << "the pass wrote over the changed file";
    EXPECT_EQ(static_cast<DWORD>(s.error().Code()), CRYPT_E_FILE_ERROR);
    EXPECT_TRUE(common::IsFileChanged(s.error())) << s.error().Message();
    EXPECT_TRUE(testsupport::ReadBytes(f) == kept) << "the other program's bytes are gone";
    EXPECT_EQ(testsupport::SortedNames(work), std::vector<std::string>{f.filename().string()});
  };
  auto signing_pass = [&](const FormCase& c, const fs::path& f) {
    SCOPED_TRACE("signing pass");
    c.make(f);
    auto p = PrepareSubject(f, c.form, EVP_sha256());
    ASSERT_TRUE(p) << p.error().Message();
    change(f);
    const std::string kept = testsupport::ReadBytes(f);
    const std::string sig(300, 'S');  // never embedded: the commit fails
    expect_kept((*p)->Commit(common::asn1::View(sig)), f, kept);
  };
  {
    SCOPED_TRACE("large image, signed in place");
    signing_pass({"big", "big.exe",
                  [](const fs::path& p) {
                    auto pe = testpe::MakePe(false, 40u << 20);
                    testsupport::WriteBytes(p, std::string(pe.begin(), pe.end()));
                  },
                  SubjectForm::kPe},
                 work / "big.exe");
    fs::remove(work / "big.exe");
  }
  for (const auto& c : kForms) {
    SCOPED_TRACE(c.name);
    const fs::path f = work / c.file;
    signing_pass(c, f);
    c.make(f);
    ASSERT_EQ(Sign(f, CALG_SHA_256), 0);
    {
      SCOPED_TRACE("signature edit");
      std::string kept;
      auto s = EditSubjectSignature(f, c.form, [&](const std::string& old) -> common::Result<std::string> {
        change(f);  // while the edit asks its server, say
        kept = testsupport::ReadBytes(f);
        return old;
      });
      expect_kept(s, f, kept);
    }
    {
      SCOPED_TRACE("SignerSign, held before it writes");
      const fs::path hold = Dir().path() / "hold";
      testsupport::ScopedEnv held_env("WINPLAT_SIGN_HOLD", hold.string());
      std::string reason, kept;
      const HRESULT r = testsupport::WhileHeld(
          hold,
          [&] {
            const HRESULT r = Sign(f, CALG_SHA_256);
            reason = LastErrorReason(static_cast<DWORD>(r));  // the calling thread's
            return r;
          },
          [&] {
            change(f);
            kept = testsupport::ReadBytes(f);
          });
      EXPECT_EQ(static_cast<DWORD>(r), CRYPT_E_FILE_ERROR);
      EXPECT_EQ(reason, "the file changed while it was being signed");
      EXPECT_TRUE(testsupport::ReadBytes(f) == kept);
      EXPECT_EQ(testsupport::SortedNames(work), std::vector<std::string>{c.file});
    }
    fs::remove(f);
  }
}

// Key containers held in memory, public-key import, key blobs and derived keys, checked with openssl; the
// file handles a writer opens; the system's one-line description.
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <vector>

#include "common/byteio.h"
#include "common/process.h"
#include "platform/system.h"
#include "platform/trust.h"
#include "tests/platform/fixture.h"

namespace {

using namespace winplat;
using platform_test::Pki;
using platform_test::RootTest;
namespace fs = std::filesystem;

constexpr char16_t kTemp[] = u"Ldv-APAczau Nmic Tbfqnbbgh";

std::string Openssl(const std::vector<std::string>& args) {
  auto r = common::RunProcess(args);
  EXPECT_TRUE(r && r->exit_code == 0) << args[0] << " " << args[1] << ": " << (r ? r->err : r.error().Message());
  return r ? r->out : std::string();
}

// "Modulus=..." of a certificate, as openssl prints it.
std::string CertModulus(const fs::path& dir, X509* cert) {
  testsupport::WriteBytes(dir / "cert.pem", testpki::CertPem(cert));
  return Openssl({"openssl", "x509", "-in", (dir / "cert.pem").string(), "-noout", "-modulus"});
}

std::string ProvText(HCRYPTPROV prov, DWORD param) {
  DWORD size = 0;
  if (!CryptGetProvParam(prov, param, nullptr, &size, 0)) return "?";
  std::string v(size, '\0');
  if (!CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(v.data()), &size, 0)) return "?";
  v.resize(size);
  if (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

DWORD ProvWord(HCRYPTPROV prov, DWORD param) {
  DWORD v = 0, size = sizeof v;
  return CryptGetProvParam(prov, param, reinterpret_cast<BYTE*>(&v), &size, 0) ? v : 0xFFFFFFFF;
}

DWORD KeyWord(HCRYPTKEY key, DWORD param) {
  DWORD v = 0, size = sizeof v;
  return CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&v), &size, 0) ? v : 0xFFFFFFFF;
}

// A blob through a size query and a call.
std::string Export(HCRYPTKEY key, HCRYPTKEY wrap, DWORD type) {
  DWORD size = 0;
  if (!CryptExportKey(key, wrap, type, 0, nullptr, &size)) return {};
  std::string blob(size, '\0');
  if (!CryptExportKey(key, wrap, type, 0, reinterpret_cast<BYTE*>(blob.data()), &size)) return {};
  blob.resize(size);
  return blob;
}

uint32_t Le32(const std::string& s, size_t at) {
  return static_cast<uint8_t>(s[at]) | static_cast<uint8_t>(s[at + 1]) << 8 | static_cast<uint8_t>(s[at + 2]) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(s[at + 3])) << 24;
}
std::string Le32Bytes(uint32_t v) {
  std::string s(4, '\0');
  common::PutLe32(reinterpret_cast<uint8_t*>(s.data()), v);
  return s;
}

// The RSA leaf's key as PKCS#8 DER.
std::string LeafPkcs8() {
  PKCS8_PRIV_KEY_INFO* info = EVP_PKEY2PKCS8(Pki().leaf_rsa.key.get());
  unsigned char* out = nullptr;
  int n = i2d_PKCS8_PRIV_KEY_INFO(info, &out);
  std::string der(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  PKCS8_PRIV_KEY_INFO_free(info);
  return der;
}

class KeyBlobTest : public RootTest {
 protected:
  // The RSA leaf's key in a new container `name` of `provider`, exportable or not; its key handle.
  HCRYPTKEY LeafKey(const std::string& name, bool exportable, const char16_t* provider = MS_ENH_RSA_AES_PROV_W) {
    EXPECT_TRUE(StoreKey(name, provider, PROV_RSA_FULL, AT_KEYEXCHANGE, LeafPkcs8(), exportable).has_value());
    std::u16string wname = Wide(name);
    HCRYPTPROV prov = 0;
    EXPECT_TRUE(CryptAcquireContextW(&prov, wname.c_str(), provider, PROV_RSA_FULL, 0)) << std::hex << GetLastError();
    provs_.push_back(prov);
    HCRYPTKEY key = 0;
    EXPECT_TRUE(CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
    return key;
  }
  // An RC4 key derived the way key files derive theirs: SHA-1 over salt and password.
  HCRYPTKEY Derived(HCRYPTPROV prov, const std::string& salt, const std::string& password, DWORD flags = 0) {
    HCRYPTHASH h = 0;
    EXPECT_TRUE(CryptCreateHash(prov, CALG_SHA1, 0, 0, &h));
    std::string data = salt + password;
    EXPECT_TRUE(CryptHashData(h, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0));
    HCRYPTKEY k = 0;
    EXPECT_TRUE(CryptDeriveKey(prov, CALG_RC4, h, flags, &k)) << std::hex << GetLastError();
    CryptDestroyHash(h);
    return k;
  }
  void TearDown() override {
    for (auto p : provs_) CryptReleaseContext(p, 0);
  }
  std::vector<HCRYPTPROV> provs_;
};

// The temporary container of public keys lives in this process only: never on disk, gone once deleted.
TEST_F(KeyBlobTest, TemporaryContainerStaysInMemory) {
  HCRYPTPROV prov = 0;
  ASSERT_FALSE(CryptAcquireContextW(&prov, kTemp, nullptr, PROV_RSA_FULL, 0));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  ASSERT_TRUE(CryptAcquireContextW(&prov, kTemp, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  provs_.push_back(prov);

  struct Param {
    DWORD id;
    std::string text;  // for the text parameters
    DWORD word;        // for the others
  };
  const Param wanted[] = {
      {PP_NAME, "Microsoft Strong Cryptographic Provider", 0},
      {PP_CONTAINER, "Ldv-APAczau Nmic Tbfqnbbgh", 0},
      {PP_PROVTYPE, "", PROV_RSA_FULL},
      {PP_KEYSPEC, "", AT_KEYEXCHANGE | AT_SIGNATURE},
      {PP_IMPTYPE, "", CRYPT_IMPL_SOFTWARE},
  };
  for (const auto& p : wanted) {
    SCOPED_TRACE(p.id);
    if (!p.text.empty()) EXPECT_EQ(ProvText(prov, p.id), p.text);
    else EXPECT_EQ(ProvWord(prov, p.id), p.word);
  }
  HCRYPTKEY none = 0;
  EXPECT_FALSE(CryptGetUserKey(prov, AT_SIGNATURE, &none));
  EXPECT_EQ(GetLastError(), NTE_NO_KEY);

  // Known to this process, absent from the disk.
  HCRYPTPROV again = 0;
  ASSERT_TRUE(CryptAcquireContextW(&again, kTemp, nullptr, PROV_RSA_FULL, 0));
  provs_.push_back(again);
  EXPECT_FALSE(CryptAcquireContextW(&none, kTemp, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(GetLastError(), NTE_EXISTS);
  auto listed = ListKeyContainers();
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->empty());
  size_t on_disk = 0;
  if (fs::exists(Root() / "keys"))
    for (const auto& e : fs::directory_iterator(Root() / "keys")) on_disk += e.is_directory();
  EXPECT_EQ(on_disk, 0u);

  HCRYPTPROV del = 0;
  ASSERT_TRUE(CryptAcquireContextW(&del, kTemp, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_FALSE(CryptAcquireContextW(&del, kTemp, nullptr, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEYSET);
  // The handles already open stay usable.
  EXPECT_EQ(ProvText(prov, PP_CONTAINER), "Ldv-APAczau Nmic Tbfqnbbgh");

  // A key stored into a new container is what brings it to the disk.
  ASSERT_TRUE(CryptAcquireContextW(&none, u"persisted", MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  provs_.push_back(none);
  std::string der = LeafPkcs8();
  CRYPT_PKCS8_IMPORT_PARAMS params{{static_cast<DWORD>(der.size()), reinterpret_cast<BYTE*>(der.data())},
                                   [](CRYPT_PRIVATE_KEY_INFO*, HCRYPTPROV* p, void*) -> BOOL {
                                     return CryptAcquireContextW(p, u"persisted", MS_ENHANCED_PROV_W, PROV_RSA_FULL, 0);
                                   },
                                   nullptr, nullptr, nullptr};
  ASSERT_TRUE(CryptImportPKCS8(params, 0, nullptr, nullptr)) << std::hex << GetLastError();
  listed = ListKeyContainers();
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].name, "persisted");
  EXPECT_EQ((*listed)[0].provider, "Microsoft Enhanced Cryptographic Provider v1.0");
}

// A certificate's public key imported into the temporary container: its length and algorithm, and a public
// blob that openssl reads as the certificate's key. Keys other than RSA are refused.
TEST_F(KeyBlobTest, PublicKeyImportAndBlob) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(CryptAcquireContextW(&prov, kTemp, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  provs_.push_back(prov);
  const auto& pki = Pki();
  for (X509* cert : {pki.leaf_rsa.cert.get(), pki.leaf_ec.cert.get()}) {
    const std::string der = testpki::CertDer(cert);
    PCCERT_CONTEXT ctx = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                      static_cast<DWORD>(der.size()));
    ASSERT_NE(ctx, nullptr);
    HCRYPTKEY key = 0;
    const BOOL ok = CryptImportPublicKeyInfo(prov, X509_ASN_ENCODING, &ctx->pCertInfo->SubjectPublicKeyInfo, &key);
    CertFreeCertificateContext(ctx);
    if (cert == pki.leaf_ec.cert.get()) {
      EXPECT_FALSE(ok);
      EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
      continue;
    }
    ASSERT_TRUE(ok) << std::hex << GetLastError();
    EXPECT_EQ(KeyWord(key, KP_KEYLEN), 2048u);
    EXPECT_EQ(KeyWord(key, KP_ALGID), CALG_RSA_KEYX);
    const std::string blob = Export(key, 0, PUBLICKEYBLOB);
    ASSERT_EQ(blob.size(), 8u + 12u + 256u);
    // Header words at their offsets: type, version, algorithm, "RSA1", bits, public exponent.
    EXPECT_EQ(blob[0], PUBLICKEYBLOB);
    EXPECT_EQ(blob[1], 2);
    EXPECT_EQ(Le32(blob, 4), CALG_RSA_KEYX);
    EXPECT_EQ(blob.substr(8, 4), "RSA1");
    EXPECT_EQ(Le32(blob, 12), 2048u);
    EXPECT_EQ(Le32(blob, 16), 65537u);
    testsupport::WriteBytes(Dir() / "pub.blob", blob);
    EXPECT_EQ(Openssl({"openssl", "rsa", "-pubin", "-inform", "MSBLOB", "-in", (Dir() / "pub.blob").string(), "-noout",
                   "-modulus"}),
              CertModulus(Dir().path(), cert));
    // A public key has no private blob.
    DWORD size = 0;
    EXPECT_FALSE(CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
    EXPECT_EQ(GetLastError(), NTE_BAD_KEY);
    CryptDestroyKey(key);
  }
}

// Private blobs of an exportable key, plain and encrypted with a key derived from salt and password, read by
// openssl as a PVK file (RC4 needs its legacy provider); 128-bit keys from the enhanced provider, 40-bit ones
// with zero salt from the base provider. A key that may not be exported gives no blob, not even a size.
TEST_F(KeyBlobTest, PrivateBlobsReadAsKeyFiles) {
  const std::string modulus = CertModulus(Dir().path(), Pki().leaf_rsa.cert.get());
  struct Case {
    const char* name;
    const char16_t* provider;
    std::string password;
    DWORD bits;
  };
  const Case cases[] = {
      {"plain", MS_ENH_RSA_AES_PROV_W, "", 0},
      {"enhanced provider", MS_ENH_RSA_AES_PROV_W, "s3cret", 128},
      {"base provider", MS_DEF_PROV_W, "s3cret", 40},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HCRYPTKEY key = LeafKey(c.name, true, c.provider);
    EXPECT_EQ(KeyWord(key, KP_PERMISSIONS) & CRYPT_EXPORT, CRYPT_EXPORT);
    const std::string salt = c.password.empty() ? "" : std::string("0123456789abcdef");
    HCRYPTKEY wrap = 0;
    if (!c.password.empty()) {
      wrap = Derived(provs_.back(), salt, c.password);
      EXPECT_EQ(KeyWord(wrap, KP_ALGID), CALG_RC4);
      EXPECT_EQ(KeyWord(wrap, KP_KEYLEN), c.bits);
    }
    std::string blob = Export(key, wrap, PRIVATEKEYBLOB);
    ASSERT_EQ(blob.size(), 8u + 12u + 256u * 2 + 128u * 5);
    EXPECT_EQ(blob[0], PRIVATEKEYBLOB);
    EXPECT_EQ(Le32(blob, 4), CALG_RSA_KEYX);
    EXPECT_EQ(blob.substr(8, 4) == "RSA2", c.password.empty());
    // The PVK container around it: magic, reserved, key type, encrypted, salt length, key length; salt; blob.
    blob.replace(4, 4, Le32Bytes(CALG_RSA_SIGN));
    const std::string pvk = Le32Bytes(0xB0B5F11E) + Le32Bytes(0) + Le32Bytes(2) + Le32Bytes(c.password.empty() ? 0 : 1) +
                            Le32Bytes(static_cast<uint32_t>(salt.size())) + Le32Bytes(static_cast<uint32_t>(blob.size())) +
                            salt + blob;
    testsupport::WriteBytes(Dir() / "key.pvk", pvk);
    std::vector<std::string> args = {"openssl", "rsa", "-inform", "PVK", "-in", (Dir() / "key.pvk").string(),
                                     "-noout", "-modulus"};
    if (c.password.empty()) {
      args.push_back("-passin");
      args.push_back("pass:");
    } else {
      for (const char* a : {"-provider", "legacy", "-provider", "default", "-passin"}) args.push_back(a);
      args.push_back("pass:" + c.password);
    }
    EXPECT_EQ(Openssl(args), modulus);
    if (wrap) CryptDestroyKey(wrap);
    CryptDestroyKey(key);
  }

  HCRYPTKEY locked = LeafKey("locked", false);
  EXPECT_EQ(KeyWord(locked, KP_PERMISSIONS) & CRYPT_EXPORT, 0u);
  DWORD size = 0;
  EXPECT_FALSE(CryptExportKey(locked, 0, PRIVATEKEYBLOB, 0, nullptr, &size));
  EXPECT_EQ(GetLastError(), NTE_BAD_KEY_STATE);
  // Its public half is still there for anyone.
  testsupport::WriteBytes(Dir() / "pub.blob", Export(locked, 0, PUBLICKEYBLOB));
  EXPECT_EQ(Openssl({"openssl", "rsa", "-pubin", "-inform", "MSBLOB", "-in", (Dir() / "pub.blob").string(), "-noout",
                 "-modulus"}),
            modulus);

  // Derivation refusals.
  HCRYPTHASH h = 0;
  ASSERT_TRUE(CryptCreateHash(provs_.back(), CALG_SHA1, 0, 0, &h));
  HCRYPTKEY k = 0;
  EXPECT_FALSE(CryptDeriveKey(provs_.back(), CALG_SHA1, h, 0, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_ALGID);
  EXPECT_FALSE(CryptDeriveKey(provs_.back(), CALG_RC4, h, 200u << 16, &k));
  EXPECT_EQ(GetLastError(), NTE_BAD_FLAGS);
  CryptDestroyHash(h);
}

// Opening a file for reading and writing: the Windows codes a caller reports.
TEST_F(KeyBlobTest, WriterHandlesReportWindowsCodes) {
  fs::path plain = Dir() / "plain.exe";
  testsupport::WriteBytes(plain, "MZ");
  // A running program's image cannot be written: a copy of sleep, started from this folder.
  fs::path busy = Dir() / "busy";
  fs::copy_file("/bin/sleep", busy);
  fs::permissions(busy, fs::perms::owner_all);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execl(busy.c_str(), "busy", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ASSERT_GT(pid, 0);
  // Wait until the image is mapped (the exec has happened).
  for (int i = 0; i < 200 && fs::read_symlink("/proc/" + std::to_string(pid) + "/exe").filename() != "busy"; ++i)
    ::usleep(10000);
  ::mkfifo((Dir() / "fifo").c_str(), 0600);

  struct Case {
    const char* name;
    fs::path file;
    DWORD code;  // 0: opens
  };
  const Case cases[] = {
      {"regular file", plain, 0},
      {"running program", busy, ERROR_SHARING_VIOLATION},
      {"missing", Dir() / "missing.exe", ERROR_FILE_NOT_FOUND},
      {"folder", Dir().path(), ERROR_ACCESS_DENIED},
      {"fifo", Dir() / "fifo", ERROR_ACCESS_DENIED},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::u16string name = Wide(c.file.string());
    HANDLE h = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    EXPECT_EQ(GetLastError(), c.code);
    EXPECT_EQ(h == INVALID_HANDLE_VALUE, c.code != 0);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  // Reading the busy image is fine.
  std::u16string name = Wide(busy.string());
  HANDLE h = CreateFileW(name.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  EXPECT_NE(h, INVALID_HANDLE_VALUE);
  CloseHandle(h);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST(SystemDescription, NamesDistributionKernelAndEdition) {
  struct Case {
    const char* name;
    SystemParts parts;
    std::string want;
  };
  const Case cases[] = {
      {"debian", {"Debian GNU/Linux 12 (bookworm)", "Linux", "6.1.0-18-amd64", "x86_64"},
       "Debian GNU/Linux 12 (bookworm) (Version 6.1, Build 6.1.0-18-amd64, 64-bit Edition)"},
      {"no os-release", {"", "Linux", "5.10.0", "armv7l"}, "Linux (Version 5.10, Build 5.10.0, 32-bit Edition)"},
      {"odd release", {"X", "Linux", "rc-kernel", "aarch64"}, "X (Version rc-kernel, Build rc-kernel, 64-bit Edition)"},
  };
  for (const auto& c : cases) EXPECT_EQ(DescribeSystem(c.parts), c.want) << c.name;

  struct Text {
    const char* text;
    std::string want;
  };
  const Text texts[] = {
      {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm)"},
      {"PRETTY_NAME='It''s'\n", "It"},
      {"PRETTY_NAME=\"say \\\"hi\\\"\"", "say \"hi\""},
      {"PRETTY_NAME=plain\r\n", "plain "},
      {"PRETTY_NAME=\"a\x1b[2Jb\"", "a [2Jb"},
      {"NAME=only", ""},
  };
  for (const auto& t : texts) EXPECT_EQ(OsReleasePrettyName(t.text), t.want) << t.text;

  // This machine, against what the shell reads of it.
  const std::string line = SystemDescription();
  auto uname = common::RunProcess({"uname", "-r"});
  ASSERT_TRUE(uname.has_value());
  std::string release = uname->out.substr(0, uname->out.find('\n'));
  EXPECT_NE(line.find("Build " + release + ","), std::string::npos) << line;
  auto pretty = common::RunProcess({"sh", "-c", ". /etc/os-release && printf %s \"$PRETTY_NAME\""});
  ASSERT_TRUE(pretty.has_value());
  EXPECT_TRUE(line.starts_with(pretty->out + " (Version ")) << line;
}

}  // namespace

#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "platform/root.h"
#include "tests/platform/fixture.h"

namespace {

using namespace winplat;
using platform_test::ImportPfx;
using platform_test::RootTest;
namespace fs = std::filesystem;

struct Worker {
  testpki::Identity id;
  std::string pfx;
  std::string sha1;
};

std::vector<Worker> MakeWorkers(int n) {
  static testpki::Identity ca = [] {
    testpki::Identity i;
    i.key = testpki::GenerateEc();
    i.cert = testpki::Issue({.common_name = "Race CA", .is_ca = true}, i.key.get());
    return i;
  }();
  std::vector<Worker> out;
  for (int i = 0; i < n; ++i) {
    Worker w;
    w.id.key = testpki::GenerateEc();
    w.id.cert = testpki::Issue({.common_name = "Racer " + std::to_string(i)}, w.id.key.get(), ca.cert.get(),
                               ca.key.get());
    w.pfx = testpki::Pkcs12(w.id.key.get(), w.id.cert.get(), {ca.cert.get()}, "pw");
    w.sha1 = testpki::Sha1Thumbprint(w.id.cert.get());
    out.push_back(std::move(w));
  }
  return out;
}

// Imports, finds and deletes its own certificate (and the shared CA that every PFX brings) many times, and
// ends with its certificate imported. Returns false on any unexpected result.
bool RunWorker(const Worker& w, int rounds) {
  std::string hash_bytes;
  for (size_t i = 0; i < w.sha1.size(); i += 2) hash_bytes.push_back(static_cast<char>(std::stoi(w.sha1.substr(i, 2), nullptr, 16)));
  CRYPT_HASH_BLOB hash{20, reinterpret_cast<BYTE*>(hash_bytes.data())};
  for (int r = 0; r < rounds; ++r) {
    if (!ImportPfx(w.pfx, u"pw", false)) return false;
    HCERTSTORE my = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (!my) return false;
    PCCERT_CONTEXT c = CertFindCertificateInStore(my, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, CERT_FIND_SHA1_HASH,
                                                  &hash, nullptr);
    bool ok = c != nullptr;
    // Walk the whole store while others write: every context must be whole.
    PCCERT_CONTEXT e = nullptr;
    while ((e = CertEnumCertificatesInStore(my, e)))
      if (e->cbCertEncoded == 0 || !e->pCertInfo) ok = false;
    if (c && r + 1 < rounds) ok = ok && CertDeleteCertificateFromStore(c);
    else if (c) CertFreeCertificateContext(c);
    CertCloseStore(my, 0);
    if (!ok) return false;
  }
  return true;
}

class ConcurrencyTest : public RootTest {};

TEST_F(ConcurrencyTest, ThreadsAndProcessesNeverCorruptTheRoot) {
  constexpr int kThreads = 4, kProcs = 2, kRounds = 6;
  auto workers = MakeWorkers(kThreads + kProcs);

  std::vector<pid_t> children;
  for (int p = 0; p < kProcs; ++p) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) ::_exit(RunWorker(workers[kThreads + p], kRounds) ? 0 : 1);
    children.push_back(pid);
  }
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      if (!RunWorker(workers[t], kRounds)) ++failed;
    });
  for (auto& t : threads) t.join();
  for (pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  EXPECT_EQ(failed.load(), 0);

  // The store holds every worker's certificate (and the shared CA), each whole, each bound to a key that signs.
  HCERTSTORE my = OpenSystem(u"MY");
  auto prints = Thumbprints(my);
  EXPECT_EQ(prints.size(), workers.size() + 1);
  for (const auto& w : workers) {
    EXPECT_NE(std::find(prints.begin(), prints.end(), w.sha1), prints.end());
  }
  PCCERT_CONTEXT c = nullptr;
  int signed_ok = 0;
  while ((c = CertEnumCertificatesInStore(my, c))) {
    HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
    DWORD spec = 0;
    if (!CryptAcquireCertificatePrivateKey(c, CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, nullptr, &key, &spec, nullptr))
      continue;
    BYTE digest[32] = {1, 2, 3};
    DWORD len = 0;
    BYTE sig[64];
    if (NCryptSignHash(key, nullptr, digest, 32, sig, sizeof sig, &len, 0) == 0 && len == 64) ++signed_ok;
    NCryptFreeObject(key);
  }
  EXPECT_EQ(signed_ok, static_cast<int>(workers.size()));
  CertCloseStore(my, 0);

  // No temporary or half-written file is left anywhere under the root.
  for (const auto& de : fs::recursive_directory_iterator(Root())) {
    std::string name = de.path().filename().string();
    bool lock = name == ".lock";
    EXPECT_TRUE(lock || name[0] != '.') << de.path();
    if (de.path().extension() == ".cer") {
      EXPECT_TRUE(fs::exists(fs::path(de.path()).replace_extension(".json"))) << de.path();
    }
  }
  auto keys = ListKeyContainers();
  ASSERT_TRUE(keys);
  // A container lives as long as its certificate: replaced and deleted certificates took theirs along.
  EXPECT_EQ(keys->size(), workers.size());
}

}  // namespace

#include "tests/support/testpki.h"

#include <openssl/x509_vfy.h>
#include <openssl/x509v3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/tempdir.h"

namespace {

// The PKI every other test leans on must chain the way real code-signing PKIs do.
TEST(TestPkiTest, LeavesChainToRootAndTsaUsageIsCritical) {
  auto pki = testpki::Make();
  X509_STORE* store = X509_STORE_new();
  X509_STORE_add_cert(store, pki.root.cert.get());
  STACK_OF(X509)* untrusted = sk_X509_new_null();
  sk_X509_push(untrusted, pki.intermediate.cert.get());
  for (X509* leaf : {pki.leaf_rsa.cert.get(), pki.leaf_ec.cert.get(), pki.tsa.cert.get()}) {
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, leaf, untrusted);
    EXPECT_EQ(X509_verify_cert(ctx), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx));
    X509_STORE_CTX_free(ctx);
  }
  sk_X509_free(untrusted);
  X509_STORE_free(store);
  int crit = 0;
  auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
      X509_get_ext_d2i(pki.tsa.cert.get(), NID_ext_key_usage, &crit, nullptr));
  ASSERT_NE(eku, nullptr);
  EXPECT_EQ(crit, 1);
  EXTENDED_KEY_USAGE_free(eku);
  EXPECT_EQ(testpki::Sha1Thumbprint(pki.root.cert.get()).size(), 40u);
}

// The kernel-driver hierarchy: the leaf chains to R; through the cross-certificate (R's name and key) the same
// chain reaches the code-verification root instead.
TEST(TestPkiTest, KernelLeafReachesTheCodeVerificationRootThroughTheCross) {
  auto k = testpki::MakeKernel();
  auto verifies = [&](X509* anchor, std::vector<X509*> middle) {
    X509_STORE* store = X509_STORE_new();
    X509_STORE_add_cert(store, anchor);
    STACK_OF(X509)* untrusted = sk_X509_new_null();
    for (X509* c : middle) sk_X509_push(untrusted, c);
    X509_STORE_CTX* ctx = X509_STORE_CTX_new();
    X509_STORE_CTX_init(ctx, store, k.leaf.cert.get(), untrusted);
    const bool ok = X509_verify_cert(ctx) == 1;
    X509_STORE_CTX_free(ctx);
    sk_X509_free(untrusted);
    X509_STORE_free(store);
    return ok;
  };
  EXPECT_TRUE(verifies(k.root.cert.get(), {k.intermediate.cert.get()}));
  EXPECT_TRUE(verifies(k.code_verification_root.cert.get(), {k.intermediate.cert.get(), k.cross.get()}));
  EXPECT_FALSE(verifies(k.code_verification_root.cert.get(), {k.intermediate.cert.get()}));
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(k.cross.get()), X509_get_subject_name(k.root.cert.get())), 0);
  EXPECT_EQ(EVP_PKEY_eq(X509_get0_pubkey(k.cross.get()), X509_get0_pubkey(k.root.cert.get())), 1);
  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_issuer_name(k.cross.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Microsoft Code Verification Root");
}

// Pooled keys: lent out, never twice at once, and never twice to one tree of processes (a test and the servers
// it starts), even after the process that had a key ended; so keys that a test expects to differ differ.
TEST(TestPkiTest, PooledKeysNeverRepeatWithinATreeOfProcesses) {
  testsupport::TempDir pool;
  testsupport::ScopedEnv dir("SUITE_KEY_POOL", pool.path().string());
  testsupport::ScopedEnv owner("SUITE_KEY_POOL_OWNER", std::to_string(::getpid()));
  // A key made in a child process of this tree, as a server started by the test makes one.
  auto child_key = [] {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::close(fds[0]);
      const std::string pem = testpki::KeyPem(testpki::GenerateRsa(1024).get());
      _exit(::write(fds[1], pem.data(), pem.size()) == static_cast<ssize_t>(pem.size()) ? 0 : 1);
    }
    ::close(fds[1]);
    std::string pem;
    char buf[4096];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) pem.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int st = 0;
    ::waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    return pem;
  };
  const std::string mine1 = testpki::KeyPem(testpki::GenerateRsa(1024).get());
  const std::string mine2 = testpki::KeyPem(testpki::GenerateRsa(1024).get());
  const std::string first = child_key();
  const std::string second = child_key();  // the first child has ended and its key is free again
  const std::set<std::string> all{mine1, mine2, first, second};
  EXPECT_EQ(all.size(), 4u);
  for (const auto& pem : all) EXPECT_NE(pem.find("BEGIN PRIVATE KEY"), std::string::npos);
  // Another tree may have a key this one had, once no process holds it.
  testsupport::ScopedEnv other("SUITE_KEY_POOL_OWNER", std::to_string(::getppid()));
  EXPECT_TRUE(all.contains(child_key()));
}

}  // namespace

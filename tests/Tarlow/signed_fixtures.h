#pragma once
// Signed files for Tarlow's verifier, made at test time: a test PKI (its root trusted through ROOT and given to
// osslsigncode as -CAfile), extra signers that break one rule each, a timestamp authority on 127.0.0.1, and
// PE images signed by osslsigncode.
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/process.h"
#include "tests/support/osslsign.h"
#include "tests/support/pe_writer.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"
#include "tests/support/tsa.h"

namespace tarlowtest {

namespace fs = std::filesystem;

inline void WriteText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << s;
}

inline testpki::Identity IssueFor(const testpki::CertSpec& spec, const testpki::Identity* issuer,
                                  testpki::Key key = nullptr) {
  testpki::Identity id;
  id.key = key ? key : testpki::GenerateRsa();
  id.cert = testpki::Issue(spec, id.key.get(), issuer ? issuer->cert.get() : nullptr,
                           issuer ? issuer->key.get() : nullptr);
  return id;
}

// A CRL of `issuer` revoking `serials`.
inline std::string CrlPem(const testpki::Identity& issuer, const std::vector<const ASN1_INTEGER*>& serials) {
  X509_CRL* crl = X509_CRL_new();
  X509_CRL_set_version(crl, 1);
  X509_CRL_set_issuer_name(crl, X509_get_subject_name(issuer.cert.get()));
  ASN1_TIME* now = ASN1_TIME_adj(nullptr, std::time(nullptr), -1, 0);
  ASN1_TIME* next = ASN1_TIME_adj(nullptr, std::time(nullptr), 30, 0);
  X509_CRL_set1_lastUpdate(crl, now);
  X509_CRL_set1_nextUpdate(crl, next);
  for (const ASN1_INTEGER* s : serials) {
    X509_REVOKED* r = X509_REVOKED_new();
    X509_REVOKED_set_serialNumber(r, const_cast<ASN1_INTEGER*>(s));
    X509_REVOKED_set_revocationDate(r, now);
    X509_CRL_add0_revoked(crl, r);
  }
  X509_CRL_sort(crl);
  X509_CRL_sign(crl, issuer.key.get(), EVP_sha256());
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509_CRL(bio, crl);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(n));
  BIO_free(bio);
  ASN1_TIME_free(now);
  ASN1_TIME_free(next);
  X509_CRL_free(crl);
  return out;
}

// Signing identities made once per test program.
struct Signers {
  testpki::Pki pki = testpki::Make();
  testpki::Identity revoked;      // under the intermediate, listed in its CRL
  testpki::Identity self_signed;  // its own issuer, code signing
  testpki::Identity foreign;      // under a root nobody trusts
  testpki::Identity foreign_root;
  testsupport::TempDir dir;

  Signers() {
    testsupport::RemoveAtExit(dir.path());
    testpki::CertSpec leaf{"Revoked Publisher"};
    leaf.eku = {"codeSigning"};
    revoked = IssueFor(leaf, &pki.intermediate);
    testpki::CertSpec self{"Self Signed Publisher"};
    self.eku = {"codeSigning"};
    self_signed = IssueFor(self, nullptr);
    testpki::CertSpec other{"Other Root"};
    other.is_ca = true;
    foreign_root = IssueFor(other, nullptr);
    testpki::CertSpec stranger{"Foreign Publisher"};
    stranger.eku = {"codeSigning"};
    foreign = IssueFor(stranger, &foreign_root);
    pki.WriteTo(Folder("good"));
    Write("revoked", revoked, {pki.intermediate.cert.get()});
    Write("self", self_signed, {});
    Write("foreign", foreign, {foreign_root.cert.get()});
    WriteText(dir.path() / "roots.pem", testpki::CertPem(pki.root.cert.get()));
    WriteText(dir.path() / "crls.pem",
              CrlPem(pki.intermediate, {X509_get0_serialNumber(revoked.cert.get())}) + CrlPem(pki.root, {}));
  }

  // osslsigncode's folder of one identity: chain.pem (the signer first) and leaf.key.
  fs::path Folder(const std::string& who) const { return dir.path() / who; }
  void Write(const std::string& who, const testpki::Identity& id, const std::vector<X509*>& chain) const {
    std::string pem = testpki::CertPem(id.cert.get());
    for (X509* c : chain) pem += testpki::CertPem(c);
    WriteText(Folder(who) / "chain.pem", pem);
    WriteText(Folder(who) / "leaf.key", testpki::KeyPem(id.key.get()));
  }
  fs::path Roots() const { return dir.path() / "roots.pem"; }
  fs::path Crls() const { return dir.path() / "crls.pem"; }
};

inline const Signers& TheSigners() {
  static const Signers* s = new Signers;
  return *s;
}

// A fresh unsigned PE image at `path` (its size varies with `extra`, so no two are the same file).
inline fs::path UnsignedPe(const fs::path& path, size_t extra = 1500) {
  auto pe = testpe::MakePe(true, extra);
  testsupport::WriteBytes(path, std::string(pe.begin(), pe.end()));
  return path;
}

// osslsigncode sign of `in` into `out` by `who`.
inline void OsslSign(const std::string& who, const fs::path& in, const fs::path& out,
                     const testsign::SignOptions& opts = {}) {
  auto s = testsign::Sign(TheSigners().Folder(who), in, out, opts);
  if (!s) throw std::runtime_error(s.error().Message());
}

// osslsigncode verify with the test root on both sides (and the revocation lists when asked): its exit status,
// and no signature of the file reported failed (osslsigncode 2.9 exits 0 when only a nested one fails, and
// reports that failure on either stream).
inline bool OsslVerifies(const fs::path& file, bool crls = false, const fs::path& catalog = {}) {
  std::vector<std::string> argv = {"osslsigncode", "verify", "-CAfile", TheSigners().Roots().string(),
                                   "-TSA-CAfile", TheSigners().Roots().string()};
  if (crls) argv.insert(argv.end(), {"-CRLfile", TheSigners().Crls().string()});
  if (!catalog.empty()) argv.insert(argv.end(), {"-catalog", catalog.string()});
  argv.insert(argv.end(), {"-in", file.string()});
  auto r = common::RunProcess(argv, testsign::LocalOnly());
  if (!r || r->exit_code != 0) return false;
  const std::string said = r->out + r->err;
  return said.find("Signature verification: failed") == std::string::npos && said.find("MISMATCH") == std::string::npos;
}

}  // namespace tarlowtest

/*
 * Makes RSA and EC keys and X.509 certificates with OpenSSL and converts them to PEM, DER, PKCS#12
 * and thumbprints. Issue() builds and signs one certificate; Make() and MakeKernel() call it from
 * the root downwards, since a child needs its issuer's certificate and key. GenerateRsa() asks a
 * pool of key files first and makes a new key when the pool gives none. The pool's state is in
 * those files, guarded by flock, and in a list of descriptors kept open until the process exits.
 */
#include "tests/support/testpki.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace testpki {

namespace {

void Check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("testpki: ") + what);
}

// Takes over b and frees it. The text is copied first because p points into the BIO's own memory.
std::string BioString(BIO* b) {
  char* p = nullptr;
  long n = BIO_get_mem_data(b, &p);
  std::string s(p, static_cast<size_t>(n));
  BIO_free(b);
  return s;
}

// Adds one extension written in OpenSSL's configuration syntax. Without an issuer the certificate
// serves as its own. Values such as "hash" are computed from the certificates in ctx, so the
// public key must already be set.
void AddExt(X509* cert, X509* issuer, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str());
  Check(ext != nullptr, "extension");
  // X509_add_ext stores a copy, so ext is still ours to free.
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
}

void WriteFile(const std::filesystem::path& p, const std::string& data) {
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f << data;
  Check(f.good(), "write file");
}

}  // namespace

// Making an RSA key costs a test program seconds of CPU, most of a short test's time. With SUITE_KEY_POOL set
// (the test programs set it to a folder of the build), keys are kept there and lent out instead: a key is held
// (flock) by one process while it lives, and a tree of processes (a test and the servers it starts, sharing
// SUITE_KEY_POOL_OWNER) never gets one key twice, so keys that a test expects to differ still differ.
namespace {

// The whole token must be a positive number: "12x" and an empty token are refused, and so are zero
// and negative values, which kill() would take as process groups.
bool PidAlive(const std::string& token) {
  char* end = nullptr;
  const long pid = std::strtol(token.c_str(), &end, 10);
  if (end == token.c_str() || *end != '\0' || pid <= 0) return false;
  // Signal 0 only asks whether the process exists. EPERM means that it does but belongs to another
  // user.
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// pread with its own offset reads from the start wherever the descriptor stands. An error ends the
// loop like the end of the file, so the caller may get a partial text and has to check it.
std::string ReadFd(int fd) {
  std::string s;
  char buf[4096];
  for (off_t at = 0;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, at);
    if (n <= 0) break;
    s.append(buf, static_cast<size_t>(n));
    at += n;
  }
  return s;
}

// Tries the slots in order and takes the first whose lock is free and whose owners line doesn't
// name this tree. A null result means the pool is off, a slot could not be opened or all 1024 were
// passed over; GenerateRsa() then makes a key itself.
Key PooledRsa(int bits) {
  const char* dir = std::getenv("SUITE_KEY_POOL");
  if (dir == nullptr || *dir == '\0') return nullptr;
  const char* owner_env = std::getenv("SUITE_KEY_POOL_OWNER");
  // Owner names are checked with PidAlive(), so SUITE_KEY_POOL_OWNER has to be the pid of a
  // process that outlives the tree's need for distinct keys. Any other text is dropped as dead by
  // the next borrower.
  const std::string owner = owner_env && *owner_env ? owner_env : std::to_string(::getpid());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  static std::mutex mu;
  static std::vector<int> held;  // open for the life of the process: closing would drop the lock
  for (int i = 0; i < 1024; ++i) {
    const auto path = std::filesystem::path(dir) / ("rsa" + std::to_string(bits) + "-" + std::to_string(i) + ".pem");
    // The lock belongs to the open file, so a started program that inherited the descriptor would
    // keep the key locked; O_CLOEXEC prevents that.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return nullptr;
    // flock treats separate opens as rivals even within one process, so this also passes over the
    // slots that this process already holds.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      continue;
    }
    // "owners" line: the trees that had this key and are still running; then the key's PEM.
    const std::string text = ReadFd(fd);
    const size_t nl = text.find('\n');
    std::vector<std::string> owners;
    bool mine = false;
    if (text.rfind("owners", 0) == 0 && nl != std::string::npos) {
      // For "owners 12 34" the newline is at 12, so this takes the 6 characters " 12 34" after the
      // word.
      std::istringstream in(text.substr(6, nl - 6));
      for (std::string t; in >> t;) {
        // The lock can be free although this tree had the key, when the process that held it has
        // ended. The owners line is what still rules the key out.
        if (t == owner) mine = true;
        else if (PidAlive(t)) owners.push_back(t);
      }
    }
    if (mine) {
      ::close(fd);
      continue;
    }
    Key key;
    if (nl != std::string::npos) {
      const std::string pem = text.substr(nl + 1);
      // The BIO reads pem in place without copying it, so pem must stay alive until BIO_free.
      BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
      EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
      BIO_free(b);
      // A slot counts only if it holds a complete RSA key of the requested size; otherwise key
      // stays empty and the slot is filled anew.
      if (k != nullptr && EVP_PKEY_is_a(k, "RSA") && EVP_PKEY_get_bits(k) == bits) key = Key(k, KeyFree{});
      else EVP_PKEY_free(k);
    }
    if (!key) {  // a new slot, or one left half-written
      EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
      Check(k != nullptr, "rsa keygen");
      key = Key(k, KeyFree{});
    }
    // Trees still running stay listed beside the new one, so a key that one tree has finished with
    // can go to another without being forgotten for the first.
    owners.push_back(owner);
    std::string out = "owners";
    for (const auto& t : owners) out += " " + t;
    out += "\n" + KeyPem(key.get());
    // Truncating first removes the tail of a longer earlier text. On failure the close also gives
    // up the lock.
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, out.data(), out.size(), 0) != static_cast<ssize_t>(out.size())) {
      ::close(fd);
      return key;  // still a good key; the slot is made again next time
    }
    // The mutex guards only the list between threads; the slot itself is guarded by its lock.
    std::lock_guard lock(mu);
    held.push_back(fd);
    return key;
  }
  return nullptr;
}

}  // namespace

Key GenerateRsa(int bits) {
  if (Key k = PooledRsa(bits)) return k;
  EVP_PKEY* k = EVP_RSA_gen(static_cast<unsigned>(bits));
  Check(k != nullptr, "rsa keygen");
  return Key(k, KeyFree{});
}

// EC keys don't go through the pool; each call makes a new one.
Key GenerateEc(const char* curve) {
  EVP_PKEY* k = EVP_EC_gen(curve);
  Check(k != nullptr, "ec keygen");
  return Key(k, KeyFree{});
}

// issuer and issuer_key belong together: leave out both for a self-signed certificate. The subject
// and public key are set before the extensions that are derived from them, and the signature comes
// last because it covers everything else.
Cert Issue(const CertSpec& spec, EVP_PKEY* subject_key, X509* issuer, EVP_PKEY* issuer_key, const EVP_MD* md) {
  X509* c = X509_new();
  Check(c != nullptr, "x509 new");
  // Owns c from here on, so a Check() that throws later doesn't leak it.
  Cert cert(c, CertFree{});
  // The field counts from zero: 2 stands for version 3, the one that allows extensions.
  X509_set_version(c, 2);
  BIGNUM* bn = BN_new();
  // Zero and negative serials both lead to a random number below 2^63, which stays positive when
  // encoded.
  if (spec.serial > 0) BN_set_word(bn, static_cast<BN_ULONG>(spec.serial));
  else BN_rand(bn, 63, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Both offsets are seconds from now and may be negative: -172800 and -86400 give a certificate
  // that expired a day ago.
  X509_gmtime_adj(X509_getm_notBefore(c), spec.not_before_offset);
  X509_gmtime_adj(X509_getm_notAfter(c), spec.not_after_offset);
  X509_NAME* name = X509_get_subject_name(c);
  auto add = [&](const char* f, const std::string& v) {
    // Empty fields are left out of the name altogether, so a test can drop one by clearing it.
    if (!v.empty())
      X509_NAME_add_entry_by_txt(name, f, MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(v.c_str()), -1, -1, 0);
  };
  add("C", spec.country);
  add("O", spec.organization);
  add("OU", spec.organizational_unit);
  add("CN", spec.common_name);
  // Without an issuer this copies the certificate's own name, so it has to come after the entries
  // are added.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, subject_key);

  if (spec.is_ca) {
    // path_len 0 gives "critical,CA:TRUE,pathlen:0", which allows leaves but no further CA below;
    // -1 leaves the limit out.
    std::string bc = "critical,CA:TRUE";
    if (spec.path_len >= 0) bc += ",pathlen:" + std::to_string(spec.path_len);
    AddExt(c, issuer, NID_basic_constraints, bc);
    AddExt(c, issuer, NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature");
  } else {
    AddExt(c, issuer, NID_basic_constraints, "CA:FALSE");
    AddExt(c, issuer, NID_key_usage, "critical,digitalSignature");
  }
  AddExt(c, issuer, NID_subject_key_identifier, "hash");
  // "always" makes this fail when the issuer has no subject key identifier. Issue() gives one to
  // each certificate it makes, so those can all act as issuers.
  if (issuer) AddExt(c, issuer, NID_authority_key_identifier, "keyid:always");
  if (!spec.eku.empty()) {
    // A critical "timeStamping" becomes "critical,timeStamping"; a plain "codeSigning" gets no
    // leading comma because v is still empty.
    std::string v = spec.eku_critical ? "critical" : "";
    for (const auto& e : spec.eku) v += (v.empty() ? "" : ",") + e;
    AddExt(c, issuer, NID_ext_key_usage, v);
  }
  if (!spec.subject_alt_name.empty()) AddExt(c, issuer, NID_subject_alt_name, spec.subject_alt_name);
  for (const auto& oid : spec.marker_oids) {
    ASN1_OBJECT* obj = OBJ_txt2obj(oid.c_str(), 1);
    static const unsigned char kNull[] = {0x05, 0x00};
    ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(value, kNull, sizeof kNull);
    // The new extension holds copies of obj and value, and the certificate a copy of the
    // extension, so all three are freed below.
    X509_EXTENSION* ext = X509_EXTENSION_create_by_OBJ(nullptr, obj, 0, value);
    Check(ext != nullptr && X509_add_ext(c, ext, -1) == 1, "add marker extension");
    X509_EXTENSION_free(ext);
    ASN1_OCTET_STRING_free(value);
    ASN1_OBJECT_free(obj);
  }
  // Any change to the certificate after this would make its signature invalid.
  Check(X509_sign(c, issuer_key ? issuer_key : subject_key, md ? md : EVP_sha256()) > 0, "sign certificate");
  return cert;
}

// The intermediate has path length 0, so it can issue the two leaves but no CA. The timestamp
// authority hangs directly under the root, and the operator CA is a root of its own.
Pki Make() {
  Pki p;
  p.root.key = GenerateRsa();
  p.root.cert = Issue({.common_name = "Test Root CA", .is_ca = true}, p.root.key.get());
  p.intermediate.key = GenerateRsa();
  p.intermediate.cert = Issue({.common_name = "Test Code Signing CA", .is_ca = true, .path_len = 0},
                              p.intermediate.key.get(), p.root.cert.get(), p.root.key.get());
  p.leaf_rsa.key = GenerateRsa();
  p.leaf_rsa.cert = Issue({.common_name = "Test Publisher RSA", .eku = {"codeSigning"}}, p.leaf_rsa.key.get(),
                          p.intermediate.cert.get(), p.intermediate.key.get());
  p.leaf_ec.key = GenerateEc();
  p.leaf_ec.cert = Issue({.common_name = "Test Publisher ECDSA", .eku = {"codeSigning"}}, p.leaf_ec.key.get(),
                         p.intermediate.cert.get(), p.intermediate.key.get());
  p.tsa.key = GenerateRsa();
  p.tsa.cert = Issue({.common_name = "Test Timestamp Authority", .eku = {"timeStamping"}, .eku_critical = true},
                     p.tsa.key.get(), p.root.cert.get(), p.root.key.get());
  p.operator_ca.key = GenerateRsa();
  p.operator_ca.cert = Issue({.common_name = "Test Operator CA", .is_ca = true}, p.operator_ca.key.get());
  return p;
}

KernelPki MakeKernel() {
  KernelPki k;
  k.code_verification_root.key = GenerateRsa();
  k.code_verification_root.cert =
      Issue({.common_name = kCodeVerificationRootName, .organization = "Microsoft Corporation", .country = "US",
             .is_ca = true},
            k.code_verification_root.key.get());
  // One spec serves both certificates of R so that their names match exactly. With the same key as
  // well, the intermediate's issuer can be either one, and a chain can end at R or continue to the
  // code-verification root.
  const CertSpec r{.common_name = "Test Public Code Signing Root", .is_ca = true};
  k.root.key = GenerateRsa();
  k.root.cert = Issue(r, k.root.key.get());
  k.cross = Issue(r, k.root.key.get(), k.code_verification_root.cert.get(), k.code_verification_root.key.get());
  k.intermediate.key = GenerateRsa();
  k.intermediate.cert = Issue({.common_name = "Test Public Code Signing CA", .is_ca = true, .path_len = 0},
                              k.intermediate.key.get(), k.root.cert.get(), k.root.key.get());
  k.leaf.key = GenerateRsa();
  k.leaf.cert = Issue({.common_name = "Test Driver Publisher", .eku = {"codeSigning"}}, k.leaf.key.get(),
                      k.intermediate.cert.get(), k.intermediate.key.get());
  return k;
}

// Only the leaf's key is written; the CA keys stay in memory.
void KernelPki::WriteTo(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  WriteFile(dir / "cv-root.pem", CertPem(code_verification_root.cert.get()));
  WriteFile(dir / "kernel-root.pem", CertPem(root.cert.get()));
  WriteFile(dir / "cross.pem", CertPem(cross.get()));
  WriteFile(dir / "kernel-intermediate.pem", CertPem(intermediate.cert.get()));
  WriteFile(dir / "kernel-leaf.pem", CertPem(leaf.cert.get()));
  WriteFile(dir / "kernel-leaf.key", KeyPem(leaf.key.get()));
}

// The keys of the root and the intermediate are not written, so a program given this folder can
// sign with the leaves, the timestamp authority and the operator CA only.
void Pki::WriteTo(const std::filesystem::path& dir) const {
  std::filesystem::create_directories(dir);
  WriteFile(dir / "root.pem", CertPem(root.cert.get()));
  WriteFile(dir / "intermediate.pem", CertPem(intermediate.cert.get()));
  // Leaf first, then its issuer: LoadCertPem() on this text returns the leaf.
  WriteFile(dir / "chain.pem", CertPem(leaf_rsa.cert.get()) + CertPem(intermediate.cert.get()));
  WriteFile(dir / "leaf.pem", CertPem(leaf_rsa.cert.get()));
  WriteFile(dir / "leaf.key", KeyPem(leaf_rsa.key.get()));
  WriteFile(dir / "leaf-ec.pem", CertPem(leaf_ec.cert.get()));
  WriteFile(dir / "leaf-ec.key", KeyPem(leaf_ec.key.get()));
  WriteFile(dir / "tsa.pem", CertPem(tsa.cert.get()));
  WriteFile(dir / "tsa.key", KeyPem(tsa.key.get()));
  WriteFile(dir / "operator-ca.pem", CertPem(operator_ca.cert.get()));
  WriteFile(dir / "operator-ca.key", KeyPem(operator_ca.key.get()));
}

std::string CertPem(X509* cert) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(b, cert);
  return BioString(b);
}

std::string CertDer(X509* cert) {
  unsigned char* p = nullptr;
  // With p null, OpenSSL allocates the buffer itself, and it must go back through OPENSSL_free.
  int n = i2d_X509(cert, &p);
  Check(n > 0, "encode certificate");
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

std::string KeyPem(EVP_PKEY* key) {
  BIO* b = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr);
  return BioString(b);
}

std::string Pkcs12(EVP_PKEY* key, X509* cert, const std::vector<X509*>& chain, const std::string& password,
                   const std::string& friendly_name) {
  // The stack only borrows the caller's certificates: sk_X509_free releases the stack and not its
  // elements.
  STACK_OF(X509)* ca = sk_X509_new_null();
  for (X509* c : chain) sk_X509_push(ca, c);
  PKCS12* p12 = PKCS12_create(password.c_str(), friendly_name.empty() ? nullptr : friendly_name.c_str(), key, cert,
                              ca, 0, 0, 0, 0, 0);
  sk_X509_free(ca);
  Check(p12 != nullptr, "pkcs12 create");
  unsigned char* p = nullptr;
  int n = i2d_PKCS12(p12, &p);
  PKCS12_free(p12);
  Check(n > 0, "pkcs12 encode");
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

std::string Sha1Thumbprint(X509* cert) {
  unsigned char md[20];
  unsigned int n = 0;
  X509_digest(cert, EVP_sha1(), md, &n);
  static const char* hex = "0123456789ABCDEF";
  std::string s;
  // Each byte gives two digits, high half first: 0xAF becomes "AF", and the 20 bytes become 40
  // characters.
  for (unsigned i = 0; i < n; ++i) {
    s.push_back(hex[md[i] >> 4]);
    s.push_back(hex[md[i] & 15]);
  }
  return s;
}

// Reads the first certificate in the text and ignores what follows; throws when there is none.
Cert LoadCertPem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  X509* c = PEM_read_bio_X509(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  Check(c != nullptr, "parse certificate PEM");
  return Cert(c, CertFree{});
}

// Throws when no private key can be read; otherwise the returned pointer owns the key.
Key LoadKeyPem(const std::string& pem) {
  BIO* b = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(b, nullptr, nullptr, nullptr);
  BIO_free(b);
  Check(k != nullptr, "parse key PEM");
  return Key(k, KeyFree{});
}

}  // namespace testpki

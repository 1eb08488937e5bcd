#pragma once
// A small PKI made at run time with OpenSSL, for tests and the stand-in servers.
// No key or certificate is ever committed.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testpki {

struct KeyFree { void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); } };
struct CertFree { void operator()(X509* c) const { X509_free(c); } };
using Key = std::shared_ptr<EVP_PKEY>;
using Cert = std::shared_ptr<X509>;

// With SUITE_KEY_POOL set, a key lent from that folder (see testpki.cpp); otherwise a new one.
Key GenerateRsa(int bits = 2048);
Key GenerateEc(const char* curve = "prime256v1");

struct CertSpec {
  std::string common_name;
  std::string organization = "Test Publisher Ltd";
  std::string country = "CN";
  bool is_ca = false;
  int path_len = -1;              // with is_ca; -1 = no constraint
  std::vector<std::string> eku;   // short names or dotted OIDs: "codeSigning", "timeStamping", ...
  bool eku_critical = false;
  long not_before_offset = -86400;     // seconds from now
  long not_after_offset = 3L * 365 * 86400;
  long serial = 0;                 // 0 = random
  std::string organizational_unit;  // subject OU, when set
  std::vector<std::string> marker_oids;  // extra non-critical extensions of these OIDs holding NULL
  std::string subject_alt_name;     // e.g. "IP:127.0.0.1,DNS:localhost", when set (TLS servers)
};

// Issues a certificate for `subject_key`; with no issuer it is self-signed.
Cert Issue(const CertSpec& spec, EVP_PKEY* subject_key, X509* issuer = nullptr, EVP_PKEY* issuer_key = nullptr,
           const EVP_MD* md = nullptr);

struct Identity {
  Key key;
  Cert cert;
};

// root -> intermediate -> code-signing leaves (RSA and ECDSA); root -> timestamp authority
// (critical timeStamping usage); a separate operator CA.
struct Pki {
  Identity root;
  Identity intermediate;
  Identity leaf_rsa;
  Identity leaf_ec;
  Identity tsa;
  Identity operator_ca;

  // Writes PEM files into `dir`: root.pem, intermediate.pem, chain.pem (leaf + intermediate),
  // leaf.pem, leaf.key, leaf-ec.pem, leaf-ec.key, tsa.pem, tsa.key, operator-ca.pem, operator-ca.key.
  void WriteTo(const std::filesystem::path& dir) const;
};

// Builds a fresh PKI (RSA keys 2048 bits; takes a fraction of a second).
Pki Make();

// A kernel-driver hierarchy: a test root bearing the code-verification root's name, a root R that it
// cross-certifies (the cross-certificate has R's name and key and is issued by that root, as a public CA's
// cross-certificate is), and an intermediate and a code-signing leaf under R.
inline constexpr char kCodeVerificationRootName[] = "Microsoft Code Verification Root";
struct KernelPki {
  Identity code_verification_root;
  Identity root;   // R, self-signed
  Cert cross;      // subject and key of R, issuer the code-verification root
  Identity intermediate;
  Identity leaf;

  // Writes PEM files into `dir`: cv-root.pem, kernel-root.pem, cross.pem, kernel-intermediate.pem,
  // kernel-leaf.pem, kernel-leaf.key.
  void WriteTo(const std::filesystem::path& dir) const;
};
KernelPki MakeKernel();

std::string CertPem(X509* cert);
std::string CertDer(X509* cert);
std::string KeyPem(EVP_PKEY* key);  // unencrypted PKCS#8
// PKCS#12 with the key, the certificate and the extra chain certificates.
std::string Pkcs12(EVP_PKEY* key, X509* cert, const std::vector<X509*>& chain, const std::string& password,
                   const std::string& friendly_name = "");
// Upper-case hexadecimal SHA-1 of the DER certificate.
std::string Sha1Thumbprint(X509* cert);

Cert LoadCertPem(const std::string& pem);
Key LoadKeyPem(const std::string& pem);

}  // namespace testpki

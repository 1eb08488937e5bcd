// Build-time generator of the two built-in code-signing test PFX files: fresh keys on every
// generation, so no key is ever committed. Writes a C++ source holding the bytes and the password.
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pkcs12.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Exits with status 1 and does not return, so code after a failed check can use the checked
// pointer without testing it again.
[[noreturn]] void Die(const char* what) {
  std::fprintf(stderr, "make_test_pfx: %s failed\n", what);
  std::exit(1);
}

EVP_PKEY* NewKey() {
  EVP_PKEY* k = EVP_RSA_gen(2048);
  if (!k) Die("RSA key generation");
  return k;
}

// Builds one extension from its text form and adds it to `cert`. `issuer` supplies the key
// identifier that an authority key identifier refers to; for a self-signed certificate it is
// `cert` itself. X509_add_ext stores a copy, so the extension is freed here.
void AddExt(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext || !X509_add_ext(cert, ext, -1)) Die("adding an extension");
  X509_EXTENSION_free(ext);
}

// Creates and signs a certificate that the caller must free. With a null `issuer` and `issuer_key`
// it is self-signed: its own name becomes the issuer name and `key` signs it.
X509* Issue(const char* cn, EVP_PKEY* key, X509* issuer, EVP_PKEY* issuer_key, bool ca) {
  X509* c = X509_new();
  if (!c) Die("X509_new");
  // The version field counts from zero, so 2 means X.509 v3, the version that allows extensions.
  X509_set_version(c, 2);
  unsigned char serial[16];
  if (RAND_bytes(serial, sizeof serial) != 1) Die("RAND_bytes");
  // Clearing the top bit keeps the DER integer within 16 bytes: a first byte of 0xff becomes 0x7f
  // and needs no leading zero to stay positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(c));
  BN_free(bn);
  // Validity begins a day before generation, so a machine whose clock runs a few hours behind
  // still accepts the certificate.
  X509_gmtime_adj(X509_getm_notBefore(c), -86400L);
  X509_gmtime_adj(X509_getm_notAfter(c), 10L * 365 * 86400);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("CN"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("Orvalmark Test"), -1, -1, 0);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  // `name` points into the certificate, so a self-signed one must have all its entries by now; the
  // issuer name is a copy of them.
  X509_set_issuer_name(c, issuer ? X509_get_subject_name(issuer) : name);
  X509_set_pubkey(c, key);
  X509* iss = issuer ? issuer : c;
  // The hash is taken over the public key, so the key must be set first. The subject identifier
  // must also precede the authority one, which a self-signed certificate reads back from itself.
  AddExt(c, iss, NID_subject_key_identifier, "hash");
  AddExt(c, iss, NID_authority_key_identifier, "keyid:always");
  if (ca) {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:TRUE");
    AddExt(c, iss, NID_key_usage, "critical,keyCertSign,cRLSign");
  } else {
    AddExt(c, iss, NID_basic_constraints, "critical,CA:FALSE");
    AddExt(c, iss, NID_key_usage, "critical,digitalSignature");
    AddExt(c, iss, NID_ext_key_usage, "codeSigning");
  }
  // Signing comes last because the signature covers every field and extension set above.
  if (!X509_sign(c, issuer_key ? issuer_key : key, EVP_sha256())) Die("X509_sign");
  return c;
}

// Issues a leaf under `ca` with a key of its own and packs both certificates and the leaf key
// under `password`. `ca` and `ca_key` stay the caller's.
std::vector<unsigned char> MakePfx(const char* cn, X509* ca, EVP_PKEY* ca_key, const char* password) {
  EVP_PKEY* key = NewKey();
  X509* leaf = Issue(cn, key, ca, ca_key, false);
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, ca);
  // `cn` doubles as the friendly name, and the zeros select the library's default algorithms and
  // iteration counts.
  PKCS12* p12 = PKCS12_create(password, cn, key, leaf, chain, 0, 0, 0, 0, 0);
  if (!p12) Die("PKCS12_create");
  // A null pointer makes i2d_PKCS12 allocate the buffer, which is why OPENSSL_free releases it.
  unsigned char* der = nullptr;
  int n = i2d_PKCS12(p12, &der);
  if (n <= 0) Die("i2d_PKCS12");
  std::vector<unsigned char> out(der, der + n);
  OPENSSL_free(der);
  PKCS12_free(p12);
  // Frees only the stack, not the certificates in it: `ca` is still needed for the next PFX.
  sk_X509_free(chain);
  X509_free(leaf);
  EVP_PKEY_free(key);
  return out;
}

void Emit(std::FILE* f, const char* name, const std::vector<unsigned char>& b) {
  std::fprintf(f, "const uint8_t %s[%zu] = {", name, b.size());
  for (size_t i = 0; i < b.size(); ++i) std::fprintf(f, "%s%u,", i % 24 == 0 ? "\n  " : "", b[i]);
  std::fprintf(f, "\n};\n");
}

// Quotes a string as a C++ literal. Escapes have exactly three octal digits, the most a literal
// reads, so a following digit stays separate: a line feed and then "7" become \0127, read back as
// byte 10 and "7".
std::string CString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    char buf[8];
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x7f) {
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: make_test_pfx OUTPUT.cpp PASSWORD\n");
    return 2;
  }
  const char* password = argv[2];
  EVP_PKEY* ca_key = NewKey();
  X509* ca = Issue("Orvalmark Test Code Signing CA", ca_key, nullptr, nullptr, true);
  // Both files are built in memory before the output is opened, so a failure in OpenSSL leaves an
  // existing output untouched.
  auto sha1 = MakePfx("Orvalmark SHA1 Test", ca, ca_key, password);
  auto sha2 = MakePfx("Orvalmark SHA2 Test", ca, ca_key, password);

  std::FILE* f = std::fopen(argv[1], "w");
  if (!f) Die("opening the output");
  std::fprintf(f, "// Generated at build time by make_test_pfx; not committed.\n");
  std::fprintf(f, "#include \"dastrin/foundation/timestamp.h\"\n\n");
  std::fprintf(f, "namespace dastrin::config {\nnamespace {\n");
  Emit(f, "kSha1Pfx", sha1);
  Emit(f, "kSha2Pfx", sha2);
  std::fprintf(f, "}  // namespace\n\n");
  std::fprintf(f, "std::span<const uint8_t> OrvalmarkSHA1Test() { return kSha1Pfx; }\n");
  std::fprintf(f, "std::span<const uint8_t> OrvalmarkSHA2Test() { return kSha2Pfx; }\n");
  std::fprintf(f, "std::string_view TestCertPassword() { return %s; }\n", CString(password).c_str());
  std::fprintf(f, "}  // namespace dastrin::config\n");
  // Closing flushes buffered data, so a full disk may show up only here.
  if (std::fclose(f) != 0) Die("writing the output");
  X509_free(ca);
  EVP_PKEY_free(ca_key);
  return 0;
}

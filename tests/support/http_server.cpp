/*
 * Issues a fresh root and a server certificate under it and writes both, with the server's key, as
 * PEM; the root's key is never written.
 */
#include "tests/support/http_server.h"

#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace testsupport {

TlsFiles MakeTlsFiles(const std::filesystem::path& dir) {
  auto root_key = testpki::GenerateRsa();
  auto root = testpki::Issue({.common_name = "Test Root", .is_ca = true}, root_key.get());
  auto key = testpki::GenerateRsa();
  // Clients match an IP host against an IP entry, so a DNS entry would fail.
  auto cert = testpki::Issue({.common_name = "127.0.0.1", .subject_alt_name = "IP:127.0.0.1"}, key.get(), root.get(),
                             root_key.get());
  TlsFiles f{dir / "ca.pem", dir / "server.pem", dir / "server.key"};
  WriteBytes(f.ca, testpki::CertPem(root.get()));
  WriteBytes(f.cert, testpki::CertPem(cert.get()));
  WriteBytes(f.key, testpki::KeyPem(key.get()));
  return f;
}

}  // namespace testsupport

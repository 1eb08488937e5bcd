/*
 * Supplies one signing identity for the whole process. The first call loads the pair from its
 * state folder or issues and stores a new one; later calls return the same object, whatever State
 * they pass. Concurrent first callers wait, and an exception lets the next call try again.
 */
#include "tools/mirelle-stub/apple.h"

#include <mutex>

#include "common/atomic_file.h"
#include "common/strings.h"

namespace mirelle_stub {

const testpki::Identity& AppleSigner(const State& state) {
  static std::once_flag once;
  static testpki::Identity id;
  std::call_once(once, [&] {
    const auto pem = state.dir / "apple-signer.pem";
    const auto key = state.dir / "apple-signer.key";
    if (std::filesystem::exists(pem) && std::filesystem::exists(key)) {
      id = {testpki::LoadKeyPem(stubkit::ReadStateText(key)), testpki::LoadCertPem(stubkit::ReadStateText(pem))};
      return;
    }
    testpki::CertSpec spec;
    spec.common_name = std::string("Developer ID Application: Test Co (") + kAppleTeamId + ")";
    spec.organization = "Test Co";
    spec.organizational_unit = kAppleTeamId;
    spec.country = "US";
    spec.eku = {"codeSigning"};
    spec.marker_oids = {"1.2.840.113635.100.6.1.13"};
    id.key = testpki::GenerateRsa();
    id.cert = testpki::Issue(spec, id.key.get(), state.pki.ca.cert.get(), state.pki.ca.key.get());
    // The key goes first: in a fresh folder, a failure before the certificate is written leaves
    // the pair incomplete, and the next start makes a new one.
    common::WriteFileAtomic(key, testpki::KeyPem(id.key.get()), 0600).value();
    common::WriteFileAtomic(pem, testpki::CertPem(id.cert.get())).value();
    stubkit::WriteStateText(state.dir / "apple-signer.sha1", testpki::Sha1Thumbprint(id.cert.get()) + "\n");
  });
  return id;
}

}  // namespace mirelle_stub

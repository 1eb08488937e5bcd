#pragma once
// The JAR handler: JAR archives, and APKs signed with the JAR scheme (--jar). The signing server signs
// the signature file; the handler puts the manifest, the signature file and the returned signature block
// first in the archive and drops the old signature files.
#include <optional>
#include <string>

#include "common/zip/jar.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

class JARFile final : public SignOnlyFile {
 public:
  JARFile(BaseFile& base, bool apk) : SignOnlyFile(base), Apk(apk) {}

  common::Result<std::string> calcDigest() override;
  common::Status fillSig(const std::string& signature) override;
  common::Result<std::string> getIndirectData(const std::string& digest) override;

  std::optional<common::jar::Digest> Dgst;
  std::string DigestManifest;  // the signature file
  bool SectionsOnly = false;
  // An APK signed with the JAR scheme. Its signature file does not say "X-Android-APK-Signed: 2": this
  // route adds no v2 signing block, and that line would make verifiers reject the APK as stripped.
  bool Apk = false;
};

}  // namespace pipeline

#pragma once
// The APK handler: APK Signature Scheme v2. The signing server receives the content digest and returns a
// complete APK Signing Block, which goes between the last entry and the central directory.
#include <optional>
#include <string>

#include "common/zip/apk.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

class APKFile final : public SignOnlyFile {
 public:
  using SignOnlyFile::SignOnlyFile;

  common::Result<std::string> calcDigest() override;
  common::Status fillSig(const std::string& signature) override;
  common::Result<std::string> getIndirectData(const std::string& digest) override;

  std::optional<common::apk::Digest> Dgst;
};

}  // namespace pipeline

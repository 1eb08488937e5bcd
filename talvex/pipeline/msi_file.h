#pragma once
// The Windows Installer handler: the digest over the package's streams and directory metadata, read while
// the whole-file MD5 and SHA-1 and the output's copy of the package are made in one read of the file; the
// signature streams written into that copy, which replaces the output only when it is complete.
// Removing or changing a package's signature is not offered.
#include <string>

#include "talvex/pipeline/base_file.h"

namespace pipeline {

class MsiFile : public FileHandler {
 public:
  explicit MsiFile(BaseFile& base) : Base(base) {}

  common::Result<std::string> calcDigest() override;
  common::Result<std::string> detach() override;
  common::Status fillSig(const std::string& signature) override;
  common::Result<std::string> getIndirectData(const std::string& digest) override;
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

  BaseFile& Base;

 private:
  std::string metadata_digest_;
  bool digested_ = false;
};

}  // namespace pipeline

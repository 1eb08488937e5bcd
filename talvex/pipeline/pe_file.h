#pragma once
// The PE image handler: Authenticode digest in one read of the file (which also gives the whole-file MD5
// and SHA-1 and writes the signed part of the output), indirect data, WIN_CERTIFICATE embedding, and
// removal of the signature.
#include <optional>

#include "common/pe/pe.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

class PEFile : public FileHandler {
 public:
  explicit PEFile(BaseFile& base) : Base(base) {}

  common::Result<std::string> calcDigest() override;
  common::Result<std::string> detach() override;
  common::Status fillSig(const std::string& signature) override;
  common::Result<std::string> getIndirectData(const std::string& digest) override;
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

  // Reads and checks the headers.
  common::Status ProcessHeader();
  const std::optional<common::pe::Header>& Header() const { return header_; }

  BaseFile& Base;

 private:
  std::optional<common::pe::Header> header_;
};

}  // namespace pipeline

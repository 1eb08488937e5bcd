#pragma once
// The PE image handler: Authenticode digest in one read of the file (which also gives the whole-file MD5
// and SHA-1, the sum of the image checksum, and writes the signed part of the output), indirect data,
// WIN_CERTIFICATE embedding, and removal of the signature. An output's checksum is right, or zero when the
// input's was.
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
  // A fresh accumulator for the output's checksum, or none when the input's field is zero: an image that
  // carries no checksum keeps none, so signing and then removing gives the input back.
  common::pe::ChecksumAccumulator* NewChecksum();

  std::optional<common::pe::Header> header_;
  std::optional<common::pe::ChecksumAccumulator> checksum_;
};

}  // namespace pipeline

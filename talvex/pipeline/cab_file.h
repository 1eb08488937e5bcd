#pragma once
// The cabinet handler: digest in one read of the file (which also gives the whole-file MD5 and SHA-1 and
// writes the signed cabinet's body to the output), indirect data, the signature appended after the
// cabinet, and removal of the signature.
#include <optional>

#include "common/cab/cab.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

class CabFile : public FileHandler {
 public:
  explicit CabFile(BaseFile& base) : Base(base) {}

  common::Result<std::string> calcDigest() override;
  common::Result<std::string> detach() override;
  common::Status fillSig(const std::string& signature) override;
  common::Result<std::string> getIndirectData(const std::string& digest) override;
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

  BaseFile& Base;

 private:
  common::Status processHeader();
  std::optional<common::cab::Layout> cab_;
  bool digested_ = false;
};

}  // namespace pipeline

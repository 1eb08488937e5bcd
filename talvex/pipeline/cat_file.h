#pragma once
// The catalog handler: catalogs are signed whole by the remote side, which returns the signed catalog; it is
// checked against the catalog sent and written. The signature can be stripped again.
#include <optional>

#include "common/catalog/catalog.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

class CatFile : public FileHandler {
 public:
  explicit CatFile(BaseFile& base) : Base(base) {}

  common::Result<std::string> calcDigest() override;
  common::Result<std::string> detach() override;
  common::Status fillSig(const std::string& signature) override;
  common::Result<std::string> getIndirectData(const std::string& digest) override;
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

  BaseFile& Base;

 private:
  common::Status parse();
  common::Status write(const std::string& bytes);
  std::optional<common::catalog::Catalog> cat_;
};

}  // namespace pipeline

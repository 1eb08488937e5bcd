#pragma once
// The PDF handler: the signature writer prepares one incremental update with a signature field and a
// placeholder for the signature. The digest covers the source and the update except the placeholder; the
// source part is hashed in one read of the file (which also gives the whole-file MD5 and SHA-1) while the
// document is parsed and the kernel copies it into the output. The server's detached signature then fills
// the placeholder and the update is appended to the copy.
#include <memory>

#include "talvex/pdf/pdfsign.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

class PdfFile final : public SignOnlyFile {
 public:
  using SignOnlyFile::SignOnlyFile;

  common::Result<std::string> calcDigest() override;
  common::Result<std::string> detach() override;
  common::Status fillSig(const std::string& signature) override;
  common::Result<std::string> getIndirectData(const std::string& digest) override;

 private:
  // Reads the document from the open input and lays out the update.
  common::Status prepare(marlune::ImageMaker picture);

  std::unique_ptr<marlune::PdfSigner> signer_;
  bool digested_ = false;
};

}  // namespace pipeline

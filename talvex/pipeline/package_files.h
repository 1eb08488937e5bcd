#pragma once
// The handlers of the packages that carry an Authenticode signature outside a PE image: cabinets, catalogs
// and Windows Installer packages. The format work is in common/cab, common/catalog and common/msi (shared
// with the platform layer); a handler maps their results to the user's texts and does the output plumbing.
// Every output goes through the BaseFile's temporary file and replaces the target only once complete.
#include <optional>
#include <string>

#include "common/cab/cab.h"
#include "common/catalog/catalog.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

// What the three handlers share: the file, and no signature change unless the format offers one.
class PackageFile : public FileHandler {
 public:
  explicit PackageFile(BaseFile& base) : Base(base) {}

  // "sorry, it hasn't been implemented".
  common::Result<std::string> detach() override;
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

  BaseFile& Base;

 protected:
  // Records the whole-file hashes a handler's own digest pass made.
  void KeepHashes(std::string md5_hex, std::string sha1_hex);
  // Commits the output; only one that replaces a file is flushed to disk first.
  common::Status CommitOutput();
};

// Cabinets: the digest in one read of the file, which also gives the whole-file MD5 and SHA-1 and writes
// the signed cabinet's body to the output; the signature appended after the cabinet.
class CabFile final : public PackageFile {
 public:
  using PackageFile::PackageFile;

  common::Result<std::string> calcDigest() override;
  // SPC_CAB_DATA over the digest.
  common::Result<std::string> getIndirectData(const std::string& digest) override;
  common::Status fillSig(const std::string& signature) override;
  // The appended signature, with the padding its size counts.
  common::Result<std::string> detach() override;
  // Removes the signature (giving back the unsigned cabinet), or removes or adds timestamps.
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

 private:
  common::Status processHeader();
  std::optional<common::cab::Layout> cab_;
  bool digested_ = false;
};

// Catalogs: signed whole by the remote side, which returns the signed catalog; it is written only when it
// is the catalog sent, signed.
class CatFile final : public PackageFile {
 public:
  using PackageFile::PackageFile;

  // Checks the catalog; nothing is digested, the remote side gets the whole file.
  common::Result<std::string> calcDigest() override;
  common::Status fillSig(const std::string& signed_catalog) override;
  // The catalog itself is the signature a new one is nested into.
  common::Result<std::string> detach() override;
  // Empty: there is no indirect data.
  common::Result<std::string> getIndirectData(const std::string& digest) override;
  // Strips every signer (the trust list stays byte for byte), or removes or adds timestamps.
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

 private:
  common::Status parse();
  common::Status write(const std::string& bytes);
  std::optional<common::catalog::Catalog> cat_;
  std::string der_;  // the catalog with definite lengths (the input itself when it is DER)
};

// Windows Installer packages: one read of the file gives the whole-file hashes and writes the copy the
// signature streams are then written into; the digest over the streams and directory metadata walks that
// copy as it is written. Removing or changing a package's signature is not offered.
class MsiFile final : public PackageFile {
 public:
  using PackageFile::PackageFile;

  common::Result<std::string> calcDigest() override;
  // SPC_SIPINFO of the installer subject package.
  common::Result<std::string> getIndirectData(const std::string& digest) override;
  common::Status fillSig(const std::string& signature) override;

 private:
  std::string metadata_digest_;
  bool digested_ = false;
};

}  // namespace pipeline

/*
 * Package handlers inherit these defaults: extracting or changing a signature fails unless the
 * format overrides it, and hashes and output go through the shared BaseFile.
 */
#include "talvex/pipeline/package_files.h"

namespace pipeline {

common::Result<std::string> PackageFile::detach() { return common::Fail("sorry, it hasn't been implemented"); }

common::Status PackageFile::modify(ModifySignatureAction, const std::string&) {
  return common::Fail("sorry, it hasn't been implemented");
}

void PackageFile::KeepHashes(std::string md5_hex, std::string sha1_hex) {
  Base.MD5 = std::move(md5_hex);
  Base.HashSHA1 = std::move(sha1_hex);
  Base.HashesFromDigestPass = true;
}

// Returns the commit's error as it is, with no message wrapped around it.
common::Status PackageFile::CommitOutput() { return Base.CommitOutput(common::AtomicFile::Flush::kWhenReplacing); }

}  // namespace pipeline

/*
 * Signs an APK by sending its content digest out and writing the returned signing block into the
 * archive. calcDigest keeps its result in Dgst, which fillSig needs both to verify the block and
 * to place it, so it must run first.
 */
#include "talvex/pipeline/apk_file.h"

#include <spdlog/spdlog.h>

#include "common/hex.h"
#include "talvex/pipeline/zip_stream.h"

namespace pipeline {

common::Result<std::string> APKFile::calcDigest() {
  // Before the archive is read: v2 knows only SHA-256 and SHA-512 content digests.
  if (auto s = common::apk::CheckHash(Base.Cryptohash); !s) return std::unexpected(s.error());
  auto d = DigestArchive<common::apk::Digest>(Base, [this](std::shared_ptr<common::zip::Reader> src) {
    return common::apk::DigestApkStream(std::move(src), Base.Cryptohash);
  });
  if (!d) return std::unexpected(d.error());
  spdlog::debug("apk digest: {}", common::HexLower(d->Value));
  // Copied out first, because the next line moves the digest into Dgst.
  std::string value = d->Value;
  Dgst = std::move(*d);
  return value;
}

common::Result<std::string> APKFile::getIndirectData(const std::string& digest) { return digest; }

common::Status APKFile::fillSig(const std::string& signature) {
  if (!Dgst) return common::Fail("the APK has not been digested");
  common::apk::BlockExpectations want;
  want.content_digest = Dgst->Value;
  want.md = Dgst->Hash;
  want.cert_hash = Base.CertHash;
  // Verification precedes placement, so a rejected block returns before WritePatched is reached.
  auto v = common::apk::VerifySigningBlock(signature, want);
  if (!v) return common::Fail(v.error(), "the server's APK signing block is not valid");
  auto ps = common::apk::PlaceSigningBlock(*Dgst, signature);
  if (!ps) return std::unexpected(ps.error());
  return WritePatched(Base, *ps);
}

}  // namespace pipeline

#include "talvex/pipeline/jar_file.h"

#include <ctime>

#include "common/asn1/asn1.h"
#include "common/cms_reply.h"
#include "talvex/pipeline/zip_stream.h"

#ifndef TALVEX_VERSION
#define TALVEX_VERSION "v2.32.5-10-g29fd81d"
#endif

namespace pipeline {

namespace {

constexpr const char* kAlias = "talvex";

}  // namespace

common::Result<std::string> JARFile::calcDigest() {
  const std::string created_by = fmt::format("{} ({})", "talvex/" TALVEX_VERSION, "Orvalmark Inc.");
  // An APK has no manifest before its first JAR signature: it gets one, as the JAR scheme requires.
  std::optional<std::string> new_manifest;
  if (Apk) new_manifest = "Manifest-Version: 1.0\r\nCreated-By: " + created_by + "\r\n\r\n";
  auto d = DigestArchive<common::jar::Digest>(Base, [&](std::shared_ptr<common::zip::Reader> src) {
    return common::jar::DigestJarStream(std::move(src), Base.Cryptohash, new_manifest);
  });
  if (!d) return std::unexpected(d.error());
  auto sf = common::jar::DigestManifest(d->Manifest, Base.Cryptohash, SectionsOnly, /*apk_signed=*/false, created_by);
  if (!sf) return std::unexpected(sf.error());
  Dgst = std::move(*d);
  DigestManifest = *sf;
  return std::move(*sf);
}

common::Result<std::string> JARFile::getIndirectData(const std::string& digest) { return digest; }

common::Status JARFile::fillSig(const std::string& signature) {
  if (!Dgst) return common::Fail("the archive has not been digested");
  // The reply must be a signature over exactly our signature file, by the certificate asked for; its
  // signer certificate (found by issuer and serial) names the block.
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned md_len = 0;
  if (EVP_Digest(DigestManifest.data(), DigestManifest.size(), md, &md_len, Base.Cryptohash, nullptr) != 1)
    return common::Fail("digest failed");
  common::cms::ReplyExpectations want;
  want.detached_digest = std::string(reinterpret_cast<char*>(md), md_len);
  want.cert_hash = Base.CertHash;
  auto v = common::cms::VerifySignReply(common::asn1::View(signature), want);
  if (!v) return common::Fail(v.error(), "Jar签名失败");
  const std::string block = signature.substr(0, v->used);
  auto ps = common::jar::InsertSignature(*Dgst, v->signer_cert, kAlias, DigestManifest, block, std::time(nullptr));
  if (!ps) return std::unexpected(ps.error());
  return WritePatched(Base, *ps);
}

}  // namespace pipeline

#include <fcntl.h>

#include <spdlog/spdlog.h>

#include <thread>

#include "common/asn1/asn1.h"
#include "common/byteio.h"
#include "common/cfb/cfb.h"
#include "common/fanout_read.h"
#include "common/hex.h"
#include "common/md5_sha1.h"
#include "common/msi/msi.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/pipeline/package_files.h"

namespace pipeline {

namespace {

using talvex::message::Message;

}  // namespace

common::Result<std::string> MsiFile::calcDigest() {
  auto doc = common::cfb::ComDoc::ReadFile(Base.InFile);
  if (!doc) return std::unexpected(doc.error());
  if (auto s = Base.OpenOutput(); !s) return std::unexpected(s.error());

  // The digest walks the streams in name order while one read of the file in its own order gives the
  // whole-file hashes.
  common::Result<std::string> digest = common::Fail("the digest did not run");
  std::thread walker([&] { digest = common::msi::Digest(*doc, Base.Cryptohash, true, &metadata_digest_); });
  // The copy the signature streams are written into is made by the kernel on its own thread.
  const int out = Base.OutputFile->fd();
  common::Status copied;
  std::thread copier([&] { copied = common::KernelCopy(Base.InFile, 0, out, 0, static_cast<uint64_t>(Base.Size)); });
  common::Md5Sha1 whole;
  std::vector<common::ChunkConsumer> consumers;
  whole.AddTo(consumers);
  auto hashed = common::FanOutRead(Base.InFile, static_cast<uint64_t>(Base.Size), consumers);
  copier.join();
  walker.join();
  if (!digest) return common::Fail(digest.error(), "digest msi tar fail");
  if (!hashed) return std::unexpected(hashed.error());
  if (!copied) return std::unexpected(copied.error());
  std::string md5, sha1;
  if (!whole.Finish(md5, sha1)) return common::Fail("fail to calculate digest: digest final failed");
  KeepHashes(std::move(md5), std::move(sha1));
  digested_ = true;
  spdlog::debug("msi dgst: {}", common::HexLower(*digest));
  return std::move(*digest);
}

common::Result<std::string> MsiFile::getIndirectData(const std::string& digest) {
  auto d = common::msi::IndirectData(Base.Cryptohash, common::asn1::View(digest));
  if (d) spdlog::debug("IndirectData: {}", common::HexLower(*d));
  return d;
}

common::Status MsiFile::fillSig(const std::string& signature) {
  if (!digested_ || !Base.OutputFile) return common::Fail("the package has not been digested");
  // The copy made while digesting is changed; the output is replaced only once it is complete.
  auto doc = common::cfb::ComDoc::WriteFile(Base.OutputFile->fd());
  if (!doc) return std::unexpected(doc.error());
  spdlog::debug("msi prehash: {}", common::HexLower(metadata_digest_));
  if (auto s = common::msi::EmbedSignature(*doc, common::asn1::View(signature), metadata_digest_); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  if (auto s = CommitOutput(); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  return {};
}

}  // namespace pipeline

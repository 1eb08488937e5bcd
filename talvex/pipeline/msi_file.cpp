#include "talvex/pipeline/msi_file.h"

#include <fcntl.h>

#include <spdlog/spdlog.h>

#include <thread>

#include "common/byteio.h"
#include "common/cfb/cfb.h"
#include "common/digest.h"
#include "common/fanout_read.h"
#include "common/hex.h"
#include "common/msi/msi.h"
#include "talvex/formats/i18n/message.h"

namespace pipeline {

namespace {

using talvex::message::Message;

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

constexpr auto kOutputFlush = common::AtomicFile::Flush::kWhenReplacing;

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
  common::Digester md5(EVP_md5()), sha1(EVP_sha1());
  std::vector<common::ChunkConsumer> consumers = {
      [&](uint64_t, std::span<const uint8_t> c) { return md5.Update(c); },
      [&](uint64_t, std::span<const uint8_t> c) { return sha1.Update(c); },
  };
  auto hashed = common::FanOutRead(Base.InFile, static_cast<uint64_t>(Base.Size), consumers);
  copier.join();
  walker.join();
  if (!digest) return common::Fail(digest.error(), "digest msi tar fail");
  if (!hashed) return std::unexpected(hashed.error());
  if (!copied) return std::unexpected(copied.error());
  auto m = md5.HexFinal();
  auto s = sha1.HexFinal();
  if (!m || !s) return common::Fail("fail to calculate digest: digest final failed");
  Base.MD5 = std::move(*m);
  Base.HashSHA1 = std::move(*s);
  Base.HashesFromDigestPass = true;
  digested_ = true;
  spdlog::debug("msi dgst: {}", common::HexLower(*digest));
  return std::move(*digest);
}

common::Result<std::string> MsiFile::getIndirectData(const std::string& digest) {
  auto d = common::msi::IndirectData(Base.Cryptohash, Bytes(digest));
  if (d) spdlog::debug("IndirectData: {}", common::HexLower(*d));
  return d;
}

common::Status MsiFile::fillSig(const std::string& signature) {
  if (!digested_ || !Base.OutputFile) return common::Fail("the package has not been digested");
  // The copy made while digesting is changed; the output is replaced only once it is complete.
  auto doc = common::cfb::ComDoc::WriteFile(Base.OutputFile->fd());
  if (!doc) return std::unexpected(doc.error());
  spdlog::debug("msi prehash: {}", common::HexLower(metadata_digest_));
  if (auto s = common::msi::EmbedSignature(*doc, Bytes(signature), metadata_digest_); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  if (auto s = Base.OutputFile->Commit(kOutputFlush); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  return {};
}

common::Result<std::string> MsiFile::detach() { return common::Fail("sorry, it hasn't been implemented"); }

common::Status MsiFile::modify(ModifySignatureAction action, const std::string& ts_name) {
  (void)action;
  (void)ts_name;
  return common::Fail("sorry, it hasn't been implemented");
}

}  // namespace pipeline

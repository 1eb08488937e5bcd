#pragma once
// What the JAR and APK handlers share: the archive read once by a producer thread as a ZIP-as-tar stream,
// which also feeds the whole-file MD5 and SHA-1 the remote signer sends along and the copy the patched
// output is made from.
#include <openssl/evp.h>

#include <functional>
#include <memory>
#include <vector>

#include "common/byteio.h"
#include "common/fanout_read.h"
#include "common/hex.h"
#include "common/test_hold.h"
#include "common/zip/binpatch.h"
#include "common/zip/tarzip.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/pipeline/base_file.h"

namespace pipeline {

// Runs `digest` over the archive stream of `base` and fills base.MD5 and base.HashSHA1 from the same read.
template <typename T>
common::Result<T> DigestArchive(BaseFile& base, const std::function<common::Result<T>(std::shared_ptr<common::zip::Reader>)>& digest) {
  using Ctx = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
  Ctx md5(EVP_MD_CTX_new(), EVP_MD_CTX_free), sha1(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!md5 || !sha1 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1)
    return common::Fail("digest not available");
  auto feed = [](EVP_MD_CTX* c) {
    return [c](uint64_t, std::span<const uint8_t> chunk) -> common::Status {
      if (EVP_DigestUpdate(c, chunk.data(), chunk.size()) != 1) return common::Fail("digest update failed");
      return {};
    };
  };
  // The same read writes the copy the output is later patched from, so the output holds exactly the bytes
  // digested even when another program writes to the input before the signature comes back.
  if (auto s = base.OpenOutput(); !s) return std::unexpected(s.error());
  const int copy = base.OutputFile->fd();
  auto write = [copy](uint64_t off, std::span<const uint8_t> chunk) { return common::PWriteAll(copy, chunk.data(), chunk.size(), off); };
  common::zip::TarProducer producer(base.InFile, {feed(md5.get()), feed(sha1.get()), write});
  auto result = digest(producer.Source());
  auto produced = producer.Finish(result.has_value());
  if (!result) return result;
  if (!produced) return std::unexpected(produced.error());
  unsigned char d5[EVP_MAX_MD_SIZE], d1[EVP_MAX_MD_SIZE];
  unsigned n5 = 0, n1 = 0;
  if (EVP_DigestFinal_ex(md5.get(), d5, &n5) != 1 || EVP_DigestFinal_ex(sha1.get(), d1, &n1) != 1)
    return common::Fail("digest final failed");
  base.MD5 = common::HexLower(std::span<const uint8_t>(d5, n5));
  base.HashSHA1 = common::HexLower(std::span<const uint8_t>(d1, n1));
  base.HashesFromDigestPass = true;
  return result;
}

// Writes the output: the copy DigestArchive made, with the signing patches applied. They go through their
// stored text form, so what is written is what a saved patch set would give.
inline common::Status WritePatched(BaseFile& base, const common::binpatch::PatchSet& patches) {
  if (!base.OutputFile) return common::Fail("the archive has not been digested");
  auto loaded = common::binpatch::Load(patches.Dump());
  if (!loaded) return std::unexpected(loaded.error());
  const int copy = base.OutputFile->fd();
  auto size = common::RegularFileSize(copy);
  if (!size) return std::unexpected(size.error());
  common::HoldIfAsked("TALVEX_WRITE_HOLD");  // as BaseFile::CommitOutput
  if (auto s = loaded->Apply(copy, *size, base.OutFile, base.Mode, base.ReplacedInput()); !s)
    return std::unexpected(talvex::message::Message("输出文件写入发生错误").Wrap(s.error()));
  return {};
}

}  // namespace pipeline

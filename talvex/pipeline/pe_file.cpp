#include "talvex/pipeline/pe_file.h"

#include <spdlog/spdlog.h>

#include "talvex/formats/i18n/message.h"

namespace pipeline {

namespace {

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

using talvex::message::Message;

std::unexpected<common::Error> LibFail(Message m, const common::Error& cause) {
  return std::unexpected(m.Wrap(cause));
}

}  // namespace

common::Status PEFile::ProcessHeader() {
  auto h = common::pe::ReadHeader(Base.InFile);
  if (!h) return std::unexpected(h.error());
  header_ = *h;
  return {};
}

common::pe::ChecksumAccumulator* PEFile::NewChecksum() {
  checksum_.reset();
  if (header_->checksum != 0) checksum_.emplace(common::pe::SignedDataChecksum(*header_));
  return checksum_ ? &*checksum_ : nullptr;
}

// An output that replaces a file (the input itself, or an older output) is flushed before the rename, so a
// power loss never costs the old file; a new output is not, so signing a large image waits on no disk flush.
constexpr auto kOutputFlush = common::AtomicFile::Flush::kWhenReplacing;

common::Result<std::string> PEFile::calcDigest() {
  if (auto s = ProcessHeader(); !s) return std::unexpected(s.error());
  // The certificate table's offset and size are 32-bit fields: refuse before anything is sent for signing
  // unless the largest signature we accept (nested onto the present one, for --attach) still fits.
  const uint64_t room = common::pe::kWinCertHeaderSize + common::pe::kMaxSignatureSize + 8 +
                        (header_->Signed() ? header_->sig_len : 0);
  if (header_->PaddedEnd() + room > 0xffffffffull) {
    return common::Fail(
        "the image is too large to carry a signature (image and certificate table must end below 4 GiB)");
  }
  if (auto s = Base.OpenOutput(); !s) return std::unexpected(s.error());
  common::pe::DigestPassOptions opts;
  opts.md = Base.Cryptohash;
  opts.whole_file_hashes = true;
  opts.out_fd = Base.OutputFile->fd();
  opts.start_writeback = Base.OutputFile->TargetExists();
  opts.checksum = NewChecksum();
  auto r = common::pe::DigestPass(Base.InFile, *header_, opts);
  if (!r) return std::unexpected(r.error());
  Base.MD5 = std::move(r->md5_hex);
  Base.HashSHA1 = std::move(r->sha1_hex);
  Base.HashesFromDigestPass = true;
  return std::move(r->digest);
}

common::Result<std::string> PEFile::getIndirectData(const std::string& digest) {
  return common::pe::PeIndirectData(Base.Cryptohash, Bytes(digest));
}

common::Status PEFile::fillSig(const std::string& signature) {
  if (!header_ || !Base.OutputFile) return common::Fail("the image has not been digested");
  // The checksum took the signed data in the digest's read.
  const common::pe::ChecksumAccumulator* sum = checksum_ ? &*checksum_ : nullptr;
  if (auto s = common::pe::EmbedSignature(Base.OutputFile->fd(), *header_, Bytes(signature), sum); !s) {
    return LibFail("输出文件写入发生错误", s.error());
  }
  if (auto s = Base.CommitOutput(kOutputFlush); !s) return LibFail("输出文件写入发生错误", s.error());
  return {};
}

common::Result<std::string> PEFile::detach() {
  if (!header_) {
    if (auto s = ProcessHeader(); !s) return std::unexpected(s.error());
  }
  if (!header_->Signed()) return std::unexpected(Message("未检测到数字签名数据").TrErr());
  size_t entries = 0;
  auto sig = common::pe::ExtractSignature(Base.InFile, *header_, &entries);
  if (!sig) return sig;
  // An image signed by several parties holds one entry each: the output would hold the first one alone.
  if (entries > 1) return std::unexpected(Message("证书表中有多个签名，追加签名或修改时间戳会丢弃其他签名").TrErr());
  return sig;
}

common::Status PEFile::modify(ModifySignatureAction action, const std::string& ts_name) {
  if (auto s = ProcessHeader(); !s) return LibFail("解析头部数据发生错误", s.error());
  switch (action) {
    case ModifySignatureAction::RemoveSignature: {
      if (auto s = Base.OpenOutput(); !s) return s;
      if (auto s = common::pe::WriteUnsigned(Base.InFile, *header_, Base.OutputFile->fd(), NewChecksum()); !s) {
        return LibFail("删除签名发生错误", s.error());
      }
      if (auto s = Base.CommitOutput(kOutputFlush); !s) return LibFail("输出文件写入发生错误", s.error());
      return {};
    }
    case ModifySignatureAction::RemoveTimestamp:
    case ModifySignatureAction::AddTimestamp: {
      auto sig = detach();
      if (!sig) return LibFail("提取数字签名发生错误", sig.error());
      // The timestamp authority is asked before any output exists.
      auto changed = ChangeTimestamps(action, *sig, ts_name);
      if (!changed) return std::unexpected(changed.error());
      if (auto s = Base.OpenOutput(); !s) return s;
      auto* sum = NewChecksum();
      if (auto s = common::pe::WriteUnsigned(Base.InFile, *header_, Base.OutputFile->fd(), sum); !s) {
        return LibFail("填充签名数据发生错误", s.error());
      }
      if (auto s = common::pe::EmbedSignature(Base.OutputFile->fd(), *header_, Bytes(*changed), sum); !s) {
        return LibFail("填充签名数据发生错误", s.error());
      }
      if (auto s = Base.CommitOutput(kOutputFlush); !s) return LibFail("输出文件写入发生错误", s.error());
      return {};
    }
  }
  return common::Failf("unknown signature change {}", static_cast<int>(action));
}

}  // namespace pipeline

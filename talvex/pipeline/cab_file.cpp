/*
 * Handles cabinets in two separate flows that share the parsed layout in cab_ and the output's
 * temporary file. Signing needs calcDigest first, since it parses the header and fills the
 * temporary file that fillSig completes. modify starts from the input alone: it parses the header
 * itself, then writes the cabinet either unsigned or with a re-timestamped signature. Both flows
 * end in CommitOutput, and an error before it returns without committing.
 */
#include <spdlog/spdlog.h>

#include "common/asn1/asn1.h"
#include "common/hex.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/pipeline/package_files.h"

namespace pipeline {

namespace {

using talvex::message::Message;

std::unexpected<common::Error> LibFail(Message m, const common::Error& cause) {
  return std::unexpected(m.Wrap(cause));
}

}  // namespace

common::Status CabFile::processHeader() {
  auto l = common::cab::ReadHeader(Base.InFile);
  if (!l) {
    // Only kNotCabinet is swapped for the fixed text; other read errors stay as the cause, so the
    // user sees what failed.
    const common::Error cause =
        l.error().Kind() == common::cab::kNotCabinet ? Message("非Cab格式文件").TrErr() : l.error();
    return LibFail("解析cabinet文件发生错误", cause);
  }
  cab_ = std::move(*l);
  return {};
}

common::Result<std::string> CabFile::calcDigest() {
  if (auto s = processHeader(); !s) return std::unexpected(s.error());
  if (auto s = Base.OpenOutput(); !s) return std::unexpected(s.error());
  common::cab::DigestPassOptions opts;
  opts.md = Base.Cryptohash;
  opts.whole_file_hashes = true;
  opts.out_fd = Base.OutputFile->fd();
  auto r = common::cab::DigestPass(Base.InFile, *cab_, opts);
  if (!r) return std::unexpected(r.error());
  KeepHashes(std::move(r->md5_hex), std::move(r->sha1_hex));
  // Set last, because cab_ and the output file already exist when the digest pass fails; without
  // this flag fillSig could not tell a half-written body from a finished one.
  digested_ = true;
  spdlog::debug("Cab Digest: {}", common::HexLower(r->digest));
  return std::move(r->digest);
}

common::Result<std::string> CabFile::getIndirectData(const std::string& digest) {
  auto d = common::cab::IndirectData(Base.Cryptohash, common::asn1::View(digest));
  if (d) spdlog::debug("Cab Indirect Asn1.0: {}", common::HexLower(*d));
  return d;
}

common::Status CabFile::fillSig(const std::string& signature) {
  if (!cab_ || !digested_ || !Base.OutputFile) return common::Fail("the cabinet has not been digested");
  if (cab_->Signed()) spdlog::debug("替换旧签名...");
  // Takes no input descriptor: the body must already be in the output from calcDigest.
  if (auto s = common::cab::EmbedSignature(Base.OutputFile->fd(), *cab_, common::asn1::View(signature)); !s) {
    return LibFail("输出文件写入发生错误", s.error());
  }
  if (auto s = CommitOutput(); !s) return LibFail("输出文件写入发生错误", s.error());
  return {};
}

common::Result<std::string> CabFile::detach() {
  if (!cab_) {
    if (auto s = processHeader(); !s) return std::unexpected(s.error());
  }
  // A cabinet without a signature record and one whose record gives size 0 both count as unsigned
  // here.
  const uint32_t size = cab_->sig ? cab_->sig->signature_size : 0;
  spdlog::debug("原签名长度 {}", size);
  // An unsigned cabinet has an empty signature: nesting into it fails later, where signatures are merged.
  if (size == 0) return std::string();
  // Filled by the extraction so that a failure can report progress, for example 100 bytes read of
  // 8192.
  uint64_t read = 0;
  auto sig = common::cab::ExtractSignature(Base.InFile, *cab_, &read);
  if (!sig) {
    const common::Error& cause = sig.error();
    return common::Fail(cause, Message("读取cabinet原签名数据发生错误")
                                   .Format({cause.Message(), static_cast<int64_t>(read), static_cast<int64_t>(size)}));
  }
  return sig;
}

common::Status CabFile::modify(ModifySignatureAction action, const std::string& ts_name) {
  if (auto s = processHeader(); !s) return s;
  if (!cab_->Signed()) return std::unexpected(Message("未检测到数字签名数据").TrErr());
  if (action == ModifySignatureAction::RemoveSignature) {
    if (auto s = Base.OpenOutput(); !s) return s;
    if (auto s = common::cab::WriteUnsigned(Base.InFile, *cab_, Base.OutputFile->fd()); !s) {
      return LibFail("输出文件写入发生错误", s.error());
    }
    if (auto s = CommitOutput(); !s) return LibFail("输出文件写入发生错误", s.error());
    return {};
  }
  auto sig = detach();
  if (!sig) return LibFail("提取数字签名发生错误", sig.error());
  // The timestamp authority is asked before any output exists.
  auto changed = ChangeTimestamps(action, *sig, ts_name);
  if (!changed) return std::unexpected(changed.error());
  if (auto s = Base.OpenOutput(); !s) return s;
  // calcDigest has not run in this flow, so the output holds no body yet and the input is passed
  // along to supply it.
  if (auto s = common::cab::WriteWithSignature(Base.InFile, *cab_, Base.OutputFile->fd(), common::asn1::View(*changed));
      !s) {
    return LibFail("填充签名数据发生错误", s.error());
  }
  if (auto s = CommitOutput(); !s) return LibFail("输出文件写入发生错误", s.error());
  return {};
}

}  // namespace pipeline

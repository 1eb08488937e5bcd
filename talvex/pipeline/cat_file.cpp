#include "common/asn1/asn1.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/pipeline/package_files.h"

namespace pipeline {

namespace {

using talvex::message::Message;

}  // namespace

common::Status CatFile::parse() {
  if (cat_) return {};
  auto c = common::catalog::ParseBer(common::asn1::View(Base.Content), &der_);
  if (!c) return std::unexpected(Message("解析数字签名发生错误").Wrap(c.error()));
  cat_ = std::move(*c);
  return {};
}

common::Status CatFile::write(const std::string& bytes) {
  if (auto s = Base.OpenOutput(); !s) return s;
  if (auto s = Base.OutputFile->Write(bytes); !s) return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  if (auto s = Base.CommitOutput(common::AtomicFile::Flush::kAlways); !s)
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  return {};
}

// Nothing is digested here: the remote side receives the whole catalog. It is checked before it is sent.
common::Result<std::string> CatFile::calcDigest() {
  if (auto s = parse(); !s) return std::unexpected(s.error());
  return std::string();
}

common::Result<std::string> CatFile::getIndirectData(const std::string&) { return std::string(); }

common::Status CatFile::fillSig(const std::string& signed_catalog) {
  if (auto s = parse(); !s) return s;
  // What comes back is written only when it is this catalog, signed.
  if (auto c = common::catalog::CheckSigned(*cat_, common::asn1::View(signed_catalog)); !c) {
    return std::unexpected(c.error());
  }
  return write(signed_catalog);
}

// The catalog is its own signature; one in BER is handed on with definite lengths.
common::Result<std::string> CatFile::detach() {
  if (auto s = parse(); !s) return std::unexpected(s.error());
  return der_;
}

common::Status CatFile::modify(ModifySignatureAction action, const std::string& ts_name) {
  if (auto s = parse(); !s) return s;
  auto old = detach();
  if (!old) return std::unexpected(Message("提取数字签名发生错误").Wrap(old.error()));
  if (action == ModifySignatureAction::RemoveSignature) return write(common::catalog::Unsigned(*cat_));
  // The timestamp authority is asked before any output exists.
  auto changed = ChangeTimestamps(action, *old, ts_name);
  if (!changed) return std::unexpected(changed.error());
  return write(*changed);
}

}  // namespace pipeline

#include "talvex/pipeline/cat_file.h"

#include "talvex/formats/i18n/message.h"

namespace pipeline {

namespace {

using talvex::message::Message;

std::span<const uint8_t> Bytes(const std::string& s) {
  return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size());
}

}  // namespace

common::Status CatFile::parse() {
  if (cat_) return {};
  auto c = common::catalog::Parse(Bytes(Base.Content));
  if (!c) return std::unexpected(Message("解析数字签名发生错误").Wrap(c.error()));
  cat_ = std::move(*c);
  return {};
}

common::Status CatFile::write(const std::string& bytes) {
  if (auto s = Base.OpenOutput(); !s) return s;
  if (auto s = Base.OutputFile->Write(bytes); !s) return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  if (auto s = Base.OutputFile->Commit(); !s) return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  return {};
}

// Nothing is digested here: the remote side receives the whole catalog. It is checked before it is sent.
common::Result<std::string> CatFile::calcDigest() {
  if (auto s = parse(); !s) return std::unexpected(s.error());
  return std::string();
}

common::Result<std::string> CatFile::getIndirectData(const std::string&) { return std::string(); }

common::Status CatFile::fillSig(const std::string& signature) {
  if (auto s = parse(); !s) return s;
  // What comes back is written only when it is this catalog, signed.
  if (auto c = common::catalog::CheckSigned(*cat_, Bytes(signature)); !c) return std::unexpected(c.error());
  return write(signature);
}

common::Result<std::string> CatFile::detach() { return Base.Content; }

common::Status CatFile::modify(ModifySignatureAction action, const std::string& ts_name) {
  (void)ts_name;
  auto old = detach();
  if (!old) return std::unexpected(Message("提取数字签名发生错误").Wrap(old.error()));
  if (auto s = parse(); !s) return s;
  switch (action) {
    case ModifySignatureAction::RemoveSignature:
      return write(common::catalog::Unsigned(*cat_));
    case ModifySignatureAction::RemoveTimestamp:
      return std::unexpected(
          Message("删除时间戳发生错误").Wrap(common::Error("removing timestamps is not supported yet")));
    case ModifySignatureAction::AddTimestamp:
      return std::unexpected(
          Message("附加时间戳发生错误").Wrap(common::Error("adding a timestamp is not supported yet")));
  }
  return common::Failf("unknown signature change {}", static_cast<int>(action));
}

}  // namespace pipeline

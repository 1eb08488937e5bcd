#include "talvex/pipeline/pdf_file.h"

#include <sys/stat.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <thread>

#include "common/byteio.h"
#include "common/digest.h"
#include "common/fanout_read.h"
#include "common/hex.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/pdf/picture.h"

namespace pipeline {

namespace {

using talvex::message::Message;

constexpr auto kOutputFlush = common::AtomicFile::Flush::kWhenReplacing;

// The PDF texts are plain texts followed directly by the cause.
std::unexpected<common::Error> PdfFail(const char* text, const common::Error& cause) {
  return std::unexpected(common::Error(text + cause.Message()));
}

// The appearance picture: the bytes a caller handed over, else the file the user named, else the built-in
// picture.
common::Result<marlune::ImageMaker> PdfPicture(const BaseFile& base) {
  if (!base.ImageBuf.empty()) {
    return marlune::ImageMaker(
        [bytes = base.ImageBuf](marlune::XRefTable& t) { return marlune::NewImgStreamDict(t, bytes); });
  }
  if (!base.ImagePath.empty()) return marlune::PictureFromFile(base.ImagePath);
  return marlune::DefaultPicture();
}

}  // namespace

common::Status PdfFile::prepare(marlune::ImageMaker picture) {
  auto src = marlune::FileSource::FromDescriptor(Base.InFile);
  if (!src) return std::unexpected(src.error());
  marlune::PdfSigner::Options opt;
  opt.certify = true;
  opt.image = std::move(picture);
  opt.page = Base.N;
  opt.x = Base.X;
  opt.y = Base.Y;
  signer_ = std::make_unique<marlune::PdfSigner>();
  if (auto s = signer_->Parse(*src, Base.FullName, opt); !s) return PdfFail("PDF文件解析失败, ", s.error());
  if (auto s = signer_->Prepare(); !s) {
    spdlog::error("read template pdf fail");
    return PdfFail("PDF摘要明文获取失败, ", s.error());
  }
  return {};
}

common::Result<std::string> PdfFile::calcDigest() {
  auto picture = PdfPicture(Base);
  if (!picture) return PdfFail("PDF文件解析失败, ", common::Error::Wrap(picture.error(), "new xref AcroForm"));
  if (auto s = Base.OpenOutput(); !s) return std::unexpected(s.error());

  // One read of the file feeds the whole-file MD5 and SHA-1 and the signature's digest, whose first range
  // is the source itself, and the output the update is appended to: the output holds exactly the bytes
  // hashed, even if the file changes meanwhile. The document is parsed at the same time.
  common::Digester md5(EVP_md5()), sha1(EVP_sha1()), digest(Base.Cryptohash);
  if (!md5.ok() || !sha1.ok() || !digest.ok()) return common::Fail("digest not available");
  const int out = Base.OutputFile->fd();
  std::atomic<bool> write_failed = false;
  std::vector<common::ChunkConsumer> consumers = {
      [&](uint64_t, std::span<const uint8_t> c) { return md5.Update(c); },
      [&](uint64_t, std::span<const uint8_t> c) { return sha1.Update(c); },
      [&](uint64_t, std::span<const uint8_t> c) { return digest.Update(c); },
      [&](uint64_t off, std::span<const uint8_t> c) -> common::Status {
        auto st = common::PWriteAll(out, c.data(), c.size(), off);
        if (!st) write_failed = true;
        return st;
      },
  };
  const uint64_t size = static_cast<uint64_t>(Base.Size);
  common::Status hashed;
  std::thread reader([&] { hashed = common::FanOutRead(Base.InFile, size, consumers); });
  common::Status prepared = prepare(std::move(*picture));
  reader.join();
  if (!prepared) return std::unexpected(prepared.error());
  if (!hashed && write_failed) return std::unexpected(Message("输出文件写入发生错误").Wrap(hashed.error()));
  if (!hashed) return std::unexpected(hashed.error());
  // The document parsed must be the content hashed and written: the same size now as when it was opened
  // (the parser reads objects again on demand and fails when one no longer reads).
  struct stat st{};
  if (::fstat(Base.InFile, &st) != 0 || st.st_size != Base.Size || signer_->SourceSize() != Base.Size) {
    return common::Fail("the input changed while it was signed");
  }
  if (auto s = digest.Update(signer_->UpdateBeforeContents()); !s) return std::unexpected(s.error());
  if (auto s = digest.Update(signer_->UpdateAfterContents()); !s) return std::unexpected(s.error());
  auto d = digest.Final();
  auto m = md5.HexFinal();
  auto s = sha1.HexFinal();
  if (!d || !m || !s) return common::Fail("fail to calculate digest: digest final failed");
  Base.MD5 = std::move(*m);
  Base.HashSHA1 = std::move(*s);
  Base.HashesFromDigestPass = true;
  digested_ = true;
  return std::move(*d);
}

common::Result<std::string> PdfFile::getIndirectData(const std::string& digest) {
  spdlog::debug("digest: {}", common::HexLower(digest));
  return digest;
}

common::Status PdfFile::fillSig(const std::string& signature) {
  if (!digested_ || !Base.OutputFile) return common::Fail("the document has not been digested");
  auto update = signer_->SignedUpdate(common::HexLower(signature));
  if (!update) return std::unexpected(update.error());
  const auto* p = reinterpret_cast<const uint8_t*>(update->data());
  if (auto s = Base.OutputFile->PWrite(static_cast<uint64_t>(Base.Size), {p, update->size()}); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  if (auto s = Base.CommitOutput(kOutputFlush); !s) {
    return std::unexpected(Message("输出文件写入发生错误").Wrap(s.error()));
  }
  spdlog::debug("Written: {}", Base.Size + static_cast<int64_t>(update->size()));
  return {};
}

// Never used: --attach is refused for PDF files.
common::Result<std::string> PdfFile::detach() { return std::string(); }

}  // namespace pipeline

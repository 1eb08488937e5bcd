/*
 * Drives one input file through signing or a change to its existing signature. Init opens and
 * classifies the input; Handle then picks a handler by Type and runs digest, optional detach,
 * indirect data, the remote signing callback and the fill step, while Modify goes straight to the
 * handler. The handlers work on the BaseFile's shared state, such as its descriptor, output and
 * hashes, so Init must have succeeded before. Finalize releases that state and can be called
 * repeatedly.
 */
#include "talvex/pipeline/base_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <spdlog/spdlog.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "common/asn1/asn1.h"
#include "common/fanout_read.h"
#include "common/hex.h"
#include "common/pe/pe.h"
#include "common/test_hold.h"
#include "talvex/formats/filetype/filetype.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/formats/timestamp/attach.h"
#include "talvex/formats/utils/pkcs7.h"
#include "talvex/pipeline/apk_file.h"
#include "talvex/pipeline/jar_file.h"
#include "talvex/pipeline/package_files.h"
#include "talvex/pipeline/pdf_file.h"
#include "talvex/pipeline/pe_file.h"

namespace pipeline {

namespace {

using talvex::message::Message;
using talvex::utils::FileType;
using talvex::utils::ToInt;

std::unexpected<common::Error> LibFail(Message m, const common::Error& cause) {
  return std::unexpected(m.Wrap(cause));
}

// Borrows the digest context without freeing it, so the context must outlive the writer.
class EvpWriter : public HashWriter {
 public:
  explicit EvpWriter(EVP_MD_CTX* ctx) : ctx_(ctx) {}
  common::Result<size_t> Write(std::span<const uint8_t> data) override {
    if (EVP_DigestUpdate(ctx_, data.data(), data.size()) != 1) return common::Fail("digest update failed");
    return data.size();
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

common::Status WriteHash(std::span<const uint8_t> data, size_t expected, std::initializer_list<HashWriter*> writers) {
  for (HashWriter* w : writers) {
    auto n = w->Write(data);
    if (!n) return std::unexpected(n.error());
    if (*n != expected) return {};
  }
  return {};
}

// Computes both hashes in one pass over the file, with a separate context and consumer for each.
// The length is taken from fstat before reading starts.
common::Result<WholeFileHashes> CalcMD5AndSHA1(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    return common::Fail(common::SysError("stat", errno), "fail to calculate digest");
  }
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md5(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha1(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  // Initialisation is checked because OpenSSL can be configured without MD5 or SHA-1.
  if (!md5 || !sha1 || EVP_DigestInit_ex(md5.get(), EVP_md5(), nullptr) != 1 ||
      EVP_DigestInit_ex(sha1.get(), EVP_sha1(), nullptr) != 1) {
    return common::Fail("fail to calculate digest: digest not available");
  }
  EvpWriter w5(md5.get()), w1(sha1.get());
  std::vector<common::ChunkConsumer> consumers = {
      [&](uint64_t, std::span<const uint8_t> c) { return WriteHash(c, c.size(), {&w5}); },
      [&](uint64_t, std::span<const uint8_t> c) { return WriteHash(c, c.size(), {&w1}); },
  };
  if (auto s = common::FanOutRead(fd, static_cast<uint64_t>(st.st_size), consumers); !s) {
    return common::Fail(s.error(), "fail to calculate digest");
  }
  unsigned char d5[EVP_MAX_MD_SIZE], d1[EVP_MAX_MD_SIZE];
  unsigned n5 = 0, n1 = 0;
  if (EVP_DigestFinal_ex(md5.get(), d5, &n5) != 1 || EVP_DigestFinal_ex(sha1.get(), d1, &n1) != 1) {
    return common::Fail("fail to calculate digest: digest final failed");
  }
  // The spans cut the oversized buffers to the real digest lengths: 16 bytes of MD5 become 32 hex
  // digits, 20 bytes of SHA-1 become 40.
  return WholeFileHashes{common::HexLower(std::span<const uint8_t>(d5, n5)),
                         common::HexLower(std::span<const uint8_t>(d1, n1))};
}

BaseFile::~BaseFile() { Finalize(nullptr); }

// Opens the input, refuses unsupported types and fills the fields the handlers rely on. Failures
// after InFile is set go through Finalize, which closes the descriptor.
common::Status BaseFile::Init(const std::string& in_path, const std::string& out_path) {
  // Non-blocking open: a FIFO without a writer must not hold us before the type check below.
  int fd = ::open(in_path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    return common::Fail(common::Error(common::SysErrorText(errno)), fmt::format("can't open the input: {}", in_path));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // close may overwrite errno, so it is saved first. InFile is not set yet, so the descriptor is
    // closed here by hand.
    int err = errno;
    ::close(fd);
    return common::Fail(common::Error(common::SysErrorText(err)), fmt::format("can't open the input: {}", in_path));
  }
  InFile = fd;
  input_ = common::StampOf(st);
  // Settled now, before another program could put a new file at either name.
  struct stat out_st {};
  // stat follows symbolic links, so an output path that links to the input is compared by the file
  // it leads to. An empty or not yet existing output path gives false.
  output_is_input_ = !out_path.empty() && ::stat(out_path.c_str(), &out_st) == 0 && common::StampOf(out_st).SameFile(input_);
  // A pipe or device would block or never end: only files and folders (bundles) are inputs.
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    Finalize(nullptr);
    return std::unexpected(Message("不支持的文件类型").Wrap(common::Error(in_path + " is not a regular file")));
  }
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  const FileType type = talvex::utils::DetectFile(fd);
  if (type == FileType::Unknown) {
    Finalize(nullptr);
    return std::unexpected(Message("不支持的文件类型").TrErr());
  }
  ::lseek(fd, 0, SEEK_SET);
  spdlog::debug("fileType: {}", ToInt(type));
  Type = ToInt(type);
  Size = static_cast<int64_t>(st.st_size);
  Mode = st.st_mode & 0777;  // never setuid/setgid on an output
  Name = std::filesystem::path(in_path).filename().string();
  FullName = in_path;
  OutFile = out_path;
  if (type == FileType::PeImage) {
    // Comes before OpenOutput, so a file too short for a PE image fails without an output having
    // been created.
    if (Size < static_cast<int64_t>(common::pe::kMinFileSize)) {
      Finalize(nullptr);
      return common::Fail("Corrupt PE file too short");
    }
    // PE images get their output opened already here, so an unwritable destination is reported
    // before digesting or remote signing starts.
    if (auto s = OpenOutput(); !s) {
      Finalize(nullptr);
      return s;
    }
    return {};
  }
  // The catalog handler works on the whole file in memory; the others stream from the file.
  if (type == FileType::Cat) {
    // The limit is 256 << 20, that is 268,435,456 bytes.
    auto content = common::ReadFile(in_path, 256ull << 20);
    if (!content) {
      Finalize(nullptr);
      return std::unexpected(content.error());
    }
    Content = std::move(*content);
  }
  return {};
}

common::Status BaseFile::OpenOutput() {
  // A repeated call keeps the output that is already open, such as the one Init opened for a PE
  // image.
  if (OutputFile) return {};
  auto f = common::AtomicFile::Create(OutFile, Mode, /*keep_mode=*/true);
  if (!f) return LibFail("输出文件创建失败", f.error());
  if (output_is_input_) f->ExpectTarget(input_);
  OutputFile.emplace(std::move(*f));
  return {};
}

// Committing is a separate step: an output that is open but not committed is dropped by Finalize.
common::Status BaseFile::CommitOutput(common::AtomicFile::Flush flush) {
  if (!OutputFile) return common::Fail("no output is open");
  common::HoldIfAsked("TALVEX_WRITE_HOLD");
  return OutputFile->Commit(flush);
}

common::Status BaseFile::CalcMD5AndSHA1() {
  // PE images, cabinets, installer packages, JARs, APKs and PDF documents get both in the handler's single
  // read of the file.
  if (Type == ToInt(FileType::PeImage) || Type == ToInt(FileType::Cab) || Type == ToInt(FileType::Msi) ||
      Type == ToInt(FileType::Jar) || Type == ToInt(FileType::Apk) || Type == ToInt(FileType::Pdf)) {
    return {};
  }
  // The qualifier is required, since inside the class the plain name finds this member function
  // and not the free one.
  auto h = pipeline::CalcMD5AndSHA1(InFile);
  if (!h) return std::unexpected(h.error());
  MD5 = std::move(h->md5);
  HashSHA1 = std::move(h->sha1);
  return {};
}

common::Result<std::string> ChangeTimestamps(ModifySignatureAction action, std::string_view signature,
                                             const std::string& ts_name) {
  // Cabinets and PE images pad their signature with zeros: only the DER element is the signature.
  auto der = common::asn1::View(signature);
  size_t used = 0;
  // If no element can be parsed, the whole input is passed on and the timestamp code decides. A
  // 5000-byte element padded to 5008 bytes is cut back to 5000.
  if (common::asn1::ParseElement(der, &used, common::asn1::Rules::kBer)) der = der.first(used);
  // Rejected up front, because the two-way choice below would treat an unknown action as a
  // removal.
  if (action != ModifySignatureAction::AddTimestamp && action != ModifySignatureAction::RemoveTimestamp) {
    return common::Failf("unknown timestamp change {}", static_cast<int>(action));
  }
  const bool adding = action == ModifySignatureAction::AddTimestamp;
  auto changed = adding ? talvex::timestamp::AttachTS(der, ts_name) : talvex::timestamp::RemoveTS(der);
  if (!changed) {
    return adding ? LibFail("附加时间戳发生错误", changed.error()) : LibFail("删除时间戳发生错误", changed.error());
  }
  return std::string(changed->begin(), changed->end());
}

// Handlers that inherit this report an error, so a request to detach does not pass for success.
common::Result<std::string> SignOnlyFile::detach() { return common::Fail("待开发，敬请期待"); }

// Modify reaches this for an APK, whose handler does not override it.
common::Status SignOnlyFile::modify(ModifySignatureAction, const std::string&) { return common::Fail("待开发，敬请期待"); }

// Picks the handler from the Type found by Init. Attaching to an existing signature is limited to
// PE images, cabinets and catalogs; for the other types a set attach flag leads to the unsupported
// error at the end.
common::Result<std::unique_ptr<FileHandler>> NewFileHandler(BaseFile& file, bool attach, bool jar_scheme) {
  auto unsupported = [](std::string_view why) {
    return std::unexpected(Message("不支持的文件类型").Wrap(common::Error(std::string(why))));
  };
  switch (static_cast<FileType>(file.Type)) {
    case FileType::PeImage:
      return std::make_unique<PEFile>(file);
    case FileType::Cab:
      return std::make_unique<CabFile>(file);
    case FileType::Cat:
      return std::make_unique<CatFile>(file);
    case FileType::Msi:
      if (attach) break;
      return std::make_unique<MsiFile>(file);
    case FileType::Pdf:
      if (attach) break;
      return std::make_unique<PdfFile>(file);
    case FileType::MachO:
      if (attach) break;
      // Signed in place by the Mach-O signer before the pipeline is reached; removal and timestamps have no
      // meaning for them here, and a run that changes nothing never reports success.
      return unsupported("Mach-O files and bundles have no signature removal or timestamping");
    case FileType::Apk:
      if (attach) break;
      if (jar_scheme) {
        // Type is changed before the handler is made, so later steps, including the signing
        // callback that receives this BaseFile, see a JAR.
        file.Type = ToInt(FileType::Jar);
        return std::make_unique<JARFile>(file, /*apk=*/true);
      }
      return std::make_unique<APKFile>(file);
    case FileType::Jar:
      if (attach) break;
      return std::make_unique<JARFile>(file, /*apk=*/false);
    default:
      break;
  }
  return std::unexpected(Message("不支持的文件类型").TrErr());
}

// Runs the signing steps in a fixed order, and a failing step ends the run. The digest feeds the
// indirect data, which must be stored before the callback reads it from this object.
common::Status BaseFile::Handle(const PostSignReqCallback& callback, bool attach, bool jar_scheme) {
  auto handler = NewFileHandler(*this, attach, jar_scheme);
  // A missing callback is turned into a handler error here, before the file is digested.
  if (handler && !callback) handler = std::unexpected(common::Error("no remote signer for this file type"));
  if (!handler) return LibFail("实例化文件发生错误", handler.error());
  handler_ = std::move(*handler);

  auto digest = handler_->calcDigest();
  if (!digest) return common::Fail(digest.error(), "fail to calculate digest");
  // Asked after calcDigest, since a handler may have filled both hashes during its own read; the
  // separate pass is then skipped.
  if (!HashesFromDigestPass && (MD5.empty() || HashSHA1.empty())) {
    if (auto s = CalcMD5AndSHA1(); !s) return s;
  }

  std::string old;
  if (attach) {
    auto d = handler_->detach();
    if (!d) return common::Fail(d.error(), "fail to detach origin signature");
    // Kept until the new signature arrives, which is then attached to it.
    old = std::move(*d);
  }

  auto indirect = handler_->getIndirectData(*digest);
  if (!indirect) return common::Fail(indirect.error(), "fail to construct indirect data");
  IndirectData = std::move(*indirect);

  auto sig = callback(*this);
  if (!sig) return LibFail("发送远程签名请求发生错误", sig.error());
  spdlog::debug("签名长度：{}", sig->size());

  if (attach) {
    auto nested = talvex::utils::Attach(talvex::utils::asn1::View(old), talvex::utils::asn1::View(*sig));
    if (!nested) return LibFail("附加新数字签名发生错误", nested.error());
    // The combined signature replaces the server's answer, so fillSig below writes old and new
    // together.
    sig->assign(nested->begin(), nested->end());
  }

  if (auto s = handler_->fillSig(*sig); !s) return LibFail("填充签名数据发生错误", s.error());
  return {};
}

// Needs neither digest nor callback. Passing false for attach keeps the handler choice open to
// types that cannot take a second signature, and an APK is handled as an APK, not as a JAR.
common::Status BaseFile::Modify(ModifySignatureAction action, const std::string& ts_name) {
  auto handler = NewFileHandler(*this, false, false);
  if (!handler) return LibFail("实例化文件发生错误", handler.error());
  handler_ = std::move(*handler);
  return handler_->modify(action, ts_name);
}

void BaseFile::Finalize(const common::Error* err) {
  (void)err;  // an uncommitted output is dropped either way; a committed one is the result
  // The handler goes first because it works on this object's output and descriptor.
  handler_.reset();
  OutputFile.reset();
  if (InFile >= 0) {
    ::close(InFile);
    // Marks the descriptor as closed, so the destructor's call after an earlier Finalize does not
    // close a number that may have been reused.
    InFile = -1;
  }
}

}  // namespace pipeline

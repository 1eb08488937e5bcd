#pragma once
// The signing pipeline: one input per process, opened and classified by BaseFile, driven through a format
// handler either to a new signature (Handle) or to a changed one (Modify). The output is written to a
// temporary file beside it and renamed over it only when everything succeeded, so the output may be the
// input, and a failure leaves neither an output nor a changed input. An output that is the input replaces it
// only while it is still the file opened (common::FileStamp): a change another program made meanwhile fails
// the run with "the file changed while it was being signed" and is kept.
#include <openssl/evp.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "common/atomic_file.h"
#include "common/error.h"

namespace pipeline {

enum class ModifySignatureAction : int {
  RemoveSignature = 0,
  RemoveTimestamp = 1,
  AddTimestamp = 2,
};

class BaseFile;

// The remote signer: receives the file (IndirectData, MD5, HashSHA1, Name, Size, Type, InFile are set)
// and returns the DER PKCS#7 signature (for catalogs, the signed catalog file).
using PostSignReqCallback = std::function<common::Result<std::string>(BaseFile&)>;

class FileHandler {
 public:
  virtual ~FileHandler() = default;
  // The format's digest of the input, with the file's Cryptohash.
  virtual common::Result<std::string> calcDigest() = 0;
  // The existing signature (DER PKCS#7), for nesting a new one into it.
  virtual common::Result<std::string> detach() = 0;
  // Embeds the signature and writes the output.
  virtual common::Status fillSig(const std::string& signature) = 0;
  // What the remote signer signs.
  virtual common::Result<std::string> getIndirectData(const std::string& digest) = 0;
  // Changes the existing signature and writes the output.
  virtual common::Status modify(ModifySignatureAction action, const std::string& ts_name) = 0;
};

struct WholeFileHashes {
  std::string md5;   // lower-case hex
  std::string sha1;  // lower-case hex
};

// MD5 and SHA-1 of the whole open file (read from its start; positional reads).
common::Result<WholeFileHashes> CalcMD5AndSHA1(int fd);

// A destination of WriteHash: takes bytes and says how many it took.
class HashWriter {
 public:
  virtual ~HashWriter() = default;
  virtual common::Result<size_t> Write(std::span<const uint8_t> data) = 0;
};

// Writes `data` to each writer in turn. Returns the first write error; stops without error at the first
// writer that took a count other than `expected`.
common::Status WriteHash(std::span<const uint8_t> data, size_t expected, std::initializer_list<HashWriter*> writers);

class BaseFile {
 public:
  BaseFile() = default;
  ~BaseFile();
  BaseFile(const BaseFile&) = delete;
  BaseFile& operator=(const BaseFile&) = delete;

  // Opens and classifies the input; for a PE image also checks its size and prepares the output's
  // temporary file. `Finalize` is not needed when Init fails.
  common::Status Init(const std::string& in_path, const std::string& out_path);

  // Fills MD5 and HashSHA1. Types whose handler computes them in its own read of the file (PE images,
  // cabinets, installer packages, JARs, APKs, PDF documents) leave this to Handle, which fills them before it calls the remote
  // signer.
  common::Status CalcMD5AndSHA1();

  // The signing flow: handler, digest, [old signature,] indirect data, remote signature, [nesting,] embedding.
  // `Cryptohash` must be set first.
  common::Status Handle(const PostSignReqCallback& callback, bool attach, bool jar_scheme);

  // The modification flow.
  common::Status Modify(ModifySignatureAction action, const std::string& ts_name);

  // Closes the input and drops the output's temporary file unless a handler committed it, so after a
  // failure there is no output and the input is as it was.
  void Finalize(const common::Error* err);
  void Finalize(const common::Status& result) { Finalize(result ? nullptr : &result.error()); }

  // --- state of the input, as the remote signers and handlers read it ---
  const EVP_MD* Cryptohash = nullptr;  // chosen by the signer from its hash name
  std::string Content;                 // whole input, for the formats whose handler works in memory
  std::string FullName;                // input path as given
  std::string IndirectData;            // what the remote signer signs, set by Handle
  std::string HashSHA1;                // lower-case hex SHA-1 of the whole input
  std::string Name;                    // base name of the input
  int64_t Size = 0;
  int Type = 0;                        // FileType value (6 PE, 8 cabinet, ...)
  std::string OutFile;                 // output path
  std::string MD5;                     // lower-case hex MD5 of the whole input
  std::string CertHash;                // thumbprints the user asked for: the reply's signer must be one
  int InFile = -1;                     // the input, read-only
  mode_t Mode = 0644;                  // the input's permission bits (setuid, setgid, sticky dropped)
  // PDF signature page, position and appearance image.
  int N = 0;
  double X = 0;
  double Y = 0;
  std::string ImageBuf;
  std::string ImagePath;  // the appearance picture's file; with neither, the built-in picture

  // The output's temporary file (PE images: prepared at Init); handlers write it and commit it.
  std::optional<common::AtomicFile> OutputFile;
  // Opens the output's temporary file if not yet open.
  common::Status OpenOutput();
  // Puts the output in its place (see above). Test switch: with TALVEX_WRITE_HOLD naming a folder, it waits
  // first (common::HoldIfAsked).
  common::Status CommitOutput(common::AtomicFile::Flush flush);
  // The input as it was opened when the output is the input (the same file, by whatever name), else null:
  // what a writer of the output that is not OutputFile expects to replace.
  const common::FileStamp* ReplacedInput() const { return output_is_input_ ? &input_ : nullptr; }

  // Set by handlers that compute MD5 and HashSHA1 in their own read of the file.
  bool HashesFromDigestPass = false;

 private:
  std::unique_ptr<FileHandler> handler_;
  common::FileStamp input_;  // taken when the input was opened
  bool output_is_input_ = false;
};

// The timestamp actions of `modify`, on a signature as a file holds it (a DER PKCS#7, any zero padding
// after it dropped): RemoveTimestamp or AddTimestamp from the servers `ts_name` names. Failures read
// "删除时间戳发生错误: <cause>" and "附加时间戳发生错误: <cause>".
common::Result<std::string> ChangeTimestamps(ModifySignatureAction action, std::string_view signature,
                                             const std::string& ts_name);

// What the archive and document handlers share: the file, and no change to a signature once made
// (detach and modify fail with "待开发，敬请期待").
class SignOnlyFile : public FileHandler {
 public:
  explicit SignOnlyFile(BaseFile& base) : Base(base) {}

  common::Result<std::string> detach() override;
  common::Status modify(ModifySignatureAction action, const std::string& ts_name) override;

  BaseFile& Base;
};

// The handler for the file's type; types without a handler fail with "不支持的文件类型".
common::Result<std::unique_ptr<FileHandler>> NewFileHandler(BaseFile& file, bool attach, bool jar_scheme);

}  // namespace pipeline

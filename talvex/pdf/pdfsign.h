#pragma once
// The PDF signature writer: reads a document, prepares one incremental update with a signature field and
// fixed-width /Contents and /ByteRange placeholders, hands out the bytes the signature covers, and writes the
// output (the source byte for byte, then the update with the signature in place). One PdfSigner per document;
// no process-wide state.
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "talvex/pdf/context.h"
#include "talvex/pdf/sigfield.h"

namespace marlune {

class PdfSigner {
 public:
  struct Options {
    bool certify = true;
    ImageMaker image;
    int64_t page = 0;
    double x = 0, y = 0;
    std::string date;  // /M; empty: now, local time
    LineSink out = StdoutLineSink;
  };

  Status Parse(const std::string& path, const Options& opt);
  // The same over a source the caller holds open (FileSource::FromDescriptor); `name` names it in messages.
  Status Parse(std::shared_ptr<const Source> src, const std::string& name, const Options& opt);
  // The bytes the signature covers: the whole output except the /Contents string with its "<" and ">".
  // Holds the whole document in memory: for small documents and tests. Large ones are signed through
  // Prepare, a digest of the source as it streams past, UpdateBeforeContents/UpdateAfterContents and
  // SignedUpdate.
  Result<std::string> GetContent();
  // `sig_hex`: the DER signature as hexadecimal digits, at most 14000. The output gets the input's
  // permission bits and is written through a temporary file and a rename.
  Status ReplaceSigContents(std::string_view sig_hex, const std::string& out_path);

  // Lays the update out after the source: object offsets, cross-reference section, trailer, /ByteRange.
  Status Prepare();
  // Size of the source the update follows.
  int64_t SourceSize() const;
  // After Prepare: the signed bytes of the update, before and after the /Contents string. The signature
  // covers the source, then these two.
  std::string_view UpdateBeforeContents() const;
  std::string_view UpdateAfterContents() const;
  // The update with the signature in its placeholder (the zeros after it stay as padding). Refuses a
  // signature longer than the placeholder, of odd length or not hexadecimal.
  Result<std::string> SignedUpdate(std::string_view sig_hex) const;

  // For tests: offsets in the output of the "<" of /Contents and of the /ByteRange value.
  int64_t ContentsPos() const { return contents_pos_; }
  int64_t ByteRangePos() const { return byte_range_pos_; }
  const std::string& Update() const { return update_; }

 private:
  Status Setup(const Options& opt);

  std::string path_;
  std::unique_ptr<Context> src_;
  XRefTable table_;
  DictPtr trailer_;
  SignatureObjects objs_;
  std::string update_;  // everything appended after the source
  int64_t contents_pos_ = -1;
  int64_t byte_range_pos_ = -1;
};

}  // namespace marlune

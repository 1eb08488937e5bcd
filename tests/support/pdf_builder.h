#pragma once
// A small PDF writer for tests: objects given as text, offsets computed, and a classic cross-reference
// table, a cross-reference stream or both (hybrid). Incremental updates append to an earlier build.
// It writes exactly what it is told, so tests can also make broken files.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace testsupport {

class PdfBuilder {
 public:
  enum class XRef { kTable, kStream, kHybrid };

  explicit PdfBuilder(std::string header = "%PDF-1.4");

  // The object's text between "N G obj\n" and "\nendobj"; returns its number (numbers count up from 1).
  int Add(const std::string& body);
  // A stream: `dict_entries` go inside << >> next to a /Length the builder writes.
  int AddStream(const std::string& dict_entries, const std::string& data);
  // Puts an object under a chosen number (a later Add continues above the highest number).
  void Set(int nr, const std::string& body, int gen = 0);
  // An object stream (uncompressed) holding `bodies` as objects numbered from `first`; returns the stream's
  // number. Cross-reference streams list those objects as compressed entries; a classic table cannot.
  int AddObjectStream(int first, const std::vector<std::string>& bodies);

  // A comment line that brings the body to at least this size (the reader searches only the last 512
  // bytes for "startxref", so tiny test files need padding).
  PdfBuilder& PadTo(size_t size) {
    pad_to_ = size;
    return *this;
  }

  // The whole file: header, objects, cross-reference section, trailer. `trailer` holds extra trailer
  // entries such as "/Root 1 0 R /ID [<01> <02>]"; /Size is written by the builder.
  std::string Build(const std::string& trailer, XRef kind = XRef::kTable);
  // An incremental update appended to `base` (whose last cross-reference section starts at `prev`), with the
  // objects added to this builder since construction.
  std::string BuildUpdate(const std::string& base, int64_t prev, const std::string& trailer,
                          XRef kind = XRef::kTable);

  // Offset of an object in the last build.
  int64_t Offset(int nr) const { return offsets_.at(nr); }
  int64_t XRefOffset() const { return xref_offset_; }
  int Size() const;

 private:
  std::string Objects(size_t base_len);
  std::string Table(size_t size) const;
  std::string Stream(int nr, const std::string& trailer, int64_t prev, bool with_free_head);

  std::string header_;
  std::map<int, std::pair<int, std::string>> objs_;  // nr -> (gen, body)
  std::map<int, int64_t> offsets_;
  std::map<int, std::pair<int, int>> compressed_;  // nr -> (object stream, index)
  int64_t xref_offset_ = 0;
  size_t pad_to_ = 0;
};

// startxref value of a file.
int64_t LastStartXRef(const std::string& pdf);

}  // namespace testsupport

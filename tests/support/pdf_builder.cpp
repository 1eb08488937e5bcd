/*
 * Builds a PDF as one string: Objects() writes the stored objects in number order and notes each
 * one's byte offset, then Table() or Stream() turns those offsets into cross-reference data.
 * Objects() must therefore run first, and xref_offset_ must be set before Stream(), which lists
 * itself at that offset. Offsets stay readable after a build until another overwrites them. The
 * stored objects stay too, so a builder used again writes them all again.
 */
#include "tests/support/pdf_builder.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

namespace testsupport {

namespace {
std::string Fmt(const char* f, long long a, long long b = 0) {
  char buf[64];
  std::snprintf(buf, sizeof buf, f, a, b);
  return buf;
}
}  // namespace

PdfBuilder::PdfBuilder(std::string header) : header_(std::move(header)) {}

// One above the highest number in either map, so it serves both as the next free number and as the
// trailer's /Size. An empty builder gives 1, because number 0 belongs to the free head.
int PdfBuilder::Size() const {
  int top = objs_.empty() ? 0 : objs_.rbegin()->first;
  if (!compressed_.empty()) top = std::max(top, compressed_.rbegin()->first);
  return top + 1;
}

int PdfBuilder::AddObjectStream(int first, const std::vector<std::string>& bodies) {
  std::string header, data;
  for (size_t i = 0; i < bodies.size(); ++i) {
    // Pairs of number and offset, counted from the start of the data. Bodies "1" and "22" from
    // number 5 give "5 0 6 2 ", so /First is 8.
    header += std::to_string(first + static_cast<int>(i)) + " " + std::to_string(data.size()) + " ";
    data += bodies[i] + "\n";
  }
  int nr = AddStream("/Type /ObjStm /N " + std::to_string(bodies.size()) + " /First " + std::to_string(header.size()),
                     header + data);
  // The stream took its number from Size() before these entries existed, so `first` must not equal
  // that number. Later Add() calls continue above the bodies.
  for (size_t i = 0; i < bodies.size(); ++i) compressed_[first + static_cast<int>(i)] = {nr, static_cast<int>(i)};
  return nr;
}

int PdfBuilder::Add(const std::string& body) {
  int nr = Size();
  objs_[nr] = {0, body};
  return nr;
}

int PdfBuilder::AddStream(const std::string& dict_entries, const std::string& data) {
  return Add("<<" + dict_entries + " /Length " + std::to_string(data.size()) + ">>\nstream\n" + data +
             "\nendstream");
}

void PdfBuilder::Set(int nr, const std::string& body, int gen) { objs_[nr] = {gen, body}; }

std::string PdfBuilder::Objects(size_t base_len) {
  std::string out;
  for (const auto& [nr, go] : objs_) {
    offsets_[nr] = static_cast<int64_t>(base_len + out.size());
    out += std::to_string(nr) + " " + std::to_string(go.first) + " obj\n" + go.second + "\nendobj\n";
  }
  // The filler follows the last object, so recorded offsets stay valid. "%" and the newline take
  // two of the n missing bytes; n = 1 still writes two, one more than needed.
  if (base_len + out.size() < pad_to_) {
    size_t n = pad_to_ - base_len - out.size();
    out += "%" + std::string(n > 2 ? n - 2 : 0, 'x') + "\n";
  }
  return out;
}

std::string PdfBuilder::Table(size_t size) const {
  // One subsection per run of consecutive numbers; a fresh file also lists the free head.
  std::string out = "xref\n";
  std::map<int, std::pair<int64_t, int>> rows;  // nr -> (offset, gen)
  for (const auto& [nr, go] : objs_) rows[nr] = {offsets_.at(nr), go.first};
  (void)size;
  auto it = rows.begin();
  while (it != rows.end()) {
    auto run_end = it;
    int count = 0;
    // Objects 1, 2 and 5 give the subsections "1 2" and "5 1".
    for (int expect = it->first; run_end != rows.end() && run_end->first == expect; ++run_end, ++expect) ++count;
    out += std::to_string(it->first) + " " + std::to_string(count) + "\n";
    // Each entry is exactly 20 bytes, counting the space before the newline, because readers find
    // entries by multiplication.
    for (auto r = it; r != run_end; ++r) out += Fmt("%010lld %05lld n \n", r->second.first, r->second.second);
    it = run_end;
  }
  return out;
}

std::string PdfBuilder::Stream(int nr, const std::string& trailer, int64_t prev, bool with_free_head) {
  // W [1 4 2]; entries for the free head (when asked), every object, and the stream itself.
  std::map<int, std::string> rows;
  auto be = [](uint64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  if (with_free_head) rows[0] = std::string(1, '\0') + be(0, 4) + be(65535, 2);
  for (const auto& [n, go] : objs_) rows[n] = std::string(1, '\1') + be(offsets_.at(n), 4) + be(go.first, 2);
  for (const auto& [n, si] : compressed_) rows[n] = std::string(1, '\2') + be(si.first, 4) + be(si.second, 2);
  // The stream has no entry in objs_, so its row comes from xref_offset_, which the caller sets
  // beforehand.
  rows[nr] = std::string(1, '\1') + be(xref_offset_, 4) + be(0, 2);
  std::string index, data;
  auto it = rows.begin();
  while (it != rows.end()) {
    int start = it->first, count = 0;
    // This loop advances the outer iterator itself, so the next pass starts after the gap.
    for (int expect = start; it != rows.end() && it->first == expect; ++it, ++expect) {
      data += it->second;
      ++count;
    }
    index += std::to_string(start) + " " + std::to_string(count) + " ";
  }
  std::string dict = "<</Type /XRef /Size " + std::to_string(nr + 1) + " /W [1 4 2] /Index [" + index + "] " +
                     trailer + (prev >= 0 ? " /Prev " + std::to_string(prev) : "") + " /Length " +
                     std::to_string(data.size()) + ">>";
  return std::to_string(nr) + " 0 obj\n" + dict + "\nstream\n" + data + "\nendstream\nendobj\n";
}

std::string PdfBuilder::Build(const std::string& trailer, XRef kind) {
  std::string out = header_ + "\n%\xE2\xE3\xCF\xD3\n";
  out += Objects(out.size());
  int size = Size();
  if (kind == XRef::kStream) {
    xref_offset_ = static_cast<int64_t>(out.size());
    out += Stream(size, trailer, -1, true);
  } else if (kind == XRef::kHybrid) {
    // The stream lists the objects too; the table lists them again, as hybrid writers do.
    int64_t stm = static_cast<int64_t>(out.size());
    // Stream() needs its own position here; once it is written, xref_offset_ moves on to the
    // table, which is where startxref has to point.
    xref_offset_ = stm;
    out += Stream(size, "", -1, false);
    offsets_[size] = stm;
    xref_offset_ = static_cast<int64_t>(out.size());
    // substr(5) drops the "xref\n" that Table() writes, so the free head's subsection can come
    // first under a single keyword.
    out += "xref\n0 1\n0000000000 65535 f \n" + Table(size).substr(5);
    out += "trailer\n<</Size " + std::to_string(size + 1) + " " + trailer + " /XRefStm " + std::to_string(stm) +
           ">>\n";
  } else {
    xref_offset_ = static_cast<int64_t>(out.size());
    out += "xref\n0 1\n0000000000 65535 f \n" + Table(size).substr(5);
    out += "trailer\n<</Size " + std::to_string(size) + " " + trailer + ">>\n";
  }
  out += "startxref\n" + std::to_string(xref_offset_) + "\n%%EOF\n";
  return out;
}

std::string PdfBuilder::BuildUpdate(const std::string& base, int64_t prev, const std::string& trailer, XRef kind) {
  std::string out = base;
  // Passing the base length makes the new offsets count from the start of the whole file.
  out += Objects(out.size());
  int size = Size();
  xref_offset_ = static_cast<int64_t>(out.size());
  if (kind == XRef::kStream) {
    out += Stream(size, trailer, prev, false);
  } else {
    out += Table(size);
    out += "trailer\n<</Size " + std::to_string(size) + " " + trailer + " /Prev " + std::to_string(prev) + ">>\n";
  }
  out += "startxref\n" + std::to_string(xref_offset_) + "\n%%EOF\n";
  return out;
}

int64_t LastStartXRef(const std::string& pdf) {
  size_t i = pdf.rfind("startxref");
  if (i == std::string::npos) return -1;
  // Skips the 9 letters of the keyword; strtoll passes over the line break and stops after the
  // digits.
  return std::strtoll(pdf.c_str() + i + 9, nullptr, 10);
}

}  // namespace testsupport

/*
 * Opens a PDF and fills a Context in two stages. The first finds the last startxref, then follows
 * the chain of cross-reference tables and streams from newest to oldest, so an entry already in
 * the table wins over an older one. The second sets up decryption, unpacks the object streams and
 * reads each object once to check it, in that order, because each step needs the one before.
 * Objects are mostly not kept: a loader installed at the end reads them again on demand. Reader
 * holds no state of its own; the table, the decoded object stream texts and the set of running
 * lookups live in the Context.
 */
#include "talvex/pdf/read.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include <algorithm>

#include "talvex/pdf/crypt.h"
#include "talvex/pdf/filters.h"
#include "talvex/pdf/limits.h"
#include "talvex/pdf/parser.h"

namespace marlune {

namespace {

Error EofError() { return Error("EOF").WithKind(kEof); }
// True for an end of file that nobody has wrapped yet; ReadXRefTable gives such an error a clearer
// text.
bool IsPlainEof(const Error& e) { return e.Kind() == kEof && e.Cause() == nullptr; }

std::unexpected<Error> Wrap(const Error& e, std::string ctx) { return std::unexpected(Error::Wrap(e, std::move(ctx))); }

// Escapes quotes, backslashes and control bytes so that a path stays on one line in an error: a
// line feed becomes \x0a. Bytes from 0x80 up pass unchanged, which keeps UTF-8 names readable.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F) {
      out += fmt::format("\\x{:02x}", c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

// Lines of a cross-reference table section: CR, LF and CR LF end a line; a CR that ends the data buffered
// so far ends its line even when an LF follows.
class LineScanner {
 public:
  // Keeps a reference to the source, which must outlive the scanner.
  LineScanner(const Source& src, int64_t pos) : src_(src), pos_(pos) {}

  // The next line, or nothing at the end of the data.
  Result<std::optional<std::string>> Next() {
    for (;;) {
      // Taken again on each turn, because growing or erasing buf_ below invalidates the view.
      std::string_view data(buf_.data() + start_, buf_.size() - start_);
      size_t cr = data.find('\r');
      size_t lf = data.find('\n');
      if (cr != std::string_view::npos || lf != std::string_view::npos) {
        size_t end, adv;
        if (cr != std::string_view::npos && (lf == std::string_view::npos || cr < lf)) {
          end = cr;
          // For "ab\r\ncd", cr is 2 and lf is 3, so the line is 2 bytes long and 4 are consumed.
          // With a lone CR just 3 are consumed.
          adv = (lf == cr + 1) ? cr + 2 : cr + 1;
        } else {
          end = lf;
          adv = lf + 1;
        }
        if (end > static_cast<size_t>(kMaxLineLength)) return common::Fail("bufio.Scanner: token too long");
        std::string line(data.substr(0, end));
        start_ += adv;
        return std::optional<std::string>(std::move(line));
      }
      if (eof_) {
        // A last line without a line end is still returned once; the next call finds no data and
        // reports the end.
        if (data.empty()) return std::optional<std::string>();
        std::string line(data);
        start_ = buf_.size();
        return std::optional<std::string>(std::move(line));
      }
      // Stops a file without line ends from being buffered whole.
      if (data.size() > static_cast<size_t>(kMaxLineLength)) return common::Fail("bufio.Scanner: token too long");
      if (start_ > 0) {
        // Drops the lines already returned, so the buffer holds at most the unfinished line plus
        // one new block.
        buf_.erase(0, start_);
        start_ = 0;
      }
      size_t old = buf_.size();
      buf_.resize(old + 4096);
      auto got = src_.ReadAt(buf_.data() + old, 4096, pos_);
      if (!got) return std::unexpected(got.error());
      // Cuts the buffer back to what was really read, so filler bytes are never scanned as text.
      buf_.resize(old + *got);
      pos_ += static_cast<int64_t>(*got);
      if (*got == 0) eof_ = true;
    }
  }

  // A line, one more when it is empty; fails when none is left.
  Result<std::string> ScanLine() {
    // Passing over one empty line also absorbs the empty line that a CR LF split between two reads
    // produces. Of two empty lines in a row the second is returned as it is, and callers must cope
    // with an empty string.
    for (int i = 0; i < 2; ++i) {
      auto l = Next();
      if (!l) return std::unexpected(l.error());
      if (!*l) return common::Fail("scanner: returning nothing");
      if (!(*l)->empty() || i == 1) return std::move(**l);
    }
    return std::string();
  }

 private:
  const Source& src_;
  int64_t pos_;
  std::string buf_;
  size_t start_ = 0;
  bool eof_ = false;
};

// The bytes of one object from its position on, with the places where its parts end. Marks and
// data_pos are offsets into buf, and -1 means not seen.
struct Extent {
  std::string buf;
  int64_t end_mark = -1;
  int64_t stream_mark = -1;
  // Offset of the first byte of stream data; meaningful when stream_mark is above 0.
  int64_t data_pos = 0;
  // A "stream" behind the object's own "endobj" belongs to something later in the file.
  bool HasStream() const { return stream_mark >= 0 && (end_mark < 0 || stream_mark < end_mark); }
};

class Reader {
 public:
  // Cheap to build, as it just binds references: the loader makes a new one for each object it
  // reads.
  explicit Reader(Context& ctx) : ctx_(ctx), t_(ctx.Table), src_(*ctx.Read.rs) {}

  Status ReadXRefTable();
  Status DereferenceXRefTable();
  // The object of an entry, as the loading pass read it, for a caller that asks for it after reading.
  Result<Object> LoadForCaller(int64_t nr);

 private:
  // ---- object and stream loading ----
  Result<Extent> Buffer(int64_t pos);
  Result<Object> ParseObjectAt(int64_t pos, int64_t nr, int64_t gen);
  Result<std::vector<PDFFilter>> FilterPipeline(const Dict& d);
  Status ResolveStreamLength(StreamDict& sd);
  Status LoadRaw(StreamDict& sd);
  Status SaveDecoded(StreamDict& sd, bool with_ctx, bool decode);
  Result<Object> DereferencedObject(int64_t nr);
  Result<int64_t> Int64Object(int64_t nr);
  Result<DictPtr> DereferencedDict(int64_t nr);
  Status DecodeObjectStreams();
  Result<ObjectStreamDictPtr> LoadObjectStream(int64_t nr, const XRefTableEntry& e, std::vector<size_t>* starts);
  Status ParseObjectStream(ObjectStreamDict& os, std::vector<size_t>* starts);
  // Checks a compressed entry against its object stream and marks it unpacked; with_object also parses its
  // object into e.Obj.
  Status DecompressXRefTableEntry(XRefTableEntry& e, bool with_object);
  // What the loading pass sets up on a stream once its dictionary is read.
  Status PrepareStream(StreamDict& sd);

  // ---- cross-reference sections ----
  Result<int64_t> OffsetLastXRefSection();
  Status HeaderVersion();
  Status BuildXRefTableStartingAt(int64_t offset);
  Result<std::optional<int64_t>> ParseXRefSection(LineScanner& s);
  Status ParseXRefTableEntry(LineScanner& s, int64_t nr);
  Result<std::optional<int64_t>> ParseXRefStream(int64_t pos);
  Status ParseTrailerInfo(const Dict& d);
  Result<std::optional<int64_t>> ParseTrailerDict(const Dict& d);

  // ---- loading pass ----
  Status CheckForEncryption();
  Status DereferenceObjects();
  Status HandleLinearizationParmDict(const Object& o, int64_t nr);
  Status IdentifyRootVersion();

  // Tells whether a stream's raw bytes must go through DecryptBytes. Used both for decrypting at
  // once and for setting DecryptPending, so the two paths agree.
  bool DecryptStreamOf(const StreamDict& sd) const {
    if (t_.EncKey.empty()) return false;
    if (sd.FilterPipeline.size() == 1 && sd.FilterPipeline[0].Name == "Crypt") return false;
    if (t_.StreamMethod() == CryptMethod::kIdentity) return false;
    // With EncryptMetadata false the metadata stream is stored in clear.
    if (t_.E && !t_.E->Emd && sd.dict->Type() == "Metadata") return false;
    return true;
  }

  Context& ctx_;
  XRefTable& t_;
  const Source& src_;
};

// ---------------------------------------------------------------------------------------------------------
// Object and stream loading

Result<Extent> Reader::Buffer(int64_t pos) {
  // Reads in blocks of 1024 bytes until either "endobj" or the "stream" keyword of this object
  // turns up. An object that ends with neither gives an EOF error.
  Extent x;
  int64_t cur = pos;
  // Appends up to n bytes and moves cur on. The resize may move the buffer, so any view of x.buf
  // must be taken again afterwards.
  auto grow = [&](size_t n) -> Status {
    size_t old = x.buf.size();
    x.buf.resize(old + n);
    auto got = src_.ReadAt(x.buf.data() + old, n, cur);
    if (!got) {
      x.buf.resize(old);
      return std::unexpected(got.error());
    }
    x.buf.resize(old + *got);
    cur += static_cast<int64_t>(*got);
    if (*got == 0) return std::unexpected(EofError());
    return {};
  };
  size_t end_from = 0;
  size_t stream_from = 0;   // every "stream" before this was looked at and rejected
  size_t dict_search_lo = 0;  // no ">>" that matters for a later candidate lies before this
  // Accepts a "stream" when nothing but white space lies between it and the nearest ">>" before
  // it. So "<< /Length 5 >>\nstream" counts, while the word inside a string such as "(a stream)"
  // does not.
  auto genuine = [&](size_t c) {
    std::string_view b(x.buf);
    size_t lo = dict_search_lo;
    if (c < lo + 2) return false;
    size_t last = b.substr(lo, c - lo).rfind(">>");
    if (last == std::string_view::npos) return false;
    last += lo;
    return IsAllSpace(b.substr(last + 2, c - last - 2));
  };
  while (x.end_mark < 0 && x.stream_mark < 0) {
    if (auto st = grow(1024); !st) return std::unexpected(st.error());
    std::string_view b(x.buf);
    if (x.end_mark < 0) {
      size_t i = b.find("endobj", end_from);
      if (i == std::string_view::npos) {
        // Steps back 5 bytes, one less than the length of "endobj", so a keyword split between two
        // blocks is still found. The search for "stream" does the same.
        end_from = b.size() >= 5 ? b.size() - 5 : 0;
      } else {
        x.end_mark = static_cast<int64_t>(i);
      }
    }
    int64_t mark = -1;
    for (;;) {
      size_t c = b.find("stream", stream_from);
      if (c == std::string_view::npos) {
        stream_from = std::max(stream_from, b.size() >= 5 ? b.size() - 5 : size_t{0});
        break;
      }
      if (x.end_mark > 0 && static_cast<int64_t>(c) > x.end_mark) break;
      if (c == 0 || genuine(c)) {
        mark = static_cast<int64_t>(c);
        break;
      }
      // A "stream" that does not follow the dictionary's ">>": keep looking after it.
      stream_from = c + 6;
      // The rejected word is itself not white space, so a ">>" in front of it can never directly
      // precede a later candidate. Moving the bound up also keeps the repeated searches from
      // rescanning the same bytes.
      dict_search_lo = c;
    }
    x.stream_mark = mark;
    if (x.stream_mark > 0) {
      // Finds where the data begins: past the keyword, any spaces and one line end. With
      // "stream\r\n" at offset 100, data_pos becomes 108.
      size_t i = static_cast<size_t>(x.stream_mark) + 6;
      for (;;) {
        while (i < x.buf.size() && x.buf[i] == ' ') ++i;
        if (i < x.buf.size()) break;
        if (auto st = grow(1024); !st) return std::unexpected(st.error());
      }
      if (x.buf[i] == '\n') {
        ++i;
      } else if (x.buf[i] == '\r') {
        // The CR was the last byte buffered, so one more read is needed to see whether an LF
        // belongs to it. A failed read does not matter here, as the data then simply starts after
        // the CR.
        if (i + 1 >= x.buf.size()) (void)grow(1024);
        ++i;
        if (i < x.buf.size() && x.buf[i] == '\n') ++i;
      }
      x.data_pos = static_cast<int64_t>(i);
    }
  }
  return x;
}

// Parses the object at a file position and checks that it is the one the table promised. For a
// stream it sets the dictionary, filters and data offset but leaves the data in the file; the
// length may still be a reference that ResolveStreamLength has to follow.
Result<Object> Reader::ParseObjectAt(int64_t pos, int64_t nr, int64_t gen) {
  auto ext = Buffer(pos);
  if (!ext) return std::unexpected(ext.error());
  bool stream = ext->HasStream();
  std::string_view text(ext->buf);
  text = text.substr(0, static_cast<size_t>(stream ? ext->stream_mark : ext->end_mark));
  auto attrs = ParseObjectAttributes(text);
  if (!attrs) return std::unexpected(attrs.error());
  // An offset that leads to some other object is caught here rather than yielding that object
  // under the wrong number.
  if (attrs->first != nr || attrs->second != gen) {
    return common::Failf("object: non matching objNr({}) or generationNumber({}) tags found.", attrs->first,
                         attrs->second);
  }
  auto o = ParseObject(text);
  if (!o) return std::unexpected(o.error());
  // Strings are decrypted with the number and generation of the object that holds them. EncKey is
  // still empty while the encryption dictionary is looked up, so its own strings stay as stored.
  if (!t_.EncKey.empty()) {
    if (auto st = DecryptDeepObject(*o, nr, gen, t_.EncKey, t_.StringMethod()); !st) {
      return std::unexpected(st.error());
    }
  }
  auto d = std::get_if<DictPtr>(&*o);
  // Anything but a dictionary is complete at this point, and so is a dictionary whose "endobj"
  // came before any stream.
  if (!d || (ext->end_mark > 0 && !stream)) return o;
  if (ext->stream_mark <= 0) return common::Fail("streamDictForObject: stream object without streamOffset");
  auto sd = std::make_shared<StreamDict>();
  sd->dict = *d;
  auto [len, len_nr] = sd->dict->Length();
  sd->StreamLength = len;
  sd->StreamLengthObjNr = len_nr;
  auto fp = FilterPipeline(*sd->dict);
  if (!fp) return std::unexpected(fp.error());
  sd->FilterPipeline = std::move(*fp);
  // data_pos counts from the start of the object, so the object's position is added to give an
  // offset in the file.
  sd->StreamOffset = pos + ext->data_pos;
  sd->ObjNr = nr;
  sd->GenNr = gen;
  return Object{sd};
}

// Lists the filters in the order the dictionary names them, each with its parameters or null. No
// Filter entry gives an empty list. References are followed through DereferencedObject, so this
// may read other objects and add them to the table.
Result<std::vector<PDFFilter>> Reader::FilterPipeline(const Dict& d) {
  std::vector<PDFFilter> out;
  auto f = d.Find("Filter");
  if (!f) return out;
  Object filter = *f;
  if (auto r = std::get_if<IndirectRef>(&filter)) {
    auto o = DereferencedObject(r->ObjectNumber);
    if (!o) return std::unexpected(o.error());
    filter = *o;
  }
  auto lookup_dict = [&](const Object& v) -> Result<DictPtr> {
    if (auto dp = std::get_if<DictPtr>(&v)) return *dp;
    if (auto r = std::get_if<IndirectRef>(&v)) {
      auto dd = DereferencedDict(r->ObjectNumber);
      if (!dd) return std::unexpected(dd.error());
      return *dd;
    }
    // A null pointer means the value was neither a dictionary nor a reference; the callers turn
    // that into their own error.
    return DictPtr{};
  };
  auto parms = d.Find("DecodeParms");
  if (auto n = std::get_if<Name>(&filter)) {
    PDFFilter pf{n->value, nullptr};
    if (parms && !IsNull(*parms)) {
      auto pd = lookup_dict(*parms);
      if (!pd) return std::unexpected(pd.error());
      if (!*pd) return common::Failf("pdfFilterPipeline: corrupt Dict: {}\n", String(*parms));
      pf.DecodeParms = *pd;
    }
    out.push_back(std::move(pf));
    return out;
  }
  // Filters and parameters are matched by position: for two filters with the parameters [null <<
  // >>], the first gets none and the second gets the dictionary.
  if (auto a = std::get_if<ArrayPtr>(&filter); a && *a) {
    ArrayPtr pa;
    if (parms && !IsNull(*parms)) {
      pa = AsArray(*parms);
      if (!pa) return common::Fail("pdfFilterPipeline: Expected DecodeParms Array corrupt");
    }
    for (size_t i = 0; i < (*a)->Len(); ++i) {
      auto n = std::get_if<Name>(&(**a)[i]);
      if (!n) return common::Fail("buildFilterPipeline: FilterArray elements corrupt");
      PDFFilter pf{n->value, nullptr};
      // A parameter array shorter than the filter array gives the rest no parameters.
      if (pa && i < pa->Len() && !IsNull((*pa)[i])) {
        auto pd = lookup_dict((*pa)[i]);
        if (!pd) return std::unexpected(pd.error());
        if (!*pd) return common::Fail("buildFilterPipeline: corrupt Dict: <<\n>>\n");
        pf.DecodeParms = *pd;
      }
      out.push_back(std::move(pf));
    }
    return out;
  }
  return common::Failf("pdfFilterPipeline: Expected filterArray corrupt, {} {}", String(filter), TypeName(filter));
}

// Settles the length, following a reference if need be, and checks it against the file. Sets
// RawPending to say that the data can be read but has not been.
Status Reader::ResolveStreamLength(StreamDict& sd) {
  if (!sd.StreamLength) {
    if (!sd.StreamLengthObjNr) return common::Fail("LoadEncodedStreamContent: missing streamLength");
    auto l = Int64Object(*sd.StreamLengthObjNr);
    if (!l) return std::unexpected(l.error());
    sd.StreamLength = *l;
  }
  int64_t len = *sd.StreamLength;
  // Checked before anything is set aside for the data.
  if (len < 0) return common::Failf("LoadEncodedStreamContent: negative stream length {}", len);
  // Written as a subtraction, so a huge length cannot overflow. In a file of 1000 bytes, a stream
  // at offset 900 may have 100 bytes but not 101. An offset beyond the file makes the right side
  // negative and fails for any length.
  if (sd.StreamOffset < 0 || len > src_.Size() - sd.StreamOffset) {
    return common::Failf("LoadEncodedStreamContent: stream of {} bytes at offset {} runs past the end of the file",
                         len, sd.StreamOffset);
  }
  sd.RawPending = true;
  return {};
}

// Does nothing when the raw bytes are already there, so calling it again is harmless. A short read
// is an error and leaves Raw unset.
Status Reader::LoadRaw(StreamDict& sd) {
  if (sd.Raw) return {};
  if (auto st = ResolveStreamLength(sd); !st) return st;
  std::string raw(static_cast<size_t>(*sd.StreamLength), '\0');
  auto got = src_.ReadAt(raw.data(), raw.size(), sd.StreamOffset);
  if (!got) return std::unexpected(got.error());
  if (*got != raw.size()) return std::unexpected(EofError());
  sd.Raw = std::move(raw);
  sd.RawPending = false;
  return {};
}

// Decrypts and then decodes; Raw must already be loaded. with_ctx false skips decryption, as
// ParseXRefStream needs, because cross-reference streams are not encrypted.
Status Reader::SaveDecoded(StreamDict& sd, bool with_ctx, bool decode) {
  bool crypt_only = sd.FilterPipeline.size() == 1 && sd.FilterPipeline[0].Name == "Crypt";
  if (with_ctx && !t_.EncKey.empty() && crypt_only) {
    sd.Content = sd.Raw;
    return {};
  }
  // Handled before decryption, since an empty stream has not even the initialization vector that
  // AES expects.
  if (sd.Raw && sd.Raw->empty()) {
    sd.Content = std::string();
    return {};
  }
  if (with_ctx && DecryptStreamOf(sd)) {
    auto plain = DecryptBytes(t_.StreamMethod(), *sd.Raw, sd.ObjNr, sd.GenNr, t_.EncKey);
    if (!plain) return std::unexpected(plain.error());
    sd.Raw = std::move(*plain);
    // Raw now holds the plain bytes, which can be shorter than the stored ones, so the length is
    // brought in line.
    sd.StreamLength = static_cast<int64_t>(sd.Raw->size());
  }
  if (decode) {
    if (auto st = DecodeStream(sd, ctx_.Conf->MaxDecodedStreamSize); !st) {
      // A filter this code cannot decode is not a fault of the document, so the stream passes as
      // read.
      if (IsFilterNotSupported(st.error())) return {};
      return st;
    }
  }
  return {};
}

// Objects found by a lookup (lengths, filters, their parameters, the encryption dictionary) are kept in the
// table, so a value many streams share is parsed once.
Result<Object> Reader::DereferencedObject(int64_t nr) {
  auto e = t_.Table.Peek(nr);
  if (!e) return common::Fail("dereferencedObject: object not registered in xRefTable");
  // An entry that lives in an object stream is parsed from that stream's decoded text, which must
  // be unpacked already. The second condition covers entries the loading pass has checked and
  // marked unpacked without keeping their object.
  if (e->Compressed || (IsNull(e->Obj) && e->ObjectStream)) {
    if (auto st = DecompressXRefTableEntry(*e, true); !st) return std::unexpected(st.error());
    t_.Table.Put(nr, *e);
  }
  if (IsNull(e->Obj)) {
    if (e->Free || !e->Offset || !e->Generation) {
      return common::Failf("dereferencedObject: object {} has no position in the file", nr);
    }
    // Parsing an object can look up others. If object 5 is a stream whose Filter is 5 0 R, reading
    // it asks for object 5 again, and without this test the recursion would not end.
    if (ctx_.lookups_in_progress.contains(nr)) {
      return common::Failf("dereferencedObject: object {} refers back to itself", nr);
    }
    // A long chain of different objects is no cycle but could still exhaust the call stack.
    if (ctx_.lookups_in_progress.size() >= static_cast<size_t>(kMaxLookupDepth)) {
      return common::Failf("dereferencedObject: lookups nested deeper than {}", kMaxLookupDepth);
    }
    ctx_.lookups_in_progress.insert(nr);
    auto o = ParseObjectAt(*e->Offset, nr, *e->Generation);
    // Erased before the result is checked, so a failed lookup does not leave the number marked as
    // running.
    ctx_.lookups_in_progress.erase(nr);
    if (!o) return Wrap(o.error(), fmt::format("dereferencedObject: problem dereferencing object {}", nr));
    if (IsNull(*o)) return common::Fail("dereferencedObject: object is nil");
    // Fetched again, because lookups made while parsing may have changed the table.
    e = t_.Table.Peek(nr);
    e->Obj = std::move(*o);
    t_.Table.Put(nr, *e);
  }
  return e->Obj;
}

Result<int64_t> Reader::Int64Object(int64_t nr) {
  auto o = DereferencedObject(nr);
  if (!o) return std::unexpected(o.error());
  auto i = std::get_if<Integer>(&*o);
  if (!i) return common::Fail("dereferencedInteger: corrupt Integer");
  return i->value;
}

Result<DictPtr> Reader::DereferencedDict(int64_t nr) {
  auto o = DereferencedObject(nr);
  if (!o) return std::unexpected(o.error());
  auto d = std::get_if<DictPtr>(&*o);
  if (!d || !*d) return common::Fail("dereferencedDict: corrupt Dict");
  return *d;
}

// Every object stream is read, decrypted, decoded and parsed here, so its faults show before any object is
// loaded. Only its decoded text stays (unless every stream is to be kept decoded): the objects it holds are
// parsed again from it when asked for.
Status Reader::DecodeObjectStreams() {
  const bool keep = ctx_.Conf->DecodeAllStreams;
  // Goes through the object streams that the cross-reference streams named, including those named
  // by entries that a newer section replaced.
  for (int64_t nr : ctx_.Read.ObjectStreams) {
    auto e = t_.Table.Peek(nr);
    if (!e) return common::Failf("decodeObjectStream: missing entry for obj#{}\n", nr);
    ObjectStreamText text;
    auto os = LoadObjectStream(nr, *e, &text.Starts);
    if (!os) return std::unexpected(os.error());
    if (keep) {
      // Here the stream object itself goes into the table, so the text is copied and not moved.
      // DereferenceObjects later meets the stored object and counts its length, which is why the
      // other branch alone counts.
      text.Content = (*os)->Content.value_or(std::string());
      e = t_.Table.Peek(nr);
      e->Obj = *os;
      t_.Table.Put(nr, *e);
    } else {
      if ((*os)->Content) text.Content = std::move(*(*os)->Content);
      // Counted here, as the loading pass counts the streams it meets.
      if ((*os)->StreamLength) ctx_.Read.BinaryTotalSize += *(*os)->StreamLength;
    }
    ctx_.object_streams[nr] = std::move(text);
  }
  return {};
}

// Reads one object stream completely: parse, load, decrypt, decode, then split. starts may be null
// when the caller has no use for the positions. The result is not put in the table; that is left
// to the caller.
Result<ObjectStreamDictPtr> Reader::LoadObjectStream(int64_t nr, const XRefTableEntry& e, std::vector<size_t>* starts) {
  const Error corrupt("decodeObjectStreams: corrupt object stream");
  // A compressed or free entry has no position: this also stops an object stream said to hold itself.
  if (e.Free || e.Compressed || !e.Offset || !e.Generation) return std::unexpected(corrupt);
  int64_t gen = *e.Generation;
  auto o = ParseObjectAt(*e.Offset, nr, gen);
  if (!o) return std::unexpected(corrupt);
  auto sdp = std::get_if<StreamDictPtr>(&*o);
  if (!sdp) return std::unexpected(corrupt);
  StreamDict& sd = **sdp;
  const std::string prefix = fmt::format("decodeObjectStreams: problem dereferencing object stream {}", nr);
  if (auto st = LoadRaw(sd); !st) return Wrap(st.error(), prefix);
  if (auto st = SaveDecoded(sd, true, true); !st) return std::unexpected(st.error());
  if (!sd.dict->IsObjStm()) return std::unexpected(corrupt);
  ctx_.Read.UsingObjectStreams = true;
  auto os = ObjectStreamDictFrom(sd);
  if (!os) return Wrap(os.error(), prefix);
  if (auto st = ParseObjectStream(**os, starts); !st) {
    return Wrap(st.error(), fmt::format("decodeObjectStreams: problem decoding object stream {}\n", nr));
  }
  // An object stream without any object is refused.
  if (!(*os)->ObjArray || (*os)->ObjArray->Len() == 0) {
    return common::Fail("decodeObjectStreams: objArray should be set!");
  }
  return *os;
}

// Splits the decoded text into objects. The first FirstObjOffset bytes hold pairs of object number
// and offset, the offsets counting from that point. A header "10 0 11 20 " with First 11 puts the
// objects at 11 and 31. The numbers are not read, because table entries refer to objects by index.
Status Reader::ParseObjectStream(ObjectStreamDict& os, std::vector<size_t>* starts) {
  const std::string& data = os.Content ? *os.Content : std::string();
  std::string_view content(data);
  const Error corrupt("parseObjectStream: corrupt object stream dict");
  if (os.FirstObjOffset < 0 || static_cast<uint64_t>(os.FirstObjOffset) > content.size()) {
    return common::Failf("parseObjectStream: First {} lies outside the {} decoded bytes", os.FirstObjOffset,
                         content.size());
  }
  size_t first = static_cast<size_t>(os.FirstObjOffset);
  auto fields = Fields(content.substr(0, first));
  // An odd number of fields means that a pair is incomplete.
  if (fields.size() % 2 != 0) return std::unexpected(corrupt);
  if (fields.size() / 2 > static_cast<size_t>(kMaxObjects)) {
    return common::Failf("parseObjectStream: more than {} objects", kMaxObjects);
  }
  std::vector<size_t> offsets;
  offsets.reserve(fields.size() / 2);
  for (size_t i = 0; i < fields.size(); i += 2) {
    auto off = ParseInt(fields[i + 1]);
    if (!off) return std::unexpected(off.error());
    // Offsets must not decrease or leave the text, otherwise the lengths computed below as end
    // minus start would wrap.
    if (*off < 0 || static_cast<uint64_t>(*off) > content.size() - first ||
        (!offsets.empty() && first + static_cast<size_t>(*off) < offsets.back())) {
      return common::Failf("parseObjectStream: object offset {} out of order or outside the stream", *off);
    }
    offsets.push_back(first + static_cast<size_t>(*off));
  }
  auto arr = std::make_shared<Array>();
  arr->Elements().reserve(offsets.size());
  for (size_t k = 0; k < offsets.size(); ++k) {
    // An object runs up to the start of the next one, and the last to the end of the text.
    size_t end = k + 1 < offsets.size() ? offsets[k + 1] : content.size();
    std::string_view text = content.substr(offsets[k], end - offsets[k]);
    auto o = ParseObject(text);
    if (!o) return std::unexpected(o.error());
    // A dictionary with a Length is taken for a stream's dictionary, and the format allows no
    // stream inside an object stream.
    if (auto d = std::get_if<DictPtr>(&*o); d && *d) {
      auto [len, len_nr] = (*d)->Length();
      if (len || len_nr) return common::Fail("compressedObject: Stream objects are not to be stored in an object stream");
    }
    arr->Append(std::move(*o));
  }
  os.ObjArray = std::move(arr);
  if (starts) *starts = std::move(offsets);
  return {};
}

Status Reader::DecompressXRefTableEntry(XRefTableEntry& e, bool with_object) {
  int64_t osnr = e.ObjectStream.value_or(0);
  if (!t_.Table.contains(osnr)) {
    return common::Failf("decompressXRefTableEntry: problem dereferencing object stream {}, no xref table entry",
                         osnr);
  }
  // Looks in the unpacked texts and does not load anything, so an entry cannot be resolved before
  // DecodeObjectStreams has reached its stream.
  auto os = ctx_.object_streams.find(osnr);
  if (os == ctx_.object_streams.end()) {
    return common::Failf("decompressXRefTableEntry: problem dereferencing object stream {}, no object stream", osnr);
  }
  const ObjectStreamText& text = os->second;
  int64_t index = e.ObjectStreamInd.value_or(-1);
  if (index < 0 || static_cast<uint64_t>(index) >= text.Starts.size()) {
    return Wrap(ObjectNotAvailable(index),
                fmt::format("decompressXRefTableEntry: problem dereferencing object stream {}", osnr));
  }
  if (with_object) {
    auto i = static_cast<size_t>(index);
    size_t end = i + 1 < text.Starts.size() ? text.Starts[i + 1] : text.Content.size();
    // The strings in this text need no decryption of their own, as the object stream was decrypted
    // as a whole.
    std::string_view cursor = std::string_view(text.Content).substr(text.Starts[i], end - text.Starts[i]);
    auto o = ParseObject(cursor);
    if (!o) return std::unexpected(o.error());
    e.Obj = std::move(*o);
  }
  // Objects in object streams have generation 0 by definition. ObjectStream and its index stay
  // set, so the object can be parsed from the text again later. The changes are made to the
  // caller's entry; storing it in the table is up to the caller.
  e.Generation = 0;
  e.Compressed = false;
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Cross-reference sections

Result<int64_t> Reader::OffsetLastXRefSection() {
  // The pointer to the newest section is expected within the last 512 bytes of the file.
  int64_t size = src_.Size();
  if (size < 512) return common::Failf("offsetLastXRefSection: file of {} bytes is shorter than 512 bytes", size);
  std::string tail(512, '\0');
  auto got = src_.ReadAt(tail.data(), 512, size - 512);
  if (!got) return std::unexpected(got.error());
  tail.resize(*got);
  // Searches backwards, because an updated file can hold several "startxref" and the last one
  // belongs to the newest update.
  size_t i = tail.rfind("startxref");
  if (i == std::string::npos) return common::Fail("cannot find last xrefsection pointer");
  std::string_view rest = std::string_view(tail).substr(i + 9);
  size_t j = rest.find("%%EOF");
  if (j == std::string_view::npos) return common::Fail("no matching %%EOF for startxref");
  // The number between "startxref" and "%%EOF", without the line ends around it.
  auto off = ParseInt(TrimSpace(rest.substr(0, j)));
  if (!off) return common::Fail("corrupted xref section");
  return *off;
}

// Needs "%PDF-" at the very first byte, apart from white space, and takes the three characters
// after it, such as "1.7", as the version.
Status Reader::HeaderVersion() {
  char head[10];
  auto got = src_.ReadAt(head, sizeof head, 0);
  if (!got) return std::unexpected(got.error());
  std::string_view h = TrimSpace(std::string_view(head, *got));
  if (h.size() < 8 || !h.starts_with("%PDF-")) {
    return common::Fail("headerVersion: corrupt pfd file - no header version available");
  }
  auto v = PDFVersion(h.substr(5, 3));
  if (!v) return Wrap(v.error(), "headerVersion: unknown PDF Header Version");
  t_.HeaderVersion = *v;
  return {};
}

// Called for each section from newest to oldest, so Size, Root, Info and ID keep the first value
// found. Encrypt differs: each section that names it replaces the earlier reference.
Status Reader::ParseTrailerInfo(const Dict& d) {
  if (!t_.Size) {
    t_.Size = d.Size();
    if (!t_.Size) return common::Fail("parseTrailerInfo: missing entry \"Size\"");
  }
  if (!t_.Root) {
    t_.Root = d.IndirectRefEntry("Root");
    if (!t_.Root) return common::Fail("parseTrailerInfo: missing entry \"Root\"");
  }
  if (!t_.Info) t_.Info = d.IndirectRefEntry("Info");
  if (auto enc = d.IndirectRefEntry("Encrypt")) t_.Encrypt = enc;
  if (!t_.ID) {
    t_.ID = d.ArrayEntry("ID");
    // The file ID goes into the encryption key, so an encrypted document cannot be opened without
    // it.
    if (!t_.ID && t_.Encrypt) return common::Fail("parseTrailerInfo: missing entry \"ID\"");
  }
  return {};
}

// Takes over the trailer of a classic table and returns its Prev offset, or nothing at the end of
// the chain.
Result<std::optional<int64_t>> Reader::ParseTrailerDict(const Dict& d) {
  if (auto st = ParseTrailerInfo(d); !st) return std::unexpected(st.error());
  if (auto as = d.ArrayEntry("AdditionalStreams")) {
    auto refs = std::make_shared<Array>();
    for (const auto& o : as->Elements()) {
      if (std::holds_alternative<IndirectRef>(o)) refs->Append(o);
    }
    t_.AdditionalStreams = refs;
  }
  std::optional<int64_t> prev = d.Prev();
  if (auto xs = d.IntEntry("XRefStm")) {
    ctx_.Read.Hybrid = true;
    ctx_.Read.UsingXRefStreams = true;
    // In a hybrid file, the stream lists objects that the table hides from older readers. It is
    // read after the table's own entries and before the Prev section, so it fills gaps but
    // overrides nothing from this section.
    if (ctx_.Conf->Reader15) {
      auto p = ParseXRefStream(*xs);
      if (!p) return std::unexpected(p.error());
      // The chain goes on through the trailer's Prev, so a second one from the stream would be
      // ambiguous.
      if (*p) return common::Fail("parseHybridXRefStream: previous xref stream not allowed");
    }
  }
  return prev;
}

Status Reader::ParseXRefTableEntry(LineScanner& s, int64_t nr) {
  auto line = s.ScanLine();
  if (!line) return std::unexpected(line.error());
  // Tested after the line is read, so the scanner moves on by one line even when a newer section
  // has already set this number.
  if (t_.Exists(nr)) return {};
  auto f = Fields(*line);
  // Expects the fixed widths of the format, as in "0000000017 00000 n": ten digits, five digits
  // and one letter.
  if (f.size() != 3 || f[0].size() != 10 || f[1].size() != 5 || f[2].size() != 1) {
    return common::Fail("parseXRefTableEntry: corrupt xref subsection header");
  }
  auto off = ParseInt(f[0]);
  if (!off) return std::unexpected(off.error());
  auto gen = ParseInt(f[1]);
  if (!gen) return std::unexpected(gen.error());
  XRefTableEntry e;
  if (f[2] == "n") {
    if (*off == 0) return {};  // an older section may still give this number
    e.Offset = *off;
    e.Generation = *gen;
  } else if (f[2] == "f") {
    e.Free = true;
    e.Offset = *off;
    e.Generation = *gen;
  } else {
    return common::Fail("parseXRefTableEntry: corrupt xref subsection entry");
  }
  t_.Table.Put(nr, std::move(e));
  return {};
}

// Reads subsections until the "trailer" line, then gathers the trailer dictionary and parses it.
// The caller has already consumed the "xref" line.
Result<std::optional<int64_t>> Reader::ParseXRefSection(LineScanner& s) {
  auto line = s.ScanLine();
  if (!line) return std::unexpected(line.error());
  for (;;) {
    if (line->starts_with("trailer")) break;
    auto f = Fields(*line);
    if (f.size() != 2) return common::Failf("xrefsection: missing trailer dict, line = <{}>", *line);
    auto first = ParseInt(f[0]);
    if (!first) return std::unexpected(first.error());
    auto count = ParseInt(f[1]);
    if (!count) return std::unexpected(count.error());
    // A header "3 2" announces two entries, for objects 3 and 4. A count of 0 or less reads none.
    for (int64_t i = 0; i < *count; ++i) {
      int64_t nr;
      if (__builtin_add_overflow(*first, i, &nr)) return common::Fail("parseXRefTableSubSection: corrupt object number");
      if (auto st = ParseXRefTableEntry(s, nr); !st) return std::unexpected(st.error());
    }
    line = s.ScanLine();
    if (!line) return std::unexpected(line.error());
    if (line->empty()) {
      line = s.ScanLine();
      if (!line) return std::unexpected(line.error());
    }
  }
  // The dictionary may begin on the same line, right after the seven letters of "trailer".
  std::string text = line->substr(7);
  // With a ">>" on this line the text is taken as complete. Otherwise lines are joined, with a
  // space between them so that tokens do not run together.
  if (text.find(">>") == std::string::npos) {
    std::string cur;
    if (text.find("<<") == std::string::npos) {
      while (cur.find("<<") == std::string::npos) {
        auto l = s.ScanLine();
        if (!l) return std::unexpected(l.error());
        cur = *l;
        text += cur;
        text += ' ';
      }
    }
    cur.clear();
    // Collects up to "startxref" and does not stop at the first ">>", which may close a nested
    // dictionary. Running out of lines is an error from ScanLine.
    while (cur.find("startxref") == std::string::npos) {
      auto l = s.ScanLine();
      if (!l) return std::unexpected(l.error());
      cur = *l;
      size_t k = cur.find("startxref");
      if (k != std::string::npos) {
        text += cur.substr(0, k);
      } else {
        text += cur;
        text += ' ';
      }
    }
  }
  std::string_view tv(text);
  auto o = ParseObject(tv);
  if (!o) return std::unexpected(o.error());
  auto d = std::get_if<DictPtr>(&*o);
  if (!d || !*d) return common::Fail("parseXRefSection: corrupt trailer dict");
  return ParseTrailerDict(**d);
}

// Reads a section stored as a stream, whose dictionary also serves as the trailer. Puts its
// entries in the table, adds the stream's own object and returns the offset of the previous
// section, if any.
Result<std::optional<int64_t>> Reader::ParseXRefStream(int64_t pos) {
  auto ext = Buffer(pos);
  if (!ext) return std::unexpected(ext.error());
  if (!ext->HasStream()) return common::Fail("parseXRefStream: corrupt pdf file");
  std::string_view text = std::string_view(ext->buf).substr(0, static_cast<size_t>(ext->stream_mark));
  auto attrs = ParseObjectAttributes(text);
  if (!attrs) return std::unexpected(attrs.error());
  auto [nr, gen] = *attrs;
  auto o = ParseObject(text);
  if (!o) return Wrap(o.error(), "parseXRefStream: no object");
  auto d = std::get_if<DictPtr>(&*o);
  if (!d || !*d) return common::Fail("xRefStreamDict: no Dict");
  StreamDict sd;
  sd.dict = *d;
  auto [len, len_nr] = sd.dict->Length();
  if (!len && !len_nr) return common::Fail("xRefStreamDict: no \"Length\" entry");
  sd.StreamLength = len;
  sd.StreamLengthObjNr = len_nr;
  sd.StreamOffset = pos + ext->data_pos;
  sd.ObjNr = nr;
  sd.GenNr = gen;
  auto fp = FilterPipeline(*sd.dict);
  if (!fp) return std::unexpected(fp.error());
  sd.FilterPipeline = std::move(*fp);
  if (auto st = LoadRaw(sd); !st) return std::unexpected(st.error());
  if (auto st = SaveDecoded(sd, false, true); !st) {
    return Wrap(st.error(), fmt::format("xRefStreamDict: cannot decode stream for obj#:{}\n", nr));
  }
  auto x = ParseXRefStreamDict(sd);
  if (!x) return std::unexpected(x.error());
  if (auto st = ParseTrailerInfo(*sd.dict); !st) return std::unexpected(st.error());

  // The entries.
  const std::string empty;
  std::string_view data((*x)->Content ? *(*x)->Content : empty);
  const auto& w = (*x)->W;
  int64_t l = 0;
  // l is the size of one entry in bytes, the sum of the three field widths.
  bool overflow = __builtin_add_overflow(w[0], w[1], &l) || __builtin_add_overflow(l, w[2], &l);
  const Error corrupt("extractXRefTableEntriesFromXRefStream: corrupt xrefstream");
  int64_t count = static_cast<int64_t>((*x)->Objects.size());
  int64_t need = 0;
  // Makes sure that each object number has a full entry, so field never reads past the data.
  // Widths 1, 2 and 1 give l = 4, so three objects need 12 bytes. More data than needed is
  // accepted as long as it is a whole number of entries.
  if (overflow || l == 0 || static_cast<int64_t>(data.size()) % l != 0 ||
      __builtin_mul_overflow(l, count, &need) || static_cast<int64_t>(data.size()) < need) {
    return std::unexpected(corrupt);
  }
  // Reads a big-endian number: the bytes 01 02 give 258. A width of 0 gives 0.
  auto field = [&](size_t at, int64_t width) {
    uint64_t v = 0;
    for (int64_t k = 0; k < width; ++k) v = (v << 8) | static_cast<unsigned char>(data[at + static_cast<size_t>(k)]);
    return static_cast<int64_t>(v);
  };
  for (int64_t i = 0; i < count; ++i) {
    size_t at = static_cast<size_t>(i * l);
    // The format makes type 1, an object with a position, the default when the type field has no
    // width.
    int64_t type = w[0] == 0 ? 1 : field(at, w[0]);
    int64_t f2 = field(at + static_cast<size_t>(w[0]), w[1]);
    int64_t f3 = field(at + static_cast<size_t>(w[0] + w[1]), w[2]);
    int64_t objnr = (*x)->Objects[static_cast<size_t>(i)];
    // Noted before the test for an existing entry, so an object stream is unpacked and checked
    // even if a newer section overrides the object it was named for.
    if (type == 2) ctx_.Read.ObjectStreams.insert(f2);
    if (t_.Exists(objnr)) continue;
    XRefTableEntry e;
    switch (type) {
      case 0:
        e.Free = true;
        e.Offset = f2;
        e.Generation = f3;
        break;
      case 1:
        e.Offset = f2;
        e.Generation = f3;
        break;
      case 2:
        e.Compressed = true;
        // For type 2 the fields change meaning: the second is the number of the object stream and
        // the third the index within it, not a file position.
        e.ObjectStream = f2;
        e.ObjectStreamInd = f3;
        break;
      default: break;  // an unknown type: neither position nor object
    }
    t_.Table.Put(objnr, std::move(e));
  }
  // The entries are in the table now; the data stays in the file, readable again through the context.
  (*x)->Objects = {};
  (*x)->Content.reset();
  (*x)->Raw.reset();
  (*x)->RawPending = true;
  // The stream is registered with its object set, so the loading pass does not parse it again or
  // treat its data as encrypted.
  XRefTableEntry self;
  self.Offset = pos;
  self.Generation = gen;
  self.Obj = *x;
  t_.Table.Put(nr, std::move(self));
  ctx_.Read.XRefStreams.insert(nr);
  return (*x)->PreviousOffset;
}

// Visits the sections from the newest back through their Prev offsets. The order matters, because
// entries are added only where the table has none yet.
Status Reader::BuildXRefTableStartingAt(int64_t offset) {
  std::set<int64_t> visited;
  std::optional<int64_t> next = offset;
  while (next) {
    int64_t pos = *next;
    // A /Prev chain that comes back to a section already read would never end.
    if (!visited.insert(pos).second) {
      return common::Failf("buildXRefTableStartingAt: xref section at offset {} is read twice (/Prev cycle)", pos);
    }
    if (pos < 0) return common::Failf("buildXRefTableStartingAt: negative xref section offset {}", pos);
    LineScanner s(src_, pos);
    auto line = s.ScanLine();
    if (!line) return std::unexpected(line.error());
    Result<std::optional<int64_t>> r;
    // Anything other than the bare word "xref" is tried as a cross-reference stream. The line
    // scanned here is then discarded and the object is read again from pos.
    if (*line == "xref") {
      r = ParseXRefSection(s);
    } else {
      ctx_.Read.UsingXRefStreams = true;
      r = ParseXRefStream(pos);
    }
    if (!r) return std::unexpected(r.error());
    next = *r;
  }
  return {};
}

// Fills the table without loading ordinary objects. Each failure in run gets the same outer
// context, and a bare EOF first gets a text that says where it happened.
Status Reader::ReadXRefTable() {
  auto run = [&]() -> Status {
    auto off = OffsetLastXRefSection();
    if (!off) return std::unexpected(off.error());
    if (auto st = HeaderVersion(); !st) return st;
    if (auto st = BuildXRefTableStartingAt(*off); !st) return st;
    ctx_.Conf->Offset = *off;
    if (auto st = t_.EnsureValidFreeList(); !st) return st;
    t_.Table.Compact();
    return Status{};
  };
  auto st = run();
  if (!st) {
    Error e = st.error();
    if (IsPlainEof(e)) e = Error::Wrap(e, "readXRefTable: unexpected eof");
    return Wrap(e, "Read: xRefTable failed");
  }
  return {};
}

// ---------------------------------------------------------------------------------------------------------
// Loading pass

Status Reader::CheckForEncryption() {
  // Must run while EncKey is empty, so that the encryption dictionary is read undecrypted.
  // DereferencedObject then keeps it in the table, where the later steps find it as stored.
  if (!t_.Encrypt) return {};
  auto d = DereferencedDict(t_.Encrypt->ObjectNumber);
  if (!d) return std::unexpected(d.error());
  auto enc = SupportedEncryption(t_, **d);
  if (!enc) return std::unexpected(enc.error());
  if (!t_.ID || t_.ID->Len() == 0) return common::Fail("missing ID entry");
  // Key derivation uses the first of the two ID strings, as raw bytes. It may be written in
  // hexadecimal or as a literal with escapes.
  const Object& first = (*t_.ID)[0];
  if (auto h = std::get_if<HexLiteral>(&first)) {
    auto b = h->Bytes();
    if (!b) return std::unexpected(b.error());
    enc->ID = *b;
  } else if (auto s = std::get_if<StringLiteral>(&first)) {
    auto b = Unescape(s->value);
    if (!b) return std::unexpected(b.error());
    enc->ID = *b;
  } else {
    return common::Fail("encryption: ID must contain HexLiterals or StringLiterals");
  }
  t_.E = *enc;
  auto owner = ValidateOwnerPassword(*ctx_.Conf, *enc);
  if (!owner) return std::unexpected(owner.error());
  t_.EncKey = owner->second;
  // The owner password grants full access, so the permission check below is skipped.
  if (owner->first) return {};
  // Tried second. An empty user password is a common case: the document then opens without asking,
  // but its permissions apply.
  auto user = ValidateUserPassword(*ctx_.Conf, *enc);
  if (!user) return std::unexpected(user.error());
  t_.EncKey = user->second;
  if (!user->first) return common::Fail("user password authentication error");
  if (!HasNeededPermissions(ctx_.Conf->Mode, *enc)) return common::Fail("insufficient access permissions");
  return {};
}

// Looks at the objects in ascending number until one is a linearization dictionary; later ones are
// ignored. H holds the offset and length of the primary hint table, optionally followed by the
// same pair for the overflow table, hence 2 or 4 numbers.
Status Reader::HandleLinearizationParmDict(const Object& o, int64_t nr) {
  if (ctx_.Read.Linearized) return {};
  auto d = std::get_if<DictPtr>(&o);
  if (!d || !*d || !(*d)->IsLinearizationParmDict()) return {};
  ctx_.Read.Linearized = true;
  t_.LinearizationObjs.insert(nr);
  auto h = (*d)->ArrayEntry("H");
  if (!h) {
    return common::Failf("handleLinearizationParmDict: corrupt linearization dict at obj:{} - missing array entry H",
                         nr);
  }
  if (h->Len() != 2 && h->Len() != 4) {
    return common::Failf(
        "handleLinearizationParmDict: corrupt linearization dict at obj:{} - corrupt array entry H, needs length 2 or 4",
        nr);
  }
  auto a = std::get_if<Integer>(&(*h)[0]);
  // The overflow table's offset is the third element, present only in the longer form.
  const Integer* b = h->Len() == 4 ? std::get_if<Integer>(&(*h)[2]) : nullptr;
  if (!a || (h->Len() == 4 && !b)) {
    return common::Failf(
        "handleLinearizationParmDict: corrupt linearization dict at obj:{} - corrupt array entry H, needs Integer "
        "values",
        nr);
  }
  t_.OffsetPrimaryHintTable = a->value;
  if (b) t_.OffsetOverflowHintTable = b->value;
  return {};
}

// Decides what still has to be done with a stream without touching its data, so decryption and
// decoding wait until the content is needed.
Status Reader::PrepareStream(StreamDict& sd) {
  if (auto st = ResolveStreamLength(sd); !st) return st;
  sd.DecryptPending = DecryptStreamOf(sd);
  // Nothing to read or decrypt, so both contents are set empty at once and no work stays pending.
  if (*sd.StreamLength == 0) {
    sd.Raw = std::string();
    sd.Content = std::string();
    sd.RawPending = sd.DecryptPending = false;
  }
  return {};
}

// Every object is read and checked in ascending number. What the pass reads itself is let go again (unless
// every stream is to be kept decoded): a document of a million objects then costs its table, not its
// objects. A caller that asks for an object later gets it read again (LoadForCaller).
Status Reader::DereferenceObjects() {
  const bool keep = ctx_.Conf->DecodeAllStreams;
  // Steps by number and not by iterator, so the loop can store entries in the table while it runs.
  for (auto n = t_.Table.First(); n; n = t_.Table.NextAfter(*n)) {
    const int64_t nr = *n;
    XRefTableEntry e = *t_.Table.Peek(nr);
    if (e.Free) continue;
    if (e.Compressed) {
      // Without keep, this checks that the object stream and index exist; the object text itself
      // was parsed in DecodeObjectStreams.
      if (auto st = DecompressXRefTableEntry(e, keep); !st) return st;
      t_.Table.Put(nr, std::move(e));
      continue;
    }
    if (!e.Offset || *e.Offset == 0) continue;
    if (!IsNull(e.Obj)) {
      // Already loaded by an earlier lookup or as a cross-reference stream. Its length still
      // counts towards the total.
      if (auto sd = AsStream(e.Obj); sd && sd->StreamLength) ctx_.Read.BinaryTotalSize += *sd->StreamLength;
      continue;
    }
    // Read and counted while the object streams were unpacked.
    if (ctx_.object_streams.contains(nr)) continue;
    auto o = ParseObjectAt(*e.Offset, nr, e.Generation.value_or(0));
    if (!o) return Wrap(o.error(), fmt::format("dereferenceObject: problem dereferencing object {}", nr));
    Object obj = std::move(*o);
    if (auto st = HandleLinearizationParmDict(obj, nr); !st) return st;
    if (StreamDict* sd = AsStream(obj)) {
      if (auto st = PrepareStream(*sd); !st) {
        return Wrap(st.error(), fmt::format("dereferenceObject: problem dereferencing stream {}", nr));
      }
      ctx_.Read.BinaryTotalSize += *sd->StreamLength;
      if (*sd->StreamLength != 0) {
        // AES data that cannot decrypt is refused now, from its length alone, as a full decryption would.
        if (sd->DecryptPending && t_.StreamMethod() == CryptMethod::kAES) {
          // AES data starts with an initialization vector of 16 bytes, followed by whole blocks of
          // 16.
          if (*sd->StreamLength < 16) return common::Fail("decryptAESBytes: Ciphertext too short");
          if (*sd->StreamLength % 16 != 0) {
            return common::Fail("decryptAESBytes: Ciphertext not a multiple of block size");
          }
          // The key for an object is made from the document key plus 5 bytes and cut to 16. A
          // document key of 5 bytes would give 10, which is no AES key size, while one of 16 gives
          // enough.
          if (t_.EncKey.size() + 5 < 16) return common::Failf("crypto/aes: invalid key size {}", t_.EncKey.size() + 5);
        }
        if (ctx_.Conf->DecodeAllStreams) {
          if (auto st = LoadRaw(*sd); !st) {
            return Wrap(st.error(), fmt::format("dereferenceObject: problem dereferencing stream {}", nr));
          }
          bool decrypt = sd->DecryptPending;
          // Cleared before the bytes are decrypted, so nobody later decrypts the plain data a
          // second time.
          sd->DecryptPending = false;
          if (decrypt) {
            auto plain = DecryptBytes(t_.StreamMethod(), *sd->Raw, nr, sd->GenNr, t_.EncKey);
            if (!plain) return std::unexpected(plain.error());
            sd->Raw = std::move(*plain);
            sd->StreamLength = static_cast<int64_t>(sd->Raw->size());
          }
          if (!(sd->FilterPipeline.size() == 1 && sd->FilterPipeline[0].Name == "Crypt")) {
            if (auto st = DecodeStream(*sd, ctx_.Conf->MaxDecodedStreamSize);
                !st && !IsFilterNotSupported(st.error())) {
              return st;
            }
          } else {
            sd->Content = sd->Raw;
          }
        }
      }
    }
    if (keep) {
      // Taken afresh, because lookups made while parsing this object may have stored entries since
      // e was copied.
      XRefTableEntry cur = *t_.Table.Peek(nr);
      cur.Obj = std::move(obj);
      t_.Table.Put(nr, std::move(cur));
    }
  }
  return {};
}

// Mirrors the loading pass for a single object. A free or unknown number, or one without a
// position, gives a null object and no error, as the format treats a reference to a missing object
// as null.
Result<Object> Reader::LoadForCaller(int64_t nr) {
  auto load = [&]() -> Result<Object> {
    auto e = t_.Table.Peek(nr);
    if (!e || e->Free) return Object{};
    if (!IsNull(e->Obj)) return e->Obj;
    // An object stream asked for as such is read and unpacked in full again, since only its text
    // was kept.
    if (ctx_.object_streams.contains(nr)) {
      auto os = LoadObjectStream(nr, *e, nullptr);
      if (!os) return std::unexpected(os.error());
      return Object{*os};
    }
    if (e->ObjectStream) {
      if (auto st = DecompressXRefTableEntry(*e, true); !st) return std::unexpected(st.error());
      return e->Obj;
    }
    if (!e->Offset || *e->Offset == 0 || !e->Generation) return Object{};
    if (ctx_.lookups_in_progress.contains(nr)) return common::Failf("object {} refers back to itself", nr);
    ctx_.lookups_in_progress.insert(nr);
    auto o = ParseObjectAt(*e->Offset, nr, *e->Generation);
    ctx_.lookups_in_progress.erase(nr);
    if (!o) return std::unexpected(o.error());
    // The caller gets the stream with its length settled and its data still pending.
    if (StreamDict* sd = AsStream(*o)) {
      if (auto st = PrepareStream(*sd); !st) return std::unexpected(st.error());
    }
    return o;
  };
  // An error here means the file changed or cannot be read any more since the pass read this object.
  return load();
}

Status Reader::IdentifyRootVersion() {
  auto v = t_.ParseRootVersion();
  if (!v) return std::unexpected(v.error());
  // The version in the document catalog is optional; without it RootVersion stays unset.
  if (!*v) return {};
  auto ver = PDFVersion(**v);
  if (!ver) return Wrap(ver.error(), fmt::format("identifyRootVersion: unknown PDF Root version: {}\n", **v));
  t_.RootVersion = *ver;
  return {};
}

// The order is fixed: the key must exist before object streams can be decrypted, and their texts
// must exist before compressed entries can be resolved. It follows that the encryption dictionary
// itself cannot sit in an object stream.
Status Reader::DereferenceXRefTable() {
  if (auto st = CheckForEncryption(); !st) return st;
  if (auto st = DecodeObjectStreams(); !st) return st;
  if (auto st = DereferenceObjects(); !st) return st;
  t_.Table.Compact();
  // From here on an entry asked for gets its object read.
  t_.Table.SetLoader([ctx = &ctx_](int64_t nr) { return Reader(*ctx).LoadForCaller(nr); });
  // Runs once the loader is in place, so the catalog can be read again if the pass has let it go.
  return IdentifyRootVersion();
}

}  // namespace

// On failure the partly filled context is destroyed and just the error is returned. The source is
// shared with the context, because objects and stream data are read from it after this function
// returns.
Result<std::unique_ptr<Context>> Read(std::shared_ptr<const Source> rs, std::string file_name, int64_t file_size,
                                      std::shared_ptr<Configuration> conf) {
  auto ctx = NewContext(std::move(rs), std::move(file_name), file_size, std::move(conf));
  Reader r(*ctx);
  if (auto st = r.ReadXRefTable(); !st) return std::unexpected(st.error());
  if (auto st = r.DereferenceXRefTable(); !st) return std::unexpected(st.error());
  return ctx;
}

Result<std::unique_ptr<Context>> ReadFile(const std::string& path, std::shared_ptr<Configuration> conf) {
  auto src = FileSource::Open(path);
  if (!src) return Wrap(src.error(), fmt::format("can't open {}", Quote(path)));
  // Taken before the source is passed on, so the context records the size of the file as it was
  // opened.
  int64_t size = (*src)->Size();
  return Read(*src, path, size, std::move(conf));
}

}  // namespace marlune

/*
 * Signs by appending: the source bytes are never rewritten, and what is new goes into one update
 * that follows them. Both Parse overloads read the document and hand over to Setup, which finds
 * the page, builds the new objects in table_ and fills trailer_. Prepare turns these into the text
 * in update_ and records where the two placeholders lie. These positions count from the start of
 * the output, so the later methods subtract the source size to index update_. GetContent runs
 * Prepare itself; the UpdateBeforeContents, UpdateAfterContents, SignedUpdate and
 * ReplaceSigContents methods need it to have run.
 */
#include "talvex/pdf/pdfsign.h"

#include <fmt/format.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "common/atomic_file.h"
#include "common/hex.h"
#include "talvex/pdf/crypt.h"
#include "talvex/pdf/read.h"

namespace marlune {

namespace {

// Page-tree levels walked before the tree counts as broken.
constexpr int kMaxPageTreeDepth = 64;

struct SigPage {
  IndirectRef ref;
  DictPtr dict;                   // null when the page's object is not a dictionary
  std::optional<Object> media_box;  // the nearest /MediaBox on the way down (the page's own first), as written
};

// The page of the given index, 0 the first, counted in document order over the whole page tree. A kid that
// is not a dictionary counts as a page (the one asked for then cannot be used). Every node is visited once
// and the tree is at most kMaxPageTreeDepth levels deep, so a hostile tree ends the walk.
Result<SigPage> GetSigPage(XRefTable& t, const Object& pages, int64_t index) {
  // The root must be a reference because its number seeds the visited set and names it in errors.
  auto ref = std::get_if<IndirectRef>(&pages);
  if (!ref) return common::Fail("'Pages' is not an indirect reference");
  auto root_obj = t.FindObject(ref->ObjectNumber);
  if (!root_obj) return std::unexpected(Error::Wrap(root_obj.error(), "FindObject Pages Obj"));
  DictPtr root = AsDict(*root_obj);
  if (!root) return common::Failf("FindObject Pages Obj: object {} is not a dictionary", ref->ObjectNumber);
  if (!root->Find("Kids")) return common::Fail("pdf文档有误或已损坏，无法检测到'Kids'对象");
  if (index < 0) return common::Failf("no page {}", index);
  // One open node of the walk. An explicit stack of these replaces recursion, and next remembers
  // where to go on once a child level has been popped.
  struct Level {
    ArrayPtr kids;
    size_t next = 0;
    // The box in force for the kids of this node: its own /MediaBox, or else the one handed down
    // from above.
    std::optional<Object> media_box;
  };
  std::vector<Level> path;
  // Opens a node as a new level. The node must have /Kids, which both callers check first, and the
  // depth test comes before the push, so the stack never holds more than kMaxPageTreeDepth levels.
  auto enter = [&](const DictPtr& node, std::optional<Object> box) -> Status {
    if (path.size() >= static_cast<size_t>(kMaxPageTreeDepth)) {
      return common::Failf("page tree deeper than {} levels", kMaxPageTreeDepth);
    }
    auto arr = t.DereferenceArray(*node->Find("Kids"));
    if (!arr) return std::unexpected(arr.error());
    if (!*arr) return common::Fail("'Kids' is not an array");
    // A node's own box replaces the inherited one for everything below it, while its siblings keep
    // the box of the parent level.
    if (auto mb = node->Find("MediaBox")) box = *mb;
    path.push_back(Level{*arr, 0, std::move(box)});
    return {};
  };
  std::set<int64_t> visited{ref->ObjectNumber};
  if (auto st = enter(root, std::nullopt); !st) return std::unexpected(st.error());
  int64_t seen = 0;
  while (!path.empty()) {
    Level& level = path.back();
    // A node with an empty /Kids is popped here at once and adds nothing to the page count.
    if (level.next >= level.kids->Len()) {
      path.pop_back();
      continue;
    }
    auto kid = std::get_if<IndirectRef>(&(*level.kids)[level.next++]);
    if (!kid) return common::Fail("a 'Kids' element is not an indirect reference");
    // The number is recorded before the object is loaded, so a loop is found on its first return.
    // It also refuses a page that is listed twice, even where there is no loop.
    if (!visited.insert(kid->ObjectNumber).second) {
      return common::Failf("the page tree comes back to object {}", kid->ObjectNumber);
    }
    auto obj = t.FindObject(kid->ObjectNumber);
    if (!obj) return std::unexpected(Error::Wrap(obj.error(), "FindObject kid0Obj Obj"));
    DictPtr node = AsDict(*obj);
    if (node && node->Find("Kids")) {
      // The box is passed by value, so it is copied before enter grows the stack. That growth can
      // move the levels and leave the level reference dangling, hence the immediate continue.
      if (auto st = enter(node, level.media_box); !st) return std::unexpected(st.error());
      continue;
    }
    // Only leaves reach this count. With index 2 the leaves seen as 0 and 1 are skipped and the
    // third is returned; if the walk runs out, seen holds the number of pages for the message.
    if (seen++ < index) continue;
    std::optional<Object> box = level.media_box;
    if (node) {
      if (auto mb = node->Find("MediaBox")) box = *mb;
    }
    return SigPage{*kid, node, std::move(box)};
  }
  return common::Failf("no page {}: the page tree holds {}", index, seen);
}

// Gives null both for an absent entry and for one that does not resolve to a dictionary, so
// callers treat the two alike.
DictPtr ResolvedDict(XRefTable& t, const std::optional<Object>& o) {
  if (!o) return nullptr;
  return AsDict(t.Dereference(*o));
}

// A copy of `o` with every string encrypted for object (nr, gen); dictionaries and arrays are copied, never
// changed, since they may be shared with the source document. The signature's /Contents stays in clear.
Result<Object> EncryptedCopy(const Object& o, int64_t nr, int64_t gen, const XRefTable& t, bool is_sig_dict) {
  if (auto s = std::get_if<StringLiteral>(&o)) {
    // The literal is held with its escapes, but the cipher has to see the bytes they stand for.
    // The result is written as hexadecimal because encrypted bytes may include parentheses and
    // backslashes.
    auto plain = Unescape(s->value);
    if (!plain) return std::unexpected(plain.error());
    auto c = EncryptBytes(t.StringMethod(), *plain, nr, gen, t.EncKey);
    if (!c) return std::unexpected(c.error());
    return Object{HexLiteral{common::HexUpper(*c)}};
  }
  if (auto h = std::get_if<HexLiteral>(&o)) {
    auto plain = h->Bytes();
    if (!plain) return std::unexpected(plain.error());
    auto c = EncryptBytes(t.StringMethod(), *plain, nr, gen, t.EncKey);
    if (!c) return std::unexpected(c.error());
    return Object{HexLiteral{common::HexUpper(*c)}};
  }
  if (auto d = std::get_if<DictPtr>(&o); d && *d) {
    auto nd = NewDict();
    for (const auto& [k, v] : (*d)->Entries()) {
      // The placeholder must keep its exact text and width for Prepare to find it. The nested
      // calls pass false, so a /Contents deeper inside the signature dictionary is encrypted like
      // other strings.
      if (is_sig_dict && k == "Contents") {
        nd->Entries()[k] = v;
        continue;
      }
      auto e = EncryptedCopy(v, nr, gen, t, false);
      if (!e) return e;
      nd->Entries()[k] = std::move(*e);
    }
    return Object{nd};
  }
  if (auto a = std::get_if<ArrayPtr>(&o); a && *a) {
    auto na = std::make_shared<Array>();
    for (const auto& v : (*a)->Elements()) {
      auto e = EncryptedCopy(v, nr, gen, t, false);
      if (!e) return e;
      na->Append(std::move(*e));
    }
    return Object{na};
  }
  if (StreamDict* sd = AsStream(o)) {
    // The copied stream still shares its dictionary with the source until the encrypted copy is
    // put in its place below.
    auto ns = std::make_shared<StreamDict>(*sd);
    auto d = EncryptedCopy(Object{sd->dict}, nr, gen, t, false);
    if (!d) return d;
    ns->dict = std::get<DictPtr>(*d);
    if (sd->Raw) {
      auto c = EncryptBytes(t.StreamMethod(), *sd->Raw, nr, gen, t.EncKey);
      if (!c) return std::unexpected(c.error());
      ns->Raw = std::move(*c);
      // Encryption can change the length, for instance where a cipher adds a starting block and
      // padding. This has to follow the replacement of ns->dict, or the source's own /Length would
      // be changed.
      ns->dict->Update("Length", Integer{static_cast<int64_t>(ns->Raw->size())});
    }
    return Object{ns};
  }
  return o;
}

}  // namespace

Status PdfSigner::Parse(const std::string& path, const Options& opt) {
  path_ = path;
  auto conf = NewDefaultConfiguration();
  conf->Eol = "\r\n";
  auto ctx = ReadFile(path, conf);
  if (!ctx) {
    spdlog::error("{}", ctx.error().Message());
    return std::unexpected(ctx.error());
  }
  src_ = std::move(*ctx);
  return Setup(opt);
}

// The name is kept as path_, which ReplaceSigContents later asks for permission bits. If it names
// no file there, the output gets the default mode.
Status PdfSigner::Parse(std::shared_ptr<const Source> src, const std::string& name, const Options& opt) {
  path_ = name;
  if (!src) return common::Fail("no document to read");
  auto conf = NewDefaultConfiguration();
  conf->Eol = "\r\n";
  // Taken before the call to Read, since src is moved in that call and the order in which
  // arguments are evaluated is not fixed.
  const int64_t size = src->Size();
  auto ctx = Read(std::move(src), name, size, conf);
  if (!ctx) {
    spdlog::error("{}", ctx.error().Message());
    return std::unexpected(ctx.error());
  }
  src_ = std::move(*ctx);
  return Setup(opt);
}

// Reads what it needs from the source first and only then creates table_. Changes go into the new
// catalog and into merged dictionaries, which start as copies of the source's entries.
Status PdfSigner::Setup(const Options& opt) {
  XRefTable& st = src_->Table;
  auto cat = st.Catalog();
  if (!cat) {
    spdlog::error("{}", cat.error().Message());
    return std::unexpected(cat.error());
  }
  if (!*cat) return common::Fail("Catalog: missing root dict");
  spdlog::debug("{}", (*cat)->PDFString());

  // The source AcroForm, resolved; its /Fields must be an array.
  DictPtr src_acro = ResolvedDict(st, (*cat)->Find("AcroForm"));
  ArrayPtr fields;
  if (src_acro) {
    auto f = src_acro->Find("Fields");
    if (!f) return common::Fail("cann't found acroform fields");
    auto arr = st.DereferenceArray(*f);
    if (!arr) return common::Fail("AcroForm 'Fields' is not an array");
    fields = *arr;
    spdlog::info("{} sigFields {}", true, fields ? "Array" : "<nil>");
  }
  auto pages = (*cat)->Find("Pages");
  if (!pages) return common::Fail("pdf文档有误或已损坏，无法检测到'Pages'对象");
  auto page = GetSigPage(st, *pages, opt.page);
  if (!page) return std::unexpected(Error::Wrap(page.error(), "无法定位签名域所在页"));
  if (!page->dict) {
    // The walk accepts a page that is not a dictionary, so the object is looked up again here to
    // tell a failed load from a wrong type.
    auto found = st.FindObject(page->ref.ObjectNumber);
    return std::unexpected(Error::Wrap(
        found ? Error(fmt::format("object {} is not a dictionary", page->ref.ObjectNumber)) : found.error(),
        "获取签名页词典发生错误"));
  }
  spdlog::debug("sigPageDict: {}", page->dict->PDFString());
  // The page's own media box, else the nearest ancestor's; A4 only where the tree has none. A box that is
  // there but does not resolve is an error, never replaced by A4.
  ArrayPtr box = NewNumberArray({0, 0, 595.32, 841.92});
  if (page->media_box) {
    auto mb = st.DereferenceArray(*page->media_box);
    if (mb && !*mb) mb = common::Failf("MediaBox {} does not resolve to an array", String(*page->media_box));
    if (!mb) return std::unexpected(Error::Wrap(mb.error(), "获取签名页大小发生错误"));
    box = *mb;
    spdlog::debug("mediaBox: {}", box->PDFString());
  }

  table_ = CreateNewXRefTable(st);
  spdlog::debug("new Root obj: {}", PDFString(Object{*st.Root}));
  auto newcat = table_.Catalog();
  if (!newcat) return std::unexpected(Error::Wrap(newcat.error(), "get new xref Catalog"));
  if (!*newcat) return common::Fail("get new xref Catalog: no catalog dictionary");
  CopyDict(**cat, **newcat);
  // New objects take numbers above every number in use, even where /Size is too small.
  int64_t size = st.Size.value_or(0);
  // If /Size says 50 while the highest object is 57, numbering starts at 58. Starting at 50 would
  // let a new object replace one of the source.
  if (auto last = st.Table.Last()) size = std::max(size, *last + 1);
  table_.Size = size;

  AcroFormArgs a;
  a.certify = opt.certify;
  a.page_nr = page->ref.ObjectNumber;
  a.page_gen = page->ref.GenerationNumber;
  a.page = page->dict;
  a.media_box = box;
  a.image = opt.image;
  a.x = opt.x;
  a.y = opt.y;
  a.existing_fields = fields;
  a.date = opt.date.empty() ? DateString(std::chrono::system_clock::now()) : opt.date;
  a.source = &st;
  a.out = opt.out;
  auto objs = CreateNewAcroFormDict(table_, a);
  if (!objs) return std::unexpected(Error::Wrap(objs.error(), "new xref AcroForm"));
  objs_ = *objs;

  // The source AcroForm is carried over whole; the new fields, flags and resources replace its own.
  DictPtr acro = objs_.AcroForm;
  if (src_acro) {
    auto merged = NewDict();
    CopyDict(*src_acro, *merged);
    merged->Delete("NeedAppearances");  // viewers would redraw every appearance, ours included
    // The loop below overwrites /DR as a whole, so the source's fonts and other resources would be
    // lost unless they are first merged into the new one. Without a source /DR the new resources
    // stand alone.
    if (DictPtr src_dr = ResolvedDict(st, src_acro->Find("DR"))) {
      auto dr = NewDict();
      CopyDict(*src_dr, *dr);
      auto xo = NewDict();
      if (DictPtr src_xo = ResolvedDict(st, src_dr->Find("XObject"))) CopyDict(*src_xo, *xo);
      CopyDict(*acro->DictEntry("DR")->DictEntry("XObject"), *xo);
      dr->Update("XObject", xo);
      // The source's /ProcSet wins where it has one; ours only fills the gap.
      if (!dr->Find("ProcSet")) dr->Update("ProcSet", *acro->DictEntry("DR")->Find("ProcSet"));
      acro->Update("DR", dr);
    }
    for (const auto& [k, v] : acro->Entries()) merged->Update(k, v);
    acro = merged;
  }
  (*newcat)->Entries()["AcroForm"] = acro;
  if (objs_.Perms) {
    // A /Perms of the source has already arrived with the copied catalog entries. A document that
    // has one is therefore refused when the new objects bring their own.
    if ((*newcat)->Find("Perms")) return common::Fail("insert permsDict fail");
    (*newcat)->Insert("Perms", *objs_.Perms);
  }
  spdlog::debug("new xRef Size: {}", *table_.Size);

  trailer_ = NewDict();
  // Read only now, after the new objects have been created, so that the size covers their numbers
  // too.
  trailer_->Insert("Size", Integer{*table_.Size});
  trailer_->Insert("Root", *st.Root);
  if (st.Info) trailer_->Insert("Info", *st.Info);
  if (st.ID) trailer_->Insert("ID", st.ID);
  // An encrypted document stays encrypted: the update's objects are encrypted with its key and the
  // trailer names the same encryption dictionary, so readers still find it in the newest trailer.
  if (st.Encrypt) trailer_->Insert("Encrypt", *st.Encrypt);
  // Links this section to the earlier ones. Objects that the update does not repeat are reached
  // only through this chain.
  trailer_->Insert("Prev", RawString{std::to_string(src_->Conf->Offset)});
  // An object of the source that could not be read again read as nothing above; it must not shape the update.
  if (auto err = st.Table.LoadError()) return std::unexpected(*err);
  return {};
}

// Can be run again: it starts from an empty update_ and leaves the stored objects unencrypted, so
// a second run does not encrypt twice.
Status PdfSigner::Prepare() {
  if (!src_) return common::Fail("no document parsed");
  const int64_t base = src_->Read.FileSize;
  // Above 10^10 bytes the /ByteRange numbers would not fit their 36 characters.
  if (base >= 9'000'000'000LL) return common::Fail("file too large to sign");
  std::string& u = update_;
  u.clear();
  contents_pos_ = byte_range_pos_ = -1;
  // The numbers are gathered first and serve both passes, so the bodies and the cross-reference
  // entries come in the same order.
  std::vector<int64_t> numbers;
  for (const auto& [nr, e] : table_.Table) numbers.push_back(nr);
  for (int64_t nr : numbers) {
    XRefTableEntry& e = table_.Table[nr];
    // Object 0 is the head of the free list and has no body. Its line break also parts the update
    // from a source that ends without one, when this entry comes first.
    if (nr == 0) {
      u += "\r\n";
      continue;
    }
    // Offsets count from the start of the output: with a source of 1000 bytes and 2 bytes already
    // in the update, the object starts at 1002.
    e.Offset = base + static_cast<int64_t>(u.size());
    u += fmt::format("{} {} obj\r\n", nr, e.Generation.value_or(0));
    Object obj = e.Obj;
    if (!src_->Table.EncKey.empty()) {
      auto enc = EncryptedCopy(e.Obj, nr, e.Generation.value_or(0), src_->Table, nr == objs_.SigDict.ObjectNumber);
      if (!enc) return std::unexpected(enc.error());
      obj = std::move(*enc);
    }
    std::string s = PDFString(obj);
    if (nr == objs_.SigDict.ObjectNumber) {
      // The two offsets come from the signature dictionary's own text, and are checked.
      size_t a = s.find("/Contents <");
      size_t b = s.find("/ByteRange ");
      // Requires the /ByteRange value, with its padding, to end exactly where the /Contents key
      // starts. The 11 is the length of "/ByteRange " and the 10 below that of "/Contents ", so
      // the positions fall on "[" and "<".
      if (a == std::string::npos || b == std::string::npos || b + 11 + kByteRangeLen != a) {
        return common::Fail("signature dictionary without its placeholders");
      }
      // Taken after the object header was appended and before the text itself, so a and b can
      // simply be added.
      int64_t p = base + static_cast<int64_t>(u.size());
      contents_pos_ = p + static_cast<int64_t>(a) + 10;
      byte_range_pos_ = p + static_cast<int64_t>(b) + 11;
    }
    u += s;
    u += "\r\n";
    if (StreamDict* sd = AsStream(obj); sd && sd->Raw) {
      u += "stream\r\n";
      u += *sd->Raw;
      u += "endstream\r\n";
    }
    u += "endobj\r\n";
  }
  if (contents_pos_ < 0) return common::Fail("no signature dictionary in the update");
  if (auto err = src_->Table.Table.LoadError()) return std::unexpected(*err);
  // Must be taken before the keyword is appended, since startxref has to point at the "x" of xref.
  int64_t xref = base + static_cast<int64_t>(u.size());
  u += "xref\r\n";
  for (size_t i = 0; i < numbers.size();) {
    // Consecutive numbers share one subsection: 0, 4, 5, 9 give the headers "0 1", "4 2" and "9
    // 1".
    size_t run_end = i + 1;
    while (run_end < numbers.size() && numbers[run_end] == numbers[run_end - 1] + 1) ++run_end;
    u += fmt::format("{} {}\n", numbers[i], run_end - i);
    for (size_t r = i; r < run_end; ++r) {
      const XRefTableEntry& e = table_.Table[numbers[r]];
      // Each entry is exactly 20 bytes with its line end, as the format demands, because readers
      // compute where an entry lies.
      u += fmt::format("{:010} {:05} {}\r\n", e.Offset.value_or(0), e.Generation.value_or(0), e.Free ? 'f' : 'n');
    }
    i = run_end;
  }
  u += "trailer\r\n" + trailer_->PDFString() + "\r\n";
  u += fmt::format("startxref\r\n{}\r\n%%EOF\r\n", xref);

  int64_t total = base + static_cast<int64_t>(u.size());
  // The second range starts behind the closing ">". With contents_pos_ 1500, a kContentsLen of
  // 14002 and a total of 16000 the value is [0 1500 15502 498].
  std::string br = fmt::format("[0 {} {} {}]", contents_pos_, contents_pos_ + static_cast<int64_t>(kContentsLen),
                               total - contents_pos_ - static_cast<int64_t>(kContentsLen));
  if (br.size() > kByteRangeLen) return common::Fail("file too large to sign");
  // Padding to the full width keeps every byte behind it in place; a shorter value would make the
  // offsets already written wrong.
  br.resize(kByteRangeLen, ' ');
  spdlog::debug("{}", br);
  size_t at = static_cast<size_t>(byte_range_pos_ - base);
  // Checked before anything is overwritten: the value must still be the empty array with its
  // spaces, and both brackets of /Contents must sit at the ends of its span.
  if (u.compare(at, kByteRangeLen, "[]" + std::string(kByteRangeLen - 2, ' ')) != 0 ||
      u[static_cast<size_t>(contents_pos_ - base)] != '<' ||
      u[static_cast<size_t>(contents_pos_ - base) + kContentsLen - 1] != '>') {
    return common::Fail("placeholders not where the signature dictionary put them");
  }
  u.replace(at, kByteRangeLen, br);
  return {};
}

Result<std::string> PdfSigner::GetContent() {
  if (auto st = Prepare(); !st) {
    spdlog::error("{}", st.error().Message());
    return std::unexpected(st.error());
  }
  const Source& rs = *src_->Read.rs;
  // The ranges were computed from the size found while parsing, so a source that has since grown
  // or shrunk would give content that does not match them.
  if (rs.Size() != src_->Read.FileSize) return common::Fail("the document changed while it was signed");
  std::string out(static_cast<size_t>(src_->Read.FileSize), '\0');
  auto got = rs.ReadAt(out.data(), out.size(), 0);
  if (!got) return std::unexpected(got.error());
  if (*got != out.size()) return common::Fail("the document changed while it was signed");
  size_t c = static_cast<size_t>(contents_pos_ - src_->Read.FileSize);
  out.append(update_, 0, c);
  out.append(update_, c + kContentsLen, std::string::npos);
  return out;
}

int64_t PdfSigner::SourceSize() const { return src_ ? src_->Read.FileSize : 0; }

// The view points into update_, so it is valid only until the next Prepare or the end of this
// object. Before Prepare it is empty.
std::string_view PdfSigner::UpdateBeforeContents() const {
  if (contents_pos_ < 0) return {};
  return std::string_view(update_).substr(0, static_cast<size_t>(contents_pos_ - src_->Read.FileSize));
}

std::string_view PdfSigner::UpdateAfterContents() const {
  if (contents_pos_ < 0) return {};
  return std::string_view(update_).substr(static_cast<size_t>(contents_pos_ - src_->Read.FileSize) + kContentsLen);
}

// Works on a copy of update_, so it can be called again with another signature without a new
// Prepare.
Result<std::string> PdfSigner::SignedUpdate(std::string_view sig_hex) const {
  if (contents_pos_ < 0) return common::Fail("no content prepared");
  if (sig_hex.size() > kContentsLen - 2) {
    return common::Failf("signature of {} bytes does not fit the {}-byte placeholder", sig_hex.size() / 2,
                         (kContentsLen - 2) / 2);
  }
  if (sig_hex.size() % 2 != 0 ||
      !std::all_of(sig_hex.begin(), sig_hex.end(), [](char ch) { return std::isxdigit(static_cast<unsigned char>(ch)); })) {
    return common::Fail("signature is not hexadecimal text");
  }
  std::string upd = update_;
  // The 1 steps over the "<". As many characters are replaced as are inserted, so the length and
  // the /ByteRange stay true: 6000 digits leave 8000 of the 14000 as they were.
  upd.replace(static_cast<size_t>(contents_pos_ - src_->Read.FileSize) + 1, sig_hex.size(), sig_hex);
  return upd;
}

Status PdfSigner::ReplaceSigContents(std::string_view sig_hex, const std::string& out_path) {
  // Comes first so that a refused signature creates no output. Success also proves that a document
  // was parsed, which the uses of src_ below rely on.
  auto signed_update = SignedUpdate(sig_hex);
  if (!signed_update) return std::unexpected(signed_update.error());
  const std::string& upd = *signed_update;

  struct stat sst{};
  mode_t mode = 0644;
  // Keeps only the nine permission bits; the file type and bits such as set-user-ID are masked
  // out.
  if (::stat(path_.c_str(), &sst) == 0) mode = sst.st_mode & 0777;
  auto out = common::AtomicFile::Create(out_path, mode, false);
  if (!out) return std::unexpected(out.error());
  const Source& rs = *src_->Read.rs;
  std::string buf(1 << 20, '\0');
  // Copies in pieces of at most 1 MiB, so memory use does not grow with the document; 2.5 MiB
  // takes two full pieces and one half.
  for (int64_t off = 0; off < src_->Read.FileSize;) {
    size_t n = static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(buf.size()), src_->Read.FileSize - off));
    auto got = rs.ReadAt(buf.data(), n, off);
    if (!got) return std::unexpected(got.error());
    if (*got != n) return common::Fail("the document changed while it was signed");
    if (auto st = out->Write(std::string_view(buf.data(), n)); !st) return st;
    off += static_cast<int64_t>(n);
  }
  if (auto st = out->Write(upd); !st) return st;
  // The early returns above leave before this step, so a failed copy is never committed as the
  // output.
  if (auto st = out->Commit(common::AtomicFile::Flush::kWhenReplacing); !st) return st;
  spdlog::debug("Written: {}", src_->Read.FileSize + static_cast<int64_t>(upd.size()));
  return {};
}

}  // namespace marlune

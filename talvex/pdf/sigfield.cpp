/*
 * Builds the objects that a signature update adds to a PDF. CreateNewXRefTable starts a table with
 * a free-list head and a bare catalog, and CreateNewAcroFormDict then registers the signature's
 * objects in it. New numbers come from the table's Size, so an object is registered before the one
 * that refers to it: transform, signature, picture, nested forms, widget, permissions. The page is
 * put back under its old number, while the AcroForm dictionary is handed to the caller
 * unregistered. A failure part-way leaves the objects registered so far in the table.
 */
#include "talvex/pdf/sigfield.h"

#include <fmt/format.h>

#include <set>

namespace marlune {

XRefTable CreateNewXRefTable(const XRefTable& src) {
  XRefTable t;
  t.HeaderVersion = 7;
  t.PageCount = 0;
  t.Table[0] = NewFreeHeadXRefTableEntry();
  // A source without a root gets 1 0 as its catalog reference.
  IndirectRef root = src.Root.value_or(IndirectRef{1, 0});
  auto cat = NewDict();
  cat->InsertName("Type", "Catalog");
  XRefTableEntry e = NewXRefTableEntryGen0(cat);
  // FindTableEntry compares generations, so the catalog must keep the generation its reference
  // carries.
  e.Generation = root.GenerationNumber;
  t.Table[root.ObjectNumber] = std::move(e);
  // InsertNew fails without a Size and hands it out as the next number. With a root of 12 0, Size
  // becomes 13.
  t.Size = root.ObjectNumber + 1;
  t.Root = root;
  return t;
}

void CopyDict(const Dict& from, Dict& to) {
  for (const auto& [k, v] : from.Entries()) to.Entries()[k] = v;
}

namespace {

ArrayPtr ProcSet() { return NewNameArray({"PDF", "Text", "ImageB", "ImageC", "ImageI"}); }

DictPtr FormDict(DictPtr resources) {
  auto d = NewDict();
  d->InsertName("Type", "XObject");
  d->InsertName("Subtype", "Form");
  d->Insert("BBox", NewNumberArray({0, 0, kFieldSide, kFieldSide}));
  d->Insert("Resources", std::move(resources));
  d->Insert("FormType", Integer{1});
  return d;
}

// The names given here must match the ones the form's content stream draws with Do, such as img1
// or FRM.
DictPtr XObjectResources(std::initializer_list<std::pair<const char*, IndirectRef>> xobjects) {
  auto x = NewDict();
  for (const auto& [name, ref] : xobjects) x->Insert(name, ref);
  auto r = NewDict();
  r->Insert("ProcSet", ProcSet());
  r->Insert("XObject", x);
  return r;
}

// Encoding comes before registration, so a stream that cannot be encoded takes no object number.
Result<IndirectRef> AddForm(XRefTable& t, DictPtr dict, std::string content) {
  auto sd = std::make_shared<StreamDict>();
  sd->dict = std::move(dict);
  sd->Content = std::move(content);
  if (auto st = EncodeStream(*sd); !st) return std::unexpected(st.error());
  return t.IndRefForNewObject(sd);
}

// PDF numbers may be written as integers or reals, so both are accepted; another type gives
// nullopt, which the caller reports.
std::optional<double> Number(const Object& o) {
  if (auto i = std::get_if<Integer>(&o)) return static_cast<double>(i->value);
  if (auto f = std::get_if<Float>(&o)) return f->value;
  return std::nullopt;
}

// Field names (/T) already in use among the fields, resolved through the source table.
std::set<std::string> FieldNames(const Array& fields, XRefTable* src) {
  std::set<std::string> names;
  for (const auto& f : fields.Elements()) {
    Object o = src ? src->Dereference(f) : f;
    auto d = AsDict(o);
    if (!d) continue;
    if (auto b = d->StringEntryBytes("T"); b && *b) names.insert(**b);
  }
  return names;
}

}  // namespace

// Takes its arguments by value but shares what they point to, so the source's field array, page
// and annotations are copied before they are extended. The table must already have a Size.
Result<SignatureObjects> CreateNewAcroFormDict(XRefTable& t, AcroFormArgs a) {
  if (!a.page) return common::Fail("signature page is not a dictionary");
  if (!a.media_box || a.media_box->Len() < 4) return common::Fail("mediaBox: fewer than four numbers");
  // The fourth number is the top edge, from which the downward y of the arguments is converted for
  // /Rect.
  auto top = Number((*a.media_box)[3]);
  if (!top) return common::Fail("mediaBox: the fourth element is not a number");

  auto fields = std::make_shared<Array>();
  int k = 0;
  bool certify = a.certify;
  if (a.existing_fields) {
    a.out("exist origin sig fields\n");
    // The elements are copied into a new array, so appending the widget later does not grow the
    // source's own /Fields.
    fields->Elements() = a.existing_fields->Elements();
    // A certifying signature has to be the document's first, so a /Fields array that is present,
    // even an empty one, turns certification off.
    certify = false;
    // One more than the field count: two fields give Signature3, no /Fields array gives
    // Signature0.
    k = static_cast<int>(a.existing_fields->Len()) + 1;
  }
  // "Signature%d" from k, moved on past names the document already uses (equal names would merge fields).
  std::string field_name = fmt::format("Signature{}", k);
  // With two fields of which one is already called Signature3, k moves on to 4 and the name
  // becomes Signature4.
  if (a.existing_fields) {
    auto used = FieldNames(*a.existing_fields, a.source);
    while (used.contains(field_name)) field_name = fmt::format("Signature{}", ++k);
  }

  auto tp = NewDict();
  tp->InsertName("Type", "TransformParams");
  tp->Insert("P", Integer{2});
  tp->InsertName("V", "1.2");
  auto tp_ref = t.IndRefForNewObject(tp);
  if (!tp_ref) return std::unexpected(tp_ref.error());

  auto sigref = NewDict();
  sigref->InsertName("Type", "SigRef");
  sigref->InsertName("TransformMethod", "DocMDP");
  sigref->InsertName("DigestMethod", "SHA1");
  sigref->Insert("TransformParams", *tp_ref);
  auto sigref_ref = t.IndRefForNewObject(sigref);
  if (!sigref_ref) return std::unexpected(sigref_ref.error());

  auto sig = NewDict();
  sig->InsertName("Type", "Sig");
  sig->InsertName("Filter", "Adobe.PPKLite");
  sig->InsertName("SubFilter", "adbe.pkcs7.detached");
  sig->Insert("Name", StringLiteral{"OperatorSign"});
  sig->Insert("M", StringLiteral{a.date});
  // The width counts the angle brackets, so 14002 leaves 14000 zero digits, room for 7000 bytes of
  // signature. The width is fixed so that the real value can be written over it without moving
  // later bytes.
  sig->Insert("Contents", HexLiteral{std::string(kContentsLen - 2, '0')});
  // Two brackets and 34 spaces make up the 36 characters; a raw string keeps the padding as
  // written.
  sig->Insert("ByteRange", RawString{"[]" + std::string(kByteRangeLen - 2, ' ')});
  if (certify) sig->Insert("Reference", std::make_shared<Array>(std::vector<Object>{*sigref_ref}));
  auto sig_ref = t.IndRefForNewObject(sig);
  if (!sig_ref) return std::unexpected(sig_ref.error());

  if (!a.image) return common::Fail("invalid image");
  // The maker may register a soft mask first, so the image's number need not directly follow the
  // signature dictionary's.
  auto img = a.image(t);
  if (!img) return std::unexpected(img.error());
  auto img_ref = t.IndRefForNewObject(*img);
  if (!img_ref) return std::unexpected(img_ref.error());

  // An image fills the unit square, so the matrix enlarges it to 69 by 69 points, just inside the
  // 69.81 point box of the form.
  auto n2 = AddForm(t, [&] {
    auto d = FormDict(XObjectResources({{"img1", *img_ref}}));
    d->Insert("Matrix", NewIntegerArray({1, 0, 0, 1, 0, 0}));
    return d;
  }(), fmt::format("q {} 0 0 {} 0 0 cm /img1 Do Q\n", kPictureSide, kPictureSide));
  if (!n2) return std::unexpected(n2.error());
  auto n0 = AddForm(t, FormDict(NewDict()), "");
  if (!n0) return std::unexpected(n0.error());
  // Draws the empty n0 first and the picture form n2 over it, both at scale 1. The appearance
  // below wraps this form once more as FRM.
  auto frm = AddForm(t, FormDict(XObjectResources({{"n0", *n0}, {"n2", *n2}})),
                     fmt::format("q {} 0 0 {} 0 0 cm /n0 Do Q q {} 0 0 {} 0 0 cm /n2 Do Q\n", 1, 1, 1, 1));
  if (!frm) return std::unexpected(frm.error());
  auto ap = AddForm(t, FormDict(XObjectResources({{"FRM", *frm}})), fmt::format("q {} 0 0 {} 0 0 cm /FRM Do Q\n", 1, 1));
  if (!ap) return std::unexpected(ap.error());

  auto widget = NewDict();
  widget->InsertName("FT", "Sig");
  widget->InsertName("Type", "Annot");
  widget->InsertName("Subtype", "Widget");
  widget->Insert("F", Integer{132});
  widget->Insert("T", StringLiteral{field_name});
  widget->Insert("V", *sig_ref);
  auto apd = NewDict();
  apd->Insert("N", *ap);
  widget->Insert("AP", apd);
  widget->Insert("P", IndirectRef{a.page_nr, a.page_gen});
  // PDF y grows upwards, so the offset is taken from the top. With top 842, x 100 and y 50 the
  // rectangle is 100, 722.19, 169.81, 792.
  widget->Insert("Rect", NewNumberArray({a.x, *top - a.y - kFieldSide, a.x + kFieldSide, *top - a.y}));
  auto widget_ref = t.IndRefForNewObject(widget);
  if (!widget_ref) return std::unexpected(widget_ref.error());

  SignatureObjects out;
  out.SigDict = *sig_ref;
  out.Widget = *widget_ref;
  if (certify) {
    auto perms = NewDict();
    perms->Insert("DocMDP", *sig_ref);
    auto pr = t.IndRefForNewObject(perms);
    if (!pr) return std::unexpected(pr.error());
    out.Perms = *pr;
  }
  fields->Append(*widget_ref);

  // The page keeps its own annotations and gains the widget, in a new direct array: arrays are shared with
  // the source document, so the old one is never appended to.
  auto page = NewDict();
  CopyDict(*a.page, *page);
  auto annots = std::make_shared<Array>();
  if (auto cur = a.page->Find("Annots")) {
    // /Annots may be a reference, which is resolved through the source table because the update's
    // table does not hold the source's objects. A missing or null value leaves just the widget.
    Object resolved = a.source ? a.source->Dereference(*cur) : *cur;
    if (auto arr = AsArray(resolved)) {
      annots->Elements() = arr->Elements();
    } else if (!IsNull(resolved)) {
      return common::Failf("page /Annots is not an array: {}", String(resolved));
    }
  }
  annots->Append(*widget_ref);
  page->Update("Annots", annots);
  XRefTableEntry pe = NewXRefTableEntryGen0(page);
  pe.Generation = a.page_gen;
  // Keeping the page's number and generation lets existing references to the page, and the
  // widget's /P, reach the new copy.
  t.Table[a.page_nr] = std::move(pe);

  auto acro = NewDict();
  acro->Insert("Fields", fields);
  acro->Insert("DR", XObjectResources({{"FRM", *frm}}));
  acro->Insert("SigFlags", Integer{3});
  acro->InsertName("Version", "1.7");
  out.AcroForm = acro;
  return out;
}

}  // namespace marlune

#pragma once
// The objects of a signature update: the update's own cross-reference table with a fresh catalog, and the
// signature's objects (DocMDP transform, signature reference, signature dictionary with its /Contents and
// /ByteRange placeholders, the picture, the appearance forms, the widget, the permissions), numbered from the
// table's size upwards, plus the signature page registered again with the widget among its annotations.
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "talvex/pdf/filters.h"
#include "talvex/pdf/xref.h"

namespace marlune {

// Width of the /ByteRange value and of the /Contents string with its "<" and ">".
inline constexpr size_t kByteRangeLen = 36;
inline constexpr size_t kContentsLen = 14002;
// Side of the signature field, and of the picture drawn in it, in points.
inline constexpr double kFieldSide = 69.81;
inline constexpr int kPictureSide = 69;

// Makes the picture's image XObject: registers its soft mask (if any) in the table and returns the image,
// not yet registered.
using ImageMaker = std::function<Result<StreamDictPtr>(XRefTable&)>;

struct SignatureObjects {
  DictPtr AcroForm;                   // returned, not registered
  std::optional<IndirectRef> Perms;   // the permissions dictionary, when the signature certifies
  IndirectRef SigDict;                // the signature dictionary (its serialisation holds the placeholders)
  IndirectRef Widget;
};

XRefTable CreateNewXRefTable(const XRefTable& src);
// Sets every entry of `from` in `to`; values are shared, entries already in `to` are replaced.
void CopyDict(const Dict& from, Dict& to);

struct AcroFormArgs {
  bool certify = true;
  int64_t page_nr = 0, page_gen = 0;
  DictPtr page;                 // the page as read; it is copied, never changed
  ArrayPtr media_box;           // four numbers
  ImageMaker image;
  double x = 0, y = 0;          // upper-left corner: x from the left, y down from the media box's top
  ArrayPtr existing_fields;     // the source AcroForm's /Fields, resolved; null when there is none
  std::string date;             // /M, a PDF date text
  XRefTable* source = nullptr;  // resolves the page's /Annots and the existing fields' names
  LineSink out = StdoutLineSink;
};

Result<SignatureObjects> CreateNewAcroFormDict(XRefTable& t, AcroFormArgs args);

}  // namespace marlune

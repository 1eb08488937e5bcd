// The objects of a signature update, against their exact serialisations.
#include <gtest/gtest.h>

#include "talvex/pdf/parser.h"
#include "talvex/pdf/sigfield.h"

namespace marlune {
namespace {

// ParseObject takes the view by reference, so it needs a named variable and not a temporary.
// std::get throws when the text holds anything but a dictionary, which fails the calling test.
DictPtr DictOf(const std::string& text) {
  std::string_view cur(text);
  return std::get<DictPtr>(ParseObject(cur).value());
}

// Registers a soft mask when asked, then returns an image (unregistered), as the picture maker does.
ImageMaker FakeImage(bool with_mask) {
  // The flag is captured by value because the maker runs after FakeImage has returned.
  return [with_mask](XRefTable& t) -> Result<StreamDictPtr> {
    auto img = std::make_shared<StreamDict>();
    img->dict = DictOf("<</Type/XObject/Subtype/Image/Width 2/Height 1/BitsPerComponent 8/ColorSpace/DeviceRGB>>");
    if (with_mask) {
      auto mask = std::make_shared<StreamDict>();
      mask->dict = DictOf("<</Type/XObject/Subtype/Image/ColorSpace/DeviceGray>>");
      // The mask is registered while the image is being made, so it takes the lower number: with a
      // table at 23 the mask becomes 23 and the image 24. Without a mask the image itself gets 23.
      img->dict->Insert("SMask", t.IndRefForNewObject(mask).value());
    }
    return img;
  };
}

struct Made {
  XRefTable t;
  SignatureObjects objs;
  std::vector<std::string> lines;
};

// Builds a table, runs CreateNewAcroFormDict on page 3 and hands back the table, the returned
// objects and the lines printed through out. A null fields array stands for a document without a
// field list, which differs from an empty one.
Made Make(bool certify, bool mask, ArrayPtr fields, ArrayPtr media_box) {
  XRefTable src;
  src.Root = IndirectRef{1, 0};
  Made m{CreateNewXRefTable(src), {}, {}};
  // Size is the next free number, so the objects made here count up from 20 and the tests can name
  // them by number.
  m.t.Size = 20;
  AcroFormArgs a;
  a.certify = certify;
  a.page_nr = 3;
  a.page = DictOf("<</Type/Page/Parent 2 0 R/Annots[7 0 R]>>");
  a.media_box = media_box;
  a.image = FakeImage(mask);
  a.existing_fields = fields;
  a.date = "D:20240305070809+08'00'";
  // The callback refers to the local m, so it may only be called while Make runs.
  a.out = [&m](std::string_view l) { m.lines.emplace_back(l); };
  m.objs = CreateNewAcroFormDict(m.t, a).value();
  return m;
}

// Dereferences the entry without a check, so nr must be in the table. For a stream this gives the
// dictionary alone, which is why the tests compare Raw separately.
std::string Text(XRefTable& t, int64_t nr) { return PDFString(t.Find(nr)->Obj); }

// Keys are written in alphabetical order, whatever order they were inserted in, so each expected
// string lists them that way. The forms nest: 28 draws 27, which draws the empty 26 and then 25,
// which draws image 24 with its mask 23.
TEST(PdfSigField, ObjectsOfACertifyingSignature) {
  auto m = Make(true, true, nullptr, NewNumberArray({0, 0, 595.32, 841.92}));
  const std::string procset = "/ProcSet[/PDF/Text/ImageB/ImageC/ImageI]";
  const std::string bbox = "/BBox[0.00 0.00 69.81 69.81]";
  EXPECT_EQ(Text(m.t, 1), "<</Type/Catalog>>");
  EXPECT_EQ(m.t.Table[0].Generation, 65535);
  EXPECT_EQ(Text(m.t, 20), "<</P 2/Type/TransformParams/V/1.2>>");
  EXPECT_EQ(Text(m.t, 21), "<</DigestMethod/SHA1/TransformMethod/DocMDP/TransformParams 20 0 R/Type/SigRef>>");
  // ByteRange and Contents are blanks of fixed width: 34 spaces after the brackets, and 14000 hex
  // digits, room for a signature of 7000 bytes.
  EXPECT_EQ(Text(m.t, 22), "<</ByteRange []" + std::string(34, ' ') + "/Contents <" + std::string(14000, '0') +
                               ">/Filter/Adobe.PPKLite/M(D:20240305070809+08'00')/Name(OperatorSign)"
                               "/Reference[21 0 R]/SubFilter/adbe.pkcs7.detached/Type/Sig>>");
  EXPECT_EQ(Text(m.t, 24),
            "<</BitsPerComponent 8/ColorSpace/DeviceRGB/Height 1/SMask 23 0 R/Subtype/Image/Type/XObject/Width 2>>");
  EXPECT_EQ(Text(m.t, 25), "<<" + bbox + "/FormType 1/Length 30/Matrix[1 0 0 1 0 0]/Resources<<" + procset +
                               "/XObject<</img1 24 0 R>>>>/Subtype/Form/Type/XObject>>");
  EXPECT_EQ(Text(m.t, 26), "<<" + bbox + "/FormType 1/Length 0/Resources<<>>/Subtype/Form/Type/XObject>>");
  EXPECT_EQ(Text(m.t, 27), "<<" + bbox + "/FormType 1/Length 52/Resources<<" + procset +
                               "/XObject<</n0 26 0 R/n2 25 0 R>>>>/Subtype/Form/Type/XObject>>");
  EXPECT_EQ(Text(m.t, 28), "<<" + bbox + "/FormType 1/Length 27/Resources<<" + procset +
                               "/XObject<</FRM 27 0 R>>>>/Subtype/Form/Type/XObject>>");
  // The widget sits in the top left corner of the page: 841.92 - 69.81 = 772.11 is its lower edge.
  EXPECT_EQ(Text(m.t, 29), "<</AP<</N 28 0 R>>/F 132/FT/Sig/P 3 0 R/Rect[0.00 772.11 69.81 841.92]/Subtype/Widget"
                           "/T(Signature0)/Type/Annot/V 22 0 R>>");
  EXPECT_EQ(Text(m.t, 30), "<</DocMDP 22 0 R>>");
  EXPECT_EQ(m.objs.AcroForm->PDFString(), "<</DR<<" + procset +
                                              "/XObject<</FRM 27 0 R>>>>/Fields[29 0 R]/SigFlags 3/Version/1.7>>");
  EXPECT_EQ(m.objs.Perms, (IndirectRef{30, 0}));
  // Eleven objects were added, 20 to 30, so the next free number is 31.
  EXPECT_EQ(m.t.Size, 31);
  // The page keeps its annotation and gains the widget.
  EXPECT_EQ(Text(m.t, 3), "<</Annots[7 0 R 29 0 R]/Parent 2 0 R/Type/Page>>");
  // The form contents are written as they are.
  EXPECT_EQ(*AsStream(m.t.Find(25)->Obj)->Raw, "q 69 0 0 69 0 0 cm /img1 Do Q\n");
  EXPECT_EQ(*AsStream(m.t.Find(27)->Obj)->Raw, "q 1 0 0 1 0 0 cm /n0 Do Q q 1 0 0 1 0 0 cm /n2 Do Q\n");
  EXPECT_EQ(*AsStream(m.t.Find(28)->Obj)->Raw, "q 1 0 0 1 0 0 cm /FRM Do Q\n");
  // Without a field list there is nothing to report, so out is not called.
  EXPECT_TRUE(m.lines.empty());
}

// Make asks for certification here too, but a field list, even an empty one, turns it off: no
// Perms and no Reference. The new name counts on from the list, so two fields give Signature3 and
// none gives Signature1, while a null list gives Signature0.
TEST(PdfSigField, ExistingFieldsAndPlacement) {
  struct Row {
    const char* what;
    ArrayPtr fields;
    ArrayPtr box;
    bool mask;
    std::string name, rect;
    int64_t widget;
  } rows[] = {
      {"two fields", NewIntegerArray({5, 6}), NewNumberArray({0, 0, 595.32, 841.92}), false, "(Signature3)",
       "[0.00 772.11 69.81 841.92]", 28},
      {"empty field list", std::make_shared<Array>(), NewIntegerArray({0, 0, 612, 792}), false, "(Signature1)",
       "[0.00 722.19 69.81 792.00]", 28},
  };
  for (const auto& r : rows) {
    auto m = Make(true, r.mask, r.fields, r.box);
    EXPECT_EQ(m.lines, std::vector<std::string>{"exist origin sig fields\n"}) << r.what;
    // One less than the 29 of the certifying test, since no mask takes a number. Dropping the
    // certification does not shift the widget.
    EXPECT_EQ(m.objs.Widget, (IndirectRef{r.widget, 0})) << r.what;
    auto w = AsDict(m.t.Find(r.widget)->Obj);
    EXPECT_EQ(PDFString(*w->Find("T")), r.name) << r.what;
    EXPECT_EQ(PDFString(*w->Find("Rect")), r.rect) << r.what;
    EXPECT_FALSE(m.objs.Perms.has_value()) << r.what;
    EXPECT_EQ(Text(m.t, 22).find("/Reference"), std::string::npos) << r.what;
    // r.fields is read after the call, so this also fails if the new field was appended to the
    // caller's own array.
    EXPECT_EQ(m.objs.AcroForm->ArrayEntry("Fields")->Len(), r.fields->Len() + 1) << r.what;
  }
  // Without a mask the image takes N+3.
  auto m = Make(true, false, nullptr, NewNumberArray({0, 0, 595.32, 841.92}));
  EXPECT_NE(Text(m.t, 24).find("/XObject<</img1 23 0 R>>"), std::string::npos) << Text(m.t, 24);
}

// Each refusal is reached by changing one argument of the same set, so the image maker is already
// valid while the media box is being refused.
TEST(PdfSigField, Refusals) {
  XRefTable t;
  t.Size = 20;
  AcroFormArgs a;
  a.page = DictOf("<</Type/Page>>");
  a.image = FakeImage(false);
  a.media_box = NewIntegerArray({0, 0, 612});
  EXPECT_EQ(CreateNewAcroFormDict(t, a).error().Message(), "mediaBox: fewer than four numbers");
  a.media_box = std::make_shared<Array>(std::vector<Object>{Integer{0}, Integer{0}, Integer{1}, Name{"x"}});
  EXPECT_EQ(CreateNewAcroFormDict(t, a).error().Message(), "mediaBox: the fourth element is not a number");
  a.media_box = NewIntegerArray({0, 0, 612, 792});
  // The maker's error has to come through unchanged, with no prefix.
  a.image = [](XRefTable&) -> Result<StreamDictPtr> { return common::Fail("invalid image type"); };
  EXPECT_EQ(CreateNewAcroFormDict(t, a).error().Message(), "invalid image type");
}

}  // namespace
}  // namespace marlune

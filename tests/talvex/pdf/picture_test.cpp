// Appearance pictures: decoding by kind and colour model, soft masks, refusals of hostile pictures.
#include <gtest/gtest.h>
#include <zlib.h>

#include <filesystem>

#include "talvex/pdf/picture.h"
#include "tests/support/picture_fixtures.h"
#include "tests/support/tempdir.h"

namespace marlune {
namespace {

using namespace std::string_literals;

using testsupport::Fill;
using testsupport::MakeJpeg;
using testsupport::MakePng;
using testsupport::MakeTiff;
using testsupport::PngSpec;
using testsupport::TiffSpec;

// Runs small pictures built in memory through NewImgStreamDict, PictureFromFile and
// DefaultPicture, and checks the image dictionary, the stored samples, the soft mask and the
// printed lines. Make converts one picture against a fresh table and copies the outcome into a
// Made, which is compared with a row from Cases; rows from Refusals must fail with a given text
// instead. Printed lines arrive through a callback that appends them to one string, so a row can
// also check the reported colour model. Compressed samples are unpacked here into a 1 MiB buffer,
// and data that inflates to more fails the Z_OK check.
std::string Inflate(const std::string& in) {
  std::string out(1 << 20, '\0');
  uLongf n = out.size();
  EXPECT_EQ(uncompress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                       static_cast<uLong>(in.size())),
            Z_OK);
  out.resize(n);
  return out;
}

// An almost empty table: just the head of the free list as object 0. With Size 20 the next object
// number handed out is 20, which is the number KindsAndColourModels expects for a mask.
XRefTable Table() {
  XRefTable t;
  t.Table[0] = NewFreeHeadXRefTableEntry();
  t.Size = 20;
  return t;
}

// Holds copies, because the table that owns the mask object is local to Make and gone by the time
// a test looks at the result.
struct Made {
  std::string image;  // PDFString of the image dictionary
  std::string samples;
  std::string mask;    // empty: no mask
  int64_t mask_nr = 0;
  std::string lines;
  int64_t length = 0;
};

// Hands a refusal on to the caller as an error. A picture that converts is taken apart here, so
// the tests need not know how its stream is encoded.
Result<Made> Make(const std::string& bytes) {
  XRefTable t = Table();
  std::string lines;
  auto sd = NewImgStreamDict(t, bytes, [&](std::string_view l) { lines += l; });
  if (!sd) return std::unexpected(sd.error());
  Made m;
  m.image = (*sd)->dict->PDFString();
  m.lines = lines;
  // The fallback -1 can't equal a byte count, so a dictionary without Length fails the comparison
  // for JPEG rows.
  m.length = (*sd)->dict->IntEntry("Length").value_or(-1);
  // A JPEG stays in its own encoding under DCTDecode, so inflating it would fail; its raw bytes
  // are taken as they are.
  m.samples = (*sd)->dict->NameEntry("Filter") == "FlateDecode" ? Inflate(*(*sd)->Raw) : *(*sd)->Raw;
  // The mask is a separate stream object that the image names by reference, so it has to be looked
  // up in the table.
  if (auto r = (*sd)->dict->IndirectRefEntry("SMask")) {
    m.mask_nr = r->ObjectNumber;
    auto* e = t.Find(r->ObjectNumber);
    EXPECT_NE(e, nullptr);
    // EXPECT_NE records a failure but carries on, so the pointer still needs its own check before
    // use.
    if (e) m.mask = Inflate(*AsStream(e->Obj)->Raw);
  }
  return m;
}

// One picture and what must come of it. An empty model marks a JPEG row and switches
// KindsAndColourModels to comparing the stored data with the input bytes.
struct Case {
  const char* what;
  std::string bytes;
  std::string colour_space;
  std::string samples;  // expected stored samples; empty: the picture's bytes (JPEG)
  std::string mask;     // expected mask samples; empty: no mask
  std::string model;    // the printed model line; empty: nothing printed (JPEG)
};

std::vector<Case> Cases() {
  // Six RGB pixels of three bytes, for a 3 x 2 picture. The s suffix on these literals keeps zero
  // bytes that a plain C string would end at, as in the alpha and CMYK data below.
  std::string rgb = "\x10\x20\x30\x40\x50\x60\x70\x80\x90\xA0\xB0\xC0\xD0\xE0\xF0\x01\x02\x03"s;
  // The same six colours with alpha added. The clear last pixel keeps its colour 01 02 03, so
  // storing it as black would make the comparison with rgb fail.
  std::string rgba_last_clear = "\x10\x20\x30\xFF\x40\x50\x60\xFF\x70\x80\x90\xFF\xA0\xB0\xC0\xFF\xD0\xE0\xF0\xFF\x01\x02\x03\x00"s;
  std::string rgba_opaque = Fill(3, 2, {9, 8, 7, 255});
  std::string cmyk = "\x00\x40\x80\xC0\xFF\x10\x20\x30"s;
  std::vector<Case> c;
  c.push_back({"opaque RGB PNG", MakePng({.w = 3, .h = 2, .color_type = 2, .pixels = rgb}), "DeviceRGB", rgb, "", "RGBA"});
  c.push_back({"RGBA PNG, last pixel clear", MakePng({.w = 3, .h = 2, .color_type = 6, .pixels = rgba_last_clear}),
               "DeviceRGB", rgb, std::string(5, '\xFF') + std::string(1, '\0'), "NRGBA"});
  // When no pixel is transparent the alpha channel is dropped and no mask object is made, though
  // the model is still reported as NRGBA.
  c.push_back({"RGBA PNG, all opaque", MakePng({.w = 3, .h = 2, .color_type = 6, .pixels = rgba_opaque}), "DeviceRGB",
               Fill(3, 2, {9, 8, 7}), "", "NRGBA"});
  // tRNS names one transparent colour as three 16-bit values, here 70 80 90. That is the third
  // pixel, so the third mask sample is 00 and the other five are FF.
  c.push_back({"RGB PNG with tRNS", MakePng({.w = 3, .h = 2, .color_type = 2, .pixels = rgb, .trns = "\0\x70\0\x80\0\x90"s}),
               "DeviceRGB", rgb, "\xFF\xFF\x00\xFF\xFF\xFF"s, "NRGBA"});
  c.push_back({"grey PNG", MakePng({.w = 2, .h = 2, .color_type = 0, .pixels = "\x00\x55\xAA\xFF"s}), "DeviceGray",
               "\x00\x55\xAA\xFF"s, "", "Gray"});
  // A0 is 1010 0000 in binary; the three leading bits 1, 0, 1 are the pixels and widen to FF, 00,
  // FF.
  c.push_back({"1-bit grey PNG", MakePng({.w = 3, .h = 1, .color_type = 0, .bit_depth = 1, .pixels = "\xA0"s}),
               "DeviceGray", "\xFF\x00\xFF"s, "", "Gray"});
  // Grey with alpha is stored as RGB: 40 becomes 40 40 40 and 80 becomes 80 80 80, while the
  // alphas FF and 10 go to the mask.
  c.push_back({"grey and alpha PNG", MakePng({.w = 2, .h = 1, .color_type = 4, .pixels = "\x40\xFF\x80\x10"s}),
               "DeviceRGB", "\x40\x40\x40\x80\x80\x80"s, "\xFF\x10"s, "NRGBA"});
  std::string jpeg = MakeJpeg(16, 8, 3, Fill(16, 8, {200, 30, 30}));
  c.push_back({"RGB JPEG", jpeg, "DeviceRGB", "", "", ""});
  c.push_back({"grey JPEG", MakeJpeg(8, 8, 1, Fill(8, 8, {77})), "DeviceGray", "", "", ""});
  c.push_back({"CMYK JPEG", MakeJpeg(8, 8, 4, Fill(8, 8, {0, 200, 200, 0})), "DeviceCMYK", "", "", ""});
  c.push_back({"little-endian RGB TIFF", MakeTiff({.w = 3, .h = 2, .pixels = rgb}), "DeviceRGB", rgb, "", "RGBA"});
  c.push_back({"big-endian RGB TIFF", MakeTiff({.w = 3, .h = 2, .big_endian = true, .pixels = rgb}), "DeviceRGB", rgb,
               "", "RGBA"});
  // With white as zero the samples are inverted on the way in: 00 becomes FF, and F0 becomes FF -
  // F0 = 0F.
  c.push_back({"grey TIFF, white is zero", MakeTiff({.w = 2, .h = 1, .spp = 1, .photometric = 0, .pixels = "\x00\xF0"s}),
               "DeviceGray", "\xFF\x0F"s, "", "Gray"});
  c.push_back({"CMYK TIFF", MakeTiff({.w = 2, .h = 1, .spp = 4, .photometric = 5, .pixels = cmyk}), "DeviceCMYK", cmyk,
               "", "CMYK"});
  // Unassociated alpha means the colours were not multiplied by it, so they are stored unchanged,
  // even under the clear pixel.
  c.push_back({"RGBA TIFF, unassociated alpha",
               MakeTiff({.w = 3, .h = 2, .spp = 4, .extra = 2, .pixels = rgba_last_clear}), "DeviceRGB", rgb,
               std::string(5, '\xFF') + std::string(1, '\0'), "NRGBA"});
  // Premultiplied: (0x40 0x20 0x10) at alpha 0x80 is (0x80 0x40 0x20) undivided; a clear pixel is black.
  c.push_back({"RGBA TIFF, associated alpha",
               MakeTiff({.w = 2, .h = 1, .spp = 4, .extra = 1, .pixels = "\x40\x20\x10\x80\x00\x00\x00\x00"s}),
               "DeviceRGB", "\x80\x40\x20\x00\x00\x00"s, "\x80\x00"s, "NRGBA"});
  return c;
}

TEST(PdfPicture, KindsAndColourModels) {
  for (const auto& c : Cases()) {
    SCOPED_TRACE(c.what);
    auto m = Make(c.bytes);
    // The checks below dereference m, so a refused picture has to end the test here.
    ASSERT_TRUE(m.has_value()) << m.error().Message();
    // The closing slash belongs to the next key. It makes the match cover the whole colour space
    // name and not just the start of a longer one.
    EXPECT_NE(m->image.find("/ColorSpace/" + c.colour_space + "/"), std::string::npos) << m->image;
    EXPECT_NE(m->image.find("/BitsPerComponent 8"), std::string::npos) << m->image;
    if (c.model.empty()) {  // JPEG: embedded byte for byte, nothing printed
      EXPECT_EQ(m->samples, c.bytes);
      EXPECT_EQ(m->length, static_cast<int64_t>(c.bytes.size()));
      EXPECT_NE(m->image.find("/Filter/DCTDecode"), std::string::npos);
      EXPECT_EQ(m->lines, "");
    } else {
      EXPECT_EQ(m->samples, c.samples);
      EXPECT_NE(m->image.find("/Filter/FlateDecode"), std::string::npos);
      // The model is printed twice, once after a label and once on a line of its own. Further
      // lines may follow, so just the start is compared.
      EXPECT_TRUE(m->lines.starts_with("colormodel: " + c.model + "\n" + c.model + "\n")) << m->lines;
    }
    EXPECT_EQ(m->mask, c.mask);
    if (!c.mask.empty()) {
      EXPECT_EQ(m->mask_nr, 20);  // the mask takes the number before the image
      EXPECT_NE(m->image.find("/SMask 20 0 R"), std::string::npos) << m->image;
    } else {
      EXPECT_EQ(m->image.find("/SMask"), std::string::npos) << m->image;
    }
  }
}

// A picture that must be turned down, with the text to expect. An ending of "..." is for messages
// whose tail comes from the decoder's own wording.
struct Refusal {
  const char* what;
  std::string bytes;
  std::string error;  // the whole message, or its start when it ends in "..."
  std::string model;  // the printed model line, for colour models we do not store
};

std::vector<Refusal> Refusals() {
  std::string big_png = MakePng({.w = 5000, .h = 5000, .color_type = 0});
  std::string good_png = MakePng({.w = 64, .h = 64, .color_type = 2, .pixels = Fill(64, 64, {1, 2, 3})});
  std::string jpeg = MakeJpeg(64, 64, 3, Fill(64, 64, {200, 30, 30}));
  std::string tiff = MakeTiff({.w = 3, .h = 2, .pixels = Fill(3, 2, {1, 2, 3})});
  std::string huge_jpeg = jpeg;
  // The SOF0 frame's height and width (after its length and precision) claim 30000 x 30000.
  size_t sof = huge_jpeg.find("\xFF\xC0"s);
  // The marker takes two bytes, the length two and the precision one, so height and width start at
  // offset 5. Hex 7530 is 30000, written once for each.
  huge_jpeg.replace(sof + 5, 4, "\x75\x30\x75\x30"s);
  std::vector<Refusal> r;
  r.push_back({"three bytes", "\x89PN"s, "invalid image", ""});
  r.push_back({"no bytes", "", "invalid image", ""});
  r.push_back({"GIF", "GIF89a\x01\x00\x01\x00"s, "invalid image type", ""});
  // Colour models that can't be stored are still printed before the refusal, so these rows check
  // the printed line as well as the error.
  r.push_back({"palette PNG", MakePng({.w = 1, .h = 1, .color_type = 3, .pixels = std::string(1, '\0'), .plte = "\xFF\0\0"s}),
               "unsupported color space", "unknown color model"});
  r.push_back({"16-bit RGB PNG", MakePng({.w = 1, .h = 1, .color_type = 2, .bit_depth = 16, .pixels = std::string(6, '\x10')}),
               "unsupported color space", "RGBA64"});
  r.push_back({"16-bit grey PNG", MakePng({.w = 1, .h = 1, .color_type = 0, .bit_depth = 16, .pixels = "\x10\x10"s}),
               "unsupported color space", "Gray16"});
  // The closing IEND chunk is 12 bytes long, so taking 20 off the end reaches into the chunk
  // before it.
  r.push_back({"PNG cut in its data", good_png.substr(0, good_png.size() - 20), "png: ...", ""});
  // Twenty bytes cover the signature (8), the length and type of the header chunk (8) and the
  // width (4), and stop before the height.
  r.push_back({"PNG cut in its header", good_png.substr(0, 20), "png: truncated data", ""});
  // 5000 x 5000 is 25000000 pixels. Both sides are below the side limit of 16384, so it is the
  // pixel count that refuses this one.
  r.push_back({"PNG of 25 megapixels", big_png, "png: picture too large: 5000 x 5000 pixels (at most 16777216 pixels)", ""});
  // The reverse case: 20000 pixels in total is well below the pixel limit, so the width alone has
  // to cause the refusal.
  r.push_back({"PNG wider than the side cap", MakePng({.w = 20000, .h = 1, .color_type = 0}), "png: ...", ""});
  r.push_back({"JPEG cut short", jpeg.substr(0, jpeg.size() / 2), "jpeg: Premature end of JPEG file", ""});
  r.push_back({"JPEG claiming 30000 x 30000", huge_jpeg, "jpeg: picture too large: 30000 x 30000 pixels (each side at most 16384)", ""});
  // The header promises 200 rows, 1800 bytes of RGB, but the pixels given are two rows, 18 bytes.
  r.push_back({"TIFF cut in its pixels", MakeTiff({.w = 3, .h = 200, .pixels = Fill(3, 2, {1, 2, 3})}), "tiff: ...", ""});
  r.push_back({"TIFF with its directory cut", tiff.substr(0, tiff.size() - 30), "tiff: ...", ""});
  r.push_back({"TIFF of 25 megapixels", MakeTiff({.w = 5000, .h = 5000, .spp = 1, .photometric = 1}),
               "tiff: picture too large: 5000 x 5000 pixels (at most 16777216 pixels)", ""});
  r.push_back({"16-bit TIFF", MakeTiff({.w = 1, .h = 1, .spp = 1, .bps = 16, .photometric = 1, .pixels = "\0\0"s}),
               "unsupported color space", "Gray16"});
  return r;
}

TEST(PdfPicture, HostileAndUnsupportedPicturesAreRefused) {
  for (const auto& c : Refusals()) {
    SCOPED_TRACE(c.what);
    XRefTable t = Table();
    std::string lines;
    auto sd = NewImgStreamDict(t, c.bytes, [&](std::string_view l) { lines += l; });
    ASSERT_FALSE(sd.has_value());
    std::string msg = sd.error().Message();
    if (c.error.ends_with("...")) {
      // Drops the three dots, so what remains is the fixed start of the message.
      std::string head = c.error.substr(0, c.error.size() - 3);
      EXPECT_EQ(msg.substr(0, head.size()), head) << msg;
      EXPECT_GT(msg.size(), head.size()) << "the decoder's own text follows";
    } else {
      EXPECT_EQ(msg, c.error);
    }
    if (!c.model.empty()) {
      // The leading newline makes this match the line holding the model alone, not the labelled
      // line before it.
      EXPECT_NE(lines.find("\n" + c.model + "\n"), std::string::npos) << lines;
    }
  }
}

// Errors from a file carry its path, so each expected text has a {} where the path of the
// temporary file is filled in.
TEST(PdfPicture, PictureFromFileRefusesEarlyAndNamesTheFile) {
  testsupport::TempDir dir;
  struct Row {
    std::string name, bytes, error;
  } rows[] = {
      {"empty.png", "", "appearance picture {}: invalid image"},
      {"palette.png", MakePng({.w = 1, .h = 1, .color_type = 3, .pixels = std::string(1, '\0'), .plte = "\xFF\0\0"s}),
       "appearance picture {} (unknown color model): unsupported color space"},
      {"note.txt", "hello world", "appearance picture {}: invalid image type"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto p = dir / r.name;
    testsupport::WriteBytes(p, r.bytes);
    auto m = PictureFromFile(p, [](std::string_view) {});
    ASSERT_FALSE(m.has_value());
    // The pattern is a run-time string, which fmt accepts only when wrapped in fmt::runtime, since
    // it otherwise checks patterns during compilation.
    EXPECT_EQ(m.error().Message(), fmt::format(fmt::runtime(r.error), p.string()));
  }
  auto missing = PictureFromFile(dir / "missing.png");
  ASSERT_FALSE(missing.has_value());
  EXPECT_NE(missing.error().Message().find("missing.png"), std::string::npos);

  auto big = dir / "big.png";
  // One byte more than kMaxPictureFileSize, the smallest file that is over the limit.
  testsupport::WriteBytes(big, std::string(kMaxPictureFileSize + 1, '\x89'));
  EXPECT_FALSE(PictureFromFile(big).has_value());
}

TEST(PdfPicture, DefaultPictureIsATransparentSeal) {
  XRefTable t = Table();
  std::string lines;
  // DefaultPicture returns a function; the picture is made and entered into the table when that
  // function is called with t.
  auto sd = DefaultPicture([&](std::string_view l) { lines += l; })(t);
  ASSERT_TRUE(sd.has_value()) << sd.error().Message();
  auto& d = *(*sd)->dict;
  EXPECT_EQ(d.IntEntry("Width"), 138);
  EXPECT_EQ(d.IntEntry("Height"), 138);
  ASSERT_TRUE(d.IndirectRefEntry("SMask").has_value());
  // The mask has one byte per pixel, row after row, so column x of row y is at y * 138 + x. The
  // second probe below, 69 * 138 + 5, is column 5 of the middle row.
  auto mask = Inflate(*AsStream(t.Find(d.IndirectRefEntry("SMask")->ObjectNumber)->Obj)->Raw);
  ASSERT_EQ(mask.size(), 138u * 138u);
  EXPECT_EQ(mask[0], '\0');               // the corner is clear
  EXPECT_EQ(mask[69 * 138 + 5], '\xFF');  // the ring's left side is solid
  EXPECT_EQ(lines.substr(0, 25), "colormodel: NRGBA\nNRGBA\nx");
}

}  // namespace
}  // namespace marlune

// talvex sign of PDF documents end to end against mirelle-stub. Every output is checked by independent tools:
// qpdf --check, pdfsig, openssl cms over the byte ranges against the stub's root, pdftotext against the
// source, pdfimages and pdftoppm for the picture.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <regex>
#include <thread>

#include "common/asn1/asn1.h"
#include "common/process.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/picture_fixtures.h"
#include "tests/support/stub_process.h"
#include "tests/support/tempdir.h"
#include "tests/talvex/command/stub_sign_test.h"
#include "tests/talvex/command/talvex_run.h"

using talvextest::kBegin;
using talvextest::kDone;
using talvextest::kSendDigest;
using talvextest::RunTalvex;
using talvextest::Tagged;
using testsupport::PdfBuilder;
using testsupport::ReadBytes;
using testsupport::WriteBytes;
namespace fs = std::filesystem;

namespace {

// Folds a run that could not be made into an ordinary result with exit code -1 and the error's
// message as its last value. Callers can therefore check the exit code or search the output
// without handling a second kind of failure. A tool gets two minutes.
common::ProcessResult Exec(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv, {.timeout = std::chrono::minutes(2)});
  if (!r) return common::ProcessResult{-1, 0, "", r.error().Message()};
  return *r;
}

// The search resumes one character past the start of each hit, so overlapping hits count
// separately: "aa" is found twice in "aaa". The markers counted here cannot overlap themselves, so
// for them the result is the plain number of occurrences.
size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) ++n;
  return n;
}

// The mask keeps the permission bits with set-user-ID, set-group-ID and sticky, and drops the file
// type. A failed stat gives -1, which equals no real mode, so a missing output fails the
// comparison.
int Mode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
}

// A one-page document (two pages with `two_pages`) whose text pdftotext reads back. The catalog, the page
// tree node and the pages take extra entries.
PdfBuilder Document(const std::string& catalog = "", const std::string& pages = "",
                    const std::string& page = "/MediaBox[0 0 612 792]", bool two_pages = false) {
  // The references are written by hand and rely on objects being numbered from 1 in the order they
  // are added: catalog 1, page tree 2, page 3, its text 4, font 5, then 6 and 7 for a second page.
  // A caller that adds objects to a one-page document therefore starts at 6. Adding an object in
  // the middle would shift every later reference.
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R" + catalog + ">>");
  b.Add(std::string("<</Type/Pages/Kids[3 0 R") + (two_pages ? " 6 0 R" : "") + "]/Count " + (two_pages ? "2" : "1") +
        pages + ">>");
  b.Add("<</Type/Page/Parent 2 0 R/Contents 4 0 R/Resources<</Font<</F1 5 0 R>>>>" + page + ">>");
  b.AddStream("", "BT /F1 12 Tf 72 700 Td (Hello from the first page) Tj ET");
  b.Add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
  if (two_pages) {
    b.Add("<</Type/Page/Parent 2 0 R/Contents 7 0 R/Resources<</Font<</F1 5 0 R>>>>" + page + ">>");
    b.AddStream("", "BT /F1 12 Tf 72 600 Td (And the second page) Tj ET");
  }
  b.PadTo(800);
  return b;
}

// Where the picture goes. The page counts from zero, x runs from the page's left edge and y
// downwards from its top edge, in points; PDF rectangles count upwards from the bottom, so the
// expected /Rect values are turned over.
struct Placement {
  int page = 0;
  double x = 0, y = 0;
  std::string picture = {};  // file name in the test folder; empty: the built-in picture
};

// The two files as read and the numbers of the byte range, filled by CheckSigned. The offset
// `contents` is that of the "<" opening the hex signature, `after` is the first byte past its ">",
// and `tail` is a length, not an offset.
struct Signed {
  std::string src, out;
  int64_t contents = 0, after = 0, tail = 0;  // /ByteRange [0 contents after tail]
};

class PdfSignTest : public talvextest::StubSignTest {
 protected:
  static void SetUpTestSuite() {
    for (const char* tool : {"qpdf", "pdfsig", "pdftotext", "pdfimages", "pdftoppm", "openssl"})
      ASSERT_FALSE(common::FindInPath(tool).empty()) << tool << " is needed (scripts/setup)";
  }

  // Checks a signed output against its source with the independent tools; fills the byte range.
  void CheckSigned(const fs::path& in, const fs::path& out, Signed& s) {
    s.src = ReadBytes(in);
    s.out = ReadBytes(out);
    // Fatal because the update is cut out at the source's length below, and substr throws when
    // that position lies beyond the end of a shorter output.
    ASSERT_GT(s.out.size(), s.src.size());
    // The source byte for byte, then one update that points back at the source's last section.
    EXPECT_EQ(s.out.compare(0, s.src.size(), s.src), 0);
    const std::string update = s.out.substr(s.src.size());
    EXPECT_EQ(Count(update, "startxref"), 1u);
    EXPECT_EQ(Count(update, "%%EOF"), 1u);
    EXPECT_TRUE(update.ends_with("%%EOF\r\n"));
    EXPECT_NE(update.find("/Prev " + std::to_string(testsupport::LastStartXRef(s.src))), std::string::npos);

    auto check = Exec({"qpdf", "--check", out.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;

    std::smatch m;
    // Searched in the update alone, so a byte range already in the source could not be taken for
    // the new one. The first number is fixed at 0: the signed bytes must start at the beginning of
    // the file.
    static const std::regex kRange(R"(/ByteRange \[0 (\d+) (\d+) (\d+)\] *)");
    ASSERT_TRUE(std::regex_search(update, m, kRange)) << "no byte range";
    s.contents = std::stoll(m[1]);
    s.after = std::stoll(m[2]);
    s.tail = std::stoll(m[3]);
    // The gap between the ranges is the placeholder: 7000 bytes as 14000 hex digits, plus the two
    // angle brackets. With the next check, which takes the second range to the end of the file,
    // this leaves nothing but the signature itself unsigned.
    EXPECT_EQ(s.after, s.contents + 14002);
    EXPECT_EQ(s.after + s.tail, static_cast<int64_t>(s.out.size()));

    auto ps = Exec({"pdfsig", "-nocert", "-no-ocsp", out.string()});
    EXPECT_NE(ps.out.find("Signature Validation: Signature is Valid."), std::string::npos) << ps.out << ps.err;
    EXPECT_NE(ps.out.find("Total document signed"), std::string::npos) << ps.out;
    EXPECT_NE(ps.out.find("Signature Type: adbe.pkcs7.detached"), std::string::npos) << ps.out;
    // The tool prints each range as start and end, while /ByteRange stores start and length. The
    // second end is thus the file size, `after` plus `tail`, and not `tail`.
    EXPECT_NE(ps.out.find(fmt::format("Signed Ranges: [0 - {}], [{} - {}]", s.contents, s.after, s.out.size())),
              std::string::npos)
        << ps.out;

    // The CMS on its own: the DER cut at its encoded length out of the zero-padded hex, over the two ranges.
    const std::string hex = s.out.substr(static_cast<size_t>(s.contents) + 1, 14000);
    std::string der;
    // Two digits make one byte, so `der` starts out at 7000 bytes with the zero filling still
    // behind the signature. The parser then reports in `used` how many bytes the outermost element
    // really takes, and the resize drops the rest.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) der.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    size_t used = 0;
    auto top = common::asn1::ParseElement(common::asn1::View(der), &used);
    ASSERT_TRUE(top.has_value()) << top.error().Message();
    der.resize(used);
    WriteBytes(dir_ / "sig.der", der);
    WriteBytes(dir_ / "ranges.bin",
               s.out.substr(0, static_cast<size_t>(s.contents)) + s.out.substr(static_cast<size_t>(s.after)));
    // -binary keeps openssl from converting line ends in the content, which would change the
    // digest. -purpose any lifts the default demand for an e-mail signing certificate, while the
    // chain must still lead to the stub's root. The verified content goes to /dev/null, as it
    // would otherwise be printed.
    auto cms = Exec({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (dir_ / "sig.der").string(),
                     "-content", (dir_ / "ranges.bin").string(), "-CAfile", (dir_ / "state" / "root.pem").string(),
                     "-purpose", "any", "-out", "/dev/null"});
    EXPECT_EQ(cms.exit_code, 0) << cms.err;

    auto text_in = Exec({"pdftotext", in.string(), "-"});
    auto text_out = Exec({"pdftotext", out.string(), "-"});
    EXPECT_EQ(text_out.exit_code, 0) << text_out.err;
    EXPECT_EQ(text_out.out, text_in.out);
  }

  // The picture is listed on its page by pdfimages and drawn where asked: inside the 69-point square at the
  // field's lower left the page shows its colour, beside it the page is blank.
  void CheckPicture(const fs::path& out, const Placement& at) {
    // Placement counts pages from 0, pdfimages and pdftoppm from 1.
    const std::string page = std::to_string(at.page + 1);
    auto list = Exec({"pdfimages", "-list", "-f", page, "-l", page, out.string()});
    ASSERT_EQ(list.exit_code, 0) << list.err;
    const auto rows = talvextest::Lines(list.out);
    // The page number is the first column, padded with spaces, and the space added after it keeps
    // page 1 from matching a row of page 10. Looking for " image " first also passes over blank
    // lines, on which the substr would throw.
    const bool listed = std::any_of(rows.begin(), rows.end(), [&](const std::string& l) {
      return l.find(" image ") != std::string::npos && l.substr(l.find_first_not_of(' ')).starts_with(page + " ");
    });
    EXPECT_TRUE(listed) << list.out;

    const fs::path prefix = dir_ / "page";
    // With -singlefile the tool adds no page number to the name, so the result is the prefix plus
    // ".ppm" whichever page is drawn.
    auto ppm = Exec({"pdftoppm", "-r", "72", "-f", page, "-l", page, "-singlefile", out.string(), prefix.string()});
    ASSERT_EQ(ppm.exit_code, 0) << ppm.err;
    const std::string img = ReadBytes(prefix.string() + ".ppm");
    int w = 0, h = 0, maxv = 0, used = 0;
    // The header holds width, height and the largest sample value. %n stores how many characters
    // were read but does not count as a conversion, hence 3 and not 4.
    ASSERT_EQ(std::sscanf(img.c_str(), "P6 %d %d %d%n", &w, &h, &maxv, &used), 3);
    // A single whitespace byte separates the header from the samples. The exact size check that
    // follows, three bytes a pixel, is what lets `px` index the string without a bounds check of
    // its own for points on the page.
    const size_t data = static_cast<size_t>(used) + 1;
    ASSERT_EQ(img.size(), data + static_cast<size_t>(w) * h * 3);
    auto px = [&](int x, int y) {
      const size_t i = data + (static_cast<size_t>(y) * w + x) * 3;
      return std::array<int, 3>{static_cast<unsigned char>(img[i]), static_cast<unsigned char>(img[i + 1]),
                                static_cast<unsigned char>(img[i + 2])};
    };
    // Each channel may be off by up to 39. Exact equality would fail on the JPEG, whose colours do
    // not survive compression unchanged.
    auto near = [](std::array<int, 3> a, std::array<int, 3> b) {
      return std::abs(a[0] - b[0]) < 40 && std::abs(a[1] - b[1]) < 40 && std::abs(a[2] - b[2]) < 40;
    };
    // The picture's square in page pixels (72 dpi: a pixel a point), from the top left.
    const int left = static_cast<int>(at.x), top = static_cast<int>(at.y + 1);
    // Samples 64 by 64 pixels, starting 2 inside the given corner, so blended edge pixels stay
    // out. For y 50.5 the rows are 53 to 116, within a square reaching from 50.5 to 120.31. A
    // placement must leave about 150 points to its right and 70 below its top, or `px` reads
    // outside the page.
    auto count = [&](int x0, std::array<int, 3> colour) {
      int n = 0;
      for (int y = top + 2; y < top + 66; ++y)
        for (int x = x0 + 2; x < x0 + 66; ++x) n += near(px(x, y), colour);
      return n;
    };
    // Chosen by file name, with the built-in seal's red as the fallback. A new picture needs its
    // own branch here, in the colour the test fills it with.
    const std::array<int, 3> want = at.picture == "blue.png"    ? std::array<int, 3>{0, 0, 255}
                                    : at.picture == "green.jpg" ? std::array<int, 3>{0, 200, 0}
                                                                : std::array<int, 3>{200, 30, 30};
    // A solid picture fills the square; the built-in seal is a ring and a tick on a clear ground.
    EXPECT_GT(count(left, want), at.picture.empty() ? 150 : 64 * 64 - 10) << "at " << left << "," << top;
    // The square is 69.81 points wide, so a sample area beginning 82 to its right is clear of it.
    // Any hit there would mean a picture drawn too wide or in the wrong place.
    EXPECT_EQ(count(left + 80, want), 0);
  }

};

struct Source {
  std::string what;
  std::string pdf;                 // empty: the qpdf variant of the same name
  Placement at;
  // The expected name depends on the source's form: Signature0 without an AcroForm, Signature1
  // with an empty one, Signature3 with two fields in it.
  std::string field = "Signature0";
  // The rectangle for x 0 and y 0 on a page 792 points high: the top edge is 792 - 0, the bottom
  // edge 792 - 69.81 = 722.19.
  std::string rect = "/Rect[0.00 722.19 69.81 792.00]";
  // An AcroForm whose /Fields is empty already counts as existing here: that row expects no /Perms
  // either.
  bool certifies = true;           // /Perms and DocMDP: only without existing fields
  std::string stdout_has = {};
};

// The order matters at both ends. The first entry is also the input from which make-variants
// produces the qpdf files, and the last one gets its placement and rectangle changed after the
// list is filled.
std::vector<Source> Sources() {
  std::vector<Source> v;
  v.push_back({"classic table, /Info and /ID", Document().Build("/Root 1 0 R/ID[<0102><0304>]")});
  {
    auto b = Document();
    std::string pdf = b.Build("/Root 1 0 R", PdfBuilder::XRef::kHybrid);
    v.push_back({"hybrid: table and cross-reference stream", pdf});
  }
  {
    auto b = Document();
    std::string first = b.Build("/Root 1 0 R");
    PdfBuilder u;
    const std::string text = "BT /F1 12 Tf 72 700 Td (Hello after an update!) Tj ET";
    // The update replaces object 4, the page's text. Set takes the whole object as written, so
    // /Length has to be worked out here from the new text.
    u.Set(4, "<</Length " + std::to_string(text.size()) + ">>\nstream\n" + text + "\nendstream");
    v.push_back({"one incremental update already", u.BuildUpdate(first, testsupport::LastStartXRef(first), "/Root 1 0 R")});
  }
  {
    auto b = Document("/AcroForm 8 0 R", "", "/MediaBox[0 0 612 792]/Annots[6 0 R 7 0 R]");
    b.Add("<</FT/Tx/T(first)/Type/Annot/Subtype/Widget/Rect[100 100 200 120]/P 3 0 R>>");
    b.Add("<</FT/Tx/T(second)/Type/Annot/Subtype/Widget/Rect[100 140 200 160]/P 3 0 R>>");
    b.Add("<</Fields[6 0 R 7 0 R]/DA(/Helv 0 Tf 0 g)/NeedAppearances true>>");
    // Here y is 30, so the top edge is 792 - 30 = 762 and the bottom 692.19; x 20 puts the right
    // edge at 89.81.
    v.push_back({"AcroForm with two fields", b.Build("/Root 1 0 R"), {0, 20, 30, "blue.png"}, "Signature3",
                 "/Rect[20.00 692.19 89.81 762.00]", false, "exist origin sig fields"});
  }
  {
    auto b = Document("/AcroForm<</Fields[]>>");
    v.push_back({"AcroForm with no fields", b.Build("/Root 1 0 R"), {}, "Signature1", "/Rect[0.00 722.19 69.81 792.00]",
                 false});
  }
  // The page gets no /MediaBox of its own, so its height can only come from the parent node. The
  // next row has none at either level, and its expected top edge is A4's 841.92.
  v.push_back({"/MediaBox on /Pages only", Document("", "/MediaBox[0 0 612 792]", "").Build("/Root 1 0 R")});
  v.push_back({"no /MediaBox at all: A4", Document("", "", "").Build("/Root 1 0 R"), {}, "Signature0",
               "/Rect[0.00 772.11 69.81 841.92]"});
  {
    std::string pdf = Document().Build("/Root 1 0 R");
    // Takes off the final line end, so the appended update follows directly on the marker.
    // CheckSigned still wants the source unchanged in front, so a missing line end may only be
    // made up for in the update.
    pdf.pop_back();
    v.push_back({"\"%%EOF\" without a line end, no /Info or /ID", pdf});
  }
  v.push_back({"second page, placed, a JPEG picture",
               Document("", "", "/MediaBox[0 0 612 792]", true).Build("/Root 1 0 R"), {1, 100, 50.5, "green.jpg"},
               "Signature0", "/Rect[100.00 671.69 169.81 741.50]"});
  {
    // Pages in document order 5, 6, 7 under two inner nodes: the third page is the second node's only kid.
    PdfBuilder b;
    b.Add("<</Type/Catalog/Pages 2 0 R>>");
    b.Add("<</Type/Pages/Kids[3 0 R 4 0 R]/Count 3/MediaBox[0 0 612 792]>>");
    b.Add("<</Type/Pages/Parent 2 0 R/Kids[5 0 R 6 0 R]/Count 2>>");
    b.Add("<</Type/Pages/Parent 2 0 R/Kids[7 0 R]/Count 1>>");
    // Adds pages 5, 6 and 7 before the objects they refer to. The numbers 8, 10 and 11 are those
    // the text streams get below, with the font taking 9 in between; only the page with text 11
    // hangs under node 4.
    for (int content : {8, 10, 11})
      b.Add("<</Type/Page/Parent " + std::string(content == 11 ? "4" : "3") + " 0 R/Contents " +
            std::to_string(content) + " 0 R/Resources<</Font<</F1 9 0 R>>>>>>");
    b.AddStream("", "BT /F1 12 Tf 72 700 Td (Page one) Tj ET");
    b.Add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    b.AddStream("", "BT /F1 12 Tf 72 700 Td (Page two) Tj ET");
    b.AddStream("", "BT /F1 12 Tf 72 700 Td (Page three) Tj ET");
    v.push_back({"page tree of two levels, third page", b.PadTo(800).Build("/Root 1 0 R"), {2, 100, 50.5, "blue.png"},
                 "Signature0", "/Rect[100.00 671.69 169.81 741.50]"});
  }
  for (const char* name : {"classic.pdf", "objstm.pdf", "linearized.pdf", "r2-rc4-40.pdf", "r3-rc4-128.pdf",
                           "r4-aes.pdf", "r4-rc4.pdf", "r4-aes-clearmeta.pdf", "r4-aes-objstm.pdf", "r3-no-owner.pdf"})
    v.push_back({name, ""});
  // Applies to the last name in the list above only, so appending another name moves this
  // placement to it. The rectangle follows from y 400: 792 - 400 = 392 at the top, 322.19 at the
  // bottom.
  v.back().at = {0, 300, 400, "blue.png"};
  v.back().rect = "/Rect[300.00 322.19 369.81 392.00]";
  return v;
}

TEST_F(PdfSignTest, EverySourceSignsAndVerifies) {
  const fs::path variants = dir_ / "variants";
  // The variants must exist before the loop reaches the entries with an empty `pdf`, which are
  // copied from that folder by name. SUITE_SOURCE_DIR has to be set, since the script is found
  // through it.
  WriteBytes(dir_ / "variant-source.pdf", Sources()[0].pdf);
  fs::path script = fs::path(std::getenv("SUITE_SOURCE_DIR")) / "tests/fixtures/pdf/make-variants";
  ASSERT_EQ(Exec({script.string(), (dir_ / "variant-source.pdf").string(), variants.string()}).exit_code, 0);

  // These fills are the colours CheckPicture looks for under the same file names, so both places
  // have to change together.
  WriteBytes(dir_ / "blue.png", testsupport::MakePng({.w = 16, .h = 16, .color_type = 2, .pixels = testsupport::Fill(16, 16, {0, 0, 255})}));
  WriteBytes(dir_ / "green.jpg", testsupport::MakeJpeg(16, 16, 3, testsupport::Fill(16, 16, {0, 200, 0})));

  for (const auto& s : Sources()) {
    SCOPED_TRACE(s.what);
    const fs::path in = dir_ / "in.pdf", out = dir_ / "out.pdf";
    // Every row writes to the same path. Without the removal, a row that produced nothing could be
    // checked against the output of the row before.
    fs::remove(out);
    if (s.pdf.empty()) {
      fs::copy_file(variants / s.what, in, fs::copy_options::overwrite_existing);
    } else {
      WriteBytes(in, s.pdf);
    }
    // Set anew for each row, after the input is written or copied, so that the mode check below
    // shows the output taking its permissions from the input.
    fs::permissions(in, fs::perms(0640));
    std::vector<std::string> flags{"--pdf_page", std::to_string(s.at.page), "--pdf_x", fmt::format("{}", s.at.x),
                                   "--pdf_y", fmt::format("{}", s.at.y)};
    if (!s.at.picture.empty()) flags.insert(flags.end(), {"--pdf_image", (dir_ / s.at.picture).string()});
    auto r = Sign(in, out, flags);
    ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_EQ(Tagged(r.out), (std::vector<std::string>{kBegin, kSendDigest, kDone})) << r.out;
    EXPECT_EQ(r.err, "");
    if (!s.stdout_has.empty()) {
      EXPECT_NE(r.out.find(s.stdout_has), std::string::npos) << r.out;
    }
    EXPECT_EQ(Mode(out), 0640);
    Signed sd;
    CheckSigned(in, out, sd);
    const std::string update = sd.out.substr(sd.src.size());
    auto ps = Exec({"pdfsig", "-nocert", "-no-ocsp", out.string()});
    EXPECT_NE(ps.out.find("Signature Field Name: " + s.field), std::string::npos) << ps.out;
    EXPECT_NE(update.find(s.rect), std::string::npos) << s.rect;
    EXPECT_EQ(update.find("/Perms") != std::string::npos, s.certifies);
    // The row with two fields has /NeedAppearances true in its form, so this shows that the entry
    // is dropped when the form is rewritten.
    EXPECT_EQ(update.find("/NeedAppearances"), std::string::npos);
    CheckPicture(out, s.at);
  }
}

// The source's AcroForm is carried over whole: its other entries stay, the old fields come first.
TEST_F(PdfSignTest, AcroFormKeepsItsEntries) {
  auto b = Document("/AcroForm 7 0 R", "", "/MediaBox[0 0 612 792]/Annots[6 0 R]");
  b.Add("<</FT/Tx/T(name)/Type/Annot/Subtype/Widget/Rect[100 100 200 120]/P 3 0 R>>");
  b.Add("<</Fields[6 0 R]/DA(/Helv 0 Tf 0 g)/Q 1>>");
  const fs::path in = dir_ / "form.pdf", out = dir_ / "form-signed.pdf";
  WriteBytes(in, b.Build("/Root 1 0 R"));
  auto r = Sign(in, out);
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  // Object 1 is the catalog. The source keeps its form in object 7, yet the entries are looked for
  // in the catalog's own text, so the signed catalog must hold the form directly. /SigFlags 3
  // combines the bits for "signatures exist" (1) and "append only" (2).
  auto j = Exec({"qpdf", "--show-object=1", out.string()});
  EXPECT_NE(j.out.find("/DA (/Helv 0 Tf 0 g)"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("/Q 1"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("/SigFlags 3"), std::string::npos) << j.out;
  EXPECT_NE(j.out.find("/Fields [ 6 0 R "), std::string::npos) << j.out;
}

TEST_F(PdfSignTest, SignsOntoItsOwnPath) {
  // Signing replaces the input, so a separate copy is kept as the source for CheckSigned to
  // compare with.
  const fs::path in = dir_ / "self.pdf", original = dir_ / "original.pdf";
  WriteBytes(original, Document().Build("/Root 1 0 R"));
  fs::copy_file(original, in);
  fs::permissions(in, fs::perms(0600));
  auto r = Sign(in, in, {"--nots"});
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_EQ(Mode(in), 0600);
  Signed sd;
  CheckSigned(original, in, sd);
}

TEST_F(PdfSignTest, FailuresLeaveNoOutput) {
  const fs::path good = dir_ / "good.pdf";
  WriteBytes(good, Document().Build("/Root 1 0 R"));
  const fs::path perms = dir_ / "perms.pdf";
  WriteBytes(perms, Document("/Perms<</UR3 6 0 R>>").Build("/Root 1 0 R"));
  const fs::path nofields = dir_ / "nofields.pdf";
  // Differs from the source with an empty /Fields array, which does sign: here the key itself is
  // absent.
  WriteBytes(nofields, Document("/AcroForm<</DA(/Helv 0 Tf 0 g)>>").Build("/Root 1 0 R"));
  const fs::path broken = dir_ / "broken.pdf";
  WriteBytes(broken, "%PDF-1.4\n" + std::string(800, 'x') + "\n%%EOF\n");
  struct Case {
    std::string what;
    fs::path in;
    std::string fault;
    std::vector<std::string> flags;
    // Part of the expected error text. When empty it is found in any text, so such a row checks
    // only the exit code, the common prefix and the untouched output.
    std::string says;
  };
  const std::vector<Case> cases = {
      {"server error", good, "status", {}, "signing backend unavailable"},
      {"empty reply", good, "empty", {}, "signature is empty"},
      {"not a signature", good, "garbage", {}, ""},
      {"half a signature", good, "truncated", {}, ""},
      {"signature over another digest", good, "wrongsig", {}, "not the digest that was sent"},
      {"no certificates", good, "nocert", {}, ""},
      {"corrupted signature value", good, "badsig", {}, ""},
      {"another signer", good, "othercert", {}, "is not the one asked for"},
      {"another digest algorithm", good, "otheralgo", {}, "where SHA256 was asked for"},
      {"too large for the placeholder", good, "oversize", {}, "does not fit the 7000-byte placeholder"},
      {"not a PDF inside", broken, "", {}, "PDF文件解析失败, "},
      {"/Perms already there", perms, "", {}, "PDF文件解析失败, insert permsDict fail"},
      {"AcroForm without /Fields", nofields, "", {}, "PDF文件解析失败, cann't found acroform fields"},
      {"no such page", good, "", {"--pdf_page", "3"}, "PDF文件解析失败, 无法定位签名域所在页: no page 3"},
      {"page not a number", good, "", {"--pdf_page", "first"}, "invalid --pdf_page \"first\""},
      {"negative position", good, "", {"--pdf_y", "-1"}, "invalid --pdf_y \"-1\""},
      {"attach", good, "", {"--attach"}, "实例化文件发生错误: 不支持的文件类型"},
  };
  const fs::path out = dir_ / "out.pdf";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Called for each row, also with an empty name, so the fault of the row before does not carry
    // over into the next.
    SetFault(c.fault);
    // Puts a known file where the output goes. Finding it unchanged afterwards shows that a failed
    // run neither truncates, replaces nor deletes what was there.
    WriteBytes(out, "an earlier output");
    auto r = Sign(c.in, out, c.flags);
    EXPECT_EQ(r.exit_code, 1) << r.out << r.err;
    EXPECT_TRUE(r.err.starts_with("mirelle>fail to sign! (")) << r.err;
    EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    EXPECT_EQ(ReadBytes(out), "an earlier output");
    EXPECT_EQ(Count(r.out, kDone), 0u);
  }
  // Nothing left beside the output.
  for (const auto& e : fs::directory_iterator(dir_.path()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".out.pdf")) << e.path();
}

// The output holds exactly the bytes the signature covers, even when another program keeps changing the
// input while it is signed (bytes inside a stream flip back and forth; the size stays).
TEST_F(PdfSignTest, ChangingInputNeverGivesABrokenSignature) {
  auto b = Document();
  // 16 MiB gives the signer a long read during which the bytes can change under it. The filler
  // sits in a stream that no page refers to, so the flips leave the document's structure alone.
  const std::string filler(16u << 20, 'A');
  b.AddStream("", filler);
  const std::string pdf = b.Build("/Root 1 0 R");
  const fs::path in = dir_ / "moving.pdf", out = dir_ / "moving-signed.pdf";
  WriteBytes(in, pdf);
  const size_t at = pdf.find(filler);
  ASSERT_NE(at, std::string::npos);
  std::atomic<bool> stop = false;
  std::thread flipper([&] {
    int fd = ::open(in.c_str(), O_WRONLY);
    if (fd < 0) return;
    for (char c = 'B'; !stop; c = c == 'B' ? 'A' : 'B') {
      // Writes one byte at the start of each of 16 equal parts, 1 MiB apart, so changes fall all
      // over the stream. The last lands 15 MiB in, still within the filler, and the file size
      // never changes.
      for (size_t k = 0; k < 16; ++k) {
        if (::pwrite(fd, &c, 1, static_cast<off_t>(at + k * (filler.size() / 16))) != 1) break;
      }
    }
    ::close(fd);
  });
  auto r = Sign(in, out, {"--nots"});
  // Must come before the join, as the thread loops until it sees the flag. The join in turn must
  // come before any return, because the thread uses this function's locals by reference and
  // destroying a running std::thread ends the program.
  stop = true;
  flipper.join();
  // Refusing a file that changes during signing is an accepted outcome, provided no output is
  // left. Only a run that reports success has to give a valid signature.
  if (r.exit_code != 0) {
    EXPECT_FALSE(fs::exists(out));
    return;
  }
  auto ps = Exec({"pdfsig", "-nocert", "-no-ocsp", out.string()});
  EXPECT_NE(ps.out.find("Signature Validation: Signature is Valid."), std::string::npos) << ps.out << ps.err;
}

// A PDF has no signature removal or timestamping here: both fail with the handler's text and write nothing.
TEST_F(PdfSignTest, RemoveAndTimestampAreRefused) {
  const fs::path in = dir_ / "doc.pdf", out = dir_ / "doc.out.pdf";
  WriteBytes(in, Document().Build("/Root 1 0 R"));
  struct Case {
    std::vector<std::string> args;
    // The locale passed to the run; it decides whether the text in front of the handler's message
    // is English or Chinese.
    std::string lang;
    std::string says;
  };
  const std::vector<Case> cases = {
      {{"remove", "-i", in.string(), "-o", out.string()}, "en_US.UTF-8", "fail to remove, 待开发，敬请期待"},
      {{"remove", "--ts", "-i", in.string(), "-o", out.string()}, "en_US.UTF-8", "fail to remove, 待开发，敬请期待"},
      {{"timestamp", "-i", in.string(), "-o", out.string()}, "en_US.UTF-8", "fail to attach timestamp, 待开发，敬请期待"},
      {{"remove", "-i", in.string(), "-o", out.string()}, "zh_CN.UTF-8", "删除失败: 待开发，敬请期待"},
      {{"timestamp", "-i", in.string()}, "zh_CN.UTF-8", "附加时间戳失败: 待开发，敬请期待"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.lang);
    auto r = RunTalvex(dir_ / "winplat", c.args, c.lang);
    EXPECT_EQ(r.exit_code, 1);
    // Both streams are searched together, so the test does not fix which of them carries the
    // message.
    EXPECT_NE((r.out + r.err).find(c.says), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fs::exists(out));
    // Checked as well because one row names no output path, so looking at `out` alone would not
    // show whether that run wrote a file beside the input.
    EXPECT_FALSE(fs::exists(in.string() + ".modified"));
  }
}

}  // namespace

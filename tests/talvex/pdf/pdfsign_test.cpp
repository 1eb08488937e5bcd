// Signing documents end to end: the update is checked by qpdf, pdfsig and openssl cms, never by our reader alone.
#include <gtest/gtest.h>
#include <openssl/cms.h>
#include <sys/stat.h>

#include <array>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <sstream>

#include "common/hex.h"
#include "common/process.h"
#include "talvex/pdf/pdfsign.h"
#include "talvex/pdf/picture.h"
#include "talvex/pdf/read.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/picture_fixtures.h"
#include "tests/support/tempdir.h"
#include "tests/support/testpki.h"

namespace marlune {
namespace {

namespace fs = std::filesystem;
using testsupport::PdfBuilder;

// A 2 x 2 grey picture, Flate-compressed.
ImageMaker GreyPicture() {
  // The maker is only called later, during signing. It ignores the table it is given, and an
  // encoding error is passed on as the maker's own.
  return [](XRefTable&) -> Result<StreamDictPtr> {
    auto img = std::make_shared<StreamDict>();
    img->dict->InsertName("Type", "XObject");
    img->dict->InsertName("Subtype", "Image");
    img->dict->Insert("Width", Integer{2});
    img->dict->Insert("Height", Integer{2});
    img->dict->Insert("BitsPerComponent", Integer{8});
    img->dict->InsertName("ColorSpace", "DeviceGray");
    img->dict->InsertName("Filter", "FlateDecode");
    // One byte per pixel, two rows of two, matching the width, height and bit depth above.
    img->Content = std::string("\x00\x80\xC0\xFF", 4);
    // The pipeline is what EncodeStream runs, while the Filter entry is what a PDF reader goes by,
    // so the two must name the same filter.
    img->FilterPipeline = {{"FlateDecode", nullptr}};
    if (auto st = EncodeStream(*img, [](std::string_view) {}); !st) return std::unexpected(st.error());
    return img;
  };
}

// Signs data with the RSA leaf and returns the signature as DER, with the intermediate certificate
// included so that a verifier needs only the root. The content isn't embedded, and the binary flag
// stops OpenSSL from rewriting line ends, which would change the digest of a PDF.
std::string DetachedCms(const testpki::Pki& pki, const std::string& data) {
  // The BIO reads straight from data without copying, so data must outlive it.
  BIO* in = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  STACK_OF(X509)* chain = sk_X509_new_null();
  sk_X509_push(chain, pki.intermediate.cert.get());
  CMS_ContentInfo* cms = CMS_sign(pki.leaf_rsa.cert.get(), pki.leaf_rsa.key.get(), chain, in,
                                  CMS_DETACHED | CMS_BINARY);
  unsigned char* der = nullptr;
  // A null der makes OpenSSL allocate the buffer and set the pointer, which is why it is released
  // with OPENSSL_free after the copy.
  int n = i2d_CMS_ContentInfo(cms, &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  CMS_ContentInfo_free(cms);
  // Frees the stack alone; the certificate in it still belongs to pki.
  sk_X509_free(chain);
  BIO_free(in);
  return out;
}

// Runs an outside program for at most 60 seconds. If the run itself fails, the test is marked
// failed and an empty result is returned, because a fatal gtest assertion can't be used in a
// function that returns a value.
common::ProcessResult Tool(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value()) << argv[0];
  return r ? *r : common::ProcessResult{};
}

// Inside this unnamed namespace, plain Source means this struct. The byte source that the signer
// reads from has to be written marlune::Source.
struct Source {
  const char* what;
  std::string pdf;
};

std::vector<Source> Sources() {
  std::vector<Source> out;
  auto base = [](const std::string& catalog_extra, const std::string& pages_extra, const std::string& page_extra) {
    // Objects are numbered in the order they are added, from 1: catalog, page tree, page,
    // contents, font. The references in the texts rely on that order.
    PdfBuilder b;
    b.Add("<</Type/Catalog/Pages 2 0 R" + catalog_extra + ">>");
    b.Add("<</Type/Pages/Kids[3 0 R]/Count 1" + pages_extra + ">>");
    b.Add("<</Type/Page/Parent 2 0 R/Contents 4 0 R" + page_extra + ">>");
    b.AddStream("", "BT /F1 12 Tf 72 700 Td (Hello) Tj ET");
    b.Add("<</Type/Font/Subtype/Type1/BaseFont/Helvetica>>");
    return b;
  };
  {
    auto b = base("", "", "/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>");
    out.push_back({"classic table", b.PadTo(700).Build("/Root 1 0 R/ID[<0102><0304>]")});
  }
  {
    // The page has no box of its own, so the signer has to take the one from its parent.
    auto b = base("", "/MediaBox[0 0 612 792]", "/Resources<</Font<</F1 5 0 R>>>>");
    out.push_back({"media box on /Pages, no /Info or /ID", b.PadTo(700).Build("/Root 1 0 R")});
  }
  {
    auto b = base("", "", "/MediaBox[0 0 612 792]/Resources<</Font<</F1 5 0 R>>>>");
    out.push_back({"cross-reference stream", b.PadTo(700).Build("/Root 1 0 R", PdfBuilder::XRef::kStream)});
  }
  {
    // The base already holds five objects, so the widget added next is 6 and the form 7, as the
    // two references here expect.
    auto b = base("/AcroForm 7 0 R", "", "/MediaBox[0 0 612 792]/Annots[6 0 R]/Resources<</Font<</F1 5 0 R>>>>");
    b.Add("<</FT/Tx/T(name)/Type/Annot/Subtype/Widget/Rect[100 100 200 120]/P 3 0 R>>");
    b.Add("<</Fields[6 0 R]/DA(/Helv 0 Tf 0 g)/NeedAppearances true>>");
    std::string pdf = b.PadTo(700).Build("/Root 1 0 R/ID[<0102><0304>]");
    // With the last byte gone, the appended update can't count on starting on a fresh line.
    pdf.resize(pdf.size() - 1);  // ends in "%%EOF" without a line end
    out.push_back({"AcroForm with a field, no final line end", pdf});
  }
  // Other tests take element 0 as their plain sample page, so the classic table has to stay first.
  return out;
}

TEST(PdfSign, SignedOutputsVerifyWithIndependentTools) {
  if (common::FindInPath("pdfsig").empty()) GTEST_SKIP() << "pdfsig missing (scripts/setup installs it)";
  auto pki = testpki::Make();
  testsupport::TempDir dir;
  // Puts the certificates on disk, since openssl reads root.pem from there as its trust anchor.
  pki.WriteTo(dir.path());
  for (const auto& s : Sources()) {
    SCOPED_TRACE(s.what);
    fs::path in = dir / "in.pdf", out = dir / "out.pdf";
    testsupport::WriteBytes(in, s.pdf);
    ::chmod(in.c_str(), 0640);
    PdfSigner signer;
    PdfSigner::Options opt;
    opt.image = GreyPicture();
    opt.out = [](std::string_view) {};
    // The calls build on each other: Parse reads the file, GetContent hands out the bytes to be
    // signed, and ReplaceSigContents puts the finished signature into the space kept for it.
    auto st = signer.Parse(in.string(), opt);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto content = signer.GetContent();
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    std::string sig = DetachedCms(pki, *content);
    ASSERT_TRUE(signer.ReplaceSigContents(common::HexLower(sig), out.string()).has_value());

    std::string signed_pdf = testsupport::ReadBytes(out);
    // Signing only appends; each source byte must stay where it was, or offsets and any earlier
    // signature in the file would break.
    EXPECT_EQ(signed_pdf.substr(0, s.pdf.size()), s.pdf);
    struct stat st_out{};
    ASSERT_EQ(::stat(out.c_str(), &st_out), 0);
    // The output takes over the permission bits of its source. The mask drops the file type bits
    // that stat puts in the same field.
    EXPECT_EQ(st_out.st_mode & 07777, 0640u);
    // The bytes handed out are the output without the /Contents string.
    int64_t c = signer.ContentsPos();
    EXPECT_EQ(signed_pdf[static_cast<size_t>(c)], '<');
    // The position points at the opening "<" and the length spans the whole string with its
    // delimiters, so cutting that stretch out must leave exactly the signed bytes.
    EXPECT_EQ(signed_pdf.substr(0, static_cast<size_t>(c)) + signed_pdf.substr(static_cast<size_t>(c) + kContentsLen),
              *content);
    // The streaming form gives the same bytes: the source, then the update around the placeholder.
    EXPECT_EQ(signer.SourceSize(), static_cast<int64_t>(s.pdf.size()));
    // The two parts exclude the placeholder, so a caller can hash source and update in one pass
    // without building the whole file.
    EXPECT_EQ(s.pdf + std::string(signer.UpdateBeforeContents()) + std::string(signer.UpdateAfterContents()), *content);
    auto upd = signer.SignedUpdate(common::HexLower(sig));
    ASSERT_TRUE(upd.has_value());
    // SignedUpdate returns just the part to append, with the signature filled in, and must agree
    // with the file written above.
    EXPECT_EQ(s.pdf + *upd, signed_pdf);

    auto check = Tool({"qpdf", "--check", out.string()});
    // qpdf returns a nonzero status for warnings as well as errors, so zero means that it had no
    // complaint at all.
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    // Certificate checks are turned off because the test root is not in any trust store, and OCSP
    // because it would need the network. What remains is the signature over the bytes.
    auto ps = Tool({"pdfsig", "-nocert", "-no-ocsp", out.string()});
    EXPECT_NE(ps.out.find("Signature Validation: Signature is Valid."), std::string::npos) << ps.out << ps.err;
    // pdfsig prints this only when the signed ranges cover the whole file around the signature, so
    // nothing lies outside them.
    EXPECT_NE(ps.out.find("Total document signed"), std::string::npos) << ps.out;
    EXPECT_NE(ps.out.find("adbe.pkcs7.detached"), std::string::npos) << ps.out;

    testsupport::WriteBytes(dir / "sig.der", sig);
    testsupport::WriteBytes(dir / "ranges.bin", *content);
    // Checks the signature apart from any PDF code, on the exact bytes handed out, and follows the
    // chain up to the test root. The purpose is set to any so that the leaf's key usage doesn't
    // decide the result.
    auto cms = Tool({"openssl", "cms", "-verify", "-binary", "-inform", "DER", "-in", (dir / "sig.der").string(),
                     "-content", (dir / "ranges.bin").string(), "-CAfile", (dir / "root.pem").string(),
                     "-purpose", "any", "-out", "/dev/null"});
    EXPECT_EQ(cms.exit_code, 0) << cms.err;

    auto text_in = Tool({"pdftotext", in.string(), "-"});
    auto text_out = Tool({"pdftotext", out.string(), "-"});
    // Adding the signature field must not change the text of the page.
    EXPECT_EQ(text_in.out, text_out.out);
  }
}

// Every qpdf variant of one source, encrypted ones included: the signed file still reads as the source.
TEST(PdfSign, QpdfVariantsStayReadable) {
  if (common::FindInPath("pdfsig").empty()) GTEST_SKIP() << "pdfsig missing (scripts/setup installs it)";
  auto pki = testpki::Make();
  testsupport::TempDir dir;
  testsupport::WriteBytes(dir / "source.pdf", Sources()[0].pdf);
  // The script is looked up below SUITE_SOURCE_DIR, so the test run has to set that variable to
  // the root of the source tree.
  fs::path script = fs::path(std::getenv("SUITE_SOURCE_DIR")) / "tests/fixtures/pdf/make-variants";
  ASSERT_EQ(Tool({script.string(), (dir / "source.pdf").string(), (dir / "v").string()}).exit_code, 0);
  // The names must match what the script writes into the v directory. They cover object streams,
  // linearized files and several kinds of encryption, all made from the same page.
  for (const char* name : {"classic.pdf", "objstm.pdf", "linearized.pdf", "r2-rc4-40.pdf", "r3-rc4-128.pdf",
                           "r4-aes.pdf", "r4-rc4.pdf", "r4-aes-objstm.pdf"}) {
    SCOPED_TRACE(name);
    fs::path in = dir / "v" / name, out = dir / (std::string("signed-") + name);
    PdfSigner signer;
    PdfSigner::Options opt;
    opt.image = GreyPicture();
    opt.out = [](std::string_view) {};
    auto st = signer.Parse(in.string(), opt);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto content = signer.GetContent();
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    ASSERT_TRUE(signer.ReplaceSigContents(common::HexLower(DetachedCms(pki, *content)), out.string()).has_value());
    std::string src = testsupport::ReadBytes(in);
    // Holds for the encrypted variants too: they are extended as they are, not decrypted and
    // written anew.
    EXPECT_EQ(testsupport::ReadBytes(out).substr(0, src.size()), src);
    auto check = Tool({"qpdf", "--check", out.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    auto ps = Tool({"pdfsig", "-nocert", "-no-ocsp", out.string()});
    EXPECT_NE(ps.out.find("Signature Validation: Signature is Valid."), std::string::npos) << ps.out << ps.err;
    EXPECT_NE(ps.out.find("Total document signed"), std::string::npos) << ps.out;
    auto text_in = Tool({"pdftotext", in.string(), "-"});
    auto text_out = Tool({"pdftotext", out.string(), "-"});
    EXPECT_EQ(text_out.out, text_in.out);
    // Two failed extractions would both be empty and compare equal, so the known word is looked
    // for as well.
    EXPECT_NE(text_out.out.find("Hello"), std::string::npos);
  }
}

TEST(PdfSign, Refusals) {
  testsupport::TempDir dir;
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R/AcroForm<</DA(x)>>>>");
  b.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  b.Add("<</Type/Page/Parent 2 0 R>>");
  testsupport::WriteBytes(dir / "nofields.pdf", b.PadTo(700).Build("/Root 1 0 R"));
  PdfSigner s;
  PdfSigner::Options opt;
  opt.image = GreyPicture();
  // The form exists but has no Fields array for the new signature field to join, which is an error
  // and not a reason to create one.
  EXPECT_EQ(s.Parse((dir / "nofields.pdf").string(), opt).error().Message(), "cann't found acroform fields");

  PdfBuilder p;
  p.Add("<</Type/Catalog/Pages 2 0 R/Perms<<>>>>");
  p.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  p.Add("<</Type/Page/Parent 2 0 R>>");
  testsupport::WriteBytes(dir / "perms.pdf", p.PadTo(700).Build("/Root 1 0 R"));
  PdfSigner s2;
  opt.out = [](std::string_view) {};
  // The catalog already has a Perms entry. It is not overwritten, so signing stops instead of
  // replacing permissions that are already there.
  EXPECT_EQ(s2.Parse((dir / "perms.pdf").string(), opt).error().Message(), "insert permsDict fail");

  PdfBuilder c;
  c.Add("<</Type/Catalog/Pages 2 0 R>>");
  // The node lists itself as its only child. The walk must notice that it meets object 2 again,
  // since it would otherwise never end.
  c.Add("<</Type/Pages/Kids[2 0 R]/Count 1>>");
  testsupport::WriteBytes(dir / "cycle.pdf", c.PadTo(700).Build("/Root 1 0 R"));
  PdfSigner s3;
  EXPECT_EQ(s3.Parse((dir / "cycle.pdf").string(), opt).error().Message(),
            "无法定位签名域所在页: the page tree comes back to object 2");

  // A signature longer than the placeholder, or not hexadecimal, is refused and nothing is written.
  PdfBuilder ok;
  ok.Add("<</Type/Catalog/Pages 2 0 R>>");
  ok.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  ok.Add("<</Type/Page/Parent 2 0 R>>");
  testsupport::WriteBytes(dir / "ok.pdf", ok.PadTo(700).Build("/Root 1 0 R"));
  PdfSigner s4;
  ASSERT_TRUE(s4.Parse((dir / "ok.pdf").string(), opt).has_value());
  ASSERT_TRUE(s4.GetContent().has_value());
  // The digits are valid and even in number, so only the length can cause this refusal.
  EXPECT_FALSE(s4.ReplaceSigContents(std::string(14002, 'a'), (dir / "o.pdf").string()).has_value());
  // An odd count of digits can't form whole bytes; the next case has an even count but no
  // hexadecimal digits.
  EXPECT_FALSE(s4.ReplaceSigContents("abc", (dir / "o.pdf").string()).has_value());
  EXPECT_FALSE(s4.ReplaceSigContents("zz", (dir / "o.pdf").string()).has_value());
  // Checked after all three refusals, so none of them may leave even an empty file behind.
  EXPECT_FALSE(fs::exists(dir / "o.pdf"));
  // The byte range: [0 c c+14002 rest], 36 characters.
  std::string upd = s4.Update();
  // The position counts from the start of the finished file, while upd holds only the appended
  // part, so the source's size is taken off. With a 900-byte source, position 1000 would be index
  // 100 here.
  size_t at = static_cast<size_t>(s4.ByteRangePos() - static_cast<int64_t>(testsupport::ReadBytes(dir / "ok.pdf").size()));
  std::string br = upd.substr(at, kByteRangeLen);
  // The second range starts 14002 bytes after the first ends, which skips the whole placeholder.
  // Only the opening numbers are compared; the last one depends on the size of the update.
  EXPECT_TRUE(br.starts_with(fmt::format("[0 {} {} ", s4.ContentsPos(), s4.ContentsPos() + 14002))) << br;
}

// The signature page counts pages in document order over the whole tree; its object and media box must
// resolve (the page's own box first, else the nearest ancestor's), or signing fails with the step's text.
TEST(PdfSign, SignaturePageAndItsMediaBox) {
  // Two inner nodes under the root; pages 5, 6 under node 3 and page 7 under node 4.
  auto tree = [](const std::string& root_extra, const std::string& page7, const std::string& extra_object = "") {
    // The builder numbers objects in the order added: catalog 1, root 2, inner nodes 3 and 4,
    // pages 5 to 7. An extra object, where given, becomes 8, the number that the bad media boxes
    // refer to.
    PdfBuilder b;
    b.Add("<</Type/Catalog/Pages 2 0 R>>");
    b.Add("<</Type/Pages/Kids[3 0 R 4 0 R]/Count 3" + root_extra + ">>");
    b.Add("<</Type/Pages/Parent 2 0 R/Kids[5 0 R 6 0 R]/Count 2>>");
    b.Add("<</Type/Pages/Parent 2 0 R/Kids[7 0 R]/Count 1>>");
    b.Add("<</Type/Page/Parent 3 0 R>>");
    b.Add("<</Type/Page/Parent 3 0 R/MediaBox[0 0 300 400]>>");
    b.Add(page7);
    if (!extra_object.empty()) b.Add(extra_object);
    return b.PadTo(700).Build("/Root 1 0 R");
  };
  const std::string page7 = "<</Type/Page/Parent 4 0 R>>";
  struct Case {
    std::string what;
    std::string pdf;
    // Counted from 0 over the whole tree, so 2 is object 7 under the second node and 3 is already
    // past the end.
    int64_t page;
    int signed_page;     // object number of the page rewritten, when signing works
    std::string height;  // the field's top edge: the media box's height
    std::string error;
  };
  // Only a missing box sends the search up the tree, and A4 is used when no ancestor has one
  // either. A box that is present but can't be resolved fails the signing, even where the root has
  // a good one, as in the rows whose page names object 8 or 99.
  const std::vector<Case> cases = {
      {"first page", tree("/MediaBox[0 0 612 792]", page7), 0, 5, "792.00", ""},
      {"second page, its own box", tree("/MediaBox[0 0 612 792]", page7), 1, 6, "400.00", ""},
      {"third page, under the second node", tree("/MediaBox[0 0 612 792]", page7), 2, 7, "792.00", ""},
      {"no box anywhere: A4", tree("", page7), 2, 7, "841.92", ""},
      {"past the last page", tree("", page7), 3, 0, "", "无法定位签名域所在页: no page 3"},
      {"page object not a dictionary", tree("", "42"), 2, 0, "", "获取签名页词典发生错误: object 7 is not a dictionary"},
      {"own box of the wrong type", tree("/MediaBox[0 0 612 792]", "<</Type/Page/Parent 4 0 R/MediaBox 8 0 R>>", "5"),
       2, 0, "", "获取签名页大小发生错误: DereferenceArray: wrong type <5>"},
      {"own box naming nothing", tree("/MediaBox[0 0 612 792]", "<</Type/Page/Parent 4 0 R/MediaBox 99 0 R>>"), 2, 0,
       "", "获取签名页大小发生错误: MediaBox"},
      {"inherited box of the wrong type", tree("/MediaBox 8 0 R", page7, "(box)"), 0, 0, "",
       "获取签名页大小发生错误: DereferenceArray: wrong type"},
  };
  testsupport::TempDir dir;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    testsupport::WriteBytes(dir / "tree.pdf", c.pdf);
    PdfSigner s;
    PdfSigner::Options opt;
    opt.image = GreyPicture();
    opt.page = c.page;
    opt.out = [](std::string_view) {};
    auto st = s.Parse((dir / "tree.pdf").string(), opt);
    if (!c.error.empty()) {
      ASSERT_FALSE(st.has_value());
      // Only the start is compared, so a row can leave out the tail of a long message.
      EXPECT_EQ(st.error().Message().substr(0, c.error.size()), c.error) << st.error().Message();
      continue;
    }
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    // Builds the update without asking for the bytes to sign, as no signature is made here.
    ASSERT_TRUE(s.Prepare().has_value());
    const std::string& upd = s.Update();
    for (int page : {5, 6, 7}) {
      // The page that gets the field must be written again, and the other two must not be. The
      // leading line feed keeps "5 0 obj" from matching inside a longer number such as 15.
      EXPECT_EQ(upd.find("\n" + std::to_string(page) + " 0 obj\r\n") != std::string::npos, page == c.signed_page)
          << page;
    }
    // The rectangle's last number is its top edge, so the space before it and the bracket after it
    // pin down the whole value, for example " 400.00]" for the second page.
    EXPECT_NE(upd.find(" " + c.height + "]"), std::string::npos) << upd.substr(0, 2000);
  }
}

// A source object that can no longer be read when the writer asks for it again (the file changed or
// fails) fails the signing; it never reads as nothing (which would drop the page's annotations).
TEST(PdfSign, ObjectsThatNoLongerReadFailTheSigning) {
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  b.Add("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Annots 5 0 R>>");
  b.Add("<</Type/Annot/Subtype/Text/Rect[10 10 20 20]/Contents(note)>>");
  b.Add("[4 0 R]");
  const std::string pdf = b.PadTo(700).Build("/Root 1 0 R");
  // The page's own reference reads "5 0 R", so the first match for "5 0 obj" is the object itself.
  const int64_t annots_at = static_cast<int64_t>(pdf.find("5 0 obj"));
  ASSERT_GT(annots_at, 0);

  // Counts the reads of the annotation array (they start at its offset); fails those after the first
  // `allowed` of them.
  struct Failing : public marlune::Source {
    std::string bytes;
    int64_t at;
    int allowed;
    // Mutable because ReadAt is const but still has to count.
    mutable int covered = 0;
    int64_t Size() const override { return static_cast<int64_t>(bytes.size()); }
    Result<size_t> ReadAt(char* buf, size_t n, int64_t off) const override {
      // The counter goes up only when the offset matches, since the right-hand side isn't
      // evaluated otherwise. With allowed at 2, the third read from that offset fails; reads that
      // start elsewhere are never touched.
      if (off == at && ++covered > allowed) return common::Fail("I/O error");
      if (off >= Size()) return size_t{0};
      // A read that runs over the end is cut short and returns the bytes that are left; one that
      // starts at or past the end returned 0 above.
      const size_t got = std::min(n, bytes.size() - static_cast<size_t>(off));
      std::memcpy(buf, bytes.data() + off, got);
      return got;
    }
  };
  // The reading pass alone, to learn how often it reads the array.
  auto counting = std::make_shared<Failing>();
  counting->bytes = pdf;
  counting->at = annots_at;
  // High enough that no read fails in this pass.
  counting->allowed = 1 << 30;
  auto conf = NewDefaultConfiguration();
  conf->Eol = "\r\n";
  ASSERT_TRUE(Read(counting, "pass.pdf", counting->Size(), conf).has_value());
  // A zero count would mean that no read starts at this offset, and the second half would then
  // prove nothing.
  ASSERT_GT(counting->covered, 0);

  auto failing = std::make_shared<Failing>();
  failing->bytes = pdf;
  failing->at = annots_at;
  // Allowing as many reads as the reading pass used lets that pass succeed, so the first failure
  // falls on a later request for the same array. Measuring the number keeps the test valid if the
  // reader comes to read more or less often.
  failing->allowed = counting->covered;
  PdfSigner s;
  PdfSigner::Options opt;
  opt.image = GreyPicture();
  opt.out = [](std::string_view) {};
  auto st = s.Parse(failing, "failing.pdf", opt);
  ASSERT_FALSE(st.has_value()) << "signed with the annotations read as nothing";
  // The message must name the object that was lost and, checked next, keep the cause given by the
  // source.
  EXPECT_NE(st.error().Message().find("object 5 cannot be read"), std::string::npos) << st.error().Message();
  EXPECT_NE(st.error().Message().find("I/O error"), std::string::npos) << st.error().Message();
}

// A page rendered by pdftoppm at 72 dpi: one pixel a point, rows from the top.
struct Raster {
  int w = 0, h = 0;
  std::string rgb;
  std::array<int, 3> At(int x, int y) const {
    // Three bytes a pixel, row after row: on a page 612 wide, pixel (100, 150) starts at
    // (150*612+100)*3 = 275700. The casts to unsigned char matter where char is signed, as 200
    // would otherwise read as -56.
    size_t i = (static_cast<size_t>(y) * w + x) * 3;
    return {static_cast<unsigned char>(rgb[i]), static_cast<unsigned char>(rgb[i + 1]),
            static_cast<unsigned char>(rgb[i + 2])};
  }
  bool White(int x, int y) const { return At(x, y) == std::array<int, 3>{255, 255, 255}; }
};

// At 72 dpi one pixel is one point, so page positions can be used directly as pixel positions.
// Only page 1 is rendered, and the tool adds "-1.ppm" to the prefix.
Raster RenderPage(const fs::path& pdf, const fs::path& prefix) {
  auto r = Tool({"pdftoppm", "-r", "72", "-f", "1", "-l", "1", pdf.string(), prefix.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::string ppm = testsupport::ReadBytes(prefix.string() + "-1.ppm");
  Raster out;
  int maxval = 0, consumed = 0;
  // %n stores how far the header reached but isn't counted in the result, so three is full
  // success. On failure the pixels stay empty, and the caller's size check stops the test.
  if (std::sscanf(ppm.c_str(), "P6 %d %d %d%n", &out.w, &out.h, &maxval, &consumed) != 3) return out;
  // Exactly one white space byte separates the header from the pixels. Skipping more would be
  // wrong, because a pixel byte may itself have the value of a space or line feed.
  out.rgb = ppm.substr(static_cast<size_t>(consumed) + 1);
  EXPECT_EQ(out.rgb.size(), static_cast<size_t>(out.w) * out.h * 3);
  return out;
}

// pdfimages -list rows: type, width, height, colour, components, encoding.
std::vector<std::vector<std::string>> ImageRows(const fs::path& pdf) {
  auto r = Tool({"pdfimages", "-list", pdf.string()});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(r.out);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string page, num, type, w, h, colour, comp, bpc, enc;
    // Drops the heading row, and the dashed line below it too, which has too few words to fill
    // nine fields.
    if (!(f >> page >> num >> type >> w >> h >> colour >> comp >> bpc >> enc) || page == "page") continue;
    if (page.find_first_not_of("0123456789") != std::string::npos) continue;
    // Page, number and bit depth are left out, so the expected rows hold six columns.
    rows.push_back({type, w, h, colour, comp, enc});
  }
  return rows;
}

// Each channel is compared on its own, and a difference equal to the tolerance still passes.
bool Near(std::array<int, 3> got, std::array<int, 3> want, int tolerance) {
  for (int i = 0; i < 3; ++i) {
    if (std::abs(got[i] - want[i]) > tolerance) return false;
  }
  return true;
}

// Each kind of appearance picture, signed where asked: pdfimages lists it as it was given, pdftoppm draws it
// inside the field's square and nowhere else, and the signature still verifies.
TEST(PdfSign, AppearancePicturesAppearWhereAsked) {
  if (common::FindInPath("pdfimages").empty()) GTEST_SKIP() << "poppler-utils missing (scripts/setup installs it)";
  using testsupport::Fill;
  auto pki = testpki::Make();
  testsupport::TempDir dir;
  std::string half_clear;  // 8 x 8: the left half clear, the right half opaque blue
  // The explicit length of 4 is needed because the clear pixel is all zero bytes and would
  // otherwise become an empty string.
  for (int i = 0; i < 64; ++i) half_clear += (i % 8) < 4 ? std::string("\0\0\0\0", 4) : std::string("\x20\x40\xE0\xFF", 4);
  struct Row {
    const char* what;
    std::string file;  // empty: the built-in picture
    std::vector<std::vector<std::string>> images;
    std::array<int, 3> centre;  // colour at the field's centre; {-1}: only "not white" is checked
    // Lossless RGB and grey pictures get 2, JPEG more because its coding is lossy, and CMYK 40
    // because the colour conversion is up to the renderer. The CMYK centre comes from plain
    // subtraction: ink 0, 200, 200 gives 255, 55, 55.
    int tolerance;
  } rows[] = {
      {"built-in picture", "", {{"image", "138", "138", "rgb", "3", "image"}, {"smask", "138", "138", "gray", "1", "image"}}, {-1, 0, 0}, 0},
      {"RGB PNG", testsupport::MakePng({.w = 8, .h = 8, .color_type = 2, .pixels = Fill(8, 8, {200, 30, 30})}),
       {{"image", "8", "8", "rgb", "3", "image"}}, {200, 30, 30}, 2},
      {"grey PNG", testsupport::MakePng({.w = 8, .h = 8, .color_type = 0, .pixels = Fill(8, 8, {77})}),
       {{"image", "8", "8", "gray", "1", "image"}}, {77, 77, 77}, 2},
      {"PNG with a clear half", testsupport::MakePng({.w = 8, .h = 8, .color_type = 6, .pixels = half_clear}),
       {{"image", "8", "8", "rgb", "3", "image"}, {"smask", "8", "8", "gray", "1", "image"}}, {-1, 0, 0}, 0},
      {"RGB JPEG", testsupport::MakeJpeg(16, 16, 3, Fill(16, 16, {200, 30, 30})),
       {{"image", "16", "16", "rgb", "3", "jpeg"}}, {200, 30, 30}, 12},
      {"grey JPEG", testsupport::MakeJpeg(16, 16, 1, Fill(16, 16, {77})), {{"image", "16", "16", "gray", "1", "jpeg"}},
       {77, 77, 77}, 6},
      {"CMYK JPEG", testsupport::MakeJpeg(16, 16, 4, Fill(16, 16, {0, 200, 200, 0})),
       {{"image", "16", "16", "cmyk", "4", "jpeg"}}, {255, 55, 55}, 40},
      {"CMYK TIFF", testsupport::MakeTiff({.w = 8, .h = 8, .spp = 4, .photometric = 5, .pixels = Fill(8, 8, {0, 200, 200, 0})}),
       {{"image", "8", "8", "cmyk", "4", "image"}}, {255, 55, 55}, 40},
      {"big-endian RGB TIFF", testsupport::MakeTiff({.w = 8, .h = 8, .big_endian = true, .pixels = Fill(8, 8, {200, 30, 30})}),
       {{"image", "8", "8", "rgb", "3", "image"}}, {200, 30, 30}, 2},
  };
  constexpr int kX = 100, kY = 150;  // the field's top-left corner, in points from the page's top-left
  int n = 0;
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The picture file has no extension, so its kind can't be told from its name. Numbered names
    // keep each row's output apart.
    fs::path in = dir / "in.pdf", out = dir / fmt::format("out{}.pdf", n), pic = dir / fmt::format("pic{}", n);
    ++n;
    testsupport::WriteBytes(in, Sources()[0].pdf);
    PdfSigner signer;
    PdfSigner::Options opt;
    opt.x = kX;
    opt.y = kY;
    opt.out = [](std::string_view) {};
    if (r.file.empty()) {
      opt.image = DefaultPicture(opt.out);
    } else {
      testsupport::WriteBytes(pic, r.file);
      auto maker = PictureFromFile(pic, opt.out);
      ASSERT_TRUE(maker.has_value()) << maker.error().Message();
      // Whether built in or read from a file, the picture reaches the signer as the same kind of
      // maker.
      opt.image = *maker;
    }
    auto st = signer.Parse(in.string(), opt);
    ASSERT_TRUE(st.has_value()) << st.error().Message();
    auto content = signer.GetContent();
    ASSERT_TRUE(content.has_value()) << content.error().Message();
    ASSERT_TRUE(signer.ReplaceSigContents(common::HexLower(DetachedCms(pki, *content)), out.string()).has_value());

    auto check = Tool({"qpdf", "--check", out.string()});
    EXPECT_EQ(check.exit_code, 0) << check.out << check.err;
    auto ps = Tool({"pdfsig", "-nocert", "-no-ocsp", out.string()});
    EXPECT_NE(ps.out.find("Signature Validation: Signature is Valid."), std::string::npos) << ps.out << ps.err;
    // The list has to match exactly. "jpeg" in the last column shows that JPEG data was passed
    // through, not unpacked and stored again, and a smask row appears only where the picture has
    // transparency.
    EXPECT_EQ(ImageRows(out), r.images);

    Raster page = RenderPage(out, dir / "page");
    ASSERT_EQ(page.w, 612);
    ASSERT_EQ(page.h, 792);
    int inside = 0;
    for (int y = kY; y < kY + 69; ++y) {
      // Adds 1 for each pixel that isn't pure white.
      for (int x = kX; x < kX + 69; ++x) inside += !page.White(x, y);
    }
    // The threshold is 4761/5 = 952 pixels. It has to stay well under half of the square, because
    // the picture with a clear half leaves about that much white.
    EXPECT_GT(inside, 69 * 69 / 5);
    // The same square beside the field stays white: the picture is where asked, not elsewhere.
    for (int y = kY; y < kY + 69; ++y) {
      // This strip starts 200 points to the right. The page's own text has its baseline 92 points
      // from the top, above the field, so nothing else should be drawn here.
      for (int x = kX + 200; x < kX + 269; ++x) ASSERT_TRUE(page.White(x, y)) << x << "," << y;
    }
    if (r.centre[0] >= 0) {
      // 34 is the middle of the 69-point square, away from edges that the renderer may blend.
      EXPECT_TRUE(Near(page.At(kX + 34, kY + 34), r.centre, r.tolerance))
          << page.At(kX + 34, kY + 34)[0] << " " << page.At(kX + 34, kY + 34)[1] << " " << page.At(kX + 34, kY + 34)[2];
    }
    if (std::string_view(r.what) == "PNG with a clear half") {
      EXPECT_TRUE(page.White(kX + 17, kY + 34));  // under the clear half the page shows through
      // Offsets 17 and 52 are about a quarter and three quarters of 69, so each lies in the middle
      // of its half. The colour is the one set for the opaque pixels.
      EXPECT_TRUE(Near(page.At(kX + 52, kY + 34), {0x20, 0x40, 0xE0}, 2));
    }
  }
}

}  // namespace
}  // namespace marlune

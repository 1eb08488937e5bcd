// Reading whole documents. The qpdf variants of one source (made by tests/fixtures/pdf/make-variants) are
// compared with qpdf itself: the cross-reference table, every object, raw and decoded stream data and the
// file key. Hand-made files cover the reader's edge cases and hostile input.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <zlib.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>

#include "common/hex.h"
#include "common/process.h"
#include "talvex/pdf/crypt.h"
#include "talvex/pdf/filters.h"
#include "talvex/pdf/parser.h"
#include "talvex/pdf/read.h"
#include "tests/support/pdf_builder.h"
#include "tests/support/tempdir.h"

namespace marlune {
namespace {

namespace fs = std::filesystem;
using testsupport::PdfBuilder;
using XRef = PdfBuilder::XRef;
// Reads PDFs made in memory or by an outside script and checks the table, objects, stream data and
// error texts that come back. The QpdfVariants tests share one directory of files, filled once per
// suite, and Compare walks our objects beside qpdf's JSON. The PdfRead tests make their own bytes:
// Plain gives a small valid document for Replace to change in one place, and WithObjectStream
// writes a cross-reference stream by hand. ReadError reduces a read to its message. This trailer
// fixes object 1 as the catalog and object 7 as the info dictionary of the source document.
constexpr const char* kTrailer = "/Root 1 0 R /Info 7 0 R /ID [<0102> <0304>]";

// Without a configuration a default one is made. A caller that passes its own can change limits
// first, as the decompression test does.
Result<std::unique_ptr<Context>> ReadBytes(const std::string& pdf, std::shared_ptr<Configuration> conf = nullptr) {
  if (!conf) conf = NewDefaultConfiguration();
  auto src = std::make_shared<MemorySource>(pdf);
  return Read(src, "mem.pdf", src->Size(), conf);
}

// Success gets a text of its own, so a document that reads when it should not shows up as a plain
// mismatch, and a test that expects success can compare with it.
std::string ReadError(const std::string& pdf) {
  auto r = ReadBytes(pdf);
  return r ? std::string("(read succeeded)") : r.error().Message();
}

// Runs a tool for at most 60 seconds. A tool that can't be run yields an empty string; one that
// exits with an error is reported as a failure, but its output is still returned.
std::string RunTool(const std::vector<std::string>& argv) {
  auto r = common::RunProcess(argv, {.timeout = std::chrono::seconds(60)});
  EXPECT_TRUE(r.has_value()) << argv[0];
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << argv[0] << " " << argv.back() << ": " << r->err;
  return r->out;
}

// The source every qpdf variant is made from: text, a picture stream qpdf leaves alone, metadata, strings.
// With `objstm` (cross-reference streams and hybrids only), two more objects live in an object stream.
std::string SourceDocument(XRef kind = XRef::kTable, bool objstm = false) {
  // Add numbers the objects from 1 in the order of the calls, and the texts refer to each other by
  // those numbers. An object put in between would shift the later ones and break the references
  // and the trailer.
  PdfBuilder b;
  b.Add(objstm ? "<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R /Extra 9 0 R >>"
               : "<< /Type /Catalog /Pages 2 0 R /Metadata 6 0 R >>");
  b.Add("<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
  b.Add("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R "
        "/Resources << /XObject << /Im1 5 0 R >> >> /Rotate 0 /UserUnit 1.5 >>");
  b.AddStream("", "BT /F1 12 Tf 72 720 Td (Hello \\(World\\)) Tj ET\n0.5 0 0 0.5 0 0 cm /Im1 Do");
  std::string pixels;
  // 37 shares no factor with 256, so the values run through all 256 bytes before repeating: 11,
  // 48, 85 and so on. Line ends and zero bytes therefore occur inside the stream data.
  for (int i = 0; i < 700; ++i) pixels.push_back(static_cast<char>((i * 37 + 11) % 256));
  b.AddStream("/Type /XObject /Subtype /Image /Width 10 /Height 10 /ColorSpace /DeviceRGB /BitsPerComponent 8 "
              "/Filter /DCTDecode",
              pixels);
  b.AddStream("/Type /Metadata /Subtype /XML", "<?xpacket begin='' id='W5M0MpCehiHzreSzNTczkc9d'?><x:xmpmeta "
                                              "xmlns:x='adobe:ns:meta/'/><?xpacket end='r'?>");
  // Covers the ways a string can be written: escaped brackets, hex digits, octal codes and a line
  // continued after a backslash. The array adds the simple kinds, among them a name with an
  // escaped letter, where #41 stands for A.
  b.Add("<< /Title (Hello \\(World\\)) /Subject <414243> /Keywords (\\001\\002\\377) /Author (a\\\nb) "
        "/Custom [true false null 1 -2 3.25 /N#41me] >>");
  if (objstm) b.AddObjectStream(9, {"<< /Note (in an object stream) /Next 10 0 R >>", "[1 2 (three)]"});
  // The padding takes the file past the 512 bytes that the reader requires.
  return b.PadTo(1024).Build(kTrailer, kind);
}

// Builder-made files qpdf does not write: hybrids (a classic table whose /XRefStm stream adds objects) and
// incremental updates over each kind of section.
void WriteBuilderVariants(const fs::path& dir) {
  // The update carries just the changed objects, and its section refers back to the newest section
  // of the base, from which the rest is still found.
  auto update = [](const std::string& base, XRef kind) {
    PdfBuilder u;
    u.Set(3, "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 612 792] /Contents 4 0 R /Rotate 90 >>");
    // Over a base with an object stream this moves object 9 out of it; over a plain base it is
    // simply a new object.
    u.Set(9, "<< /Note (moved out of the object stream) >>");
    // Number 12 leaves numbers before it unused, so the updated section has to describe more than
    // one run of objects.
    u.Set(12, "<< /Added true >>");
    return u.BuildUpdate(base, testsupport::LastStartXRef(base), kTrailer, kind);
  };
  // The file names written here are repeated in kReadable, which is what makes the tests pick them
  // up.
  testsupport::WriteBytes(dir / "hybrid.pdf", SourceDocument(XRef::kHybrid));
  testsupport::WriteBytes(dir / "hybrid-objstm.pdf", SourceDocument(XRef::kHybrid, true));
  testsupport::WriteBytes(dir / "update-table.pdf", update(SourceDocument(), XRef::kTable));
  testsupport::WriteBytes(dir / "update-stream.pdf", update(SourceDocument(XRef::kStream, true), XRef::kStream));
  testsupport::WriteBytes(dir / "update-hybrid.pdf", update(SourceDocument(XRef::kHybrid, true), XRef::kTable));
}

// Our value compared with qpdf's JSON form of it.
void Compare(XRefTable& t, const Object& ours, const nlohmann::json& q, const std::string& where,
             bool stream_dict = false) {
  SCOPED_TRACE(where);
  // Arrays and dictionaries are compared by recursion, while references are compared as text and
  // not followed, so loops between objects can't make this run forever. An ASSERT in here leaves
  // just the current value; its neighbours are still compared.
  std::visit(
      [&](const auto& v) {
        using T = std::decay_t<decltype(v)>;
        // PDF's null object is held as the empty alternative of the variant.
        if constexpr (std::is_same_v<T, std::monostate>) {
          EXPECT_TRUE(q.is_null());
        } else if constexpr (std::is_same_v<T, Boolean>) {
          EXPECT_EQ(q, v.value);
        } else if constexpr (std::is_same_v<T, Integer>) {
          EXPECT_EQ(q, v.value);
        } else if constexpr (std::is_same_v<T, Float>) {
          ASSERT_TRUE(q.is_number());
          EXPECT_DOUBLE_EQ(q.get<double>(), v.value);
        } else if constexpr (std::is_same_v<T, Name>) {
          // qpdf writes names with their #xx escapes resolved where it can.
          ASSERT_TRUE(q.is_string());
          std::string n = q.get<std::string>();
          // Our names keep their escapes as written, so the one escaped name in the source needs
          // its decoded spelling allowed for.
          EXPECT_TRUE(n == "/" + v.value || (v.value == "N#41me" && n == "/NAme")) << n;
        } else if constexpr (std::is_same_v<T, StringLiteral> || std::is_same_v<T, HexLiteral>) {
          Result<std::string> bytes;
          // Literal strings are held with their backslash escapes and hex strings as digits. Both
          // are turned into plain bytes before comparing.
          if constexpr (std::is_same_v<T, StringLiteral>) {
            bytes = Unescape(v.value);
          } else {
            bytes = v.Bytes();
          }
          ASSERT_TRUE(bytes.has_value());
          std::string s = q.get<std::string>();
          // qpdf marks a string as b: followed by hex digits or u: followed by text, so the first
          // two characters are cut off in either case.
          if (s.starts_with("b:")) {
            EXPECT_EQ(common::HexLower(*bytes), s.substr(2));
          } else {
            ASSERT_TRUE(s.starts_with("u:")) << s;
            EXPECT_EQ(*bytes, s.substr(2));
          }
        } else if constexpr (std::is_same_v<T, IndirectRef>) {
          EXPECT_EQ(q, fmt::format("{} {} R", v.ObjectNumber, v.GenerationNumber));
        } else if constexpr (std::is_same_v<T, ArrayPtr>) {
          ASSERT_TRUE(q.is_array());
          ASSERT_EQ(q.size(), v->Len());
          // The path grows with each level, as in "obj:2 0 R/Kids[0]", so a failure deep in an
          // object can be located from the trace.
          for (size_t i = 0; i < v->Len(); ++i) Compare(t, (*v)[i], q[i], where + "[" + std::to_string(i) + "]");
        } else if constexpr (std::is_same_v<T, DictPtr>) {
          ASSERT_TRUE(q.is_object());
          std::set<std::string> theirs;
          for (auto it = q.begin(); it != q.end(); ++it) {
            // In PDF an entry whose value is null counts as missing, so such keys are left out of
            // the set.
            if (!it.value().is_null()) theirs.insert(it.key());
          }
          std::set<std::string> mine;
          // With the data written to files, qpdf leaves /Length out of stream dictionaries.
          for (const auto& [k, val] : v->Entries()) {
            if (!(stream_dict && k == "Length")) mine.insert("/" + (k == "N#41me" ? "NAme" : k));
          }
          EXPECT_EQ(mine, theirs);
          for (const auto& [k, val] : v->Entries()) {
            // A key that one side lacks has already been reported by the comparison of the sets.
            // Looking it up in a constant JSON object would be undefined, hence the check.
            if (q.contains("/" + k)) Compare(t, val, q["/" + k], where + "/" + k);
          }
        } else if constexpr (std::is_same_v<T, RawString>) {
          // This kind has no counterpart in a file's syntax, so meeting one in a document that was
          // read is a failure in itself.
          ADD_FAILURE() << "raw string read from a file";
        } else {
          // What remains are the stream kinds, and for those the dictionary is compared. Stream
          // data is checked by the caller.
          Compare(t, Object{v->dict}, q, where);
        }
      },
      ours);
}

struct Variant {
  std::string name;
  std::string key_hex;  // empty when not encrypted
};

// Making the variants means running an outside tool, so they are made once for the suite and then
// shared. The tests must leave these files unchanged.
class QpdfVariants : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // A pointer ties the directory's life to the suite's set-up and tear-down instead of to the
    // program's static objects.
    dir_ = new testsupport::TempDir();
    testsupport::WriteBytes(dir_->path() / "source.pdf", SourceDocument());
    // SUITE_SOURCE_DIR must name the root of the source tree, because the script is found relative
    // to it.
    fs::path script = fs::path(std::getenv("SUITE_SOURCE_DIR")) / "tests/fixtures/pdf/make-variants";
    RunTool({script.string(), (dir_->path() / "source.pdf").string(), (dir_->path() / "v").string()});
    // Runs after the script, so that the hand-built files join qpdf's in the same directory.
    WriteBuilderVariants(dir_->path() / "v");
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static fs::path File(const std::string& name) { return dir_->path() / "v" / name; }
  static testsupport::TempDir* dir_;
};
testsupport::TempDir* QpdfVariants::dir_ = nullptr;

// Files that have to read without error. The refused ones have a test of their own, so a variant
// added to the script is covered once its name stands here.
const char* const kReadable[] = {"classic.pdf",          "objstm.pdf",        "linearized.pdf", "r2-rc4-40.pdf",
                                 "r3-rc4-128.pdf",       "r4-aes.pdf",        "r4-rc4.pdf",     "r4-aes-clearmeta.pdf",
                                 "r4-aes-objstm.pdf",    "r3-no-owner.pdf",   "hybrid.pdf",     "hybrid-objstm.pdf",
                                 "update-table.pdf",     "update-stream.pdf", "update-hybrid.pdf"};

TEST_F(QpdfVariants, TableObjectsStreamsAndKeysEqualQpdf) {
  for (const char* name : kReadable) {
    SCOPED_TRACE(name);
    std::string path = File(name).string();
    auto conf = NewDefaultConfiguration();
    auto ctx = ReadFile(path, conf);
    ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
    XRefTable& t = (*ctx)->Table;

    // The cross-reference table.
    std::string want = RunTool({"qpdf", "--show-xref", path});
    std::string got;
    // The listing is compared as one text, so entries must come in the order qpdf prints them, by
    // object number.
    for (const auto& [nr, e] : t.Table) {
      if (e.Free) continue;
      if (e.ObjectStream) {
        // Objects in an object stream have generation 0 by definition, so it is written out
        // instead of being taken from the entry.
        got += fmt::format("{}/0: compressed; stream = {}, index = {}\n", nr, *e.ObjectStream, *e.ObjectStreamInd);
      } else if (e.Offset && *e.Offset > 0) {
        got += fmt::format("{}/{}: uncompressed; offset = {}\n", nr, *e.Generation, *e.Offset);
      }
    }
    EXPECT_EQ(got, want);
    std::string bytes = testsupport::ReadBytes(path);
    // Reading also reports through the configuration: afterwards Offset holds the position of the
    // newest cross-reference section.
    EXPECT_EQ(conf->Offset, testsupport::LastStartXRef(bytes));

    // The file key.
    std::string enc = RunTool({"qpdf", "--show-encryption-key", "--show-encryption", path});
    auto k = enc.find("Encryption key = ");
    // Without that line in qpdf's output the file is not encrypted, and then no key may have been
    // set.
    if (k == std::string::npos) {
      EXPECT_TRUE(t.EncKey.empty());
    } else {
      // "Encryption key = " is 17 characters long, so the key runs from k + 17 to the end of the
      // line.
      std::string key = enc.substr(k + 17, enc.find('\n', k) - k - 17);
      EXPECT_EQ(common::HexLower(t.EncKey), key);
      EXPECT_FALSE(key.empty());
    }

    // Every object and stream, raw (decrypted but still encoded) and decoded.
    fs::path jd = dir_->path() / (std::string("json-") + name);
    // Each variant gets its own directory, since the stream files of different variants would
    // otherwise have the same names.
    fs::create_directories(jd);
    // Element 1 of the "qpdf" array holds the objects; element 0 describes the file. Decode level
    // none leaves the filters in place, so the data files match what StreamRaw returns.
    auto raw = nlohmann::json::parse(RunTool({"qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=file",
                                          "--json-stream-prefix=" + (jd / "raw").string(), "--decode-level=none",
                                          path}))["qpdf"][1];
    // The second run undoes the general-purpose filters but not those for pictures, and its data
    // is what StreamContent is compared with.
    auto flt = nlohmann::json::parse(RunTool({"qpdf", "--json=2", "--json-key=qpdf", "--json-stream-data=file",
                                          "--json-stream-prefix=" + (jd / "flt").string(),
                                          "--decode-level=generalized", path}))["qpdf"][1];
    int objects = 0, streams = 0;
    for (auto it = raw.begin(); it != raw.end(); ++it) {
      // The trailer sits among the objects under a key of its own and is passed over.
      if (!it.key().starts_with("obj:")) continue;
      // Keys look like "obj:4 0 R". The number starts after four characters, and stoll stops at
      // the blank, giving 4.
      int64_t nr = std::stoll(it.key().substr(4));
      XRefTableEntry* e = t.Find(nr);
      ASSERT_NE(e, nullptr) << it.key();
      ++objects;
      // An entry holds either "value" or "stream", so plain objects are finished here.
      if (it.value().contains("value")) {
        Compare(t, e->Obj, it.value()["value"], it.key());
        continue;
      }
      StreamDict* sd = AsStream(e->Obj);
      ASSERT_NE(sd, nullptr) << it.key();
      // The flag tells Compare to ignore our Length, which qpdf's dictionary does not have in this
      // mode.
      Compare(t, Object{sd->dict}, it.value()["stream"]["dict"], it.key(), true);
      auto r = (*ctx)->StreamRaw(*sd);
      ASSERT_TRUE(r.has_value()) << it.key() << ": " << r.error().Message();
      EXPECT_EQ(**r, testsupport::ReadBytes(it.value()["stream"]["datafile"].get<std::string>())) << it.key();
      const auto& fs = flt[it.key()]["stream"];
      // qpdf removes Filter from a dictionary once it has decoded the data. If it is still there,
      // as for the DCTDecode picture, the data file is still encoded and can't be compared with
      // ours.
      bool decoded_by_qpdf = !fs["dict"].contains("/Filter");
      if (decoded_by_qpdf) {
        auto c = (*ctx)->StreamContent(*sd);
        ASSERT_TRUE(c.has_value()) << it.key() << ": " << c.error().Message();
        EXPECT_EQ(**c, testsupport::ReadBytes(fs["datafile"].get<std::string>())) << it.key();
      }
      ++streams;
    }
    // The source alone has seven objects, three of them streams. The lower bounds keep an empty or
    // misread JSON from passing with nothing compared.
    EXPECT_GE(objects, 7);
    EXPECT_GE(streams, 3);
  }
}

// Objects are not kept by reading; one asked for afterwards is read again and must equal what a reading that
// keeps every object (and decodes every stream) holds.
TEST_F(QpdfVariants, ObjectsAskedForLaterEqualKeptOnes) {
  for (const char* name : kReadable) {
    SCOPED_TRACE(name);
    auto keep_conf = NewDefaultConfiguration();
    // This setting makes reading keep the objects it loads, which gives the reference to compare
    // the other document with.
    keep_conf->DecodeAllStreams = true;
    auto kept = ReadFile(File(name).string(), keep_conf);
    auto lazy = ReadFile(File(name).string(), NewDefaultConfiguration());
    ASSERT_TRUE(kept.has_value()) << kept.error().Message();
    ASSERT_TRUE(lazy.has_value()) << lazy.error().Message();
    XRefTable& k = (*kept)->Table;
    XRefTable& l = (*lazy)->Table;
    ASSERT_EQ(k.Table.size(), l.Table.size());

    size_t held = 0, compared = 0;
    // Looks at the entries directly and before the loop below, because Find loads the object it is
    // asked for and would raise the count.
    for (const auto& [nr, e] : l.Table) {
      if (!IsNull(e.Obj)) ++held;
    }
    // Held after reading: the catalog, the encryption dictionary, the cross-reference streams.
    EXPECT_LE(held, 2 + (*lazy)->Read.XRefStreams.size());

    for (const auto& [nr, ke] : k.Table) {
      SCOPED_TRACE(nr);
      // Find reads the object again from the file when it is not held, which is the path this test
      // is about.
      XRefTableEntry* le = l.Find(nr);
      ASSERT_NE(le, nullptr);
      EXPECT_EQ(le->Free, ke.Free);
      EXPECT_EQ(le->Offset, ke.Offset);
      EXPECT_EQ(le->Generation, ke.Generation);
      EXPECT_EQ(le->Compressed, ke.Compressed);
      EXPECT_EQ(le->ObjectStream, ke.ObjectStream);
      EXPECT_EQ(le->ObjectStreamInd, ke.ObjectStreamInd);
      // Two values of different kinds could print alike, so the alternative held by the variant is
      // compared before the text.
      EXPECT_EQ(le->Obj.index(), ke.Obj.index());
      EXPECT_EQ(PDFString(le->Obj), PDFString(ke.Obj));
      if (StreamDict* ks = AsStream(ke.Obj)) {
        StreamDict* ls = AsStream(le->Obj);
        ASSERT_NE(ls, nullptr);
        auto kr = (*kept)->StreamRaw(*ks);
        auto lr = (*lazy)->StreamRaw(*ls);
        ASSERT_TRUE(kr.has_value() && lr.has_value());
        EXPECT_EQ(**lr, **kr);
      }
      ++compared;
    }
    EXPECT_GE(compared, 7u);
    // Asked for twice, an object is the same (shared) value.
    auto cat = l.Catalog().value();
    // Compares pointers and not contents: a second lookup must give the same dictionary, or a
    // change made through one would be lost to the other.
    EXPECT_EQ(AsDict(l.Find(l.Root->ObjectNumber)->Obj), cat);
  }
}

TEST_F(QpdfVariants, RefusedEncryptionGivesItsText) {
  struct Row {
    const char* file;
    std::string err;
  } rows[] = {
      {"refused-r6.pdf", "getV: \"V\" must be one of 1,2,4"},
      {"refused-userpw.pdf", "user password authentication error"},
  };
  for (const auto& r : rows) {
    auto ctx = ReadFile(File(r.file).string(), NewDefaultConfiguration());
    ASSERT_FALSE(ctx.has_value()) << r.file;
    EXPECT_EQ(ctx.error().Message(), r.err);
  }
}

// In this file the metadata stream is left unencrypted while the rest is not. Decrypting it as
// well would turn readable text into noise, so finding the word in the content shows that it was
// left alone.
TEST_F(QpdfVariants, MetadataInClearIsNotDecrypted) {
  auto ctx = ReadFile(File("r4-aes-clearmeta.pdf").string(), NewDefaultConfiguration());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  auto cat = (*ctx)->Table.Catalog().value();
  auto ref = cat->IndirectRefEntry("Metadata").value();
  StreamDict* sd = AsStream((*ctx)->Table.Find(ref.ObjectNumber)->Obj);
  ASSERT_NE(sd, nullptr);
  auto c = (*ctx)->StreamContent(*sd);
  ASSERT_TRUE(c.has_value()) << c.error().Message();
  EXPECT_NE((*c)->find("xmpmeta"), std::string::npos);
}

TEST(PdfRead, FileErrors) {
  testsupport::TempDir dir;
  // The quotes in the name check that it is escaped in the message. The system's own reason
  // follows the colon, so just the start of the text is compared.
  auto missing = ReadFile((dir.path() / "no \"such\".pdf").string(), NewDefaultConfiguration());
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().Message().starts_with("can't open \"" + dir.path().string() + "/no \\\"such\\\".pdf\": "))
      << missing.error().Message();
  // A FIFO is refused without waiting for a writer.
  fs::path fifo = dir.path() / "fifo.pdf";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto f = ReadFile(fifo.string(), NewDefaultConfiguration());
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("not a regular file"), std::string::npos);
}

// A plain three-object document as the base for hand-made edits.
std::string Plain(XRef kind = XRef::kTable, const std::string& trailer = "/Root 1 0 R") {
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
  b.Add("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>");
  // Padded to 700 bytes because files below 512 are refused. The trailer comes after the objects,
  // so entries added to it do not move them.
  return b.PadTo(700).Build(trailer, kind);
}

// Changes the first occurrence and fails the test if there is none, so that an edit which no
// longer fits the builder's output can't go unnoticed and leave the document valid.
std::string Replace(std::string s, const std::string& from, const std::string& to) {
  size_t i = s.find(from);
  EXPECT_NE(i, std::string::npos) << from;
  if (i != std::string::npos) s.replace(i, from.size(), to);
  return s;
}

// Rewrites the line ends of the cross-reference section (from "xref" up to "trailer").
std::string XRefLineEnds(const std::string& pdf, const std::string& eol, bool blank_before) {
  // The newline in front keeps "startxref" from matching, and the added 1 steps over it to the x.
  size_t a = pdf.rfind("\nxref\n") + 1;
  size_t b = pdf.find("trailer", a);
  std::string sec = pdf.substr(a, b - a), out;
  for (size_t i = 0; i < sec.size(); ++i) {
    if (sec[i] == '\n' && i == 4) {
      out += eol;  // "xref" itself must stay alone on its line
    } else if (sec[i] == '\n') {
      // The builder's entries are 18 characters plus a blank and LF. Dropping the blank first
      // allows lengths of 19 with CR or LF, 20 with CR LF and 21 with a blank and CR LF.
      if (!out.empty() && out.back() == ' ') out.pop_back();
      out += (blank_before ? " " : "") + eol;
    } else {
      out += sec[i];
    }
  }
  std::string res = pdf.substr(0, a) + out + pdf.substr(b);
  // startxref stays right: the section starts where it did.
  return res;
}

TEST(PdfRead, CrossReferenceTablesReadAlike) {
  std::string base = Plain();
  struct Row {
    const char* what;
    std::string pdf;
  } rows[] = {
      {"LF, 20-byte entries", base},
      {"CR LF, 20-byte entries", XRefLineEnds(base, "\r\n", false)},
      {"CR alone, 19-byte entries", XRefLineEnds(base, "\r", false)},
      {"LF alone, 19-byte entries", XRefLineEnds(base, "\n", false)},
      {"blank and CR", XRefLineEnds(base, "\r", true)},
      {"blank, CR LF: 21-byte entries", XRefLineEnds(base, "\r\n", true)},
      {"trailer<< on its line", Replace(base, "trailer\n<<", "trailer<<\n")},
      {"two startxref in the window", base + "%%EOF\nstartxref\n" + std::to_string(testsupport::LastStartXRef(base)) +
                                          "\n%%EOF\n"},
  };
  for (const auto& r : rows) {
    auto ctx = ReadBytes(r.pdf);
    ASSERT_TRUE(ctx.has_value()) << r.what << ": " << ctx.error().Message();
    auto& t = (*ctx)->Table;
    // Three objects and the head of the free list, whatever the line ends look like.
    EXPECT_EQ(t.Table.size(), 4u) << r.what;
    EXPECT_EQ(t.Size, 4) << r.what;
    // Where two startxref lines are in reach, the last one counts.
    EXPECT_EQ((*ctx)->Conf->Offset, testsupport::LastStartXRef(r.pdf)) << r.what;
    auto cat = t.Catalog();
    ASSERT_TRUE(cat.has_value() && *cat) << r.what;
    EXPECT_EQ((*cat)->Type(), "Catalog") << r.what;
  }
}

TEST(PdfRead, RefusalsGiveTheirTexts) {
  std::string base = Plain();
  int64_t sx = testsupport::LastStartXRef(base);
  // Each row changes one thing in a document that otherwise reads, and the whole message is
  // compared. The first keeps 100 bytes and adds 18, hence the 118 in its text. The second adds
  // 600 blanks, which push startxref out of the last 512 bytes.
  struct Row {
    const char* what;
    std::string pdf;
    std::string err;
  } rows[] = {
      {"fewer than 512 bytes", base.substr(0, 100) + "startxref\n0\n%%EOF\n",
       "Read: xRefTable failed: offsetLastXRefSection: file of 118 bytes is shorter than 512 bytes"},
      {"startxref before the last 512 bytes", base + std::string(600, ' '),
       "Read: xRefTable failed: cannot find last xrefsection pointer"},
      {"no %%EOF", base.substr(0, base.size() - 6), "Read: xRefTable failed: no matching %%EOF for startxref"},
      {"not a number", Replace(base, "startxref\n" + std::to_string(sx), "startxref\nx1"),
       "Read: xRefTable failed: corrupted xref section"},
      {"header 2.0", Replace(base, "%PDF-1.4", "%PDF-2.0"),
       "Read: xRefTable failed: headerVersion: unknown PDF Header Version: 2.0"},
      {"no header", Replace(base, "%PDF-1.4", "%XYZ-1.4"),
       "Read: xRefTable failed: headerVersion: corrupt pfd file - no header version available"},
      {"9-digit position", Replace(base, "0000000000 65535 f", "000000000 65535 f"),
       "Read: xRefTable failed: parseXRefTableEntry: corrupt xref subsection header"},
      {"11-digit position", Replace(base, "0000000000 65535 f", "00000000000 65535 f"),
       "Read: xRefTable failed: parseXRefTableEntry: corrupt xref subsection header"},
      {"entry type x", Replace(base, "0000000000 65535 f", "0000000000 65535 x"),
       "Read: xRefTable failed: parseXRefTableEntry: corrupt xref subsection entry"},
      {"no trailer", Replace(base, "trailer", "trailor"),
       "Read: xRefTable failed: xrefsection: missing trailer dict, line = <trailor>"},
      {"trailer not a dict", Replace(base, "trailer\n<<", "trailer\n(x)<<"),
       "Read: xRefTable failed: parseXRefSection: corrupt trailer dict"},
      {"no Root", Replace(base, "/Root 1 0 R", "/Rot 1 0 R"),
       "Read: xRefTable failed: parseTrailerInfo: missing entry \"Root\""},
      {"no Size", Replace(base, "/Size 4", "/Sixe 4"),
       "Read: xRefTable failed: parseTrailerInfo: missing entry \"Size\""},
      {"Encrypt without ID", Replace(base, "/Root 1 0 R", "/Root 1 0 R/Encrypt 3 0 R"),
       "Read: xRefTable failed: parseTrailerInfo: missing entry \"ID\""},
      {"huge entry count", Replace(base, "0 1\n0000000000", "0 999999999999\n0000000000"),
       "Read: xRefTable failed: parseXRefTableEntry: corrupt xref subsection header"},
      {"object number mismatch", Replace(base, "2 0 obj", "5 0 obj"),
       "dereferenceObject: problem dereferencing object 2: object: non matching objNr(5) or "
       "generationNumber(0) tags found."},
      {"object runs past the end", Replace(base, "0000000015 00000 n", "0000099999 00000 n"),
       "dereferenceObject: problem dereferencing object 1: EOF"},
  };
  for (const auto& r : rows) EXPECT_EQ(ReadError(r.pdf), r.err) << r.what;
}

TEST(PdfRead, TableEntryRules) {
  // The newest section's entry wins; an "n" entry at position 0 gives way to an older one.
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[]/Count 0>>");
  std::string v1 = b.PadTo(700).Build("/Root 1 0 R");
  PdfBuilder u;
  // Redefines object 2 with an extra entry, by which the two versions can be told apart.
  u.Set(2, "<</Type/Pages/Kids[]/Count 0/Newer true>>");
  u.Set(3, "(three)");
  std::string v2 = u.BuildUpdate(v1, testsupport::LastStartXRef(v1), "/Root 1 0 R");
  // Make the update's entry for object 3 "in use at position 0".
  v2 = Replace(v2, fmt::format("{:010} 00000 n \n", u.Offset(3)), "0000000000 00000 n \n");
  auto ctx = ReadBytes(v2);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  auto& t = (*ctx)->Table;
  auto pages = std::get<DictPtr>(t.Find(2)->Obj);
  EXPECT_EQ(pages->BooleanEntry("Newer"), true);
  // No older section has an object 3 either, so once the entry at position 0 is passed over the
  // object does not exist.
  EXPECT_FALSE(t.Exists(3));
  // Offset names the section of the update, not that of the document below it.
  EXPECT_EQ((*ctx)->Conf->Offset, u.XRefOffset());
}

TEST(PdfRead, CrossReferenceStreams) {
  std::string s = Plain(XRef::kStream);
  auto ctx = ReadBytes(s);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_TRUE((*ctx)->Read.UsingXRefStreams);
  EXPECT_EQ((*ctx)->Conf->Offset, testsupport::LastStartXRef(s));
  // The builder numbers the cross-reference stream after the three objects, and it is kept in the
  // table as object 4.
  EXPECT_TRUE(std::holds_alternative<XRefStreamDictPtr>((*ctx)->Table.Find(4)->Obj));

  // W [0 2 1]: every entry is type 1. Entry 0 then points at offset 0 and is passed over.
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[]/Count 0>>");
  std::string body = b.PadTo(700).Build("/Root 1 0 R");
  // Cuts off the classic table. The objects before it keep their places, so the offsets asked of
  // the builder still hold.
  body = body.substr(0, body.find("xref\n"));
  std::string data;
  for (int n = 0; n < 3; ++n) {
    int64_t off = n == 0 ? 0 : b.Offset(n);
    // A row is three bytes: the offset in two, high byte first, and the generation in one. A type
    // field of width 0 takes no bytes and stands for type 1. An offset of 300 would be 01 2C 00.
    data += std::string{static_cast<char>(off >> 8), static_cast<char>(off & 0xFF), '\0'};
  }
  // The stream object starts where the cut-off table did, and startxref has to give this position.
  int64_t xpos = static_cast<int64_t>(body.size());
  std::string pdf = body + "3 0 obj\n<</Type/XRef/Size 3/W[0 2 1]/Root 1 0 R/Length " + std::to_string(data.size()) +
                    ">>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(xpos) + "\n%%EOF\n";
  // Entry 0 reads as type 1 too, in use at position 0, so the free list has no head.
  EXPECT_EQ(ReadError(pdf), "Read: xRefTable failed: Free: object #0 found, but not free.");
}

TEST(PdfRead, HybridTableEntryShadowsStream) {
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[]/Count 0>>");
  b.Add("(three)");
  std::string h = b.PadTo(700).Build("/Root 1 0 R", XRef::kHybrid);
  auto ctx = ReadBytes(h);
  ASSERT_TRUE(ctx.has_value()) << ctx.error().Message();
  EXPECT_TRUE((*ctx)->Read.Hybrid);
  // In a hybrid file the stream that XRefStm points at is an object too, numbered after the three
  // added here.
  EXPECT_TRUE(std::holds_alternative<XRefStreamDictPtr>((*ctx)->Table.Find(4)->Obj));
  EXPECT_EQ(std::get<StringLiteral>((*ctx)->Table.Find(3)->Obj).value, "three");
  // Object 3 free in the table: the stream's entry for 3 does not count.
  std::string f = Replace(h, fmt::format("{:010} 00000 n \n", b.Offset(3)), "0000000000 00001 f \n");
  auto c2 = ReadBytes(f);
  ASSERT_TRUE(c2.has_value()) << c2.error().Message();
  // The table is consulted before the stream, so its free entry hides the stream's entry for the
  // same number.
  EXPECT_TRUE((*c2)->Table.Find(3)->Free);

  // Both texts are 11 characters long, which keeps the bytes after them in place.
  std::string withprev = Replace(h, "/Type /XRef", "/Prev 9    ");
  EXPECT_EQ(ReadError(withprev), "Read: xRefTable failed: parseHybridXRefStream: previous xref stream not allowed");
}

TEST(PdfRead, PrevCycleEndsWithAnError) {
  std::string base = Plain();
  int64_t sx = testsupport::LastStartXRef(base);
  // The section names itself as its predecessor. The change lies behind the start of the section,
  // so the position put in still points at it.
  std::string cyc = Replace(base, "/Root 1 0 R", "/Root 1 0 R/Prev " + std::to_string(sx));
  EXPECT_EQ(ReadError(cyc), fmt::format("Read: xRefTable failed: buildXRefTableStartingAt: xref section at offset "
                                        "{} is read twice (/Prev cycle)",
                                        sx));
}

TEST(PdfRead, StreamDataPositionsAndLengths) {
  struct Row {
    const char* what;
    std::string object;  // object 4, referenced from the catalog
    std::string raw;     // expected raw bytes, or
    std::string err;     // expected error
  } rows[] = {
      {"CR LF", "<</Length 3>>stream\r\nabc\r\nendstream", "abc", ""},
      {"CR", "<</Length 3>>stream\rabc\nendstream", "abc", ""},
      {"LF", "<</Length 3>>stream\nabc\nendstream", "abc", ""},
      {"blanks then data", "<</Length 3>> stream   abc\nendstream", "abc", ""},
      {"short Length", "<</Length 2>>stream\nabc\nendstream", "ab", ""},
      {"Length 0", "<</Length 0>>stream\n\nendstream", "", ""},
      {"indirect Length", "<</Length 5 0 R>>stream\nabcd\nendstream", "abcd", ""},
      {"stream inside a string", "<</A(stream)>>", "", ""},
      {"negative Length", "<</Length -5>>stream\nabc\nendstream", "",
       "dereferenceObject: problem dereferencing stream 4: LoadEncodedStreamContent: negative stream length -5"},
      {"Length past the end", "<</Length 99999999999>>stream\nabc\nendstream", "",
       "dereferenceObject: problem dereferencing stream 4: LoadEncodedStreamContent: stream of 99999999999 bytes"},
      {"no Length", "<<>>stream\nabc\nendstream", "",
       "dereferenceObject: problem dereferencing stream 4: LoadEncodedStreamContent: missing streamLength"},
      {"filter name with a parameter array", "<</Length 3/Filter/FlateDecode/DecodeParms[<<>>]>>stream\nabc\nendstream",
       "", "dereferenceObject: problem dereferencing object 4: pdfFilterPipeline: corrupt Dict: [\n\t<<\n\t>>\n\t]\n"},
      {"filter array element not a name", "<</Length 3/Filter[1]>>stream\nabc\nendstream", "",
       "dereferenceObject: problem dereferencing object 4: buildFilterPipeline: FilterArray elements corrupt"},
      {"filter of a wrong kind", "<</Length 3/Filter 7>>stream\nabc\nendstream", "",
       "dereferenceObject: problem dereferencing object 4: pdfFilterPipeline: Expected filterArray corrupt, 7 Integer"},
  };
  for (const auto& r : rows) {
    PdfBuilder b;
    // The row's object has to become number 4. Object 3 is therefore a mere null, and object 5 is
    // the integer 4 that the indirect Length refers to.
    b.Add("<</Type/Catalog/Pages 2 0 R/X 4 0 R>>");
    b.Add("<</Type/Pages/Kids[]/Count 0>>");
    b.Add("null");
    b.Add(r.object);
    b.Add("4");
    std::string pdf = b.PadTo(700).Build("/Root 1 0 R");
    auto ctx = ReadBytes(pdf);
    if (!r.err.empty()) {
      ASSERT_FALSE(ctx.has_value()) << r.what;
      // Some of these messages go on after the part given, so the start is compared.
      EXPECT_TRUE(ctx.error().Message().starts_with(r.err)) << r.what << ": " << ctx.error().Message();
      continue;
    }
    ASSERT_TRUE(ctx.has_value()) << r.what << ": " << ctx.error().Message();
    Object& o = (*ctx)->Table.Find(4)->Obj;
    StreamDict* sd = AsStream(o);
    // The word stands inside a string here, so it must not be taken for the start of stream data,
    // and the object stays a plain dictionary.
    if (std::string(r.what) == "stream inside a string") {
      EXPECT_EQ(sd, nullptr);
      EXPECT_TRUE(std::holds_alternative<DictPtr>(o));
      continue;
    }
    ASSERT_NE(sd, nullptr) << r.what;
    auto raw = (*ctx)->StreamRaw(*sd);
    ASSERT_TRUE(raw.has_value()) << r.what << ": " << raw.error().Message();
    EXPECT_EQ(**raw, r.raw) << r.what;
    if (std::string(r.what) == "Length 0") {
      EXPECT_EQ(sd->Content, "");
    }
    if (std::string(r.what) == "indirect Length") {
      // The object that supplies the length is an ordinary object and must be in the table like
      // the others.
      EXPECT_EQ(std::get<Integer>((*ctx)->Table.Find(5)->Obj).value, 4);
    }
  }
}

// A document whose objects 3 and 4 live in object stream 5, with a stream of our choosing.
std::string WithObjectStream(const std::string& objstm_dict, const std::string& objstm_data, int index_of_4 = 1) {
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R/A 3 0 R/B 4 0 R>>");
  b.Add("<</Type/Pages/Kids[]/Count 0>>");
  // Numbers 3 and 4 are skipped in the file body, because those objects exist only inside stream
  // 5.
  b.Set(5, "<<" + objstm_dict + "/Length " + std::to_string(objstm_data.size()) + ">>\nstream\n" + objstm_data +
               "\nendstream");
  std::string body = b.PadTo(700).Build("/Root 1 0 R");
  body = body.substr(0, body.find("xref\n"));
  // Writes v in n bytes, highest first: be(5, 4) gives 00 00 00 05.
  auto be = [](int64_t v, int n) {
    std::string s;
    for (int i = n - 1; i >= 0; --i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
  };
  // Rows follow W[1 4 2], 7 bytes each: the type, then an offset or stream number, then a
  // generation or index. Seven rows make 49 bytes. The first is the head of the free list with
  // generation 65535.
  std::string data = be(0, 1) + be(0, 4) + be(65535, 2);
  data += be(1, 1) + be(b.Offset(1), 4) + be(0, 2);
  data += be(1, 1) + be(b.Offset(2), 4) + be(0, 2);
  // Type 2 means the object is in a stream: object 3 in stream 5 at index 0, and object 4 in the
  // same stream at the index the caller chose.
  data += be(2, 1) + be(5, 4) + be(0, 2);
  data += be(2, 1) + be(5, 4) + be(index_of_4, 2);
  data += be(1, 1) + be(b.Offset(5), 4) + be(0, 2);
  int64_t xpos = static_cast<int64_t>(body.size());
  // The cross-reference stream lists itself too, as object 6 at the place where the body ends.
  data += be(1, 1) + be(xpos, 4) + be(0, 2);
  return body + "6 0 obj\n<</Type/XRef/Size 7/W[1 4 2]/Root 1 0 R/Length " + std::to_string(data.size()) +
         ">>\nstream\n" + data + "\nendstream\nendobj\nstartxref\n" + std::to_string(xpos) + "\n%%EOF\n";
}

TEST(PdfRead, ObjectStreams) {
  // The offset table "3 0 4 4 " is 8 bytes, which is First. Object 3 is at offset 0 behind it,
  // "(a)", and object 4 at offset 4, "[1 2]".
  auto ok = ReadBytes(WithObjectStream("/Type/ObjStm/N 2/First 8", "3 0 4 4 (a) [1 2]"));
  ASSERT_TRUE(ok.has_value()) << ok.error().Message();
  auto& t = (*ok)->Table;
  EXPECT_EQ(std::get<StringLiteral>(t.Find(3)->Obj).value, "a");
  EXPECT_EQ(PDFString(t.Find(4)->Obj), "[1 2]");
  EXPECT_EQ(t.Find(4)->Generation, 0);
  // Once unpacked, the entry is treated like that of an ordinary object, with generation 0 and the
  // mark removed.
  EXPECT_FALSE(t.Find(4)->Compressed);

  struct Row {
    const char* what;
    std::string pdf;
    std::string err;
  } rows[] = {
      {"no objects", WithObjectStream("/Type/ObjStm/N 0/First 0", ""),
       "decodeObjectStreams: objArray should be set!"},
      {"index beyond the stream", WithObjectStream("/Type/ObjStm/N 2/First 8", "3 0 4 4 (a) [1 2]", 7),
       "decompressXRefTableEntry: problem dereferencing object stream 5: IndexedObject(7): object not available"},
      {"odd offset table", WithObjectStream("/Type/ObjStm/N 2/First 6", "3 0 4 (a) [1 2]"),
       "decodeObjectStreams: problem decoding object stream 5\n: parseObjectStream: corrupt object stream dict"},
      {"decreasing offsets", WithObjectStream("/Type/ObjStm/N 2/First 8", "3 4 4 0 (a) [1 2]"),
       "decodeObjectStreams: problem decoding object stream 5\n: parseObjectStream: object offset 0 out of order"},
      {"First beyond the data", WithObjectStream("/Type/ObjStm/N 2/First 900", "3 0 4 4 (a) [1 2]"),
       "decodeObjectStreams: problem decoding object stream 5\n: parseObjectStream: First 900 lies outside"},
      {"not an object stream", WithObjectStream("/N 2/First 8", "3 0 4 4 (a) [1 2]"),
       "decodeObjectStreams: corrupt object stream"},
      {"stream member", WithObjectStream("/Type/ObjStm/N 2/First 8", "3 0 4 4 (a) <</Length 3>>"),
       "decodeObjectStreams: problem decoding object stream 5\n: compressedObject: Stream objects are not to be "
       "stored in an object stream"},
  };
  for (const auto& r : rows) {
    std::string e = ReadError(r.pdf);
    EXPECT_TRUE(e.starts_with(r.err)) << r.what << ": " << e;
  }
}

// Counts, offsets and depths a hostile file sets: each ends quickly, in its error or (where the reader never
// allocates or loops by the value) in a normal read, never in a huge allocation or a long loop.
TEST(PdfRead, HostileCountsAndDepthsEndQuickly) {
  std::string base = Plain();
  PdfBuilder deep;
  // 300 levels are enough to pass the limit of 256, and the brackets are balanced, so nothing but
  // the depth is wrong.
  deep.Add("<</Type/Catalog/Pages 2 0 R/X " + std::string(300, '[') + std::string(300, ']') + ">>");
  deep.Add("<</Type/Pages/Kids[]/Count 0>>");
  struct Row {
    const char* what;
    std::string pdf;
    std::string err;  // the start of the message; empty: the file reads
  } rows[] = {
      {"negative subsection count", Replace(base, "0 1\n0000000000", "0 -1\n0000000000"),
       "Read: xRefTable failed: xrefsection: missing trailer dict"},
      {"negative /Prev", Replace(base, "/Root 1 0 R", "/Root 1 0 R/Prev -20"),
       "Read: xRefTable failed: buildXRefTableStartingAt: negative xref section offset -20"},
      {"/Prev past the end", Replace(base, "/Root 1 0 R", "/Root 1 0 R/Prev 99999999999"), "Read: xRefTable failed: "},
      {"arrays nested 300 deep", deep.PadTo(700).Build("/Root 1 0 R"),
       "dereferenceObject: problem dereferencing object 1: parse: nesting deeper than 256 levels"},
      // N only counts; the offset table at the stream's start decides what is read.
      {"object stream with a negative count", WithObjectStream("/Type/ObjStm/N -2/First 8", "3 0 4 4 (a) [1 2]"), ""},
      {"object stream with a huge count", WithObjectStream("/Type/ObjStm/N 99999999999/First 8", "3 0 4 4 (a) [1 2]"), ""},
      {"object stream with a negative First", WithObjectStream("/Type/ObjStm/N 2/First -8", "3 0 4 4 (a) [1 2]"),
       "decodeObjectStreams: problem decoding object stream 5"},
  };
  for (const auto& r : rows) {
    // The steady clock is not affected by changes of the system time, so the measured span can be
    // relied on.
    auto start = std::chrono::steady_clock::now();
    std::string e = ReadError(r.pdf);
    if (r.err.empty()) {
      EXPECT_EQ(e, "(read succeeded)") << r.what;
    } else {
      EXPECT_TRUE(e.starts_with(r.err)) << r.what << ": " << e;
    }
    // Five seconds is far more than these small files need, and is there to catch a loop or an
    // allocation driven by a number in the file.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << r.what;
  }
}

TEST(PdfRead, ObjectStreamHoldingItselfIsRefused) {
  // Entry 5 (the object stream) is itself marked compressed in stream 5.
  std::string pdf = WithObjectStream("/Type/ObjStm/N 2/First 8", "3 0 4 4 (a) [1 2]");
  // The last stream in the file is the cross-reference stream. The searched text is 10 characters
  // long, so adding 10 gives the first byte of row 0.
  size_t xs = pdf.rfind(">>\nstream\n") + 10;
  // Row 5 of the cross-reference stream: type 2, stream 5, index 0.
  std::string row5 = std::string("\x02\x00\x00\x00\x05\x00\x00", 7);
  // Rows are 7 bytes, so row 5 begins 35 bytes in. The replacement has the same length, and the
  // row count stays as it was.
  pdf.replace(xs + 5 * 7, 7, row5);
  EXPECT_EQ(ReadError(pdf), "decodeObjectStreams: corrupt object stream");
}

TEST(PdfRead, DecompressionBombEndsWithAnError) {
  // 300 MiB of zeros in about 300 KiB, as an object stream. After a full flush the compressor starts
  // afresh, so one flushed megabyte repeats byte for byte; the end of the stream is never reached.
  z_stream zs{};
  ASSERT_EQ(deflateInit(&zs, 9), Z_OK);
  std::string zeros(1 << 20, '\0');
  auto chunk = [&] {
    std::string seg;
    char buf[1 << 16];
    zs.next_in = reinterpret_cast<Bytef*>(zeros.data());
    zs.avail_in = static_cast<uInt>(zeros.size());
    // A full output buffer means deflate may have more to hand over, so it is called again until
    // space is left.
    do {
      zs.next_out = reinterpret_cast<Bytef*>(buf);
      zs.avail_out = sizeof buf;
      deflate(&zs, Z_FULL_FLUSH);
      seg.append(buf, sizeof buf - zs.avail_out);
    } while (zs.avail_out == 0);
    return seg;
  };
  // The first piece also carries the zlib header, which may occur just once. The second piece is
  // the one to repeat, and 1 + 299 of them make 300 MiB.
  std::string out = chunk();
  std::string seg = chunk();
  deflateEnd(&zs);
  for (int i = 0; i < 299; ++i) out += seg;
  // A lower bound than the default keeps the test quick; the check is the same.
  auto conf = NewDefaultConfiguration();
  // 8 << 20 is 8388608, the number that appears in the expected message.
  conf->MaxDecodedStreamSize = 8 << 20;
  auto r = ReadBytes(WithObjectStream("/Type/ObjStm/N 2/First 8/Filter/FlateDecode", out), conf);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "FlateDecode: decoded stream larger than 8388608 bytes");
}

TEST(PdfRead, LookupCyclesEndWithAnError) {
  PdfBuilder b;
  b.Add("<</Type/Catalog/Pages 2 0 R>>");
  b.Add("<</Type/Pages/Kids[]/Count 0>>");
  // Objects 3 and 4 each name the other as their filter, so loading either one needs the other
  // first.
  b.Add("<</Length 1/Filter 4 0 R>>stream\nx\nendstream");
  b.Add("<</Length 1/Filter 3 0 R>>stream\nx\nendstream");
  std::string e = ReadError(b.PadTo(700).Build("/Root 1 0 R"));
  EXPECT_NE(e.find("refers back to itself"), std::string::npos) << e;

  PdfBuilder l;
  l.Add("<</Type/Catalog/Pages 2 0 R>>");
  l.Add("<</Type/Pages/Kids[]/Count 0>>");
  // The stream gives itself as its length. What the lookup meets is a stream and not an integer,
  // so the text differs from that of the filter cycle.
  l.Add("<</Length 3 0 R>>stream\nx\nendstream");
  e = ReadError(l.PadTo(700).Build("/Root 1 0 R"));
  EXPECT_NE(e.find("dereferencedInteger: corrupt Integer"), std::string::npos) << e;
}

// Rules applied while the objects are loaded: which of several errors is reported, what the
// linearization dictionary must hold, and how the catalog's version relates to the header's.
TEST(PdfRead, LoadingPassRules) {
  struct Row {
    const char* what;
    std::vector<std::string> objects;  // 1 is the catalog
    std::string header;
    std::string err;  // empty: reads
  } rows[] = {
      {"lower of two broken objects reported",
       {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[]/Count 0>>", "[1 2", "<<"},
       "%PDF-1.4",
       "dereferenceObject: problem dereferencing object 3: parse: unterminated array"},
      {"linearization H of three",
       {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[]/Count 0>>", "<</Linearized 1/H[1 2 3]>>"},
       "%PDF-1.4",
       "handleLinearizationParmDict: corrupt linearization dict at obj:3 - corrupt array entry H, needs length 2 or 4"},
      {"linearization H missing",
       {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[]/Count 0>>", "<</Linearized 1>>"},
       "%PDF-1.4",
       "handleLinearizationParmDict: corrupt linearization dict at obj:3 - missing array entry H"},
      {"linearization H not integers",
       {"<</Type/Catalog/Pages 2 0 R>>", "<</Type/Pages/Kids[]/Count 0>>", "<</Linearized 1/H[1.5 2]>>"},
       "%PDF-1.4",
       "handleLinearizationParmDict: corrupt linearization dict at obj:3 - corrupt array entry H, needs Integer values"},
      {"catalog version 1.9",
       {"<</Type/Catalog/Pages 2 0 R/Version/1.9>>", "<</Type/Pages/Kids[]/Count 0>>"},
       "%PDF-1.4",
       "identifyRootVersion: unknown PDF Root version: 1.9\n: 1.9"},
      {"catalog version wins",
       {"<</Type/Catalog/Pages 2 0 R/Version/1.7>>", "<</Type/Pages/Kids[]/Count 0>>"},
       "%PDF-1.4",
       ""},
  };
  for (const auto& r : rows) {
    PdfBuilder b(r.header);
    for (const auto& o : r.objects) b.Add(o);
    auto ctx = ReadBytes(b.PadTo(700).Build("/Root 1 0 R"));
    if (!r.err.empty()) {
      ASSERT_FALSE(ctx.has_value()) << r.what;
      EXPECT_EQ(ctx.error().Message(), r.err) << r.what;
    } else {
      ASSERT_TRUE(ctx.has_value()) << r.what << ": " << ctx.error().Message();
      // This is checked for any row without an error text, so a new row of that kind must also end
      // up with version 1.7.
      EXPECT_EQ((*ctx)->Table.GetVersionString().value(), "1.7");
      // The catalog's version takes precedence without replacing the header's, which stays 4 for
      // %PDF-1.4.
      EXPECT_EQ((*ctx)->Table.HeaderVersion, 4);
    }
  }
}

TEST(PdfRead, EncryptionSetUpRefusals) {
  // 64 hex digits are 32 bytes, the size that the O and U entries have in this revision.
  const std::string k32(64, '0');
  const std::string enc = "<</Filter/Standard/V 2/R 3/Length 128/O<" + k32 + ">/U<" + k32 + ">/P -4>>";
  struct Row {
    const char* what;
    std::string trailer;
    std::string err;
  } rows[] = {
      {"empty ID", "/Root 1 0 R/Encrypt 3 0 R/ID[]", "missing ID entry"},
      {"ID of integers", "/Root 1 0 R/Encrypt 3 0 R/ID[1 2]",
       "encryption: ID must contain HexLiterals or StringLiterals"},
      {"wrong user password", "/Root 1 0 R/Encrypt 3 0 R/ID[<01><02>]", "user password authentication error"},
  };
  for (const auto& r : rows) {
    PdfBuilder b;
    b.Add("<</Type/Catalog/Pages 2 0 R>>");
    b.Add("<</Type/Pages/Kids[]/Count 0>>");
    b.Add(enc);
    EXPECT_EQ(ReadError(b.PadTo(700).Build(r.trailer)), r.err) << r.what;
  }
  // An encryption dictionary inside an object stream cannot be read before the streams are unpacked.
  std::string inside = WithObjectStream("/Type/ObjStm/N 2/First 8", "3 0 4 4 (a) [1 2]");
  // The catalog text has no Length behind its Root, so the first match is in the cross-reference
  // stream's dictionary. That lies behind the start of the last object, and the recorded offsets
  // stay right.
  inside = Replace(inside, "/Root 1 0 R/Length", "/Root 1 0 R/Encrypt 3 0 R/ID[<01><02>]/Length");
  // Encrypt points at object 3, which is packed in stream 5. The key is needed before streams are
  // unpacked, so the lookup ends with this error.
  EXPECT_EQ(ReadError(inside),
            "decompressXRefTableEntry: problem dereferencing object stream 5, no object stream");
}

}  // namespace
}  // namespace marlune

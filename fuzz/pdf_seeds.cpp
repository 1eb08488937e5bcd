// Seeds for the PDF targets: small documents with a table, a cross-reference stream, a hybrid section,
// an object stream and an incremental update, plus object texts.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/pdf_builder.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  using testsupport::PdfBuilder;
  std::vector<std::string> docs;
  for (auto kind : {PdfBuilder::XRef::kTable, PdfBuilder::XRef::kStream, PdfBuilder::XRef::kHybrid}) {
    PdfBuilder b;
    b.Add("<</Type/Catalog/Pages 2 0 R>>");
    b.Add("<</Type/Pages/Kids[3 0 R]/Count 1>>");
    b.Add("<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]/Contents 4 0 R/Annots[(a\\(b\\)\\101) <414>]>>");
    b.AddStream("/Filter/ASCIIHexDecode", "48656C6C6F>");
    b.Add("<</Linearized 1/H[10 20]>>");
    std::string doc = b.PadTo(600).Build("/Root 1 0 R/Info 5 0 R/ID[<01><02>]", kind);
    docs.push_back(doc);
    PdfBuilder u;
    u.Set(3, "<</Type/Page/Parent 2 0 R/MediaBox[0 0 595.32 841.92]>>");
    docs.push_back(u.BuildUpdate(doc, testsupport::LastStartXRef(doc), "/Root 1 0 R", kind));
  }
  docs.push_back("[1 0 R 2.5 /Name#20x (str\\) ) <ABC> <</A<</B[null true false]>>>>]");
  docs.push_back("12 0 obj\n<</Length 3/Filter[/FlateDecode]/DecodeParms[<</Predictor 12/Columns 4>>]>>");
  std::vector<std::vector<uint8_t>> out;
  for (const auto& d : docs) out.emplace_back(d.begin(), d.end());
  return out;
}

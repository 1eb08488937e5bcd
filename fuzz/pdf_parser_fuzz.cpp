// Fuzz entry point for the PDF object parser and the pieces that decode outside bytes on their own:
// escapes, hexadecimal strings, stream filters and the cross-reference stream and object stream records.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz/fuzz_util.h"
#include "talvex/pdf/filters.h"
#include "talvex/pdf/object.h"
#include "talvex/pdf/parser.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marlune;
  const std::string_view in(reinterpret_cast<const char*>(data), size);

  std::string_view cur = in;
  auto o = ParseObject(cur);
  if (o) {
    fuzz::Check(cur.size() <= in.size());
    // What we write must read back, on its own, as the same text: a write the parser refuses would
    // otherwise pass unseen.
    std::string text = PDFString(*o);
    (void)String(*o);
    std::string_view again(text);
    if (!std::holds_alternative<RawString>(*o)) {
      auto back = ParseObject(again);
      fuzz::Check(back.has_value() && PDFString(*back) == text);
    }
    if (auto d = AsDict(*o)) {
      StreamDict sd;
      sd.dict = d;
      (void)ParseXRefStreamDict(sd);
      (void)ObjectStreamDictFrom(sd);
      (void)d->StringEntryBytes("O");
    }
    if (auto s = std::get_if<StringLiteral>(&*o)) {
      auto b = Unescape(s->value);
      if (b) fuzz::Check(Unescape(EscapeLiteral(*b)).value() == *b);
    }
    if (auto h = std::get_if<HexLiteral>(&*o)) (void)h->Bytes();
  } else {
    fuzz::Check(cur == in);  // a failed parse leaves the cursor where it was
  }
  std::string_view hdr = in;
  (void)ParseObjectAttributes(hdr);
  (void)Unescape(in);

  // Every filter over the same bytes, with a small decode limit.
  FilterParams p;
  if (size > 2) p = {{"Predictor", 10 + data[0] % 6}, {"Columns", 1 + data[1] % 16}, {"Colors", 1 + data[2] % 4}};
  for (const char* f : {"FlateDecode", "LZWDecode", "ASCII85Decode", "ASCIIHexDecode", "RunLengthDecode"}) {
    (void)DecodeFilter(f, {}, in, 1 << 20);
    (void)DecodeFilter(f, p, in, 1 << 20);
  }
  return 0;
}

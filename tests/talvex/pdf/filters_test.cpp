// Stream filters: published vectors, predictors, the pipeline's printed lines and its limits.
#include <gtest/gtest.h>
#include <zlib.h>

#include "talvex/pdf/filters.h"

namespace marlune {
namespace {

// compressBound gives the worst-case size, so the buffer can't be too small. compress then lowers
// n to the bytes really written, and the resize cuts the spare zeros that would otherwise trail
// the stream.
std::string Zlib(const std::string& in) {
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out(n, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
           static_cast<uLong>(in.size()));
  out.resize(n);
  return out;
}

TEST(PdfFilters, KnownVectors) {
  struct Row {
    std::string filter;
    FilterParams params;
    // Inputs with zero or high bytes carry an explicit length, since a plain literal would stop at
    // its first zero. In the PNG row, 20 input bytes are five rows of one type byte plus three
    // columns, so 15 come out. Its Average row starts from 1 2 3 above: 1+(0+1)/2=1, 1+(1+2)/2=2,
    // 1+(2+3)/2=3.
    std::string in, out;
  } rows[] = {
      // ISO 32000-1, 7.4.4.2.
      {"LZWDecode", {}, std::string("\x80\x0B\x60\x50\x22\x0C\x0C\x85\x01", 9), "-----A---B"},
      {"ASCII85Decode", {}, "9jqo^~>", "Man "},
      {"ASCII85Decode", {}, "z~>", std::string(4, '\0')},
      {"ASCII85Decode", {}, "<~9jqo^BlbD-BleB1DJ+*+F(f,q~>", "Man is distinguished"},
      {"ASCIIHexDecode", {}, "48 65\n6C6c 6F 7>", "Hello\x70"},
      {"RunLengthDecode", {}, std::string("\x02" "abc\xFEx\x80" "junk", 10), "abcxxx"},
      {"FlateDecode", {}, Zlib("hello hello hello"), "hello hello hello"},
      // PNG predictors, one row each: Up, Sub, Average, Paeth, None.
      {"FlateDecode",
       {{"Predictor", 12}, {"Columns", 3}},
       Zlib(std::string("\x02\x01\x02\x03" "\x01\x01\x01\x01" "\x03\x01\x01\x01" "\x04\x00\x00\x00"
                        "\x00\x09\x08\x07", 20)),
       std::string("\x01\x02\x03\x01\x02\x03\x01\x02\x03\x01\x02\x03\x09\x08\x07", 15)},
      // TIFF predictor 2.
      {"FlateDecode", {{"Predictor", 2}, {"Columns", 3}}, Zlib(std::string("\x01\x01\x01", 3)),
       std::string("\x01\x02\x03", 3)},
  };
  for (const auto& r : rows) {
    auto got = DecodeFilter(r.filter, r.params, r.in);
    // Asserted, not expected, because the next line dereferences got.
    ASSERT_TRUE(got.has_value()) << r.filter << ": " << got.error().Message();
    EXPECT_EQ(*got, r.out) << r.filter;
  }
}

TEST(PdfFilters, EncodersRoundTrip) {
  std::string data;
  // 7 and 256 share no factor, so the first 256 steps already produce each byte value once.
  // Neighbours always differ, so the data holds no runs.
  for (int i = 0; i < 1000; ++i) data.push_back(static_cast<char>((i * 7) % 256));
  for (const char* f : {"FlateDecode", "ASCIIHexDecode", "ASCII85Decode", "RunLengthDecode"}) {
    auto enc = EncodeFilter(f, {}, data);
    ASSERT_TRUE(enc.has_value()) << f;
    EXPECT_EQ(DecodeFilter(f, {}, *enc).value(), data) << f;
  }
}

TEST(PdfFilters, Refusals) {
  struct Row {
    std::string filter;
    FilterParams params;
    std::string in;
    // An empty err means that only the failure itself is checked, not its wording. In the LZW row
    // the first nine bits are all ones, hence code 511. In the run-length row, length byte 5
    // promises six bytes and two follow.
    std::string err;
  } rows[] = {
      {"DCTDecode", {}, "x", "Filter not supported"},
      {"FlateDecode", {}, "not zlib", ""},
      {"FlateDecode", {}, Zlib("abcdef").substr(0, 5), "FlateDecode: unexpected EOF"},
      {"FlateDecode", {{"Predictor", 12}, {"Columns", 0}}, Zlib("x"), "FlateDecode: invalid predictor parameters"},
      {"FlateDecode", {{"Predictor", 12}, {"Columns", 3}}, Zlib("\x01\x02\x03"),
       "FlateDecode: predictor data is not a whole number of rows"},
      {"FlateDecode", {{"Predictor", 12}, {"Columns", 1}}, Zlib("\x07\x01"), "FlateDecode: invalid PNG filter type 7"},
      {"LZWDecode", {}, std::string("\xFF\xFF", 2), "LZWDecode: invalid code 511"},
      {"RunLengthDecode", {}, "\x05" "ab", "RunLengthDecode: truncated run"},
      {"CCITTFaxDecode", {}, "x", "CCITTFaxDecode: not implemented"},
  };
  for (const auto& r : rows) {
    auto got = DecodeFilter(r.filter, r.params, r.in);
    ASSERT_FALSE(got.has_value()) << r.filter;
    if (!r.err.empty()) {
      EXPECT_EQ(got.error().Message(), r.err);
    }
    // Only the one message counts as "not supported"; CCITTFaxDecode fails too, yet must not be
    // classed with it.
    EXPECT_EQ(IsFilterNotSupported(got.error()), r.err == "Filter not supported");
  }
  EXPECT_TRUE(IsFilterNotSupported(EncodeFilter("DCTDecode", {}, "x").error()));
}

TEST(PdfFilters, DecodedSizeIsBounded) {
  std::string zeros(4 << 20, '\0');
  auto bomb = Zlib(zeros);
  // The input is small but would inflate to 4 MiB, four times the limit given as the last
  // argument. The message repeats that limit in bytes.
  auto got = DecodeFilter("FlateDecode", {}, bomb, 1 << 20);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Message(), "FlateDecode: decoded stream larger than 1048576 bytes");
  // Byte 0x81 is 129, so each pair means 257-129=128 copies of the byte after it. The 1000 pairs
  // would give 128000 bytes against a limit of 1000.
  EXPECT_FALSE(DecodeFilter("RunLengthDecode", {}, std::string(2000, '\x81'), 1000).has_value());
}

TEST(PdfFilters, PipelineLinesAndLength) {
  std::vector<std::string> lines;
  // Each line is copied into a string, so the checks don't depend on how long the viewed text
  // lives.
  LineSink sink = [&](std::string_view l) { lines.emplace_back(l); };

  StreamDict plain;
  plain.Content = "q 69 0 0 69 0 0 cm /img1 Do Q\n";
  ASSERT_TRUE(EncodeStream(plain, sink).has_value());
  EXPECT_EQ(plain.Raw, plain.Content);
  EXPECT_EQ(plain.dict->IntEntry("Length"), 30);
  EXPECT_EQ(plain.StreamLength, 30);
  // With no filter in the pipeline the content is stored as it is and no line is printed.
  EXPECT_TRUE(lines.empty());

  StreamDict flate;
  flate.Content = std::string(500, 'a');
  flate.FilterPipeline = {{"FlateDecode", nullptr}};
  // A stale length is planted so that encoding has to replace it, which a plain Insert would
  // refuse to do.
  flate.dict->Insert("Length", Integer{1});
  ASSERT_TRUE(EncodeStream(flate, sink).has_value());
  EXPECT_EQ(lines, std::vector<std::string>{"filter:map[]\n"});
  EXPECT_EQ(flate.dict->IntEntry("Length"), static_cast<int64_t>(flate.Raw->size()));
  // Decoding returns at once when content is present, so it is cleared here to make the filter
  // really run.
  flate.Content.reset();
  ASSERT_TRUE(DecodeStream(flate).has_value());
  EXPECT_EQ(*flate.Content, std::string(500, 'a'));

  auto parms = NewDict();
  parms->Insert("Predictor", Integer{12});
  parms->Insert("Columns", Integer{5});
  parms->Insert("Name", Name{"x"});
  parms->Insert("Flag", Boolean{true});
  // Keys come out sorted, true becomes 1, and the name entry is dropped because it has no integer
  // form.
  EXPECT_EQ(FormatParams(ParmsForFilter(parms)), "map[Columns:5 Flag:1 Predictor:12]");

  StreamDict dct;
  dct.Content = "x";
  dct.FilterPipeline = {{"DCTDecode", nullptr}};
  EXPECT_TRUE(IsFilterNotSupported(EncodeStream(dct, sink).error()));
  // A refused encoding leaves no half-made raw bytes behind.
  EXPECT_FALSE(dct.Raw.has_value());
  // Content already there: decoding changes nothing, whatever the filters.
  EXPECT_TRUE(DecodeStream(dct).has_value());
  EXPECT_EQ(dct.Content, "x");
}

}  // namespace
}  // namespace marlune

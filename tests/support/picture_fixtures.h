#pragma once
// Small pictures for the appearance tests and the decoder fuzz seeds. PNG and TIFF are written by hand
// (so tests can also declare sizes the data does not have); JPEG goes through libjpeg's encoder.
#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

struct PngSpec {
  uint32_t w = 1, h = 1;
  int color_type = 2;  // 0 grey, 2 RGB, 3 palette, 4 grey + alpha, 6 RGBA
  int bit_depth = 8;
  std::string pixels;   // packed rows without filter bytes
  std::string plte;     // PLTE chunk body, for palette pictures
  std::string trns;     // tRNS chunk body, when set
};
std::string MakePng(const PngSpec& s);

struct TiffSpec {
  uint32_t w = 1, h = 1;
  int spp = 3;            // samples a pixel
  int bps = 8;
  int photometric = 2;    // 0 white is zero, 1 black is zero, 2 RGB, 5 separated (CMYK)
  int extra = -1;         // ExtraSamples value for the last sample (1 associated, 2 unassociated alpha); -1 none
  bool big_endian = false;
  std::string pixels;     // one strip, uncompressed
};
std::string MakeTiff(const TiffSpec& s);

// components: 1 grey, 3 RGB, 4 CMYK (written with Adobe's marker). `pixels` holds w * h * components bytes.
std::string MakeJpeg(uint32_t w, uint32_t h, int components, const std::string& pixels, int quality = 95);

// w * h pixels of one colour.
std::string Fill(uint32_t w, uint32_t h, std::initializer_list<uint8_t> pixel);

}  // namespace testsupport

// Seeds for the picture decoders: each PNG colour type, JPEG with 1, 3 and 4 components, TIFF in both byte
// orders with grey, RGB, alpha and CMYK samples.
#include <cstdint>
#include <string>
#include <vector>

#include "tests/support/picture_fixtures.h"

std::vector<std::vector<uint8_t>> SuiteFuzzSeeds() {
  using namespace testsupport;
  // Encoded images are binary and may hold NULs, so they are kept as sized strings and copied to
  // bytes at the end.
  std::vector<std::string> s;
  s.push_back(MakePng({.w = 3, .h = 2, .color_type = 2, .pixels = Fill(3, 2, {1, 2, 3})}));
  s.push_back(MakePng({.w = 3, .h = 2, .color_type = 6, .pixels = Fill(3, 2, {1, 2, 3, 0})}));
  // Three 2-bit pixels fit in one byte, so a row is one byte wide: 0x1B is 00 01 10 11, giving
  // samples 0, 1 and 2 and two unused bits.
  s.push_back(MakePng({.w = 3, .h = 2, .color_type = 0, .bit_depth = 2, .pixels = Fill(1, 2, {0x1B})}));
  s.push_back(MakePng({.w = 2, .h = 2, .color_type = 4, .pixels = Fill(2, 2, {9, 200})}));
  // Three 16-bit samples, 5, 6 and 7, name the very colour of the pixels as transparent. The
  // length 6 keeps the leading NUL.
  s.push_back(MakePng({.w = 2, .h = 1, .color_type = 2, .pixels = Fill(2, 1, {5, 6, 7}), .trns = std::string("\0\5\0\6\0\7", 6)}));
  // A one-entry palette: index 0 selects the three bytes of "abc" as RGB.
  s.push_back(MakePng({.w = 1, .h = 1, .color_type = 3, .pixels = std::string(1, '\0'), .plte = "abc"}));
  s.push_back(MakeJpeg(9, 7, 3, Fill(9, 7, {200, 30, 30})));
  s.push_back(MakeJpeg(8, 8, 1, Fill(8, 8, {77})));
  s.push_back(MakeJpeg(8, 8, 4, Fill(8, 8, {0, 200, 200, 0})));
  s.push_back(MakeTiff({.w = 3, .h = 2, .pixels = Fill(3, 2, {1, 2, 3})}));
  s.push_back(MakeTiff({.w = 3, .h = 2, .big_endian = true, .pixels = Fill(3, 2, {1, 2, 3})}));
  // Four samples here are RGB plus alpha; with photometric 5 below they are CMYK.
  s.push_back(MakeTiff({.w = 2, .h = 2, .spp = 4, .extra = 2, .pixels = Fill(2, 2, {1, 2, 3, 4})}));
  s.push_back(MakeTiff({.w = 2, .h = 2, .spp = 2, .photometric = 1, .extra = 2, .pixels = Fill(2, 2, {1, 2})}));
  s.push_back(MakeTiff({.w = 2, .h = 2, .spp = 4, .photometric = 5, .pixels = Fill(2, 2, {1, 2, 3, 4})}));
  std::vector<std::vector<uint8_t>> out;
  for (const auto& d : s) out.emplace_back(d.begin(), d.end());
  return out;
}

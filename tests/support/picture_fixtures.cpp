/*
 * Encodes small pictures in memory and returns the file bytes as strings. MakePng() wraps one zlib
 * stream in checksummed chunks, MakeTiff() fixes all its offsets before writing a byte, and
 * MakeJpeg() drives libjpeg. The first two take a pixel string of any length, whereas MakeJpeg()
 * reads w * h * components bytes without checking, so its input must hold that many.
 */
#include "tests/support/picture_fixtures.h"

#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <jpeglib.h>
#include <zlib.h>

namespace testsupport {
namespace {

void Be32(std::string& o, uint32_t v) {
  for (int i = 3; i >= 0; --i) o.push_back(static_cast<char>(v >> (8 * i)));
}

// The length counts the body alone, while the CRC covers type and body. `type` must have at least
// four characters.
void Chunk(std::string& o, const char* type, const std::string& body) {
  Be32(o, static_cast<uint32_t>(body.size()));
  std::string tb = std::string(type, 4) + body;
  o += tb;
  Be32(o, static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(tb.data()), static_cast<uInt>(tb.size()))));
}

std::string Deflate(const std::string& in) {
  // n goes in as the buffer's capacity and comes back as the compressed length, hence the resize
  // afterwards.
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out(n, '\0');
  if (compress(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
               static_cast<uLong>(in.size())) != Z_OK) {
    throw std::runtime_error("compress");
  }
  out.resize(n);
  return out;
}

}  // namespace

std::string MakePng(const PngSpec& s) {
  std::string o = "\x89PNG\r\n\x1a\n";
  std::string ihdr;
  Be32(ihdr, s.w);
  Be32(ihdr, s.h);
  ihdr += {static_cast<char>(s.bit_depth), static_cast<char>(s.color_type), 0, 0, 0};
  Chunk(o, "IHDR", ihdr);
  if (!s.plte.empty()) Chunk(o, "PLTE", s.plte);
  if (!s.trns.empty()) Chunk(o, "tRNS", s.trns);
  int channels = s.color_type == 2 ? 3 : s.color_type == 4 ? 2 : s.color_type == 6 ? 4 : 1;
  // Rows are padded to whole bytes: 10 grey pixels at 1 bit take 2 bytes.
  size_t row = (static_cast<size_t>(s.w) * channels * s.bit_depth + 7) / 8;
  std::string raw;
  for (size_t y = 0; y < s.h; ++y) {
    raw.push_back(0);
    // Each row starts with filter byte 0 (none). A row that `pixels` does not fully cover is left
    // as that byte alone, which makes the image data too short for the declared height.
    if ((y + 1) * row <= s.pixels.size()) raw += s.pixels.substr(y * row, row);
  }
  Chunk(o, "IDAT", Deflate(raw));
  Chunk(o, "IEND", "");
  return o;
}

std::string MakeTiff(const TiffSpec& s) {
  auto u16 = [&](std::string& o, uint32_t v) {
    if (s.big_endian) o += {static_cast<char>(v >> 8), static_cast<char>(v)};
    else o += {static_cast<char>(v), static_cast<char>(v >> 8)};
  };
  auto u32 = [&](std::string& o, uint32_t v) {
    if (s.big_endian) { u16(o, v >> 16); u16(o, v & 0xFFFF); }
    else { u16(o, v & 0xFFFF); u16(o, v >> 16); }
  };
  struct Entry { uint16_t tag, type; uint32_t count, value; };
  std::vector<Entry> e;
  const uint32_t data_at = 8;
  uint32_t bps_at = data_at + static_cast<uint32_t>(s.pixels.size());
  uint32_t ifd_at = bps_at + 2 * static_cast<uint32_t>(s.spp);
  // The directory must start on an even offset. One RGB pixel at 8 bits puts the sample sizes at
  // 11 and the directory at 17, moved to 18.
  ifd_at += ifd_at & 1;
  // TIFF wants entries in ascending tag order, so a new tag has to be added at its sorted place.
  e.push_back({256, 4, 1, s.w});
  e.push_back({257, 4, 1, s.h});
  // Up to two SHORTs fit into the entry's value field; three or more need an offset to the array
  // after the pixels.
  e.push_back({258, 3, static_cast<uint32_t>(s.spp), s.spp <= 2 ? uint32_t(s.bps) : bps_at});
  e.push_back({259, 3, 1, 1});
  e.push_back({262, 3, 1, static_cast<uint32_t>(s.photometric)});
  e.push_back({273, 4, 1, data_at});
  e.push_back({277, 3, 1, static_cast<uint32_t>(s.spp)});
  e.push_back({278, 4, 1, s.h});
  e.push_back({279, 4, 1, static_cast<uint32_t>(s.pixels.size())});
  e.push_back({284, 3, 1, 1});
  if (s.extra >= 0) e.push_back({338, 3, 1, static_cast<uint32_t>(s.extra)});

  // The explicit length keeps the zero byte, which would otherwise end the literal.
  std::string o = s.big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
  u32(o, ifd_at);
  o += s.pixels;
  for (int i = 0; i < s.spp; ++i) u16(o, static_cast<uint32_t>(s.bps));
  o.resize(ifd_at, '\0');
  u16(o, static_cast<uint32_t>(e.size()));
  for (const auto& x : e) {
    u16(o, x.tag);
    u16(o, x.type);
    u32(o, x.count);
    if (x.type == 3 && x.count <= 2) {  // a SHORT value sits left-justified in the 4 bytes
      // Written as one 32-bit number, a big-endian SHORT 2 would be 00 00 00 02 instead of 00 02
      // 00 00.
      if (x.count == 2) { u16(o, s.bps); u16(o, s.bps); }
      else { u16(o, x.value); u16(o, 0); }
    } else {
      u32(o, x.value);
    }
  }
  u32(o, 0);
  return o;
}

std::string MakeJpeg(uint32_t w, uint32_t h, int components, const std::string& pixels, int quality) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  // This has to precede jpeg_create_compress(), which may already report errors. The standard
  // handler exits the process on a fatal error.
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buf = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buf, &size);
  c.image_width = w;
  c.image_height = h;
  c.input_components = components;
  c.in_color_space = components == 1 ? JCS_GRAYSCALE : components == 3 ? JCS_RGB : JCS_CMYK;
  // The defaults depend on the input colour space, so that is set before, and the quality after,
  // as the defaults would reset it.
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, quality, TRUE);
  jpeg_start_compress(&c, TRUE);
  for (uint32_t y = 0; y < h; ++y) {
    JSAMPROW row = reinterpret_cast<JSAMPROW>(const_cast<char*>(pixels.data()) + static_cast<size_t>(y) * w * components);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  std::string out(reinterpret_cast<char*>(buf), size);
  jpeg_destroy_compress(&c);
  // jpeg_mem_dest() allocated this buffer with malloc, and destroying the compressor does not free
  // it.
  std::free(buf);
  return out;
}

std::string Fill(uint32_t w, uint32_t h, std::initializer_list<uint8_t> pixel) {
  std::string px(pixel.begin(), pixel.end());
  std::string out;
  out.reserve(static_cast<size_t>(w) * h * px.size());
  for (uint32_t i = 0; i < w * h; ++i) out += px;
  return out;
}

}  // namespace testsupport

// Picture decoders on libpng, libjpeg and libtiff, reading from memory. libpng and libjpeg report errors by
// longjmp: each setjmp lives in a small function with no C++ object in scope, so nothing is skipped when
// the jump lands, and the caller frees what the library allocated.
#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>
#include <png.h>
#include <tiffio.h>

#include "talvex/pdf/picture.h"

namespace marlune {
namespace {

// Bounds what a decoder may allocate besides the picture itself (ancillary chunks, coefficient buffers).
constexpr size_t kMaxDecoderMemory = size_t{256} << 20;
// An ancillary PNG chunk, or what a compressed one (iCCP, zTXt) inflates to: libpng's own default.
constexpr size_t kMaxPngChunk = 8'000'000;
// Progressive JPEGs can carry any number of scans, each a pass over the whole picture.
constexpr int kMaxJpegScans = 1000;

// Shared by the three decoders and called before sample memory is set aside. The sides are checked
// before the product, so w * h is at most 16384 * 16384 = 2^28 and cannot overflow. A picture of
// 16384 x 1024 pixels is exactly at the pixel cap and passes; 16384 x 1025 is refused.
Status CheckSize(const char* what, int64_t w, int64_t h) {
  if (w <= 0 || h <= 0) return common::Failf("{}: empty picture ({} x {} pixels)", what, w, h);
  if (w > kMaxPictureSide || h > kMaxPictureSide) {
    return common::Failf("{}: picture too large: {} x {} pixels (each side at most {})", what, w, h,
                         kMaxPictureSide);
  }
  if (w * h > kMaxPicturePixels) {
    return common::Failf("{}: picture too large: {} x {} pixels (at most {} pixels)", what, w, h, kMaxPicturePixels);
  }
  return {};
}

// ---- PNG ----

struct PngSource {
  const unsigned char* data;
  size_t size;
  // Bytes already handed to libpng. It never passes size, so size - pos in PngRead cannot wrap.
  size_t pos;
  char error[200];
  char warning[200];  // the first one: libpng explains some errors (a size over the limit) only there
};

// libpng has no notion of a short read: the callback either fills all len bytes or calls
// png_error, which does not return.
void PngRead(png_structp png, png_bytep out, size_t len) {
  auto* s = static_cast<PngSource*>(png_get_io_ptr(png));
  // Compared with what is left rather than as pos + len, so a huge len cannot overflow the sum.
  if (len > s->size - s->pos) png_error(png, "truncated data");
  std::memcpy(out, s->data + s->pos, len);
  s->pos += len;
}

// libpng requires that an error handler does not return. The text is copied into the PngSource
// first, because the caller reads it after the jump has left libpng.
void PngError(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PngSource*>(png_get_error_ptr(png));
  std::snprintf(s->error, sizeof s->error, "%s", msg);
  png_longjmp(png, 1);
}

void PngWarning(png_structp png, png_const_charp msg) {
  auto* s = static_cast<PngSource*>(png_get_error_ptr(png));
  if (!s->warning[0]) std::snprintf(s->warning, sizeof s->warning, "%s", msg);
}

// Joins the error with the first warning, if there was one, as "png: error (warning)".
std::string PngErrorText(const PngSource& s) {
  std::string t = std::string("png: ") + s.error;
  if (s.warning[0]) t += std::string(" (") + s.warning + ")";
  return t;
}

// The first five values but channels describe the file as stored; channels and rowbytes describe
// the rows after the transforms and stay 0 when PngReadHeader sets none.
struct PngHeader {
  png_uint_32 w, h;
  int bit_depth, color_type, channels;
  bool trns;
  size_t rowbytes;
};

// Reads the header and sets the transforms that give 8-bit Gray, RGB or RGBA samples. 0 on success.
int PngReadHeader(png_structp png, png_infop info, PngHeader* hdr) {
  // Every libpng error below lands here with a nonzero value. hdr belongs to the caller, so what
  // was already written to it survives the jump.
  if (setjmp(png_jmpbuf(png))) return -1;
  png_read_info(png, info);
  png_get_IHDR(png, info, &hdr->w, &hdr->h, &hdr->bit_depth, &hdr->color_type, nullptr, nullptr, nullptr);
  hdr->trns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
  // DecodePng returns for both of these cases before it looks at channels or rowbytes.
  if (hdr->bit_depth == 16 || hdr->color_type == PNG_COLOR_TYPE_PALETTE) return 0;  // not stored; no transforms
  if (hdr->color_type == PNG_COLOR_TYPE_GRAY && hdr->bit_depth < 8) png_set_expand_gray_1_2_4_to_8(png);
  // Turns a transparent colour key into a full alpha channel, so RGB grows from 3 to 4 channels
  // and grey from 1 to 2.
  if (hdr->trns) png_set_tRNS_to_alpha(png);
  // No storable model is grey with alpha, so such a picture is widened to R = G = B = Y plus
  // alpha, from 2 channels to 4.
  if ((hdr->color_type & PNG_COLOR_MASK_COLOR) == 0 && (hdr->trns || (hdr->color_type & PNG_COLOR_MASK_ALPHA))) {
    png_set_gray_to_rgb(png);
  }
  png_set_interlace_handling(png);
  // Must follow the transforms above: it recomputes the info struct, so that the channel count and
  // row size read next are those of the output rows.
  png_read_update_info(png, info);
  hdr->channels = png_get_channels(png, info);
  hdr->rowbytes = png_get_rowbytes(png, info);
  return 0;
}

// The row pointers come from the caller, which keeps the vector out of the frame that the jump
// returns to.
int PngReadRows(png_structp png, png_bytepp rows) {
  if (setjmp(png_jmpbuf(png))) return -1;
  png_read_image(png, rows);
  return 0;
}

// ---- JPEG ----

struct JpegError {
  // Must stay the first member: libjpeg hands back a pointer to mgr, and the callbacks cast it to
  // the whole JpegError.
  jpeg_error_mgr mgr;
  // JpegReadHeader and JpegReadAll each set it anew, since a jump buffer is valid only while the
  // function that filled it is running.
  jmp_buf jump;
  char text[JMSG_LENGTH_MAX];
};

// Formats the message before jumping, while the decoder's error parameters are still in place.
// libjpeg expects this callback not to return.
void JpegErrorExit(j_common_ptr c) {
  auto* e = reinterpret_cast<JpegError*>(c->err);
  c->err->format_message(c, e->text);
  longjmp(e->jump, 1);
}

// Warnings (corrupt data, premature end of file) are errors here: the decoder would fill the rest in grey.
void JpegMessage(j_common_ptr c, int level) {
  // libjpeg passes -1 for a warning and 0 or more for trace messages, which are dropped.
  if (level < 0) JpegErrorExit(c);
}

// libjpeg calls this while it works through the data, which makes it the place to stop a long run
// of scans: scan 1000 is still decoded, scan 1001 ends the decoding with an error.
void JpegProgress(j_common_ptr c) {
  auto* d = reinterpret_cast<j_decompress_ptr>(c);
  if (d->input_scan_number > kMaxJpegScans) {
    auto* e = reinterpret_cast<JpegError*>(c->err);
    std::snprintf(e->text, sizeof e->text, "more than %d scans", kMaxJpegScans);
    longjmp(e->jump, 1);
  }
}

struct JpegInfo {
  JDIMENSION w, h;
  int components;
};

// jpeg_mem_src keeps the pointer and does not copy, so the caller's bytes must outlive the
// decoder.
int JpegReadHeader(jpeg_decompress_struct* d, JpegError* err, const unsigned char* data, size_t size, JpegInfo* out) {
  if (setjmp(err->jump)) return -1;
  jpeg_mem_src(d, data, static_cast<unsigned long>(size));
  jpeg_read_header(d, TRUE);
  out->w = d->image_width;
  out->h = d->image_height;
  out->components = d->num_components;
  return 0;
}

// Decodes each row into the same one-row buffer and lets the next row overwrite it; the point is
// to meet any damage, not to keep samples. JpegReadHeader must have succeeded first.
int JpegReadAll(jpeg_decompress_struct* d, JpegError* err) {
  if (setjmp(err->jump)) return -1;
  switch (d->num_components) {
    case 1: d->out_color_space = JCS_GRAYSCALE; break;
    case 3: d->out_color_space = JCS_RGB; break;
    // DecodeJpeg has let through just 1, 3 and 4 components, so this is the four-component case.
    default: d->out_color_space = JCS_CMYK; break;
  }
  jpeg_start_decompress(d);
  // Taken from libjpeg's image pool, which the library releases itself, so a jump out of the loop
  // leaks nothing.
  JSAMPARRAY row = (*d->mem->alloc_sarray)(reinterpret_cast<j_common_ptr>(d), JPOOL_IMAGE,
                                           d->output_width * static_cast<JDIMENSION>(d->output_components), 1);
  while (d->output_scanline < d->output_height) jpeg_read_scanlines(d, row, 1);
  // Reads on to the end-of-image marker, so data cut off after the last row still raises a warning
  // and thereby fails.
  jpeg_finish_decompress(d);
  return 0;
}

// ---- TIFF ----

struct TiffSource {
  std::string_view data;
  // May lie past the end after a seek; TiffRead then returns 0 bytes.
  toff_t pos = 0;
  // The first error libtiff reported, or empty. DecodeTiff prefers it to its own wording.
  std::string error;
};

// Returns fewer bytes than asked near the end of the data, and libtiff treats the short count as a
// read error.
tmsize_t TiffRead(thandle_t h, void* buf, tmsize_t n) {
  auto* s = static_cast<TiffSource*>(h);
  if (n < 0 || s->pos >= s->data.size()) return 0;
  size_t k = std::min(static_cast<size_t>(n), s->data.size() - static_cast<size_t>(s->pos));
  std::memcpy(buf, s->data.data() + s->pos, k);
  s->pos += k;
  return static_cast<tmsize_t>(k);
}
tmsize_t TiffWrite(thandle_t, void*, tmsize_t) { return -1; }
toff_t TiffSeek(thandle_t h, toff_t off, int whence) {
  auto* s = static_cast<TiffSource*>(h);
  toff_t base = whence == SEEK_SET ? 0 : whence == SEEK_CUR ? s->pos : s->data.size();
  // Refuses a seek whose sum would wrap round to a small position.
  if (off > UINT64_MAX - base) return static_cast<toff_t>(-1);
  s->pos = base + off;
  return s->pos;
}
int TiffClose(thandle_t) { return 0; }
toff_t TiffSize(thandle_t h) { return static_cast<TiffSource*>(h)->data.size(); }
// Zero tells libtiff that no memory mapping is available, so it reads through TiffRead.
int TiffMap(thandle_t, void**, toff_t*) { return 0; }
void TiffUnmap(thandle_t, void*, toff_t) {}

// Keeps the first message, as later ones tend to be consequences of it. Returning 1 keeps libtiff
// from also calling its global handler, which would print.
int TiffErrorHandler(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
  auto* s = static_cast<TiffSource*>(user);
  if (s->error.empty()) {
    char buf[512];
    std::vsnprintf(buf, sizeof buf, fmt, ap);
    s->error = module && *module ? std::string(module) + ": " + buf : std::string(buf);
  }
  return 1;
}
int TiffWarningHandler(TIFF*, void*, const char*, const char*, va_list) { return 1; }

}  // namespace

Result<DecodedPicture> DecodePng(std::string_view bytes) {
  PngSource src{reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), 0, {}, {}};
  png_structp png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &src, PngError, PngWarning);
  if (!png) return common::Fail("png: out of memory");
  png_infop info = png_create_info_struct(png);
  // Holds references and is declared before info is checked, so libpng's structs are freed on each
  // return below, including the one where info is null.
  struct Free {
    png_structp& png;
    png_infop& info;
    ~Free() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
  } free_png{png, info};
  if (!info) return common::Fail("png: out of memory");
  png_set_read_fn(png, &src, PngRead);
  // Makes libpng refuse an oversized side while it reads the header; CheckSize then adds the limit
  // on the pixel count.
  png_set_user_limits(png, kMaxPictureSide, kMaxPictureSide);
  png_set_chunk_malloc_max(png, kMaxPngChunk);

  PngHeader hdr{};
  if (PngReadHeader(png, info, &hdr) != 0) return common::Fail(PngErrorText(src));
  if (auto st = CheckSize("png", hdr.w, hdr.h); !st) return std::unexpected(st.error());

  DecodedPicture pic;
  pic.w = hdr.w;
  pic.h = hdr.h;
  bool alpha = hdr.trns || (hdr.color_type & PNG_COLOR_MASK_ALPHA);
  bool colour = (hdr.color_type & PNG_COLOR_MASK_COLOR) != 0;
  if (hdr.color_type == PNG_COLOR_TYPE_PALETTE) return pic;  // kOther
  if (hdr.bit_depth == 16) {
    pic.model = alpha ? ColorModel::kNRGBA64 : colour ? ColorModel::kRGBA64 : ColorModel::kGray16;
    return pic;
  }
  pic.model = alpha ? ColorModel::kNRGBA : colour ? ColorModel::kRGBA : ColorModel::kGray;
  pic.channels = alpha ? 4 : colour ? 3 : 1;
  // libpng writes rowbytes bytes through each row pointer, so the layout must match the buffer
  // that is sized from it next.
  if (hdr.channels != pic.channels || hdr.rowbytes != static_cast<size_t>(pic.w) * pic.channels) {
    return common::Failf("png: unexpected sample layout ({} channels)", hdr.channels);
  }
  pic.samples.resize(hdr.rowbytes * hdr.h);
  std::vector<png_bytep> rows(hdr.h);
  // The pointers lead into pic.samples, which must not be resized until the rows are read.
  for (size_t y = 0; y < hdr.h; ++y) rows[y] = reinterpret_cast<png_bytep>(pic.samples.data()) + y * hdr.rowbytes;
  if (PngReadRows(png, rows.data()) != 0) return common::Fail(PngErrorText(src));
  return pic;
}

Result<DecodedPicture> DecodeJpeg(std::string_view bytes) {
  jpeg_decompress_struct d{};
  JpegError err{};
  // Fills in the default callbacks, so the two replacements must come after it.
  d.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = JpegErrorExit;
  err.mgr.emit_message = JpegMessage;
  jpeg_create_decompress(&d);
  std::unique_ptr<jpeg_decompress_struct, void (*)(jpeg_decompress_struct*)> guard(&d, jpeg_destroy_decompress);
  // Set after jpeg_create_decompress, which clears the struct apart from its error pointer; the
  // same holds for d.progress.
  d.mem->max_memory_to_use = static_cast<long>(kMaxDecoderMemory);
  jpeg_progress_mgr progress{};
  progress.progress_monitor = JpegProgress;
  d.progress = &progress;

  JpegInfo info{};
  if (JpegReadHeader(&d, &err, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), &info) != 0) {
    return common::Failf("jpeg: {}", err.text);
  }
  if (auto st = CheckSize("jpeg", info.w, info.h); !st) return std::unexpected(st.error());
  if (info.components != 1 && info.components != 3 && info.components != 4) {
    return common::Failf("jpeg: {} colour components (1, 3 or 4 are supported)", info.components);
  }
  if (JpegReadAll(&d, &err) != 0) return common::Failf("jpeg: {}", err.text);

  DecodedPicture pic;
  pic.w = info.w;
  pic.h = info.h;
  // samples stays empty and channels 0, as the caller embeds the JPEG bytes themselves.
  pic.model = info.components == 1 ? ColorModel::kGray : info.components == 3 ? ColorModel::kRGBA : ColorModel::kCMYK;
  return pic;
}

Result<DecodedPicture> DecodeTiff(std::string_view bytes) {
  TiffSource src{bytes};
  TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
  if (!opts) return common::Fail("tiff: out of memory");
  TIFFOpenOptionsSetMaxSingleMemAlloc(opts, static_cast<tmsize_t>(kMaxDecoderMemory));
  TIFFOpenOptionsSetErrorHandlerExtR(opts, TiffErrorHandler, &src);
  TIFFOpenOptionsSetWarningHandlerExtR(opts, TiffWarningHandler, &src);
  TIFF* tif = TIFFClientOpenExt("picture", "rm", &src, TiffRead, TiffWrite, TiffSeek, TiffClose, TiffSize, TiffMap,
                                TiffUnmap, opts);
  TIFFOpenOptionsFree(opts);
  // Ends in the library's own first error if there is one, and in the given text otherwise.
  auto fail = [&](std::string_view what) {
    return common::Failf("tiff: {}", src.error.empty() ? std::string(what) : src.error);
  };
  if (!tif) return fail("not a readable TIFF file");
  std::unique_ptr<TIFF, void (*)(TIFF*)> guard(tif, TIFFClose);

  uint32_t w = 0, h = 0;
  uint16_t bps = 1, spp = 1, photometric = 0, planar = PLANARCONFIG_CONTIG, inkset = INKSET_CMYK;
  uint16_t nextra = 0;
  // Points into memory owned by tif and must not be freed here.
  uint16_t* extra = nullptr;
  if (!TIFFGetField(tif, TIFFTAG_IMAGEWIDTH, &w) || !TIFFGetField(tif, TIFFTAG_IMAGELENGTH, &h)) {
    return fail("no picture size");
  }
  if (!TIFFGetField(tif, TIFFTAG_PHOTOMETRIC, &photometric)) return fail("no photometric interpretation");
  TIFFGetFieldDefaulted(tif, TIFFTAG_BITSPERSAMPLE, &bps);
  TIFFGetFieldDefaulted(tif, TIFFTAG_SAMPLESPERPIXEL, &spp);
  TIFFGetFieldDefaulted(tif, TIFFTAG_PLANARCONFIG, &planar);
  TIFFGetFieldDefaulted(tif, TIFFTAG_EXTRASAMPLES, &nextra, &extra);
  TIFFGetFieldDefaulted(tif, TIFFTAG_INKSET, &inkset);
  if (auto st = CheckSize("tiff", w, h); !st) return std::unexpected(st.error());

  DecodedPicture pic;
  pic.w = w;
  pic.h = h;
  bool grey = photometric == PHOTOMETRIC_MINISBLACK || photometric == PHOTOMETRIC_MINISWHITE;
  // One extra sample counts as alpha when it completes grey to 2 samples or colour to 4.
  bool alpha = nextra == 1 && spp == (grey ? 2 : 4);
  bool associated = alpha && extra && extra[0] == EXTRASAMPLE_ASSOCALPHA;
  if (bps == 16) {
    if (grey && spp == 1) pic.model = ColorModel::kGray16;
    else if (photometric == PHOTOMETRIC_RGB && spp == 3) pic.model = ColorModel::kRGBA64;
    else if (photometric == PHOTOMETRIC_RGB && alpha) pic.model = associated ? ColorModel::kRGBA64 : ColorModel::kNRGBA64;
    return pic;
  }
  if (bps != 8 || planar != PLANARCONFIG_CONTIG) return pic;  // kOther
  if (grey && spp == 1) {
    pic.model = ColorModel::kGray;
  } else if (grey && alpha && !associated) {
    pic.model = ColorModel::kNRGBA;  // expanded to R = G = B = Y below
  } else if (photometric == PHOTOMETRIC_RGB && spp == 3) {
    pic.model = ColorModel::kRGBA;
  } else if (photometric == PHOTOMETRIC_RGB && alpha) {
    // Premultiplied samples are divided back below: dropping their alpha would draw the clear parts black.
    pic.model = ColorModel::kNRGBA;
  } else if (photometric == PHOTOMETRIC_SEPARATED && spp == 4 && inkset == INKSET_CMYK) {
    pic.model = ColorModel::kCMYK;
  } else {
    return pic;  // palette, YCbCr, Lab and the like
  }
  if (TIFFIsTiled(tif)) return common::Fail("tiff: tiled pictures are not supported");
  // TIFFReadScanline writes a whole scanline into row, so its size must equal the w * spp bytes
  // set aside below.
  if (TIFFScanlineSize64(tif) != static_cast<uint64_t>(w) * spp) return fail("unexpected scanline size");

  std::string row(static_cast<size_t>(w) * spp, '\0');
  // Grey with alpha has 2 samples a pixel in the file but 4 once expanded.
  pic.channels = pic.model == ColorModel::kGray ? 1 : grey ? 4 : spp;
  pic.samples.reserve(static_cast<size_t>(w) * h * pic.channels);
  for (uint32_t y = 0; y < h; ++y) {
    if (TIFFReadScanline(tif, row.data(), y, 0) < 0) return fail("damaged picture data");
    if (photometric == PHOTOMETRIC_MINISWHITE) {
      // White-is-zero samples are inverted to the usual sense, so 0 becomes 255. Stepping by spp
      // leaves an alpha sample alone.
      for (size_t i = 0; i < row.size(); i += spp) row[i] = static_cast<char>(255 - static_cast<unsigned char>(row[i]));
    }
    if (grey && alpha) {
      for (size_t x = 0; x < w; ++x) {
        char v = row[2 * x], a = row[2 * x + 1];
        pic.samples.append({v, v, v, a});
      }
    } else if (associated) {
      for (size_t x = 0; x < w; ++x) {
        auto a = static_cast<unsigned char>(row[4 * x + 3]);
        for (size_t c = 0; c < 3; ++c) {
          auto v = static_cast<unsigned char>(row[4 * x + c]);
          // Divides by alpha with rounding: v = 64 and a = 128 give (64 * 255 + 64) / 128 = 128. A
          // sample larger than its alpha would come out above 255 and is capped; alpha 0 gives 0
          // and avoids the division.
          row[4 * x + c] = static_cast<char>(a == 0 ? 0 : std::min(255, (v * 255 + a / 2) / a));
        }
      }
      pic.samples += row;
    } else {
      pic.samples += row;
    }
  }
  return pic;
}

}  // namespace marlune

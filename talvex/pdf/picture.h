#pragma once
// The picture of a signature's visible appearance, as an image XObject of the signature update. PNG and TIFF
// pictures are decoded (libpng, libtiff) and their samples stored Flate-compressed, with a soft mask when
// the picture has transparency; a JPEG picture is checked by decoding it fully (libjpeg) and embedded
// unchanged under DCTDecode. A built-in picture is used when the caller names none.
//
// Pictures come from outside: the file size, each side and the pixel count are capped, and a truncated or
// damaged picture is an error, never a partly drawn image.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "talvex/pdf/filters.h"
#include "talvex/pdf/sigfield.h"
#include "talvex/pdf/xref.h"

namespace marlune {

inline constexpr uint64_t kMaxPictureFileSize = 32ull << 20;
inline constexpr int64_t kMaxPictureSide = 16384;
inline constexpr int64_t kMaxPicturePixels = int64_t{16} << 20;

// The colour models a decoder reports. Only RGBA (opaque), NRGBA, Gray and CMYK can be stored.
enum class ColorModel { kRGBA, kRGBA64, kNRGBA, kNRGBA64, kAlpha, kAlpha16, kGray, kGray16, kCMYK, kOther };

// A decoded picture: rows from the top, pixels from the left. `samples` holds, a pixel, R G B (kRGBA; a
// fourth, premultiplied alpha, dropped, when channels is 4), R G B A (kNRGBA, alpha not premultiplied),
// Y (kGray) or C M Y K (kCMYK); empty for the other models and for JPEG, whose bytes are embedded as they are.
struct DecodedPicture {
  int64_t w = 0, h = 0;
  ColorModel model = ColorModel::kOther;
  int channels = 0;
  std::string samples;
};

// The appearance picture named on the command line. Reads and decodes it at once, so a bad picture is
// refused before anything is signed; the maker then builds the image from the decoded samples.
Result<ImageMaker> PictureFromFile(const std::filesystem::path& path, LineSink out = StdoutLineSink);
// The built-in picture: a red seal with a check mark on a transparent ground, drawn in code.
ImageMaker DefaultPicture(LineSink out = StdoutLineSink);

// The picture operations of the signature update.
//
// Detects PNG, JPEG or TIFF by the first bytes and makes the image; a soft mask is registered in `t` first.
// Errors: "invalid image" (fewer than 4 bytes), "invalid image type", "unsupported color space", or the
// decoder's own error.
Result<StreamDictPtr> NewImgStreamDict(XRefTable& t, std::string_view bytes, const LineSink& out = StdoutLineSink);
// The image of a decoded PNG or TIFF picture.
Result<StreamDictPtr> ImgToImageDict(XRefTable& t, const DecodedPicture& pic, const LineSink& out = StdoutLineSink);
// The image of a JPEG picture: its bytes unchanged under DCTDecode, the colour space from its components.
Result<StreamDictPtr> NewJPGStreamDict(XRefTable& t, std::string_view jpeg, const DecodedPicture& pic);

// Decoders. A JPEG is decoded in full (so damage is found) but its samples are not kept.
Result<DecodedPicture> DecodePng(std::string_view bytes);
Result<DecodedPicture> DecodeJpeg(std::string_view bytes);
Result<DecodedPicture> DecodeTiff(std::string_view bytes);

std::string ColorModelName(ColorModel m);

}  // namespace marlune

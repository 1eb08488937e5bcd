// Image XObjects of the appearance picture, and the built-in picture.
#include "talvex/pdf/picture.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/atomic_file.h"

namespace marlune {
namespace {

// A text shorter than the signature compares unequal, because substr stops at its end.
bool StartsWith(std::string_view b, std::string_view sig) { return b.substr(0, sig.size()) == sig; }

enum class Kind { kPng, kJpeg, kTiff };

// Goes by the leading bytes alone, never by a file name. The size test refuses input too short for
// the longest signatures used here.
Result<Kind> Detect(std::string_view bytes) {
  if (bytes.size() < 4) return common::Fail("invalid image");
  if (StartsWith(bytes, "\x89PNG")) return Kind::kPng;
  if (StartsWith(bytes, "\xFF\xD8")) return Kind::kJpeg;
  // The length is given because these signatures contain a NUL; without it they would end there,
  // and "MM" alone would pass as a TIFF.
  if (StartsWith(bytes, std::string_view("II*\0", 4)) || StartsWith(bytes, std::string_view("MM\0*", 4))) {
    return Kind::kTiff;
  }
  return common::Fail("invalid image type");
}

// A decoded picture ready for the table: the samples of a PNG or TIFF, or the bytes of a JPEG.
struct Picture {
  // Filled for a JPEG too, whose size and colour model are needed for the image dictionary.
  DecodedPicture pic;
  std::string jpeg;  // non-empty for a JPEG
};

Result<Picture> Decode(std::string_view bytes) {
  auto kind = Detect(bytes);
  if (!kind) return std::unexpected(kind.error());
  Picture p;
  Result<DecodedPicture> d = *kind == Kind::kPng    ? DecodePng(bytes)
                             : *kind == Kind::kJpeg ? DecodeJpeg(bytes)
                                                    : DecodeTiff(bytes);
  if (!d) return std::unexpected(d.error());
  p.pic = std::move(*d);
  // The original bytes are kept so that a JPEG is embedded as it came, without a second lossy
  // compression. It was decoded above to check it and to learn its size and colours.
  if (*kind == Kind::kJpeg) p.jpeg.assign(bytes);
  return p;
}

Result<StreamDictPtr> Build(XRefTable& t, const Picture& p, const LineSink& out) {
  if (!p.jpeg.empty()) return NewJPGStreamDict(t, p.jpeg, p.pic);
  return ImgToImageDict(t, p.pic, out);
}

// Leaves the content unencoded and names no filter; the caller adds /Filter and runs EncodeStream.
// The samples must have eight bits per component.
StreamDictPtr ImageStream(int64_t w, int64_t h, const std::string& colour_space, std::string content) {
  auto sd = std::make_shared<StreamDict>();
  sd->dict->InsertName("Type", "XObject");
  sd->dict->InsertName("Subtype", "Image");
  sd->dict->Insert("Width", Integer{w});
  sd->dict->Insert("Height", Integer{h});
  sd->dict->Insert("BitsPerComponent", Integer{8});
  sd->dict->InsertName("ColorSpace", colour_space);
  sd->Content = std::move(content);
  return sd;
}

// The dictionary entry tells readers how to unpack the data, while the pipeline describes the same
// filter to the encoder, so the two must agree. It changes the stream it was given and returns
// that same one.
Result<StreamDictPtr> Flate(StreamDictPtr sd, const LineSink& out) {
  sd->dict->InsertName("Filter", "FlateDecode");
  sd->FilterPipeline = {{"FlateDecode", nullptr}};
  if (auto st = EncodeStream(*sd, out); !st) return std::unexpected(st.error());
  return sd;
}

// The mask becomes an object of its own, since a PDF stream can only be referred to and not
// written inside another dictionary.
Result<IndirectRef> CreateSMaskObject(XRefTable& t, std::string mask, int64_t w, int64_t h, const LineSink& out) {
  auto sd = Flate(ImageStream(w, h, "DeviceGray", std::move(mask)), out);
  if (!sd) return std::unexpected(sd.error());
  return t.IndRefForNewObject(*sd);
}

// The mask is created first because its reference goes into the image's dictionary. The image
// itself is not added to the table here but returned to the caller.
Result<StreamDictPtr> CreateImageObject(XRefTable& t, std::string samples, std::optional<std::string> mask, int64_t w,
                                        int64_t h, const std::string& colour_space, const LineSink& out) {
  std::optional<IndirectRef> mask_ref;
  if (mask) {
    auto r = CreateSMaskObject(t, std::move(*mask), w, h, out);
    if (!r) return std::unexpected(r.error());
    mask_ref = *r;
  }
  auto sd = ImageStream(w, h, colour_space, std::move(samples));
  if (mask_ref) sd->dict->Insert("SMask", *mask_ref);
  return Flate(sd, out);
}

// The first `keep` channels of every pixel.
std::string Channels(const DecodedPicture& p, int keep) {
  if (p.channels == keep) return p.samples;
  std::string s;
  s.reserve(static_cast<size_t>(p.w * p.h * keep));
  // The bound admits whole pixels only, so an incomplete one at the end would be left out.
  for (size_t i = 0; i + static_cast<size_t>(p.channels) <= p.samples.size(); i += static_cast<size_t>(p.channels)) {
    s.append(p.samples, i, static_cast<size_t>(keep));
  }
  return s;
}

// The mask starts at the first pixel that is not fully opaque; an opaque picture has none.
std::pair<std::string, std::optional<std::string>> WriteNRGBAImageBuf(const XRefTable& t, const DecodedPicture& p,
                                                                       const LineSink& out) {
  out(fmt::format("xRefTable: {} objects, w: {}, h: {}, softMask: false\n", t.Table.size(), p.w, p.h));
  std::string rgb;
  rgb.reserve(static_cast<size_t>(p.w * p.h * 3));
  std::optional<std::string> mask;
  const size_t n = static_cast<size_t>(p.w * p.h);
  for (size_t i = 0; i < n; ++i) {
    const char* px = p.samples.data() + 4 * i;
    rgb.append(px, 3);
    // Where char is signed, a full alpha would read as -1 and every opaque pixel would seem
    // transparent.
    auto a = static_cast<unsigned char>(px[3]);
    // Pixels already passed were opaque, so they are filled in afterwards. The alphas 255, 255,
    // 128, 255 create the mask at i = 2 with two FF bytes and end as FF FF 80 FF, one byte per
    // pixel.
    if (!mask && a != 255) {
      mask.emplace();
      mask->reserve(n);
      mask->assign(i, '\xFF');
    }
    if (mask) mask->push_back(static_cast<char>(a));
  }
  return {std::move(rgb), std::move(mask)};
}

// ---- the built-in picture ----

double SegmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  // u is the place of the nearest point along the segment, held to its ends. From (0,0) to (10,0),
  // the point (13,4) gives 1.3, cut to 1, and so the distance 5. The two ends must differ, or this
  // divides by zero.
  double u = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + u * dx), py - (ay + u * dy));
}

// A red ring with a check mark, edges smoothed by 4 x 4 samples a pixel, on a transparent ground.
DecodedPicture DrawSeal() {
  constexpr int kSide = 138;
  constexpr double c = kSide / 2.0, outer = 66, inner = 57;
  DecodedPicture p;
  p.w = p.h = kSide;
  p.model = ColorModel::kNRGBA;
  p.channels = 4;
  p.samples.reserve(kSide * kSide * 4);
  for (int y = 0; y < kSide; ++y) {
    for (int x = 0; x < kSide; ++x) {
      int covered = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples lie at the centres of a 4 by 4 grid, at 0.125, 0.375, 0.625 and 0.875 of the
          // pixel.
          double px = x + (sx + 0.5) / 4, py = y + (sy + 0.5) / 4;
          double r = std::hypot(px - c, py - c);
          bool ring = r <= outer && r >= inner;
          // Two segments that meet at (60,95) make the check mark. A distance of up to 6 gives a
          // stroke 12 wide with round ends and a round corner.
          bool tick = std::min(SegmentDistance(px, py, 38, 72, 60, 95), SegmentDistance(px, py, 60, 95, 102, 45)) <= 6;
          // A sample that lies in both shapes counts once, so covered never exceeds 16 and the
          // alpha below fits a byte.
          covered += ring || tick;
        }
      }
      // The colour is the same in every pixel and only alpha varies: 16 samples give 255, 8 give
      // 127 and none gives 0. The colour is not multiplied by alpha, as kNRGBA requires.
      p.samples.append({'\xC8', '\x1E', '\x1E', static_cast<char>(covered * 255 / 16)});
    }
  }
  return p;
}

}  // namespace

std::string ColorModelName(ColorModel m) {
  switch (m) {
    case ColorModel::kRGBA: return "RGBA";
    case ColorModel::kRGBA64: return "RGBA64";
    case ColorModel::kNRGBA: return "NRGBA";
    case ColorModel::kNRGBA64: return "NRGBA64";
    case ColorModel::kAlpha: return "Alpha";
    case ColorModel::kAlpha16: return "Alpha16";
    case ColorModel::kGray: return "Gray";
    case ColorModel::kGray16: return "Gray16";
    case ColorModel::kCMYK: return "CMYK";
    case ColorModel::kOther: break;
  }
  // Reached for kOther and for a value outside the enumeration.
  return "unknown color model";
}

Result<StreamDictPtr> ImgToImageDict(XRefTable& t, const DecodedPicture& p, const LineSink& out) {
  out(fmt::format("colormodel: {}\n", ColorModelName(p.model)));
  out(ColorModelName(p.model) + "\n");
  // Guards the loops that index samples by pixel: a 10 x 10 picture with 3 channels must have
  // exactly 300 bytes.
  auto check = [&](int channels) -> Status {
    if (p.channels != channels || p.samples.size() != static_cast<size_t>(p.w * p.h * channels)) {
      return common::Failf("picture samples do not match {} x {} pixels", p.w, p.h);
    }
    return {};
  };
  switch (p.model) {
    case ColorModel::kRGBA:
      // This model is accepted with four channels or with three. A fourth one is dropped by
      // Channels, and no mask is made from it.
      if (p.channels == 4) {
        if (auto st = check(4); !st) return std::unexpected(st.error());
      } else if (auto st = check(3); !st) {
        return std::unexpected(st.error());
      }
      return CreateImageObject(t, Channels(p, 3), std::nullopt, p.w, p.h, "DeviceRGB", out);
    case ColorModel::kNRGBA: {
      if (auto st = check(4); !st) return std::unexpected(st.error());
      auto [rgb, mask] = WriteNRGBAImageBuf(t, p, out);
      return CreateImageObject(t, std::move(rgb), std::move(mask), p.w, p.h, "DeviceRGB", out);
    }
    case ColorModel::kGray:
      if (auto st = check(1); !st) return std::unexpected(st.error());
      return CreateImageObject(t, p.samples, std::nullopt, p.w, p.h, "DeviceGray", out);
    case ColorModel::kCMYK:
      if (auto st = check(4); !st) return std::unexpected(st.error());
      return CreateImageObject(t, p.samples, std::nullopt, p.w, p.h, "DeviceCMYK", out);
    // The 16-bit and alpha-only models end here, as does kOther.
    default:
      return common::Fail("unsupported color space");
  }
}

Result<StreamDictPtr> NewJPGStreamDict(XRefTable&, std::string_view jpeg, const DecodedPicture& p) {
  // The colour space follows the components: a grey or CMYK JPEG declared RGB would not be drawn.
  const char* cs = p.model == ColorModel::kGray ? "DeviceGray" : p.model == ColorModel::kCMYK ? "DeviceCMYK" : "DeviceRGB";
  auto sd = ImageStream(p.w, p.h, cs, std::string(jpeg));
  // FilterPipeline is left unset, unlike in Flate, because the bytes are already DCT-encoded and
  // must not be encoded again.
  sd->dict->InsertName("Filter", "DCTDecode");
  if (auto st = EncodeStream(*sd); !st) return std::unexpected(st.error());
  return sd;
}

// Decodes the bytes on every call; PictureFromFile is the way to decode once and build many times.
Result<StreamDictPtr> NewImgStreamDict(XRefTable& t, std::string_view bytes, const LineSink& out) {
  auto p = Decode(bytes);
  if (!p) return std::unexpected(p.error());
  return Build(t, *p, out);
}

Result<ImageMaker> PictureFromFile(const std::filesystem::path& path, LineSink out) {
  auto bytes = common::ReadFile(path, kMaxPictureFileSize);
  if (!bytes) return common::Fail(bytes.error(), "appearance picture " + path.string());
  auto p = Decode(*bytes);
  if (!p) return common::Fail(p.error(), "appearance picture " + path.string());
  // A JPEG skips this test because its own bytes are embedded and its decoded samples are not.
  if (p->jpeg.empty() && (p->pic.model == ColorModel::kOther || p->pic.samples.empty())) {
    // Refused now rather than after the document has been read.
    return common::Fail(common::Error("unsupported color space"),
                        fmt::format("appearance picture {} ({})", path.string(), ColorModelName(p->pic.model)));
  }
  // Copies of the returned maker share this one constant picture, and it lives as long as the last
  // of them. Each call builds a new stream for the table it is given.
  auto shared = std::make_shared<const Picture>(std::move(*p));
  return ImageMaker([shared, out = std::move(out)](XRefTable& t) { return Build(t, *shared, out); });
}

ImageMaker DefaultPicture(LineSink out) {
  // Drawn once here, not at each use of the maker. The result goes through the same path as a
  // decoded PNG, so its clear ground becomes a soft mask.
  auto seal = std::make_shared<const DecodedPicture>(DrawSeal());
  return [seal, out = std::move(out)](XRefTable& t) { return ImgToImageDict(t, *seal, out); };
}

}  // namespace marlune

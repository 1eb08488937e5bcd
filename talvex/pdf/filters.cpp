/*
 * Runs a stream's bytes through its list of filters, in either direction, and keeps the result on
 * the StreamDict. DecodeStream turns Raw into Content and EncodeStream turns Content into Raw;
 * both read each filter's settings with ParmsForFilter and then call DecodeFilter or EncodeFilter,
 * which choose a codec by the filter's name. A codec that meets input it cannot handle returns an
 * error, and that ends the pipeline. The decoders take a byte limit so that a small input cannot
 * unfold without bound. Flate and LZW output also passes through ApplyPredictor, which returns it
 * untouched when no predictor is set.
 */
#include "talvex/pdf/filters.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace marlune {

Error FilterNotSupported() { return Error("Filter not supported").WithKind(kFilterNotSupported); }

// Requires an error without a cause, so an error that wraps another does not match even when its
// kind is the same.
bool IsFilterNotSupported(const Error& e) { return e.Kind() == kFilterNotSupported && e.Cause() == nullptr; }

// Keeps only integers and booleans, the latter as 1 or 0. Other values, indirect references
// included, are dropped, so Param later falls back to its default for them. A null dictionary
// gives an empty map.
FilterParams ParmsForFilter(const DictPtr& decode_parms) {
  FilterParams p;
  if (!decode_parms) return p;
  for (const auto& [k, v] : decode_parms->Entries()) {
    if (auto i = std::get_if<Integer>(&v)) {
      p[k] = i->value;
    } else if (auto b = std::get_if<Boolean>(&v)) {
      p[k] = b->value ? 1 : 0;
    }
  }
  return p;
}

// The keys come out sorted because FilterParams is a std::map, so equal parameters give equal
// text.
std::string FormatParams(const FilterParams& p) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [k, v] : p) {
    if (!first) out += ' ';
    out += fmt::format("{}:{}", k, v);
    first = false;
  }
  out += "]";
  return out;
}

// Writes by length, since a string_view need not end in a zero byte. No newline is added;
// EncodeStream puts one in the line it passes.
void StdoutLineSink(std::string_view line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

namespace {

int64_t Param(const FilterParams& p, const char* name, int64_t def) {
  auto it = p.find(name);
  return it == p.end() ? def : it->second;
}

Error TooLarge(std::string_view filter, int64_t limit) {
  return Error(fmt::format("{}: decoded stream larger than {} bytes", filter, limit));
}

// Every return after inflateInit succeeds has to call inflateEnd first, or zlib's internal state
// leaks.
Result<std::string> Inflate(std::string_view in, int64_t limit) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return common::Fail("FlateDecode: zlib initialisation failed");
  std::string out;
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  int rc = Z_OK;
  size_t used = 0;
  while (rc != Z_STREAM_END) {
    // Inflate straight into the result; it grows geometrically up to the limit (plus one byte to see it passed).
    if (used == out.size()) {
      // The buffer starts at 64 KiB and doubles, but never passes limit + 1 bytes. With a limit of
      // 100 it is 101 bytes long: output of exactly 100 bytes passes, while a 101st byte has room
      // to appear and trips the check below.
      size_t next = std::max<size_t>(64 * 1024, out.size() * 2);
      next = std::min<size_t>(next, static_cast<size_t>(limit) + 1);
      if (next <= out.size()) {
        inflateEnd(&zs);
        return std::unexpected(TooLarge("FlateDecode", limit));
      }
      out.resize(next);
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    // avail_out is a 32-bit count in zlib, so one call is offered at most 1 GiB even if more room
    // is free.
    zs.avail_out = static_cast<uInt>(std::min<size_t>(out.size() - used, 1u << 30));
    uInt before = zs.avail_out;
    rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      // zlib sets no message for Z_BUF_ERROR, which means it could make no progress. The loop has
      // just made sure of output room, so the input must have run out.
      std::string msg = zs.msg ? zs.msg : (rc == Z_BUF_ERROR ? "unexpected EOF" : "corrupt data");
      inflateEnd(&zs);
      return common::Failf("FlateDecode: {}", msg);
    }
    size_t got = before - zs.avail_out;
    used += got;
    if (static_cast<int64_t>(used) > limit) {
      inflateEnd(&zs);
      return std::unexpected(TooLarge("FlateDecode", limit));
    }
    // All input is consumed and this call produced nothing, yet the end of the stream was not
    // seen: the data was cut short and another round could not finish it.
    if (rc == Z_OK && got == 0 && zs.avail_in == 0) {
      inflateEnd(&zs);
      return common::Fail("FlateDecode: unexpected EOF");
    }
  }
  inflateEnd(&zs);
  out.resize(used);
  return out;
}

Result<std::string> Deflate(std::string_view in) {
  // compressBound gives the worst-case size, so compress2 cannot run out of room. It takes n as
  // the capacity and sets it to the length really written, to which the string is then cut.
  uLongf n = compressBound(static_cast<uLong>(in.size()));
  std::string out(n, '\0');
  int rc = compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(in.data()),
                     static_cast<uLong>(in.size()), Z_DEFAULT_COMPRESSION);
  if (rc != Z_OK) return common::Fail("FlateDecode: compression failed");
  out.resize(n);
  return out;
}

// Reads codes of 9 to 12 bits, highest bit first, and rebuilds the encoder's table while decoding.
// Codes 0 to 255 stand for single bytes, 256 clears the table and 257 ends the data. `early` makes
// the code width grow one entry sooner, which must match how the data was written or every later
// code is misread.
Result<std::string> LzwDecode(std::string_view in, bool early, int64_t limit) {
  std::vector<std::string> table;
  auto reset = [&] {
    // Slots 256 and 257 are empty fillers, so that the first learned sequence gets code 258.
    table.assign(258, std::string());
    for (int i = 0; i < 256; ++i) table[i] = std::string(1, static_cast<char>(i));
  };
  reset();
  std::string out;
  uint32_t bitbuf = 0;
  int bits = 0;
  int width = 9;
  size_t pos = 0;
  int prev = -1;
  for (;;) {
    // Fewer than 12 bits are left over before a byte is added, so at most 19 are in use and the
    // 32-bit buffer suffices. Bits already used are shifted out at the top or masked off.
    while (bits < width && pos < in.size()) {
      bitbuf = (bitbuf << 8) | static_cast<unsigned char>(in[pos++]);
      bits += 8;
    }
    if (bits < width) break;  // end of data without EOD
    int code = static_cast<int>((bitbuf >> (bits - width)) & ((1u << width) - 1));
    bits -= width;
    if (code == 256) {
      reset();
      width = 9;
      prev = -1;
      continue;
    }
    if (code == 257) break;
    std::string entry;
    if (code < static_cast<int>(table.size())) {
      entry = table[static_cast<size_t>(code)];
      // The new entry is the previous sequence plus the first byte of this one. Right after a
      // clear there is no previous code, so nothing is added. At 4096 entries the table stops
      // growing, as 12 bits can name no more.
      if (prev >= 0 && table.size() < 4096) table.push_back(table[static_cast<size_t>(prev)] + entry[0]);
    } else if (code == static_cast<int>(table.size()) && prev >= 0) {
      entry = table[static_cast<size_t>(prev)] + table[static_cast<size_t>(prev)][0];
      if (table.size() < 4096) table.push_back(entry);
    } else {
      return common::Failf("LZWDecode: invalid code {}", code);
    }
    if (static_cast<int64_t>(out.size() + entry.size()) > limit) return std::unexpected(TooLarge("LZWDecode", limit));
    out += entry;
    prev = code;
    // With `early` set, codes become 10 bits wide once the table holds 511 entries, otherwise at
    // 512. The width falls back only on a clear code, which is also the only thing that shrinks
    // the table.
    size_t next = table.size() + (early ? 1 : 0);
    if (next >= 2048) {
      width = 12;
    } else if (next >= 1024) {
      width = 11;
    } else if (next >= 512) {
      width = 10;
    }
  }
  return out;
}

bool IsPdfSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\0';
}

Result<std::string> AsciiHexDecode(std::string_view in, int64_t limit) {
  std::string out;
  int hi = -1;
  for (char c : in) {
    if (c == '>') break;
    if (IsPdfSpace(c)) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return common::Failf("ASCIIHexDecode: invalid character {:#04x}", static_cast<unsigned char>(c));
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi * 16 + v));
      hi = -1;
    }
    if (static_cast<int64_t>(out.size()) > limit) return std::unexpected(TooLarge("ASCIIHexDecode", limit));
  }
  // A lone last digit counts as the high half of a byte, with 0 as the low half: 7> gives 0x70.
  if (hi >= 0) out.push_back(static_cast<char>(hi * 16));
  return out;
}

std::string AsciiHexEncode(std::string_view in) {
  static const char* d = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : in) {
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  out.push_back('>');
  return out;
}

// Each group of five characters is a base-85 number holding four bytes. The sum is kept in 64 bits
// because five digits can reach 85^5 - 1, which is more than 32 bits hold; such groups are
// refused.
Result<std::string> Ascii85Decode(std::string_view in, int64_t limit) {
  std::string out;
  uint64_t acc = 0;
  int n = 0;
  size_t i = 0;
  // Both characters of the prefix would otherwise be misread: < is a valid digit and ~ ends the
  // data.
  if (in.starts_with("<~")) i = 2;
  for (; i < in.size(); ++i) {
    char c = in[i];
    if (IsPdfSpace(c)) continue;
    if (c == '~') break;
    // z stands for four zero bytes only between groups. Inside a group it lies above u and is
    // refused as an invalid character.
    if (c == 'z' && n == 0) {
      out.append(4, '\0');
    } else if (c >= '!' && c <= 'u') {
      acc = acc * 85 + static_cast<uint64_t>(c - '!');
      if (++n == 5) {
        if (acc > 0xFFFFFFFFu) return common::Fail("ASCII85Decode: group out of range");
        for (int k = 3; k >= 0; --k) out.push_back(static_cast<char>((acc >> (8 * k)) & 0xFF));
        acc = 0;
        n = 0;
      }
    } else {
      return common::Failf("ASCII85Decode: invalid character {:#04x}", static_cast<unsigned char>(c));
    }
    if (static_cast<int64_t>(out.size()) > limit) return std::unexpected(TooLarge("ASCII85Decode", limit));
  }
  if (n == 1) return common::Fail("ASCII85Decode: incomplete final group");
  if (n > 1) {
    // A final group of n characters gives n - 1 bytes, and the missing digits are filled with the
    // highest one, 84. For 5l the digits are 20 and 75; filled with 84 the top byte is 0x41, the
    // encoded A, whereas filling with 0 would give 0x40.
    for (int k = n; k < 5; ++k) acc = acc * 85 + 84;
    if (acc > 0xFFFFFFFFu) return common::Fail("ASCII85Decode: group out of range");
    for (int k = 0; k < n - 1; ++k) out.push_back(static_cast<char>((acc >> (8 * (3 - k))) & 0xFF));
  }
  return out;
}

std::string Ascii85Encode(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t n = std::min<size_t>(4, in.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 4; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(in[i + k]) : 0u);
    // Only a full group may become z, since the decoder always expands z to four bytes. A shorter
    // run of zeros is written out as n + 1 characters.
    if (n == 4 && v == 0) {
      out.push_back('z');
    } else {
      char g[5];
      for (int k = 4; k >= 0; --k) {
        g[k] = static_cast<char>('!' + v % 85);
        v /= 85;
      }
      out.append(g, n + 1);
    }
    i += n;
  }
  out += "~>";
  return out;
}

// A length byte below 128 copies the next l + 1 bytes, one above 128 repeats the next byte 257 - l
// times, and 128 ends the data. So 2 copies three bytes and 254 repeats one byte three times.
Result<std::string> RunLengthDecode(std::string_view in, int64_t limit) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    auto l = static_cast<unsigned char>(in[i++]);
    if (l == 128) break;
    if (l < 128) {
      size_t n = l + 1u;
      if (i + n > in.size()) return common::Fail("RunLengthDecode: truncated run");
      out.append(in.substr(i, n));
      i += n;
    } else {
      if (i >= in.size()) return common::Fail("RunLengthDecode: truncated run");
      out.append(257u - l, in[i++]);
    }
    if (static_cast<int64_t>(out.size()) > limit) return std::unexpected(TooLarge("RunLengthDecode", limit));
  }
  return out;
}

// Writes literal runs only, so the output is slightly longer than the input: 300 bytes become runs
// of 128, 128 and 44, and with three length bytes and the end mark take 304 bytes.
std::string RunLengthEncode(std::string_view in) {
  std::string out;
  size_t i = 0;
  while (i < in.size()) {
    size_t n = std::min<size_t>(128, in.size() - i);
    out.push_back(static_cast<char>(n - 1));
    out.append(in.substr(i, n));
    i += n;
  }
  out.push_back(static_cast<char>(128));
  return out;
}

Result<std::string> ApplyPredictor(std::string_view filter, const FilterParams& p, std::string data) {
  int64_t pred = Param(p, "Predictor", 1);
  if (pred == 1) return data;
  int64_t colors = Param(p, "Colors", 1);
  int64_t bpc = Param(p, "BitsPerComponent", 8);
  int64_t columns = Param(p, "Columns", 1);
  // These bounds keep colors * bpc * columns at or below 2^33, so the row size cannot overflow.
  if (colors < 1 || colors > 32 || columns < 1 || columns > (int64_t{1} << 24) ||
      !(bpc == 1 || bpc == 2 || bpc == 4 || bpc == 8 || bpc == 16)) {
    return common::Failf("{}: invalid predictor parameters", filter);
  }
  const size_t bpp = static_cast<size_t>(std::max<int64_t>(1, colors * bpc / 8));
  // Rows are padded to whole bytes: 10 columns of one 1-bit component take 2 bytes.
  const size_t row = static_cast<size_t>((colors * bpc * columns + 7) / 8);
  if (pred == 2) {
    if (bpc != 8) return common::Failf("{}: TIFF predictor with {} bits per component not supported", filter, bpc);
    for (size_t r = 0; r + row <= data.size(); r += row) {
      // Works in place from left to right, so the byte one pixel back is already restored when it
      // is added.
      for (size_t i = bpp; i < row; ++i) data[r + i] = static_cast<char>(data[r + i] + data[r + i - bpp]);
    }
    return data;
  }
  if (pred < 10 || pred > 15) return common::Failf("{}: unsupported predictor {}", filter, pred);
  // In the PNG predictors each row is led by a byte naming its filter. That byte decides how the
  // row is undone, so 10 to 15 are all handled alike.
  const size_t stride = row + 1;
  if (data.size() % stride != 0) return common::Failf("{}: predictor data is not a whole number of rows", filter);
  std::string out;
  out.reserve(data.size() / stride * row);
  std::vector<unsigned char> prev(row, 0), cur(row);
  for (size_t r = 0; r < data.size(); r += stride) {
    auto tag = static_cast<unsigned char>(data[r]);
    for (size_t i = 0; i < row; ++i) {
      unsigned char x = static_cast<unsigned char>(data[r + 1 + i]);
      unsigned char a = i >= bpp ? cur[i - bpp] : 0;
      unsigned char b = prev[i];
      unsigned char c = i >= bpp ? prev[i - bpp] : 0;
      switch (tag) {
        case 0: break;
        case 1: x = static_cast<unsigned char>(x + a); break;
        case 2: x = static_cast<unsigned char>(x + b); break;
        // a + b is computed as int and does not wrap: 200 and 100 average to 150.
        case 3: x = static_cast<unsigned char>(x + (a + b) / 2); break;
        case 4: {
          // Paeth: picks whichever of left, above and upper left is nearest to a + b - c, ties
          // going to a, then b. With a = 10, b = 20, c = 12 the distances are 8, 2 and 6, so b is
          // added.
          int pa = std::abs(b - c), pb = std::abs(a - c), pc = std::abs(a + b - 2 * c);
          x = static_cast<unsigned char>(x + ((pa <= pb && pa <= pc) ? a : (pb <= pc ? b : c)));
          break;
        }
        default: return common::Failf("{}: invalid PNG filter type {}", filter, tag);
      }
      cur[i] = x;
    }
    out.append(reinterpret_cast<const char*>(cur.data()), row);
    // Makes the finished row the reference for the next one. The old contents left in cur do no
    // harm, as cur[i - bpp] is read only after it has been rewritten.
    prev.swap(cur);
  }
  return out;
}

}  // namespace

Result<std::string> EncodeFilter(const std::string& name, const FilterParams& p, std::string_view in) {
  if (name == "FlateDecode") {
    // Deflate applies no prediction, so data written under such parameters would be garbled by a
    // reader that undoes one.
    if (Param(p, "Predictor", 1) > 1) return common::Fail("FlateDecode: encoding with a predictor not supported");
    return Deflate(in);
  }
  if (name == "ASCIIHexDecode") return AsciiHexEncode(in);
  if (name == "ASCII85Decode") return Ascii85Encode(in);
  if (name == "RunLengthDecode") return RunLengthEncode(in);
  if (name == "LZWDecode") return common::Fail("LZWDecode: encoding not implemented");
  if (name == "CCITTFaxDecode") return common::Fail("CCITTFaxDecode: not implemented");
  return std::unexpected(FilterNotSupported());
}

// The limit applies to the output of this one filter. An unknown name gives the FilterNotSupported
// error, which callers can tell apart from the plain failure for CCITTFaxDecode.
Result<std::string> DecodeFilter(const std::string& name, const FilterParams& p, std::string_view in,
                                 int64_t limit) {
  if (name == "FlateDecode") {
    auto d = Inflate(in, limit);
    if (!d) return d;
    return ApplyPredictor(name, p, std::move(*d));
  }
  if (name == "LZWDecode") {
    auto d = LzwDecode(in, Param(p, "EarlyChange", 1) != 0, limit);
    if (!d) return d;
    return ApplyPredictor(name, p, std::move(*d));
  }
  if (name == "ASCIIHexDecode") return AsciiHexDecode(in, limit);
  if (name == "ASCII85Decode") return Ascii85Decode(in, limit);
  if (name == "RunLengthDecode") return RunLengthDecode(in, limit);
  if (name == "CCITTFaxDecode") return common::Fail("CCITTFaxDecode: not implemented");
  return std::unexpected(FilterNotSupported());
}

Status EncodeStream(StreamDict& sd, const LineSink& sink) {
  std::string data = sd.Content.value_or("");
  for (const auto& f : sd.FilterPipeline) {
    FilterParams p = ParmsForFilter(f.DecodeParms);
    sink("filter:" + FormatParams(p) + "\n");
    auto e = EncodeFilter(f.Name, p, data);
    if (!e) return std::unexpected(e.error());
    data = std::move(*e);
  }
  // Reached only if every filter succeeded, so a failure leaves Raw, StreamLength and the Length
  // entry as they were. The three are set together to stay in agreement; an indirect Length is
  // replaced by a direct number.
  sd.StreamLength = static_cast<int64_t>(data.size());
  sd.dict->Update("Length", Integer{static_cast<int64_t>(data.size())});
  sd.Raw = std::move(data);
  return {};
}

Status DecodeStream(StreamDict& sd, int64_t limit) {
  // Content that is already set is kept, so repeated calls decode once, and Raw stays in place
  // after decoding. To decode again, Content must be reset first.
  if (sd.Content) return {};
  std::string data = sd.Raw.value_or("");
  for (const auto& f : sd.FilterPipeline) {
    auto d = DecodeFilter(f.Name, ParmsForFilter(f.DecodeParms), data, limit);
    if (!d) return std::unexpected(d.error());
    data = std::move(*d);
  }
  sd.Content = std::move(data);
  return {};
}

}  // namespace marlune

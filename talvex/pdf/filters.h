#pragma once
// The stream filter pipeline: a stream's filter list run over its bytes. Flate uses zlib; LZW, ASCII85,
// ASCIIHex, RunLength and the PNG/TIFF predictors are our own. Decoding stops at kMaxDecodedStreamSize.
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "talvex/pdf/limits.h"
#include "talvex/pdf/object.h"

namespace marlune {

enum FilterErrorKind : int {
  kFilterNotSupported = 200,  // a filter name we do not know; the reader leaves such content unset
};
Error FilterNotSupported();
bool IsFilterNotSupported(const Error& e);

using FilterParams = std::map<std::string, int64_t>;
FilterParams ParmsForFilter(const DictPtr& decode_parms);
// "map[Columns:5 Predictor:12]".
std::string FormatParams(const FilterParams& p);

// Receives the untagged "filter:..." lines that encoding prints; the default writes to standard output.
using LineSink = std::function<void(std::string_view)>;
void StdoutLineSink(std::string_view line);

Result<std::string> EncodeFilter(const std::string& name, const FilterParams& p, std::string_view in);
// `limit` bounds the decoded size.
Result<std::string> DecodeFilter(const std::string& name, const FilterParams& p, std::string_view in,
                                 int64_t limit = kMaxDecodedStreamSize);

Status EncodeStream(StreamDict& sd, const LineSink& sink = StdoutLineSink);
Status DecodeStream(StreamDict& sd, int64_t limit = kMaxDecodedStreamSize);

}  // namespace marlune

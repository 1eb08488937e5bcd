#pragma once
// Bounds on what a hostile file can make the reader do. Each has its own error text where it is checked.
#include <cstdint>

namespace marlune {

// Arrays and dictionaries nested deeper than this are refused ("parse: nesting deeper than 256 levels").
inline constexpr int kMaxNestingDepth = 256;
// Objects one cross-reference stream may name: the implementation limit of indirect objects in PDF 1.7.
inline constexpr int64_t kMaxObjects = 8'388'607;
// Decoded bytes of one stream (object streams and cross-reference streams are decoded while reading).
inline constexpr int64_t kMaxDecodedStreamSize = int64_t{256} << 20;
// Lookups that start lookups (an indirect /Length, /Filter or /DecodeParms of a stream named by another).
inline constexpr int kMaxLookupDepth = 64;
// Bytes of one cross-reference table line.
inline constexpr int64_t kMaxLineLength = 65'535;

}  // namespace marlune

// Fuzz entry point for the appearance picture decoders (PNG, JPEG, TIFF) and the image objects made from
// what they decode.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "talvex/pdf/picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marlune;
  XRefTable t;
  t.Size = 1;
  auto sd = NewImgStreamDict(t, std::string_view(reinterpret_cast<const char*>(data), size), [](std::string_view) {});
  if (sd) (void)PDFString(*sd);
  return 0;
}

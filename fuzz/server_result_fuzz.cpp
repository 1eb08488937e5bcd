// Fuzz target for the decoder of mirelle's JSON result object (the operator test's reply and the Mach-O
// certificate route's error answer): any body must give a result or an error, never an exception, and a
// result's message must be what ShowServerText can show.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "common/http/client.h"
#include "fuzz/fuzz_util.h"
#include "talvex/formats/utils/server_result.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  for (auto kind : {talvex::utils::ResultData::kAny, talvex::utils::ResultData::kBase64}) {
    auto r = talvex::utils::DecodeServerResult(body, kind);
    if (r) {
      const std::string shown = common::http::ShowServerText(r->err_msg);
      for (char c : shown) fuzz::Check(static_cast<unsigned char>(c) >= 0x20 && c != 0x7f);
    }
  }
  return 0;
}

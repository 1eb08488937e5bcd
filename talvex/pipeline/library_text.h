#pragma once
// Library messages of the pipeline, keyed by their Simplified-Chinese text, which is also what they print.
#include <string>
#include <string_view>

#include "common/error.h"

namespace pipeline {

inline std::string LibText(std::string_view key) { return std::string(key); }

inline common::Error LibError(std::string_view key) { return common::Error(LibText(key)); }

// "<library message>: <cause>".
inline std::unexpected<common::Error> LibFail(std::string_view key, const common::Error& cause) {
  return std::unexpected(common::Error::Wrap(cause, LibText(key)));
}

}  // namespace pipeline

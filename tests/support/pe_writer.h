#pragma once
// A tiny valid PE image for signing tests: DOS header, PE header, an optional header with 16 data
// directories (all empty) and one code section. osslsigncode signs and verifies it.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace testpe {

// PE32 (x86) or PE32+ (x64). `extra_bytes` of deterministic filler go into the section after its code,
// so images of different sizes and digests can be made.
std::vector<uint8_t> MakePe(bool pe32plus, size_t extra_bytes = 0);

}  // namespace testpe

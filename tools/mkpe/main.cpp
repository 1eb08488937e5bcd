// mkpe: writes a small valid unsigned PE image (PE32 or PE32+) to the given path, for the demo.
//   mkpe [--pe32plus] [--extra N] OUT
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "common/last_catch.h"
#include "common/atomic_file.h"
#include "tests/support/pe_writer.h"

// The exit code tells a script what went wrong: 2 for a bad command line, 1 when the image cannot
// be written, 0 once OUT is in place. Exceptions leave through the function's own catch block.
int main(int argc, char** argv) try {
  bool plus = false;
  size_t extra = 0;
  std::string out;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--pe32plus") {
      plus = true;
    } else if (a == "--extra" && i + 1 < argc) {
      char* end = nullptr;
      // `++i` consumes the value, so the next turn does not take it for OUT. strtoull leaves `end`
      // at the first character it could not use: "12k" stops at the k and is refused.
      extra = std::strtoull(argv[++i], &end, 10);
      if (!end || *end) {
        std::cerr << "mkpe: --extra takes a byte count\n";
        return 2;
      }
    } else if (out.empty() && !a.starts_with("-")) {
      out = a;
    } else {
      std::cerr << "usage: mkpe [--pe32plus] [--extra N] OUT\n";
      return 2;
    }
  }
  if (out.empty()) {
    std::cerr << "usage: mkpe [--pe32plus] [--extra N] OUT\n";
    return 2;
  }
  auto pe = testpe::MakePe(plus, extra);
  if (auto r = common::WriteFileAtomic(out, std::span<const uint8_t>(pe.data(), pe.size()), 0644); !r) {
    std::cerr << "mkpe: " << r.error().Message() << "\n";
    return 1;
  }
  return 0;
} catch (...) {
  return common::LastCatch("mkpe");
}

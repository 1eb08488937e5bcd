#include "common/last_catch.h"

#include <cstdio>
#include <exception>
#include <string>

#include "common/http/client.h"

namespace common {

int LastCatch(std::string_view program) noexcept {
  // The text stays valid: the exception being handled by our caller lives until its catch block ends.
  const char* what = "an exception of unknown type";
  try {
    throw;
  } catch (const std::exception& e) {
    what = e.what();
  } catch (...) {
  }
  try {
    const std::string line = std::string(program) + ": unexpected error: " + http::ShowServerText(what) + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
  } catch (...) {
    std::fputs("unexpected error\n", stderr);
  }
  std::fflush(stderr);
  return 1;
}

}  // namespace common

#pragma once
// The last catch of every program's main: an exception that nothing handled becomes one line on standard
// error and exit status 1, never std::terminate's abort (status 134) with whatever the exception's text
// holds. Use it as
//
//   int main(int argc, char** argv) try {
//     ...
//   } catch (...) {
//     return common::LastCatch("talvex");
//   }
#include <string_view>

namespace common {

// To be called inside a catch block only. Writes "<program>: unexpected error: <what>" (the text with
// control characters escaped and cut to a few KiB: it may hold bytes from a file or a server) and returns 1.
int LastCatch(std::string_view program) noexcept;

}  // namespace common

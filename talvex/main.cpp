// talvex: the command-line signer. One command per process.
#include <string>
#include <vector>

#include "common/last_catch.h"
#include "talvex/command/commands.h"
#include "talvex/formats/config/config.h"

int main(int argc, char** argv) try {
  talvex::config::Startup();
  std::vector<std::string> args(argv + 1, argv + argc);
  return talvex::command::Run(args);
} catch (...) {
  return common::LastCatch("talvex");
}

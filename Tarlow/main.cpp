// Tarlow: signs and verifies files by the rules of its configuration file. The exit code is the number of
// files that failed (at most 255, so it never wraps to success), or 1 when the run stops on an error.
#include <algorithm>
#include <string>

#include "common/last_catch.h"
#include "Tarlow/CmdMain_u.h"
#include "Tarlow/Func_u.h"
#include "Tarlow/Rtl.h"
#include "common/log.h"

namespace {

void Report(const char* kind, const std::string& message) {
  tarlow::WriteErr(std::string(kind) + ": " + message + std::string(tarlow::sLineBreak));
}

}  // namespace

int main(int argc, char** argv) try {
  tarlow::SetCommandLine(argc, argv);
  // The platform layer's own notes go to standard error: standard output carries the tool's lines only.
  common::log::Setup({.name = "Tarlow", .stream = common::log::Stream::Stderr});
  int code = 0;
  try {
    tarlow::StartUp();
    code = std::clamp(tarlow::RunCommandLine(), 0, 255);
  } catch (const tarlow::Exception& e) {
    Report(e.ClassName(), e.Message());
    code = 1;
  } catch (const std::exception& e) {
    Report("Exception", e.what());
    code = 1;
  }
  try {
    tarlow::ShutDown();
  } catch (const std::exception& e) {
    Report("Exception", e.what());
  }
  return code;
} catch (...) {
  return common::LastCatch("Tarlow");
}

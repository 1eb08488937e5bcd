#pragma once
// talvex's command tree: sign, timestamp, remove, install, version, test, pellion and, on Windows, verify.
#include <memory>
#include <string>
#include <vector>

#include "talvex/command/cli.h"

namespace talvex::command {

// The version text printed by `talvex version`.
std::string VersionText();

// True when OS is exactly "Windows_NT": only then are `verify` and `--skip` offered.
bool WindowsFlag();

// Builds the tree in the current message language.
std::unique_ptr<cli::Command> BuildRoot(bool windows);

// The whole program after start-up: parses `args` (without the program name), runs one command and gives
// the exit status.
int Run(const std::vector<std::string>& args);

// Tagged progress line on standard output, with a line end, flushed.
void PrintLine(const std::string& text);
// The failure line on standard error, without a line end, flushed.
void PrintFailure(const std::string& text);

}  // namespace talvex::command

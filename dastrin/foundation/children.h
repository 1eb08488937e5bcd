#pragma once
// How dastrin runs the programs of its bin folder (talvex, makecab): the variables they get, the deadline of
// one run, the lookup of a program.
#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/process.h"

namespace dastrin::children {

// One run may take this long, then it ends with its whole process group: DASTRIN_CHILD_DEADLINE seconds,
// 30 minutes when unset (above the 300 s a pellion approval may wait, plus hashing a large file). Read once.
std::chrono::milliseconds Deadline();

// The options of every child run: dastrin's environment with OS=Windows_NT (talvex offers verify and --skip
// only there, and the platform layer provides what they need), a process group of its own, the deadline,
// output lines in pieces of at most 64 KiB, and reading ended soon after the child itself has exited, so a
// process it left behind holding the pipes cannot hold the run.
common::ProcessOptions Options();

// The program `name` of the bin folder when it is a regular file this process may run; empty otherwise.
std::string LookPath(const std::filesystem::path& bin, std::string_view name);

}  // namespace dastrin::children

#pragma once
// Signature removal and timestamp addition through the signing program (module p7sign): the program runs
// as a child with "remove -i IN -o OUT FLAG" or "timestamp -i IN -o OUT -t TS"; its standard output and
// error are read as one stream in the order written. A failure's text is what the child printed after the
// last ":" (its innermost reason), or, when the child could not be run, that piece, ": " and the reason.
// Each run has a deadline: a child that outlives it is ended with everything it started (its own process
// group), and the call fails.
#include <chrono>
#include <functional>
#include <string>

#include "common/error.h"

namespace dastrin::p7sign {

// The signing program's file name in the services' bin folder.
inline constexpr const char* kSigningProgram = "talvex";
inline constexpr std::chrono::minutes kChildDeadline{10};

common::Status Remove(const std::string& bin, const std::string& in, const std::string& out, const std::string& flag,
                      std::chrono::milliseconds deadline = kChildDeadline);
common::Status AddTimestamp(const std::string& bin, const std::string& in, const std::string& out,
                            const std::string& ts, std::chrono::milliseconds deadline = kChildDeadline);

// The services' frame around a child run: `run` gets the user's file and an output path in a new private
// temporary folder; on success the output replaces the user's file (through a temporary file beside it and
// a rename, keeping its permission bits). The folder is removed on every way out.
common::Status RunOnCopy(const std::string& file,
                         const std::function<common::Status(const std::string& in, const std::string& out)>& run);

}  // namespace dastrin::p7sign

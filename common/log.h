#pragma once
// Logger set-up shared by the programs. Colour only when the stream is a terminal.
// Never pass a password, PIN, one-time code or private key to a logger.
#include <memory>
#include <string>

#include <spdlog/spdlog.h>

namespace common::log {

enum class Stream { Stdout, Stderr };

struct Options {
  std::string name = "main";
  spdlog::level::level_enum level = spdlog::level::info;
  // spdlog pattern; empty keeps spdlog's default.
  std::string pattern;
  // Log to this file instead of a console stream when not empty (appended, created 0600).
  std::string file;
  Stream stream = Stream::Stdout;
  // Colour: only when the stream is a terminal (and NO_COLOR is unset).
  bool colour = true;
};

// Builds a logger, registers it under `name` and makes it the default logger.
std::shared_ptr<spdlog::logger> Setup(const Options& opts);

// True when `stream` is a terminal and colour is not turned off by NO_COLOR.
bool ColourWanted(Stream stream);

}  // namespace common::log

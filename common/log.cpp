/*
 * Builds one spdlog logger with a single sink from an Options value and makes it the process
 * default. A file name wins over the console stream, and a console stream gets colour when both
 * the option and ColourWanted allow it.
 */
#include "common/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_sinks.h>

namespace common::log {

bool ColourWanted(Stream stream) {
  const char* nc = std::getenv("NO_COLOR");
  // A NO_COLOR that is set but empty does not turn colour off.
  if (nc && *nc) return false;
  return ::isatty(stream == Stream::Stdout ? STDOUT_FILENO : STDERR_FILENO) == 1;
}

std::shared_ptr<spdlog::logger> Setup(const Options& opts) {
  spdlog::sink_ptr sink;
  if (!opts.file.empty()) {
    // Create with a private mode before spdlog opens it for appending.
    int fd = ::open(opts.file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    // The descriptor served just to create the file; the sink opens it again by name.
    if (fd >= 0) ::close(fd);
    sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(opts.file, false);
  } else if (opts.colour && ColourWanted(opts.stream)) {
    if (opts.stream == Stream::Stdout) sink = std::make_shared<spdlog::sinks::ansicolor_stdout_sink_mt>();
    else sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>();
  } else {
    if (opts.stream == Stream::Stdout) sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    else sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
  }
  auto logger = std::make_shared<spdlog::logger>(opts.name, sink);
  logger->set_level(opts.level);
  if (!opts.pattern.empty()) logger->set_pattern(opts.pattern);
  logger->flush_on(spdlog::level::trace);
  // register_logger throws when the name is taken, so an earlier logger of this name goes first
  // and Setup can be called again.
  spdlog::drop(opts.name);
  spdlog::register_logger(logger);
  spdlog::set_default_logger(logger);
  return logger;
}

}  // namespace common::log

#pragma once
// talvex's levelled logger. Calls through these functions carry their source location, which the "line"
// switch of --verbose prints; plain spdlog calls work too, without location.
// Never pass a password, PIN, one-time code or private key.
#include <source_location>
#include <string_view>

#include <spdlog/spdlog.h>

namespace talvex::log {

void Write(spdlog::level::level_enum level, std::string_view msg, const std::source_location& loc);

inline void Debug(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Write(spdlog::level::debug, msg, loc);
}
inline void Info(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Write(spdlog::level::info, msg, loc);
}
inline void Warn(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Write(spdlog::level::warn, msg, loc);
}
inline void Error(std::string_view msg, const std::source_location& loc = std::source_location::current()) {
  Write(spdlog::level::err, msg, loc);
}

// "func()" and the source path without the source tree's root, as the "line" layout shows them.
std::string CallerFunction(const char* pretty_function);
std::string CallerFile(const char* path);

}  // namespace talvex::log

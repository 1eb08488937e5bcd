#include "talvex/formats/config/config.h"

#include <spdlog/pattern_formatter.h>

#include "common/log.h"
#include "talvex/formats/config/logger.h"
#include "talvex/formats/i18n/ui18n.h"

namespace talvex::config {

std::string ServerAddr;
std::string Lang;
std::string Verbose;
std::atomic<bool> DetachMode{false};
std::atomic<bool> FileMode{false};

namespace {

// Start-up layout: level and full date-time stamp in front of the message.
constexpr const char* kStartPattern = "%^%l%$[%Y-%m-%dT%H:%M:%S%z] %v";
// "line" layout: level, short time, then the caller as "file:line func()" when the call site is known.
constexpr const char* kLinePattern = "%^%l%$[%H:%M:%S] %*%v";

class CallerFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    if (msg.source.empty()) return;
    std::string s = log::CallerFile(msg.source.filename);
    s += ':';
    s += std::to_string(msg.source.line);
    s += ' ';
    s += log::CallerFunction(msg.source.funcname);
    s += ' ';
    dest.append(s.data(), s.data() + s.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<CallerFlag>(); }
};

}  // namespace

void Startup() {
  common::log::Options opts;
  opts.name = "talvex";
  opts.level = spdlog::level::info;
  opts.pattern = kStartPattern;
  opts.stream = common::log::Stream::Stdout;
  opts.colour = true;  // still only on a terminal
  common::log::Setup(opts);
  Lang = ui18n::GetSystemLang();
  (void)ui18n::SetLanguage(Lang);
}

void EnableDebugConfigure() {
  auto logger = spdlog::default_logger();
  if (Verbose.find("debug") != std::string::npos) logger->set_level(spdlog::level::debug);
  if (Verbose.find("line") != std::string::npos) {
    logger->set_level(spdlog::level::debug);
    auto f = std::make_unique<spdlog::pattern_formatter>();
    f->add_flag<CallerFlag>('*').set_pattern(kLinePattern);
    logger->set_formatter(std::move(f));
  }
  if (Verbose.find("detach") != std::string::npos) DetachMode = true;
  if (Verbose.find("file") != std::string::npos) FileMode = true;
}

std::string GetAddr(std::string& addr) {
  if (addr.find(':') == std::string::npos) addr += ":8080";
  if (addr.starts_with("http://") || addr.starts_with("https://")) return addr;
  return "http://" + addr;
}

std::string GetAddr() { return GetAddr(ServerAddr); }

}  // namespace talvex::config

namespace talvex::log {

void Write(spdlog::level::level_enum level, std::string_view msg, const std::source_location& loc) {
  spdlog::logger* logger = spdlog::default_logger_raw();
  if (!logger->should_log(level)) return;
  logger->log(spdlog::source_loc{loc.file_name(), static_cast<int>(loc.line()), loc.function_name()}, level,
              spdlog::string_view_t(msg.data(), msg.size()));
}

std::string CallerFunction(const char* pretty) {
  // clang spells the anonymous namespace "(anonymous namespace)", g++ "{anonymous}": one spelling, so the
  // log reads the same whichever compiler built it (and the parenthesis is not taken for the parameters).
  std::string spelled = pretty ? pretty : "";
  constexpr std::string_view kClang = "(anonymous namespace)", kGcc = "{anonymous}";
  for (size_t at = spelled.find(kClang); at != std::string::npos; at = spelled.find(kClang, at + kGcc.size()))
    spelled.replace(at, kClang.size(), kGcc);
  std::string_view p = spelled;
  // "ret ns::Class<T>::name(args) [with ...]": keep the qualified name between the return type and the
  // parameter list.
  size_t end = p.size();
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < p.size(); ++i) {
    char c = p[i];
    if (c == '<') ++depth;
    else if (c == '>' && depth > 0) --depth;
    else if (depth == 0 && c == ' ') start = i + 1;
    else if (depth == 0 && c == '(') {
      end = i;
      break;
    }
  }
  if (start > end) start = 0;
  std::string name(p.substr(start, end - start));
  return name + "()";
}

std::string CallerFile(const char* path) {
  std::string s = path ? path : "";
  // The source tree's root: given by the build, so that an object cached from another checkout of the
  // tree never cuts that checkout's root; else found from where this file sits in it.
  static const std::string root = [] {
#ifdef TALVEX_SOURCE_ROOT
    return std::string(TALVEX_SOURCE_ROOT "/");
#endif
    std::string_view self = __FILE__;
    constexpr std::string_view tail = "talvex/formats/config/config.cpp";
    if (self.ends_with(tail)) return std::string(self.substr(0, self.size() - tail.size()));
    return std::string();
  }();
  if (root.empty()) return s;
  for (size_t at = s.find(root); at != std::string::npos; at = s.find(root, at)) s.erase(at, root.size());
  return s;
}

}  // namespace talvex::log

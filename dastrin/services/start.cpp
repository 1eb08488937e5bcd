#include "dastrin/services/start.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <future>
#include <latch>
#include <memory>
#include <mutex>
#include <thread>

#include <spdlog/pattern_formatter.h>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/log.h"
#include "common/process.h"
#include "common/stop.h"
#include "common/strings.h"
#include "dastrin/api/server.h"
#include "dastrin/foundation/auditdb.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "dastrin/keys/evcert.h"
#include "dastrin/keys/ukey.h"
#include "dastrin/remote/poller.h"
#include "dastrin/services/certificate.h"
#include "dastrin/services/poller.h"
#include "dastrin/services/setting.h"
#include "dastrin/services/share_cert.h"
#include "dastrin/services/sign.h"
#include "dastrin/services/sign_rule.h"

namespace dastrin::services {

namespace {

struct FlagDef {
  const char* name;
  bool is_bool;
  const char* usage;
  const char* default_text;  // shown as (default "…") when not empty
};

// Sorted by name, as the usage lists them.
constexpr FlagDef kFlags[] = {
    {"binPath", false, "可执行二进制路径 默认: ./bin", "./bin"},
    {"config", false, "配置文件路径 默认:./config.xml", "./config.xml"},
    {"dbPath", false, "数据库路径 默认: ./dastrin.db", "./dastrin.db"},
    {"debug", true, "开启Debug模式", ""},
    {"logPath", false, "日志文件路径 默认:./dastrin.log", ""},
    {"v", true, "查看版本信息", ""},
};

std::string Usage() {
  std::string out = "Usage of dastrin:\n";
  for (const auto& f : kFlags) {
    const std::string name = f.name;
    if (f.is_bool && name.size() == 1) {
      out += "  -" + name + "\t" + f.usage + "\n";
      continue;
    }
    out += "  -" + name + (f.is_bool ? "" : " string") + "\n    \t" + f.usage;
    if (*f.default_text) out += std::string(" (default \"") + f.default_text + "\")";
    out += "\n";
  }
  return out;
}

std::optional<bool> ParseBool(const std::string& v) {
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"})
    if (v == t) return true;
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"})
    if (v == f) return false;
  return std::nullopt;
}

ParsedOptions Refuse(const std::string& why) {
  ParsedOptions p;
  p.exit_status = 2;
  p.message = why + "\n" + Usage();
  return p;
}

// Every log line: local date and time with the zone's abbreviation, level, text.
class ZoneAbbreviation final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg&, const std::tm& tm, spdlog::memory_buf_t& dest) override {
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, "%Z", &tm);
    dest.append(buf, buf + n);
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<ZoneAbbreviation>(); }
};

// The text of the entry with its control characters escaped (common::EscapeControls): file names and the
// programs' and servers' texts reach the log, and a line feed in them must not start a forged entry (the log's
// tail is uploaded by Feedback), nor an escape sequence reach a terminal showing the log. Done here, once for
// every line; audit rows keep the names as given.
class EscapedText final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const std::string text = common::EscapeControls(std::string_view(msg.payload.data(), msg.payload.size()));
    dest.append(text.data(), text.data() + text.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<EscapedText>(); }
};

void UseLineFormat(bool debug) {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<ZoneAbbreviation>('*').add_flag<EscapedText>('&').set_pattern(
      debug ? "%Y-%m-%d %H:%M:%S %* [%l] %@ %&" : "%Y-%m-%d %H:%M:%S %* [%l] %&");
  spdlog::default_logger()->set_formatter(std::move(f));
}

// A start check failed: one entry at the most severe level, then the process ends.
[[noreturn]] void Panic(const std::string& text) {
  spdlog::critical("{}", text);
  spdlog::shutdown();
  std::exit(1);
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

const char* SignalLine(int sig) {
  switch (sig) {
    case SIGINT: return "Got SIGINT...";
    case SIGKILL: return "Got SIGKILL...";
    default: return "Got SIGTERM...";  // terminate, or the terminal went away
  }
}

// Takes the stop signals on a thread of its own from early in the start on, so a stop ends a start that
// waits on a server as promptly as a running service. The start's steps run through Step, whole (a
// configuration file is never cut off while written) and none once a stop has begun; only the registry's
// refresh, which waits on servers, runs outside.
class Stopper {
 public:
  explicit Stopper(const sigset_t& signals) : thread_([this, signals] { Wait(signals); }) {}

  // Runs `step` unless a stop has begun; false then, and the caller only waits for the end.
  template <typename F>
  bool Step(F&& step) {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    step();
    return true;
  }
  // Under Step only: the listener the stop shuts down.
  void Serving(api::LocalApiServer* server) { server_ = server; }

  // The stopping thread ends the process.
  [[noreturn]] void WaitForEnd() {
    thread_.join();
    std::abort();
  }

 private:
  [[noreturn]] void Wait(sigset_t signals) {
    int sig = 0;
    while (sigwait(&signals, &sig) != 0) {
    }
    api::LocalApiServer* server = nullptr;
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      server = server_;
    }
    // Work signing inside the process (the local signer) gives up at its next step: between two chunks of
    // a hash or copy, in the wait on a timestamp server, before a rename. It removes its copy and closes
    // its audit row as failed.
    common::RequestStop();
    spdlog::info("{}", SignalLine(sig));

    // Calls still running are cut off, and the programs they run are ended with everything they started,
    // so the runs return and remove their temporary folders; a program that has not ended on SIGTERM 4 s
    // after the signal (one that ignores it, or is stopped) is killed with its group. A stuck operation must
    // not keep the process alive: 5 s after the signal it ends regardless, after removing the temporary
    // files and folders of whatever still runs (user files are only ever replaced by a rename, so none is
    // left half-written). The command poller and its handlers stop first: no request is signed while
    // shutting down.
    const auto start = std::chrono::steady_clock::now();
    const auto kill_at = start + std::chrono::seconds(4), end = start + std::chrono::seconds(5);
    remote::StopGetCommand(std::chrono::seconds(2));
    common::SignalProcessGroups(SIGTERM);
    std::future<void> done;
    if (server) done = std::async(std::launch::async, [server] { server->Shutdown(); });
    if (!common::WaitForProcessGroups(kill_at)) {
      spdlog::warn("services: programs did not end on SIGTERM; killing them");
      common::SignalProcessGroups(SIGKILL);
    }
    if (done.valid() && done.wait_until(end) != std::future_status::ready)
      spdlog::warn("services: calls did not stop in time; leaving them");
    common::SignalProcessGroups(SIGKILL);  // none is left running behind the service
    common::RemoveTemporariesNow();
    p11::Global().Finalize();
    // The USB-key listener outlives this and logs when the module goes: the loggers stay in place and no
    // static destructor runs under it.
    spdlog::default_logger()->flush();
    std::fflush(nullptr);
    std::_Exit(0);
  }

  std::mutex mu_;
  bool stopping_ = false;
  api::LocalApiServer* server_ = nullptr;
  std::thread thread_;
};

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions p;
  Options& o = p.options;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = 1;
    if (a[1] == '-') {
      dashes = 2;
      if (a.size() == 2) break;  // "--" ends the options
    }
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') return Refuse("bad flag syntax: " + a);
    std::optional<std::string> value;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    const FlagDef* def = nullptr;
    for (const auto& f : kFlags)
      if (name == f.name) def = &f;
    if (!def) {
      if (name == "h" || name == "help") {
        p.exit_status = 0;
        p.message = Usage();
        return p;
      }
      return Refuse("flag provided but not defined: -" + name);
    }
    if (def->is_bool) {
      bool on = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return Refuse("invalid boolean value \"" + *value + "\" for -" + name + ": parse error");
        on = *b;
      }
      (name == "debug" ? o.debug : o.v) = on;
      continue;
    }
    if (!value) {
      if (i + 1 >= args.size()) return Refuse("flag needs an argument: -" + name);
      value = args[++i];
    }
    if (name == "config") o.config = *value;
    else if (name == "logPath") o.logPath = *value;
    else if (name == "dbPath") o.dbPath = *value;
    else o.binPath = *value;
  }
  return p;
}

std::string FolderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

int Main(int argc, char** argv) {
  // The stop signals are taken by sigwait on the Stopper's thread; block them before any thread exists, so
  // every thread started later inherits the mask and none of them is picked for delivery.
  sigset_t stop;
  sigemptyset(&stop);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stop, s);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::printf("Version: %s\nBuild Time: %s\n", kVersion, kBuildTime);
  std::fflush(stdout);

  auto parsed = ParseOptions(std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc));
  if (parsed.exit_status) {
    std::fputs(parsed.message.c_str(), stderr);
    return *parsed.exit_status;
  }
  const Options& opts = parsed.options;
  if (opts.v) return 0;

  common::log::Setup({.name = "dastrin", .stream = common::log::Stream::Stderr});
  UseLineFormat(false);
  if (auto f = FolderOf(opts.config); !Exists(f)) Panic("配置文件路径无效或无法访问 " + f);
  if (auto f = FolderOf(opts.dbPath); !Exists(f)) Panic("数据库文件无效或无法访问 " + f);
  if (!Exists(opts.binPath)) Panic("二进制路径无效或无法访问 " + opts.binPath);

  if (!opts.logPath.empty()) {
    // Appended to, never truncated; a new file is private to the user.
    const int fd = ::open(opts.logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) Panic(std::string("日志路径无效: ") + std::strerror(errno));
    ::close(fd);
  }
  common::log::Setup({.name = "dastrin",
                      .level = opts.debug ? spdlog::level::debug : spdlog::level::info,
                      .file = opts.logPath,
                      .stream = common::log::Stream::Stdout});
  UseLineFormat(opts.debug);
  // A signal that came before this point waits, blocked, and is taken now.
  Stopper stopper(stop);

  const Paths paths{opts.binPath, opts.logPath};
  const bool founded = stopper.Step([&] {
    config::Init(opts.config);
    db::SetPath(opts.dbPath);
    // The pellion command poller, when a Pellion operator is configured; its durations shortened by tests.
    if (const char* t = std::getenv("DASTRIN_POLLER_TIMES"); t && *t) {
      if (auto st = remote::SetPollerTimingFromText(t); !st) spdlog::warn("services: {}", st.error().Message());
    }
    SetCommandPoller(remote::RunGetCommand);
    InitGetCommand();
    message::SetLangLocalizer(config::Conf().GetLanguage());
    p11::Global().WaitHotPlug(opts.binPath);
    (void)evcert::Global();  // the outside CA's host ($DASTRIN_EV_HOST) is read once, here
  });
  if (!founded) stopper.WaitForEnd();

  auto registry = std::make_shared<Registry>();
  Certificate cert(registry);
  SettingOptions setting_opts;
  // Read once: a later change of the environment does not redirect the uploads.
  if (const char* host = std::getenv("DASTRIN_FEEDBACK_HOST")) setting_opts.feedback_host = host;
  Setting setting(registry, paths, setting_opts);
  ShareCert share_cert;
  SignRule sign_rule;
  SignService sign(registry, paths);

  auto ready = std::make_shared<std::latch>(1);
  api::ServerOptions server_opts;
  if (const char* listen = std::getenv("DASTRIN_LISTEN"); listen && *listen) server_opts.listen = listen;
  server_opts.interceptors.insert(server_opts.interceptors.begin(), api::WaitForStart(ready));
  std::unique_ptr<api::LocalApiServer> server;
  const bool listening = stopper.Step([&] {
    auto started = api::LocalApiServer::Start({cert, setting, share_cert, sign_rule, sign}, std::move(server_opts));
    if (!started) Panic("Failed to listen rpc: " + started.error().Message());
    server = std::move(*started);
    stopper.Serving(server.get());
  });
  if (!listening) stopper.WaitForEnd();
  spdlog::info("listening on {}", server->address());

  // A server that does not answer holds its refresh until the call's deadline; a stop meanwhile does not
  // wait for it.
  const Cancelled never = [] { return false; };
  for (auto source : {api::CertSource::Local, api::CertSource::Pellion, api::CertSource::Mirelle})
    (void)registry->RefreshCerts(never, source);
  (void)stopper.Step([&] { ready->count_down(); });
  stopper.WaitForEnd();
}

}  // namespace dastrin::services

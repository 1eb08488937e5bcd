#include "dastrin/wincrypt/childrun.h"

#include <fcntl.h>
#include <spdlog/spdlog.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "common/atomic_file.h"
#include "common/byteio.h"
#include "common/process.h"

namespace dastrin::p7sign {

namespace {

namespace fs = std::filesystem;

// The text after the last ":" of the output, as it stands; the whole output when it has none.
std::string LastPiece(const std::string& output) {
  const size_t colon = output.rfind(':');
  return colon == std::string::npos ? output : output.substr(colon + 1);
}

common::Status Run(const std::string& bin, const std::vector<std::string>& args, std::chrono::milliseconds deadline,
                   const std::string& log_what) {
  std::vector<std::string> argv{bin};
  argv.insert(argv.end(), args.begin(), args.end());
  common::ProcessOptions o;
  o.merge_stderr = true;
  o.new_process_group = true;
  o.timeout = deadline;
  auto r = common::RunProcess(argv, o);
  if (!r) {
    // Not run to its end: no output to quote, the reason instead.
    spdlog::error("{} failed {}({})", log_what, "", r.error().Message());
    return common::Fail(": " + r.error().Message());
  }
  if (r->exit_code == 0) return {};
  const std::string status = r->exit_code >= 0 ? "exit status " + std::to_string(r->exit_code)
                                               : "signal: " + std::to_string(r->signal);
  spdlog::error("{} failed {}({})", log_what, r->out, status);
  return common::Fail(LastPiece(r->out));
}

}  // namespace

common::Status Remove(const std::string& bin, const std::string& in, const std::string& out, const std::string& flag,
                      std::chrono::milliseconds deadline) {
  return Run(bin, {"remove", "-i", in, "-o", out, flag}, deadline, "Remove " + flag);
}

common::Status AddTimestamp(const std::string& bin, const std::string& in, const std::string& out,
                            const std::string& ts, std::chrono::milliseconds deadline) {
  return Run(bin, {"timestamp", "-i", in, "-o", out, "-t", ts}, deadline, "add timestamp " + ts);
}

common::Status RunOnCopy(const std::string& file,
                         const std::function<common::Status(const std::string& in, const std::string& out)>& run) {
  std::error_code ec;
  std::string pattern = (fs::temp_directory_path(ec) / "dastrin-XXXXXX").string();
  if (ec) pattern = "/tmp/dastrin-XXXXXX";
  if (!::mkdtemp(pattern.data())) return std::unexpected(common::SysError("make a temporary folder", errno));
  const fs::path dir = pattern;
  struct RemoveDir {
    fs::path dir;
    ~RemoveDir() {
      std::error_code e;
      fs::remove_all(dir, e);
    }
  } cleanup{dir};
  // An absolute input, so a name starting with "-" is never read as a flag.
  const std::string in = fs::absolute(file, ec).string();
  const fs::path out = dir / fs::path(file).filename();
  if (auto s = run(in, out.string()); !s) return s;
  const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::SysError("open " + out.string(), errno));
  struct Close {
    int fd;
    ~Close() { ::close(fd); }
  } close_fd{fd};
  auto size = common::RegularFileSize(fd);
  if (!size) return std::unexpected(size.error());
  auto target = common::AtomicFile::Create(in, 0644, true);
  if (!target) return std::unexpected(target.error());
  if (auto c = common::PCopy(fd, 0, target->fd(), 0, *size); !c) return std::unexpected(c.error());
  return target->Commit();
}

}  // namespace dastrin::p7sign

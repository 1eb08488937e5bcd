#include "dastrin/foundation/utils.h"

#include <fcntl.h>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <fstream>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"

namespace dastrin::utils {

namespace fs = std::filesystem;

namespace {

// Read without umask(2), which would change the mask for every thread for a moment.
mode_t CurrentUmask() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with("Umask:")) return static_cast<mode_t>(std::strtoul(line.c_str() + 6, nullptr, 8) & 0777);
  return 022;
}

}  // namespace

void Once::Do(const std::function<void()>& f) {
  if (done_.load(std::memory_order_acquire) != 0) return;
  std::lock_guard lock(m_);
  if (done_.load(std::memory_order_relaxed) != 0) return;
  struct MarkDone {
    std::atomic<uint32_t>& done;
    ~MarkDone() { done.store(1, std::memory_order_release); }
  } mark{done_};
  f();
}

void Once::Done() {
  uint32_t one = 1;
  done_.compare_exchange_strong(one, 0, std::memory_order_acq_rel);
}

std::string GetMacAddr() {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return {};
  // The interface of the lowest index, whether up or not: the address names the machine, and must not change
  // when a link goes down.
  int best_index = 0;
  std::string out;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_PACKET || (i->ifa_flags & IFF_LOOPBACK)) continue;
    auto* ll = reinterpret_cast<const sockaddr_ll*>(i->ifa_addr);
    size_t n = std::min<size_t>(ll->sll_halen, sizeof ll->sll_addr);
    bool nonzero = false;
    for (size_t k = 0; k < n; ++k) nonzero = nonzero || ll->sll_addr[k] != 0;
    if (!nonzero) continue;  // tunnels carry no hardware address
    if (!out.empty() && ll->sll_ifindex >= best_index) continue;
    best_index = ll->sll_ifindex;
    out.clear();
    for (size_t k = 0; k < n; ++k) out += fmt::format("{}{:02x}", k ? ":" : "", ll->sll_addr[k]);
  }
  ::freeifaddrs(list);
  return out;
}

common::Status MoveFile(const fs::path& source, const fs::path& dest) {
  int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return common::Failf("couldn't open source file: {}", common::SysErrorText(errno));
  struct CloseIn {
    int fd;
    ~CloseIn() { ::close(fd); }
  } close_in{in};

  // Moving a file onto itself (or onto another link to it) is already done; copying and then
  // deleting the source would delete the only copy.
  struct stat src_st {}, dst_st {};
  if (::fstat(in, &src_st) == 0 && ::stat(dest.c_str(), &dst_st) == 0 && src_st.st_dev == dst_st.st_dev &&
      src_st.st_ino == dst_st.st_ino)
    return {};

  // A new file gets 0666 less the umask, as a plain create would; an existing file keeps its mode.
  auto out = common::AtomicFile::Create(dest, 0666 & ~CurrentUmask(), true);
  if (!out) return common::Failf("couldn't open dest file: {}", out.error().Message());

  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return common::Failf("writing to output file failed: {}", common::SysErrorText(errno));
    if (n == 0) break;
    if (auto s = out->Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(buf), static_cast<size_t>(n))); !s)
      return common::Failf("writing to output file failed: {}", s.error().Message());
  }
  if (auto s = out->Commit(); !s) return common::Failf("writing to output file failed: {}", s.error().Message());
  if (::unlink(source.c_str()) != 0) return common::Failf("failed removing original file: {}", common::SysErrorText(errno));
  return {};
}

std::string GetSubmitLogs(const fs::path& logPath) {
  int fd = ::open(logPath.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    spdlog::error("fail to open the logfile {}, {}", logPath.string(), common::SysErrorText(errno));
    return {};
  }
  // Keeps at most the last 100 complete lines, plus the unterminated tail while fewer than 100 are seen.
  std::deque<std::string> lines;
  std::string tail;
  size_t feeds = 0;
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      spdlog::error("fail to read bytes from logPath, {}", common::SysErrorText(errno));
      break;
    }
    if (n == 0) break;
    for (ssize_t i = 0; i < n; ++i) {
      tail.push_back(buf[i]);
      if (buf[i] == '\n') {
        ++feeds;
        lines.push_back(std::move(tail));
        tail.clear();
        if (lines.size() > 100) lines.pop_front();
      }
    }
  }
  ::close(fd);
  std::string out;
  for (const auto& l : lines) out += l;
  if (feeds < 100) out += tail;
  return out;
}

}  // namespace dastrin::utils

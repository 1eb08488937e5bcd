#pragma once
// Small operations several services need: a re-armable run-once guard, the machine's hardware
// address, moving a file over another, and the tail of the service's log for feedback.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "common/error.h"

namespace dastrin::utils {

inline constexpr std::string_view OID_NESTED_SIGNATURE = "1.3.6.1.4.1.311.2.4.1";
inline constexpr std::string_view OID_OIWSEC_sha1 = "1.3.14.3.2.26";
inline constexpr std::string_view OID_RSA_MD5 = "1.2.840.113549.2.5";

// Runs a function once until re-armed with Done. Callers of Do that arrive while the function runs
// wait for it and do not run it again. A function that throws still counts as run.
class Once {
 public:
  void Do(const std::function<void()>& f);
  // Re-arms a guard whose function has finished; no effect while it runs or before it ran.
  void Done();

 private:
  std::atomic<uint32_t> done_{0};
  std::mutex m_;
};

// The hardware address of the first interface (lowest index) that is not a loopback and has one, as
// "aa:bb:cc:dd:ee:ff"; empty if none.
std::string GetMacAddr();

// Moves `source` over `dest` by copy and delete, across file systems. The destination is replaced
// through a temporary file beside it, so a failed copy leaves both files as they were; the source is
// removed only after the destination is complete.
common::Status MoveFile(const std::filesystem::path& source, const std::filesystem::path& dest);

// The last 100 complete lines of the log file (the whole file when it holds fewer than 100 line feeds);
// empty, with an error-level log line, when the file cannot be opened.
std::string GetSubmitLogs(const std::filesystem::path& logPath);

}  // namespace dastrin::utils

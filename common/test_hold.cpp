/*
 * Puts a marker file in the folder an environment variable names and polls until it is gone.
 */
#include "common/test_hold.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include "common/atomic_file.h"
#include "common/stop.h"

namespace common {

void HoldIfAsked(const char* env) {
  const char* dir = std::getenv(env);
  if (!dir || !*dir) return;
  const std::filesystem::path held = std::filesystem::path(dir) / "sign-held";
  if (auto w = WriteFileAtomic(held, std::string_view("held\n")); !w) return;
  std::error_code ec;
  // 3000 sleeps of 10 ms make the 30 s; through ec a failed check ends the wait instead of
  // throwing.
  for (int i = 0; i < 3000 && std::filesystem::exists(held, ec) && !StopRequested(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

}  // namespace common

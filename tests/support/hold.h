#pragma once
// Acting at a program's test hold (common::HoldIfAsked: a variable names a folder, the program makes
// "sign-held" there and waits until it is gone).
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

namespace testsupport {

// Runs `run` on a thread of its own while what it starts holds in the folder `hold` (made here): once
// "sign-held" appears there, `change` runs, then the folder is removed, which ends that hold and every later
// one. Returns what `run` returned.
template <class Run, class Change>
auto WhileHeld(const std::filesystem::path& hold, Run run, Change change) {
  std::filesystem::create_directories(hold);
  auto result = std::async(std::launch::async, run);
  bool held = false;
  // Up to 60 s: the program's own hold gives up after 30.
  for (int i = 0; i < 6000 && !(held = std::filesystem::exists(hold / "sign-held")); ++i) {
    if (result.wait_for(std::chrono::milliseconds(10)) == std::future_status::ready) break;
  }
  EXPECT_TRUE(held) << "the program never held";
  if (held) change();
  std::filesystem::remove_all(hold);
  return result.get();
}

}  // namespace testsupport

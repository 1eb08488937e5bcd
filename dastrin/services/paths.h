#pragma once
// The folders and files the service was started with, fixed at start-up and read by the services.
#include <filesystem>

namespace dastrin::services {

struct Paths {
  std::filesystem::path bin;  // talvex, makecab and lib/<USB-key module>
  std::filesystem::path log;  // the log file; empty when the log goes to standard output
};

}  // namespace dastrin::services

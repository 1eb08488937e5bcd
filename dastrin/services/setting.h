#pragma once
// The settings service of the local API: operators, server entries, audit log, language, feedback.
#include <filesystem>
#include <memory>

#include "dastrin/api/services.h"
#include "dastrin/services/paths.h"
#include "dastrin/services/registry.h"

namespace dastrin::services {

class Setting : public api::UnimplementedDastrinSettingServiceServer {
 public:
  Setting(std::shared_ptr<Registry> registry, Paths paths) : registry_(std::move(registry)), paths_(std::move(paths)) {}

 protected:
  std::shared_ptr<Registry> registry_;
  Paths paths_;
};

}  // namespace dastrin::services

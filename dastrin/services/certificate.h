#pragma once
// The certificate service of the local API. It holds the registry, which the settings and signing
// services share. Operations not built yet answer Unimplemented (from the base class); each group of
// operations overrides its own and lives in a file of its own.
#include <memory>

#include "dastrin/api/services.h"
#include "dastrin/services/registry.h"

namespace dastrin::services {

class Certificate : public api::UnimplementedDastrinCertServiceServer {
 public:
  explicit Certificate(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  Registry& registry() const { return *registry_; }

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace dastrin::services

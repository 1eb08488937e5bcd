#pragma once
// The signing service of the local API: signing by rule, sign modes, verification and file tools.
#include <memory>

#include "dastrin/api/services.h"
#include "dastrin/services/paths.h"
#include "dastrin/services/registry.h"

namespace dastrin::services {

class Sign : public api::UnimplementedDastrinSignServiceServer {
 public:
  Sign(std::shared_ptr<Registry> registry, Paths paths) : registry_(std::move(registry)), paths_(std::move(paths)) {}

 protected:
  std::shared_ptr<Registry> registry_;
  Paths paths_;
};

}  // namespace dastrin::services

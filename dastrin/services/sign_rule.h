#pragma once
// The sign-rule service of the local API.
#include "dastrin/api/services.h"

namespace dastrin::services {

class SignRule : public api::UnimplementedDastrinSignRuleServiceServer {};

}  // namespace dastrin::services

#pragma once
// The shared-certificate service of the local API.
#include "dastrin/api/services.h"

namespace dastrin::services {

class ShareCert : public api::UnimplementedDastrinShareCertServiceServer {};

}  // namespace dastrin::services

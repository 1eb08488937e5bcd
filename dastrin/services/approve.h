#pragma once
// The approval relay of the signing service (ApproveSign): requests of the command poller's handler tasks go
// to the user interface over the two-way stream, answers come back to the waiting handler, and the approval
// dialogue is audited. Any number of streams may be open: each request goes to one of them, and an answer on
// any of them settles any pending request.
#include <cstddef>

#include "common/error.h"
#include "dastrin/api/streams.h"

namespace dastrin::services {

// Serves one ApproveSign call until the client closes its side, the call breaks, or a send fails.
common::Status RelayApprovals(api::DastrinSignService_ApproveSignServer& stream);

// Requests shown to a user interface and not answered yet, while their handlers wait.
size_t PendingApprovals();

}  // namespace dastrin::services

#pragma once
// proto3 text fields must hold valid UTF-8: the C++ encoder only logs a complaint and sends the bytes,
// and the receiving client then rejects the whole message (a stream breaks off). What we send may carry
// outside text (relayed talvex lines, file names, server messages), so replies are repaired on the way out.
#include <string>
#include <string_view>

#include <google/protobuf/message.h>

#include "common/strings.h"

namespace dastrin::api {

using common::IsValidUtf8;
using common::ToValidUtf8;

// True when a text field of `m`, or of a message inside it, holds invalid UTF-8.
bool HasInvalidUtf8(const google::protobuf::Message& m);
// Repairs every such field in place.
void RepairUtf8(google::protobuf::Message& m);

}  // namespace dastrin::api

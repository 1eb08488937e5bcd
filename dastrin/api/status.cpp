/*
 * Carries gRPC status codes through the suite's own error type and back. RpcError stores the code
 * in the error and marks it with kRpcStatusKind; ToStatus uses the code only when it sees that
 * mark, so an ordinary error's number, such as an SQLite result code, is not mistaken for a
 * status.
 */
#include "dastrin/api/status.h"

#include <array>

#include <fmt/format.h>

namespace dastrin::api {

common::Error RpcError(grpc::StatusCode code, std::string text) {
  common::Error e(std::move(text), static_cast<int64_t>(code));
  e.WithKind(kRpcStatusKind);
  return e;
}

common::Error Unimplemented(std::string_view operation) {
  return RpcError(grpc::StatusCode::UNIMPLEMENTED, fmt::format("method {} not implemented", operation));
}

grpc::Status ToStatus(const common::Error& e) {
  // Only a named code becomes a StatusCode (any other value is not one); never OK for an error.
  if (e.Kind() == kRpcStatusKind && e.Code() > 0 && e.Code() <= grpc::StatusCode::UNAUTHENTICATED)
    return grpc::Status(static_cast<grpc::StatusCode>(e.Code()), e.Message());
  return grpc::Status(grpc::StatusCode::UNKNOWN, e.Message());
}

// The table is indexed by the code itself, so its order is fixed: 4 gives "DeadlineExceeded",
// while 17 is past the end and gives "Code(17)".
std::string CodeName(int code) {
  static constexpr std::array<std::string_view, 17> kNames = {
      "OK",      "Canceled",          "Unknown",            "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange", "Unimplemented",   "Internal",           "Unavailable",     "DataLoss",
      "Unauthenticated"};
  int n = code;
  if (n >= 0 && n < static_cast<int>(kNames.size())) return std::string(kNames[static_cast<size_t>(n)]);
  return fmt::format("Code({})", n);
}

std::string StatusText(const grpc::Status& s) {
  if (s.ok()) return {};
  return fmt::format("rpc error: code = {} desc = {}", CodeName(s.error_code()), s.error_message());
}

// The error's message is the whole "rpc error: ..." line, so sending it on through ToStatus keeps
// a named error code but nests that line in the new status.
common::Error StatusError(const grpc::Status& s) { return RpcError(s.error_code(), StatusText(s)); }

}  // namespace dastrin::api

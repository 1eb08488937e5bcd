#pragma once
// How errors of the local API's operations become gRPC statuses, and the text form of a status that
// the remote-platform clients compare (the Go client library's "rpc error: code = ... desc = ...").
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

#include "common/error.h"

namespace dastrin::api {

// Kind of an error that carries its own gRPC status code in Error::Code().
inline constexpr int kRpcStatusKind = 0x52504353;
// Kind of the error Recv returns when the client has closed its sending side.
inline constexpr int kEndOfStreamKind = 0x454f46;

// An error that ends a call with `code` instead of Unknown.
common::Error RpcError(grpc::StatusCode code, std::string text);
// The Unimplemented error of an operation that has no implementation yet.
common::Error Unimplemented(std::string_view operation);

// Unknown (2) with the error's full text, unless the error carries a status code of its own.
grpc::Status ToStatus(const common::Error& e);

// "Unknown", "DeadlineExceeded", "Canceled", ...; "Code(N)" for a number without a name. Takes the
// number: a value outside the enumeration is not a valid grpc::StatusCode.
std::string CodeName(int code);
// "rpc error: code = Unknown desc = invalid operator"; empty for OK.
std::string StatusText(const grpc::Status& s);
// A status as an error of the suite, carrying the status code.
common::Error StatusError(const grpc::Status& s);

}  // namespace dastrin::api

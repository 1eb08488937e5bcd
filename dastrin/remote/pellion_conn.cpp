/*
 * Keeps one gRPC channel for the process and hands out stubs over it. GetPellionClient reuses the
 * channel or has Dial build a new one from the address and the trust anchors, all under one mutex.
 * The remaining functions turn a failed call's status into text and an error value.
 */
#include "dastrin/remote/pellion_conn.h"

#include <fmt/format.h>

#include <mutex>

#include "common/atomic_file.h"
#include "common/http/client.h"

namespace dastrin::remote {

namespace {

struct Connection {
  std::mutex mu;  // held across the check and the dial: two tasks never dial for the same change
  std::string address;
  std::shared_ptr<grpc::Channel> conn;
  // A file path, not PEM text; the file is read at each https dial that uses it.
  std::string trust_anchors;
};

Connection& Shared() {
  static Connection c;
  return c;
}

// Creates the channel without connecting, so an unreachable server shows up in the first call, not
// here.
common::Result<std::shared_ptr<grpc::Channel>> Dial(const std::string& address, const std::string& anchors) {
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(kPellionMaxMessage);
  args.SetMaxSendMessageSize(kPellionMaxMessage);
  std::string target = address;
  std::shared_ptr<grpc::ChannelCredentials> creds;
  if (address.starts_with("https://")) {
    target = address.substr(8);
    grpc::SslCredentialsOptions tls;
    if (!anchors.empty()) {
      auto pem = common::ReadFile(anchors, 1 << 20);
      // An unreadable roots file fails the dial; falling back to the system's roots would widen
      // what is trusted.
      if (!pem) return common::Fail(pem.error(), "pellion trust anchors");
      tls.pem_root_certs = std::move(*pem);
    }
    creds = grpc::SslCredentials(tls);
  } else {
    if (address.starts_with("http://")) target = address.substr(7);
    creds = grpc::InsecureChannelCredentials();
  }
  // A target with a path ("dns:///x", "unix:/x", any other URL) is not a server address.
  if (target.empty() || target.find('/') != std::string::npos) {
    return common::Failf("invalid pellion server address \"{}\": host:port is needed", address);
  }
  auto conn = grpc::CreateCustomChannel(target, creds, args);
  if (!conn) return common::Failf("cannot dial pellion server {}", address);
  return conn;
}

}  // namespace

common::Result<PellionClient> GetPellionClient(const std::string& address) {
  Connection& c = Shared();
  std::lock_guard lock(c.mu);
  // GetState(false) only looks and starts no connection. A new channel is idle until a call uses
  // it, so a request arriving before then dials again.
  if (!c.conn || c.address != address || c.conn->GetState(false) != GRPC_CHANNEL_READY) {
    auto conn = Dial(address, c.trust_anchors);
    if (!conn) return std::unexpected(conn.error());
    // Replaced only after a successful dial. Clients of the old channel hold their own reference
    // to it.
    c.conn = std::move(*conn);
    c.address = address;
  }
  return PellionClient{c.conn, ::pellion::Pellion::NewStub(c.conn)};
}

void SetPellionTrustAnchors(std::string pem_file) {
  Connection& c = Shared();
  std::lock_guard lock(c.mu);
  c.trust_anchors = std::move(pem_file);
  c.conn.reset();  // the next call dials with these roots; calls running keep their connection
}

std::string PellionCodeName(grpc::StatusCode code) {
  switch (code) {
    case grpc::StatusCode::OK: return "OK";
    case grpc::StatusCode::CANCELLED: return "Canceled";
    case grpc::StatusCode::UNKNOWN: return "Unknown";
    case grpc::StatusCode::INVALID_ARGUMENT: return "InvalidArgument";
    case grpc::StatusCode::DEADLINE_EXCEEDED: return "DeadlineExceeded";
    case grpc::StatusCode::NOT_FOUND: return "NotFound";
    case grpc::StatusCode::ALREADY_EXISTS: return "AlreadyExists";
    case grpc::StatusCode::PERMISSION_DENIED: return "PermissionDenied";
    case grpc::StatusCode::RESOURCE_EXHAUSTED: return "ResourceExhausted";
    case grpc::StatusCode::FAILED_PRECONDITION: return "FailedPrecondition";
    case grpc::StatusCode::ABORTED: return "Aborted";
    case grpc::StatusCode::OUT_OF_RANGE: return "OutOfRange";
    case grpc::StatusCode::UNIMPLEMENTED: return "Unimplemented";
    case grpc::StatusCode::INTERNAL: return "Internal";
    case grpc::StatusCode::UNAVAILABLE: return "Unavailable";
    case grpc::StatusCode::DATA_LOSS: return "DataLoss";
    case grpc::StatusCode::UNAUTHENTICATED: return "Unauthenticated";
    // Covers numbers outside the gRPC list, which a server can still send.
    default: return fmt::format("Code({})", static_cast<int>(code));
  }
}

std::string PellionStatusText(const grpc::Status& status) {
  return fmt::format("rpc error: code = {} desc = {}", PellionCodeName(status.error_code()),
                     common::http::ShowServerText(status.error_message()));
}

common::Error PellionStatusError(const grpc::Status& status) {
  // The numeric code is kept beside the text, so callers can tell NOT_FOUND (5) from other
  // failures without parsing the message.
  return common::Error(PellionStatusText(status), static_cast<int64_t>(status.error_code()));
}

}  // namespace dastrin::remote

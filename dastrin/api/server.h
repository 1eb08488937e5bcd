#pragma once
// The local API server: the five services on one synchronous gRPC server on a loopback address
// (127.0.0.1:8811 unless told otherwise), plain HTTP/2, the gRPC default limits, SO_REUSEPORT off so
// a second dastrin cannot share the port. Every call passes the interceptors, in order, before its
// operation runs; by default the same-user guard and the call log.
#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <google/protobuf/message.h>
#include <grpcpp/server.h>
#include <grpcpp/server_context.h>

#include "common/error.h"
#include "dastrin/api/peer.h"
#include "dastrin/api/services.h"

namespace dastrin::api {

inline constexpr std::string_view kDefaultListen = "127.0.0.1:8811";
inline constexpr int kMaxReceiveMessage = 4 * 1024 * 1024;

struct CallInfo {
  grpc::ServerContext& context;
  std::string_view method;                   // "/drpc.DastrinSignService/Sign"
  const google::protobuf::Message* request;  // null for the two-way stream
  Endpoint server;                           // its port is 0 only in the moment before Start returns
};
using Next = std::function<grpc::Status()>;
// Runs `next` to go on with the call, or returns a status of its own to end it without the operation.
using Interceptor = std::function<grpc::Status(const CallInfo& call, const Next& next)>;

using PeerUidLookup = std::function<common::Result<uid_t>(std::string_view peer, const Endpoint& server)>;
// Lets a call through only when the client's socket belongs to `uid`; other users, and callers that
// cannot be identified, get PermissionDenied and the operation never runs.
Interceptor SameUserGuard(uid_t uid, PeerUidLookup lookup);
// Debug-level log of each call with its request, secret fields blanked.
Interceptor CallLogger();
// SameUserGuard for this process's effective uid, then CallLogger.
std::vector<Interceptor> DefaultInterceptors();
// Holds every call until `ready` is counted down: the listener is bound before the service's start-up is
// done, and a client that calls early waits instead of seeing half-filled state.
Interceptor WaitForStart(std::shared_ptr<std::latch> ready);

// The one-line text form of a message with every password, PIN, token, code and signature replaced
// by "***"; the only form in which a request may reach a log.
std::string RedactedText(const google::protobuf::Message& m);

// The five implementations; they must outlive the server.
struct Services {
  DastrinCertServiceServer& cert;
  DastrinSettingServiceServer& setting;
  DastrinShareCertServiceServer& share_cert;
  DastrinSignRuleServiceServer& sign_rule;
  DastrinSignServiceServer& sign;
};

struct ServerOptions {
  std::string listen = std::string(kDefaultListen);  // a loopback address; port 0 picks a free one
  std::vector<Interceptor> interceptors = DefaultInterceptors();
};

class LocalApiServer {
 public:
  // Binds, registers the five services and starts serving. Fails with "listen tcp ADDR: reason" when
  // the address is taken or cannot be bound, and refuses addresses outside loopback.
  static common::Result<std::unique_ptr<LocalApiServer>> Start(const Services& services, ServerOptions options);
  ~LocalApiServer();
  LocalApiServer(const LocalApiServer&) = delete;
  LocalApiServer& operator=(const LocalApiServer&) = delete;

  // The bound address, "127.0.0.1:41234".
  const std::string& address() const { return address_; }
  uint16_t port() const { return port_; }
  // Stops serving now: calls in progress are cancelled; returns when their operations have returned.
  void Shutdown();

 private:
  struct Impl;
  explicit LocalApiServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  std::string address_;
  uint16_t port_ = 0;
};

}  // namespace dastrin::api

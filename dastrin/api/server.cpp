/*
 * Serves the local gRPC API on a loopback address and forwards each call to the service
 * implementations passed to Start. The generated service classes are overridden by thin adapters
 * that share one Dispatcher; it runs the interceptors in order and then the operation, whose
 * result becomes a gRPC status. The default interceptors first refuse callers of another user,
 * then log the call with its secret fields blanked. Start binds the port, and only then can the
 * dispatcher be told the server's real address, which the user check needs. Shutdown cancels
 * running calls and waits for the server to end; the destructor calls it too.
 */
#include "dastrin/api/server.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <mutex>
#include <cstring>
#include <set>

#include <fmt/format.h>
#include <grpcpp/security/server_credentials.h>
#include <grpcpp/server_builder.h>
#include <spdlog/spdlog.h>

#include "dastrin/api/peer.h"
#include "proto/cert.grpc.pb.h"
#include "proto/setting.grpc.pb.h"
#include "proto/share_cert.grpc.pb.h"
#include "proto/sign.grpc.pb.h"
#include "proto/sign_rule.grpc.pb.h"

namespace dastrin::api {
namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::Message;

// Runs the interceptors in order, then the operation.
class Dispatcher {
 public:
  // The list does not change after construction, so calls on different threads read it without a
  // lock; only server_ needs the mutex.
  explicit Dispatcher(std::vector<Interceptor> interceptors) : interceptors_(std::move(interceptors)) {}

  grpc::Status Run(grpc::ServerContext* ctx, std::string_view method, const Message* req, const Next& op) const {
    // The address is copied once per call, so all interceptors of a call see the same one. Before
    // SetServer has run its port is 0, which the peer lookup treats as not known yet.
    CallInfo call{*ctx, method, req, Server()};
    return RunFrom(0, call, op);
  }
  void SetServer(const Endpoint& server) {
    std::lock_guard lock(server_mu_);
    server_ = server;
  }

 private:
  // Each interceptor gets a `next` that continues at i + 1. With two of them the chain is 0, 1,
  // then op at index 2. One that returns without calling `next` stops the later ones and the
  // operation, and its status becomes the reply. The lambda refers to `call` and `op` on the
  // caller's stack, so `next` must be called before the interceptor returns, not kept for later.
  grpc::Status RunFrom(size_t i, const CallInfo& call, const Next& op) const {
    if (i == interceptors_.size()) return op();
    return interceptors_[i](call, [&] { return RunFrom(i + 1, call, op); });
  }

  Endpoint Server() const {
    std::lock_guard lock(server_mu_);
    return server_;
  }

  std::vector<Interceptor> interceptors_;
  mutable std::mutex server_mu_;
  Endpoint server_;
};

// A reply goes out only with status OK; an error drops whatever reply was made. Text that is not
// valid UTF-8 is repaired, or the client would reject the reply.
template <typename Resp>
grpc::Status Deliver(common::Result<Resp>&& result, Resp* out) {
  // On an error `out` stays untouched and only the status goes back.
  if (!result) return ToStatus(result.error());
  *out = std::move(*result);
  // The repair, which changes the message, runs only when the check finds bad text. Streamed
  // messages do not pass through here.
  if (HasInvalidUtf8(*out)) RepairUtf8(*out);
  return grpc::Status::OK;
}

grpc::Status Finish(const common::Status& result) { return result ? grpc::Status::OK : ToStatus(result.error()); }

// Overrides one generated method. For DastrinCertService and GetCertList the interceptors see
// "/drpc.DastrinCertService/GetCertList". The implementation gets the server context as well as
// the request.
#define DRPC_UNARY(Svc, Op, Req, Resp)                                                      \
  grpc::Status Op(grpc::ServerContext* c, const drpc::Req* q, drpc::Resp* r) override {    \
    return d_.Run(c, "/drpc." #Svc "/" #Op, q, [&] { return Deliver(impl_.Op(*c, *q), r); }); \
  }

// The stream wrapper is made inside the operation, so a refused call never reaches it. It lives on
// this stack frame, and the implementation must not use it after returning.
#define DRPC_SERVER_STREAM(Svc, Op, Req, Resp)                                                         \
  grpc::Status Op(grpc::ServerContext* c, const drpc::Req* q, grpc::ServerWriter<drpc::Resp>* w) override { \
    return d_.Run(c, "/drpc." #Svc "/" #Op, q, [&] {                                                   \
      GrpcServerStream<drpc::Resp> stream(*c, *w);                                                     \
      return Finish(impl_.Op(*q, stream));                                                             \
    });                                                                                                \
  }

// What every service adapter holds: the implementation it forwards to and the dispatcher that runs the
// interceptors first.
template <typename Service, typename Impl>
class Adapter : public Service {
 public:
  Adapter(Impl& impl, const Dispatcher& d) : impl_(impl), d_(d) {}

 protected:
  // Both are references: the implementation and the dispatcher must outlive the adapter, and so
  // the server it is registered with.
  Impl& impl_;
  const Dispatcher& d_;
};

// A method of the proto service that is not listed in its adapter keeps the generated base's
// behaviour, which is to answer UNIMPLEMENTED. The same holds for the other adapters.
class CertAdapter final : public Adapter<drpc::DastrinCertService::Service, DastrinCertServiceServer> {
 public:
  using Adapter::Adapter;
  DRPC_UNARY(DastrinCertService, GetCertList, GetCertListReq, GetCertListResp)
  DRPC_SERVER_STREAM(DastrinCertService, GetCertListASYNC, GetCertListReq, GetCertListResp)
  DRPC_UNARY(DastrinCertService, GetCertDetail, GetCertDetailReq, Certificate)
  DRPC_UNARY(DastrinCertService, DeleteCert, GetCertDetailReq, EmptyResponse)
  DRPC_UNARY(DastrinCertService, InstallTestCert, EmptyRequest, EmptyResponse)
  DRPC_UNARY(DastrinCertService, ImportCert, ImportCertReq, EmptyResponse)
  DRPC_UNARY(DastrinCertService, ExportCert, ExportCertReq, EmptyResponse)
  DRPC_UNARY(DastrinCertService, ShareCert, ShareCertReq, ShareCertResp)
  DRPC_UNARY(DastrinCertService, InstallShareCert, InstallShareCertReq, EmptyResponse)
  DRPC_UNARY(DastrinCertService, InitUKey, InitUKeyReq, InitUKeyResp)
  DRPC_UNARY(DastrinCertService, FinalizeP11Ctx, EmptyRequest, EmptyResponse)
  DRPC_UNARY(DastrinCertService, CheckUKeyStatus, CheckUKeyStatusReq, CheckUKeyStatusResp)
  DRPC_UNARY(DastrinCertService, VerifyUKeyInfo, VerifyUKeyInfoReq, VerifyUKeyInfoResp)
  DRPC_SERVER_STREAM(DastrinCertService, InstallEVCert, InstallEVCertReq, InstallEVCertResp)
};

class SettingAdapter final : public Adapter<drpc::DastrinSettingService::Service, DastrinSettingServiceServer> {
 public:
  using Adapter::Adapter;
  DRPC_UNARY(DastrinSettingService, InstallOperator, InstallOperatorReq, EmptyResponse)
  DRPC_UNARY(DastrinSettingService, GetMirelleServer, EmptyRequest, GetSignServerResp)
  DRPC_UNARY(DastrinSettingService, GetPellionServer, EmptyRequest, GetSignServerResp)
  DRPC_UNARY(DastrinSettingService, SetMirelleServer, SetMirelleServerReq, EmptyResponse)
  DRPC_UNARY(DastrinSettingService, GetAuditLogs, GetAuditLogReq, GetAuditLogResp)
  DRPC_UNARY(DastrinSettingService, GetLanguage, EmptyRequest, Language)
  DRPC_UNARY(DastrinSettingService, SetLanguage, Language, EmptyResponse)
  DRPC_UNARY(DastrinSettingService, Feedback, FeedbackInfos, EmptyResponse)
};

class ShareCertAdapter final : public Adapter<drpc::DastrinShareCertService::Service, DastrinShareCertServiceServer> {
 public:
  using Adapter::Adapter;
  DRPC_UNARY(DastrinShareCertService, GetShareCertList, Paging, GetShareCertResp)
  DRPC_UNARY(DastrinShareCertService, DeleteShareCert, DeleteShareCertReq, EmptyResponse)
  DRPC_UNARY(DastrinShareCertService, ShowShareCert, ShowShareCertReq, ShowShareCertResp)
  DRPC_UNARY(DastrinShareCertService, IsCertShared, IsCertSharedReq, IsCertSharedResp)
};

class SignRuleAdapter final : public Adapter<drpc::DastrinSignRuleService::Service, DastrinSignRuleServiceServer> {
 public:
  using Adapter::Adapter;
  DRPC_UNARY(DastrinSignRuleService, GetSignRuleList, Paging, GetSignRuleResp)
  DRPC_UNARY(DastrinSignRuleService, AddSignRule, SignRule, EmptyResponse)
  DRPC_UNARY(DastrinSignRuleService, UpdateSignRule, SignRule, EmptyResponse)
  DRPC_UNARY(DastrinSignRuleService, DeleteSignRule, DeleteSignRuleReq, EmptyResponse)
  DRPC_UNARY(DastrinSignRuleService, GetTimestampServerNames, EmptyRequest, GetTimestampServerNamesResp)
  DRPC_UNARY(DastrinSignRuleService, GetDefultFileExt, EmptyRequest, GetDefultFileExtResp)
  DRPC_UNARY(DastrinSignRuleService, TimestampSpeedTest, TimestampSpeedTestReq, TimestampSpeedTestResp)
};

class SignAdapter final : public Adapter<drpc::DastrinSignService::Service, DastrinSignServiceServer> {
 public:
  using Adapter::Adapter;
  DRPC_SERVER_STREAM(DastrinSignService, Sign, SignReq, SignResp)
  DRPC_UNARY(DastrinSignService, GetSignModes, GetSignModeReq, GetSignModeResp)
  grpc::Status ApproveSign(grpc::ServerContext* c,
                           grpc::ServerReaderWriter<drpc::ApproveSignMsg, drpc::ApproveSignMsg>* rw) override {
    // Written out by hand because messages flow both ways. There is no single request to show, so
    // interceptors get a null pointer and must check for it, as CallLogger does.
    return d_.Run(c, "/drpc.DastrinSignService/ApproveSign", nullptr, [&] {
      GrpcBidiStream<drpc::ApproveSignMsg> stream(*c, *rw);
      return Finish(impl_.ApproveSign(stream));
    });
  }
  DRPC_UNARY(DastrinSignService, VerifySign, FileNameMsg, SignVerifyResp)
  DRPC_UNARY(DastrinSignService, GetFileDetail, FileNameMsg, GetFileDetailResp)
  DRPC_UNARY(DastrinSignService, RemoveSignture, FileNameMsg, RemoveResp)
  DRPC_UNARY(DastrinSignService, RemoveTimestamp, FileNameMsg, RemoveResp)
  DRPC_UNARY(DastrinSignService, SigDetail, FileNameMsg, SigDetailResp)
  DRPC_UNARY(DastrinSignService, MakeCab, MakeCabReq, MakeCabResp)
  DRPC_UNARY(DastrinSignService, MakeCat, MakeCabReq, MakeCabResp)
};

#undef DRPC_UNARY
#undef DRPC_SERVER_STREAM

// Names are compared exactly and in every message type, so a secret field under another name is
// logged as it is until its name is added here. The set is built once, on first use.
const std::set<std::string, std::less<>>& SecretFields() {
  static const std::set<std::string, std::less<>> kNames = {"password", "pin",   "user_pin",  "admin_pin",
                                                            "token",    "init_code", "signature"};
  return kNames;
}

void Blank(Message& m) {
  const auto* refl = m.GetReflection();
  std::vector<const FieldDescriptor*> fields;
  // ListFields returns only fields that are set, so an absent secret stays absent in the log
  // instead of showing up as "***".
  refl->ListFields(m, &fields);
  for (const auto* f : fields) {
    // CPPTYPE_STRING covers both string and bytes fields, so binary secrets are blanked too.
    if (f->cpp_type() == FieldDescriptor::CPPTYPE_STRING && SecretFields().contains(f->name())) {
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) refl->SetRepeatedString(&m, f, i, "***");
      } else {
        refl->SetString(&m, f, "***");
      }
    } else if (f->cpp_type() == FieldDescriptor::CPPTYPE_MESSAGE) {
      // Goes down into nested messages, so a secret is found at any depth. A message field is
      // always searched and not replaced, whatever its name.
      if (f->is_repeated()) {
        for (int i = 0; i < refl->FieldSize(m, f); ++i) Blank(*refl->MutableRepeatedMessage(&m, f, i));
      } else {
        Blank(*refl->MutableMessage(&m, f));
      }
    }
  }
}

// The reason a bind fails, for the start-up error; gRPC itself does not hand it out.
std::string BindFailure(const Endpoint& ep) {
  // Repeats the bind on a socket of its own just to obtain errno. If this second try succeeds, for
  // instance because the port has been freed meanwhile, only the general text is left to return.
  int fd = ::socket(ep.v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::strerror(errno);
  int rc;
  if (ep.v6) {
    sockaddr_in6 sa{};
    sa.sin6_family = AF_INET6;
    sa.sin6_port = htons(ep.port);
    std::memcpy(&sa.sin6_addr, ep.addr.data(), 16);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  } else {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(ep.port);
    std::memcpy(&sa.sin_addr, ep.addr.data(), 4);
    rc = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  }
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  return rc != 0 ? fmt::format("bind: {}", std::strerror(err)) : "the server could not bind it";
}

}  // namespace

std::string RedactedText(const Message& m) {
  // Works on a copy, as the operation still needs the real values. New() makes an empty message of
  // the same concrete type, which lets this work through the base class.
  std::unique_ptr<Message> copy(m.New());
  copy->CopyFrom(m);
  Blank(*copy);
  return copy->ShortDebugString();
}

// Runs for each call, not once per connection. A failed lookup refuses the call just as a foreign
// uid does. The lookup is a parameter, so tests can pass their own in place of LookupPeerUid.
Interceptor SameUserGuard(uid_t uid, PeerUidLookup lookup) {
  return [uid, lookup = std::move(lookup)](const CallInfo& call, const Next& next) {
    std::string peer = call.context.peer();
    auto owner = lookup(peer, call.server);
    if (!owner) {
      // The detailed reason goes to the log only; the client gets a general text.
      spdlog::warn("local API: refused {}: cannot tell the caller's user: {}", call.method, owner.error().Message());
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "cannot tell the caller's user");
    }
    if (*owner != uid) {
      spdlog::warn("local API: refused {} from {}: its user {} is not {}", call.method, peer, *owner, uid);
      return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "the local API serves only the user running dastrin");
    }
    return next();
  };
}

Interceptor CallLogger() {
  return [](const CallInfo& call, const Next& next) {
    // Checked first because the redacted text costs a full copy of the request, which would be
    // wasted when debug output is off.
    if (spdlog::should_log(spdlog::level::debug)) {
      if (call.request) spdlog::debug("local API: {} {{{}}}", call.method, RedactedText(*call.request));
      else spdlog::debug("local API: {}", call.method);
    }
    return next();
  };
}

// Holds calls back until the latch reaches zero; later calls pass at once. Each waiting call keeps
// its server thread, and cancelling the call does not wake it, only the latch does. Sharing
// ownership keeps the latch alive as long as the interceptor.
Interceptor WaitForStart(std::shared_ptr<std::latch> ready) {
  return [ready = std::move(ready)](const CallInfo&, const Next& next) {
    ready->wait();
    return next();
  };
}

std::vector<Interceptor> DefaultInterceptors() {
  // The order matters: the guard comes first, so a refused call reaches neither the request log
  // nor the operation. The user is the effective uid at the moment of this call.
  return {SameUserGuard(::geteuid(), LookupPeerUid), CallLogger()};
}

struct LocalApiServer::Impl {
  Impl(const Services& s, std::vector<Interceptor> interceptors)
      : dispatcher(std::move(interceptors)),
        cert(s.cert, dispatcher),
        setting(s.setting, dispatcher),
        share_cert(s.share_cert, dispatcher),
        sign_rule(s.sign_rule, dispatcher),
        sign(s.sign, dispatcher) {}

  // Declared first because the adapters below keep a reference to it. The server comes after the
  // adapters and is therefore destroyed before them, as it holds pointers to them.
  Dispatcher dispatcher;
  CertAdapter cert;
  SettingAdapter setting;
  ShareCertAdapter share_cert;
  SignRuleAdapter sign_rule;
  SignAdapter sign;
  std::unique_ptr<grpc::Server> server;
  bool stopped = false;
};

LocalApiServer::LocalApiServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

LocalApiServer::~LocalApiServer() { Shutdown(); }

common::Result<std::unique_ptr<LocalApiServer>> LocalApiServer::Start(const Services& services,
                                                                      ServerOptions options) {
  // A non-loopback address or a host name ends here, before anything is bound.
  auto ep = ParseLoopbackListen(options.listen);
  if (!ep) return common::Fail(ep.error(), "listen address");
  // On the heap because the builder is given the adapters' addresses; moving the unique_ptr later
  // does not change them.
  auto impl = std::make_unique<Impl>(services, std::move(options.interceptors));

  grpc::ServerBuilder builder;
  int port = 0;
  // The credentials add no encryption or client identity, so telling callers apart is left to the
  // interceptors. `port` is filled in by BuildAndStart and stays 0 if the bind fails.
  builder.AddListeningPort(FormatEndpoint(*ep), grpc::InsecureServerCredentials(), &port);
  // gRPC turns on SO_REUSEPORT where the system has it, which would let a second server bind the
  // same port without an error and take part of the calls. Off, the second start fails.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  builder.SetMaxReceiveMessageSize(kMaxReceiveMessage);
  builder.SetMaxSendMessageSize(INT_MAX);
  builder.RegisterService(&impl->cert);
  builder.RegisterService(&impl->setting);
  builder.RegisterService(&impl->share_cert);
  builder.RegisterService(&impl->sign_rule);
  builder.RegisterService(&impl->sign);
  impl->server = builder.BuildAndStart();
  // A server object may exist although its port was not bound, so both are checked, and such a
  // server is shut down before the error is returned.
  if (!impl->server || port == 0) {
    if (impl->server) impl->server->Shutdown();
    return common::Failf("listen tcp {}: {}", FormatEndpoint(*ep), BindFailure(*ep));
  }
  ep->port = static_cast<uint16_t>(port);
  // The server already accepts calls at this point. One that comes in earlier sees port 0, and its
  // user is then looked up in the socket tables.
  impl->dispatcher.SetServer(*ep);

  std::unique_ptr<LocalApiServer> srv(new LocalApiServer(std::move(impl)));
  srv->port_ = ep->port;
  srv->address_ = FormatEndpoint(*ep);
  return srv;
}

void LocalApiServer::Shutdown() {
  // Makes a second call do nothing, so an explicit Shutdown followed by the destructor is fine.
  if (!impl_ || impl_->stopped) return;
  impl_->stopped = true;
  // The deadline is now, so running calls are cancelled at once instead of being given time to
  // finish. Wait then returns when the server has ended, after which the implementations are no
  // longer called through it.
  impl_->server->Shutdown(std::chrono::system_clock::now());
  impl_->server->Wait();
}

}  // namespace dastrin::api

#pragma once
// The stream objects the local API hands to its stream operations. Services see only these
// interfaces: the raw gRPC writer stays inside the dispatch, behind one lock, so the two relay
// threads of a signing run (one per output pipe of talvex) can never write to a call at once.
#include <mutex>
#include <optional>

#include <grpcpp/server_context.h>
#include <grpcpp/support/sync_stream.h>

#include "common/error.h"
#include "dastrin/api/status.h"
#include "dastrin/api/utf8.h"
#include "proto/cert.pb.h"
#include "proto/sign.pb.h"

namespace dastrin::api {

// The sending side of a server stream.
template <typename T>
class ServerStream {
 public:
  virtual ~ServerStream() = default;
  // Writes one message. Fails, and sends nothing, once the call is finished, cancelled or broken.
  // Safe to call from several threads.
  virtual common::Status Send(const T& msg) = 0;
  // The client cancelled the call or went away.
  virtual bool IsCancelled() const = 0;
};

// A two-way stream: sends like a server stream; Recv gives the client's next message. Recv and Send
// may run on different threads.
template <typename T>
class BidiStream : public ServerStream<T> {
 public:
  // The next message; an error of kind kEndOfStreamKind once the client closed its side, another
  // error when the call broke.
  virtual common::Result<T> Recv() = 0;
  // Ends the call from the server's side: a Recv waiting on another thread returns an error.
  virtual void Cancel() = 0;
};

using DastrinCertService_GetCertListASYNCServer = ServerStream<drpc::GetCertListResp>;
using DastrinCertService_InstallEVCertServer = ServerStream<drpc::InstallEVCertResp>;
using DastrinSignService_SignServer = ServerStream<drpc::SignResp>;
using DastrinSignService_ApproveSignServer = BidiStream<drpc::ApproveSignMsg>;

inline common::Error StreamClosedError() {
  return RpcError(grpc::StatusCode::UNAVAILABLE, "send on a finished stream");
}

inline common::Error EndOfStreamError() { return common::Error("EOF").WithKind(kEndOfStreamKind); }

// One send on a gRPC call: text with invalid UTF-8 repaired first (or the client would reject the message
// and the stream would break), then the write under `mu`; after a failed write `closed` stays set.
template <typename T, typename Writer>
common::Status SendOnCall(const T& msg, Writer& writer, std::mutex& mu, bool& closed) {
  std::optional<T> repaired;
  if (HasInvalidUtf8(msg)) {
    repaired = msg;
    RepairUtf8(*repaired);
  }
  std::lock_guard lock(mu);
  if (closed || !writer.Write(repaired ? *repaired : msg)) {
    closed = true;
    return std::unexpected(StreamClosedError());
  }
  return {};
}

// A server stream over a gRPC call. Every write goes through one lock; after a failed write the
// stream stays closed. Text fields with invalid UTF-8 are repaired first, or the client would reject
// the message and the stream would break. Valid only until the operation that received it returns.
template <typename T>
class GrpcServerStream final : public ServerStream<T> {
 public:
  GrpcServerStream(grpc::ServerContext& ctx, grpc::ServerWriterInterface<T>& writer)
      : ctx_(ctx), writer_(writer) {}

  common::Status Send(const T& msg) override { return SendOnCall(msg, writer_, mu_, closed_); }
  bool IsCancelled() const override { return ctx_.IsCancelled(); }

 private:
  grpc::ServerContext& ctx_;
  grpc::ServerWriterInterface<T>& writer_;
  std::mutex mu_;
  bool closed_ = false;
};

// A two-way stream over a gRPC call: one lock for writers, one for readers.
template <typename T>
class GrpcBidiStream final : public BidiStream<T> {
 public:
  GrpcBidiStream(grpc::ServerContext& ctx, grpc::ServerReaderWriterInterface<T, T>& rw) : ctx_(ctx), rw_(rw) {}

  common::Status Send(const T& msg) override { return SendOnCall(msg, rw_, send_mu_, send_closed_); }
  bool IsCancelled() const override { return ctx_.IsCancelled(); }
  void Cancel() override { ctx_.TryCancel(); }

  common::Result<T> Recv() override {
    std::lock_guard lock(recv_mu_);
    T msg;
    if (rw_.Read(&msg)) return msg;
    if (ctx_.IsCancelled()) return std::unexpected(RpcError(grpc::StatusCode::CANCELLED, "context canceled"));
    return std::unexpected(EndOfStreamError());
  }

 private:
  grpc::ServerContext& ctx_;
  grpc::ServerReaderWriterInterface<T, T>& rw_;
  std::mutex send_mu_;
  std::mutex recv_mu_;
  bool send_closed_ = false;
};

}  // namespace dastrin::api

/*
 * Answers an operator's gRPC calls from one shared state, which gRPC's threads reach at the same
 * time and the handlers therefore guard with its lock. Signing with a shared certificate spans
 * three calls: SignStart queues a command and waits, GetCommands hands it to the certificate's
 * owner, and SignDone stores the answer and wakes the waiter.
 */
#pragma once
// The Pellion service of the stand-in over its state (see stub.h).
#include "tools/pellion-stub/stub.h"

namespace pellion_stub {

class Service final : public pellion::Pellion::Service {
 public:
  explicit Service(Stub& stub) : stub_(stub) {}

  grpc::Status InstallOperator(grpc::ServerContext*, const pellion::InstallOperatorReq*,
                               pellion::InstallOperatorResp*) override;
  grpc::Status GetCerts(grpc::ServerContext*, const pellion::GetCertsReq*, pellion::GetCertsResp*) override;
  grpc::Status GetShareCerts(grpc::ServerContext*, const pellion::GetShareCertsReq*,
                             pellion::GetShareCertsResp*) override;
  grpc::Status DelCerts(grpc::ServerContext*, const pellion::DelCertsReq*, pellion::DelCertsResp*) override;
  grpc::Status ShareCert(grpc::ServerContext*, const pellion::ShareCertReq*, pellion::ShareCertResp*) override;
  grpc::Status UnionOperator(grpc::ServerContext*, const pellion::UnionOperatorReq*,
                             pellion::UnionOperatorResp*) override;
  grpc::Status SignStart(grpc::ServerContext*, const pellion::SignStartReq*, pellion::SignStartResp*) override;
  grpc::Status SignDone(grpc::ServerContext*, const pellion::SignDoneReq*, pellion::SignDoneResp*) override;
  grpc::Status GetCommands(grpc::ServerContext*, const pellion::GetCommandsReq*, pellion::GetCommandsResp*) override;
  grpc::Status SyncCerts(grpc::ServerContext*, const pellion::SyncCertsReq*, pellion::SyncCertsResp*) override;

 private:
  // Not owned: the state must outlive the service and the server that runs it.
  Stub& stub_;
};

}  // namespace pellion_stub

#pragma once
// An in-process pellion server on 127.0.0.1 (ephemeral port) for the client's cases the stand-in server cannot
// show: replies with malformed entries, chosen error statuses, a server that stalls. It records every
// request as received.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "proto/pellion.grpc.pb.h"

namespace remotetest {

class FakePellion final : public ::pellion::Pellion::Service {
 public:
  // Plaintext, or TLS with these credentials.
  explicit FakePellion(std::shared_ptr<grpc::ServerCredentials> creds = grpc::InsecureServerCredentials()) {
    grpc::ServerBuilder b;
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  ~FakePellion() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // What every call answers (with the replies below when it is OK), and how long it waits first.
  void Answer(grpc::Status status, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    delay_ = delay;
  }
  void SetCerts(::pellion::GetCertsResp r) { std::lock_guard lock(mu_); certs_ = std::move(r); }
  void SetShares(::pellion::GetShareCertsResp r) { std::lock_guard lock(mu_); shares_ = std::move(r); }

  int Calls(const std::string& method) const { std::lock_guard lock(mu_); auto it = calls_.find(method); return it == calls_.end() ? 0 : it->second; }
  std::vector<::pellion::Header> Headers() const { std::lock_guard lock(mu_); return headers_; }
  std::vector<::pellion::DelCertsReq> Deletes() const { std::lock_guard lock(mu_); return deletes_; }
  std::vector<::pellion::UnionOperatorReq> Unions() const { std::lock_guard lock(mu_); return unions_; }
  std::vector<::pellion::ShareCertReq> ShareRequests() const { std::lock_guard lock(mu_); return share_reqs_; }

  grpc::Status GetCerts(grpc::ServerContext*, const ::pellion::GetCertsReq* req, ::pellion::GetCertsResp* resp) override {
    return Serve("GetCerts", req->header(), [&] { *resp = certs_; });
  }
  grpc::Status GetShareCerts(grpc::ServerContext*, const ::pellion::GetShareCertsReq* req,
                             ::pellion::GetShareCertsResp* resp) override {
    return Serve("GetShareCerts", req->header(), [&] { *resp = shares_; });
  }
  grpc::Status DelCerts(grpc::ServerContext*, const ::pellion::DelCertsReq* req, ::pellion::DelCertsResp*) override {
    return Serve("DelCerts", req->header(), [&] { deletes_.push_back(*req); });
  }
  grpc::Status UnionOperator(grpc::ServerContext*, const ::pellion::UnionOperatorReq* req,
                             ::pellion::UnionOperatorResp*) override {
    return Serve("UnionOperator", req->header(), [&] { unions_.push_back(*req); });
  }
  // InstallOperator answers what `reply` makes of the request (empty: an empty certificate).
  using InstallReply = std::function<std::string(const ::pellion::InstallOperatorReq&)>;
  void SetInstallReply(InstallReply reply) { std::lock_guard lock(mu_); install_reply_ = std::move(reply); }
  std::vector<::pellion::InstallOperatorReq> Installs() const { std::lock_guard lock(mu_); return installs_; }

  grpc::Status InstallOperator(grpc::ServerContext*, const ::pellion::InstallOperatorReq* req,
                               ::pellion::InstallOperatorResp* resp) override {
    return Serve("InstallOperator", req->header(), [&] {
      installs_.push_back(*req);
      if (install_reply_) resp->set_cert_pem(install_reply_(*req));
    });
  }
  grpc::Status ShareCert(grpc::ServerContext*, const ::pellion::ShareCertReq* req, ::pellion::ShareCertResp* resp) override {
    return Serve("ShareCert", req->header(), [&] {
      share_reqs_.push_back(*req);
      resp->set_token("share-token-1");
    });
  }

 private:
  template <typename F>
  grpc::Status Serve(const std::string& method, const ::pellion::Header& h, F fill) {
    std::chrono::milliseconds delay;
    {
      std::lock_guard lock(mu_);
      ++calls_[method];
      headers_.push_back(h);
      delay = delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    if (!status_.ok()) return status_;
    fill();
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  mutable std::mutex mu_;
  grpc::Status status_ = grpc::Status::OK;
  std::chrono::milliseconds delay_{0};
  ::pellion::GetCertsResp certs_;
  ::pellion::GetShareCertsResp shares_;
  std::map<std::string, int> calls_;
  std::vector<::pellion::Header> headers_;
  std::vector<::pellion::DelCertsReq> deletes_;
  std::vector<::pellion::UnionOperatorReq> unions_;
  std::vector<::pellion::ShareCertReq> share_reqs_;
  InstallReply install_reply_;
  std::vector<::pellion::InstallOperatorReq> installs_;
};

}  // namespace remotetest

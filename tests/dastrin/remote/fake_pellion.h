/*
 * Runs a gRPC service inside the test process: a test sets replies, statuses and delays, lets the
 * client call, and then reads back what arrived. Each call passes through Serve, which counts it,
 * keeps its header, waits out the delay, and then returns the chosen error or runs the method's
 * own step to fill the reply or keep the request. The test's thread and gRPC's threads share the
 * fields, so one mutex guards them, and one condition variable wakes both waiting polls and tests
 * that wait for SignDone. A reply or status must be set before the call that is to see it.
 */
#pragma once
// An in-process pellion server on 127.0.0.1 (ephemeral port) for the client's cases the stand-in server cannot
// show: replies with malformed entries, chosen error statuses, a server that stalls, any command the poller
// can be sent. It records every request as received.
#include <grpcpp/grpcpp.h>

#include <chrono>
#include <condition_variable>
#include <deque>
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
    // Port 0 lets the system choose a free port. The number is written to port_ by BuildAndStart,
    // so address() is right only from then on.
    b.AddListeningPort("127.0.0.1:0", creds, &port_);
    // Without port sharing, two servers running at once cannot end up listening on the same port.
    b.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
    b.RegisterService(this);
    server_ = b.BuildAndStart();
  }
  // Runs before the members are destroyed, so handlers still at work find the mutex and the fields
  // alive. Calls that are open after one second are cancelled, which ends a waiting GetCommands; a
  // delay in Serve is slept to its end.
  ~FakePellion() override { server_->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(1)); }

  std::string address() const { return "127.0.0.1:" + std::to_string(port_); }

  // What every call answers (with the replies below when it is OK), and how long it waits first.
  void Answer(grpc::Status status, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    status_ = std::move(status);
    delay_ = delay;
  }
  // The same for one method only, taking precedence over Answer.
  void AnswerFor(const std::string& method, grpc::Status status, std::chrono::milliseconds delay = {}) {
    std::lock_guard lock(mu_);
    // A second call for the same method replaces the first one's status and delay.
    per_method_[method] = {std::move(status), delay};
  }
  void SetCerts(::pellion::GetCertsResp r) { std::lock_guard lock(mu_); certs_ = std::move(r); }
  void SetShares(::pellion::GetShareCertsResp r) { std::lock_guard lock(mu_); shares_ = std::move(r); }

  // Counts calls answered with an error too, and gives 0 for a method that was not called. The
  // name is the one the handler passes to Serve, such as "GetCerts".
  int Calls(const std::string& method) const { std::lock_guard lock(mu_); auto it = calls_.find(method); return it == calls_.end() ? 0 : it->second; }
  std::vector<::pellion::Header> Headers() const { std::lock_guard lock(mu_); return headers_; }
  std::vector<::pellion::DelCertsReq> Deletes() const { std::lock_guard lock(mu_); return deletes_; }
  std::vector<::pellion::UnionOperatorReq> Unions() const { std::lock_guard lock(mu_); return unions_; }
  std::vector<::pellion::ShareCertReq> ShareRequests() const { std::lock_guard lock(mu_); return share_reqs_; }

  // Commands for the next GetCommands, which waits up to `hold` for one before it answers with none.
  void Queue(std::vector<::pellion::Command> commands) {
    std::lock_guard lock(mu_);
    // Added behind commands still waiting, so they go out in the order they were queued.
    for (auto& c : commands) commands_.push_back(std::move(c));
    cv_.notify_all();
  }
  // Read once when a GetCommands starts waiting, so a change does not affect a poll already under
  // way.
  void SetHold(std::chrono::milliseconds hold) { std::lock_guard lock(mu_); hold_ = hold; }
  // At most `n` commands per reply (0: all queued).
  void SetPerReply(size_t n) { std::lock_guard lock(mu_); per_reply_ = n; }
  // When each GetCommands arrived.
  std::vector<std::chrono::steady_clock::time_point> Polls() const { std::lock_guard lock(mu_); return polls_; }
  struct Done {
    ::pellion::SignDoneReq req;
    std::chrono::system_clock::time_point deadline;  // the caller's, as the server saw it
    std::chrono::system_clock::time_point arrived;
  };
  std::vector<Done> Dones() const { std::lock_guard lock(mu_); return dones_; }
  // Waits until `n` SignDone calls have arrived; false after `timeout`.
  bool WaitDones(size_t n, std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    // The condition is tested before the first wait, so calls that came earlier count, and again
    // after each wake-up, since Queue signals the same variable.
    return cv_.wait_for(lock, timeout, [&] { return dones_.size() >= n; });
  }

  grpc::Status GetCerts(grpc::ServerContext*, const ::pellion::GetCertsReq* req, ::pellion::GetCertsResp* resp) override {
    return Serve("GetCerts", req->header(), [&] { *resp = certs_; });
  }
  grpc::Status GetShareCerts(grpc::ServerContext*, const ::pellion::GetShareCertsReq* req,
                             ::pellion::GetShareCertsResp* resp) override {
    return Serve("GetShareCerts", req->header(), [&] { *resp = shares_; });
  }
  grpc::Status DelCerts(grpc::ServerContext*, const ::pellion::DelCertsReq* req, ::pellion::DelCertsResp*) override {
    // Runs only when the answer is OK: a DelCerts answered with an error shows in Calls and
    // Headers but not in Deletes.
    return Serve("DelCerts", req->header(), [&] { deletes_.push_back(*req); });
  }
  grpc::Status UnionOperator(grpc::ServerContext*, const ::pellion::UnionOperatorReq* req,
                             ::pellion::UnionOperatorResp*) override {
    return Serve("UnionOperator", req->header(), [&] { unions_.push_back(*req); });
  }
  // InstallOperator answers what `reply` makes of the request (empty: an empty certificate).
  using InstallReply = std::function<std::string(const ::pellion::InstallOperatorReq&)>;
  // The function is called with the mutex held, so it must not call this object's setters or
  // getters, which would lock it a second time.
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
  grpc::Status GetCommands(grpc::ServerContext* ctx, const ::pellion::GetCommandsReq* req,
                           ::pellion::GetCommandsResp* resp) override {
    {
      std::unique_lock lock(mu_);
      // Noted before the wait, so Polls gives arrival times and not answer times.
      polls_.push_back(std::chrono::steady_clock::now());
      const auto end = std::chrono::steady_clock::now() + hold_;
      // Nothing signals the variable when the caller cancels, so the wait goes in slices of 20 ms
      // and looks again after each. With the default hold of 50 ms and no command, it wakes at
      // about 20, 40 and 50 ms.
      while (commands_.empty() && std::chrono::steady_clock::now() < end && !ctx->IsCancelled())
        cv_.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(20)));
    }
    // The lock above has been released by now, as Serve takes the same mutex. Another poll may
    // empty the queue in between; this one then answers with no commands.
    return Serve("GetCommands", req->header(), [&] {
      // With three commands queued and a limit of two, one reply carries two and the next carries
      // one. An error status skips this step, so the commands stay queued for a later poll.
      while (!commands_.empty() && (per_reply_ == 0 || static_cast<size_t>(resp->commands_size()) < per_reply_)) {
        *resp->add_commands() = std::move(commands_.front());
        commands_.pop_front();
      }
    });
  }
  grpc::Status SignDone(grpc::ServerContext* ctx, const ::pellion::SignDoneReq* req,
                        ::pellion::SignDoneResp*) override {
    // Taken before Serve, whose delay would otherwise be part of the arrival time.
    const auto arrived = std::chrono::system_clock::now();
    auto st = Serve("SignDone", req->header(), [] {});
    std::lock_guard lock(mu_);
    // Kept after Serve and whatever its status, so WaitDones also counts calls answered with an
    // error, but only once their delay is over.
    dones_.push_back({*req, ctx->deadline(), arrived});
    cv_.notify_all();
    return st;
  }

 private:
  // The common path of the handlers. `fill` runs with the mutex held and only for an OK answer, so
  // it may use the fields directly but must not lock.
  template <typename F>
  grpc::Status Serve(const std::string& method, const ::pellion::Header& h, F fill) {
    std::chrono::milliseconds delay;
    {
      // Counted before the delay, so a test can see a stalled call while it is still waiting. The
      // lock ends before the sleep, which leaves other calls and the setters free to run.
      std::lock_guard lock(mu_);
      ++calls_[method];
      headers_.push_back(h);
      auto it = per_method_.find(method);
      delay = it == per_method_.end() ? delay_ : it->second.second;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mu_);
    // Looked up again because the status may have been changed during the sleep. An OK entry for
    // the method also hides an error from Answer: with Answer set to UNAVAILABLE and
    // AnswerFor("SignDone", OK), only SignDone succeeds.
    if (auto it = per_method_.find(method); it != per_method_.end()) {
      if (!it->second.first.ok()) return it->second.first;
    } else if (!status_.ok()) {
      return status_;
    }
    fill();
    return grpc::Status::OK;
  }

  int port_ = 0;
  std::unique_ptr<grpc::Server> server_;
  // Mutable so that the const getters can lock it.
  mutable std::mutex mu_;
  std::condition_variable cv_;
  grpc::Status status_ = grpc::Status::OK;
  std::map<std::string, std::pair<grpc::Status, std::chrono::milliseconds>> per_method_;
  std::deque<::pellion::Command> commands_;
  std::chrono::milliseconds hold_{50};
  size_t per_reply_ = 0;
  std::vector<std::chrono::steady_clock::time_point> polls_;
  std::vector<Done> dones_;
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

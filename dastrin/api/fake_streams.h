#pragma once
// Recording stand-ins for the stream objects, for unit tests of the services and of the relays that
// send on a stream. Thread-safe like the real ones.
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <vector>

#include "dastrin/api/streams.h"

namespace dastrin::api {

template <typename T>
class RecordingStream : public ServerStream<T> {
 public:
  common::Status Send(const T& msg) override {
    std::lock_guard lock(mu_);
    if (cancelled_ || (fail_after_ && sent_.size() >= *fail_after_)) return std::unexpected(StreamClosedError());
    sent_.push_back(msg);
    return {};
  }
  bool IsCancelled() const override {
    std::lock_guard lock(mu_);
    return cancelled_;
  }

  std::vector<T> Sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  // Sends after the first `n` fail, as when the client went away.
  void FailAfter(size_t n) {
    std::lock_guard lock(mu_);
    fail_after_ = n;
  }
  void Cancel() {
    std::lock_guard lock(mu_);
    cancelled_ = true;
  }

 protected:
  mutable std::mutex mu_;
  std::vector<T> sent_;
  std::optional<size_t> fail_after_;
  bool cancelled_ = false;
};

// Recv hands out what the test pushed, in order, and blocks while there is nothing; after
// CloseSend it reports the end of the stream, after Cancel a broken call.
template <typename T>
class RecordingBidiStream final : public BidiStream<T> {
 public:
  common::Status Send(const T& msg) override { return out_.Send(msg); }
  bool IsCancelled() const override { return out_.IsCancelled(); }

  common::Result<T> Recv() override {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !inbox_.empty() || closed_ || out_.IsCancelled(); });
    if (out_.IsCancelled()) return std::unexpected(RpcError(grpc::StatusCode::CANCELLED, "context canceled"));
    if (inbox_.empty()) return std::unexpected(EndOfStreamError());
    T msg = std::move(inbox_.front());
    inbox_.pop_front();
    return msg;
  }

  void Push(T msg) {
    { std::lock_guard lock(mu_); inbox_.push_back(std::move(msg)); }
    cv_.notify_all();
  }
  void CloseSend() {
    { std::lock_guard lock(mu_); closed_ = true; }
    cv_.notify_all();
  }
  void Cancel() override {
    out_.Cancel();
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
  }
  std::vector<T> Sent() const { return out_.Sent(); }
  void FailAfter(size_t n) { out_.FailAfter(n); }

 private:
  RecordingStream<T> out_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> inbox_;
  bool closed_ = false;
};

}  // namespace dastrin::api

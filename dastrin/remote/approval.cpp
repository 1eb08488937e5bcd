/*
 * Passes a question from a waiting handler to one reader and brings the answer back. Each request
 * is a small state machine under its own mutex: Waiting goes to Claimed and then Answered, or
 * straight to GaveUp, so a late answer and a handler that gives up cannot both win. The queue has
 * a separate mutex and one condition variable shared by readers and writers, hence notify_all
 * throughout.
 */
#include "dastrin/remote/approval.h"

#include <algorithm>
#include <utility>

namespace dastrin::remote {

bool ApprovalRequest::Track(std::function<void()> untrack) {
  std::lock_guard lock(mu_);
  if (state_ == State::GaveUp) return false;
  untrack_ = std::move(untrack);
  return true;
}

bool ApprovalRequest::Claim() {
  std::lock_guard lock(mu_);
  if (state_ != State::Waiting) return false;
  state_ = State::Claimed;
  return true;
}

void ApprovalRequest::Deliver(bool agree, double validty) {
  {
    std::lock_guard lock(mu_);
    if (state_ != State::Claimed) return;
    state_ = State::Answered;
    answer_ = {agree, validty};
  }
  cv_.notify_all();
}

bool ApprovalRequest::Answer(bool agree, double validty) {
  if (!Claim()) return false;
  Deliver(agree, validty);
  return true;
}

bool ApprovalRequest::Live() const {
  std::lock_guard lock(mu_);
  return state_ == State::Waiting;
}

bool ApprovalRequest::FirstOffer() {
  std::lock_guard lock(mu_);
  return !std::exchange(offered_, true);
}

std::optional<ApprovalRequest::Decision> ApprovalRequest::Wait(SteadyTime deadline,
                                                               const std::function<bool()>& stopped) {
  std::function<void()> untrack;
  {
    std::unique_lock lock(mu_);
    // The deadline ends only the Waiting state. With a deadline at 10 s, a claim at 9.9 s and a
    // Deliver at 10.3 s, the second, untimed wait still returns the answer.
    cv_.wait_until(lock, deadline, [&] { return state_ != State::Waiting || stopped(); });
    cv_.wait(lock, [&] { return state_ != State::Claimed; });
    if (state_ == State::Answered) return answer_;
    state_ = State::GaveUp;
    untrack = std::move(untrack_);
  }
  if (untrack) untrack();
  return std::nullopt;
}

void ApprovalRequest::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

bool ApprovalQueue::Put(std::shared_ptr<ApprovalRequest> r, SteadyTime deadline,
                        const std::function<bool()>& stopped) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_until(lock, deadline, [&] { return q_.size() < capacity_ || stopped(); })) return false;
  if (stopped()) return false;
  q_.push_back(std::move(r));
  cv_.notify_all();
  return true;
}

void ApprovalQueue::PutBack(std::shared_ptr<ApprovalRequest> r) {
  {
    std::lock_guard lock(mu_);
    // Ignores the capacity, so a full queue of 1024 can briefly hold 1025; Put then waits until
    // the size is below 1024.
    q_.push_front(std::move(r));
  }
  cv_.notify_all();
}

std::shared_ptr<ApprovalRequest> ApprovalQueue::Take(const std::function<bool()>& ended) {
  std::unique_lock lock(mu_);
  for (;;) {
    cv_.wait(lock, [&] { return ended() || !q_.empty(); });
    if (ended()) return nullptr;
    auto r = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();  // a writer may wait for room
    // Locks the request while the queue is locked; never take the two in the opposite order.
    if (r->Live()) return r;
  }
}

void ApprovalQueue::Remove(const ApprovalRequest* r) {
  {
    std::lock_guard lock(mu_);
    std::erase_if(q_, [&](const auto& e) { return e.get() == r; });
  }
  cv_.notify_all();
}

void ApprovalQueue::Wake() {
  { std::lock_guard lock(mu_); }
  cv_.notify_all();
}

size_t ApprovalQueue::Size() const {
  std::lock_guard lock(mu_);
  return q_.size();
}

ApprovalQueue& ApproveSignCh() {
  // Never destroyed: handler tasks and streams may still use it while the process ends.
  static auto* q = new ApprovalQueue(1024);
  return *q;
}

}  // namespace dastrin::remote

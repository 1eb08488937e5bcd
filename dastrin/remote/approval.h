#pragma once
// Approval requests between the command poller's handler tasks (which ask) and the local API's approval
// stream (which shows them to the user interface and brings the answer back).
//
// A request is answered at most once, and only while its handler still waits: once the handler has given up
// (its wait ran out, or the poller stopped) the request is dead. A dead request is taken off the queue, is
// never handed to a user interface, cannot be answered, and leaves the relay's pending map through the
// removal the relay registered with Track. So nothing shows or audits a request the server was already told
// about.
//
//   handler:  auto r = std::make_shared<ApprovalRequest>(id, prompt);
//             ApproveSignCh().Put(r, deadline, stop);  auto answer = r->Wait(deadline, stop);
//   relay:    auto r = ApproveSignCh().Take(ended);  if (r->Track(erase_from_map)) send to the interface;
//             ... later: if (r->Claim()) { audit; r->Deliver(agree, validity); }
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace dastrin::remote {

using SteadyTime = std::chrono::steady_clock::time_point;

class ApprovalRequest {
 public:
  struct Decision {
    bool Agree = false;
    double Validty = 0;  // seconds the decision is remembered; 0: not remembered
  };

  ApprovalRequest(std::string msgID, std::string msg) : MsgID(std::move(msgID)), Msg(std::move(msg)) {}

  const std::string MsgID;  // version-4 UUID
  const std::string Msg;    // the localized prompt

  // Relay: the request goes to a user interface. `untrack` is called once if the handler gives up later (it
  // must not call back into this request). False, and `untrack` dropped, when the handler already gave up.
  bool Track(std::function<void()> untrack);
  // Relay: takes the right to answer. False when the handler gave up or another answer came first. Once
  // claimed, the handler waits for Deliver even past its deadline, so what the relay records with the answer
  // (the audit entries) is written before the handler acts on it.
  bool Claim();
  void Deliver(bool agree, double validty);
  // Claim and Deliver in one.
  bool Answer(bool agree, double validty);
  // The handler still waits.
  bool Live() const;
  // Relay: true the first time only, so that a request offered again after a failed send has one request row
  // in the audit log.
  bool FirstOffer();

  // Handler: the answer, or none when `deadline` passed or `stopped` turned true first (checked whenever
  // Wake is called). Either way the request is dead afterwards, unless the answer had come.
  std::optional<Decision> Wait(SteadyTime deadline, const std::function<bool()>& stopped);
  // Wakes a Wait to look at `stopped` again.
  void Wake();

 private:
  enum class State { Waiting, Claimed, Answered, GaveUp };
  mutable std::mutex mu_;
  std::condition_variable cv_;
  State state_ = State::Waiting;
  bool offered_ = false;
  Decision answer_;
  std::function<void()> untrack_;
};

// The queue from the handlers to the approval streams (ApproveSignCh): bounded, many writers, any number of
// readers, each request taken by exactly one reader.
class ApprovalQueue {
 public:
  explicit ApprovalQueue(size_t capacity) : capacity_(capacity) {}

  // Waits while the queue is full, at most until `deadline` or until `stopped` (checked on Wake). False when
  // the request was not put.
  bool Put(std::shared_ptr<ApprovalRequest> r, SteadyTime deadline, const std::function<bool()>& stopped);
  // A request a reader took but could not deliver goes back to the front, for the next reader.
  void PutBack(std::shared_ptr<ApprovalRequest> r);
  // The next live request (dead ones are dropped on the way); none once `ended` is true. `ended` is checked
  // before anything is taken, so a reader whose stream has ended takes nothing.
  std::shared_ptr<ApprovalRequest> Take(const std::function<bool()>& ended);
  // Takes a dead request out, so it neither waits in the queue nor fills it.
  void Remove(const ApprovalRequest* r);
  // Wakes every waiting Put and Take to look at their conditions again.
  void Wake();
  size_t Size() const;

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::shared_ptr<ApprovalRequest>> q_;
};

// The process's queue, 1024 requests.
ApprovalQueue& ApproveSignCh();

}  // namespace dastrin::remote

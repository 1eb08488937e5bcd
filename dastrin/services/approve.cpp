#include "dastrin/services/approve.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "dastrin/foundation/auditlog.h"
#include "dastrin/foundation/message.h"
#include "dastrin/remote/approval.h"
#include "dastrin/remote/poller.h"

namespace dastrin::services {

namespace {

using remote::ApprovalRequest;

// approveMap: requests forwarded to a user interface, by id, until answered or given up by their handler.
struct Pending {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<ApprovalRequest>> byId;
};

Pending& P() {
  static auto* p = new Pending;
  return *p;
}

// Stores a request about to be forwarded; false when its handler has already given up.
bool Store(const std::shared_ptr<ApprovalRequest>& r) {
  Pending& p = P();
  std::lock_guard lock(p.mu);
  p.byId[r->MsgID] = r;
  const std::string id = r->MsgID;
  const ApprovalRequest* raw = r.get();
  if (r->Track([id, raw] {
        Pending& p = P();
        std::lock_guard lock(p.mu);
        if (auto it = p.byId.find(id); it != p.byId.end() && it->second.get() == raw) p.byId.erase(it);
      })) {
    return true;
  }
  p.byId.erase(r->MsgID);
  return false;
}

void Drop(const std::string& id) {
  Pending& p = P();
  std::lock_guard lock(p.mu);
  p.byId.erase(id);
}

std::shared_ptr<ApprovalRequest> TakePending(const std::string& id) {
  Pending& p = P();
  std::lock_guard lock(p.mu);
  auto it = p.byId.find(id);
  if (it == p.byId.end()) return nullptr;
  auto r = std::move(it->second);
  p.byId.erase(it);
  return r;
}

void OnAnswer(const drpc::ApproveSignMsg& m) {
  spdlog::info("收到批准回复 {},{},{},{}", m.msg_id(), m.msg(), m.approve(), m.skip_next_interval());
  auto r = TakePending(m.msg_id());
  // Never forwarded, answered already, or given up by its handler: nothing to do.
  if (!r || !r->Claim()) return;
  (void)(m.approve() ? log::LoggingPermitSignRequest(m.msg()) : log::LoggingRefuseSignRequest(m.msg()));
  double validty = 0;
  // Only approvals are remembered.
  if (m.skip_next_interval() && m.approve()) {
    const std::string sep = message::Message("请求签名").Tr();
    const std::string& msg = m.msg();
    const size_t at = sep.empty() ? std::string::npos : msg.find(sep);
    (void)log::LoggingSignRequestWithoutApproval(" (For: " + msg.substr(0, at) + ")");
    validty = std::chrono::duration<double>(remote::GetPollerTiming().remember).count();
  }
  r->Deliver(m.approve(), validty);
}

}  // namespace

common::Status RelayApprovals(api::DastrinSignService_ApproveSignServer& stream) {
  struct End {
    std::atomic<bool> ended{false};
    std::mutex mu;
    std::optional<common::Error> error;
  };
  auto end = std::make_shared<End>();
  std::thread reader([&stream, end] {
    for (;;) {
      auto m = stream.Recv();
      if (!m) {
        {
          std::lock_guard lock(end->mu);
          end->error = m.error();
        }
        end->ended = true;
        remote::ApproveSignCh().Wake();
        return;
      }
      OnAnswer(*m);
    }
  });

  auto& queue = remote::ApproveSignCh();
  std::optional<common::Error> send_error;
  // From here on requests come to this interface too; the log says so, for whoever waits on it.
  spdlog::info("services: approval stream open");
  for (;;) {
    auto r = queue.Take([&] { return end->ended.load(); });
    if (!r) break;
    spdlog::info("请求批准 {},{}", r->MsgID, r->Msg);
    if (!Store(r)) continue;
    // Written before the send, so that it precedes the answer's rows; once per request, not per interface
    // it is offered to.
    if (r->FirstOffer()) (void)log::LoggingRequestSign(r->Msg);
    drpc::ApproveSignMsg out;
    out.set_msg_id(r->MsgID);
    out.set_msg(r->Msg);
    if (auto st = stream.Send(out); !st) {
      // The interface never saw it: the next one gets it.
      Drop(r->MsgID);
      queue.PutBack(std::move(r));
      send_error = st.error();
      break;
    }
    spdlog::info("等待批准 {},{}", r->MsgID, r->Msg);
  }
  if (send_error) stream.Cancel();
  reader.join();
  spdlog::info("services: approval stream closed");
  if (send_error) return std::unexpected(*send_error);
  std::lock_guard lock(end->mu);
  return std::unexpected(end->error.value_or(common::Error("approval stream ended")));
}

size_t PendingApprovals() {
  Pending& p = P();
  std::lock_guard lock(p.mu);
  return p.byId.size();
}

}  // namespace dastrin::services

// The approval relay between the handler tasks' queue and user interfaces on ApproveSign streams: what is
// forwarded, what an answer does (the handler's decision, the remembered length, the audit rows read back
// with the sqlite3 program), requests whose handler gave up, streams that end or break, several interfaces.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "common/process.h"
#include "dastrin/api/fake_streams.h"
#include "dastrin/foundation/auditdb.h"
#include "dastrin/foundation/message.h"
#include "dastrin/remote/approval.h"
#include "dastrin/remote/poller.h"
#include "dastrin/services/approve.h"
#include "tests/support/tempdir.h"

namespace {

using namespace std::chrono_literals;
using dastrin::remote::ApprovalRequest;
using dastrin::remote::ApproveSignCh;
using Stream = dastrin::api::RecordingBidiStream<drpc::ApproveSignMsg>;
using Steady = std::chrono::steady_clock;

// One user interface: a stream served by the relay on a thread of its own.
class Ui {
 public:
  Ui() : done_(std::async(std::launch::async, [this] { return dastrin::services::RelayApprovals(stream_); })) {}
  ~Ui() {
    stream_.CloseSend();
    if (done_.valid()) done_.wait();
  }

  // The requests sent to this interface so far.
  std::vector<drpc::ApproveSignMsg> Shown() const { return stream_.Sent(); }
  // Waits until `n` requests were shown; false after `timeout`.
  bool WaitShown(size_t n, std::chrono::milliseconds timeout = 5s) const {
    const auto end = Steady::now() + timeout;
    while (Steady::now() < end) {
      if (stream_.Sent().size() >= n) return true;
      std::this_thread::sleep_for(5ms);
    }
    return false;
  }
  void Answer(const std::string& id, const std::string& msg, bool approve, bool skip) {
    drpc::ApproveSignMsg m;
    m.set_msg_id(id);
    m.set_msg(msg);
    m.set_approve(approve);
    m.set_skip_next_interval(skip);
    stream_.Push(m);
  }
  // The relay ended on its own within `timeout`.
  bool WaitEnded(std::chrono::milliseconds timeout) const {
    return done_.wait_for(timeout) == std::future_status::ready;
  }
  // Closes the interface's side; the relay's result.
  common::Status Close() {
    stream_.CloseSend();
    return done_.get();
  }
  Stream& stream() { return stream_; }

 private:
  Stream stream_;
  std::future<common::Status> done_;
};

// A handler task: puts a request on the queue and waits for its answer.
struct Handler {
  std::shared_ptr<ApprovalRequest> r;
  std::future<std::optional<ApprovalRequest::Decision>> decision;
};
Handler Ask(const std::string& id, const std::string& msg, std::chrono::milliseconds wait = 5s) {
  Handler h{std::make_shared<ApprovalRequest>(id, msg), {}};
  const auto deadline = Steady::now() + wait;
  EXPECT_TRUE(ApproveSignCh().Put(h.r, deadline, [] { return false; }));
  h.decision = std::async(std::launch::async, [r = h.r, deadline] {
    auto d = r->Wait(deadline, [] { return false; });
    ApproveSignCh().Remove(r.get());
    return d;
  });
  return h;
}

class ApprovalRelayTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dastrin::db::SetPath(dir_.path() / "audit.db");
    dastrin::message::SetLangLocalizer("zh");
    auto t = dastrin::remote::GetPollerTiming();
    t.remember = 900s;
    dastrin::remote::SetPollerTiming(t);
    ASSERT_EQ(ApproveSignCh().Size(), 0u) << "left by an earlier test";
  }

  // The audit rows, oldest first, as the sqlite3 program reads them.
  std::vector<std::string> Audit() const {
    if (!std::filesystem::exists(dir_.path() / "audit.db")) return {};
    auto r = common::RunProcess(
        {"sqlite3", "-batch", (dir_.path() / "audit.db").string(), "select log from audit_logs order by id;"});
    EXPECT_TRUE(r && r->exit_code == 0);
    std::vector<std::string> rows;
    std::string line;
    for (char c : r ? r->out : std::string()) {
      if (c == '\n') {
        rows.push_back(line);
        line.clear();
      } else {
        line += c;
      }
    }
    return rows;
  }

  testsupport::TempDir dir_;
};

const std::string kPrompt = "Pellion Operator 1 请求签名！ (文件:app.exe, 算法:sha256)";

TEST_F(ApprovalRelayTest, AnswersReachTheHandlerAndTheAuditLog) {
  struct Case {
    const char* name;
    bool approve, skip;
    bool agree;
    double validty;
    std::vector<std::string> audit;  // after the request's own row
  };
  const Case cases[] = {
      {"approve", true, false, true, 0, {"【共享签名】允许签名请求(" + kPrompt + ")"}},
      {"approve, skip the next ones",
       true,
       true,
       true,
       900,
       {"【共享签名】允许签名请求(" + kPrompt + ")", "【共享签名】15分钟内签名请求免批准( (For: Pellion Operator 1 ))"}},
      {"refuse", false, false, false, 0, {"【共享签名】拒绝签名请求(" + kPrompt + ")"}},
      // Only approvals are remembered.
      {"refuse, skip the next ones", false, true, false, 0, {"【共享签名】拒绝签名请求(" + kPrompt + ")"}},
  };
  Ui ui;
  size_t rows = 0;
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "id-" + std::to_string(++n);
    auto h = Ask(id, kPrompt);
    ASSERT_TRUE(ui.WaitShown(n));
    const auto shown = ui.Shown().back();
    EXPECT_EQ(shown.msg_id(), id);
    EXPECT_EQ(shown.msg(), kPrompt);
    EXPECT_FALSE(shown.approve());
    EXPECT_FALSE(shown.skip_next_interval());
    EXPECT_EQ(dastrin::services::PendingApprovals(), 1u);

    ui.Answer(id, shown.msg(), c.approve, c.skip);
    auto d = h.decision.get();
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(d->Agree, c.agree);
    EXPECT_EQ(d->Validty, c.validty);
    EXPECT_EQ(dastrin::services::PendingApprovals(), 0u);

    auto audit = Audit();
    ASSERT_EQ(audit.size(), rows + 1 + c.audit.size());
    EXPECT_EQ(audit[rows], "【共享签名】请求签名(" + kPrompt + ")");
    for (size_t i = 0; i < c.audit.size(); ++i) EXPECT_EQ(audit[rows + 1 + i], c.audit[i]);
    rows = audit.size();
  }
}

TEST_F(ApprovalRelayTest, RepeatedUnknownAndLateAnswersChangeNothing) {
  Ui ui;
  auto h = Ask("first", kPrompt);
  ASSERT_TRUE(ui.WaitShown(1));
  ui.Answer("never-sent", kPrompt, true, true);
  ui.Answer("first", kPrompt, false, false);
  ui.Answer("first", kPrompt, true, true);  // the same request again
  auto d = h.decision.get();
  ASSERT_TRUE(d.has_value());
  EXPECT_FALSE(d->Agree);

  // A handler that gave up: its request leaves the pending map, and the answer that comes afterwards is
  // neither delivered nor audited.
  auto late = Ask("late", kPrompt, 300ms);
  ASSERT_TRUE(ui.WaitShown(2));
  EXPECT_FALSE(late.decision.get().has_value());
  EXPECT_EQ(dastrin::services::PendingApprovals(), 0u);
  ui.Answer("late", kPrompt, true, true);

  // The answers are read in order: one more request settles that the ones before were seen.
  auto last = Ask("last", kPrompt);
  ASSERT_TRUE(ui.WaitShown(3));
  ui.Answer("last", kPrompt, true, false);
  ASSERT_TRUE(last.decision.get().has_value());
  const std::vector<std::string> want = {
      "【共享签名】请求签名(" + kPrompt + ")", "【共享签名】拒绝签名请求(" + kPrompt + ")",
      "【共享签名】请求签名(" + kPrompt + ")", "【共享签名】请求签名(" + kPrompt + ")",
      "【共享签名】允许签名请求(" + kPrompt + ")"};
  EXPECT_EQ(Audit(), want);
}

TEST_F(ApprovalRelayTest, RequestsWhoseHandlerGaveUpAreNeverShown) {
  // No interface while the handler waits: its request is dead before anyone could take it.
  auto gone = Ask("gone", kPrompt, 100ms);
  EXPECT_FALSE(gone.decision.get().has_value());
  EXPECT_EQ(ApproveSignCh().Size(), 0u);
  // One that outlived its handler on the queue (taken off by nobody) is dropped by the relay.
  auto stale = std::make_shared<ApprovalRequest>("stale", kPrompt);
  ASSERT_TRUE(ApproveSignCh().Put(stale, Steady::now() + 1s, [] { return false; }));
  EXPECT_FALSE(stale->Wait(Steady::now(), [] { return false; }).has_value());

  Ui ui;
  auto live = Ask("live", kPrompt);
  ASSERT_TRUE(ui.WaitShown(1));
  ui.Answer("live", kPrompt, true, false);
  ASSERT_TRUE(live.decision.get().has_value());
  ASSERT_EQ(ui.Shown().size(), 1u);
  EXPECT_EQ(ui.Shown()[0].msg_id(), "live");
  EXPECT_EQ(Audit().size(), 2u);
}

TEST_F(ApprovalRelayTest, EndedOrBrokenStreamsLeaveRequestsForTheNextInterface) {
  struct Case {
    const char* name;
    bool send_fails;  // the request cannot be written to the first interface
  };
  size_t rows = 0;
  for (const auto& c : {Case{"closed by the interface", false}, Case{"broken on send", true}}) {
    SCOPED_TRACE(c.name);
    auto first = std::make_unique<Ui>();
    if (c.send_fails) first->stream().FailAfter(0);
    else EXPECT_FALSE(first->Close().has_value());  // ends with the end of the stream as its error

    auto h = Ask(std::string("after-") + c.name, kPrompt);
    if (c.send_fails) {
      // The relay took it, could not send it, put it back and ended.
      ASSERT_TRUE(first->WaitEnded(5s));
      EXPECT_FALSE(first->Close().has_value());
    }
    // The ended relay takes nothing more: the request waits for the next interface.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(ApproveSignCh().Size(), 1u);
    EXPECT_EQ(dastrin::services::PendingApprovals(), 0u);

    Ui second;
    ASSERT_TRUE(second.WaitShown(1));
    second.Answer(second.Shown()[0].msg_id(), kPrompt, true, false);
    auto d = h.decision.get();
    ASSERT_TRUE(d.has_value());
    EXPECT_TRUE(d->Agree);
    // One request, one request row, however many interfaces it was offered to.
    const std::vector<std::string> want = {"【共享签名】请求签名(" + kPrompt + ")",
                                           "【共享签名】允许签名请求(" + kPrompt + ")"};
    auto audit = Audit();
    ASSERT_GE(audit.size(), rows);
    EXPECT_EQ(std::vector<std::string>(audit.begin() + static_cast<std::ptrdiff_t>(rows), audit.end()), want);
    rows = audit.size();
  }
}

TEST_F(ApprovalRelayTest, InterfacesShareTheRequestsAndAnyOfThemAnswers) {
  constexpr int kRequests = 40;
  Ui a, b;
  std::vector<Handler> handlers;
  for (int i = 0; i < kRequests; ++i) handlers.push_back(Ask("r" + std::to_string(i), kPrompt));
  const auto end = Steady::now() + 10s;
  while (a.Shown().size() + b.Shown().size() < kRequests && Steady::now() < end) std::this_thread::sleep_for(5ms);
  std::set<std::string> ids;
  for (const auto* ui : {&a, &b})
    for (const auto& m : ui->Shown()) EXPECT_TRUE(ids.insert(m.msg_id()).second) << "shown twice: " << m.msg_id();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kRequests));
  // Every answer is given on the other interface than the one that showed it.
  for (const auto& m : a.Shown()) b.Answer(m.msg_id(), m.msg(), true, false);
  for (const auto& m : b.Shown()) a.Answer(m.msg_id(), m.msg(), false, false);
  std::set<std::string> from_a;
  for (const auto& m : a.Shown()) from_a.insert(m.msg_id());
  for (auto& h : handlers) {
    auto d = h.decision.get();
    ASSERT_TRUE(d.has_value()) << h.r->MsgID;
    EXPECT_EQ(d->Agree, from_a.contains(h.r->MsgID));
  }
  EXPECT_EQ(dastrin::services::PendingApprovals(), 0u);
}

}  // namespace

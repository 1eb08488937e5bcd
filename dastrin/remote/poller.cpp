/*
 * Long-polls a server for signing commands and answers sign requests with a signature or a reason.
 * Run polls on one thread and gives each reply that has commands to a detached Handle thread,
 * which takes them in order: share check, remembered or fresh decision, signature, SignDone. All
 * of them meet in one Agent, whose mutex guards the flags, the handler count and the lists that
 * StopGetCommand walks to cut calls and waits short; remembered decisions have a mutex of their
 * own. After a stop, WakeGetCommand must come before RunGetCommand, which otherwise returns at
 * once.
 */
#include "dastrin/remote/poller.h"

#include <spdlog/spdlog.h>

#include <atomic>
#include <condition_variable>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

#include "common/base64.h"
#include "common/gojson.h"
#include "common/http/client.h"
#include "common/strings.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "dastrin/remote/approval.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/wincrypt/core.h"

namespace dastrin::remote {

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

constexpr int kAlgoSha1Rsa = 3, kAlgoSha256Rsa = 4;
// Server text shown in a prompt, the audit log and the log: control characters gone, and capped.
constexpr size_t kMaxShownName = 256;

// Whole messages, prefix included: IsStopText tests for equality, so the same words with anything
// before or after them count as an ordinary failure and are retried.
constexpr const char* kStopTexts[] = {
    "rpc error: code = Unknown desc = invalid operator",
    "rpc error: code = Unknown desc = 操作员无效",
    "rpc error: code = Unknown desc = 操作员证书已过期",
    "rpc error: code = Unknown desc = operator cert expired",
};

// Also sent when no approval id could be made, since Ask reports that case as timed out.
constexpr const char* kReasonTimeout = "Reason: Operation timeout";
constexpr const char* kReasonRefused = "Reason: The other side did not agree to sign";
constexpr const char* kReasonNotShared = "Reason: The certificate is not shared by its owner";
constexpr const char* kReasonUnchecked = "Reason: The certificate's share could not be checked";

// A decision the owner asked to remember, for one requesting operator and one certificate.
struct ApproveStatus {
  std::string Operator;
  std::string OperatorSHA1;
  // On the steady clock, so setting the system time neither stretches nor shortens a remembered
  // decision.
  Steady::time_point When;
  double Validity = 0;  // seconds
  bool Agree = false;
};

// Everything the poller and its handler tasks share. Never destroyed: tasks may outlive a stop request.
struct Agent {
  std::mutex mu;
  std::condition_variable cv;
  bool running = false;  // a poller runs (the run-once guard)
  bool kicked = false;   // a start request came while it ran
  int handlers = 0;      // handler tasks running
  // Atomic so that Stopped can read it with or without mu held. It is written under mu all the
  // same, or a thread between testing it and sleeping on cv could miss the change.
  std::atomic<bool> stop{false};
  // Not owned. An entry is erased under mu before its context dies, so whoever holds mu may use
  // the pointers.
  std::set<grpc::ClientContext*> calls;        // calls to cut short on stop
  std::set<ApprovalRequest*> waiting;          // requests to wake on stop
  std::map<std::string, ApproveStatus> approveStateMap;  // key: requester ":" certificate
  std::mutex decisions_mu;                     // guards approveStateMap
  PollerTiming timing;
};

Agent& A() {
  static auto* a = new Agent;
  return *a;
}

bool Stopped() { return A().stop.load(); }

// A gRPC call of the poller or a handler, cancelled when the poller is stopped.
class TrackedCall {
 public:
  // Registering and testing for a stop happen under one lock. StopGetCommand sets the flag and
  // walks the set under the same lock, so either it finds this call or this call finds the flag.
  explicit TrackedCall(grpc::ClientContext* ctx) : ctx_(ctx) {
    std::lock_guard lock(A().mu);
    A().calls.insert(ctx_);
    if (Stopped()) ctx_->TryCancel();
  }
  // Declare the tracker after its context: it is then destroyed first, and a stop cannot reach a
  // context that is gone.
  ~TrackedCall() {
    std::lock_guard lock(A().mu);
    A().calls.erase(ctx_);
  }
  TrackedCall(const TrackedCall&) = delete;
  TrackedCall& operator=(const TrackedCall&) = delete;

 private:
  grpc::ClientContext* ctx_;
};

std::string Shown(std::string_view server_text) { return common::http::ShowServerText(server_text, kMaxShownName); }

// Waits until `until`, a stop, or a start request; true when a start request came (and takes it).
bool Pause(Steady::time_point until) {
  Agent& a = A();
  std::unique_lock lock(a.mu);
  // The predicate is tested before sleeping, so a start request that came earlier ends the wait at
  // once. A stop alone gives false, and the caller has to test Stopped itself.
  a.cv.wait_until(lock, until, [&] { return a.stop.load() || a.kicked; });
  const bool kicked = a.kicked;
  a.kicked = false;
  return kicked;
}

// "2024-01-31 12:00:00" read as UTC, in seconds (a far end such as 2999 does not fit the clock's time points);
// none when the text is not in that form.
std::optional<std::time_t> ReadUtc(const std::string& text) {
  std::tm tm{};
  // strptime returns the first character it did not use, so trailing text such as a final "Z" is
  // refused. "2024-01-31 12:00:00" gives 1706702400 whatever the local time zone.
  const char* end = strptime(text.c_str(), "%Y-%m-%d %H:%M:%S", &tm);
  if (!end || *end != '\0') return std::nullopt;
  return timegm(&tm);
}

// The poll cycle a handler task keeps to: its server, operator and client.
struct Cycle {
  // Each handler task has its own copy, so its replies go to the server and operator that were
  // polled, even if the connection settings change meanwhile.
  std::string address;
  std::string op;
  PellionClient client;
};

enum class Check { Shared, NotShared, Unchecked };

// The certificate must be one this operator shares right now: listed by the server among its shares at this
// moment, and, when the share's end reads as a time, not past it. `sha1` becomes the thumbprint as listed.
Check SharedNow(const Cycle& c, const PollerTiming& t, std::string& sha1) {
  CallContext ctx;
  ctx.deadline = std::chrono::system_clock::now() + t.call;
  auto shares = GetShareCerts(ctx, c.address, c.op);
  if (!shares) {
    spdlog::error("pellion: get share certs failed: {}", shares.error().Message());
    return Check::Unchecked;
  }
  // Both sides are put in upper case, because the thumbprint in the request and the one in the
  // list may differ in case.
  const std::string wanted = common::AsciiUpper(sha1);
  const std::time_t now = std::time(nullptr);
  for (const auto& s : *shares) {
    if (common::AsciiUpper(s->SHA1) != wanted) continue;
    // An expired entry is passed over without ending the search, as the same certificate may be
    // listed again with a later end. An end equal to now counts as past.
    if (auto end = ReadUtc(s->ShareEnd); end && *end <= now) continue;
    sha1 = s->SHA1;
    return Check::Shared;
  }
  return Check::NotShared;
}

std::string DecisionKey(const SignPackage& p, const std::string& cert) {
  // Upper case keeps one decision per pair: "ab12" and "cd34" give "AB12:CD34" however the request
  // spells them.
  return common::AsciiUpper(p.OperatorSha1) + ":" + common::AsciiUpper(cert);
}

std::optional<bool> Remembered(const std::string& key) {
  Agent& a = A();
  std::lock_guard lock(a.decisions_mu);
  auto it = a.approveStateMap.find(key);
  if (it == a.approveStateMap.end()) return std::nullopt;
  const double elapsed = std::chrono::duration<double>(Steady::now() - it->second.When).count();
  // A decision with 900 seconds still holds at 900 exactly; later it is erased here, on lookup, as
  // no timer clears it.
  if (it->second.Validity >= elapsed) return it->second.Agree;
  a.approveStateMap.erase(it);
  return std::nullopt;
}

// The owner's decision through the approval stream; none when the poller was stopped meanwhile.
struct Asked {
  bool agree = false;
  bool timed_out = false;
};
std::optional<Asked> Ask(const std::string& prompt, const SignPackage& p, const std::string& key,
                         const PollerTiming& t) {
  auto id = config::NewUUID();
  if (!id) {
    spdlog::error("pellion: approve id: {}", id.error().Message());
    return Asked{false, true};
  }
  auto r = std::make_shared<ApprovalRequest>(*id, prompt);
  spdlog::info("接到Pellion批准请求： {},{}", r->MsgID, r->Msg);
  Agent& a = A();
  {
    std::lock_guard lock(a.mu);
    // A raw pointer, valid because r lives until this function returns and the entry is erased
    // before that.
    a.waiting.insert(r.get());
  }
  // One deadline covers both queueing and the answer: with 300 s in all, 40 s spent getting into
  // the queue leave 260 s for the owner.
  const auto deadline = Steady::now() + t.approve;
  std::optional<ApprovalRequest::Decision> d;
  if (ApproveSignCh().Put(r, deadline, Stopped)) d = r->Wait(deadline, Stopped);
  else d = r->Wait(Steady::now(), Stopped);  // not queued in time: the request is dead
  ApproveSignCh().Remove(r.get());
  {
    std::lock_guard lock(a.mu);
    a.waiting.erase(r.get());
  }
  // No decision means a stop or a timeout. The stop is told apart so that the caller sends
  // nothing, while a timeout is answered with a reason.
  if (!d) {
    if (Stopped()) return std::nullopt;
    spdlog::error("pellion: approve");
    return Asked{false, true};
  }
  spdlog::info("发送批准： {},{}, {:.6f}", r->Msg, d->Agree, d->Validty);
  // Zero means the answer holds for this request only. A new decision for the same key replaces
  // the old one and starts its time afresh.
  if (d->Validty > 0) {
    std::lock_guard lock(a.decisions_mu);
    a.approveStateMap[key] = ApproveStatus{Shown(p.OperatorName), p.OperatorSha1, Steady::now(), d->Validty, d->Agree};
  }
  return Asked{d->Agree, false};
}

// A failure here is logged and the reply is not tried again. The call is tracked, so a stop
// cancels it too.
void SendDone(const Cycle& c, const PollerTiming& t, ::pellion::SignDoneReq& done) {
  auto header = GetSignedHeader(c.op);
  if (!header) {
    spdlog::error("pellion: GetSignedHeader failed: {}", header.error().Message());
    return;
  }
  *done.mutable_header() = std::move(*header);
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + t.call);
  TrackedCall tracked(&ctx);
  ::pellion::SignDoneResp resp;
  grpc::Status st = c.client.stub->SignDone(&ctx, done, &resp);
  if (!st.ok()) spdlog::error("pellion: SignDone failed {}", PellionStatusText(st));
}

// A package that cannot be decoded, an unsupported hash name, or a stop while the owner is being
// asked ends this without a SignDone; the other paths send exactly one.
void HandleSignStart(const Cycle& c, const ::pellion::Command& cmd) {
  const PollerTiming t = GetPollerTiming();
  auto p = DecodeSignPackage(cmd.content());
  if (!p) {
    spdlog::error("pellion: get commands unmarshal sign pkg failed {}", p.error().Message());
    return;
  }
  int algo = 0;
  // Matched exactly, in lower case: "SHA256" is refused.
  if (p->HashAlgo == "sha1") algo = kAlgoSha1Rsa;
  else if (p->HashAlgo == "sha256") algo = kAlgoSha256Rsa;
  else {
    spdlog::error("pellion: get commands unsupport hash algo: {}", Shown(p->HashAlgo));
    return;
  }
  // The hash name goes in without Shown, since only the two names accepted above get this far.
  const std::string prompt =
      message::Message("{{.OperatorName}} 请求签名！ (文件:{{.FileName}}, 算法:{{.HashAlgo}})")
          .Localize({{"OperatorName", Shown(p->OperatorName)}, {"FileName", Shown(p->FileName)}, {"HashAlgo", p->HashAlgo}});
  spdlog::info("{}", prompt);
  ::pellion::SignDoneReq done;
  done.set_event_id(cmd.event_id());

  // A copy, because SharedNow replaces it with the thumbprint as listed; that form then serves
  // both the decision key and the signing.
  std::string cert = p->CertSha1;
  // Comes before any decision is looked up, so a remembered approval does not outlast the share
  // itself.
  switch (SharedNow(c, t, cert)) {
    case Check::Unchecked:
      done.set_reason(kReasonUnchecked);
      return SendDone(c, t, done);
    case Check::NotShared:
      spdlog::error("pellion: sign request for a certificate this operator does not share: {}", Shown(p->CertSha1));
      done.set_reason(kReasonNotShared);
      return SendDone(c, t, done);
    case Check::Shared:
      break;
  }

  const std::string key = DecisionKey(*p, cert);
  bool agree = false;
  if (auto remembered = Remembered(key)) {
    agree = *remembered;
    spdlog::info("pellion: remembered decision {} for {}", agree, Shown(p->OperatorName));
  } else {
    auto asked = Ask(prompt, *p, key, t);
    if (!asked) return;  // stopped
    if (asked->timed_out) {
      done.set_reason(kReasonTimeout);
      return SendDone(c, t, done);
    }
    agree = asked->agree;
  }
  if (!agree) {
    done.set_reason(kReasonRefused);
    return SendDone(c, t, done);
  }
  auto sig = core::SignData(cert, p->Signature, algo, /*refresh=*/false);
  if (!sig) {
    spdlog::error("pellion: get commands sign data failed: {}", sig.error().Message());
    done.set_reason("Reason: " + sig.error().Message());
  } else {
    done.set_signature(std::move(*sig));
  }
  SendDone(c, t, done);
}

void Handle(Cycle c, std::vector<::pellion::Command> commands) {
  for (const auto& cmd : commands) {
    // Commands not yet begun when a stop comes are left unanswered.
    if (Stopped()) break;
    if (cmd.command() == ::pellion::SIGN_START) HandleSignStart(c, cmd);
  }
  Agent& a = A();
  std::lock_guard lock(a.mu);
  // The task's last act on the shared state. The notification wakes Run, which may be waiting for
  // a free slot, and StopGetCommand, which waits for the count to reach zero.
  --a.handlers;
  a.cv.notify_all();
}

void Run() {
  Agent& a = A();
  // The last round's error. Failure paths only store it and continue; the top of the loop logs it
  // and decides between ending and waiting.
  std::optional<common::Error> carried;
  int failures = 0;
  bool released = false;  // the guard was cleared, and a new poller may already run
  for (;;) {
    const PollerTiming t = GetPollerTiming();
    if (carried) {
      const std::string text = carried->Message();
      spdlog::error("services: get command failed {}", text);
      if (IsStopText(text)) {
        // Testing kicked and clearing running under one lock loses no start request: it either
        // sets kicked before this, or finds no run going and leaves the caller to start one.
        std::lock_guard lock(a.mu);
        if (!a.kicked) {  // ends here, unless a start request came meanwhile
          a.running = false;
          a.cv.notify_all();
          released = true;
          break;
        }
        a.kicked = false;
        failures = 0;
      } else {
        // With the default 2 s, failures in a row wait 2, 4, 8, 16 and 32 s; the sixth would reach
        // 64 s and is cut to the 60 s limit.
        auto wait = t.retry;
        for (int i = 1; i < failures && wait < t.max_retry; ++i) wait *= 2;
        if (Pause(Steady::now() + std::min(wait, t.max_retry))) failures = 0;
      }
    }
    if (Stopped()) break;
    {
      std::unique_lock lock(a.mu);
      // The slot is awaited before polling, so that commands are not fetched with no task to take
      // them. Only this loop raises the count, so the slot is still free afterwards.
      a.cv.wait(lock, [&] { return a.stop.load() || a.handlers < kMaxHandlerTasks; });
    }
    if (Stopped()) break;
    const auto info = GetToolConnectInfo();
    carried.reset();
    auto client = GetPellionClient(info.address);
    if (!client) {
      carried = client.error();
      ++failures;
      continue;
    }
    auto header = GetSignedHeader(info.operatorHash);
    if (!header) {
      carried = header.error();
      ++failures;
      continue;
    }
    ::pellion::GetCommandsReq req;
    *req.mutable_header() = std::move(*header);
    ::pellion::GetCommandsResp resp;
    // Taken before the call, so the gap counts from the poll's start: with a gap of 1 s, an empty
    // answer after 200 ms waits 800 ms more, and one after 50 s not at all.
    const auto started = Steady::now();
    grpc::Status st;
    {
      grpc::ClientContext ctx;
      ctx.set_deadline(std::chrono::system_clock::now() + t.poll);
      TrackedCall tracked(&ctx);
      st = client->stub->GetCommands(&ctx, req, &resp);
    }
    // Tested before the status, as a stop cancels the call and that must not count as a failed
    // poll.
    if (Stopped()) break;
    if (!st.ok()) {
      carried = PellionStatusError(st);
      ++failures;
      continue;
    }
    failures = 0;
    if (resp.commands().empty()) {
      Pause(started + t.empty_gap);
      continue;
    }
    {
      // Counted before the thread exists; otherwise StopGetCommand could see zero handlers while
      // one was about to start.
      std::lock_guard lock(a.mu);
      ++a.handlers;
    }
    std::vector<::pellion::Command> commands(resp.commands().begin(), resp.commands().end());
    std::thread(Handle, Cycle{info.address, info.operatorHash, std::move(*client)}, std::move(commands)).detach();
  }
  // Skipped after a release: running may by then belong to a newer poller, and clearing it would
  // let a second one start beside it.
  if (!released) {
    std::lock_guard lock(a.mu);
    a.running = false;
    a.kicked = false;
    a.cv.notify_all();
  }
  spdlog::error("services: get command exit");
}

common::Result<std::chrono::milliseconds> ReadDuration(std::string_view v) {
  int64_t n = 0;
  size_t i = 0;
  for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
    // Tested before each digit is added, so n stays below about ten billion, and even the factor
    // for minutes fits in 64 bits.
    if (n > 1'000'000'000) return common::Fail("duration too long: " + std::string(v));
    n = n * 10 + (v[i] - '0');
  }
  const std::string_view unit = v.substr(i);
  // Also refuses signs: "-1s" has no leading digit. "250ms" gives 250 and "2m" gives 120000, while
  // a bare "5" fails for want of a unit.
  if (i == 0) return common::Fail("not a duration: " + std::string(v));
  if (unit == "ms") return std::chrono::milliseconds(n);
  if (unit == "s") return std::chrono::milliseconds(n * 1000);
  if (unit == "m") return std::chrono::milliseconds(n * 60'000);
  return common::Fail("not a duration: " + std::string(v));
}

}  // namespace

PollerTiming GetPollerTiming() {
  std::lock_guard lock(A().mu);
  return A().timing;
}

void SetPollerTiming(const PollerTiming& t) {
  std::lock_guard lock(A().mu);
  A().timing = t;
}

common::Status SetPollerTimingFromText(std::string_view text) {
  // Items are written to this copy, which is stored only after the last one parses; that is why a
  // refused item changes nothing.
  PollerTiming t = GetPollerTiming();
  const std::pair<const char*, std::chrono::milliseconds*> names[] = {
      {"retry", &t.retry},     {"max_retry", &t.max_retry}, {"poll", &t.poll},   {"empty_gap", &t.empty_gap},
      {"approve", &t.approve}, {"remember", &t.remember},   {"call", &t.call},
  };
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = text.substr(0, comma);
    // A trailing comma is accepted, since the rest is then empty and the loop ends; an empty item
    // between two commas fails for its missing "=". A repeated name takes its last value.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string_view::npos) return common::Fail("poller timing: no \"=\" in " + std::string(item));
    std::chrono::milliseconds* field = nullptr;
    for (const auto& [name, f] : names)
      if (item.substr(0, eq) == name) field = f;
    if (!field) return common::Fail("poller timing: unknown name " + std::string(item.substr(0, eq)));
    auto d = ReadDuration(item.substr(eq + 1));
    if (!d) return std::unexpected(common::Error::Wrap(d.error(), "poller timing"));
    *field = *d;
  }
  SetPollerTiming(t);
  return {};
}

bool IsStopText(std::string_view errorText) {
  for (const char* s : kStopTexts)
    if (errorText == s) return true;
  return false;
}

common::Result<SignPackage> DecodeSignPackage(std::string_view json) {
  auto v = common::gojson::Parse(json);
  if (!v) return std::unexpected(v.error());
  SignPackage p;
  // JSON null gives an empty package, not an error; HandleSignStart then turns it down for its
  // empty hash name.
  if (v->is_null()) return p;
  if (!v->is_object())
    return common::Fail(std::string("json: cannot unmarshal ") + v->type_name() +
                        " into Go value of type pellion.SignPackage");
  common::gojson::Fields f(*v, "SignPackage");
  std::string sig;
  for (auto [key, out] : std::initializer_list<std::pair<const char*, std::string*>>{
           {"cert_sha1", &p.CertSha1},
           {"signature", &sig},
           {"hash_algo", &p.HashAlgo},
           {"file_name", &p.FileName},
           {"operator_name", &p.OperatorName},
           {"operator_sha1", &p.OperatorSha1}}) {
    if (auto st = f.String(key, *out); !st) return std::unexpected(st.error());
  }
  auto bytes = common::Base64Decode(sig);
  if (!bytes) return std::unexpected(common::Error::Wrap(bytes.error(), "signature"));
  p.Signature.assign(bytes->begin(), bytes->end());
  return p;
}

void RunGetCommand() {
  Agent& a = A();
  {
    std::lock_guard lock(a.mu);
    // Test and set share one lock, so of two simultaneous callers only one goes on. That one is
    // blocked here until the poller ends.
    if (a.running || a.stop) return;
    a.running = true;
    a.kicked = false;
  }
  Run();
}

void WakeGetCommand() {
  Agent& a = A();
  std::lock_guard lock(a.mu);
  // With no run going this only clears the stop; the caller still has to call RunGetCommand.
  if (!a.running) {
    a.stop = false;  // a new start request lifts an earlier stop
    return;
  }
  a.kicked = true;
  a.cv.notify_all();
}

bool GetCommandStopped() { return Stopped(); }

bool StopGetCommand(std::chrono::milliseconds wait) {
  Agent& a = A();
  std::unique_lock lock(a.mu);
  // Set before the lists are walked, so a call registered after this lock is released sees the
  // flag and cancels itself.
  a.stop = true;
  for (auto* c : a.calls) c->TryCancel();
  for (auto* r : a.waiting) r->Wake();
  a.cv.notify_all();
  ApproveSignCh().Wake();
  return a.cv.wait_for(lock, wait, [&] {
    // Woken again at each check, because a handler may have added its request after the first
    // round. The wait releases mu, which the tasks need in order to unregister.
    for (auto* r : a.waiting) r->Wake();
    return !a.running && a.handlers == 0;
  });
}

bool GetCommandRunning() {
  std::lock_guard lock(A().mu);
  return A().running;
}

void ForgetDecisions() {
  // A request still waiting for the owner is untouched, and its answer may be remembered after
  // this.
  std::lock_guard lock(A().decisions_mu);
  A().approveStateMap.clear();
}

}  // namespace dastrin::remote

/*
 * Runs a gRPC server inside the test process and gives the test a channel connected to it. The
 * sign service chooses its behaviour from a text field of the request, so a test asks for a
 * failure or an odd reply by name. Its handlers run on server threads: they count calls in an
 * atomic and hand over how a stream ended through a slot guarded by a mutex, on which the test
 * waits. Raw calls use the same channel but skip the generated stubs, so path and payload can be
 * anything.
 */
#pragma once
// A local API server on 127.0.0.1 with an ephemeral port, with test implementations that act on
// what a request says, and a raw-bytes client for the dispatch cases generated stubs cannot make.
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <grpcpp/create_channel.h>
#include <grpcpp/support/channel_arguments.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/security/credentials.h>

#include "dastrin/api/server.h"

namespace apitest {

namespace api = dastrin::api;

// A client channel that never goes through a proxy the environment may name.
inline std::shared_ptr<grpc::Channel> Channel(const std::string& address) {
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  return grpc::CreateCustomChannel(address, grpc::InsecureChannelCredentials(), args);
}

class TestSign : public api::UnimplementedDastrinSignServiceServer {
 public:
  api::Reply<drpc::GetSignModeResp> GetSignModes(api::Ctx&, const drpc::GetSignModeReq& req) override {
    // Counted before any branch, so calls that end in an error count too, and a request stopped
    // before the handler does not.
    ++calls;
    if (req.rule_id() == "expired") return std::unexpected(common::Error("规则证书已过期"));
    if (req.rule_id() == "latin1") {  // text from outside that is not UTF-8
      drpc::GetSignModeResp r;
      r.add_modes()->set_desc("caf\xe9");
      return r;
    }
    drpc::GetSignModeResp r;
    auto* m = r.add_modes();
    m->set_mode(drpc::SHA2Sign);
    // Answers with the length of rule_id in bytes, so a test can tell that a long request arrived
    // whole without having it echoed.
    m->set_desc(std::to_string(req.rule_id().size()));
    return r;
  }

  common::Status Sign(const drpc::SignReq& req, api::DastrinSignService_SignServer& s) override {
    ++calls;
    const std::string& what = req.file_name();
    if (what == "three-then-fail") {
      // The client receives "step 0" to "step 2" before the error status, so messages already sent
      // must survive a failing call.
      for (int i = 0; i < 3; ++i) {
        drpc::SignResp r;
        r.set_file_name(what);
        r.set_state_msg("step " + std::to_string(i));
        if (!s.Send(r)) return std::unexpected(common::Error("send failed"));
      }
      return std::unexpected(common::Error("签名失败: boom"));
    }
    if (what == "bad-utf8") {
      drpc::SignResp r;
      r.set_file_name("a\xff.exe");
      r.set_state_msg("\xe7\xad\xbe\xe5\x90\x8d ok \xe7\xad");  // "签名 ok" and a cut-off character
      return s.Send(r);
    }
    if (what == "mode") {
      drpc::SignResp r;
      r.set_state_msg(std::to_string(static_cast<int>(req.sign_mode())));
      return s.Send(r);
    }
    if (what == "two-relays") {
      // As a signing run relays talvex's two output pipes: two threads, one stream.
      std::atomic<bool> failed{false};
      // Each message carries its thread's letter 200 times and a running number. A test can thus
      // spot mixed-up messages and check the order within each thread, 1000 messages in all.
      auto relay = [&](int t) {
        for (int i = 0; i < 500; ++i) {
          drpc::SignResp r;
          r.set_file_name(std::string(200, static_cast<char>('a' + t)));
          r.set_state_msg("t" + std::to_string(t) + "-" + std::to_string(i));
          r.set_state_level(t == 0 ? drpc::StateSuccess : drpc::StateFailed);
          if (!s.Send(r)) failed = true;
        }
      };
      std::thread a(relay, 0), b(relay, 1);
      // Both threads must end before the return, as they use the stream and the local flag by
      // reference.
      a.join();
      b.join();
      if (failed) return std::unexpected(common::Error("relay send failed"));
      return {};
    }
    if (what == "until-closed") {
      auto start = std::chrono::steady_clock::now();
      bool send_failed = false;
      // The time limit ends the handler even if the client never closes; the report then says that
      // no send failed.
      while (std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
        drpc::SignResp r;
        r.set_state_msg("tick");
        if (!s.Send(r)) {
          send_failed = true;
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
      // A later send fails at once, without touching the call.
      drpc::SignResp r;
      bool second_fails = !s.Send(r);
      Report(send_failed && second_fails, s.IsCancelled());
      return {};
    }
    return std::unexpected(api::Unimplemented("Sign"));
  }

  common::Status ApproveSign(api::DastrinSignService_ApproveSignServer& s) override {
    for (;;) {
      auto m = s.Recv();
      if (!m) {
        // The first flag is true only if the client finished its side normally; any other receive
        // error reports false. The call itself returns success either way.
        Report(m.error().Kind() == api::kEndOfStreamKind, false);
        return {};
      }
      // Starting from a copy keeps the other fields of the message, and only the text is replaced.
      drpc::ApproveSignMsg reply = *m;
      reply.set_msg("echo " + m->msg_id());
      if (!s.Send(reply)) return std::unexpected(common::Error("send failed"));
    }
  }

  // What the last stream operation saw at its end: (first flag, second flag).
  std::pair<bool, bool> WaitReport() {
    // Taking a report clears it, so the next call waits for a new one. There is a single slot: a
    // second report overwrites an unread first. A timeout gives {false, false}, just like a report
    // with both flags false.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, std::chrono::seconds(30), [&] { return reported_; })) return {false, false};
    reported_ = false;
    return report_;
  }

  std::atomic<int> calls{0};

 private:
  void Report(bool a, bool b) {
    {
      std::lock_guard lock(mu_);
      report_ = {a, b};
      reported_ = true;
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  bool reported_ = false;
  std::pair<bool, bool> report_;
};

// Members are destroyed in reverse order, so the channel and the server go before the service
// objects the server was started with. Keep the services declared first.
struct LiveServer {
  explicit LiveServer(std::vector<api::Interceptor> interceptors = api::DefaultInterceptors(),
                      std::string listen = "127.0.0.1:0") {
    auto s = api::LocalApiServer::Start({cert, setting, share_cert, sign_rule, sign}, {listen, std::move(interceptors)});
    if (!s) throw std::runtime_error(s.error().Message());
    server = std::move(*s);
    // Port 0 lets the system choose, so the address to connect to is known only after the start.
    channel = Channel(server->address());
  }

  api::UnimplementedDastrinCertServiceServer cert;
  api::UnimplementedDastrinSettingServiceServer setting;
  api::UnimplementedDastrinShareCertServiceServer share_cert;
  api::UnimplementedDastrinSignRuleServiceServer sign_rule;
  TestSign sign;
  std::unique_ptr<api::LocalApiServer> server;
  std::shared_ptr<grpc::Channel> channel;
};

struct RawReply {
  grpc::Status status;
  // Tells an empty reply from no reply at all; both leave the string empty.
  bool got_reply = false;
  std::string reply;
};

// One request of raw bytes to any path, as a unary call.
inline RawReply RawCall(const std::shared_ptr<grpc::Channel>& ch, const std::string& path, const std::string& payload) {
  grpc::GenericStub stub(ch);
  grpc::ClientContext ctx;
  // The deadline makes sure the callback comes, so the wait below cannot block forever.
  ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
  grpc::Slice slice(payload);
  grpc::ByteBuffer req(&slice, 1), resp;
  std::promise<grpc::Status> done;
  stub.UnaryCall(&ctx, path, grpc::StubOptions(), &req, &resp, [&](grpc::Status s) { done.set_value(s); });
  RawReply out;
  // Waiting here also keeps the context and both buffers alive until the call has finished with
  // them.
  out.status = done.get_future().get();
  out.got_reply = resp.Valid();
  if (resp.Valid()) {
    std::vector<grpc::Slice> slices;
    (void)resp.Dump(&slices);
    // A reply may arrive in several slices, which are joined in order.
    for (const auto& s : slices) out.reply.append(reinterpret_cast<const char*>(s.begin()), s.size());
  }
  return out;
}

}  // namespace apitest

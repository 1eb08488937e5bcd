// Dispatch of the local API against a live server on an ephemeral port: paths, decoding, size limit,
// error mapping, every operation's route, the interceptors with the same-user guard, and binding.
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <mutex>
#include <set>
#include <sstream>

#include <google/protobuf/descriptor.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include "proto/cert.grpc.pb.h"
#include "proto/pellion.pb.h"
#include "proto/sign.grpc.pb.h"
#include "tests/dastrin/api/api_fixture.h"

namespace {

using apitest::LiveServer;
using apitest::RawCall;
namespace api = dastrin::api;

// Sets only rule_id, so the bytes are one key byte, a length and the text. The raw-call tests use
// this to send a valid request without going through the generated stub.
std::string Encoded(const std::string& rule_id) {
  drpc::GetSignModeReq r;
  r.set_rule_id(rule_id);
  return r.SerializeAsString();
}

// A GetSignModeReq whose encoding is exactly `size` bytes.
std::string EncodedOfSize(size_t size) {
  // Key 0x0A, a four-byte length varint for lengths of 2^21 and more, then the text.
  return Encoded(std::string(size - 5, 'r'));
}

// Each case sends raw bytes to a raw path and checks three things together: the status code,
// whether the operation's counter moved, and whether a reply message arrived. A wrong path must
// end in UNIMPLEMENTED and bad bytes in INTERNAL, both without entering the operation.
TEST(DispatchTest, Table) {
  LiveServer s;
  const std::string modes = "/drpc.DastrinSignService/GetSignModes";
  // Proves the size helper before the limit cases rely on it. The text is 4194304 - 5 = 4194299
  // bytes, a length between 2^21 and 2^28, so its varint takes four bytes and 1 + 4 + 4194299
  // gives exactly 4194304.
  ASSERT_EQ(EncodedOfSize(4194304).size(), 4194304u);
  struct Case {
    std::string what;
    std::string path;
    std::string payload;
    grpc::StatusCode code;
    bool reaches_operation;
  };
  // The bad payloads fail for different reasons. 0xff is a varint that promises another byte and
  // ends. 0x0a 0x05 announces five bytes of text but only two follow; its literal is split so that
  // "ab" is not read as part of the hex escape. 0xc3 opens a two-byte UTF-8 sequence that 0x28
  // cannot continue. The two size cases sit on either side of the limit, 4194304 accepted and
  // 4194305 refused.
  const std::vector<Case> cases = {
      {"unknown operation", "/drpc.DastrinSignService/NoSuchOp", "", grpc::UNIMPLEMENTED, false},
      {"service without the drpc. prefix", "/DastrinSignService/GetSignModes", "", grpc::UNIMPLEMENTED, false},
      {"unknown service", "/drpc.NoSuchService/GetSignModes", "", grpc::UNIMPLEMENTED, false},
      {"operation of another service", "/drpc.DastrinCertService/GetSignModes", "", grpc::UNIMPLEMENTED, false},
      {"undecodable payload", modes, "\xff", grpc::INTERNAL, false},
      {"truncated field", modes, "\x0a\x05" "ab", grpc::INTERNAL, false},
      {"invalid UTF-8 in a string field", modes, "\x0a\x02\xc3\x28", grpc::INTERNAL, false},
      {"message one byte over 4 MiB", modes, EncodedOfSize(4194305), grpc::RESOURCE_EXHAUSTED, false},
      {"message of exactly 4 MiB", modes, EncodedOfSize(4194304), grpc::OK, true},
      {"empty payload is the empty request", modes, "", grpc::OK, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // One server serves the whole table, so the counter keeps growing from case to case. Only the
    // difference around a single call tells whether that call reached the operation.
    int before = s.sign.calls.load();
    auto r = RawCall(s.channel, c.path, c.payload);
    EXPECT_EQ(r.status.error_code(), c.code) << r.status.error_message();
    EXPECT_EQ(s.sign.calls.load() - before, c.reaches_operation ? 1 : 0);
    EXPECT_EQ(r.got_reply, c.code == grpc::OK);
    if (c.code == grpc::OK) {
      drpc::GetSignModeResp resp;
      ASSERT_TRUE(resp.ParseFromString(r.reply));
      // The test operation answers with the length of the rule_id it received, which shows the
      // whole text survived decoding. The 4 MiB case expects 4194304 - 5 = 4194299 and the empty
      // payload 0. The constant 5 holds only for texts with a four-byte length, so an OK case with
      // a short payload would need another formula.
      EXPECT_EQ(resp.modes(0).desc(), std::to_string(c.payload.empty() ? 0 : c.payload.size() - 5));
    }
  }
}

// An error returned by an operation must reach the client as UNKNOWN with the operation's own
// text, and no reply message may precede it. The rule_id "expired" makes the test operation fail.
TEST(DispatchTest, OperationErrorIsUnknownWithItsTextAndNoReply) {
  LiveServer s;
  auto r = RawCall(s.channel, "/drpc.DastrinSignService/GetSignModes", Encoded("expired"));
  EXPECT_EQ(r.status.error_code(), grpc::UNKNOWN);
  // The text is compared byte for byte, so non-ASCII characters must survive the trip through the
  // gRPC status message.
  EXPECT_EQ(r.status.error_message(), "规则证书已过期");
  EXPECT_FALSE(r.got_reply);

  // Through the generated stub the reply stays untouched.
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  grpc::ClientContext ctx;
  drpc::GetSignModeReq req;
  req.set_rule_id("expired");
  drpc::GetSignModeResp resp;
  auto st = stub->GetSignModes(&ctx, req, &resp);
  EXPECT_EQ(st.error_code(), grpc::UNKNOWN);
  EXPECT_EQ(resp.modes_size(), 0);
}

// A stream that fails part way must still deliver what it sent before the failure, followed by the
// error as the final status. The file name selects this behaviour in the test operation.
TEST(DispatchTest, ServerStreamSendsThreeThenFails) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  grpc::ClientContext ctx;
  drpc::SignReq req;
  req.set_file_name("three-then-fail");
  auto reader = stub->Sign(&ctx, req);
  std::vector<std::string> got;
  drpc::SignResp m;
  while (reader->Read(&m)) got.push_back(m.state_msg());
  // Finish comes after Read has returned false. By then all messages are drained, and the status
  // is the one the operation ended with.
  auto st = reader->Finish();
  EXPECT_EQ(got, (std::vector<std::string>{"step 0", "step 1", "step 2"}));
  EXPECT_EQ(st.error_code(), grpc::UNKNOWN);
  EXPECT_EQ(st.error_message(), "签名失败: boom");
}

// Enum fields in proto3 are open, so a number outside the schema is kept when decoding. SignMode
// defines 0 to 4; 7 must therefore arrive as 7, neither rejected nor turned into 0. The test
// operation echoes the number it saw as text.
TEST(DispatchTest, UnknownEnumNumberReachesTheOperationUnchanged) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  for (int mode : {0, 7}) {
    // A ClientContext belongs to one call and cannot be reused, so each pass creates its own.
    grpc::ClientContext ctx;
    drpc::SignReq req;
    req.set_file_name("mode");
    req.set_sign_mode(static_cast<drpc::SignMode>(mode));
    auto reader = stub->Sign(&ctx, req);
    drpc::SignResp m;
    ASSERT_TRUE(reader->Read(&m));
    EXPECT_EQ(m.state_msg(), std::to_string(mode));
    EXPECT_TRUE(reader->Finish().ok());
  }
}

// Every operation of the five services is routed by its own path to its own operation: with the
// Unimplemented services each answers 12 naming itself, after the interceptors saw the path.
TEST(DispatchTest, EveryOperationIsRoutedByItsPath) {
  // The interceptor runs on server threads while the test body clears and reads the same
  // containers, so every access to seen and ports takes this lock.
  std::mutex mu;
  std::vector<std::string> seen;
  std::set<uint16_t> ports;
  // Records the path and the server port, then passes the call on. The lock stays held while
  // next() runs, so nothing further down the chain may take the same mutex.
  api::Interceptor record = [&](const api::CallInfo& c, const api::Next& next) {
    std::lock_guard lock(mu);
    seen.emplace_back(c.method);
    ports.insert(c.server.port);
    return next();
  };
  api::UnimplementedDastrinCertServiceServer cert;
  api::UnimplementedDastrinSettingServiceServer setting;
  api::UnimplementedDastrinShareCertServiceServer share_cert;
  api::UnimplementedDastrinSignRuleServiceServer sign_rule;
  api::UnimplementedDastrinSignServiceServer sign;
  // The guard stands before the recorder, so a path is recorded only for a call the guard has let
  // through. The services and the recorder's captured variables are declared earlier and so
  // outlive the server that refers to them.
  auto server = api::LocalApiServer::Start({cert, setting, share_cert, sign_rule, sign},
                                           {"127.0.0.1:0", {api::SameUserGuard(::geteuid(), api::LookupPeerUid), record}});
  ASSERT_TRUE(server) << server.error().Message();
  auto channel = apitest::Channel((*server)->address());
  int n = 0;
  for (const char* name : {"drpc.DastrinCertService", "drpc.DastrinSettingService", "drpc.DastrinShareCertService",
                           "drpc.DastrinSignRuleService", "drpc.DastrinSignService"}) {
    // Operation names are read from the compiled descriptors, not from a list kept here. An
    // operation added to one of these services is exercised by itself, and only the total after
    // the loop needs changing.
    const auto* svc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName(name);
    ASSERT_NE(svc, nullptr);
    for (int i = 0; i < svc->method_count(); ++i) {
      std::string op = svc->method(i)->name();
      std::string path = "/" + std::string(name) + "/" + op;
      SCOPED_TRACE(path);
      {
        // This scope releases the lock before the call is made. Holding it across the call would
        // leave the recorder waiting on the server thread while this thread waits for the answer.
        std::lock_guard lock(mu);
        seen.clear();
      }
      // A proto3 message without set fields encodes to zero bytes, so the same empty payload is a
      // valid request for every operation, whatever its type.
      auto r = RawCall(channel, path, "");
      EXPECT_EQ(r.status.error_code(), grpc::UNIMPLEMENTED);
      // The code alone would prove little, since an unknown path is answered with UNIMPLEMENTED as
      // well. The operation's name in the message shows that the path led to its own handler.
      EXPECT_EQ(r.status.error_message(), "method " + op + " not implemented");
      std::lock_guard lock(mu);
      // Comparing the whole vector also catches an interceptor that runs twice for one call, or a
      // path that reaches it altered.
      EXPECT_EQ(seen, std::vector<std::string>{path});
      ++n;
    }
  }
  // 14 certificate, 8 setting, 4 share certificate, 10 sign and 7 sign rule operations.
  EXPECT_EQ(n, 43);
  // The set collapses equal ports, so one element means every call was told the same port. A call
  // that saw 0, or any port other than the bound one, would add a second element and fail here.
  EXPECT_EQ(ports, std::set<uint16_t>{(*server)->port()});
}

// Interceptors nest: the first one wraps everything after it and gets control back when the rest
// has finished, even when a later one ends the call early.
TEST(DispatchTest, InterceptorsRunInOrderAndMayEndTheCall) {
  std::vector<std::string> order;
  api::Interceptor first = [&](const api::CallInfo&, const api::Next& next) {
    order.push_back("first");
    // next() returns only after the remaining chain is done, so "first done" must come after
    // "stop".
    auto st = next();
    order.push_back("first done");
    return st;
  };
  // Returns its own status without calling next, which ends the call here. The operation counter
  // must stay at 0, and the client receives FAILED_PRECONDITION.
  api::Interceptor stop = [&](const api::CallInfo&, const api::Next&) {
    order.push_back("stop");
    return grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, "stopped");
  };
  LiveServer s({first, stop});
  auto r = RawCall(s.channel, "/drpc.DastrinSignService/GetSignModes", Encoded("x"));
  EXPECT_EQ(r.status.error_code(), grpc::FAILED_PRECONDITION);
  EXPECT_EQ(s.sign.calls.load(), 0);
  EXPECT_EQ(order, (std::vector<std::string>{"first", "stop", "first done"}));
}

// Three servers cover the guard's outcomes: the same user passes, a different user is refused, and
// a caller whose user cannot be found is refused. The refusals must happen before the operation
// counter moves.
TEST(SameUserGuardTest, RefusesAnotherUserBeforeTheOperationRuns) {
  std::string peer_seen;
  uint16_t port_seen = 0;
  // Wraps the real lookup to record what the guard hands over, while the answer still comes from
  // the live connection.
  api::PeerUidLookup lookup = [&](std::string_view peer, const api::Endpoint& server) -> common::Result<uid_t> {
    // Copied into a string because the view is only guaranteed to be valid during the call.
    peer_seen = std::string(peer);
    port_seen = server.port;
    return api::LookupPeerUid(peer, server);
  };
  {
    LiveServer s({api::SameUserGuard(::geteuid(), lookup)});
    auto r = RawCall(s.channel, "/drpc.DastrinSignService/GetSignModes", Encoded("x"));
    EXPECT_TRUE(r.status.ok()) << r.status.error_message();
    // The guard must pass the port the server was really given, not the 0 it was asked to bind.
    // The lookup needs it to pick out the connection that belongs to this server.
    EXPECT_EQ(port_seen, s.server->port());
    EXPECT_TRUE(peer_seen.starts_with("ipv4:127.0.0.1:")) << peer_seen;
  }
  {
    // The same live lookup, but the server runs as somebody else.
    LiveServer s({api::SameUserGuard(::geteuid() + 1, api::LookupPeerUid)});
    // One unary, one server-streaming and one bidirectional operation, so the guard is shown to
    // cover every kind of call the API has. The payload matters little, because the refusal comes
    // before the operation.
    for (const std::string path : {"/drpc.DastrinSignService/GetSignModes", "/drpc.DastrinSignService/Sign",
                                   "/drpc.DastrinSignService/ApproveSign"}) {
      auto r = RawCall(s.channel, path, Encoded("x"));
      EXPECT_EQ(r.status.error_code(), grpc::PERMISSION_DENIED) << path;
      EXPECT_FALSE(r.got_reply);
    }
    EXPECT_EQ(s.sign.calls.load(), 0);
  }
  {
    // A caller that cannot be identified is refused too.
    LiveServer s({api::SameUserGuard(::geteuid(), [](std::string_view, const api::Endpoint&) -> common::Result<uid_t> {
      return common::Fail("peer socket not found");
    })});
    auto r = RawCall(s.channel, "/drpc.DastrinSignService/GetSignModes", Encoded("x"));
    // A failed lookup gives the same status as a wrong user. If the failure were taken for a
    // match, any caller the tables do not show would get in.
    EXPECT_EQ(r.status.error_code(), grpc::PERMISSION_DENIED);
    EXPECT_EQ(s.sign.calls.load(), 0);
  }
}

// The guard on IPv6 loopback reads the IPv6 table.
TEST(SameUserGuardTest, WorksOnIpv6Loopback) {
  // Probes for IPv6 by binding ::1 with port 0. The probe socket is closed before any server
  // starts, and a machine without IPv6 loopback skips the test instead of failing it.
  int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 sa{};
  sa.sin6_family = AF_INET6;
  sa.sin6_addr = in6addr_loopback;
  bool have_v6 = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  if (fd >= 0) ::close(fd);
  if (!have_v6) GTEST_SKIP() << "no IPv6 loopback on this machine";
  LiveServer s(api::DefaultInterceptors(), "[::1]:0");
  EXPECT_TRUE(s.server->address().starts_with("[::1]:"));
  auto r = RawCall(s.channel, "/drpc.DastrinSignService/GetSignModes", Encoded("x"));
  EXPECT_TRUE(r.status.ok()) << r.status.error_message();
  // The caller is still this process, but the expected uid is one higher, so the same request over
  // IPv6 must now be refused.
  LiveServer other({api::SameUserGuard(::geteuid() + 1, api::LookupPeerUid)}, "[::1]:0");
  EXPECT_EQ(RawCall(other.channel, "/drpc.DastrinSignService/GetSignModes", Encoded("x")).status.error_code(),
            grpc::PERMISSION_DENIED);
}

// Captures the default logger's output while several certificate calls run, then searches the text
// for what must appear and what must not. The statuses of the calls are ignored, since only the
// logged requests matter.
TEST(CallLogTest, RequestsAreLoggedWithoutTheirSecrets) {
  std::ostringstream out;
  // Kept so the process-wide default logger can be put back for the tests that follow.
  auto previous = spdlog::default_logger();
  // The sink holds a reference to the stream, so out has to live as long as anything can log
  // through it.
  auto logger = std::make_shared<spdlog::logger>("capture", std::make_shared<spdlog::sinks::ostream_sink_mt>(out));
  // A new spdlog logger starts at info and would drop debug lines. Without this, a secret written
  // at debug level would escape the search.
  logger->set_level(spdlog::level::debug);
  spdlog::set_default_logger(logger);
  {
    // The enclosing scope takes the server down before the logger is restored and the text is
    // read.
    LiveServer s;
    auto cert = drpc::DastrinCertService::NewStub(s.channel);
    {
      grpc::ClientContext ctx;
      drpc::ImportCertReq req;
      req.set_cert_file("/tmp/visible.pfx");
      req.set_password("hunter2-secret");
      drpc::EmptyResponse resp;
      cert->ImportCert(&ctx, req, &resp);
    }
    {
      grpc::ClientContext ctx;
      drpc::InitUKeyReq req;
      req.set_ukey_name("visible-label");
      req.set_user_pin("1234-user-pin");
      req.set_admin_pin("5678-admin-pin");
      drpc::InitUKeyResp resp;
      cert->InitUKey(&ctx, req, &resp);
    }
    {
      grpc::ClientContext ctx;
      drpc::InstallEVCertReq req;
      req.set_pin("2468-ev-pin");
      auto reader = cert->InstallEVCert(&ctx, req);
      drpc::InstallEVCertResp m;
      while (reader->Read(&m)) {
      }
      reader->Finish();
    }
    {
      auto raw = RawCall(s.channel, "/drpc.DastrinCertService/VerifyUKeyInfo",
                         [] { drpc::VerifyUKeyInfoReq r; r.set_init_code("EV-CODE-777"); return r.SerializeAsString(); }());
      (void)raw;
      // Raw calls are enough here: the request is decoded and logged on the server in the same
      // way, and the replies are of no interest.
      drpc::ExportCertReq e;
      e.set_password("export-secret");
      RawCall(s.channel, "/drpc.DastrinCertService/ExportCert", e.SerializeAsString());
      drpc::InstallShareCertReq t;
      t.set_token("share-token-secret");
      RawCall(s.channel, "/drpc.DastrinCertService/InstallShareCert", t.SerializeAsString());
    }
  }
  spdlog::set_default_logger(previous);
  std::string log = out.str();
  // These keep the next loop from passing on an empty log. The password entry also shows that a
  // set secret is replaced by asterisks and not left out, so a reader can tell that one was sent.
  for (const char* visible : {"/drpc.DastrinCertService/ImportCert", "/tmp/visible.pfx", "visible-label",
                              "/drpc.DastrinCertService/InstallEVCert", "password: \"***\""})
    EXPECT_NE(log.find(visible), std::string::npos) << visible << "\n" << log;
  // Each value is distinct, so a hit tells at once which request field leaked: passwords, PINs, an
  // init code and a token.
  for (const char* secret : {"hunter2-secret", "1234-user-pin", "5678-admin-pin", "2468-ev-pin", "EV-CODE-777",
                             "export-secret", "share-token-secret"})
    EXPECT_EQ(log.find(secret), std::string::npos) << secret << "\n" << log;
}

// The signature sits inside the header submessage, so the redaction has to descend into nested
// messages and blank only the secret there. AB12, in the same header, must stay readable.
TEST(CallLogTest, RedactedTextBlanksNestedSecrets) {
  pellion::SignStartReq m;
  m.mutable_header()->set_operator_sha1("AB12");
  m.mutable_header()->set_signature("sig-bytes");
  m.mutable_sign_info()->set_cert_sha1("CD34");
  std::string text = api::RedactedText(m);
  EXPECT_NE(text.find("AB12"), std::string::npos);
  EXPECT_NE(text.find("CD34"), std::string::npos);
  EXPECT_EQ(text.find("sig-bytes"), std::string::npos);
  EXPECT_EQ(m.header().signature(), "sig-bytes");  // the request itself is untouched
  // Empty secrets stay absent rather than appearing as "***".
  drpc::ImportCertReq empty;
  empty.set_cert_file("a");
  // Exact equality also fixes the format: one line with no trailing blank, and no entry at all for
  // the unset password.
  EXPECT_EQ(api::RedactedText(empty), "cert_file: \"a\"");
}

// A failed start must report the bind error as text and leave the server that already holds the
// port working.
TEST(ListenTest, SecondServerOnTheSamePortFailsAndTheFirstKeepsServing) {
  LiveServer first;
  // address() carries the real port chosen for ":0", so the second server asks for exactly the
  // port in use.
  std::string addr = first.server->address();
  auto second = api::LocalApiServer::Start({first.cert, first.setting, first.share_cert, first.sign_rule, first.sign},
                                           {addr, {}});
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "listen tcp " + addr + ": bind: Address already in use");
  EXPECT_TRUE(RawCall(first.channel, "/drpc.DastrinSignService/GetSignModes", Encoded("x")).status.ok());
}

TEST(ListenTest, RefusesAddressesOutsideLoopback) {
  apitest::TestSign sign;
  api::UnimplementedDastrinCertServiceServer cert;
  api::UnimplementedDastrinSettingServiceServer setting;
  api::UnimplementedDastrinShareCertServiceServer share;
  api::UnimplementedDastrinSignRuleServiceServer rule;
  // Covers both wildcard addresses and a host name. The name is refused even though it usually
  // resolves to loopback, because only numeric addresses are accepted.
  for (const char* addr : {"0.0.0.0:0", "[::]:0", "localhost:0"}) {
    auto s = api::LocalApiServer::Start({cert, setting, share, rule, sign}, {addr, {}});
    ASSERT_FALSE(s) << addr;
    // The wording separates a refused address from a failed bind, whose message starts with
    // "listen tcp".
    EXPECT_NE(s.error().Message().find("listen address"), std::string::npos) << s.error().Message();
  }
}

}  // namespace

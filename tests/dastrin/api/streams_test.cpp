// The stream objects: locked writes from several threads on a live call, sends after the client went
// away, the two-way stream's end and break, shutdown with a stream open, and the recording fakes.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "dastrin/api/fake_streams.h"
#include "dastrin/api/utf8.h"
#include "proto/pellion.pb.h"
#include "proto/sign.grpc.pb.h"
#include "tests/dastrin/api/api_fixture.h"

namespace {

using apitest::LiveServer;
namespace api = dastrin::api;

// Exercises the server's streams from both ends, then the helpers behind them. The live tests
// drive a generated client stub against a LiveServer; the file name or rule id in a request
// selects what the operation does, and what it observed comes back through WaitReport. The UTF-8
// tests go from single strings to whole messages and then to replies read by a real client. The
// fake streams are tested without a server, and the last test covers the conversion between errors
// and gRPC statuses.
TEST(StreamTest, TwoRelayThreadsOnOneSignStreamDeliverEveryMessageIntact) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  grpc::ClientContext ctx;
  drpc::SignReq req;
  req.set_file_name("two-relays");
  auto reader = stub->Sign(&ctx, req);
  // operator[] yields 0 for a thread not seen before, so each thread's messages must count up from
  // 0, while the interleaving between threads stays free.
  std::map<int, int> next;  // per relay thread, the next index expected
  drpc::SignResp m;
  int total = 0;
  while (reader->Read(&m)) {
    int t = m.state_msg()[1] - '0';
    ASSERT_EQ(m.state_msg(), "t" + std::to_string(t) + "-" + std::to_string(next[t]));
    // Two hundred copies of one letter per thread: t1 must carry only 'b'. A write mixed with the
    // other thread's would break the run of letters.
    ASSERT_EQ(m.file_name(), std::string(200, static_cast<char>('a' + t)));
    ++next[t];
    ++total;
  }
  EXPECT_TRUE(reader->Finish().ok());
  // The index checks cannot notice messages missing at the end of a thread's sequence; the total
  // does.
  EXPECT_EQ(total, 1000);
}

TEST(StreamTest, SendFailsOnceTheClientCancelled) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  grpc::ClientContext ctx;
  drpc::SignReq req;
  req.set_file_name("until-closed");
  auto reader = stub->Sign(&ctx, req);
  drpc::SignResp m;
  // One received message proves that the operation is running, so the cancel hits a live stream
  // and not a call that never started.
  ASSERT_TRUE(reader->Read(&m));
  ctx.TryCancel();
  auto [send_failed, cancelled] = s.sign.WaitReport();
  EXPECT_TRUE(send_failed);
  EXPECT_TRUE(cancelled);
  // Messages that arrived before the cancel may still be readable; Finish comes after Read has
  // returned false.
  while (reader->Read(&m)) {
  }
  EXPECT_EQ(reader->Finish().error_code(), grpc::CANCELLED);
}

TEST(StreamTest, ApproveSignRecvReportsHalfCloseAsEndOfStream) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  grpc::ClientContext ctx;
  auto rw = stub->ApproveSign(&ctx);
  for (const char* id : {"m1", "m2"}) {
    drpc::ApproveSignMsg msg;
    msg.set_msg_id(id);
    msg.set_approve(true);
    ASSERT_TRUE(rw->Write(msg));
  }
  // Half-closes the call: the client can still read, but the server's Recv learns that nothing
  // more will come. Without it the read loop below would wait on an operation that is itself
  // waiting.
  ASSERT_TRUE(rw->WritesDone());
  std::vector<std::string> echoes;
  drpc::ApproveSignMsg reply;
  while (rw->Read(&reply)) echoes.push_back(reply.msg());
  EXPECT_TRUE(rw->Finish().ok());
  EXPECT_EQ(echoes, (std::vector<std::string>{"echo m1", "echo m2"}));
  EXPECT_EQ(s.sign.WaitReport().first, true);  // end of stream, not a broken call
}

TEST(StreamTest, ApproveSignRecvReportsABrokenCallAsAnError) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  grpc::ClientContext ctx;
  auto rw = stub->ApproveSign(&ctx);
  drpc::ApproveSignMsg msg;
  msg.set_msg_id("m1");
  ASSERT_TRUE(rw->Write(msg));
  // The echo shows that the first message went through Recv before the call is broken.
  ASSERT_TRUE(rw->Read(&msg));
  ctx.TryCancel();
  EXPECT_EQ(s.sign.WaitReport().first, false);
  EXPECT_EQ(rw->Finish().error_code(), grpc::CANCELLED);
}

TEST(StreamTest, ShutdownCutsOffAnOpenApprovalStream) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  grpc::ClientContext ctx;
  auto rw = stub->ApproveSign(&ctx);
  drpc::ApproveSignMsg msg;
  msg.set_msg_id("m1");
  ASSERT_TRUE(rw->Write(msg));
  ASSERT_TRUE(rw->Read(&msg));  // the operation is now waiting in Recv
  auto start = std::chrono::steady_clock::now();
  s.server->Shutdown();
  // The client neither half-closes nor cancels, so a shutdown that waited for the call to end by
  // itself would not return.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(s.sign.WaitReport().first, false);
  EXPECT_FALSE(rw->Finish().ok());
}

TEST(Utf8Test, Table) {
  struct Case {
    std::string in;
    std::string out;
  };
  // U+FFFD in UTF-8. The table expects one per rejected byte, not one per sequence: two for a
  // cut-off character with two bytes left, four for F4 90 80 80.
  const std::string r = "\xEF\xBF\xBD";
  // A literal such as "a\xff" "b" is split because a hex escape swallows every hex digit after it,
  // and b is one.
  const std::vector<Case> cases = {
      {"", ""},
      {"plain", "plain"},
      {"签名成功", "签名成功"},
      {"\xF0\x9F\x94\x8F", "\xF0\x9F\x94\x8F"},  // four bytes
      {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
      {"a\xff" "b", "a" + r + "b"},
      {"\xe7\xad", r + r},                          // cut off
      {"\xc0\xaf", r + r},                          // overlong "/"
      {"\xe0\x80\xaf", r + r + r},                 // overlong
      {"\xed\xa0\x80", r + r + r},                 // surrogate
      {"\xf4\x90\x80\x80", r + r + r + r},        // above U+10FFFF
      {"\xb5\xc7\xc2\xbc", r + r + "\xC2\xBC"},  // GBK bytes: the last pair happens to be well-formed
      {std::string("a\0b", 3), std::string("a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(api::ToValidUtf8(c.in), c.out) << c.in;
    // Text counts as valid exactly when the repair leaves it unchanged.
    EXPECT_EQ(api::IsValidUtf8(c.in), c.in == c.out) << c.in;
  }
}

TEST(Utf8Test, RepairReachesNestedAndRepeatedTextButNotBytes) {
  // Why it matters: a C++ (or Go, or Python) client refuses the whole message.
  drpc::SignResp bad;
  bad.set_state_msg("\xff");
  drpc::SignResp parsed;
  EXPECT_FALSE(parsed.ParseFromString(bad.SerializeAsString()));

  drpc::SigDetailResp m;
  m.add_list()->add_children()->set_title("x\xff");
  m.set_result("ok");
  drpc::MakeCabReq files;
  files.add_file_name("good");
  files.add_file_name("\xfe");
  EXPECT_TRUE(api::HasInvalidUtf8(m));
  EXPECT_TRUE(api::HasInvalidUtf8(files));
  // The repair works in place. "x\xff" grows from two bytes to four, as the bad byte becomes a
  // three-byte character.
  api::RepairUtf8(m);
  api::RepairUtf8(files);
  EXPECT_FALSE(api::HasInvalidUtf8(m));
  EXPECT_EQ(m.list(0).children(0).title(), "x\xEF\xBF\xBD");
  EXPECT_EQ(files.file_name(0), "good");
  EXPECT_EQ(files.file_name(1), "\xEF\xBF\xBD");
  pellion::SignDoneReq raw;
  raw.set_signature("\xff\xfe");  // bytes, not text
  EXPECT_FALSE(api::HasInvalidUtf8(raw));
}

TEST(Utf8Test, RepliesWithInvalidTextReachTheClientRepaired) {
  LiveServer s;
  auto stub = drpc::DastrinSignService::NewStub(s.channel);
  {
    // A ClientContext serves one call only, hence a scope and a new context for each of the two
    // calls.
    grpc::ClientContext ctx;
    drpc::SignReq req;
    req.set_file_name("bad-utf8");
    auto reader = stub->Sign(&ctx, req);
    drpc::SignResp m;
    // A client's parser refuses invalid text, so a successful Read already shows that the reply
    // was repaired before it was sent.
    ASSERT_TRUE(reader->Read(&m));
    EXPECT_EQ(m.file_name(), "a\xEF\xBF\xBD.exe");
    EXPECT_EQ(m.state_msg(), "签名 ok \xEF\xBF\xBD\xEF\xBF\xBD");
    EXPECT_TRUE(reader->Finish().ok());
  }
  {
    grpc::ClientContext ctx;
    drpc::GetSignModeReq req;
    req.set_rule_id("latin1");
    drpc::GetSignModeResp resp;
    auto st = stub->GetSignModes(&ctx, req, &resp);
    ASSERT_TRUE(st.ok()) << st.error_message();
    EXPECT_EQ(resp.modes(0).desc(), "caf\xEF\xBF\xBD");
  }
}

TEST(FakeStreamTest, RecordsSendsAndFailsWhenTold) {
  api::RecordingStream<drpc::SignResp> stream;
  drpc::SignResp m;
  m.set_state_msg("a");
  ASSERT_TRUE(stream.Send(m));
  // The limit counts the send made before this call: one is recorded already, the next succeeds,
  // and the third fails without being recorded.
  stream.FailAfter(2);
  ASSERT_TRUE(stream.Send(m));
  EXPECT_FALSE(stream.Send(m));
  EXPECT_EQ(stream.Sent().size(), 2u);
  EXPECT_FALSE(stream.IsCancelled());
  stream.Cancel();
  EXPECT_TRUE(stream.IsCancelled());
}

TEST(FakeStreamTest, BidiRecvWaitsForPushesThenEnds) {
  api::RecordingBidiStream<drpc::ApproveSignMsg> stream;
  std::thread client([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    drpc::ApproveSignMsg m;
    m.set_msg_id("x");
    stream.Push(m);
    // The close follows the push at once, so the first Recv must still hand out the message even
    // if the stream has already been closed.
    stream.CloseSend();
  });
  auto first = stream.Recv();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->msg_id(), "x");
  auto end = stream.Recv();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().Kind(), api::kEndOfStreamKind);
  client.join();

  api::RecordingBidiStream<drpc::ApproveSignMsg> broken;
  // Cancel may land before Recv or while it waits; either way Recv must return an error of another
  // kind than end of stream.
  std::thread breaker([&] { broken.Cancel(); });
  auto r = broken.Recv();
  breaker.join();
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Kind(), api::kEndOfStreamKind);
  EXPECT_FALSE(broken.Send(drpc::ApproveSignMsg()));
}

TEST(StatusTest, ErrorsBecomeStatusesAndStatusesText) {
  EXPECT_EQ(api::ToStatus(common::Error("规则名称已存在")).error_code(), grpc::UNKNOWN);
  EXPECT_EQ(api::ToStatus(common::Error("规则名称已存在")).error_message(), "规则名称已存在");
  auto wrapped = common::Error::Wrap(common::Error("cause"), "context");
  EXPECT_EQ(api::ToStatus(wrapped).error_message(), "context: cause");
  EXPECT_EQ(api::ToStatus(api::Unimplemented("Sign")).error_code(), grpc::UNIMPLEMENTED);
  EXPECT_EQ(api::ToStatus(api::RpcError(grpc::PERMISSION_DENIED, "no")).error_code(), grpc::PERMISSION_DENIED);
  // A plain error whose code is a system code never passes as a status code.
  EXPECT_EQ(api::ToStatus(common::Error("x", 5)).error_code(), grpc::UNKNOWN);

  struct Case {
    grpc::Status status;
    std::string text;
  };
  // An empty description still leaves "desc = " with its trailing space, while OK gives no text at
  // all.
  const std::vector<Case> cases = {
      {grpc::Status(grpc::UNKNOWN, "invalid operator"), "rpc error: code = Unknown desc = invalid operator"},
      {grpc::Status(grpc::UNKNOWN, "操作员证书已过期"), "rpc error: code = Unknown desc = 操作员证书已过期"},
      {grpc::Status(grpc::CANCELLED, "context canceled"), "rpc error: code = Canceled desc = context canceled"},
      {grpc::Status(grpc::DEADLINE_EXCEEDED, "d"), "rpc error: code = DeadlineExceeded desc = d"},
      {grpc::Status(grpc::UNAVAILABLE, ""), "rpc error: code = Unavailable desc = "},
      {grpc::Status::OK, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(api::StatusText(c.status), c.text);

  // Numbers without a name, as a peer may send them; an error carrying one (or OK) ends as Unknown.
  struct Number {
    int code;
    const char* name;
  };
  for (const auto& n : {Number{42, "Code(42)"}, Number{17, "Code(17)"}, Number{-1, "Code(-1)"},
                        Number{16, "Unauthenticated"}, Number{0, "OK"}}) {
    EXPECT_EQ(api::CodeName(n.code), n.name) << n.code;
    auto carried = common::Error("x", n.code);
    // The kind is what lets the code through as a status code; the plain error with code 5 above
    // lacks it and becomes UNKNOWN.
    carried.WithKind(api::kRpcStatusKind);
    // 16 is the last named code and is kept; 17, 42 and -1 fall back to UNKNOWN. So does 0, since
    // an error must not turn into OK.
    auto want = n.code >= 1 && n.code <= 16 ? static_cast<grpc::StatusCode>(n.code) : grpc::UNKNOWN;
    EXPECT_EQ(api::ToStatus(carried).error_code(), want) << n.code;
  }
}

}  // namespace

// One Sign call on dastrin's local API from a small native client, so a benchmark of the signing routes does
// not also measure a client's start-up:
//   dastrin-sign-bench ADDRESS FILE RULE_ID MODE
// Prints the messages; exit status 0 when the last one is a success.
#include <cstdio>
#include <string>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "proto/sign.grpc.pb.h"

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fputs("usage: dastrin-sign-bench ADDRESS FILE RULE_ID MODE\n", stderr);
    return 2;
  }
  grpc::ChannelArguments args;
  args.SetInt(GRPC_ARG_ENABLE_HTTP_PROXY, 0);
  auto stub = drpc::DastrinSignService::NewStub(
      grpc::CreateCustomChannel(argv[1], grpc::InsecureChannelCredentials(), args));
  drpc::SignReq req;
  req.set_file_name(argv[2]);
  req.set_rule_id(argv[3]);
  drpc::SignMode mode;
  if (!drpc::SignMode_Parse(argv[4], &mode)) {
    std::fprintf(stderr, "unknown mode %s\n", argv[4]);
    return 2;
  }
  req.set_sign_mode(mode);
  grpc::ClientContext ctx;
  auto reader = stub->Sign(&ctx, req);
  drpc::SignResp r;
  drpc::StateLevel last = drpc::StateFailed;
  while (reader->Read(&r)) {
    std::printf("%d %s\n", r.state_level(), r.state_msg().c_str());
    last = r.state_level();
  }
  auto status = reader->Finish();
  if (!status.ok()) {
    std::fprintf(stderr, "status %d: %s\n", status.error_code(), status.error_message().c_str());
    return 1;
  }
  return last == drpc::StateSuccess ? 0 : 1;
}

// pellion-stub: a stand-in for the pellion virtual-signing server (gRPC, plaintext, the ten calls of
// proto/pellion.proto), for the tests and the demo. See docs/pellion-stub.md for its state folder, its
// fault switch and how tests drive it.
//
//   pellion-stub --listen 127.0.0.1:PORT --state DIR [--hold-ms N]
//
// --hold-ms: the longest time a GetCommands poll is held open when there is nothing to hand out (1000).
#include <grpcpp/grpcpp.h>

#include <iostream>

#include "common/last_catch.h"
#include "tools/pellion-stub/service.h"

int main(int argc, char** argv) try {
  auto args = stubkit::ParseArgs(argc, argv, "pellion-stub");
  pellion_stub::Stub stub;
  stub.dir = args.state;
  for (size_t i = 0; i < args.extra.size(); ++i) {
    const std::string& a = args.extra[i];
    std::string value;
    if (a == "--hold-ms" && i + 1 < args.extra.size()) value = args.extra[++i];
    else if (a.starts_with("--hold-ms=")) value = a.substr(10);
    else {
      std::cerr << "pellion-stub: unknown argument " << a << "\n";
      return 2;
    }
    if (value.empty() || value.size() > 7 || value.find_first_not_of("0123456789") != std::string::npos) {
      std::cerr << "pellion-stub: --hold-ms takes milliseconds\n";
      return 2;
    }
    stub.hold = std::chrono::milliseconds(std::stol(value));
  }
  pellion_stub::Load(stub);
  pellion_stub::Service service(stub);

  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort(args.host + ":" + std::to_string(args.port), grpc::InsecureServerCredentials(), &port);
  // A second stub on the same port must fail, not share it.
  builder.AddChannelArgument(GRPC_ARG_ALLOW_REUSEPORT, 0);
  // Catalogs travel whole; clients send up to 10 MiB.
  builder.SetMaxReceiveMessageSize(16 << 20);
  builder.SetMaxSendMessageSize(16 << 20);
  builder.RegisterService(&service);
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  if (!server || port <= 0) {
    std::cerr << "cannot listen on " << args.host << ":" << args.port << "\n";
    return 1;
  }
  std::cout << "listening on " << args.host << ":" << port << std::endl;
  server->Wait();
  return 0;
} catch (...) {
  return common::LastCatch("pellion-stub");
}

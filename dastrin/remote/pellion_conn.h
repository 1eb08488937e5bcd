#pragma once
// The connection to the pellion virtual-signing server: one gRPC channel per process, shared by every caller,
// and the text form of the server's status. talvex links this alone for its signing request; dastrin's
// header and certificate operations (pellion.h) are built on it.
//
// Addresses:
//   "host:port"          plaintext gRPC, as the server's protocol defines it (unauthenticated: see the README)
//   "https://host:port"  TLS, the server's certificate verified against the system's roots, or against the
//                        PEM file given to SetPellionTrustAnchors
//   "http://host:port"   plaintext, written out
//
// Typical use:
//   auto client = GetPellionClient(address);
//   if (!client) return std::unexpected(client.error());
//   grpc::ClientContext ctx;
//   ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
//   grpc::Status st = client->stub->GetCerts(&ctx, req, &resp);
//   if (!st.ok()) return std::unexpected(PellionStatusError(st));
#include <grpcpp/grpcpp.h>

#include <memory>
#include <string>

#include "common/error.h"
#include "proto/pellion.grpc.pb.h"

namespace dastrin::remote {

// Largest message sent or received on the connection.
inline constexpr int kPellionMaxMessage = 10 * 1024 * 1024;

// A client over the shared connection. The connection stays usable for as long as a client holds it, also
// after the cache has replaced it, so calls running on a replaced connection finish.
struct PellionClient {
  std::shared_ptr<grpc::Channel> conn;
  std::unique_ptr<::pellion::Pellion::Stub> stub;
};

// A client over the cached connection when that one is aimed at exactly `address` and is ready; otherwise a
// new connection is dialled (without waiting for it to come up) and cached. A dial error leaves the cache as
// it was. Safe to call from any task.
common::Result<PellionClient> GetPellionClient(const std::string& address);

// PEM file of the roots trusted for "https://" addresses instead of the system's; empty: the system's. The
// cached connection is dropped, so the next call dials with these roots.
void SetPellionTrustAnchors(std::string pem_file);

// Name of a status code as the server's side spells it: "Unknown", "DeadlineExceeded", "Code(17)".
std::string PellionCodeName(grpc::StatusCode code);

// "rpc error: code = <name> desc = <message>". The server's message is shown through the shared guard
// (capped, control characters replaced), so the text is safe to log and relay; an ordinary message such as
// "invalid operator" comes through byte for byte.
std::string PellionStatusText(const grpc::Status& status);

// The failed status as an error: PellionStatusText, with the status code as the error's code.
common::Error PellionStatusError(const grpc::Status& status);

}  // namespace dastrin::remote

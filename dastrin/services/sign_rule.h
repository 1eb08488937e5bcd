#pragma once
// The sign-rule service of the local API: the rules of the configuration file, the built-in timestamp
// servers, the default file filter, and the timestamp speed test.
#include <chrono>
#include <string>

#include "dastrin/api/services.h"
#include "dastrin/foundation/config.h"

namespace dastrin::services {

// A rule as the local API carries it, and back. Flags are "1"/"0"; `from` is stored as its CertSource name
// (a number without a name as its digits) and a stored word that names no source reads as All.
drpc::SignRule ToDrpcRule(const config::Rule& r);
config::Rule FromDrpcRule(const drpc::SignRule& m);

// The legacy probe's body: base64 of the request, a line break after every 64 characters and at the end.
std::string AuthenticodeProbeText();

class SignRule : public api::UnimplementedDastrinSignRuleServiceServer {
 public:
  // How long one probe of the speed test may take; it has its own deadline, the other users of the HTTP
  // client keep theirs.
  static constexpr std::chrono::seconds kProbeDeadline{5};

  api::Reply<drpc::GetSignRuleResp> GetSignRuleList(api::Ctx& ctx, const drpc::Paging& req) override;
  api::Reply<drpc::EmptyResponse> AddSignRule(api::Ctx& ctx, const drpc::SignRule& req) override;
  api::Reply<drpc::EmptyResponse> UpdateSignRule(api::Ctx& ctx, const drpc::SignRule& req) override;
  api::Reply<drpc::EmptyResponse> DeleteSignRule(api::Ctx& ctx, const drpc::DeleteSignRuleReq& req) override;
  api::Reply<drpc::GetTimestampServerNamesResp> GetTimestampServerNames(api::Ctx& ctx,
                                                                         const drpc::EmptyRequest& req) override;
  api::Reply<drpc::GetDefultFileExtResp> GetDefultFileExt(api::Ctx& ctx, const drpc::EmptyRequest& req) override;
  api::Reply<drpc::TimestampSpeedTestResp> TimestampSpeedTest(api::Ctx& ctx,
                                                              const drpc::TimestampSpeedTestReq& req) override;
};

}  // namespace dastrin::services

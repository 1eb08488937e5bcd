#pragma once
// The settings service of the local API: operators, server entries, audit log, language, feedback.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "common/error.h"
#include "dastrin/api/services.h"
#include "dastrin/services/paths.h"
#include "dastrin/services/registry.h"

namespace dastrin::services {

// A mirelle operator-install URL taken apart: the platform address and the installation token.
struct MirelleInstall {
  std::string server;  // "host:port" for http, "https://host:port" for https: TLS is never dropped
  std::string token;
};
// "http(s)://host[:port]/a/b/TOKEN": exactly three path segments, the last one the token. A host without a
// port gets its scheme's default one. Errors never hold the URL (it holds the token).
common::Result<MirelleInstall> ParseMirelleInstallURL(std::string_view url);

struct SettingOptions {
  // Host (and port) of the feedback endpoint "https://HOST/feedback"; empty: feedback is refused.
  std::string feedback_host;
};

class Setting : public api::UnimplementedDastrinSettingServiceServer {
 public:
  Setting(std::shared_ptr<Registry> registry, Paths paths, SettingOptions opts = {})
      : registry_(std::move(registry)), paths_(std::move(paths)), opts_(std::move(opts)) {}

  api::Reply<drpc::EmptyResponse> InstallOperator(api::Ctx& ctx, const drpc::InstallOperatorReq& req) override;
  api::Reply<drpc::GetSignServerResp> GetMirelleServer(api::Ctx& ctx, const drpc::EmptyRequest& req) override;
  api::Reply<drpc::GetSignServerResp> GetPellionServer(api::Ctx& ctx, const drpc::EmptyRequest& req) override;
  api::Reply<drpc::EmptyResponse> SetMirelleServer(api::Ctx& ctx, const drpc::SetMirelleServerReq& req) override;
  api::Reply<drpc::GetAuditLogResp> GetAuditLogs(api::Ctx& ctx, const drpc::GetAuditLogReq& req) override;
  api::Reply<drpc::Language> GetLanguage(api::Ctx& ctx, const drpc::EmptyRequest& req) override;
  api::Reply<drpc::EmptyResponse> SetLanguage(api::Ctx& ctx, const drpc::Language& req) override;
  api::Reply<drpc::EmptyResponse> Feedback(api::Ctx& ctx, const drpc::FeedbackInfos& req) override;

 protected:
  std::shared_ptr<Registry> registry_;
  Paths paths_;
  SettingOptions opts_;
};

}  // namespace dastrin::services

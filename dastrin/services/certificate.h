#pragma once
// The certificate service of the local API. It holds the registry, which the settings and signing
// services share. Operations not built yet answer Unimplemented (from the base class); each group of
// operations overrides its own and lives in a file of its own.
#include <memory>

#include "dastrin/api/services.h"
#include "dastrin/services/registry.h"

namespace dastrin::services {

class Certificate : public api::UnimplementedDastrinCertServiceServer {
 public:
  explicit Certificate(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  Registry& registry() const { return *registry_; }

  // USB keys and EV enrolment (certificate_ukey.cpp).
  api::Reply<drpc::InitUKeyResp> InitUKey(api::Ctx& ctx, const drpc::InitUKeyReq& req) override;
  api::Reply<drpc::EmptyResponse> FinalizeP11Ctx(api::Ctx& ctx, const drpc::EmptyRequest& req) override;
  api::Reply<drpc::CheckUKeyStatusResp> CheckUKeyStatus(api::Ctx& ctx, const drpc::CheckUKeyStatusReq& req) override;
  api::Reply<drpc::VerifyUKeyInfoResp> VerifyUKeyInfo(api::Ctx& ctx, const drpc::VerifyUKeyInfoReq& req) override;
  common::Status InstallEVCert(const drpc::InstallEVCertReq& req,
                               api::DastrinCertService_InstallEVCertServer& stream) override;

 private:
  std::shared_ptr<Registry> registry_;
};

}  // namespace dastrin::services

#pragma once
// The certificate service of the local API. It holds the registry, which the settings and signing
// services share. Operations not built yet answer Unimplemented (from the base class); each group of
// operations overrides its own and lives in a file of its own.
#include <memory>
#include <vector>

#include "dastrin/api/services.h"
#include "dastrin/services/registry.h"

namespace dastrin::services {

class Certificate : public api::UnimplementedDastrinCertServiceServer {
 public:
  explicit Certificate(std::shared_ptr<Registry> registry) : registry_(std::move(registry)) {}
  Registry& registry() const { return *registry_; }

  // Listing, dialogs, deletion, test certificates, import and export (certificate.cpp).
  api::Reply<drpc::GetCertListResp> GetCertList(api::Ctx& ctx, const drpc::GetCertListReq& req) override;
  common::Status GetCertListASYNC(const drpc::GetCertListReq& req,
                                  api::DastrinCertService_GetCertListASYNCServer& stream) override;
  api::Reply<drpc::Certificate> GetCertDetail(api::Ctx& ctx, const drpc::GetCertDetailReq& req) override;
  api::Reply<drpc::EmptyResponse> DeleteCert(api::Ctx& ctx, const drpc::GetCertDetailReq& req) override;
  api::Reply<drpc::EmptyResponse> InstallTestCert(api::Ctx& ctx, const drpc::EmptyRequest& req) override;
  api::Reply<drpc::EmptyResponse> ImportCert(api::Ctx& ctx, const drpc::ImportCertReq& req) override;
  api::Reply<drpc::EmptyResponse> ExportCert(api::Ctx& ctx, const drpc::ExportCertReq& req) override;
  // Sharing through pellion and redeeming a share token (certificate.cpp).
  api::Reply<drpc::ShareCertResp> ShareCert(api::Ctx& ctx, const drpc::ShareCertReq& req) override;
  api::Reply<drpc::EmptyResponse> InstallShareCert(api::Ctx& ctx, const drpc::InstallShareCertReq& req) override;
  // USB keys and EV enrolment (certificate_ukey.cpp).
  api::Reply<drpc::InitUKeyResp> InitUKey(api::Ctx& ctx, const drpc::InitUKeyReq& req) override;
  api::Reply<drpc::EmptyResponse> FinalizeP11Ctx(api::Ctx& ctx, const drpc::EmptyRequest& req) override;
  api::Reply<drpc::CheckUKeyStatusResp> CheckUKeyStatus(api::Ctx& ctx, const drpc::CheckUKeyStatusReq& req) override;
  api::Reply<drpc::VerifyUKeyInfoResp> VerifyUKeyInfo(api::Ctx& ctx, const drpc::VerifyUKeyInfoReq& req) override;
  common::Status InstallEVCert(const drpc::InstallEVCertReq& req,
                               api::DastrinCertService_InstallEVCertServer& stream) override;

 private:
  // The source's list as the registry holds it; empty when it has none.
  std::vector<CertRef> Listed(api::CertSource source) const;

  std::shared_ptr<Registry> registry_;
};

}  // namespace dastrin::services

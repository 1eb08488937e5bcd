#pragma once
// The shared-certificate service of the local API: the shares this operator made through pellion (one entry
// per share), a shared certificate's dialog, whether a certificate is shared with an operator, and revoking a
// share. The last list fetched is kept; the other operations answer from it.
#include <map>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dastrin/api/services.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"

namespace dastrin::services {

class ShareCert : public api::UnimplementedDastrinShareCertServiceServer {
 public:
  api::Reply<drpc::GetShareCertResp> GetShareCertList(api::Ctx& ctx, const drpc::Paging& req) override;
  api::Reply<drpc::EmptyResponse> DeleteShareCert(api::Ctx& ctx, const drpc::DeleteShareCertReq& req) override;
  api::Reply<drpc::ShowShareCertResp> ShowShareCert(api::Ctx& ctx, const drpc::ShowShareCertReq& req) override;
  api::Reply<drpc::IsCertSharedResp> IsCertShared(api::Ctx& ctx, const drpc::IsCertSharedReq& req) override;

 private:
  certutil::CertRef Find(const std::string& key) const;

  // The cache: the list, and an index of every share under its thumbprint (the last share of a certificate
  // in list order wins) and under its thumbprint followed by its operation key. Replaced whole.
  mutable std::shared_mutex mu_;
  std::vector<certutil::CertRef> shareCerts_;
  std::map<std::string, certutil::CertRef> certs_;
};

}  // namespace dastrin::services

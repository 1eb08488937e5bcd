#pragma once
// The signing service of the local API: signing one file by rule and mode (locally, or through talvex for
// mirelle, pellion and shared certificates, or a timestamp only), the modes a rule allows, verification,
// signature trees, removal of signatures and timestamps, cabinets and catalogs; and the approval of other
// operators' requests to sign with a certificate this operator shares.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "dastrin/api/services.h"
#include "dastrin/foundation/config.h"
#include "dastrin/services/approve.h"
#include "dastrin/services/paths.h"
#include "dastrin/services/registry.h"

namespace dastrin::services {

// One lock per file (by its canonical path): runs that rewrite the same file take turns.
class FileLocks {
 public:
  class Hold {
   public:
    Hold(std::shared_ptr<std::mutex> m) : m_(std::move(m)), lock_(*m_) {}

   private:
    std::shared_ptr<std::mutex> m_;
    std::unique_lock<std::mutex> lock_;
  };
  Hold Lock(const std::string& path);

 private:
  std::mutex mu_;
  std::map<std::string, std::weak_ptr<std::mutex>> locks_;
};

class SignService : public api::UnimplementedDastrinSignServiceServer {
 public:
  SignService(std::shared_ptr<Registry> registry, Paths paths)
      : registry_(std::move(registry)), paths_(std::move(paths)) {}

  common::Status Sign(const drpc::SignReq& req, api::DastrinSignService_SignServer& stream) override;
  api::Reply<drpc::GetSignModeResp> GetSignModes(api::Ctx& ctx, const drpc::GetSignModeReq& req) override;
  api::Reply<drpc::SignVerifyResp> VerifySign(api::Ctx& ctx, const drpc::FileNameMsg& req) override;
  api::Reply<drpc::GetFileDetailResp> GetFileDetail(api::Ctx& ctx, const drpc::FileNameMsg& req) override;
  api::Reply<drpc::RemoveResp> RemoveSignture(api::Ctx& ctx, const drpc::FileNameMsg& req) override;
  api::Reply<drpc::RemoveResp> RemoveTimestamp(api::Ctx& ctx, const drpc::FileNameMsg& req) override;
  api::Reply<drpc::SigDetailResp> SigDetail(api::Ctx& ctx, const drpc::FileNameMsg& req) override;
  api::Reply<drpc::MakeCabResp> MakeCab(api::Ctx& ctx, const drpc::MakeCabReq& req) override;
  api::Reply<drpc::MakeCabResp> MakeCat(api::Ctx& ctx, const drpc::MakeCabReq& req) override;
  // The approval relay (approve.h).
  common::Status ApproveSign(api::DastrinSignService_ApproveSignServer& stream) override {
    return RelayApprovals(stream);
  }

 private:
  class Run;  // one Sign call
  // Runs talvex of the bin folder on a copy of the file `file` leads to (see p7sign::RunOnCopy), under the
  // file's lock: "无法读取签名核心组件" without the program, "文件读取错误" when the name leads to no regular
  // file, "创建临时存储区出错" without a temporary folder.
  common::Status ModifyWithTalvex(const std::string& file,
                                  const std::function<common::Status(const std::string& program, const std::string& in,
                                                                     const std::string& out)>& run);
  api::Reply<drpc::RemoveResp> Remove(const drpc::FileNameMsg& req, bool timestamps);

  std::shared_ptr<Registry> registry_;
  Paths paths_;
  FileLocks locks_;
};

// The text shown to the user for an error: its own when the signing engine made it (a user-facing error),
// else `fallback` localized (an empty fallback gives the empty text), followed by " (the file changed while
// it was being signed)" when that is why (common::IsFileChanged; alone for an empty fallback).
std::string UserFacing(const common::Error& e, std::string_view fallback);

// Test switch DASTRIN_FORCE (words separated by ","): "sign-crash" makes the local signing engine fail
// abnormally inside the signing call's guard, which no input can cause.
bool Forced(std::string_view word);

}  // namespace dastrin::services

/*
 * Sets the contract between the gRPC dispatch and the service layer: one abstract class per
 * service, and beside each a class of stubs that fails every operation. The server reaches a
 * service through a reference to its abstract class, so a finished service and a stub are
 * interchangeable there. Unary results travel back as the return value, while streamed messages
 * leave through the stream object and the return value carries just the final outcome. Calls may
 * arrive on several threads at once, so an implementation has to guard whatever state its
 * operations share.
 */
#pragma once
// The five services of the local API as the service layer implements them. A unary operation gets
// the call's context and the decoded request and returns its reply or an error; a stream operation
// gets the request and its stream object. An error becomes status Unknown (2) with the error's text,
// and a reply is never sent with an error (status.h). Every method path is "/drpc.<Service>/<Op>".
//
// The Unimplemented* classes answer every operation with Unimplemented (12); a service derives from
// one while it grows, and dastrin serves them for operations that do not exist yet.
#include <grpcpp/server_context.h>

#include "common/error.h"
#include "dastrin/api/status.h"
#include "dastrin/api/streams.h"
#include "proto/cert.pb.h"
#include "proto/setting.pb.h"
#include "proto/share_cert.pb.h"
#include "proto/sign.pb.h"
#include "proto/sign_rule.pb.h"
#include "proto/utils.pb.h"

namespace dastrin::api {

// Holds either the reply message or an error, so an operation cannot hand back both. Stream
// operations return common::Status instead, since their messages go out through the stream.
template <typename T>
using Reply = common::Result<T>;
using Ctx = grpc::ServerContext;

// The operations are pure virtual, so adding one here makes UnimplementedDastrinCertServiceServer
// abstract until it gets a stub too. The same holds for the other pairs of classes below.
class DastrinCertServiceServer {
 public:
  // Lets an implementation be destroyed through a pointer to this interface.
  virtual ~DastrinCertServiceServer() = default;
  virtual Reply<drpc::GetCertListResp> GetCertList(Ctx& ctx, const drpc::GetCertListReq& req) = 0;
  // No context is passed: the operation learns of a cancelled call from stream.IsCancelled() or
  // from a failed Send. A thread that sends on the stream has to finish before this returns,
  // because the gRPC stream object refers to the call's own context and writer.
  virtual common::Status GetCertListASYNC(const drpc::GetCertListReq& req,
                                          DastrinCertService_GetCertListASYNCServer& stream) = 0;
  virtual Reply<drpc::Certificate> GetCertDetail(Ctx& ctx, const drpc::GetCertDetailReq& req) = 0;
  // Takes the same request type as GetCertDetail, so a change to GetCertDetailReq made for one
  // reaches the other.
  virtual Reply<drpc::EmptyResponse> DeleteCert(Ctx& ctx, const drpc::GetCertDetailReq& req) = 0;
  // An operation without input or output still needs a message on both sides, as a gRPC method has
  // exactly one request and one reply type; EmptyRequest and EmptyResponse fill that place.
  virtual Reply<drpc::EmptyResponse> InstallTestCert(Ctx& ctx, const drpc::EmptyRequest& req) = 0;
  virtual Reply<drpc::EmptyResponse> ImportCert(Ctx& ctx, const drpc::ImportCertReq& req) = 0;
  virtual Reply<drpc::EmptyResponse> ExportCert(Ctx& ctx, const drpc::ExportCertReq& req) = 0;
  virtual Reply<drpc::ShareCertResp> ShareCert(Ctx& ctx, const drpc::ShareCertReq& req) = 0;
  virtual Reply<drpc::EmptyResponse> InstallShareCert(Ctx& ctx, const drpc::InstallShareCertReq& req) = 0;
  virtual Reply<drpc::InitUKeyResp> InitUKey(Ctx& ctx, const drpc::InitUKeyReq& req) = 0;
  virtual Reply<drpc::EmptyResponse> FinalizeP11Ctx(Ctx& ctx, const drpc::EmptyRequest& req) = 0;
  virtual Reply<drpc::CheckUKeyStatusResp> CheckUKeyStatus(Ctx& ctx, const drpc::CheckUKeyStatusReq& req) = 0;
  virtual Reply<drpc::VerifyUKeyInfoResp> VerifyUKeyInfo(Ctx& ctx, const drpc::VerifyUKeyInfoReq& req) = 0;
  // The request is complete when the operation starts and just the replies are streamed: Send may
  // be called many times, and the returned status ends the call once.
  virtual common::Status InstallEVCert(const drpc::InstallEVCertReq& req,
                                       DastrinCertService_InstallEVCertServer& stream) = 0;
};

class DastrinSettingServiceServer {
 public:
  virtual ~DastrinSettingServiceServer() = default;
  virtual Reply<drpc::EmptyResponse> InstallOperator(Ctx& ctx, const drpc::InstallOperatorReq& req) = 0;
  // Shares GetSignServerResp with GetPellionServer, so a change to that message reaches both.
  virtual Reply<drpc::GetSignServerResp> GetMirelleServer(Ctx& ctx, const drpc::EmptyRequest& req) = 0;
  virtual Reply<drpc::GetSignServerResp> GetPellionServer(Ctx& ctx, const drpc::EmptyRequest& req) = 0;
  virtual Reply<drpc::EmptyResponse> SetMirelleServer(Ctx& ctx, const drpc::SetMirelleServerReq& req) = 0;
  virtual Reply<drpc::GetAuditLogResp> GetAuditLogs(Ctx& ctx, const drpc::GetAuditLogReq& req) = 0;
  // Language is the reply here and the request of SetLanguage, so a value read with one can be
  // passed straight to the other.
  virtual Reply<drpc::Language> GetLanguage(Ctx& ctx, const drpc::EmptyRequest& req) = 0;
  virtual Reply<drpc::EmptyResponse> SetLanguage(Ctx& ctx, const drpc::Language& req) = 0;
  virtual Reply<drpc::EmptyResponse> Feedback(Ctx& ctx, const drpc::FeedbackInfos& req) = 0;
};

class DastrinShareCertServiceServer {
 public:
  virtual ~DastrinShareCertServiceServer() = default;
  // Takes drpc::Paging, as GetSignRuleList does, so both lists have to agree on what its fields
  // mean.
  virtual Reply<drpc::GetShareCertResp> GetShareCertList(Ctx& ctx, const drpc::Paging& req) = 0;
  virtual Reply<drpc::EmptyResponse> DeleteShareCert(Ctx& ctx, const drpc::DeleteShareCertReq& req) = 0;
  virtual Reply<drpc::ShowShareCertResp> ShowShareCert(Ctx& ctx, const drpc::ShowShareCertReq& req) = 0;
  virtual Reply<drpc::IsCertSharedResp> IsCertShared(Ctx& ctx, const drpc::IsCertSharedReq& req) = 0;
};

// Mixes three call shapes: unary, server stream (Sign) and two-way stream (ApproveSign). The shape
// fixes the signature, so turning a unary operation into a stream changes its overrides and its
// stub, not just a body.
class DastrinSignServiceServer {
 public:
  virtual ~DastrinSignServiceServer() = default;
  // An error returned after some messages went out still ends the call with that error; the
  // messages already sent are not taken back.
  virtual common::Status Sign(const drpc::SignReq& req, DastrinSignService_SignServer& stream) = 0;
  virtual Reply<drpc::GetSignModeResp> GetSignModes(Ctx& ctx, const drpc::GetSignModeReq& req) = 0;
  // There is no request parameter, because in a two-way call even the first message has to be read
  // with stream.Recv(). An error of kind kEndOfStreamKind from Recv means the client has finished
  // sending, a normal end; returned unchanged, it would end the call as Unknown with the text
  // "EOF".
  virtual common::Status ApproveSign(DastrinSignService_ApproveSignServer& stream) = 0;
  virtual Reply<drpc::SignVerifyResp> VerifySign(Ctx& ctx, const drpc::FileNameMsg& req) = 0;
  virtual Reply<drpc::GetFileDetailResp> GetFileDetail(Ctx& ctx, const drpc::FileNameMsg& req) = 0;
  // The spelling is part of the method path, "/drpc.DastrinSignService/RemoveSignture", so
  // changing it would change what clients have to call.
  virtual Reply<drpc::RemoveResp> RemoveSignture(Ctx& ctx, const drpc::FileNameMsg& req) = 0;
  virtual Reply<drpc::RemoveResp> RemoveTimestamp(Ctx& ctx, const drpc::FileNameMsg& req) = 0;
  virtual Reply<drpc::SigDetailResp> SigDetail(Ctx& ctx, const drpc::FileNameMsg& req) = 0;
  // MakeCab and MakeCat share both their request and reply types, so the compiler does not notice
  // if one is called in place of the other.
  virtual Reply<drpc::MakeCabResp> MakeCab(Ctx& ctx, const drpc::MakeCabReq& req) = 0;
  virtual Reply<drpc::MakeCabResp> MakeCat(Ctx& ctx, const drpc::MakeCabReq& req) = 0;
};

class DastrinSignRuleServiceServer {
 public:
  virtual ~DastrinSignRuleServiceServer() = default;
  virtual Reply<drpc::GetSignRuleResp> GetSignRuleList(Ctx& ctx, const drpc::Paging& req) = 0;
  // AddSignRule and UpdateSignRule have the same signature; as with MakeCab and MakeCat, a mix-up
  // between them still compiles.
  virtual Reply<drpc::EmptyResponse> AddSignRule(Ctx& ctx, const drpc::SignRule& req) = 0;
  virtual Reply<drpc::EmptyResponse> UpdateSignRule(Ctx& ctx, const drpc::SignRule& req) = 0;
  virtual Reply<drpc::EmptyResponse> DeleteSignRule(Ctx& ctx, const drpc::DeleteSignRuleReq& req) = 0;
  virtual Reply<drpc::GetTimestampServerNamesResp> GetTimestampServerNames(Ctx& ctx,
                                                                           const drpc::EmptyRequest& req) = 0;
  virtual Reply<drpc::GetDefultFileExtResp> GetDefultFileExt(Ctx& ctx, const drpc::EmptyRequest& req) = 0;
  virtual Reply<drpc::TimestampSpeedTestResp> TimestampSpeedTest(Ctx& ctx,
                                                                 const drpc::TimestampSpeedTestReq& req) = 0;
};

// Writes the override of one unary operation. Resp and Req are bare message names, as the macro
// adds drpc:: itself, and #Op turns the name into text: GetCertList answers "method GetCertList
// not implemented". Stream operations have other signatures and are written out by hand. The macro
// is undefined after the last class, so it does not leak into files that include this one.
#define DASTRIN_API_UNIMPLEMENTED_UNARY(Op, Resp, Req) \
  Reply<drpc::Resp> Op(Ctx&, const drpc::Req&) override { return std::unexpected(Unimplemented(#Op)); }

// A service that derives from this can replace operations one at a time while the rest keep
// answering with code 12. Mark its replacements `override`, or a mistyped signature would silently
// leave the stub in place.
class UnimplementedDastrinCertServiceServer : public DastrinCertServiceServer {
 public:
  // The arguments are operation, reply, request. Where the two types differ, swapping them gives a
  // signature that overrides nothing, which the macro's `override` turns into a compile error.
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetCertList, GetCertListResp, GetCertListReq)
  common::Status GetCertListASYNC(const drpc::GetCertListReq&, DastrinCertService_GetCertListASYNCServer&) override {
    // The name is typed by hand here and has to match the operation. Nothing is sent on the
    // stream, so the client gets the status alone.
    return std::unexpected(Unimplemented("GetCertListASYNC"));
  }
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetCertDetail, Certificate, GetCertDetailReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(DeleteCert, EmptyResponse, GetCertDetailReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(InstallTestCert, EmptyResponse, EmptyRequest)
  DASTRIN_API_UNIMPLEMENTED_UNARY(ImportCert, EmptyResponse, ImportCertReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(ExportCert, EmptyResponse, ExportCertReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(ShareCert, ShareCertResp, ShareCertReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(InstallShareCert, EmptyResponse, InstallShareCertReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(InitUKey, InitUKeyResp, InitUKeyReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(FinalizeP11Ctx, EmptyResponse, EmptyRequest)
  DASTRIN_API_UNIMPLEMENTED_UNARY(CheckUKeyStatus, CheckUKeyStatusResp, CheckUKeyStatusReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(VerifyUKeyInfo, VerifyUKeyInfoResp, VerifyUKeyInfoReq)
  common::Status InstallEVCert(const drpc::InstallEVCertReq&, DastrinCertService_InstallEVCertServer&) override {
    return std::unexpected(Unimplemented("InstallEVCert"));
  }
};

// Consists of macro stubs alone, as DastrinSettingServiceServer has no stream operation.
class UnimplementedDastrinSettingServiceServer : public DastrinSettingServiceServer {
 public:
  DASTRIN_API_UNIMPLEMENTED_UNARY(InstallOperator, EmptyResponse, InstallOperatorReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetMirelleServer, GetSignServerResp, EmptyRequest)
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetPellionServer, GetSignServerResp, EmptyRequest)
  DASTRIN_API_UNIMPLEMENTED_UNARY(SetMirelleServer, EmptyResponse, SetMirelleServerReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetAuditLogs, GetAuditLogResp, GetAuditLogReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetLanguage, Language, EmptyRequest)
  DASTRIN_API_UNIMPLEMENTED_UNARY(SetLanguage, EmptyResponse, Language)
  DASTRIN_API_UNIMPLEMENTED_UNARY(Feedback, EmptyResponse, FeedbackInfos)
};

class UnimplementedDastrinShareCertServiceServer : public DastrinShareCertServiceServer {
 public:
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetShareCertList, GetShareCertResp, Paging)
  DASTRIN_API_UNIMPLEMENTED_UNARY(DeleteShareCert, EmptyResponse, DeleteShareCertReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(ShowShareCert, ShowShareCertResp, ShowShareCertReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(IsCertShared, IsCertSharedResp, IsCertSharedReq)
};

class UnimplementedDastrinSignServiceServer : public DastrinSignServiceServer {
 public:
  common::Status Sign(const drpc::SignReq&, DastrinSignService_SignServer&) override {
    return std::unexpected(Unimplemented("Sign"));
  }
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetSignModes, GetSignModeResp, GetSignModeReq)
  common::Status ApproveSign(DastrinSignService_ApproveSignServer&) override {
    // Returns without calling Recv, so the client's messages are not looked at.
    return std::unexpected(Unimplemented("ApproveSign"));
  }
  DASTRIN_API_UNIMPLEMENTED_UNARY(VerifySign, SignVerifyResp, FileNameMsg)
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetFileDetail, GetFileDetailResp, FileNameMsg)
  DASTRIN_API_UNIMPLEMENTED_UNARY(RemoveSignture, RemoveResp, FileNameMsg)
  DASTRIN_API_UNIMPLEMENTED_UNARY(RemoveTimestamp, RemoveResp, FileNameMsg)
  DASTRIN_API_UNIMPLEMENTED_UNARY(SigDetail, SigDetailResp, FileNameMsg)
  DASTRIN_API_UNIMPLEMENTED_UNARY(MakeCab, MakeCabResp, MakeCabReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(MakeCat, MakeCabResp, MakeCabReq)
};

// Leaves no pure virtual operation open, so an instance can be passed as Services::sign_rule
// before a real service exists.
class UnimplementedDastrinSignRuleServiceServer : public DastrinSignRuleServiceServer {
 public:
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetSignRuleList, GetSignRuleResp, Paging)
  DASTRIN_API_UNIMPLEMENTED_UNARY(AddSignRule, EmptyResponse, SignRule)
  DASTRIN_API_UNIMPLEMENTED_UNARY(UpdateSignRule, EmptyResponse, SignRule)
  DASTRIN_API_UNIMPLEMENTED_UNARY(DeleteSignRule, EmptyResponse, DeleteSignRuleReq)
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetTimestampServerNames, GetTimestampServerNamesResp, EmptyRequest)
  DASTRIN_API_UNIMPLEMENTED_UNARY(GetDefultFileExt, GetDefultFileExtResp, EmptyRequest)
  DASTRIN_API_UNIMPLEMENTED_UNARY(TimestampSpeedTest, TimestampSpeedTestResp, TimestampSpeedTestReq)
};

#undef DASTRIN_API_UNIMPLEMENTED_UNARY

}  // namespace dastrin::api

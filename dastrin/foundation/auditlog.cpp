/*
 * Turns certificate, settings, rule and signing events into rows of the audit database. Each
 * writer pairs a fixed Chinese message with named values and hands both to one of the two Store
 * overloads, which produce the final text and insert it through db::AddAuditLog. No state is kept
 * here, and the Status of the insertion goes back to the caller unchanged, so the caller decides
 * whether a failed audit entry matters.
 */
#include "dastrin/foundation/auditlog.h"

#include "dastrin/foundation/auditdb.h"

namespace dastrin::log {

using common::Status;
using common::TemplateData;
using message::Message;

namespace {

// The keys in `data` have to match the placeholder names in the message: "From" fills {{.From}}.
// Renaming one side alone breaks the link between text and value.
Status Store(Message id, const TemplateData& data) { return db::AddAuditLog(id.Localize(data)); }
Status Store(Message id) { return db::AddAuditLog(id.Tr()); }

}  // namespace

// With from "A" and cert "B" the Chinese text reads 【证书管理】删除A证书B. Values are matched by key, so a
// translation may place them in another order.
Status LoggingDeleteCert(std::string_view from, std::string_view cert) {
  return Store("【证书管理】删除{{.From}}证书{{.CommonName}}", {{"From", from}, {"CommonName", cert}});
}

Status LoggingInstallTestCert() { return Store("【证书管理】安装代码签名测试证书"); }

Status LoggingImportCertAndKeyFromFile(std::string_view certFile, std::string_view keyFile) {
  return Store("【证书管理】从{{.CertFile}}和{{.KeyFile}}导入证书", {{"CertFile", certFile}, {"KeyFile", keyFile}});
}

Status LoggingImportCertFromFile(std::string_view certFile) {
  return Store("【证书管理】从{{.CertFile}}导入证书", {{"CertFile", certFile}});
}

Status LoggingExportCertToFile(std::string_view commonName, std::string_view file) {
  return Store("【证书管理】导出证书({{.CommonName}})到{{.File}}文件", {{"CommonName", commonName}, {"File", file}});
}

Status LoggingShareCertToSb(std::string_view shareTo, std::string_view commonName) {
  return Store("【证书管理】向{{.ShareTo}}共享证书{{.CommonName}}", {{"ShareTo", shareTo}, {"CommonName", commonName}});
}

Status LoggingInstallCertFromPellion() { return Store("【证书管理】安装来自Pellion共享证书"); }

Status LoggingInstallRemoteOperator(std::string_view commonName) {
  return Store("【设置】安装远程操作员{{.CommonName}}", {{"CommonName", commonName}});
}

Status LoggingInstallOpertor(std::string_view commonName) {
  return Store("【设置】安装Pellion操作员{{.CommonName}}", {{"CommonName", commonName}});
}

Status LoggingModifyAddress(std::string_view addr) {
  return Store("【设置】修改远程服务地址为{{.Address}}", {{"Address", addr}});
}

Status LoggingAddSignRule(std::string_view name) { return Store("【签名规则】添加签名规则{{.Name}}", {{"Name", name}}); }

Status LoggingModifySignRule(std::string_view name) {
  return Store("【签名规则】修改签名规则{{.Name}}", {{"Name", name}});
}

Status LoggingDeleteSignRule(std::string_view name) {
  return Store("【签名规则】删除签名规则{{.Name}}", {{"Name", name}});
}

Status LoggingStartToSign(std::string_view fileName) {
  return Store("【签名】开始签名{{.FileName}}", {{"FileName", fileName}});
}

Status LoggingFileSignFailed(std::string_view fileName) {
  return Store("【签名】签名失败{{.FileName}}", {{"FileName", fileName}});
}

Status LoggingSignSuccessful(std::string_view fileName) {
  return Store("【签名】签名成功{{.FileName}}", {{"FileName", fileName}});
}

Status LoggingSignFailedWithErr(std::string_view fileName, std::string_view err) {
  return Store("【签名】签名失败({{.FileName}},Err: {{.Err}})", {{"FileName", fileName}, {"Err", err}});
}

Status LoggingPermitSignRequest(std::string_view msg) {
  return Store("【共享签名】允许签名请求({{.Msg}})", {{"Msg", msg}});
}

Status LoggingRefuseSignRequest(std::string_view msg) {
  return Store("【共享签名】拒绝签名请求({{.Msg}})", {{"Msg", msg}});
}

// The 15 minutes are only wording here: nothing in this function measures or enforces the period,
// so the text has to be changed together with the rule it describes.
Status LoggingSignRequestWithoutApproval(std::string_view who) {
  return Store("【共享签名】15分钟内签名请求免批准({{.Who}})", {{"Who", who}});
}

Status LoggingRequestSign(std::string_view msg) { return Store("【共享签名】请求签名({{.Msg}})", {{"Msg", msg}}); }

Status LoggingAuditlog(Message msg, const TemplateData& args) {
  return args.empty() ? Store(msg) : Store(msg, args);
}

}  // namespace dastrin::log

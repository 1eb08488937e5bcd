#pragma once
// Audit-log writers: each localizes its fixed message in the language current at that moment and
// stores the text as one row of the audit database. Entries stay in the language they were written in.
#include <string_view>

#include "common/error.h"
#include "common/gotext.h"
#include "dastrin/foundation/message.h"

namespace dastrin::log {

common::Status LoggingDeleteCert(std::string_view from, std::string_view cert);
common::Status LoggingInstallTestCert();
common::Status LoggingImportCertAndKeyFromFile(std::string_view certFile, std::string_view keyFile);
common::Status LoggingImportCertFromFile(std::string_view certFile);
common::Status LoggingExportCertToFile(std::string_view commonName, std::string_view file);
common::Status LoggingShareCertToSb(std::string_view shareTo, std::string_view commonName);
common::Status LoggingInstallCertFromPellion();
common::Status LoggingInstallRemoteOperator(std::string_view commonName);
common::Status LoggingInstallOpertor(std::string_view commonName);
common::Status LoggingModifyAddress(std::string_view addr);
common::Status LoggingAddSignRule(std::string_view name);
common::Status LoggingModifySignRule(std::string_view name);
common::Status LoggingDeleteSignRule(std::string_view name);
common::Status LoggingStartToSign(std::string_view fileName);
common::Status LoggingFileSignFailed(std::string_view fileName);
common::Status LoggingSignSuccessful(std::string_view fileName);
common::Status LoggingSignFailedWithErr(std::string_view fileName, std::string_view err);
common::Status LoggingPermitSignRequest(std::string_view msg);
common::Status LoggingRefuseSignRequest(std::string_view msg);
common::Status LoggingSignRequestWithoutApproval(std::string_view who);
common::Status LoggingRequestSign(std::string_view msg);
// Any catalogue message; with an empty `args` it is localized without template data.
common::Status LoggingAuditlog(message::Message msg, const common::TemplateData& args = {});

}  // namespace dastrin::log

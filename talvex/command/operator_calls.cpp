/*
 * Passes the commands' operator and verification requests on to authenticode and wintrust, and
 * reshapes replies into this layer's own structs, so callers need neither header.
 */
#include "talvex/command/operator_calls.h"

#include "talvex/formats/operator/authenticode.h"
#include "talvex/formats/winverify/wintrust.h"

namespace talvex::command {

common::Status InstallOperator(const std::string& server_url, const std::string& code) {
  authenticode::Auth auth;
  // Install runs on the same Auth object, and not at all if Init fails.
  if (auto r = auth.Init(server_url); !r) return r;
  return auth.Install(code);
}

common::Status TestOperator(const std::string& server_url) { return authenticode::OperatorTest(server_url); }

common::Result<OperatorCode> OperatorSign(const std::string& payload) {
  auto s = authenticode::Sign(std::string_view(payload));
  if (!s) return std::unexpected(s.error());
  return OperatorCode{std::move(s->code), std::move(s->operator_name)};
}

common::Result<std::string> PellionSign(const std::string& thumbprint, const std::string& data) {
  return authenticode::Pellion(thumbprint, data);
}

common::Result<VerifyResult> WinVerifyFile(const std::string& path) {
  auto v = wintrust::WinVerify(path);
  // This wrapper never returns an error itself; a negative verdict arrives as valid false with its
  // text as the reason.
  return VerifyResult{v.valid, std::move(v.text)};
}

}  // namespace talvex::command

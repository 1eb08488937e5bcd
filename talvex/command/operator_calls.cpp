#include "talvex/command/operator_calls.h"

namespace talvex::command {

common::Status InstallOperator(const std::string&, const std::string&) {
  return common::Fail("operator installation is not available in this build yet");
}

common::Status TestOperator(const std::string&) {
  return common::Fail("the operator test is not available in this build yet");
}

common::Result<OperatorCode> OperatorSign(const std::string&) {
  return common::Fail("no operator certificate support in this build yet");
}

common::Result<VerifyResult> WinVerifyFile(const std::string&) {
  return common::Fail("signature verification is not available in this build yet");
}

}  // namespace talvex::command

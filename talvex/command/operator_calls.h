#pragma once
// The client-foundation operations the commands call: operator installation and test, trust verification.
#include <string>

#include "common/error.h"

namespace talvex::command {

// Init with the server URL, then Install with the one-time code.
common::Status InstallOperator(const std::string& server_url, const std::string& code);
// Asks the platform whether the installed operator is accepted.
common::Status TestOperator(const std::string& server_url);

struct OperatorCode {
  std::string code;  // lower-case hex signature
  std::string name;  // the operator certificate's common name
};
// The authentication code over `payload` with the newest operator certificate.
common::Result<OperatorCode> OperatorSign(const std::string& payload);

// The pellion request header's signature over `data` with the MY certificate of that thumbprint.
common::Result<std::string> PellionSign(const std::string& thumbprint, const std::string& data);

struct VerifyResult {
  bool valid = false;
  std::string reason;
};
// The system's trust verification of the file's signature.
common::Result<VerifyResult> WinVerifyFile(const std::string& path);

}  // namespace talvex::command

#pragma once
// SignSrv: signs one file through the mirelle platform and changes existing signatures locally.
#include <cstdint>
#include <string>

#include "common/error.h"
#include "common/http/client.h"

namespace pipeline {
class BaseFile;
}

namespace talvex::command {

class SignSrv {
 public:
  bool AddCross = false;
  std::string DescURL;
  bool DualSign = false;
  std::string HashAlgo = "sha256";
  bool NoTimestamp = false;
  std::string SignDesc;
  std::string ServerURL;
  std::string TimestampSrv;
  std::string Operator;   // filled while signing
  std::string CertHash;
  std::string OperSig;    // filled while signing
  int MdfAction = 0;
  bool JarSign = false;
  bool Attach = false;
  int N = 0;
  double X = 0;
  double Y = 0;
  std::string ImageBuf;
  std::string ImagePath;  // PDF appearance picture file (--pdf_image); empty: the built-in picture
  // Apple code signing: --entitlements and --deep of the sign command.
  std::string Entitlements;
  bool Deep = false;

  // Signs `in` into `out` (which may be `in`). Prints the progress lines; on failure nothing is written.
  common::Status Sign(const std::string& in, const std::string& out);
  // Applies MdfAction (0 remove the signature, 1 remove the timestamps, 2 add a timestamp).
  common::Status Modify(const std::string& in, const std::string& out);

  // The remote signers handed to the pipeline.
  common::Result<std::string> postSignDigestRequest(pipeline::BaseFile& f);
  common::Result<std::string> postSignWithUploadRequst(pipeline::BaseFile& f);

  common::Result<bool> getAntivirusEnable(const std::string& op, const std::string& code, const std::string& payload);
  common::Result<std::string> postAntivirusUpload(pipeline::BaseFile& f, const std::string& op,
                                                  const std::string& code, const std::string& payload);

  // The HTTP client used for every request; tests may point it at a private CA.
  common::http::Client http = common::http::DefaultClient();

 private:
  common::Result<common::http::Response> doRequest(common::http::Request req);
  common::Status Authenticate(const std::string& payload);
};

// A catalog file: DER SEQUENCE whose first 128 bytes name both the trust-list and the catalog-list types.
bool isCatFile(const std::string& path);

}  // namespace talvex::command

#pragma once
// PellionSrv: signs one file through the pellion virtual-signing server, with a certificate of the operator's
// own or one shared with it (whose owner may have to approve the request first). The pipeline digests the
// file; one SignStart request carries what is to be signed (the indirect data, or a catalog whole) under a
// header the operator's key signs over exactly those bytes; the reply is checked like every server reply
// before the pipeline embeds it.
//
// Settings (environment): TALVEX_PELLION_TIMEOUT, seconds SignStart may wait (default 300);
// TALVEX_PELLION_CAFILE, PEM roots trusted for an https:// server instead of the system's.
#include <chrono>
#include <string>

#include "common/error.h"

namespace pipeline {
class BaseFile;
}

namespace talvex::command {

// 300 s, or TALVEX_PELLION_TIMEOUT when it holds a number of seconds above 0 and up to 3600.
std::chrono::milliseconds PellionSignTimeout();

class PellionSrv {
 public:
  bool AddCross = false;
  std::string DescURL;
  bool DualSign = false;
  std::string HashAlgo = "sha256";
  bool NoTimestamp = false;
  std::string SignDesc;
  std::string ServerURL;   // the server's address, dialled as given
  std::string TimestampSrv;
  std::string Operator;    // operator thumbprint, upper-case hex
  std::string CertHash;    // thumbprint(s) of the signing certificate(s), comma-separated for dual signing
  std::string CertFrom;    // "share" for a certificate shared with the operator
  bool Attach = false;
  std::chrono::milliseconds SignTimeout = PellionSignTimeout();

  // Signs `in` into `out` (which may be `in`). Prints the progress lines; on failure nothing is written.
  common::Status Sign(const std::string& in, const std::string& out);

  // The remote signers handed to the pipeline: the digest route (every type but catalogs) and the catalog
  // route (the catalog sent whole, the signed catalog returned).
  common::Result<std::string> postSignDigestRequest(pipeline::BaseFile& f);
  common::Result<std::string> postSignWithUploadRequst(pipeline::BaseFile& f);

 private:
  struct Route;
  common::Result<std::string> signStart(pipeline::BaseFile& f, const std::string& data, int type, const Route& r);
};

}  // namespace talvex::command

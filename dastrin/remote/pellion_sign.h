#pragma once
// Signing with a pellion certificate, the operator's own or one shared with it: a run of the bin folder's
// talvex with its pellion command, relaying the "pellion>" lines on the Sign stream.
#include <string>
#include <vector>

#include "common/error.h"
#include "dastrin/api/streams.h"
#include "dastrin/remote/signrun.h"
#include "proto/sign.pb.h"

namespace dastrin::pellion {

struct SignParam {
  drpc::SignMode Mode = drpc::DualSign;
  std::string Server;        // the Pellion server entry's address
  std::string OperatorHash;  // the entry's operator thumbprint
  std::string Bin;           // the talvex program
  std::string CertHash;
  std::string SHA2CertHash;
  std::string Desc;
  std::string InfoURL;
  bool Skip = false;
  std::string Timestamp;
  std::string CertFrom;      // "pellion" for the operator's own certificates, "share" for shared ones
  std::string FileName;      // put into every relayed message
  std::string FileInPath;    // absolute
  std::string FileOutPath;
};

// "pellion", operator, server, description, files, certificate source, language (the one chosen through the
// local API, "zh" when none was), then by mode the certificates (a missing one replaced by the other) and
// hash, the timestamp server or "--nots", and "--skip".
std::vector<std::string> SignArgs(const SignParam& p);
common::Status Sign(const SignParam& p, api::DastrinSignService_SignServer& stream, remote::Relayed& relayed);

}  // namespace dastrin::pellion

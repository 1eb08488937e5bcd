/*
 * Turns one signing request into the command line of the signing program and runs it through the
 * shared relay. SignArgs builds the arguments from the parameters alone, apart from the interface
 * language, and Sign passes them on with the output prefix and log labels.
 */
#include "dastrin/remote/pellion_sign.h"

#include "dastrin/foundation/message.h"

namespace dastrin::pellion {

std::vector<std::string> SignArgs(const SignParam& p) {
  std::string lang = message::Lang();
  if (lang.empty()) lang = "zh";
  std::vector<std::string> a = {"pellion",    "-u",      p.OperatorHash, "-s",    p.Server,      "--desc",
                                p.Desc,       "--desc_url", p.InfoURL,   "--in",  p.FileInPath,  "--out",
                                p.FileOutPath, "--cert_from", p.CertFrom, "-l",   lang};
  // Either single hash can stand in for the other: with CertHash empty and SHA2CertHash "BB",
  // SHA1Sign passes "BB".
  const std::string& sha1 = p.CertHash.empty() ? p.SHA2CertHash : p.CertHash;
  const std::string& sha2 = p.SHA2CertHash.empty() ? p.CertHash : p.SHA2CertHash;
  switch (p.Mode) {
    case drpc::DualSign:
      // Both hashes go in one argument, SHA-1 first: "AA" and "BB" become "AA,BB".
      a.insert(a.end(), {"--cert_hash", p.CertHash + "," + p.SHA2CertHash, "--hash", "sha2", "--dual"});
      break;
    case drpc::SHA1Sign:
      a.insert(a.end(), {"--cert_hash", sha1, "--hash", "sha1"});
      break;
    case drpc::SHA2Sign:
      a.insert(a.end(), {"--cert_hash", sha2, "--hash", "sha2"});
      break;
    case drpc::SHA2Append:
      a.insert(a.end(), {"--cert_hash", sha2, "--hash", "sha2", "--attach"});
      break;
    default:
      break;
  }
  remote::AddTimestampArgs(a, p.Timestamp);
  if (p.Skip) a.push_back("--skip");
  return a;
}

common::Status Sign(const SignParam& p, api::DastrinSignService_SignServer& stream, remote::Relayed& relayed) {
  return remote::RunAndRelay({p.Bin, SignArgs(p), "pellion>", "pellion: sign", "services: sign", p.FileName}, stream,
                             relayed);
}

}  // namespace dastrin::pellion

#pragma once
// dastrin's client of the mirelle platform: the operator's certificate list (one HTTP form request), and
// through the talvex of the bin folder: operator installation and file signing. Also the cabinet maker's
// run of the file tools.
#include <functional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dastrin/api/streams.h"
#include "dastrin/remote/signrun.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "proto/sign.pb.h"

namespace dastrin::mirelle {

// One signing run.
struct SignParam {
  drpc::SignMode Mode = drpc::DualSign;
  std::string Bin;           // the talvex program
  std::string Server;        // the Mirelle server entry's address, as the user entered it
  std::string CertHash;      // the rule's SHA-1 certificate
  std::string SHA2CertHash;  // the rule's SHA-256 certificate
  std::string Desc;
  std::string InfoURL;
  bool Skip = false;         // leave files that are already validly signed
  std::string Timestamp;     // a built-in server name, "authenticodeURL,rfc3161URL", or empty
  std::string FileName;      // put into every relayed message
  std::string FileInPath;    // absolute, so it can never read as a flag
  std::string FileOutPath;
};

// talvex's arguments for the run: "sign", the server, description, files, then by mode the certificates and
// hash, then the timestamp server (a custom pair as the rule's own text) or "--nots", then "--skip".
std::vector<std::string> SignArgs(const SignParam& p);
// Runs talvex sign, relaying its "mirelle>" lines on the stream (see remote::RunAndRelay).
common::Status Sign(const SignParam& p, api::DastrinSignService_SignServer& stream, remote::Relayed& relayed);

// The certificates the platform offers the operator, From "Mirelle". The address keeps a scheme it is
// given ("http://" is put in front of a bare host:port); the request has a deadline (DASTRIN_REMOTE_TIMEOUT
// seconds, 60 when unset) and a reply cap; on any failure no certificate is returned.
common::Result<std::vector<certutil::CertRef>> GetCerts(const std::function<bool()>& cancelled, const std::string& addr,
                                                        const std::string& operatorHash);

// The platform's certificate-list reply {err_code, err_msg, data: [{type, pem, hash}]}, decoded as strictly as
// a typed JSON decoder: member names without regard to case, null as absent, any other type an error.
struct CertListEntry {
  std::string type;
  std::string pem;
};
struct CertListReply {
  int64_t err_code = 0;
  std::string err_msg;
  std::vector<CertListEntry> data;
};
common::Result<CertListReply> DecodeCertList(std::string_view body);
// The entry's certificate, From "Mirelle" and IsSoft for the type "soft": none (and no error) when the first
// PEM block of its text is missing or not a certificate; an error when that certificate does not parse.
common::Result<certutil::CertRef> CertificateOfEntry(const CertListEntry& entry);

// Runs "talvex install --server ADDR --auth TOKEN". The one-time token never reaches the log.
common::Status InstallOperator(const std::string& program, const std::string& addr, const std::string& token);

// Packs `files` into the cabinet `out` with the cabinet maker `program`: a directive file of quoted GBK
// paths, one per line. Paths holding '"', a control character or a character GBK lacks are refused before
// anything is written.
common::Status MakeCab(const std::string& program, const std::vector<std::string>& files, const std::string& out);

}  // namespace dastrin::mirelle

#pragma once
// dastrin's pellion client: the signed request header, the certificate operations the local API's services
// need (own and shared-to-us certificates, our shares, deleting one, redeeming a share token, sharing a
// certificate of the MY store), and the server address and operator the command poller reads before every
// poll. The connection is the shared one of pellion_conn.h.
//
// Every certificate operation takes the context of the request it is made for, the server address and the
// operator's thumbprint (40 upper-case hexadecimal digits of the SHA-1 of the operator certificate, as the
// configuration stores it). It gets a client and a header, makes one call and maps the reply; nothing is
// retried. Errors come back unchanged: a server error as PellionStatusText
// ("rpc error: code = Unknown desc = invalid operator"), a signing error as the signing engine gives it.
//
// Typical use from a local API request:
//   auto certs = dastrin::remote::GetPellionCerts({.parent = server_context}, addr, op);
//   if (!certs) return std::unexpected(certs.error());
//   for (const auto& c : certs->own) ...     // From "Pellion"
//   for (const auto& c : certs->shared) ...  // From "Share"
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "dastrin/remote/pellion_conn.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"

namespace dastrin::remote {

// What a certificate operation inherits from its caller. With a parent (the local API request that caused
// the operation) the call ends when the request is cancelled or its deadline passes. Whatever the caller
// gives, a call lasts at most CertCallTimeout().
struct CallContext {
  const grpc::ServerContextBase* parent = nullptr;
  std::optional<std::chrono::system_clock::time_point> deadline;
};

// The header for requests made as `operatorHash`: version 1, the thumbprint, the time in Unix seconds, the
// interface language, and the operator key's signature over SHA-256 of the time as 8 bytes, most significant
// first. A header is reused for requests made within 3 minutes of its making (in the same language), so the
// operator key signs about once in 3 minutes however many requests are made. When signing fails the error
// is all that comes back and nothing is cached.
common::Result<::pellion::Header> GetSignedHeader(const std::string& operatorHash);

struct PellionCerts {
  std::vector<certutil::CertRef> own;     // the operator's own remote certificates (From "Pellion")
  std::vector<certutil::CertRef> shared;  // certificates other operators shared to it (From "Share")
};
// An entry without a PEM certificate is left out; a certificate that does not parse fails the whole call.
common::Result<PellionCerts> GetPellionCerts(const CallContext& ctx, const std::string& address,
                                             const std::string& operatorHash);

// The shares this operator made (From "Pellion", with status, start, end and recipient).
common::Result<std::vector<certutil::CertRef>> GetShareCerts(const CallContext& ctx, const std::string& address,
                                                             const std::string& operatorHash);

// Deletes one share (from Share: one this operator made) or one certificate of the remote lists (Shared).
common::Status DeleteShareCert(const CallContext& ctx, const std::string& address, const std::string& operatorHash,
                               const ::pellion::DelCertsInfo& info);

// Redeems a share token for this operator.
common::Status UnionOperator(const CallContext& ctx, const std::string& address, const std::string& operatorHash,
                             const std::string& token);

// Shares `cert` (a MY certificate with its key; ChainPEM filled) with the operator named `recipient` for
// `months` months and returns the share token. The request carries the certificate key's signature over the
// header's time as proof of possession: SHA-1 for a certificate its issuer signed with SHA-1 with RSA,
// SHA-256 for SHA-256 with RSA. Any other certificate fails with "暂不支持该类型证书共享" before anything is sent.
common::Result<std::string> ShareCert(const CallContext& ctx, const std::string& address,
                                      const std::string& operatorHash, const certutil::Certificate& cert,
                                      const std::string& recipient, uint32_t months);

// The command poller's server address and operator.
struct ToolConnectInfo {
  std::string address;
  std::string operatorHash;
};
void SetToolConnectInfo(const std::string& address, const std::string& operatorHash);
ToolConnectInfo GetToolConnectInfo();

// Longest time a certificate operation's call may take (30 s unless set shorter or longer).
std::chrono::milliseconds CertCallTimeout();
void SetCertCallTimeout(std::chrono::milliseconds timeout);

// The clock of the header cache (system_clock::now unless replaced); tests move it.
using Clock = std::function<std::chrono::system_clock::time_point()>;
void SetHeaderClock(Clock clock);

}  // namespace dastrin::remote

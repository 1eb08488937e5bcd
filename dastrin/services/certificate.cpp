// The certificate service's own operations: listing the registry (at once or as a stream of progress texts),
// the certificate dialog, deletion, the test certificates, import and export.
#include "dastrin/services/certificate.h"

#include <filesystem>

#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "dastrin/api/enums.h"
#include "dastrin/foundation/auditlog.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "dastrin/foundation/timestamp.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/services/operator_install.h"
#include "dastrin/services/errors.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/myerr.h"

namespace dastrin::services {

namespace {

using api::CertSource;
using message::Message;

// Largest certificate or key file an import reads.
constexpr uint64_t kMaxImportFile = 16ull << 20;

// The name goes into log lines and audit entries as well as the progress texts a client sees.
std::string SourceName(CertSource s) { return api::EnumString<drpc::CertSource>(static_cast<int>(s)); }

// An entry counts only when both the address and the operator hash are set, since the remote calls
// in this file take the two together. A missing entry and a half-filled one both give nullopt, so
// callers need a single test. The configuration is asked on every call and nothing is kept here.
std::optional<config::ServerConfig> CompleteEntry(std::string_view name) {
  auto entry = config::Conf().GetServerConfig(name);
  if (!entry || entry->Addr.empty() || entry->OperatorHash.empty()) return std::nullopt;
  return entry;
}
bool HasCompleteEntry(std::string_view name) { return CompleteEntry(name).has_value(); }
std::optional<config::ServerConfig> PellionEntry() { return CompleteEntry("Pellion"); }

// Keeps the directory part of a path out of the audit log: "/tmp/a.pfx" becomes "a.pfx". An empty
// path gives an empty name, which ImportCert relies on to see that no key file was named.
std::string BaseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// Takes the status of an audit write that was already attempted, after the operation it records;
// `what` only labels the log line.
void Audit(const common::Status& s, std::string_view what) {
  if (!s) spdlog::error("services: cert audit of {} failed {}", what, s.error().Message());
}

}  // namespace

// The first star opens the result, the second the list it points to. The list is copied, so
// GetCertList can merge it with others without touching the registry's own. A caller cannot tell a
// failed lookup from an empty list.
std::vector<CertRef> Certificate::Listed(CertSource source) const {
  auto list = registry_->List(source);
  return list ? **list : std::vector<CertRef>{};
}

// A failed refresh does not fail the call. Its message goes into async_status, and the lists are
// read from the registry afterwards in any case, so the client still gets whatever the registry
// holds.
api::Reply<drpc::GetCertListResp> Certificate::GetCertList(api::Ctx& ctx, const drpc::GetCertListReq& req) {
  const auto from = static_cast<CertSource>(req.from());
  // Lets the refresh ask whether the client has given up. It refers to ctx, so it must not be kept
  // beyond this call.
  const Cancelled cancelled = [&ctx] { return ctx.IsCancelled(); };
  drpc::GetCertListResp resp;
  if (req.refresh()) {
    if (from != CertSource::All) {
      if (auto s = registry_->RefreshCerts(cancelled, from); !s) resp.set_async_status(s.error().Message());
    } else {
      // Failures are joined in the order of the loop: if Local fails with "A", Pellion succeeds
      // and Mirelle fails with "B", the status is "A; B". It stays empty when every refresh
      // succeeds.
      std::string status;
      // Share is not refreshed by itself here, though its list is part of the reply below.
      for (auto source : {CertSource::Local, CertSource::Pellion, CertSource::Mirelle}) {
        if (auto s = registry_->RefreshCerts(cancelled, source); !s)
          status += (status.empty() ? "" : "; ") + s.error().Message();
      }
      resp.set_async_status(status);
    }
  }
  std::vector<CertRef> certs;
  if (from != CertSource::All) {
    certs = Listed(from);
  } else {
    // This order is the order of the reply. Duplicates are not removed, so a certificate held
    // under two sources appears twice. CertSource::Other is not part of All and has to be asked
    // for by name.
    for (auto source : {CertSource::Local, CertSource::Pellion, CertSource::Share, CertSource::Mirelle}) {
      auto part = Listed(source);
      certs.insert(certs.end(), part.begin(), part.end());
    }
  }
  for (auto& c : ToDrpcSimpleCerts(certs)) *resp.add_list() = std::move(c);
  return resp;
}

// Does the work of GetCertList in visible steps: a text-only message announces a source, then a
// second message brings its list with the outcome. A single source is handled first and returns;
// All then takes either the refreshing or the loading path. A failed refresh is told as text
// within the stream, never as the call's status.
common::Status Certificate::GetCertListASYNC(const drpc::GetCertListReq& req,
                                             api::DastrinCertService_GetCertListASYNCServer& stream) {
  const auto from = static_cast<CertSource>(req.from());
  const Cancelled cancelled = [&stream] { return stream.IsCancelled(); };
  // Send failures are not looked at: the stream always ends normally.
  auto say = [&](const std::string& text) {
    drpc::GetCertListResp m;
    m.set_async_status(text);
    (void)stream.Send(m);
  };
  // The source's list with `text`; nothing when the source has no list.
  auto list = [&](CertSource source, const std::string& text) {
    auto l = registry_->List(source);
    // The outcome text is dropped together with the list, so a source without one shows its
    // announcement and nothing more. The list is read at the moment of sending, which is why a
    // refresh has to come before this call.
    if (!l) return;
    drpc::GetCertListResp m;
    m.set_async_status(text);
    for (auto& c : ToDrpcSimpleCerts(**l)) *m.add_list() = std::move(c);
    (void)stream.Send(m);
  };
  // The sense is turned round: nullopt means success, and a value is the error text that callers
  // append with *err.
  auto refresh = [&](CertSource source) -> std::optional<std::string> {
    auto s = registry_->RefreshCerts(cancelled, source);
    if (!s) return s.error().Message();
    return std::nullopt;
  };

  if (from != CertSource::All) {
    const std::string name = SourceName(from);
    if (req.refresh()) {
      // The source's name stands between two separately translated pieces, so a translation has to
      // read correctly in that order.
      say(Message("正在刷新...").Tr() + name + Message("证书...").Tr());
      // A failed refresh still sends the list, so the client sees what the registry holds along
      // with the reason.
      if (auto err = refresh(from))
        list(from, name + Message("证书刷新失败").Tr() + *err);
      else
        list(from, name + Message("证书刷新成功").Tr());
    } else {
      say(Message("正在获取...").Tr() + name + Message("证书...").Tr());
      list(from, name + Message("证书获取成功！").Tr());
    }
    return {};
  }

  if (req.refresh()) {
    say(Message("正在刷新本地证书...").Tr());
    if (auto err = refresh(CertSource::Local))
      list(CertSource::Local, Message("本地证书刷新失败！").Tr() + *err);
    else
      list(CertSource::Local, Message("本地证书刷新成功！").Tr());
    // Remote sources without a complete entry are passed over silently here. GetCertList makes no
    // such check and tries their refresh regardless, as does the single-source branch above.
    if (HasCompleteEntry("Pellion")) {
      say(Message("正在刷新Pellion证书...").Tr());
      // One refresh of Pellion answers for two lists: the shared certificates are sent with the
      // same outcome and, on failure, the same error text.
      if (auto err = refresh(CertSource::Pellion)) {
        list(CertSource::Pellion, Message("Pellion证书刷新失败！").Tr() + *err);
        list(CertSource::Share, Message("Pellion共享证书刷新失败！").Tr() + *err);
      } else {
        list(CertSource::Pellion, Message("Pellion证书刷新成功！").Tr());
        list(CertSource::Share, Message("Pellion共享证书刷新成功！").Tr());
      }
    }
    if (HasCompleteEntry("Mirelle")) {
      say(Message("正在刷新远程证书...").Tr());
      if (auto err = refresh(CertSource::Mirelle))
        list(CertSource::Mirelle, Message("远程证书刷新失败！").Tr() + *err);
      else
        list(CertSource::Mirelle, Message("远程证书刷新成功！").Tr());
    }
    // Sent whatever the single sources reported, so it marks the end of the work and not its
    // success.
    say(Message("全部证书刷新完成").Tr());
    return {};
  }

  // Nothing is refreshed from here on, so there are no failure texts: each list comes straight
  // from the registry.
  say(Message("正在获取本地证书...").Tr());
  list(CertSource::Local, Message("本地证书获取成功！").Tr());
  if (HasCompleteEntry("Pellion")) {
    say(Message("正在获取Pellion证书...").Tr());
    list(CertSource::Pellion, Message("Pellion证书获取成功！").Tr());
    say(Message("正在获取共享证书...").Tr());
    list(CertSource::Share, Message("共享证书获取成功！").Tr());
  }
  if (HasCompleteEntry("Mirelle")) {
    // The catalogue has no announcement of its own for this one: the single-source words serve.
    say(Message("正在获取...").Tr() + SourceName(CertSource::Mirelle) + Message("证书...").Tr());
    list(CertSource::Mirelle, Message("远程证书获取成功！").Tr());
  }
  say(Message("全部证书加载完成。").Tr());
  return {};
}

// The reply carries no details even on success; what matters is the call that shows the
// certificate. Local and Other are looked up by hash in core, while the remote sources need the
// copy held by the registry.
api::Reply<drpc::Certificate> Certificate::GetCertDetail(api::Ctx&, const drpc::GetCertDetailReq& req) {
  const auto from = static_cast<CertSource>(req.from());
  switch (from) {
    case CertSource::Local:
    case CertSource::Other:
      if (auto c = core::GetCertDetail(req.cert_hash(), true, false); !c) {
        spdlog::error("services: cert get detail form {} {} {}", SourceName(from), req.cert_hash(),
                      c.error().Message());
        return std::unexpected(ErrGetCert.TrErr());
      }
      return drpc::Certificate();
    case CertSource::Mirelle:
    case CertSource::Pellion:
    case CertSource::Share: {
      auto c = registry_->GetCertificate(req.cert_hash(), from);
      if (!c) {
        spdlog::error("services: cert get detail from {} {}, ", SourceName(from), req.cert_hash());
        return std::unexpected(ErrGetCert.TrErr());
      }
      // The raw bytes are copied by range, not as a C string, so zero bytes inside the encoding
      // survive.
      core::ShowCertByRaw(std::string(c->Raw.begin(), c->Raw.end()));
      return drpc::Certificate();
    }
    // A source not named above, such as All, gets the same empty reply and no error, whereas
    // DeleteCert answers it with ErrGetCert.
    default:
      return drpc::Certificate();
  }
}

api::Reply<drpc::EmptyResponse> Certificate::DeleteCert(api::Ctx&, const drpc::GetCertDetailReq& req) {
  const auto from = static_cast<CertSource>(req.from());
  // The record is fetched before anything is removed: the server request needs its key and SHA1,
  // and the audit entry needs its common name. A hash the registry does not know is refused here,
  // even if the source is Local.
  auto cert = registry_->GetCertificate(req.cert_hash(), from);
  if (!cert) return std::unexpected(ErrGetCert.TrErr());
  switch (from) {
    case CertSource::Local:
    case CertSource::Other:
      if (auto s = core::DelectCert(req.cert_hash()); !s) {
        spdlog::error("services: cert delete failed {}", s.error().Message());
        return std::unexpected(ErrDeleteFailed.TrErr());
      }
      break;
    case CertSource::Mirelle:
      // Returns before the registry is touched, so the certificate stays listed.
      return std::unexpected(ErrToDo.TrErr());
    case CertSource::Pellion:
    case CertSource::Share: {
      // Without an operator the server cannot be asked: nothing is deleted, and the caller is told why.
      auto entry = PellionEntry();
      if (!entry) return std::unexpected(ErrNoOperator.TrErr());
      ::pellion::DelCertsInfo info;
      info.set_key(cert->OptKey);
      info.set_cert_sha1(cert->SHA1);
      info.set_from(::pellion::Shared);
      if (auto s = remote::DeleteShareCert({}, entry->Addr, entry->OperatorHash, info); !s) {
        spdlog::error("services: cert delete failed {}", s.error().Message());
        return std::unexpected(ErrDeleteFailed.TrErr());
      }
      break;
    }
    default:
      return std::unexpected(ErrGetCert.TrErr());
  }
  // Reached only after the store or the server accepted the deletion, so the registry can drop its
  // entry without a refresh.
  registry_->DeleteCertificate(req.cert_hash(), from);
  // The certificate is gone whatever the audit does: a failed entry is logged, not answered as a failed deletion.
  Audit(log::LoggingDeleteCert(SourceName(from), cert->Subject.CommonName), "a deletion");
  return drpc::EmptyResponse();
}

api::Reply<drpc::EmptyResponse> Certificate::InstallTestCert(api::Ctx&, const drpc::EmptyRequest&) {
  const std::string password(config::TestCertPassword());
  const struct {
    std::span<const uint8_t> pfx;
    const char* what;
  } certs[] = {{config::OrvalmarkSHA1Test(), "sha1"}, {config::OrvalmarkSHA2Test(), "sha2"}};
  // The first failure ends the call. If "sha2" fails, "sha1" stays installed and no audit entry is
  // written.
  for (const auto& c : certs) {
    if (auto s = core::ImportPFXCert(std::string(c.pfx.begin(), c.pfx.end()), password, false); !s) {
      spdlog::error("services: cert install {} test failed: {}", c.what, s.error().Message());
      return std::unexpected(ErrInstallTestCert.TrErr());
    }
  }
  Audit(log::LoggingInstallTestCert(), "the test certificates");
  return drpc::EmptyResponse();
}

// Both methods end in one PFX blob, so a single import serves them. A PFX file is taken as it is;
// a PEM certificate and key are converted under the request's password, and the same password
// opens the result in the import.
api::Reply<drpc::EmptyResponse> Certificate::ImportCert(api::Ctx&, const drpc::ImportCertReq& req) {
  std::string pfx;
  switch (req.method()) {
    case drpc::PFXFILE: {
      auto bytes = common::ReadFile(req.cert_file(), kMaxImportFile);
      if (!bytes) {
        spdlog::error("services: pfx read failed {}", bytes.error().Message());
        return std::unexpected(ErrReadFile.TrErr());
      }
      pfx = std::move(*bytes);
      break;
    }
    case drpc::PEMFILE: {
      auto cert = common::ReadFile(req.cert_file(), kMaxImportFile);
      if (!cert) {
        spdlog::error("services: cert read cert file failed {}", cert.error().Message());
        return std::unexpected(ErrReadFile.TrErr());
      }
      auto key = common::ReadFile(req.key_file(), kMaxImportFile);
      if (!key) {
        spdlog::error("services: cert read key file failed {}", key.error().Message());
        return std::unexpected(ErrReadFile.TrErr());
      }
      auto converted = certutil::PEMCert2PFX(*cert, *key, req.password());
      if (!converted) {
        spdlog::error("services: cert convert failed {}", converted.error().Message());
        // Unlike the read errors, which are replaced by a general text, the converter's own error
        // goes to the caller.
        return std::unexpected(converted.error());
      }
      pfx.assign(converted->begin(), converted->end());
      break;
    }
    default:
      return std::unexpected(ErrUnsupportCertFormat.TrErr());
  }
  if (auto s = core::ImportPFXCert(pfx, req.password(), true); !s) {
    spdlog::error("services: cert pfx import failed {}", s.error().Message());
    // An error that myerr recognises keeps its own text; any other is replaced by the general one,
    // and its detail is found only in the log.
    return std::unexpected(myerr::IsError(s.error()) ? s.error() : ErrImportCert.TrErr());
  }
  // The form of the audit entry follows the names given, not the method: "/tmp/a.pem" with
  // "/tmp/a.key" records both base names, "/tmp/a.pfx" without a key file records just "a.pfx".
  const std::string cert_file = BaseName(req.cert_file()), key_file = BaseName(req.key_file());
  if (!cert_file.empty() && !key_file.empty())
    Audit(log::LoggingImportCertAndKeyFromFile(cert_file, key_file), "an import");
  else if (!cert_file.empty())
    Audit(log::LoggingImportCertFromFile(cert_file), "an import");
  return drpc::EmptyResponse();
}

api::Reply<drpc::EmptyResponse> Certificate::ExportCert(api::Ctx&, const drpc::ExportCertReq& req) {
  // PEM has to be tested first. With the two checks swapped it would be reported as an unknown
  // format instead of one still to come.
  if (req.format() == drpc::PEM) return std::unexpected(ErrToDo.TrErr());
  if (req.format() != drpc::PFX) return std::unexpected(ErrUnsupportCertFormat.TrErr());
  // A private key under an empty password is a key in the clear.
  if (req.password().empty())
    return std::unexpected(common::Error::Wrap(common::Error("a password is needed to protect the private key"),
                                               ErrExportCert.Tr()));
  if (auto s = core::ExportCertPFX(req.cert_hash(), req.password(), req.cert_file_name()); !s) {
    spdlog::error("services: cert export pfx failed {}", s.error().Message());
    return std::unexpected(ErrExportCert.TrErr());
  }
  // Needed only to name the certificate in the audit. The request does not say which source it
  // belongs to, so Local is tried, then Other; if neither knows it, the hash stands in for the
  // name.
  auto cert = registry_->GetCertificate(req.cert_hash(), CertSource::Local);
  if (!cert) cert = registry_->GetCertificate(req.cert_hash(), CertSource::Other);
  Audit(log::LoggingExportCertToFile(cert ? cert->Subject.CommonName : req.cert_hash(), BaseName(req.cert_file_name())),
        "an export");
  return drpc::EmptyResponse();
}

api::Reply<drpc::ShareCertResp> Certificate::ShareCert(api::Ctx&, const drpc::ShareCertReq& req) {
  auto cert = core::GetShareCert(req.cert_hash());
  // Two different outcomes share this branch: the lookup failed, or it succeeded and found
  // nothing, which the log shows as "none".
  if (!cert || !*cert) {
    spdlog::error("services: share cert get detail failed {}", cert ? "none" : cert.error().Message());
    return std::unexpected(ErrGetCert.TrErr());
  }
  auto entry = PellionEntry();
  if (!entry) return std::unexpected(ErrNoOperator.TrErr());
  auto token = remote::ShareCert({}, entry->Addr, entry->OperatorHash, **cert, req.share_to(), req.valid_month());
  if (!token) {
    spdlog::error("services: share cert failed {}", token.error().Message());
    // The translated message comes first and the trimmed cause from the server follows after a
    // colon, so the client learns why the share was refused.
    return std::unexpected(
        common::Error(ErrShareCertFailed.Tr() + ": " + TrimPellionError(token.error()).Message()));
  }
  Audit(log::LoggingShareCertToSb(req.share_to(), (*cert)->Subject.CommonName), "a share");
  drpc::ShareCertResp resp;
  // InstallShareCert redeems such a token. It goes into the reply and is not passed to the audit.
  resp.set_token(*token);
  return resp;
}

api::Reply<drpc::EmptyResponse> Certificate::InstallShareCert(api::Ctx&, const drpc::InstallShareCertReq& req) {
  // With an operator the token is redeemed for it; without one, the token installs one first.
  common::Status s;
  // With an entry, its stored address is used and the one in the request is ignored; req.addr()
  // counts only when an operator has to be installed.
  if (auto entry = PellionEntry())
    s = remote::UnionOperator({}, entry->Addr, entry->OperatorHash, req.token());
  else
    s = InstallPellionOperator(req.addr(), req.token());
  if (!s) {
    spdlog::error("services: install share cert failed {}", s.error().Message());
    return std::unexpected(
        common::Error(ErrShareCertInstallFailed.Tr() + ": " + TrimPellionError(s.error()).Message()));
  }
  // When an operator was installed on the way, InstallPellionOperator has already written its own
  // entry, so that path leaves two.
  Audit(log::LoggingInstallCertFromPellion(), "a redeemed share");
  return drpc::EmptyResponse();
}

}  // namespace dastrin::services

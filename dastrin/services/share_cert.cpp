/*
 * Serves the certificate shares of the configured Pellion operator from a copy kept in memory.
 * GetShareCertList fetches them and replaces shareCerts_ and certs_ together under mu_; showing,
 * checking and deleting look a share up through Find, so they know only what the latest successful
 * listing brought. DeleteShareCert sends the revocation to the server and leaves the kept copy as
 * it is until the next listing.
 */
#include "dastrin/services/share_cert.h"

#include <spdlog/spdlog.h>

#include <ctime>
#include <mutex>

#include "dastrin/foundation/config.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/services/errors.h"
#include "dastrin/services/registry.h"
#include "dastrin/services/sign.h"
#include "dastrin/wincrypt/core.h"

namespace dastrin::services {

namespace {

// The Pellion entry when it has both an address and an operator.
std::optional<config::ServerConfig> PellionEntry() {
  auto e = config::Conf().GetServerConfig("Pellion");
  if (!e || e->Addr.empty() || e->OperatorHash.empty()) return std::nullopt;
  return e;
}

// As the certificate states it (UTC), "YYYY-MM-DD hh:mm:ss".
std::string UtcText(std::chrono::sys_seconds t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  // UTC on purpose, unlike the registry's list view, which uses local time: an end at 16:00:00 UTC
  // reads 16:00:00 here, but 00:00:00 of the next day there on a UTC+8 machine.
  gmtime_r(&s, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &tm);
  return buf;
}

// Hash and opt_key together name one share; a client has to send both back to delete exactly that
// one.
drpc::ShareCert View(const certutil::Certificate& c, int64_t id) {
  drpc::ShareCert v;
  v.set_id(id);
  v.set_hash(c.SHA1);
  v.set_common_name(c.Subject.CommonName);
  v.set_issuer(c.Issuer.CommonName);
  v.set_hash_algo(c.SignHash);
  v.set_pub_algo(c.SignAlgo);
  v.set_not_before(UtcText(c.NotBefore));
  v.set_not_after(UtcText(c.NotAfter));
  v.set_status(c.ShareStatus);
  v.set_opt_key(c.OptKey);
  v.set_share_start(c.ShareStart);
  v.set_share_end(c.ShareEnd);
  v.set_share_to(c.ShareTo);
  return v;
}

}  // namespace

api::Reply<drpc::GetShareCertResp> ShareCert::GetShareCertList(api::Ctx& ctx, const drpc::Paging&) {
  drpc::GetShareCertResp resp;
  auto entry = PellionEntry();
  // No operator means an empty list, not an error, and the copy from an earlier listing stays in
  // place.
  if (!entry) return resp;
  auto shares = remote::GetShareCerts({.parent = &ctx}, entry->Addr, entry->OperatorHash);
  if (!shares) {
    spdlog::error("services: get share certs failed {}", shares.error().Message());
    return std::unexpected(common::Error(UserFacing(shares.error(), ErrGetShareCertFailed.String())));
  }
  // Two keys per share: the bare hash, and hash plus OptKey. If H is shared under k1 and then k2,
  // "Hk1" and "Hk2" lead to their own shares, while "H" leads to k2's, the last one listed.
  std::map<std::string, certutil::CertRef> index;
  for (const auto& c : *shares) {
    index[c->SHA1] = c;
    index[c->SHA1 + c->OptKey] = c;
  }
  int64_t id = 0;
  for (const auto& c : *shares) *resp.add_list() = View(*c, ++id);
  resp.set_count(id);
  // Locked only now, after the network call and the building of the index, so lookups never wait
  // for the server. The move comes last because the loops above still read the list.
  std::unique_lock lock(mu_);
  shareCerts_ = std::move(*shares);
  certs_ = std::move(index);
  return resp;
}

certutil::CertRef ShareCert::Find(const std::string& key) const {
  // The returned reference outlives the lock, so a listing that swaps the map meanwhile doesn't
  // disturb the caller.
  std::shared_lock lock(mu_);
  auto it = certs_.find(key);
  return it == certs_.end() ? nullptr : it->second;
}

api::Reply<drpc::ShowShareCertResp> ShareCert::ShowShareCert(api::Ctx&, const drpc::ShowShareCertReq& req) {
  auto c = Find(req.cert_hash());
  if (!c) return std::unexpected(ErrGetCert.TrErr());
  // Built from iterators because DER bytes may contain zeros, at which a C string would end.
  core::ShowCertByRaw(std::string(c->Raw.begin(), c->Raw.end()));
  return drpc::ShowShareCertResp();
}

api::Reply<drpc::IsCertSharedResp> ShareCert::IsCertShared(api::Ctx&, const drpc::IsCertSharedReq& req) {
  drpc::IsCertSharedResp resp;
  resp.set_who(req.who());
  resp.set_hash(req.hash());
  auto c = Find(req.hash());
  // A hash that isn't in the kept copy, or any hash before the first listing, answers "not shared"
  // and is no error.
  resp.set_shared(c && c->ShareTo == req.who());
  return resp;
}

api::Reply<drpc::EmptyResponse> ShareCert::DeleteShareCert(api::Ctx& ctx, const drpc::DeleteShareCertReq& req) {
  // Joined in the same order as the index key in GetShareCertList; changing one side alone would
  // make every keyed lookup miss.
  auto c = Find(req.cert_hash() + req.opt_key());
  if (!c) return std::unexpected(ErrGetCert.TrErr());
  // Without an operator nothing can be revoked: saying so, rather than reporting a revocation that never
  // reached the server.
  auto entry = PellionEntry();
  if (!entry) return std::unexpected(ErrNoOperator.TrErr());
  ::pellion::DelCertsInfo info;
  // Key and hash are taken from the kept share, not from the request, so the server is asked about
  // a share it has listed.
  info.set_key(c->OptKey);
  info.set_cert_sha1(c->SHA1);
  info.set_from(::pellion::Share);
  if (auto st = remote::DeleteShareCert({.parent = &ctx}, entry->Addr, entry->OperatorHash, info); !st) {
    spdlog::error("services: delete share cert failed {}", st.error().Message());
    return std::unexpected(
        common::Error(ErrDelShareCertFailed.Tr() + ": " + TrimPellionError(st.error()).Message()));
  }
  return drpc::EmptyResponse();
}

}  // namespace dastrin::services

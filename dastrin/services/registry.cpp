/*
 * Keeps what the service knows about certificates in two places: one immutable list per source,
 * swapped whole under lists_mu_, and an index by "hash:source" under index_mu_. RefreshCerts asks
 * the callbacks in sources_ and passes what they return to AddCertificates, which writes the index
 * and then replaces the list. When a source fails, its list is emptied but the index is left
 * alone, so GetCertificate still answers for certificates listed earlier. The two mutexes are
 * never held together, so no lock order has to be kept between them.
 */
#include "dastrin/services/registry.h"

#include <time.h>

#include <algorithm>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "dastrin/remote/mirelle.h"
#include "dastrin/remote/pellion.h"
#include "dastrin/services/errors.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/myerr.h"

namespace dastrin::services {

namespace {

// The hash goes in as given, so lookups must spell it exactly as SHA1 does, letter case included:
// "AB12" from "Local" gives "AB12:Local", which "ab12" would miss.
std::string Key(std::string_view hash, std::string_view source) {
  return fmt::format("{}:{}", hash, source);
}

std::string LocalTime(std::chrono::sys_seconds t) {
  const time_t secs = static_cast<time_t>(t.time_since_epoch().count());
  tm parts{};
  // localtime_r fills our own struct, so concurrent requests don't share a static buffer. A time
  // it can't convert yields an empty string instead of an error.
  if (!::localtime_r(&secs, &parts)) return {};
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S", &parts);
  return buf;
}

}  // namespace

CertSources DefaultSources() {
  CertSources s;
  s.local = [](bool codeSign, bool refresh) { return core::GetUserCerts(codeSign, refresh, false); };
  s.mirelle = mirelle::GetCerts;
  s.pellion = [](const Cancelled&, const std::string& addr, const std::string& op) -> common::Result<PellionCerts> {
    auto lists = remote::GetPellionCerts({}, addr, op);
    if (!lists) return std::unexpected(lists.error());
    return PellionCerts{std::move(lists->own), std::move(lists->shared)};
  };
  // The configuration is asked on every call, not captured once, so a changed address or operator
  // counts from the next refresh.
  s.server = [](std::string_view name) { return config::Conf().GetServerConfig(name); };
  return s;
}

Registry::Registry(CertSources sources) : sources_(std::move(sources)) {}

CertRef Registry::GetCertificate(std::string_view hash, api::CertSource source) const {
  return GetCertificate(hash, api::CertSourceName(source));
}

CertRef Registry::GetCertificate(std::string_view hash, std::string_view source) const {
  // The reference is copied out while the shared lock is held, so the caller can go on using it
  // after the index entry is replaced or erased.
  std::shared_lock lock(index_mu_);
  auto it = index_.find(Key(hash, source));
  return it == index_.end() ? nullptr : it->second;
}

void Registry::DeleteCertificate(std::string_view hash, api::CertSource source) {
  {
    std::lock_guard lock(lists_mu_);
    if (auto it = lists_.find(source); it != lists_.end()) {
      // Copy, edit, swap: a reader that already took this list keeps the old vector unchanged.
      // Erasing in place would invalidate its iterators.
      auto next = std::make_shared<std::vector<CertRef>>(*it->second);
      if (auto c = std::find_if(next->begin(), next->end(), [&](const CertRef& r) { return r->SHA1 == hash; });
          c != next->end())
        next->erase(c);
      it->second = std::move(next);
    }
  }
  // Taken only after the list lock is released. This is the one place that removes index entries;
  // a refresh only adds or overwrites them.
  std::unique_lock lock(index_mu_);
  if (auto it = index_.find(Key(hash, api::CertSourceName(source))); it != index_.end()) index_.erase(it);
}

// Takes the vector by value so it can be sorted before anyone sees it; the stable sort keeps the
// source's order among equal names.
void Registry::SetList(api::CertSource source, std::vector<CertRef> certs) {
  // Byte order of the common names; certificates without one come first.
  std::stable_sort(certs.begin(), certs.end(),
                   [](const CertRef& a, const CertRef& b) { return a->Subject.CommonName < b->Subject.CommonName; });
  auto list = std::make_shared<const std::vector<CertRef>>(std::move(certs));
  std::lock_guard lock(lists_mu_);
  // An empty vector is stored too, so after a failed first refresh List returns an empty list, not
  // "never listed".
  lists_[source] = std::move(list);
}

void Registry::AddCertificates(api::CertSource source, std::vector<CertRef> certs) {
  {
    std::unique_lock lock(index_mu_);
    // Must come before SetList, which takes the vector away. The key uses the certificate's own
    // From, not the `source` argument, so DeleteCertificate finds the entry only where the two
    // names agree.
    for (const auto& c : certs) index_[Key(c->SHA1, c->From)] = c;
  }
  SetList(source, std::move(certs));
}

std::optional<CertList> Registry::List(api::CertSource source) const {
  std::lock_guard lock(lists_mu_);
  auto it = lists_.find(source);
  if (it == lists_.end()) return std::nullopt;
  return it->second;
}

// Gate for the remote sources: a missing callback, a missing entry and a half-filled entry all
// count as "not configured".
std::optional<config::ServerConfig> Registry::CompleteEntry(std::string_view name) const {
  if (!sources_.server) return std::nullopt;
  auto entry = sources_.server(name);
  if (!entry || entry->Addr.empty() || entry->OperatorHash.empty()) return std::nullopt;
  return entry;
}

common::Status Registry::RefreshCerts(const Cancelled& cancelled, api::CertSource source) {
  using api::CertSource;
  switch (source) {
    case CertSource::Local:
    case CertSource::Other: {
      // Either source reloads both lists. If this first read fails, the function returns before
      // Other is touched, so Other keeps its previous list.
      auto local = sources_.local(true, true);
      if (!local) {
        spdlog::error("services: refresh all certs get local failed {}", local.error().Message());
        SetList(CertSource::Local, {});
        return std::unexpected(myerr::Wrap(local.error(), ErrGetLocalCert.Tr()));
      }
      AddCertificates(CertSource::Local, std::move(*local));
      auto other = sources_.local(false, false);
      if (!other) {
        spdlog::error("services: refresh all certs get other failed {}", other.error().Message());
        // Local has already been replaced by now and stays so; only Other is emptied.
        SetList(CertSource::Other, {});
        return std::unexpected(myerr::Wrap(other.error(), ErrGetLocalCert.Tr()));
      }
      AddCertificates(CertSource::Other, std::move(*other));
      return {};
    }
    case CertSource::Mirelle: {
      auto entry = CompleteEntry(api::CertSourceName(CertSource::Mirelle));
      // Not configured is a success that leaves the present list as it is, so a caller can refresh
      // this source without checking the settings first.
      if (!entry || !sources_.mirelle) return {};
      auto certs = sources_.mirelle(cancelled, entry->Addr, entry->OperatorHash);
      if (!certs) {
        spdlog::error("services: refresh all certs get mirelle failed {}", certs.error().Message());
        SetList(CertSource::Mirelle, {});
        return std::unexpected(myerr::Wrap(certs.error(), ErrGetMirelleCert.Tr()));
      }
      AddCertificates(CertSource::Mirelle, std::move(*certs));
      return {};
    }
    case CertSource::Pellion:
    case CertSource::Share: {
      auto entry = CompleteEntry(api::CertSourceName(CertSource::Pellion));
      if (!entry) return {};
      if (!sources_.pellion) {
        spdlog::warn("services: refresh pellion certs: no pellion source");
        return {};
      }
      // One call delivers both lists, so both are replaced on success and both are emptied on
      // failure, whichever of the two sources was asked for.
      auto certs = sources_.pellion(cancelled, entry->Addr, entry->OperatorHash);
      if (!certs) {
        spdlog::error("services: refresh all certs get pellion failed {}", certs.error().Message());
        SetList(CertSource::Share, {});
        SetList(CertSource::Pellion, {});
        return std::unexpected(TrimPellionError(certs.error()));
      }
      AddCertificates(CertSource::Pellion, std::move(certs->own));
      AddCertificates(CertSource::Share, std::move(certs->shared));
      return {};
    }
    // CertSource::All has no case of its own and ends here as well: callers must name one source
    // at a time.
    default:
      return std::unexpected(ErrUnknownCertSource.TrErr());
  }
}

std::vector<drpc::CertSimple> ToDrpcSimpleCerts(const std::vector<CertRef>& certs) {
  std::vector<drpc::CertSimple> out;
  out.reserve(certs.size());
  // Ids are only positions in this answer: of three certificates numbered 1, 2, 3, the third
  // becomes 2 once the second is deleted. Use the hash and source to identify one.
  int64_t id = 0;
  for (const auto& c : certs) {
    drpc::CertSimple s;
    s.set_id(++id);
    s.set_hash(c->SHA1);
    s.set_common_name(c->Subject.CommonName);
    s.set_issuer(c->Issuer.CommonName);
    s.set_pub_algo(c->PubAlgo);
    s.set_sign_algo(c->SignAlgo);
    s.set_sign_hash(c->SignHash);
    s.set_not_before(LocalTime(c->NotBefore));
    s.set_not_after(LocalTime(c->NotAfter));
    s.set_has_key(c->HasKey);
    s.set_key_exportable(c->KeyExportable);
    // The cast relies on both enums using the same numbers. A From that names no known source is
    // shown as All.
    s.set_from(static_cast<drpc::CertSource>(api::CertSourceFromName(c->From).value_or(api::CertSource::All)));
    out.push_back(std::move(s));
  }
  return out;
}

common::Error TrimPellionError(const common::Error& e) {
  std::string text = e.Message();
  // Order matters: "rpc error: code = Internal desc = no cert" is first cut to " code = Internal
  // desc = no cert", then to " no cert". With a later colon, as in "desc = cert: expired", the
  // first cut alone leaves " expired". Text with neither mark passes unchanged.
  if (auto colon = text.rfind(':'); colon != std::string::npos) text = text.substr(colon + 1);
  if (auto desc = text.rfind("desc ="); desc != std::string::npos) text = text.substr(desc + 6);
  return common::Error(std::move(text));
}

}  // namespace dastrin::services

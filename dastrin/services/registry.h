#pragma once
// The certificate registry: per source, the list of certificates the service can sign with, and an index
// of every certificate ever listed ("THUMBPRINT:Source"). A refresh replaces a source's list whole; the index
// keeps entries of certificates that have gone, so sign rules still find them. Lists are immutable once
// made: readers hold their own reference while a refresh or a deletion puts a new list in place.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"
#include "dastrin/foundation/api_enums.h"
#include "dastrin/foundation/config.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "proto/cert.pb.h"

namespace dastrin::services {

using certutil::CertRef;
using CertList = std::shared_ptr<const std::vector<CertRef>>;
// Polled by network calls; true ends them as cancelled.
using Cancelled = std::function<bool()>;

struct PellionCerts {
  std::vector<CertRef> own;
  std::vector<CertRef> shared;
};

// Where the certificates of each source come from, and the server entries; tests put their own in.
struct CertSources {
  // Key-bearing certificates of the user's store: for code signing (true) or the others (false).
  std::function<common::Result<std::vector<CertRef>>(bool codeSign, bool refresh)> local;
  std::function<common::Result<std::vector<CertRef>>(const Cancelled&, const std::string& addr,
                                                     const std::string& operatorHash)>
      mirelle;
  // The operator's own pellion certificates and those shared with it; empty: those sources stay unlisted.
  std::function<common::Result<PellionCerts>(const Cancelled&, const std::string& addr,
                                             const std::string& operatorHash)>
      pellion;
  std::function<std::optional<config::ServerConfig>(std::string_view name)> server;
};
CertSources DefaultSources();

class Registry {
 public:
  explicit Registry(CertSources sources = DefaultSources());

  // The index entry "hash:Source"; null when there is none.
  CertRef GetCertificate(std::string_view hash, api::CertSource source) const;
  // The same by the source's name as a sign rule stores it ("Local", "Mirelle", ...).
  CertRef GetCertificate(std::string_view hash, std::string_view source) const;
  void DeleteCertificate(std::string_view hash, api::CertSource source);
  // Makes `certs`, sorted by subject common name, the source's list, and indexes each under its own From.
  void AddCertificates(api::CertSource source, std::vector<CertRef> certs);
  // Reloads Local with Other, Pellion with Share, or Mirelle. Remote sources are asked only when their
  // server entry has both an address and an operator; otherwise nothing changes and nothing fails.
  common::Status RefreshCerts(const Cancelled& cancelled, api::CertSource source);
  // The source's list; none when the source was never listed.
  std::optional<CertList> List(api::CertSource source) const;

 private:
  void SetList(api::CertSource source, std::vector<CertRef> certs);
  std::optional<config::ServerConfig> CompleteEntry(std::string_view name) const;

  CertSources sources_;
  mutable std::shared_mutex index_mu_;
  std::map<std::string, CertRef, std::less<>> index_;
  mutable std::mutex lists_mu_;  // held only to read or replace one list
  std::map<api::CertSource, CertList> lists_;
};

// The list view: ids from 1, dates in local time "YYYY-MM-DD hh:mm:ss", `from` from the summary's source name.
std::vector<drpc::CertSimple> ToDrpcSimpleCerts(const std::vector<CertRef>& certs);

// A pellion error cut to what the user should read: the text after the last ":", then after the last
// "desc =" (a leading blank stays).
common::Error TrimPellionError(const common::Error& e);

}  // namespace dastrin::services

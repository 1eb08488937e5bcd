/*
 * Answers the settings calls by handing each request to the configuration, the audit database, an
 * operator installer or the HTTP client, and turning the outcome into a reply. The handlers change
 * no members; they read only paths_ and opts_, fixed at construction. Where a call changes
 * something and also writes an audit row here, the change comes first, and a failed audit is
 * logged without failing the call. ParseMirelleInstallURL stands apart as a pure function that
 * splits an installation address into server and token.
 */
#include "dastrin/services/setting.h"

#include <curl/curl.h>

#include <memory>

#include <spdlog/spdlog.h>

#include "common/http/client.h"
#include "dastrin/foundation/auditdb.h"
#include "dastrin/foundation/auditlog.h"
#include "dastrin/foundation/config.h"
#include "dastrin/foundation/message.h"
#include "dastrin/foundation/utils.h"
#include "dastrin/services/errors.h"
#include "dastrin/services/operator_install.h"
#include "dastrin/wincrypt/certsummary/certsummary.h"
#include "dastrin/wincrypt/mscrypt.h"

namespace dastrin::services {

namespace {

using message::Message;

// These two texts travel in the address and operator hash fields of the reply, so a client must
// not take whatever stands there for a usable value.
constexpr Message kNoAddress = "尚未设置地址";
constexpr Message kNoOperator = "尚未安装操作员证书";
// A request without a page gets the first page of this size.
constexpr int64_t kDefaultPageSize = 20;

// Lets unique_ptr release the handle on every early return of the parser.
struct UrlFree {
  void operator()(CURLU* u) const { curl_url_cleanup(u); }
};

std::optional<std::string> UrlPart(CURLU* u, CURLUPart part, unsigned flags = 0) {
  char* text = nullptr;
  // nullopt covers both a part the URL lacks and one curl can't deliver, such as a path that fails
  // to decode. The text belongs to curl and has to go back through curl_free, hence the copy.
  if (curl_url_get(u, part, &text, flags) != CURLUE_OK || !text) return std::nullopt;
  std::string out = text;
  curl_free(text);
  return out;
}

// The common name of the operator certificate with this thumbprint in the user's MY store.
common::Result<std::string> OperatorName(const std::string& hash) {
  // Opening the store, finding the certificate and parsing it can each fail; the error goes up
  // unchanged, so the line ServerEntry logs tells which step it was.
  auto store = mscrypt::Open("MY");
  if (!store) return std::unexpected(store.error());
  auto cert = (*store)->GetCertByHash2(hash);
  if (!cert) return std::unexpected(cert.error());
  auto parsed = certutil::ParseCertificate(common::asn1::ToBytes((*cert)->Raw));
  if (!parsed) return std::unexpected(parsed.error());
  return (*parsed)->Subject.CommonName;
}

// Never fails. Without an entry the reply carries the two "not set" texts; with one it carries the
// stored values plus the operator's common name.
drpc::GetSignServerResp ServerEntry(std::string_view name) {
  drpc::GetSignServerResp resp;
  auto entry = config::Conf().GetServerConfig(name);
  if (!entry) {
    resp.set_addr(kNoAddress.Tr());
    resp.set_operator_hash(kNoOperator.Tr());
    return resp;
  }
  resp.set_addr(entry->Addr);
  resp.set_operator_hash(entry->OperatorHash);
  auto cn = OperatorName(entry->OperatorHash);
  if (!cn) spdlog::info("services: {} operator certificate not found {}", name, cn.error().Message());
  // A certificate missing from the store doesn't spoil the reply: address and hash are still
  // returned, and the name field holds the error text. The trailing underscore comes from
  // protobuf, as `operator` is a C++ keyword.
  resp.set_operator_(cn ? *cn : ErrLoadOperatorCert.Tr());
  return resp;
}

common::Error FeedbackError(std::string why) { return common::Error("fail to submit the feedback: " + why); }

}  // namespace

common::Result<MirelleInstall> ParseMirelleInstallURL(std::string_view url) {
  auto bad = [](const char* why) {
    // The URL holds the installation token: only the reason may reach the log.
    spdlog::error("services: install operator url parse failed: {}", why);
    // The caller gets the same message whichever check failed; the log alone tells them apart.
    return std::unexpected(ErrInstallerParseFailed.TrErr());
  };
  std::unique_ptr<CURLU, UrlFree> u(curl_url());
  // The copy supplies the terminating NUL that a string_view doesn't promise. With flags 0 curl
  // guesses no scheme, so "host/a/b/T" is already refused here.
  if (!u || curl_url_set(u.get(), CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK)
    return bad("not a URL");
  const auto scheme = UrlPart(u.get(), CURLUPART_SCHEME);
  // curl also parses other schemes it was built with, such as ftp, so the scheme needs its own
  // check.
  if (!scheme || (*scheme != "http" && *scheme != "https")) return bad("not an http or https URL");
  const auto host = UrlPart(u.get(), CURLUPART_HOST);
  if (!host || host->empty()) return bad("no host");
  // An explicit port is kept; otherwise the scheme's own (never http's 80 under https).
  const auto port = UrlPart(u.get(), CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!port) return bad("no port");
  // Decoding happens before the split, so an escaped slash counts as a separator like a plain one.
  const auto path = UrlPart(u.get(), CURLUPART_PATH, CURLU_URLDECODE);
  if (!path) return bad("no path");

  // The leading slash makes an empty first piece: "/a/b/T" becomes "", "a", "b", "T", hence four
  // pieces for three segments. "/a/b/T/" makes five and is refused; "/a/b/" makes four with an
  // empty last one and fails the token check.
  std::vector<std::string> pieces{""};
  for (char c : *path) {
    if (c == '/') pieces.emplace_back();
    else pieces.back() += c;
  }
  if (pieces.size() != 4) return bad("the path is not three segments");
  if (pieces[3].empty()) return bad("no token");

  MirelleInstall out;
  // The scheme is written only for https, so whoever reads this string must take a bare
  // "host:port" as http.
  out.server = (*scheme == "https" ? "https://" : "") + *host + ":" + *port;
  out.token = pieces[3];
  return out;
}

api::Reply<drpc::EmptyResponse> Setting::InstallOperator(api::Ctx&, const drpc::InstallOperatorReq& req) {
  common::Status s;
  switch (req.platform()) {
    case drpc::PPellion:
      s = InstallPellionOperator(req.addr(), req.token());
      break;
    case drpc::PMirelle:
      // For this platform the request's token field carries the whole installation address, and
      // its addr field is not read.
      s = InstallMirelleOperator(paths_.bin, req.token());
      break;
    default:
      return std::unexpected(ErrUnsupportPlatform.TrErr());
  }
  if (!s) return std::unexpected(s.error());
  return drpc::EmptyResponse();
}

api::Reply<drpc::GetSignServerResp> Setting::GetMirelleServer(api::Ctx&, const drpc::EmptyRequest&) {
  return ServerEntry("Mirelle");
}

api::Reply<drpc::GetSignServerResp> Setting::GetPellionServer(api::Ctx&, const drpc::EmptyRequest&) {
  return ServerEntry("Pellion");
}

api::Reply<drpc::EmptyResponse> Setting::SetMirelleServer(api::Ctx&, const drpc::SetMirelleServerReq& req) {
  // Saving comes first and decides the result. An audit row is written only for a change that was
  // really stored.
  if (auto s = config::Conf().SetServerAddr("Mirelle", req.addr()); !s) {
    spdlog::error("services: set mirelle server failed {}", s.error().Message());
    return std::unexpected(s.error());
  }
  if (auto s = log::LoggingModifyAddress(req.addr()); !s)
    spdlog::error("services: audit of the address change failed {}", s.error().Message());
  return drpc::EmptyResponse();
}

api::Reply<drpc::GetAuditLogResp> Setting::GetAuditLogs(api::Ctx&, const drpc::GetAuditLogReq& req) {
  // Page and size are replaced only when the request has no page message at all; one that is
  // present goes to the query as sent, zeros included.
  const int64_t page = req.has_page() ? req.page().page() : 1;
  const int64_t size = req.has_page() ? req.page().pagesize() : kDefaultPageSize;
  auto logs = db::GetAuditLogs(page, size, req.key());
  if (!logs) {
    spdlog::error("services: get audit log failed {}", logs.error().Message());
    // The database's own error stays in the log; the user sees a general message.
    return std::unexpected(ErrReadLogFailed.TrErr());
  }
  drpc::GetAuditLogResp resp;
  resp.set_count(logs->count);
  for (const auto& l : logs->logs) {
    auto* out = resp.add_list();
    out->set_id(l.ID);
    out->set_log(l.Log);
    out->set_create_at(l.CreateAt);
  }
  return resp;
}

api::Reply<drpc::Language> Setting::GetLanguage(api::Ctx&, const drpc::EmptyRequest&) {
  drpc::Language resp;
  std::string lang = config::Conf().GetLanguage();
  // No stored language is reported as "zh", without writing that default to the configuration.
  resp.set_lang(lang.empty() ? "zh" : lang);
  return resp;
}

api::Reply<drpc::EmptyResponse> Setting::SetLanguage(api::Ctx&, const drpc::Language& req) {
  if (auto s = config::Conf().SetLanguage(req.lang()); !s) {
    spdlog::error("services: set language failed {}", s.error().Message());
    return std::unexpected(s.error());
  }
  // Reached only once the choice is saved, so a failed save leaves the messages in the language
  // they had.
  message::SetLangLocalizer(req.lang());
  return drpc::EmptyResponse();
}

api::Reply<drpc::EmptyResponse> Setting::Feedback(api::Ctx& ctx, const drpc::FeedbackInfos& req) {
  if (opts_.feedback_host.empty())
    return std::unexpected(FeedbackError("no feedback endpoint is set (DASTRIN_FEEDBACK_HOST)"));
  // With logging to standard output there is no file to read; the form then still has its
  // user_logs field, but empty.
  const std::string logs = paths_.log.empty() ? std::string() : utils::GetSubmitLogs(paths_.log);
  common::http::Form form{{"user", req.user()},
                          {"access_page", req.access_page()},
                          {"message", req.msg()},
                          {"user_logs", logs}};
  common::http::Request post;
  post.method = "POST";
  post.url = "https://" + opts_.feedback_host + "/feedback";
  post.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  // The request holds only a pointer, so `form` has to live until Do has returned.
  post.form = &form;
  // Ties the upload to the caller: once its call is cancelled, the client can see that and give
  // up.
  post.cancelled = [&ctx] { return ctx.IsCancelled(); };
  auto resp = common::http::DefaultClient().Do(post);
  if (!resp) {
    spdlog::error("fail to submit the feedback {}", resp.error().Message());
    return std::unexpected(FeedbackError(resp.error().Message()));
  }
  // Only 200 counts as delivered; any other status, 204 included, is an error, and the user gets
  // just the status line while the body goes to the log.
  if (resp->status != 200) {
    spdlog::error("resp from Wolmar feedback {{Status:{} Body:{}}}", resp->status_line, resp->Text());
    return std::unexpected(FeedbackError(resp->status_line));
  }
  // The feedback has already been accepted here, so failing the call over the audit row would only
  // invite a second submission.
  if (auto s = log::LoggingAuditlog("【反馈】提交反馈日志({{.Who}})", {{"Who", req.user()}}); !s)
    spdlog::error("services: audit of the feedback failed {}", s.error().Message());
  return drpc::EmptyResponse();
}

}  // namespace dastrin::services

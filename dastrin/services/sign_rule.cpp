/*
 * Answers the local API's calls on signing rules and measures how fast a timestamp server replies.
 * Rules pass through a pair of converters between the API's message and the configuration's
 * record, and the configuration does the storing and the check for unique names. Each change is
 * stored first and written to the audit log afterwards, so a failed change leaves no audit row and
 * a failed audit does not undo the change. The speed test sends two kinds of request to one server
 * at the same time and reports a text for each. The service has no state of its own.
 */
#include "dastrin/services/sign_rule.h"

#include <future>
#include <span>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/base64.h"
#include "common/http/client.h"
#include "dastrin/api/enums.h"
#include "dastrin/foundation/auditlog.h"
#include "dastrin/foundation/message.h"
#include "dastrin/foundation/timestamp.h"
#include "dastrin/services/speed_probe.h"

namespace dastrin::services {

namespace {

using message::Message;

constexpr Message kNameTaken = "规则名称已存在";
constexpr Message kNoSuchServer = "未获取到该时间戳服务器信息";
constexpr Message kProbeFailed = "测速失败！";
constexpr Message kElapsed = "耗时：";

// Anything but "1" reads as off, including an empty or unknown value.
bool Flag(const std::string& stored) { return stored == "1"; }
std::string Flag(bool on) { return on ? "1" : "0"; }

// By now the rule change has been stored, so a failed audit is only logged and the caller still
// gets success.
void Audit(const common::Status& s, std::string_view what) {
  if (!s) spdlog::error("services: sign rule audit of {} failed {}", what, s.error().Message());
}

// A config error of a rule change as the caller should read it.
common::Error RuleError(const common::Error& e) {
  // Only a name conflict gets a localized text; other errors pass through as they are.
  if (e.Kind() == config::kRuleNameTaken) return kNameTaken.TrErr();
  return e;
}

// One probe: post `body` to `url`; the time until the whole answer is read, or "测速失败！" when no 2xx
// answer came within the probe's deadline.
std::string Probe(const std::string& url, std::string body, const char* content_type,
                  const std::function<bool()>& cancelled) {
  common::http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", content_type}};
  req.body = std::move(body);
  req.timeout = SignRule::kProbeDeadline;
  // Caps the answer at 1,048,576 bytes, so a server that keeps sending cannot fill the memory.
  req.max_reply = 1 << 20;
  req.cancelled = cancelled;
  const auto start = std::chrono::steady_clock::now();
  auto resp = common::http::DefaultClient().Do(req);
  // Taken before the result is examined, so logging and the status check do not count towards the
  // time.
  const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
  if (!resp) {
    spdlog::info("services: timestamp speed test {} failed {}", url, resp.error().Message());
    return kProbeFailed.Tr();
  }
  // An error page is no timestamp answer, however fast it came.
  if (resp->status < 200 || resp->status > 299) {
    spdlog::info("services: timestamp speed test {} answered {}", url, resp->status);
    return kProbeFailed.Tr();
  }
  // Two decimals of a millisecond: 123.456 is shown as 123.46ms.
  return kElapsed.Tr() + fmt::format("{:.2f}ms", took.count());
}

}  // namespace

drpc::SignRule ToDrpcRule(const config::Rule& r) {
  drpc::SignRule m;
  m.set_id(r.ID);
  m.set_name(r.Name);
  m.set_cert_hash(r.CertHash);
  m.set_cn(r.CN);
  m.set_sha2_cert_hash(r.SHA2CertHash);
  m.set_sha2_cn(r.SHA2CN);
  m.set_describe(r.Desc);
  m.set_info_url(r.InfoURL);
  m.set_timestamp(r.Timestamp);
  m.set_timestamp_type(static_cast<drpc::TimestampType>(r.TimestampType));
  m.set_file_ext(r.FileExts);
  m.set_enum_sub_dir(Flag(r.EnumSubDir));
  m.set_skip_trusted(Flag(r.SkipSgined));
  m.set_create_at(r.CreateAt);
  m.set_default_rule(r.IsDefault);
  m.set_from(api::EnumValue<drpc::CertSource>(r.For));
  return m;
}

// The id, the creation time and the default mark are taken as the caller sent them. A field added
// here needs its counterpart in ToDrpcRule, or it is lost when a rule is read, edited and sent
// back.
config::Rule FromDrpcRule(const drpc::SignRule& m) {
  config::Rule r;
  r.ID = m.id();
  r.Name = m.name();
  r.CertHash = m.cert_hash();
  r.CN = m.cn();
  r.SHA2CertHash = m.sha2_cert_hash();
  r.SHA2CN = m.sha2_cn();
  r.Desc = m.describe();
  r.InfoURL = m.info_url();
  r.Timestamp = m.timestamp();
  r.TimestampType = m.timestamp_type();
  r.FileExts = m.file_ext();
  r.EnumSubDir = Flag(m.enum_sub_dir());
  r.SkipSgined = Flag(m.skip_trusted());
  r.CreateAt = m.create_at();
  r.IsDefault = m.default_rule();
  r.For = api::EnumString<drpc::CertSource>(static_cast<int>(m.from()));
  return r;
}

std::string AuthenticodeProbeText() {
  const std::string line = common::Base64Encode(std::span<const uint8_t>(probe::kAuthenticode));
  std::string out;
  // substr stops at the end of the text, so the last piece may be shorter: 100 characters give a
  // line of 64 and a line of 36, each with its line break.
  for (size_t at = 0; at < line.size(); at += 64) out += line.substr(at, 64) + "\n";
  return out;
}

api::Reply<drpc::GetSignRuleResp> SignRule::GetSignRuleList(api::Ctx&, const drpc::Paging&) {
  const auto rules = config::Conf().GetRules();
  drpc::GetSignRuleResp resp;
  // Walks the stored rules backwards, so rules stored as A, B, C are listed as C, B, A. The paging
  // request is not used: the whole list is returned and the count is its length.
  for (auto it = rules.rbegin(); it != rules.rend(); ++it) *resp.add_list() = ToDrpcRule(*it);
  resp.set_count(resp.list_size());
  return resp;
}

api::Reply<drpc::EmptyResponse> SignRule::AddSignRule(api::Ctx&, const drpc::SignRule& req) {
  config::Rule r = FromDrpcRule(req);
  // The name must be unique; a conflict comes back as an error that RuleError puts into words for
  // the user.
  if (auto s = config::Conf().AddRule(r, config::RuleNames::Unique); !s) {
    spdlog::error("services: add sign rule failed {}", s.error().Message());
    return std::unexpected(RuleError(s.error()));
  }
  Audit(log::LoggingAddSignRule(r.Name), "adding a rule");
  return drpc::EmptyResponse();
}

api::Reply<drpc::EmptyResponse> SignRule::UpdateSignRule(api::Ctx&, const drpc::SignRule& req) {
  const config::Rule r = FromDrpcRule(req);
  auto updated = config::Conf().UpdateRule(r, config::RuleNames::Unique);
  if (!updated) {
    spdlog::error("services: update sign rule failed {}", updated.error().Message());
    return std::unexpected(RuleError(updated.error()));
  }
  // An update can succeed with a false result; it is then answered as a success but leaves no
  // audit row.
  if (*updated) Audit(log::LoggingModifySignRule(r.Name), "changing a rule");
  return drpc::EmptyResponse();
}

api::Reply<drpc::EmptyResponse> SignRule::DeleteSignRule(api::Ctx&, const drpc::DeleteSignRuleReq& req) {
  // Read before the deletion because the audit row needs the rule's name, which cannot be looked
  // up afterwards.
  auto rule = config::Conf().GetRule(req.rule_id());
  // An unknown id counts as already deleted, so repeating a deletion succeeds.
  if (!rule) return drpc::EmptyResponse();
  if (auto s = config::Conf().DeleteRule(rule->ID); !s) {
    spdlog::error("services: delete sign rule failed {}", s.error().Message());
    return std::unexpected(s.error());
  }
  Audit(log::LoggingDeleteSignRule(rule->Name), "deleting a rule");
  return drpc::EmptyResponse();
}

api::Reply<drpc::GetTimestampServerNamesResp> SignRule::GetTimestampServerNames(api::Ctx&,
                                                                                const drpc::EmptyRequest&) {
  drpc::GetTimestampServerNamesResp resp;
  for (const auto& name : config::TimestampServerNames()) resp.add_names(name);
  return resp;
}

api::Reply<drpc::GetDefultFileExtResp> SignRule::GetDefultFileExt(api::Ctx&, const drpc::EmptyRequest&) {
  drpc::GetDefultFileExtResp resp;
  resp.set_file_ext(std::string(config::DefaultFileExts));
  return resp;
}

api::Reply<drpc::TimestampSpeedTestResp> SignRule::TimestampSpeedTest(api::Ctx& ctx,
                                                                      const drpc::TimestampSpeedTestReq& req) {
  const auto lookup = config::GetTimestampByName(req.timestamp());
  if (!lookup.found || !lookup.server) return std::unexpected(kNoSuchServer.TrErr());
  // A local copy that both probes read by reference. It is declared before the future, whose
  // destructor waits for the task, so the copy outlives the other thread even if this function is
  // left early.
  const config::TimestampServer server = *lookup.server;
  const std::function<bool()> cancelled = [&ctx] { return ctx.IsCancelled(); };

  // Runs on its own thread while the other probe runs on this one, so the test takes about as long
  // as the slower probe: some 5 seconds at the deadline instead of 10.
  auto legacy = std::async(std::launch::async, [&] {
    return Probe(server.URL, AuthenticodeProbeText(), "application/octet-stream", cancelled);
  });
  const std::string rfc3161 =
      Probe(server.RFC3161URL, std::string(probe::kRfc3161.begin(), probe::kRfc3161.end()),
            "application/timestamp-query", cancelled);
  drpc::TimestampSpeedTestResp resp;
  resp.set_rfc3161(rfc3161);
  // Waits for the other thread if its probe is not finished yet.
  resp.set_authenticode(legacy.get());
  return resp;
}

}  // namespace dastrin::services

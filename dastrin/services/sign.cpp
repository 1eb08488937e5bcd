// Signing one file by rule and mode, and the modes a rule allows.
#include "dastrin/services/sign.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "common/gotext.h"
#include "dastrin/api/enums.h"
#include "dastrin/foundation/auditlog.h"
#include "dastrin/foundation/children.h"
#include "dastrin/remote/mirelle.h"
#include "dastrin/remote/pellion_sign.h"
#include "dastrin/services/errors.h"
#include "dastrin/wincrypt/childrun.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/myerr.h"

namespace dastrin::services {

namespace fs = std::filesystem;
using message::Message;

namespace {

// The words of a skip line of talvex (sign and pellion, English and Chinese), after the tag.
bool IsSkipLine(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  // The comparison is exact once trailing CR and LF are cut: "skip the valid signature.\r\n"
  // counts as a skip line, the same words with anything before or after them do not. Remote()
  // relies on this to tell a deliberate skip from a run that produced nothing.
  return text == "skip the valid signature." || text == "跳过数字签名有效的文件";
}

// A rule as Go's %#v shows a record: its type and every field by name.
std::string RuleText(const config::Rule& r) {
  // Each doubled brace prints one literal brace. The arguments below are matched by position, so a
  // new field needs its placeholder and its argument at the same place in both lists.
  return fmt::format(
      "config.Rule{{ID:\"{}\", Name:\"{}\", CertHash:\"{}\", CN:\"{}\", SHA2CertHash:\"{}\", SHA2CN:\"{}\", "
      "Desc:\"{}\", InfoURL:\"{}\", Timestamp:\"{}\", TimestampType:{}, FileExts:\"{}\", EnumSubDir:\"{}\", "
      "SkipSgined:\"{}\", CreateAt:\"{}\", For:\"{}\", IsDefault:{}}}",
      r.ID, r.Name, r.CertHash, r.CN, r.SHA2CertHash, r.SHA2CN, r.Desc, r.InfoURL, r.Timestamp, r.TimestampType,
      r.FileExts, r.EnumSubDir, r.SkipSgined, r.CreateAt, r.For, r.IsDefault);
}

std::string Sprintf(std::string_view format, const std::string& arg) { return common::GoSprintf(format, {arg}); }

}  // namespace

// The map holds only weak pointers, so a file's mutex lives exactly as long as some Hold or some
// caller waiting in here owns it. Two callers with the same path get the same mutex, while callers
// with different paths do not block each other.
FileLocks::Hold FileLocks::Lock(const std::string& path) {
  std::shared_ptr<std::mutex> m;
  {
    std::lock_guard lock(mu_);
    // Entries whose last owner has gone are dropped on each call, which keeps the map from growing
    // with every file ever signed.
    for (auto it = locks_.begin(); it != locks_.end();) it = it->second.expired() ? locks_.erase(it) : std::next(it);
    auto& slot = locks_[path];
    // A slot just created by operator[] is an empty weak pointer, and lock() on it gives null, so
    // a new path and a path purged above both take the branch that makes a mutex.
    m = slot.lock();
    if (!m) {
      m = std::make_shared<std::mutex>();
      slot = m;
    }
  }
  // The file's mutex is locked here, in Hold's constructor, after mu_ has been released. Waiting
  // under mu_ would make one long signing run stall the callers of all other files.
  return Hold(std::move(m));
}

std::string UserFacing(const common::Error& e, std::string_view fallback) {
  // This test comes first, so an error made by the signing engine keeps its own text and neither
  // the fallback nor the note about a changed file is added.
  if (myerr::IsError(e)) return e.Message();
  // The one reason that is the user's business whatever the step: another program's change was kept.
  const std::string changed = common::IsFileChanged(e) ? std::string(common::kFileChangedText) : std::string();
  // With an empty fallback the result may be empty, and the caller must handle that; Local() uses
  // it to choose between its message with a reason and the one without.
  if (fallback.empty()) return changed;
  // A fallback found among the known messages is translated; other text is shown as it was given.
  auto m = Message::Find(fallback);
  const std::string text = m ? m->Tr() : std::string(fallback);
  return changed.empty() ? text : text + " (" + changed + ")";
}

// Unset and empty both mean that nothing is forced.
bool Forced(std::string_view word) {
  const char* v = std::getenv("DASTRIN_FORCE");
  if (!v || !*v) return false;
  // Commas are put around both the list and the word so that only whole words match:
  // "a,sign-crash" becomes ",a,sign-crash," and contains ",sign-crash,", while "sign-crash2" does
  // not. Spaces are not trimmed.
  return ("," + std::string(v) + ",").find("," + std::string(word) + ",") != std::string::npos;
}

// One Sign call: the request, its stream, and what the steps learn on the way.
class SignService::Run {
 public:
  // The request and the stream are kept by reference, so a Run must not outlive the Sign call that
  // made it.
  Run(SignService& svc, const drpc::SignReq& req, api::DastrinSignService_SignServer& stream)
      : svc_(svc), req_(req), stream_(stream) {}

  common::Status Go();

 private:
  // Reports one step to the caller under the file name exactly as it was requested, not the
  // resolved path, so the user interface can match the message to its own entry.
  void Send(const std::string& text, drpc::StateLevel level) {
    drpc::SignResp r;
    r.set_file_name(req_.file_name());
    r.set_state_msg(text);
    r.set_state_level(level);
    (void)stream_.Send(r);  // the user interface may have gone: the work goes on to its end
  }
  common::Status Timestamp();
  common::Status Local();
  common::Status Remote();

  SignService& svc_;
  const drpc::SignReq& req_;
  api::DastrinSignService_SignServer& stream_;
  fs::path abs_;   // the name as requested, absolute
  fs::path file_;  // the regular file it leads to (p7sign::TargetFile)
  // The last part of the requested name, used in the audit rows and handed to the remote signers
  // as the name of the file.
  std::string base_;
  config::Rule rule_;
};

// Resolves the file and the rule, takes the file's lock and hands over to one of the three ways of
// signing. Most failures are told through a StateFailed message and end the call with an empty,
// successful status; a returned error is kept for cases such as an unknown platform or a missing
// program. A caller therefore has to read the messages to know whether the file was signed.
common::Status SignService::Run::Go() {
  const std::string& name = req_.file_name();
  std::error_code ec;
  abs_ = fs::absolute(name, ec);
  if (ec) {
    spdlog::error("services: sign abs {} {}", name, ec.message());
    Send(Message("签名失败！ (读取文件路径失败)").Tr(), drpc::StateFailed);
    return {};
  }
  base_ = abs_.filename().string();
  // Every step works on the file the name leads to, found once; messages and audit rows keep the name.
  auto target = p7sign::TargetFile(abs_);
  if (!target) {
    spdlog::error("services: sign stat {} {}", abs_.string(), target.error().Message());
    Send(Message("签名失败！ (读取文件失败)").Tr(), drpc::StateFailed);
    return {};
  }
  file_ = std::move(*target);
  auto rule = config::Conf().GetRule(req_.rule_id());
  if (!rule) {
    spdlog::error("services: sign can not get rule {}", req_.rule_id());
    Send(Message("签名失败！ (未找到指定规则)").Tr(), drpc::StateFailed);
    return {};
  }
  // Copied into the Run, so all later steps see the same rule.
  rule_ = *rule;

  // Runs on one file take turns: each starts from the file the one before left.
  auto hold = svc_.locks_.Lock(file_.string());
  // Has to stay ahead of the certificate lookup: a timestamp needs no certificate, and a rule
  // without any must still be able to add one.
  if (req_.sign_mode() == drpc::AppendTS) return Timestamp();

  CertRef c1 = rule_.CertHash.empty() ? nullptr : svc_.registry_->GetCertificate(rule_.CertHash, rule_.For);
  CertRef c2 = rule_.SHA2CertHash.empty() ? nullptr : svc_.registry_->GetCertificate(rule_.SHA2CertHash, rule_.For);
  // One certificate is enough to go on. This is reached both when the rule names no certificate
  // and when the registry finds none of those it names.
  if (!c1 && !c2) {
    Send(Message("签名失败！ (未指定签名证书)").Tr(), drpc::StateFailed);
    return {};
  }
  if (rule_.For == "Local") return Local();
  if (rule_.For == "Mirelle" || rule_.For == "Pellion" || rule_.For == "Share") return Remote();
  return std::unexpected(ErrUnsupportPlatform.TrErr());
}

common::Status SignService::Run::Timestamp() {
  Send(Message("开始进行时间戳补签...").Tr(), drpc::StateNormal);
  // ModifyWithTalvex takes no lock itself; the one taken in Go() covers it. Locking the same
  // std::mutex again on this thread would be undefined behaviour.
  auto done = svc_.ModifyWithTalvex(file_.string(), [&](const std::string& program, const std::string& in,
                                                        const std::string& out) {
    return p7sign::AddTimestamp(program, in, out, rule_.Timestamp);
  });
  if (!done) {
    Send(UserFacing(done.error(), "追加时间戳失败！"), drpc::StateFailed);
    return done;
  }
  Send(Message("追加时间戳成功！").Tr(), drpc::StateSuccess);
  return {};
}

common::Status SignService::Run::Local() {
  core::SignFileParam p;
  p.CertHash = rule_.CertHash;
  p.SHA2CertHash = rule_.SHA2CertHash;
  p.FileName = file_.string();
  p.SignHashMode = api::EnumString<drpc::SignMode>(req_.sign_mode());
  p.Desc = rule_.Desc;
  p.InfoURL = rule_.InfoURL;
  p.Timestamp = rule_.Timestamp;
  (void)log::LoggingStartToSign(base_);
  Send(Message("开始签名...").Tr(), drpc::StateNormal);
  // Only the two modes that involve a second signature are refused for MSI; SHA1Sign and SHA2Sign
  // go on to the engine.
  if (abs_.extension() == ".msi" && (req_.sign_mode() == drpc::DualSign || req_.sign_mode() == drpc::SHA2Append)) {
    Send(Message("本地双签名不支持MSI文件，请使用Pellion服务").Tr(), drpc::StateFailed);
    return {};
  }
  // The guard: an engine that fails abnormally ends this call with a failure, not the service.
  try {
    // Thrown inside the try block so that it takes the same path as a real fault of the engine.
    if (Forced("sign-crash")) throw std::runtime_error("runtime error: forced fault of the signing engine");
    auto signed_ = core::SignFile(p);
    if (!signed_) {
      (void)log::LoggingFileSignFailed(base_);
      const std::string text = UserFacing(signed_.error(), "");
      Send(text.empty() ? Message("签名失败！").Tr() : Sprintf(Message("签名失败！(%s)").Tr(), text), drpc::StateFailed);
      spdlog::error("services: local sign failed {}", signed_.error().Message());
      return {};
    }
  } catch (const std::exception& e) {
    spdlog::error("Sign Recovered in f{}", e.what());
    Send(Message("签名失败！").Tr(), drpc::StateFailed);
    return {};
  } catch (...) {
    spdlog::error("Sign Recovered in f{}", "unknown fault");
    Send(Message("签名失败！").Tr(), drpc::StateFailed);
    return {};
  }
  Send(Message("签名成功").Tr(), drpc::StateSuccess);
  (void)log::LoggingSignSuccessful(base_);
  return {};
}

// The child program never writes to the user's file: it reads that file and writes to a path in a
// run folder, and the result replaces the file only after the run has succeeded and the file is
// found unchanged.
common::Status SignService::Run::Remote() {
  const std::string program = children::LookPath(svc_.paths_.bin, p7sign::kSigningProgram);
  if (program.empty()) {
    spdlog::error("services: sign stat talvex.exe {}", (svc_.paths_.bin / p7sign::kSigningProgram).string());
    return std::unexpected(ErrReadCoreComponents.TrErr());
  }
  // The file as the run finds it: its output replaces only that file.
  auto read = common::StampOf(file_);
  if (!read) {
    spdlog::error("services: sign stat {} {}", file_.string(), read.error().Message());
    Send(Message("签名失败！ (读取文件失败)").Tr(), drpc::StateFailed);
    return {};
  }
  // The output path lies inside this folder, so the folder object must stay alive until the rename
  // below is done.
  auto folder = p7sign::RunFolder::Beside(file_);
  if (!folder) {
    spdlog::error("services: sign tempdir {}", folder.error().Message());
    return std::unexpected(ErrCreateTempDir.TrErr());
  }
  const fs::path out = folder->Output(file_.filename().string());
  const bool skip = rule_.SkipSgined == "1";
  remote::Relayed relayed;
  common::Status run;
  if (rule_.For == "Mirelle") {
    const std::string addr = config::Conf().GetServerAddr("Mirelle");
    if (addr.empty()) return std::unexpected(ErrReadConfigFailed.TrErr());
    // Filled by position, so the order of the values must follow the order of the fields in
    // mirelle::SignParam.
    mirelle::SignParam p{req_.sign_mode(), program,      addr,  rule_.CertHash, rule_.SHA2CertHash,
                         rule_.Desc,       rule_.InfoURL, skip, rule_.Timestamp, base_,
                         file_.string(),   out.string()};
    (void)log::LoggingStartToSign(base_);
    run = mirelle::Sign(p, stream_, relayed);
  } else {
    // Rules for "Pellion" and for "Share" both go through this one server entry; only CertFrom
    // below tells them apart.
    auto entry = config::Conf().GetServerConfig("Pellion");
    if (!entry || entry->Addr.empty() || entry->OperatorHash.empty())
      return std::unexpected(ErrReadConfigFailed.TrErr());
    pellion::SignParam p;
    p.Mode = req_.sign_mode();
    p.Server = entry->Addr;
    p.OperatorHash = entry->OperatorHash;
    p.Bin = program;
    p.CertHash = rule_.CertHash;
    p.SHA2CertHash = rule_.SHA2CertHash;
    p.Desc = rule_.Desc;
    p.InfoURL = rule_.InfoURL;
    p.Skip = skip;
    p.Timestamp = rule_.Timestamp;
    p.CertFrom = rule_.For == "Share" ? "share" : "pellion";
    p.FileName = base_;
    p.FileInPath = file_.string();
    p.FileOutPath = out.string();
    (void)log::LoggingStartToSign(base_);
    run = pellion::Sign(p, stream_, relayed);
  }
  if (!run) {
    (void)log::LoggingSignFailedWithErr(base_, run.error().Message());
    // A child that failed has said why on its standard error; one that failed without a word (a crash, a
    // deadline) gets the reason from here, or the user would read no failure at all.
    if (!remote::IsExitError(run.error()) || relayed.err.empty())
      Send(Sprintf(Message("签名失败！(%s)").Tr(), run.error().Message()), drpc::StateFailed);
    return {};
  }
  // Three outcomes follow a run that succeeded. With output, the file is replaced. Without output,
  // but with skipping on and a skip line as the last relayed line, the file is left alone and the
  // call ends well. Without output in any other case, the run counts as a failure.
  const bool written = folder->Written();
  if (!written && skip && !relayed.out.empty() && IsSkipLine(relayed.out.back()))
    return {};  // already validly signed: talvex said so and wrote nothing; the file stays as it is
  // The stamp taken before the run goes along, so a change another program made meanwhile is
  // detected and that program's version is kept.
  auto moved =
      written ? p7sign::ReplaceByRename(out, file_, &*read) : common::Status(common::Fail("talvex wrote no output"));
  if (!moved && common::IsFileChanged(moved.error())) {
    Send(Sprintf(Message("签名失败！(%s)").Tr(), common::kFileChangedText), drpc::StateFailed);
    spdlog::error("services: sign move file failed {}", moved.error().Message());
    (void)log::LoggingSignFailedWithErr(base_, common::kFileChangedText);
    return {};
  }
  if (!moved) {
    Send(Message("签名失败！ (写入文件失败)").Tr(), drpc::StateFailed);
    spdlog::error("services: sign move file failed {}", moved.error().Message());
    (void)log::LoggingSignFailedWithErr(base_, Message("文件写入失败").Tr());
    return {};
  }
  remote::SendHeld(relayed, stream_);  // talvex's success line, now that it is true
  (void)log::LoggingSignSuccessful(base_);
  return {};
}

common::Status SignService::Sign(const drpc::SignReq& req, api::DastrinSignService_SignServer& stream) {
  return Run(*this, req, stream).Go();
}

// The caller must already hold the file's lock, as Go() and Remove() do. The program is looked up
// first, so no copy is made when it is missing.
common::Status SignService::ModifyWithTalvex(
    const std::string& file,
    const std::function<common::Status(const std::string&, const std::string&, const std::string&)>& run) {
  const std::string program = children::LookPath(paths_.bin, p7sign::kSigningProgram);
  if (program.empty()) return std::unexpected(ErrReadCoreComponents.TrErr());
  auto done = p7sign::RunOnCopy(file, [&](const std::string& in, const std::string& out) { return run(program, in, out); });
  // Two kinds of error are logged and replaced by a text for the user; others, including those of
  // `run` itself, reach the caller unchanged.
  if (!done && done.error().Kind() == p7sign::kRunFolderKind) {
    spdlog::error("services: before remove tempdir {}", done.error().Message());
    return std::unexpected(ErrCreateTempDir.TrErr());
  }
  if (!done && done.error().Kind() == p7sign::kNotAFileKind) {
    spdlog::error("services: stat {} {}", file, done.error().Message());
    return std::unexpected(ErrReadFile.TrErr());
  }
  return done;
}

api::Reply<drpc::GetSignModeResp> SignService::GetSignModes(api::Ctx&, const drpc::GetSignModeReq& req) {
  drpc::GetSignModeResp resp;
  auto rule = config::Conf().GetRule(req.rule_id());
  // An unknown rule gives an empty list of modes, not an error.
  if (!rule) return resp;
  spdlog::debug("services: get sign modes rule {}", RuleText(*rule));
  CertRef certs[2];
  const std::string* hashes[2] = {&rule->CertHash, &rule->SHA2CertHash};
  const auto now = std::chrono::system_clock::now();
  for (int i = 0; i < 2; ++i) {
    if (hashes[i]->empty()) continue;
    certs[i] = registry_->GetCertificate(*hashes[i], rule->For);
    if (!certs[i]) continue;
    // One expired certificate fails the whole request, even if the rule's other certificate is
    // still valid.
    if (certs[i]->NotAfter < now)
      return std::unexpected(common::Error(Sprintf(Message("签名证书（%s）已过期").Tr(), certs[i]->Subject.CommonName)));
    spdlog::debug("services: get sign modes {}{}", *hashes[i], certs[i]->SignHash);
  }
  auto is = [&](int i, const char* hash) { return certs[i] && certs[i]->SignHash == hash; };
  // Two certificates are needed and the second must be SHA256; the hash of the first does not
  // matter.
  const bool dual = certs[0] && certs[1] && is(1, "SHA256");
  const bool sha2 = is(0, "SHA256") || is(1, "SHA256");
  // A SHA256 certificate also allows the SHA1 mode. For example, a rule with one SHA256
  // certificate and a timestamp server offers SHA2Sign, SHA2Append, SHA1Sign and AppendTS, but not
  // DualSign.
  const bool sha1 = sha2 || is(0, "SHA1") || is(1, "SHA1");
  auto add = [&](drpc::SignMode m, const Message& text) {
    auto* info = resp.add_modes();
    info->set_mode(m);
    info->set_desc(text.Tr());
  };
  if (dual) add(drpc::DualSign, "双签名(兼容XP、支持RFC3161)");
  if (sha2) {
    add(drpc::SHA2Sign, "SHA256签名(不兼容XP、支持RFC3161)");
    add(drpc::SHA2Append, "SHA256追加签名(支持RFC3161)");
  }
  if (sha1) add(drpc::SHA1Sign, "SHA1签名(过时的，win7以上将淘汰)");
  // Depends on the timestamp server alone, so a rule with no usable certificate can still offer
  // this mode.
  if (!rule->Timestamp.empty()) add(drpc::AppendTS, "时间戳(单独进行时间戳补签)");
  return resp;
}

}  // namespace dastrin::services

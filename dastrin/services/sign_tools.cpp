// Verification and file tools of the signing service: verdicts, signature trees, removal of signatures and
// timestamps through talvex, cabinets and catalogs.
#include <filesystem>

#include <spdlog/spdlog.h>

#include "common/strings.h"
#include "dastrin/foundation/children.h"
#include "dastrin/remote/mirelle.h"
#include "dastrin/services/errors.h"
#include "dastrin/services/sign.h"
#include "dastrin/wincrypt/childrun.h"
#include "dastrin/wincrypt/core.h"
#include "dastrin/wincrypt/makecat.h"

namespace dastrin::services {

namespace fs = std::filesystem;
using message::Message;

namespace {

// Cuts white space at both ends only: " a b \n" becomes "a b". Text made of nothing but white
// space has to return early, because substr from npos would throw.
std::string Trim(std::string s) {
  const auto b = s.find_first_not_of(" \t\r\n\v\f");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n\v\f") - b + 1);
}

// Without the separator the whole text comes back, so an error message that has no prefix is still
// shown in full.
std::string AfterLast(const std::string& s, std::string_view sep) {
  const size_t at = s.rfind(sep);
  return at == std::string::npos ? s : s.substr(at + sep.size());
}

// One signature's entries: its own, then those of the signatures nested in it.
void ToVerifyDetails(const std::shared_ptr<mscrypt::SigDetail>& d, std::vector<drpc::VerifyDetail>& out) {
  // A null detail adds nothing. This ends the recursion and also covers a signature without a
  // timestamp, where the call below passes null.
  if (!d) return;
  drpc::VerifyDetail v;
  std::vector<CertRef> chain(d->CertChain.begin(), d->CertChain.end());
  for (auto& c : ToDrpcSimpleCerts(chain)) *v.mutable_signing_cert()->add_chain() = std::move(c);
  // The verdict of the first certificate stands for the whole chain; an empty chain is not
  // trusted.
  v.mutable_signing_cert()->set_trusted(!d->CertChain.empty() && d->CertChain.front()->IsTrust);
  v.set_kerneled(d->Kerneled);
  v.set_message_digest_algo(d->MsgDigestAlgo);
  v.set_digest_encrypted_algo(d->DigestEncryptedAlgo);
  for (const auto& a : d->AAttrs) {
    auto* attr = v.add_auth_attrs();
    attr->set_name(a.Type);
    attr->set_value(a.Content);
  }
  std::vector<drpc::VerifyDetail> ts;
  // A timestamp is converted like a signature of its own, into a separate list that becomes part
  // of this entry. If both kinds are present, the counter signature is the one shown.
  ToVerifyDetails(d->CounterSignTS ? d->CounterSignTS : d->RFC3161TS, ts);
  for (auto& t : ts) *v.add_time_stamp() = std::move(t);
  out.push_back(std::move(v));
  // Nested signatures go into the same flat list, after the entry that holds them: a signature A
  // with B nested in it gives A, B.
  for (const auto& u : d->UAttrs) ToVerifyDetails(u.Content, out);
}

// A new last child of `parent`, keyed by the parent's key and its position.
drpc::TreeNode* AddChild(drpc::TreeNode& parent, std::string title) {
  // The key has to be built before the child is added, since the current number of children is the
  // new child's position: under "0" with two children the next one gets "0-2".
  const std::string key = parent.key() + "-" + std::to_string(parent.children_size());
  drpc::TreeNode* c = parent.add_children();
  c->set_title(std::move(title));
  c->set_key(key);
  return c;
}

// Envelope nodes for `list` under the parent: keys "parent-i", children "parent-i-j", and so on.
void AddEnvelopes(const google::protobuf::RepeatedPtrField<drpc::VerifyDetail>& list, drpc::TreeNode& parent) {
  // Titles count from 1 and keys from 0. The first envelope under "0" is number 1 with key "0-0";
  // its digest is "0-0-0", its cipher "0-0-1", its chain "0-0-2" and its attributes "0-0-3". A
  // timestamp node, added only when there is one, gets "0-0-4".
  for (int i = 0; i < list.size(); ++i) {
    const auto& v = list[i];
    drpc::TreeNode* env = AddChild(parent, Message("数字信封{{.Number}}").Localize({{"Number", i + 1}}));
    AddChild(*env, Message("摘要算法：").Tr() + v.message_digest_algo());
    AddChild(*env, Message("加密算法：").Tr() + v.digest_encrypted_algo());
    drpc::TreeNode* chain = AddChild(*env, Message("签名证书链").Tr());
    for (const auto& c : v.signing_cert().chain()) {
      drpc::TreeNode* cert = AddChild(*chain, c.common_name());
      AddChild(*cert, Message("签名算法：").Tr() + c.sign_algo());
      AddChild(*cert, Message("颁发者：").Tr() + c.issuer());
      AddChild(*cert, Message("指纹：").Tr() + c.hash());
      AddChild(*cert, Message("有效期：").Tr() + c.not_before() + " ~ " + c.not_after());
    }
    drpc::TreeNode* attrs = AddChild(*env, Message("可验证属性").Tr());
    for (const auto& a : v.auth_attrs()) AddChild(*attrs, a.name() + ": " + a.value());
    if (!v.time_stamp().empty()) {
      drpc::TreeNode* ts =
          AddChild(*env, v.message_digest_algo() == "SHA1" ? Message("附属时间戳").Tr() : Message("RFC3161时间戳").Tr());
      // A timestamp's entries have the same shape as a signature's, so the same function draws
      // them one level deeper. It stops at an entry that has no timestamp.
      AddEnvelopes(v.time_stamp(), *ts);
    }
  }
}

}  // namespace

// An invalid signature is a normal answer here: the verdict is in the message and the state level,
// and the call itself does not return an error.
api::Reply<drpc::SignVerifyResp> SignService::VerifySign(api::Ctx&, const drpc::FileNameMsg& req) {
  drpc::SignVerifyResp resp;
  auto v = core::SignVerify(req.file_name());
  if (!v || !v->verified) {
    const std::string text = v ? std::string() : v.error().Message();
    if (!v) spdlog::error("SignVerify fail: {}", text);
    // Only the part after the last colon is shown, so "a: b: c" becomes "c"; the full text goes to
    // the log. A file that was checked without an error but not verified has no text, and the
    // brackets stay empty.
    resp.set_verify_msg(Message("签名无效！({{.Msg}})").Localize({{"Msg", Trim(AfterLast(text, ":"))}}));
    resp.set_state_level(drpc::StateFailed);
    return resp;
  }
  std::string desc;
  drpc::StateLevel level = drpc::StateSuccess;
  // Without details the answer is still a success, only with an empty description.
  if (const auto& d = v->detail) {
    desc = d->SignerCount != 0 ? Message("双签名").Tr() : d->MsgDigestAlgo;
    if (d->Kerneled) desc += Message(", 驱动交叉").Tr();
    // A missing timestamp lowers the level to a warning though the signature is valid. A SHA256
    // signature without one is described as "SHA256, 无时间戳" before translation.
    if (!d->CounterSignTS && !d->RFC3161TS) {
      desc += Message(", 无时间戳").Tr();
      level = drpc::StateWarning;
    }
  }
  resp.set_verify_msg(Message("签名有效！({{.Desc}})").Localize({{"Desc", desc}}));
  resp.set_state_level(level);
  return resp;
}

api::Reply<drpc::GetFileDetailResp> SignService::GetFileDetail(api::Ctx&, const drpc::FileNameMsg& req) {
  if (auto s = core::ShowProperty(req.file_name()); !s) {
    spdlog::error("GetFileDetail fail: {}", s.error().Message());
    return std::unexpected(s.error());
  }
  return drpc::GetFileDetailResp();
}

api::Reply<drpc::RemoveResp> SignService::Remove(const drpc::FileNameMsg& req, bool timestamps) {
  drpc::RemoveResp resp;
  // The success text is filled in up front; on failure the error is returned in place of this
  // reply.
  resp.set_result(timestamps ? Message("删除时间戳成功").Tr() : Message("删除数字签名成功").Tr());
  resp.set_state_level(drpc::StateSuccess);
  std::error_code ec;
  // The path is made canonical so that different spellings of one name share a lock.
  // ModifyWithTalvex does not lock, so the hold must last until it has returned.
  auto hold = locks_.Lock(fs::weakly_canonical(fs::absolute(req.file_name(), ec), ec).string());
  auto done = ModifyWithTalvex(req.file_name(), [&](const std::string& program, const std::string& in,
                                                      const std::string& out) {
    return p7sign::Remove(program, in, out, timestamps ? "--ts" : "--sig");
  });
  // The user interface receives the error's own text; the reply is not sent with it.
  if (!done) return std::unexpected(done.error());
  return resp;
}

api::Reply<drpc::RemoveResp> SignService::RemoveSignture(api::Ctx&, const drpc::FileNameMsg& req) {
  return Remove(req, false);
}

api::Reply<drpc::RemoveResp> SignService::RemoveTimestamp(api::Ctx&, const drpc::FileNameMsg& req) {
  return Remove(req, true);
}

api::Reply<drpc::SigDetailResp> SignService::SigDetail(api::Ctx&, const drpc::FileNameMsg& req) {
  drpc::SigDetailResp resp;
  // Clears any entries and returns a copy of the reply, so a failure is sent as an ordinary answer
  // with StateFailed.
  auto failed = [&](const std::string& msg) {
    resp.clear_list();
    resp.set_result(Message("未获取到签名！{{.MSG}}").Localize({{"MSG", msg}}));
    resp.set_state_level(drpc::StateFailed);
    return resp;
  };
  auto d = core::SigDetail(req.file_name());
  // The separator includes the space, so the colon of a drive such as "C:\x" does not cut the
  // text.
  if (!d) return failed(AfterLast(d.error().Message(), ": "));
  std::vector<drpc::VerifyDetail> details;
  ToVerifyDetails(*d, details);
  google::protobuf::RepeatedPtrField<drpc::VerifyDetail> list(details.begin(), details.end());
  drpc::TreeNode top;
  // This root only gives the keys their first part and is not sent; its children become the list,
  // with keys "0-0", "0-1" and so on.
  top.set_key("0");
  AddEnvelopes(list, top);
  // A null detail from the engine ends up here as an empty list and is reported as no signature
  // found.
  if (details.empty() || top.children().empty()) return failed("");
  *resp.mutable_list() = std::move(*top.mutable_children());
  resp.set_result(Message("获取签名详情成功！").Tr());
  resp.set_state_level(drpc::StateSuccess);
  return resp;
}

api::Reply<drpc::MakeCabResp> SignService::MakeCab(api::Ctx&, const drpc::MakeCabReq& req) {
  drpc::MakeCabResp resp;
  resp.set_result(Message("打包成功").Tr());
  resp.set_output(req.output());
  // At least one input file and an output path are needed; this is checked before the program is
  // looked up.
  if (req.output().empty() || req.file_name().empty()) return std::unexpected(Message("打包参数不正确").TrErr());
  const std::string program = children::LookPath(paths_.bin, "makecab");
  if (program.empty()) {
    spdlog::error("look path fail: {}: not found", (paths_.bin / "makecab").string());
    return std::unexpected(Message("无法读取打包核心组件").TrErr());
  }
  std::vector<std::string> files(req.file_name().begin(), req.file_name().end());
  if (auto s = mirelle::MakeCab(program, files, req.output()); !s)
    return std::unexpected(common::Error(Message("Cab打包失败, {{.Err}}").Localize({{"Err", s.error().Message()}})));
  return resp;
}

api::Reply<drpc::MakeCabResp> SignService::MakeCat(api::Ctx&, const drpc::MakeCabReq& req) {
  drpc::MakeCabResp resp;
  resp.set_result(Message("打包成功").Tr());
  resp.set_output(req.output());
  if (req.output().empty() || req.file_name().empty()) {
    std::string list;
    // Joins the names with single spaces and none in front, for the log line only.
    for (const auto& f : req.file_name()) list += (list.empty() ? "" : " ") + f;
    spdlog::error("bad request in: [{}]; out: {}", list, req.output());
    return std::unexpected(Message("打包参数不正确").TrErr());
  }
  std::vector<std::string> files(req.file_name().begin(), req.file_name().end());
  // Unlike MakeCab, this method looks up no program in the bin folder, so it has no error for a
  // missing component.
  if (auto s = mscrypt::MakeCat(files, req.output()); !s)
    return std::unexpected(common::Error(Message("Cat打包失败, {{.Err}}").Localize({{"Err", s.error().Message()}})));
  return resp;
}

}  // namespace dastrin::services

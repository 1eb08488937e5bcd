// The certificate service's USB-key operations: initialise a token, survey the tokens, verify an EV
// initialization code, install the EV certificate with progress on a stream, release the token module.
// The road of an enrolment (the outside CA or Brevant) is chosen by the code of the latest verification.
#include <atomic>
#include <cctype>
#include <chrono>
#include <regex>

#include <spdlog/spdlog.h>

#include "common/gotext.h"
#include "dastrin/foundation/message.h"
#include "dastrin/keys/evcert.h"
#include "dastrin/keys/ukey.h"
#include "dastrin/services/certificate.h"

namespace dastrin::services {

namespace {

using message::Message;

// Initialization codes of the Brevant road start with this.
constexpr std::string_view kBrevantPrefix = "bv-";

// true: the next installation takes the Brevant road. Set by every verification from its code.
std::atomic<bool> is_brevant{false};

// Slot IDs travel as int32 in the local API; the bits are kept both ways.
CK_SLOT_ID SlotOf(int32_t id) { return static_cast<CK_SLOT_ID>(static_cast<uint32_t>(id)); }
// Only the low 32 bits travel, so slot 0xFFFFFFFF goes out as -1. On the way back SlotOf passes
// through uint32_t first, which gives 4294967295 again and keeps the sign from spreading into a
// wider CK_SLOT_ID.
int32_t SlotId(CK_SLOT_ID slot) { return static_cast<int32_t>(static_cast<uint32_t>(slot)); }

// The message needs exactly one %s, which takes the error's text.
std::string Localize(const Message& m, const common::Error& e) { return common::GoSprintf(m.Tr(), {e.Message()}); }

// "March 5, 2021" -> "2021-03-05"; a date in any other form is passed on as it is.
std::string ExpirationDate(const std::string& text) {
  // Lower case and in calendar order, because the index plus one is the month's number: "march" at
  // index 2 gives 3.
  static const char* const kMonths[] = {"january", "february", "march",     "april",   "may",      "june",
                                        "july",    "august",   "september", "october", "november", "december"};
  // Compiled once, on the first call. It admits at most two digits for the day and four for the
  // year, so the std::stoi calls below can neither fail nor overflow.
  static const std::regex form("^([A-Za-z]+) ([0-9]{1,2}), ([0-9]{4})$");
  std::smatch m;
  if (!std::regex_match(text, m, form)) return text;
  std::string name = m[1].str();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  int month = 0;
  for (int i = 0; i < 12; ++i)
    if (name == kMonths[i]) month = i + 1;
  const int day = std::stoi(m[2].str());
  const int year = std::stoi(m[3].str());
  const auto ymd = std::chrono::year{year} / std::chrono::month{static_cast<unsigned>(month)} /
                   std::chrono::day{static_cast<unsigned>(day)};
  // An unknown month leaves month at 0, which chrono accepts and merely reports as not ok. "Foo 5,
  // 2021" and "February 30, 2021" therefore both come back unchanged.
  if (month == 0 || !ymd.ok()) return text;
  return fmt::format("{:04}-{:02}-{:02}", year, month, day);
}

std::string TokenListText(const drpc::CheckUKeyStatusResp& r) {
  // The opening bracket makes the length 1, so a longer text means an entry has been written and a
  // blank is due. An empty list gives "[]".
  std::string out = "[";
  for (const auto& t : r.list())
    out += fmt::format("{}{{Label:{} ProductId:{} SerialNumber:{} SupportFips:{} SlotId:{}}}", out.size() > 1 ? " " : "",
                       t.label(), t.product_id(), t.serial_number(), t.support_fips(), t.slot_id());
  return out + "]";
}

}  // namespace

// The token module behind p11::Global() is the one CheckUKeyStatus and FinalizeP11Ctx work on. A
// failure is returned as the error itself, so a client that receives a reply knows the token was
// initialised.
api::Reply<drpc::InitUKeyResp> Certificate::InitUKey(api::Ctx&, const drpc::InitUKeyReq& req) {
  drpc::InitUKeyResp resp;
  resp.set_code(0);
  resp.set_result(Message("初始化设备成功").Tr());
  if (auto st = p11::Global().InitUKey(SlotOf(req.slot_id()), req.ukey_name(), req.user_pin(), req.admin_pin()); !st) {
    resp.set_code(-1);
    resp.set_result(st.error().Message());
    spdlog::error("services: init ukey: {}", st.error());
    return std::unexpected(st.error());
  }
  return resp;
}

api::Reply<drpc::CheckUKeyStatusResp> Certificate::CheckUKeyStatus(api::Ctx&, const drpc::CheckUKeyStatusReq& req) {
  spdlog::debug("checkUKeyStatus {}", req.first());
  drpc::CheckUKeyStatusResp resp;
  resp.set_code(0);
  resp.set_result(Message("检测设备状态正常").Tr());
  auto tokens = p11::Global().CheckUKeyExist(req.first());
  if (!tokens) {
    resp.set_code(-1);
    resp.set_result(Localize(Message("检测设备状态异常，%s"), tokens.error()));
    spdlog::error("services: check ukey status: {}", tokens.error());
    return std::unexpected(tokens.error());
  }
  for (const auto& [slot, info] : *tokens) {
    auto* t = resp.add_list();
    t->set_label(info->Info.Label);
    t->set_product_id(info->Info.ManufacturerID);
    t->set_serial_number(info->Info.SerialNumber);
    // The FIPS information may be absent; such a token is reported as not supporting it.
    t->set_support_fips(info->SupportFips && info->SupportFips->State);
    // Clients send this number back as slot_id in the other calls, where SlotOf restores the slot.
    t->set_slot_id(SlotId(slot));
  }
  // Finding no token is not an error: the code stays 0, the list is empty and only the text
  // changes.
  if (resp.list().empty()) resp.set_result(Message("未检测到设备").Tr());
  spdlog::debug("token list:{}", TokenListText(resp));
  return resp;
}

// Besides checking the code, this sets is_brevant, which InstallEVCert reads, so a verification
// has to come before an installation. The flag is set before the check is made and follows the
// latest code, whatever its result.
api::Reply<drpc::VerifyUKeyInfoResp> Certificate::VerifyUKeyInfo(api::Ctx&, const drpc::VerifyUKeyInfoReq& req) {
  drpc::VerifyUKeyInfoResp resp;
  resp.set_result(Message("验证设备状态成功").Tr());
  const std::string& code = req.init_code();
  const CK_SLOT_ID slot = SlotOf(req.slot_id());
  auto& enrol = evcert::Global();
  // The match is case-sensitive. "bv-1" and a bare "bv-" take the Brevant road; "BV-1", "bv" and
  // an empty code take the other.
  if (code.size() > 2 && code.starts_with(kBrevantPrefix)) {
    is_brevant = true;
    auto params = enrol.VerifyBVCode(code, slot);
    if (!params) {
      resp.set_result(Localize(Message("验证初始码失败，%s"), params.error()));
      resp.set_code(-1);
      spdlog::error("services: verify ukey info: {}", params.error());
      return std::unexpected(params.error());
    }
    spdlog::debug("csr: {{OU:{} CN:{} ProductName:{} Org:{} SignAlgo:{}}}", params->OU, params->CN,
                  params->ProductName, params->Org, params->SignAlgo);
    resp.set_label(params->OU);
    resp.set_product(params->ProductName);
    resp.set_cert_name(params->CN);
    resp.set_organization(params->Org);
    // No expiry date or retry limit is taken from this road's result, so the client gets an empty
    // text and 0.
    resp.set_expiration("");
    resp.set_max_failed(0);
    resp.set_code(0);
  } else {
    is_brevant = false;
    // The code is checked by itself first, which yields the label; only then is it checked
    // together with the token in the slot. A bad code ends the call before the token is involved.
    auto label = enrol.Verify(code);
    if (!label) {
      resp.set_result(Localize(Message("验证初始码失败，%s"), label.error()));
      resp.set_code(-1);
      spdlog::error("services: verify ukey info: {}", label.error());
      return std::unexpected(label.error());
    }
    auto r = enrol.VerifyWithTokenInfo(code, slot);
    if (!r) {
      resp.set_result(Localize(Message("验证设备状态失败，%s"), r.error()));
      resp.set_code(-2);
      spdlog::error("services: verify ukey info: {}", r.error());
      return std::unexpected(r.error());
    }
    resp.set_label(*label);
    resp.set_max_failed(static_cast<int32_t>(r->MaxPasswdRetryCounter));
    resp.set_product(r->CertDetails.Product);
    resp.set_cert_name(r->CertDetails.CommonName);
    resp.set_organization(r->CertDetails.Organization);
    resp.set_expiration(ExpirationDate(r->CertDetails.ExpirationDate));
    resp.set_code(0);
  }
  spdlog::debug("out: {}", resp.label());
  return resp;
}

common::Status Certificate::InstallEVCert(const drpc::InstallEVCertReq& req,
                                          api::DastrinCertService_InstallEVCertServer& stream) {
  const CK_SLOT_ID slot = SlotOf(req.slot_id());
  auto& enrol = evcert::Global();
  // The flag is read once, here, so a verification that arrives during the installation does not
  // change its road. Both calls receive the stream, and the message sent below is meant to be the
  // last one on it.
  auto st = is_brevant ? enrol.ExtractBVCert(slot, req.pin(), stream) : enrol.ExtractToToken(slot, req.pin(), stream);
  drpc::InstallEVCertResp last;
  if (!st) {
    const std::string text = Localize(Message("导入EV代码签名证书失败，%s"), st.error());
    // The same localised text fills both fields and goes out before the call ends with the bare
    // error, so the client has a readable reason in hand.
    last.set_result(text);
    last.set_state_msg(text);
    last.set_code(-1);
    (void)stream.Send(last);
    spdlog::error("services: install ev cert: {}", st.error());
    return std::unexpected(st.error());
  }
  // The certificate has been installed by now, so a closing message that cannot be sent does not
  // turn the call into a failure.
  last.set_result(Message("导入EV代码签名证书成功").Tr());
  last.set_state_msg(last.result());
  last.set_code(0);
  (void)stream.Send(last);
  spdlog::debug("complete");
  return {};
}

api::Reply<drpc::EmptyResponse> Certificate::FinalizeP11Ctx(api::Ctx&, const drpc::EmptyRequest&) {
  // This releases the module for the whole process, not for one client. Finalize's outcome is not
  // looked at, so the reply is a success in any case.
  p11::Global().Finalize();
  return drpc::EmptyResponse();
}

}  // namespace dastrin::services

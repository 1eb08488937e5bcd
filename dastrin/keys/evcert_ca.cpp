// EV enrolment through the outside CA's installer endpoint: form posts of one field "data" holding JSON,
// a hand-built certificate request (CN "csr", SHA-1, no attributes element) signed on the token, and a
// PKCS#7 bundle of the issued certificates.
#include <openssl/obj_mac.h>

#include <spdlog/spdlog.h>

#include "common/base64.h"
#include "dastrin/keys/csr.h"
#include "dastrin/keys/evcert_internal.h"

namespace dastrin::evcert {

namespace http = common::http;
namespace a = common::asn1;
using common::Result;
using common::Status;
using gojson::Json;
using internal::StateText;
using internal::DecodeRespData;
using internal::DecodeRespP7Data;
using internal::Shown;
using message::Message;

namespace {

// Runs the road that wraps its JSON in a form post. Verify only asks whether a code is valid;
// VerifyWithTokenInfo asks again with the device data and stores label, code and data in ca_,
// without which ExtractToToken cannot start. ExtractToToken has CreateCSR make the key and sign
// the request, posts it with the stored code and data, and passes the certificates of the PKCS#7
// answer to ImportIssued. A 2xx status alone does not count as success: each step also requires
// "result" to be "success".
constexpr const char* kApplicationName = "DIVO";
constexpr const char* kApplicationVersion = "1.1.0.3";

// fipsSupported is sent as a JSON boolean, the other members as strings.
Json DevJson(const DevInfo& d) {
  return Json{{"serialNumber", d.SerialNumber},
              {"hardwareVersion", d.HardwareVersion},
              {"firmwareVersion", d.FirmwareVersion},
              {"productName", d.ProductName},
              {"model", d.Model},
              {"fipsSupported", d.FipsSupported},
              {"fipsCertified", d.FipsCertified},
              {"commonCriteriaCertified", d.CommonCriteriaCertified},
              {"manufacturer", d.Manufacturer}};
}

// Shared by the device check and the certificate request, so both describe the token with the same
// fields; the check passes an empty csr, which is still sent.
Json PostJson(std::string_view code, const char* action, const std::string& csr, const DevInfo& dev) {
  return Json{{"initializationCode", code}, {"applicationName", kApplicationName},
              {"applicationVersion", kApplicationVersion}, {"action", action},
              {"csr", csr}, {"deviceInfo", DevJson(dev)}};
}

// Serial, versions and manufacturer come from the token; the other texts set here are constants,
// and CommonCriteriaCertified stays empty. Versions are joined without padding: major 2, minor 7
// gives "2.7".
DevInfo DevOf(const p11::UKeyInfo& info) {
  DevInfo d;
  d.SerialNumber = info.Info.SerialNumber;
  d.HardwareVersion = fmt::format("{}.{}", info.Info.HardwareVersion.Major, info.Info.HardwareVersion.Minor);
  d.FirmwareVersion = fmt::format("{}.{}", info.Info.FirmwareVersion.Major, info.Info.FirmwareVersion.Minor);
  d.ProductName = "SafeNet eToken 5110";
  d.Model = "Token 12.0.0.0 12.0.12";
  d.FipsSupported = true;
  d.FipsCertified = "FIPS 140-2 L3";
  d.Manufacturer = info.Info.ManufacturerID;
  return d;
}

// A null pointer means the reply had no error object: `out` keeps code 0 and an empty message, and
// that is not a failure.
Status DecodeError(const Json* e, ErrorInfo& out) {
  if (!e) return {};
  gojson::Fields f(*e, "Error");
  if (auto st = f.Int("code", out.Code); !st) return st;
  return f.String("message", out.Msg);
}

}  // namespace

namespace internal {

// Decodes without judging: a refusal is returned as a normal value, and the callers compare
// Result. An error here means the JSON itself could not be read.
Result<RespData> DecodeRespData(const std::string& body) {
  auto j = internal::DecodeObject(body, "evcert.RespData");
  if (!j) return std::unexpected(j.error());
  RespData r;
  gojson::Fields f(*j, "RespData");
  Status st;
  if (st = f.Int("maxFailedPasswordAttempts", r.MaxPasswdRetryCounter); !st) return std::unexpected(st.error());
  if (st = f.Bool("customerInstall", r.CustomInstall); !st) return std::unexpected(st.error());
  if (st = f.String("label", r.Label); !st) return std::unexpected(st.error());
  auto details = f.Object("CertDetails");
  if (!details) return std::unexpected(details.error());
  if (*details) {
    gojson::Fields d(**details, "CertDetail");
    // The keys are the names used in the reply, spaces and capitals included, so they must stay
    // exactly as spelled.
    for (auto [key, field] : {std::pair{"Product", &r.CertDetails.Product}, {"Common Name", &r.CertDetails.CommonName},
                              {"Organization", &r.CertDetails.Organization},
                              {"Expiration Date", &r.CertDetails.ExpirationDate}})
      if (st = d.String(key, *field); !st) return std::unexpected(st.error());
  }
  if (st = f.String("result", r.Result); !st) return std::unexpected(st.error());
  auto err = f.Object("Error");
  if (!err) return std::unexpected(err.error());
  if (st = DecodeError(*err, r.Error); !st) return std::unexpected(st.error());
  return r;
}

// The bundle stays PEM text here. ExtractToToken parses it only after testing Result, so a refusal
// is reported with the server's message and not as a bad bundle.
Result<RespP7Data> DecodeRespP7Data(const std::string& body) {
  auto j = internal::DecodeObject(body, "evcert.RespP7Data");
  if (!j) return std::unexpected(j.error());
  RespP7Data r;
  gojson::Fields f(*j, "RespP7Data");
  if (auto st = f.String("p7b", r.Cert); !st) return std::unexpected(st.error());
  if (auto st = f.String("result", r.Result); !st) return std::unexpected(st.error());
  auto err = f.Object("Error");
  if (!err) return std::unexpected(err.error());
  if (auto st = DecodeError(*err, r.Error); !st) return std::unexpected(st.error());
  return r;
}

}  // namespace internal

Result<std::string> Enrolment::PostData(const std::string& json, Cancelled cancelled) {
  // First of all, so an unset host gives a clear error before a request is built.
  if (auto st = internal::CheckHost("EV certificate authority", opts_.ca_host); !st) return std::unexpected(st.error());
  http::Request req;
  req.method = "POST";
  req.url = "https://" + opts_.ca_host + "/api/ev-code-listener.php";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}, {"User-Agent", "DigiCertDWinHttp"}};
  // The JSON can hold Base64, whose '+' a form decoder would read as a space; escaped as "%2B" it
  // arrives intact.
  req.body = "data=" + http::QueryEscape(json);
  auto res = Send(std::move(req), std::move(cancelled));
  if (!res) return std::unexpected(res.error());
  return std::move(res->body);
}

// Stores nothing, so an installation cannot follow from this check alone. Any result other than
// "success" gives one fixed text, without the server's own message.
Result<std::string> Enrolment::Verify(std::string_view code) {
  auto busy = Claim();
  if (!busy) return std::unexpected(busy.error());
  const Json data{{"initializationCode", code}, {"applicationName", kApplicationName},
                  {"applicationVersion", kApplicationVersion}, {"action", "verify"}};
  auto body = PostData(gojson::Marshal(data));
  if (!body) return std::unexpected(body.error());
  auto r = DecodeRespData(*body);
  if (!r) return std::unexpected(r.error());
  if (r->Result == "success") return r->Label;
  return std::unexpected(Message("初始码无效，已使用或已过期").TrErr());
}

Result<RespData> Enrolment::VerifyWithTokenInfo(std::string_view code, CK_SLOT_ID slot) {
  auto busy = Claim();
  if (!busy) return std::unexpected(busy.error());
  auto info = keys_.GetUKeyInfo(slot);
  if (!info) return std::unexpected(info.error());
  // Read once, then both sent and stored, so the installation later presents the same data that
  // was accepted here.
  const DevInfo dev = DevOf(*info);
  auto body = PostData(gojson::Marshal(PostJson(code, "verify", "", dev)));
  if (!body) return std::unexpected(body.error());
  auto r = DecodeRespData(*body);
  if (!r) return std::unexpected(r.error());
  // Returns before ca_ is touched; an earlier verification survives a refused one.
  if (r->Result != "success") return std::unexpected(common::Error(Shown(r->Error.Msg)));
  std::lock_guard lock(state_mu_);
  // The code is copied because the parameter is only a view, which may end with this call.
  ca_ = CaVerified{r->Label, std::string(code), dev};
  return r;
}

// Makes the key pair under `label`, then has the token sign a request for it. The result is raw
// DER; the caller encodes it for the post.
Result<a::Bytes> Enrolment::CreateCSR(CK_SLOT_ID slot, std::string_view pin, const std::string& label,
                                      InstallStream& stream, NewKeyPair& made) {
  StateText st(stream);
  st.Set(Message("在UKEY中生成私钥...").Tr());
  auto signer = keys_.GenKeyPair(slot, pin, label);
  if (!signer) {
    spdlog::error("GenKeyPair {}: {}", slot, signer.error());
    st.Set(internal::Localize(Message("在UKEY中生成私钥失败，%s"), signer.error().Message()));
    return std::unexpected(signer.error());
  }
  // Hands the pair to the caller's guard before anything else can fail; a signing error then leads
  // to its removal.
  made.Made((*signer)->Public());
  internal::SendState(stream, Message("创建证书签名请求(CSR)...").Tr());
  // The last value forces UTF8String, where "csr" would otherwise fit PrintableString. The label
  // is not part of the request.
  const a::Bytes subject = EncodeName({{a::Oid{2, 5, 4, 3}, "csr", true}});
  auto der = SignedRequest(**signer, subject, NID_sha1, false);
  // The session closes before the exchange.
  (*signer)->Finalize();
  return der;
}

Status Enrolment::ExtractToToken(CK_SLOT_ID slot, std::string_view pin, InstallStream& stream) {
  // Fails when nothing is verified or the token in `slot` has another serial, before a key is
  // made. On success the step lock stays held through `taken`.
  auto taken = TakeVerified(&Enrolment::ca_, slot);
  if (!taken) return std::unexpected(taken.error());
  const CaVerified& v = taken->verified;

  StateText st(stream);
  // For failures after CreateCSR: the text stored here is sent when `st` goes out of scope.
  auto fail = [&](const common::Error& e) {
    st.Set(e.Message());
    return std::unexpected(e);
  };
  // Declared after `st`: the pair is gone before the failure is sent.
  NewKeyPair made(keys_, slot, pin);
  auto csr = CreateCSR(slot, pin, v.label, stream, made);
  // Returned directly, because CreateCSR reports through its own StateText; fail() would send a
  // second text.
  if (!csr) return std::unexpected(csr.error());
  // Uses the code and device data kept at verification. The callback lets a cancelled call end the
  // exchange, and `made` then removes the key pair.
  auto body = PostData(gojson::Marshal(PostJson(v.code, "createCertificate", common::Base64Encode(*csr), v.dev)),
                       [&stream] { return stream.IsCancelled(); });
  if (!body) return fail(body.error());
  auto r = DecodeRespP7Data(*body);
  if (!r) return fail(r.error());
  // The server's message is limited by Shown before it reaches the stream and the returned error.
  if (r->Result != "success") return fail(common::Error(Shown(r->Error.Msg)));
  auto certs = parseP7CSR(r->Cert);
  if (!certs) return fail(certs.error());
  // The certificates get the same label as the key pair. Until this succeeds, each return removes
  // the pair from the token.
  if (auto s = ImportIssued(*certs, made, slot, pin, v.label); !s) return fail(s.error());
  st.Set(Message("导入EV代码签名证书成功").Tr());
  std::lock_guard lock(state_mu_);
  // A verification serves one successful installation; the next needs a new VerifyWithTokenInfo.
  // Failures return earlier and leave it stored.
  ca_.reset();
  return {};
}

}  // namespace dastrin::evcert

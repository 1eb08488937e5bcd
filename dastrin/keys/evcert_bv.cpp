// EV enrolment through the certificate-management service Brevant: request parameters and an extract code
// for a "bv-" initialization code, a PKCS #10 request signed on the token, and the issued certificates as PEM.
#include <openssl/obj_mac.h>

#include <spdlog/spdlog.h>

#include "common/pem.h"
#include "dastrin/foundation/config.h"
#include "dastrin/keys/csr.h"
#include "dastrin/keys/evcert_internal.h"

namespace dastrin::evcert {

namespace http = common::http;
namespace a = common::asn1;
using common::Result;
using common::Status;
using gojson::Json;
using internal::Shown;
using internal::StateText;
using message::Message;

using internal::BVError;
using internal::BVRespData;

// Runs the two steps of this road and decodes their JSON replies. VerifyBVCode asks for request
// parameters and an extract code and stores both in bv_ with the token's serial. ExtractBVCert
// takes that record, lets CreateBVCSR make the key and sign the request, posts it with the extract
// code and imports the certificates it gets back. One decoder serves both replies: the first step
// uses CSRParam and ExtractCode, the second CA and Cert. bv_ is cleared only after a successful
// import, so a failed installation leaves the record in place.
Result<BVRespData> internal::DecodeBVRespData(const std::string& body) {
  auto j = internal::DecodeObject(body, "evcert.BVRespData");
  if (!j) return std::unexpected(j.error());
  BVRespData r;
  gojson::Fields f(*j, "BVRespData");
  // These two take fields that nothing reads later; a value the reader refuses there still fails
  // the whole reply.
  int64_t unused = 0;
  std::string unused_text;
  if (auto st = f.Int("code", r.Code); !st) return std::unexpected(st.error());
  if (auto st = f.Int("sub_code", unused); !st) return std::unexpected(st.error());
  if (auto st = f.String("sub_message", unused_text); !st) return std::unexpected(st.error());
  // Two layers: the outer result reports a failed read, the inner one whether there is an object.
  // Without one, the parameters and certificates keep their empty defaults and decoding goes on to
  // the error list.
  auto data = f.Object("data");
  if (!data) return std::unexpected(data.error());
  if (*data) {
    gojson::Fields d(**data, "BVData");
    if (auto st = d.Int("message_type", unused); !st) return std::unexpected(st.error());
    auto msg = d.Object("message");
    if (!msg) return std::unexpected(msg.error());
    if (*msg) {
      gojson::Fields m(**msg, "BVMessage");
      auto param = m.Object("csr_param");
      if (!param) return std::unexpected(param.error());
      if (*param) {
        gojson::Fields p(**param, "BVCSR");
        BVCSR& c = r.CSRParam;
        // Each key is paired with the member it fills, through pointers into r. The first entry
        // spells out std::pair so that the braced ones after it take its type.
        for (auto [key, field] : {std::pair{"sign_algo_hash", &c.HashAlgo}, {"key_algorithm", &c.SignAlgo},
                                  {"organizational_unit", &c.OU}, {"key_strength", &c.KeyStrength},
                                  {"common_name", &c.CN}, {"product_name", &c.ProductName},
                                  {"organization", &c.Org}})
          if (auto st = p.String(key, *field); !st) return std::unexpected(st.error());
      }
      for (auto [key, field] : {std::pair{"csr", &unused_text}, {"cert_ca", &r.CA}, {"cert", &r.Cert},
                                {"extract_code", &r.ExtractCode}})
        if (auto st = m.String(key, *field); !st) return std::unexpected(st.error());
    }
  }
  auto errs = f.Array("error");
  if (!errs) return std::unexpected(errs.error());
  if (*errs) {
    for (const auto& e : **errs) {
      // A null entry goes on to the field readers; a string, number or array in the list fails the
      // reply.
      if (!e.is_object() && !e.is_null())
        return common::Fail("json: cannot unmarshal value into Go struct field BVRespData.error of type evcert.BVError");
      BVError be;
      gojson::Fields ef(e, "BVError");
      if (auto st = ef.Int("code", be.Code); !st) return std::unexpected(st.error());
      if (auto st = ef.String("message", be.Msg); !st) return std::unexpected(st.error());
      r.Err.push_back(std::move(be));
    }
  }
  return r;
}

namespace {

// A refusal: the first error entry, or a generic text when none explains the non-zero code.
common::Error Refusal(const BVRespData& r) {
  // The message is the service's own text, so Shown limits it before it becomes an error a user
  // reads.
  if (!r.Err.empty()) return common::Error(Shown(r.Err[0].Msg));
  return common::Error(fmt::format("the certificate service refused the request (code {})", r.Code));
}

// For the debug log. BVCSR does not contain the extract code, so printing all its members does not
// reveal it.
std::string ParamsText(const BVCSR& c) {
  return fmt::format("{{HashAlgo:{} SignAlgo:{} OU:{} KeyStrength:{} CN:{} ProductName:{} Org:{}}}", c.HashAlgo,
                     c.SignAlgo, c.OU, c.KeyStrength, c.CN, c.ProductName, c.Org);
}

}  // namespace

Result<BVCSR> Enrolment::VerifyBVCode(std::string_view code, CK_SLOT_ID slot) {
  // Held until return, so no installation can start while the request is under way.
  auto busy = Claim();
  if (!busy) return std::unexpected(busy.error());
  // Read before the request, so a token that cannot be read ends the step with nothing sent.
  auto serial = Serial(slot);
  if (!serial) return std::unexpected(serial.error());
  // Looked up on each call, and checked below before it becomes part of the URL.
  const std::string host = opts_.brevant_host ? opts_.brevant_host() : config::Conf().GetBrevantURL();
  if (auto st = internal::CheckHost("certificate service", host); !st) return std::unexpected(st.error());
  http::Request req;
  // Escaping keeps the code inside its parameter: "bv-a&b" goes out as "bv-a%26b" and cannot start
  // a second one.
  req.url = fmt::format("https://{}/api/v1/km/order/csr-param/?code={}", host, http::QueryEscape(code));
  auto res = Send(std::move(req));
  if (!res) return std::unexpected(res.error());
  // Neither the body nor the extract code it holds goes to the log.
  spdlog::debug("respData: {} bytes", res->body.size());
  auto r = internal::DecodeBVRespData(res->body);
  if (!r) return std::unexpected(r.error());
  spdlog::debug("csrResp: code {}, {} error entries", r->Code, r->Err.size());
  // Tested before bv_ is written, so a refusal leaves an earlier verification as it was.
  if (r->Code != 0) return std::unexpected(Refusal(*r));
  spdlog::debug("bvCSR: {}", ParamsText(r->CSRParam));
  spdlog::debug("bvCode: {} characters", r->ExtractCode.size());
  // Taken only now, so the lock is not held during the network exchange. The assignment replaces
  // any earlier record, including one for another token.
  std::lock_guard lock(state_mu_);
  bv_ = BvVerified{r->CSRParam, r->ExtractCode, *serial};
  return r->CSRParam;
}

Result<std::string> Enrolment::CreateBVCSR(CK_SLOT_ID slot, std::string_view pin, const BVCSR& params,
                                           InstallStream& stream, NewKeyPair& made) {
  // Sends its text when this function returns: the key-generation text on success, the reason on
  // failure.
  StateText st(stream);
  st.Set(Message("在UKEY中生成私钥...").Tr());
  auto signer = keys_.GenKeyPair(slot, pin, params.CN);
  if (!signer) {
    spdlog::error("GenKeyPair {}: {}", slot, signer.error());
    st.Set(internal::Localize(Message("在UKEY中生成私钥失败，%s"), signer.error().Message()));
    return std::unexpected(signer.error());
  }
  // Called before signing, so that a failed signature also gets the new pair removed by the
  // caller's NewKeyPair.
  made.Made((*signer)->Public());
  // The organizational unit is written even when empty, the common name only when set: OU "Sales"
  // with no CN gives a subject of one entry.
  std::vector<NameEntry> subject{{a::Oid{2, 5, 4, 11}, params.OU}};
  if (!params.CN.empty()) subject.push_back({a::Oid{2, 5, 4, 3}, params.CN});
  // The comparison is exact: "sha384" selects SHA-384, while an empty or different text keeps
  // SHA-256.
  int hash = NID_sha256;
  if (params.SignAlgo == "sha1") hash = NID_sha1;
  else if (params.SignAlgo == "sha384") hash = NID_sha384;
  auto der = SignedRequest(**signer, EncodeName(subject), hash, true);
  (*signer)->Finalize();
  // Tested after Finalize, so the signer is closed on the failure path too.
  if (!der) {
    st.Set(der.error().Message());
    return std::unexpected(der.error());
  }
  return common::pem::Encode("CERTIFICATE REQUEST", *der);
}

Status Enrolment::ExtractBVCert(CK_SLOT_ID slot, std::string_view pin, InstallStream& stream) {
  // `taken` holds the step lock and owns the copy that `v` refers to, so it must live to the end
  // of the function.
  auto taken = TakeVerified(&Enrolment::bv_, slot);
  if (!taken) return std::unexpected(taken.error());
  const BvVerified& v = taken->verified;

  StateText st(stream);
  // Sets the text the client sees and returns the error; `state` replaces the error's own message
  // where the stream should say more.
  auto fail = [&](const common::Error& e, std::string state = {}) {
    st.Set(state.empty() ? e.Message() : std::move(state));
    return std::unexpected(e);
  };
  // Declared after `st`: the pair is gone before the failure is sent.
  NewKeyPair made(keys_, slot, pin);
  auto csr = CreateBVCSR(slot, pin, v.params, stream, made);
  // No fail() here: CreateBVCSR has already sent its own text, and a second one would follow.
  if (!csr) return std::unexpected(csr.error());
  auto info = keys_.GetUKeyInfo(slot);
  if (!info) return std::unexpected(info.error());
  // keyFips goes out as the string "true" or "false", not as a JSON boolean, and is "false" when
  // the token gives no FIPS information.
  const Json issue{{"code", v.extract_code},
                   {"csr", *csr},
                   {"keyName", info->Info.Label},
                   {"keySerialNumber", info->Info.SerialNumber},
                   {"keyFips", info->SupportFips && info->SupportFips->Support ? "true" : "false"}};
  const std::string host = opts_.brevant_host ? opts_.brevant_host() : config::Conf().GetBrevantURL();
  if (auto s = internal::CheckHost("certificate service", host); !s) return fail(s.error());
  http::Request req;
  req.method = "POST";
  req.url = fmt::format("https://{}/api/v1/km/order/issue-cert", host);
  req.headers = {{"Content-Type", "application/json"}};
  req.body = gojson::Marshal(issue) + "\n";
  auto res = Send(std::move(req), [&stream] { return stream.IsCancelled(); });
  if (!res) return fail(res.error());
  auto r = internal::DecodeBVRespData(res->body);
  if (!r) return fail(r.error());
  if (r->Code != 0) {
    common::Error e = Refusal(*r);
    // With a first entry of code 7 and message "expired", the stream gets "7: expired" while the
    // returned error is just "expired".
    return fail(e, r->Err.empty() ? std::string() : fmt::format("{}: {}", r->Err[0].Code, e.Message()));
  }
  auto certs = parseBVCert(r->CA, r->Cert);
  if (!certs) return fail(certs.error());
  // The certificates get a fixed label, whereas the key pair was labelled with params.CN.
  if (auto s = ImportIssued(*certs, made, slot, pin, "brevant"); !s) return fail(s.error());
  st.Set(Message("导入EV代码签名证书成功").Tr());
  // Declared last, so it is released before `st` sends the success text.
  std::lock_guard lock(state_mu_);
  bv_.reset();
  return {};
}

}  // namespace dastrin::evcert

/*
 * Signs a file through the pellion service over gRPC. Sign prepares a BaseFile, chooses one of two
 * callbacks by file type and gives it to BaseFile::Handle. Each callback sends its data through
 * signStart, which signs the header, connects and makes the call, and then passes the reply
 * through a check that also receives CertHash. Once Init has succeeded, Finalize gets the outcome
 * whether signing worked or not.
 */
#include "talvex/command/pellionsrv.h"

#include <spdlog/spdlog.h>

#include <cstdlib>

#include "dastrin/remote/pellion_conn.h"
#include "talvex/command/commands.h"
#include "talvex/command/operator_calls.h"
#include "talvex/command/reply_check.h"
#include "talvex/command/signsrv.h"
#include "talvex/formats/config/config.h"
#include "talvex/formats/i18n/message.h"
#include "talvex/formats/i18n/ui18n.h"
#include "talvex/formats/utils/utils.h"
#include "talvex/pipeline/base_file.h"

namespace talvex::command {

using common::Fail;
using common::Result;
using common::Status;
using ui18n::Tr;
namespace remote = dastrin::remote;

namespace {

// Compared with BaseFile::Type, so these must stay equal to the numbers it uses.
constexpr int kTypeCat = 10, kTypePdf = 16, kTypeMacho = 17;

std::string LastErr(const common::Error& e) { return utils::GetLastedErr(&e); }

// An empty variable counts as unset, so callers need just a null test.
const char* Env(const char* name) {
  const char* v = std::getenv(name);
  return v && *v ? v : nullptr;
}

}  // namespace

// What tells the two routes apart besides the data they send.
struct PellionSrv::Route {
  std::string sending;     // printed just before the request
  const char* auth_log;    // error log of a failed header signature
  const char* request_log; // error log of a failed SignStart
};

std::chrono::milliseconds PellionSignTimeout() {
  if (const char* t = Env("TALVEX_PELLION_TIMEOUT")) {
    char* end = nullptr;
    const double s = std::strtod(t, &end);
    // The whole text must be a number of seconds above 0 and at most 3600: "2.5" gives 2500 ms,
    // while "10s", "0" and "4000" fall back to 300 seconds.
    if (end && *end == '\0' && s > 0 && s <= 3600) return std::chrono::milliseconds(static_cast<int64_t>(s * 1000));
  }
  return std::chrono::seconds(300);
}

// Shared by both routes. The header is signed before connecting, so a certificate problem ends the
// run without network traffic. Failed steps log the detail and return a translated message.
Result<std::string> PellionSrv::signStart(pipeline::BaseFile& f, const std::string& data, int type, const Route& r) {
  // The header signature covers exactly the bytes to be signed.
  auto sig = PellionSign(Operator, data);
  if (!sig) {
    spdlog::error("{} {}", r.auth_log, sig.error().Message());
    return Fail(Tr(1414, LastErr(sig.error())));
  }
  PrintLine(r.sending);
  auto client = remote::GetPellionClient(ServerURL);
  if (!client) {
    spdlog::error("Connect with pellion failed {}", client.error().Message());
    return Fail(Tr(1416, LastErr(client.error())));
  }

  ::pellion::SignStartReq req;
  auto* h = req.mutable_header();
  h->set_version(1);
  h->set_operator_sha1(Operator);
  // sig is moved from here and must not be read afterwards.
  h->set_signature(std::move(*sig));
  h->set_timestamp(static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count()));
  h->set_lang(config::Lang);
  auto* fi = req.mutable_file_info();
  fi->set_name(f.Name);
  fi->set_sha1(f.HashSHA1);
  fi->set_md5(f.MD5);
  fi->set_size(static_cast<uint32_t>(f.Size));
  fi->set_type(static_cast<::pellion::FileType>(type));
  auto* si = req.mutable_sign_info();
  si->set_signed_data(data);
  si->set_sign_algo(HashAlgo);
  si->set_dual_sign(DualSign);
  si->set_cross_sign(AddCross);
  si->set_sign_desc(SignDesc);
  si->set_desc_url(DescURL);
  si->set_timestamp(TimestampSrv);
  si->set_no_timestamp(NoTimestamp);
  si->set_cert_sha1(CertHash);
  si->set_cert_from(CertFrom);

  // Every route has a deadline: the owner of a shared certificate may never answer.
  grpc::ClientContext ctx;
  // The deadline is a point in time, not a duration, so it is worked out right before the call;
  // earlier work does not eat into it.
  ctx.set_deadline(std::chrono::system_clock::now() + SignTimeout);
  ::pellion::SignStartResp resp;
  grpc::Status st = client->stub->SignStart(&ctx, req, &resp);
  if (!st.ok()) {
    const common::Error e = remote::PellionStatusError(st);
    spdlog::error("{} {}", r.request_log, e.Message());
    return Fail(Tr(1417, LastErr(e)));
  }
  // An OK status alone is not enough: an empty signature is treated as a failure before any reply
  // check sees it.
  if (resp.signature().empty()) return Fail(Tr(1418));
  return std::move(*resp.mutable_signature());
}

Result<std::string> PellionSrv::postSignDigestRequest(pipeline::BaseFile& f) {
  const Route digest{Tr(1415), "Auth with pellion failed", "Pellion start sign failed"};
  // Sends IndirectData. Only PDF has its own type on this route; everything else is announced as
  // PEFile.
  auto reply = signStart(f, f.IndirectData, f.Type == kTypePdf ? ::pellion::PDFFile : ::pellion::PEFile, digest);
  if (!reply) return reply;
  return CheckDigestReply(f, std::move(*reply), CertHash);
}

Result<std::string> PellionSrv::postSignWithUploadRequst(pipeline::BaseFile& f) {
  const Route catalog{Tr(1419), "Operator auth failed", "Sign request failed"};
  // Sends Content instead of IndirectData, and takes the announced type from the file name, not
  // from f.Type.
  auto reply = signStart(f, f.Content, isCatFile(f.FullName) ? ::pellion::CATFile : ::pellion::PEFile, catalog);
  if (!reply) return reply;
  return CheckCatalogReply(f, std::move(*reply), CertHash);
}

Status PellionSrv::Sign(const std::string& in, const std::string& out) {
  PrintLine(Tr(1411));
  // Set before Handle can lead to signStart, where the client is obtained.
  if (const char* ca = Env("TALVEX_PELLION_CAFILE")) remote::SetPellionTrustAnchors(ca);
  pipeline::BaseFile f;
  // A failed Init returns at once and skips Finalize.
  if (auto r = f.Init(in, out); !r) {
    spdlog::error("Init failed {}", r.error().Message());
    return Fail(Tr(1412, LastErr(r.error())));
  }
  // Wrapped in a lambda so that every early return inside still reaches Finalize below.
  Status result = [&]() -> Status {
    // Mach-O files and bundles are signed through mirelle only: nothing here would sign them.
    if (f.Type == kTypeMacho) {
      return std::unexpected(talvex::message::Message("不支持的文件类型").Wrap(
          common::Error("Mach-O files and bundles are not signed through pellion")));
    }
    // An unknown hash name is reported before the file is digested.
    auto md = utils::GetCryptoHash(HashAlgo);
    if (!md) return std::unexpected(md.error());
    f.Cryptohash = *md;
    f.CertHash = CertHash;
    // Has to come before Handle, because signStart copies HashSHA1 and MD5 into the request.
    if (auto h = f.CalcMD5AndSHA1(); !h) return Fail(Tr(1413, LastErr(h.error())));
    pipeline::PostSignReqCallback signer;
    if (f.Type == kTypeCat) {
      signer = [this](pipeline::BaseFile& b) { return postSignWithUploadRequst(b); };
    } else {
      signer = [this](pipeline::BaseFile& b) { return postSignDigestRequest(b); };
    }
    return f.Handle(signer, Attach, /*jar_scheme=*/false);
  }();
  f.Finalize(result);
  return result;
}

}  // namespace talvex::command

/*
 * Signs one file through a remote HTTP server, or changes its existing signature locally. Sign
 * opens the file as a pipeline BaseFile, picks a callback by its type and lets Handle call back
 * when there is something to sign. The callback first authenticates the operator over the file's
 * SHA-1, which fills the Operator and OperSig members that the later requests send, then posts the
 * request and returns the checked reply to the pipeline. Mach-O files leave this path early for
 * their own session, which reuses the same server address, certificate and HTTP client.
 */
#include "talvex/command/signsrv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <spdlog/spdlog.h>

#include "common/hex.h"
#include "common/pe/pe.h"
#include "talvex/command/commands.h"
#include "talvex/command/operator_calls.h"
#include "talvex/command/reply_check.h"
#include "talvex/formats/config/config.h"
#include "talvex/formats/i18n/ui18n.h"
#include "talvex/formats/utils/pkcs7.h"
#include "talvex/formats/utils/utils.h"
#include "talvex/macho/machosrv.h"
#include "talvex/pipeline/base_file.h"

namespace talvex::command {

using common::Fail;
using common::Result;
using common::Status;
using ui18n::Tr;
namespace http = common::http;
namespace utils = talvex::utils;

namespace {

// These numbers travel to the server in the "type" field, and reply_check.cpp holds its own copies
// of four of them, so a change must be made in both places.
constexpr int kTypeJar = 4, kTypePe = 6, kTypeMsi = 7, kTypeCab = 8, kTypeCat = 10, kTypeApk = 15, kTypePdf = 16,
              kTypeMacho = 17;

// Replies carrying a signature are small; a catalog comes back whole.
constexpr uint64_t kMaxSignatureReply = common::pe::kMaxSignatureSize;

std::string LastErr(const common::Error& e) { return utils::GetLastedErr(&e); }

// The operator as the virus-check headers carry it: up to its first "@". The name ends in U+0000 as the
// certificate store gives it, and a NUL cannot travel in an HTTP header, so it is dropped there.
std::string HeaderOperator(const std::string& op) {
  // Without an "@" find returns npos and substr keeps the whole name, its final NUL included; the
  // erase below then removes that. "op1@unit" gives "op1".
  std::string s = op.substr(0, op.find('@'));
  s.erase(std::remove(s.begin(), s.end(), '\0'), s.end());
  return s;
}

std::string BoolText(bool b) { return b ? "true" : "false"; }

}  // namespace

bool isCatFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::string head(128, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  // A file shorter than 128 bytes makes read fail, yet gcount still tells how much arrived.
  // Trimming to it keeps the filler zeros out of the search and leaves an empty file with an empty
  // head.
  head.resize(static_cast<size_t>(f.gcount()));
  if (head.empty() || static_cast<unsigned char>(head[0]) != 0x30) return false;
  // Both patterns include their tag and length bytes: 06, then 09 or 0A for the 9 or 10 bytes that
  // follow. Each must lie wholly within the bytes read, in either order.
  static const std::string ctl("\x06\x09\x2B\x06\x01\x04\x01\x82\x37\x0A\x01", 11);
  static const std::string catlist("\x06\x0A\x2B\x06\x01\x04\x01\x82\x37\x0C\x01\x01", 12);
  return head.find(ctl) != std::string::npos && head.find(catlist) != std::string::npos;
}

// Adds the language cookie to every request of this class. Before "::" the name http means the
// namespace alias, because lookup there skips data members; in http.Do it is the member client.
Result<http::Response> SignSrv::doRequest(http::Request req) {
  req.cookies.emplace_back("lang", config::Lang);
  return http.Do(req);
}

// The authentication code: the operator's signature over the text of the file's SHA-1.
Status SignSrv::Authenticate(const std::string& payload) {
  auto r = OperatorSign(payload);
  if (!r) {
    spdlog::error("Operator auth failed {}", r.error().Message());
    return Fail(Tr(1414, LastErr(r.error())));
  }
  // Name and code come from the same OperatorSign result and are replaced together, so requests
  // never mix two operators. A failure returns above and leaves the earlier values.
  OperSig = r->code;
  Operator = r->name;
  return {};
}

Result<bool> SignSrv::getAntivirusEnable(const std::string& op, const std::string& code, const std::string& payload) {
  http::Request req;
  req.url = ServerURL + "/api/need_antivirus";
  req.headers = {{"X-Pellion-Operator", HeaderOperator(op)},
                 {"X-Pellion-Authcode", code},
                 {"X-Pellion-Payload", payload}};
  req.max_reply = 1 << 20;
  auto res = doRequest(std::move(req));
  if (!res) {
    spdlog::error("Remote reqeust failed {}", res.error().Message());
    return common::Failf("remote request failed: {}", LastErr(res.error()));
  }
  // Any 2xx status will do here and in the upload, while the signing requests accept 200 alone.
  if (res->status < 200 || res->status > 299) return Fail(res->Text());
  spdlog::debug("{}", res->Text());
  // The comparison is exact: "True", or "true" followed by a newline, counts as no, and the upload
  // is skipped.
  return res->body == "true";
}

Result<std::string> SignSrv::postAntivirusUpload(pipeline::BaseFile& f, const std::string& op,
                                                 const std::string& code, const std::string& payload) {
  http::Request req;
  req.method = "POST";
  req.url = ServerURL + "/api/upload_file";
  req.headers = {{"X-Pellion-Operator", HeaderOperator(op)},
                 {"X-Pellion-Authcode", code},
                 {"X-Pellion-Payload", payload},
                 {"X-Pellion-Filename", f.Name},
                 {"Content-Type", "application/octet-stream"}};
  // The raw file, streamed from its start.
  req.body_fd = f.InFile;
  req.body_size = static_cast<uint64_t>(f.Size);
  req.timeout = std::chrono::hours(2);
  req.max_reply = 1 << 20;
  auto res = doRequest(std::move(req));
  if (!res) {
    spdlog::error("Remote reqeust upload file failed {}", res.error().Message());
    return common::Failf("remote request failed: {}", LastErr(res.error()));
  }
  if (res->status < 200 || res->status > 299) return Fail(res->status_line + ": " + res->Text());
  // The body is a token that postSignDigestRequest sends back as the form's "random" field.
  return res->body;
}

Result<std::string> SignSrv::postSignDigestRequest(pipeline::BaseFile& f) {
  // Must come first: the virus check, the upload and the form all use the Operator and OperSig set
  // here. HashSHA1 has to be filled by then, which Sign does through CalcMD5AndSHA1 before Handle.
  if (auto a = Authenticate(f.HashSHA1); !a) return std::unexpected(a.error());
  auto enabled = getAntivirusEnable(Operator, OperSig, f.HashSHA1);
  if (!enabled) {
    spdlog::error("getAntivirusEnable failed {}", enabled.error().Message());
    return std::unexpected(enabled.error());
  }
  // Stays empty when no upload is wanted; the form carries the field either way.
  std::string random;
  if (*enabled) {
    auto token = postAntivirusUpload(f, Operator, OperSig, f.HashSHA1);
    if (!token) {
      spdlog::error("postAntivirusUpload failed {}", token.error().Message());
      return std::unexpected(token.error());
    }
    random = *token;
  }
  PrintLine(Tr(1424));

  http::Form form;
  form.Add("ac", BoolText(AddCross));
  form.Add("authcode", OperSig);
  form.Add("cert_hash", CertHash);
  form.Add("desc", SignDesc);
  form.Add("desc_url", DescURL);
  // Hex doubles the length: a 32-byte PDF digest goes out as 64 digits.
  form.Add("dgst", common::HexLower(f.IndirectData));
  form.Add("dgst_algo", HashAlgo);
  form.Add("dual_sign", BoolText(DualSign));
  form.Add("hash", f.HashSHA1);
  form.Add("md5", f.MD5);
  form.Add("name", f.Name);
  form.Add("no_timestamp", BoolText(NoTimestamp));
  form.Add("operator", Operator);
  form.Add("random", random);
  form.Add("size", std::to_string(f.Size));
  form.Add("ts", TimestampSrv);
  form.Add("type", std::to_string(f.Type));

  const char* path = (f.Type == kTypeJar || f.Type == kTypeApk) ? "/api/sign_v2"
                     : f.Type == kTypePdf                       ? "/api/sign_pdf"
                                                                : "/api/sign";
  http::Request req;
  req.method = "POST";
  req.url = ServerURL + path;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form.Encode();
  req.max_reply = kMaxSignatureReply;
  auto res = doRequest(std::move(req));
  if (!res) {
    spdlog::error("{}", Tr(1514, res.error().Message()));
    return Fail(Tr(1514, LastErr(res.error())));
  }
  if (res->status != 200) {
    spdlog::error("{}", Tr(2132, res->status_line, res->Text()));
    return Fail(Tr(1514, res->Text()));
  }
  // CheckDigestReply passes JAR and APK replies through as they came, so an empty one has to be
  // stopped here.
  if (res->body.empty()) return Fail(Tr(2133));
  return CheckDigestReply(f, std::move(res->body), CertHash);
}

Result<std::string> SignSrv::postSignWithUploadRequst(pipeline::BaseFile& f) {
  if (auto a = Authenticate(f.HashSHA1); !a) return std::unexpected(a.error());
  std::vector<http::Part> parts;
  auto text = [&](const char* name, std::string value) { parts.push_back({.name = name, .value = std::move(value)}); };
  // Decided from the file's first bytes, independently of f.Type.
  text("iscat", BoolText(isCatFile(f.FullName)));
  text("dgst_algo", HashAlgo);
  text("name", f.Name);
  text("size", std::to_string(f.Size));
  text("hash", f.HashSHA1);
  text("dual_sign", BoolText(DualSign));
  text("ac", BoolText(AddCross));
  text("desc", SignDesc);
  text("desc_url", DescURL);
  text("ts", TimestampSrv);
  text("no_timestamp", BoolText(NoTimestamp));
  text("operator", Operator);
  text("cert_hash", CertHash);
  text("authcode", OperSig);
  text("md5", f.MD5);
  // The file is sent by path, whereas CheckCatalogReply compares the reply with the trust list
  // parsed from f.Content; both must hold the same catalog.
  parts.push_back({.name = "file", .file = f.FullName, .filename = f.FullName});
  PrintLine(Tr(1425));
  http::Request req;
  req.method = "POST";
  req.url = ServerURL + "/api/sign_with_upload";
  req.parts = std::move(parts);
  req.timeout = std::chrono::hours(2);
  // The signed catalog comes back whole: the catalog (at most 256 MiB is read) and its signatures.
  req.max_reply = (256ull << 20) + kMaxSignatureReply;
  auto res = doRequest(std::move(req));
  if (!res) {
    spdlog::error("{}", res.error().Message());
    return common::Failf("remote sign failed: {}", LastErr(res.error()));
  }
  if (res->status != 200) {
    spdlog::error("{}", Tr(2132, res->status_line, res->Text()));
    return Fail(Tr(1514, res->Text()));
  }
  // The signed catalog must be ours: its signature verifies, made with a certificate asked for, over the
  // trust list we sent.
  return CheckCatalogReply(f, std::move(res->body), CertHash);
}

Status SignSrv::Sign(const std::string& in, const std::string& out) {
  PrintLine(Tr(1421));
  pipeline::BaseFile f;
  if (auto r = f.Init(in, out); !r) return Fail(r.error(), Tr(1422));
  // The lambda gathers every outcome after a successful Init into one Status, so that Finalize
  // runs on each path. A return added outside it would skip Finalize.
  Status result = [&]() -> Status {
    if (f.Type == kTypeMacho) {
      macho::SignOptions o;
      o.out = out;
      o.entitlements = Entitlements;
      o.deep = Deep;
      o.detach = config::DetachMode;
      macho::MirelleOptions mo;
      mo.base_url = ServerURL;
      mo.cert_hash = CertHash;
      // Hands on this object's client, so one pointed at a private CA serves Mach-O signing too.
      mo.client = http;
      // Declared before session, so it is destroyed after it.
      macho::MirelleRemote remote(std::move(mo));
      macho::Session session(std::move(o), remote);
      return macho::machosrv::Sign(session, in, CertHash);
    }
    auto md = utils::GetCryptoHash(HashAlgo);
    if (!md) return std::unexpected(md.error());
    // CheckDigestReply later compares a PDF signature's algorithm with this one, so it must be set
    // before Handle.
    f.Cryptohash = *md;
    f.CertHash = CertHash;
    if (auto h = f.CalcMD5AndSHA1(); !h) return Fail(Tr(1423, LastErr(h.error())));
    pipeline::PostSignReqCallback signer;
    switch (f.Type) {
      case kTypeJar:
      case kTypePe:
      case kTypeMsi:
      case kTypeCab:
      case kTypeApk:
        signer = [this](pipeline::BaseFile& b) { return postSignDigestRequest(b); };
        break;
      case kTypeCat:
        signer = [this](pipeline::BaseFile& b) { return postSignWithUploadRequst(b); };
        break;
      case kTypePdf:
        // PDF uses the same digest callback as PE; only these settings differ, and they must be on
        // f before Handle runs.
        f.N = N;
        f.X = X;
        f.Y = Y;
        f.ImageBuf = ImageBuf;
        f.ImagePath = ImagePath;
        signer = [this](pipeline::BaseFile& b) { return postSignDigestRequest(b); };
        break;
      // An unlisted type reaches Handle with the callback still default-constructed.
      default:
        break;
    }
    return f.Handle(signer, Attach, JarSign);
  }();
  f.Finalize(result);
  return result;
}

// Works without Authenticate or any request to ServerURL. As in Sign, a failed Init returns before
// Finalize, and every later outcome goes through it.
Status SignSrv::Modify(const std::string& in, const std::string& out) {
  pipeline::BaseFile f;
  if (auto r = f.Init(in, out); !r) return Fail(common::Error::Wrap(r.error(), Tr(1422)), Tr(1402));
  // The number is cast unchanged, so MdfAction's values must stay in step with the
  // ModifySignatureAction enumerators.
  Status result = f.Modify(static_cast<pipeline::ModifySignatureAction>(MdfAction), TimestampSrv);
  f.Finalize(result);
  return result;
}

}  // namespace talvex::command

#include "talvex/command/signsrv.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include <spdlog/spdlog.h>

#include "common/asn1/asn1.h"
#include "common/hex.h"
#include "talvex/command/commands.h"
#include "talvex/command/operator_calls.h"
#include "talvex/formats/config/config.h"
#include "talvex/formats/i18n/ui18n.h"
#include "talvex/pipeline/base_file.h"

namespace talvex::command {

using common::Fail;
using common::Result;
using common::Status;
using ui18n::Tr;
namespace asn1 = common::asn1;
namespace http = common::http;

namespace {

constexpr int kTypeJar = 4, kTypePe = 6, kTypeMsi = 7, kTypeCab = 8, kTypeCat = 10, kTypeApk = 15, kTypePdf = 16,
              kTypeMacho = 17;

// Replies carrying a signature are small; a catalog comes back whole.
constexpr uint64_t kMaxSignatureReply = 64ull << 20;

const asn1::Oid kSignedData{1, 2, 840, 113549, 1, 7, 2};
const asn1::Oid kSpcIndirectData{1, 3, 6, 1, 4, 1, 311, 2, 1, 4};

std::string BoolText(bool b) { return b ? "true" : "false"; }

// What the pipeline will embed must be a PKCS#7 SignedData with at least one signer; for the Authenticode
// formats its content must be exactly the indirect data we sent, so a reply for another file is refused.
Status CheckSignature(const std::string& der, const std::string* indirect_data) {
  size_t used = 0;
  auto top = asn1::ParseElement(asn1::View(der), &used, asn1::Rules::kBer);
  if (!top) return Fail(top.error(), "the signature is not PKCS#7");
  if (std::any_of(der.begin() + static_cast<long>(used), der.end(), [](char c) { return c != 0; }))
    return Fail("the signature is not PKCS#7: trailing garbage after PKCS#7 structure");
  auto parse = [&]() -> Status {
    asn1::Reader outer(top->content, asn1::Rules::kBer);
    if (!top->IsUniversal(asn1::tag::kSequence)) return Fail("not a ContentInfo");
    auto type = outer.ReadOid();
    if (!type) return std::unexpected(type.error());
    if (*type != kSignedData) return Fail("content type " + type->ToString() + " is not signed data");
    auto wrapper = outer.Expect(asn1::Class::kContext, 0);
    if (!wrapper) return std::unexpected(wrapper.error());
    auto inner = outer.Enter(*wrapper);
    if (!inner) return std::unexpected(inner.error());
    auto sd = inner->EnterSequence();
    if (!sd) return std::unexpected(sd.error());
    if (auto v = sd->ReadSmallInt(); !v) return std::unexpected(v.error());
    if (auto algs = sd->ExpectUniversal(asn1::tag::kSet); !algs) return std::unexpected(algs.error());
    auto content = sd->EnterSequence();
    if (!content) return std::unexpected(content.error());
    auto ctype = content->ReadOid();
    if (!ctype) return std::unexpected(ctype.error());
    if (indirect_data) {
      if (*ctype != kSpcIndirectData) return Fail("content is not Authenticode indirect data");
      auto explicit_content = content->Expect(asn1::Class::kContext, 0);
      if (!explicit_content) return std::unexpected(explicit_content.error());
      auto body = content->Enter(*explicit_content);
      if (!body) return std::unexpected(body.error());
      auto signed_content = body->Next();
      if (!signed_content) return std::unexpected(signed_content.error());
      if (signed_content->Encode() != asn1::ToBytes(*indirect_data))
        return Fail("it signs other data than the digest sent");
    }
    (void)sd->Optional(asn1::Class::kContext, 0);
    (void)sd->Optional(asn1::Class::kContext, 1);
    auto signers = sd->ExpectUniversal(asn1::tag::kSet);
    if (!signers) return std::unexpected(signers.error());
    if (signers->content.empty()) return Fail("it has no signer");
    return {};
  };
  if (auto r = parse(); !r) return Fail(r.error(), "the signature is not usable");
  return {};
}

const EVP_MD* CryptoHash(const std::string& name, std::string* lowered) {
  std::string n = name;
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  *lowered = n;
  if (n == "sha1") return EVP_sha1();
  if (n == "sha2" || n == "sha256") return EVP_sha256();
  if (n == "sha384") return EVP_sha384();
  if (n == "sha512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::string GetLastedErr(const common::Error& e) {
  std::string text = e.Message();
  auto colon = text.rfind(':');
  std::string last = colon == std::string::npos ? text : text.substr(colon + 1);
  auto desc = last.rfind("desc =");
  if (desc != std::string::npos) last = last.substr(desc + 6);
  return last;
}

bool isCatFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) return false;
  std::string head(128, '\0');
  f.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<size_t>(f.gcount()));
  if (head.empty() || static_cast<unsigned char>(head[0]) != 0x30) return false;
  static const std::string ctl("\x06\x09\x2B\x06\x01\x04\x01\x82\x37\x0A\x01", 11);
  static const std::string catlist("\x06\x0A\x2B\x06\x01\x04\x01\x82\x37\x0C\x01\x01", 12);
  return head.find(ctl) != std::string::npos && head.find(catlist) != std::string::npos;
}

Result<http::Response> SignSrv::doRequest(http::Request req) {
  req.cookies.emplace_back("lang", config::Lang);
  return http.Do(req);
}

// The authentication code: the operator's signature over the text of the file's SHA-1.
Status SignSrv::Authenticate(const std::string& payload) {
  auto r = OperatorSign(payload);
  if (!r) {
    spdlog::error("Operator auth failed {}", r.error().Message());
    return Fail(Tr(1414, GetLastedErr(r.error())));
  }
  OperSig = r->code;
  Operator = r->name;
  return {};
}

Result<bool> SignSrv::getAntivirusEnable(const std::string& op, const std::string& code, const std::string& payload) {
  http::Request req;
  req.url = ServerURL + "/api/need_antivirus";
  req.headers = {{"X-Pellion-Operator", op.substr(0, op.find('@'))},
                 {"X-Pellion-Authcode", code},
                 {"X-Pellion-Payload", payload}};
  req.max_reply = 1 << 20;
  auto res = doRequest(std::move(req));
  if (!res) {
    spdlog::error("Remote reqeust failed {}", res.error().Message());
    return common::Failf("remote request failed: {}", GetLastedErr(res.error()));
  }
  if (res->status < 200 || res->status > 299) return Fail(res->body);
  spdlog::debug("{}", res->body);
  return res->body == "true";
}

Result<std::string> SignSrv::postAntivirusUpload(pipeline::BaseFile& f, const std::string& op,
                                                 const std::string& code, const std::string& payload) {
  // The upload is the raw file: read it by its descriptor from the start.
  std::string body;
  body.resize(static_cast<size_t>(f.Size));
  size_t done = 0;
  while (done < body.size()) {
    ssize_t n = pread(f.InFile, body.data() + done, body.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(common::SysError("read the input", n < 0 ? errno : EIO), "remote request failed");
    done += static_cast<size_t>(n);
  }
  http::Request req;
  req.method = "POST";
  req.url = ServerURL + "/api/upload_file";
  req.headers = {{"X-Pellion-Operator", op.substr(0, op.find('@'))},
                 {"X-Pellion-Authcode", code},
                 {"X-Pellion-Payload", payload},
                 {"X-Pellion-Filename", f.Name},
                 {"Content-Type", "application/octet-stream"}};
  req.body = std::move(body);
  req.timeout = std::chrono::hours(2);
  req.max_reply = 1 << 20;
  auto res = doRequest(std::move(req));
  if (!res) {
    spdlog::error("Remote reqeust upload file failed {}", res.error().Message());
    return common::Failf("remote request failed: {}", GetLastedErr(res.error()));
  }
  if (res->status < 200 || res->status > 299) return Fail(res->status_line + ": " + res->body);
  return res->body;
}

Result<std::string> SignSrv::postSignDigestRequest(pipeline::BaseFile& f) {
  if (auto a = Authenticate(f.HashSHA1); !a) return std::unexpected(a.error());
  auto enabled = getAntivirusEnable(Operator, OperSig, f.HashSHA1);
  if (!enabled) {
    spdlog::error("getAntivirusEnable failed {}", enabled.error().Message());
    return std::unexpected(enabled.error());
  }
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
    return Fail(Tr(1514, GetLastedErr(res.error())));
  }
  if (res->status != 200) {
    spdlog::error("{}", Tr(2132, res->status_line, res->body));
    return Fail(Tr(1514, res->body));
  }
  if (res->body.empty()) return Fail(Tr(2133));
  const bool authenticode = f.Type == kTypePe || f.Type == kTypeMsi || f.Type == kTypeCab;
  if (authenticode || f.Type == kTypePdf) {
    if (auto ok = CheckSignature(res->body, authenticode ? &f.IndirectData : nullptr); !ok)
      return Fail(ok.error(), "the signing server's reply");
  }
  return std::move(res->body);
}

Result<std::string> SignSrv::postSignWithUploadRequst(pipeline::BaseFile& f) {
  if (auto a = Authenticate(f.HashSHA1); !a) return std::unexpected(a.error());
  std::vector<http::Part> parts;
  auto text = [&](const char* name, std::string value) { parts.push_back({.name = name, .value = std::move(value)}); };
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
  parts.push_back({.name = "file", .file = f.FullName, .filename = f.FullName});
  PrintLine(Tr(1425));
  http::Request req;
  req.method = "POST";
  req.url = ServerURL + "/api/sign_with_upload";
  req.parts = std::move(parts);
  req.timeout = std::chrono::hours(2);
  auto res = doRequest(std::move(req));
  if (!res) {
    spdlog::error("{}", res.error().Message());
    return common::Failf("remote sign failed: {}", GetLastedErr(res.error()));
  }
  if (res->status != 200) {
    spdlog::error("{}", Tr(2132, res->status_line, res->body));
    return Fail(Tr(1514, res->body));
  }
  return std::move(res->body);
}

Status SignSrv::Sign(const std::string& in, const std::string& out) {
  PrintLine(Tr(1421));
  pipeline::BaseFile f;
  if (auto r = f.Init(in, out); !r) return Fail(r.error(), Tr(1422));
  Status result = [&]() -> Status {
    if (f.Type == kTypeMacho) return Fail("Mach-O files and bundles cannot be signed through mirelle in this build yet");
    std::string lowered;
    f.Cryptohash = CryptoHash(HashAlgo, &lowered);
    if (!f.Cryptohash) return Fail("不支持的算法: " + lowered);
    if (auto h = f.CalcMD5AndSHA1(); !h) return Fail(Tr(1423, GetLastedErr(h.error())));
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
        f.N = N;
        f.X = X;
        f.Y = Y;
        f.ImageBuf = ImageBuf;
        signer = [this](pipeline::BaseFile& b) { return postSignDigestRequest(b); };
        break;
      default:
        break;
    }
    return f.Handle(signer, Attach, JarSign);
  }();
  f.Finalize(result);
  return result;
}

Status SignSrv::Modify(const std::string& in, const std::string& out) {
  pipeline::BaseFile f;
  if (auto r = f.Init(in, out); !r) return Fail(common::Error::Wrap(r.error(), Tr(1422)), Tr(1402));
  Status result = [&]() -> Status {
    if (MdfAction == static_cast<int>(pipeline::ModifySignatureAction::AddTimestamp))
      return Fail("adding a timestamp is not available in this build yet");
    return f.Modify(static_cast<pipeline::ModifySignatureAction>(MdfAction), TimestampSrv);
  }();
  f.Finalize(result);
  return result;
}

}  // namespace talvex::command

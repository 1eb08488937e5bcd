/*
 * Fetches a certificate list from a remote platform over HTTP and runs external programs that sign
 * files, install an operator and build a cabinet. GetCerts proves who asks by signing a timestamp
 * with the operator's certificate, then sends the reply through DecodeCertList and
 * CertificateOfEntry. Sign turns its parameters into arguments and leaves the run to the remote
 * helper, while InstallOperator and MakeCab run their program themselves and turn a nonzero exit
 * code into an error. The calls share no state but the request timeout, which is read from the
 * environment once.
 */
#include "dastrin/remote/mirelle.h"

#include <iconv.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/digest.h"
#include "common/hex.h"
#include "common/http/client.h"
#include "common/strings.h"
#include "dastrin/foundation/children.h"
#include "dastrin/wincrypt/core.h"

namespace dastrin::mirelle {

namespace {

namespace fs = std::filesystem;

// 16 << 20 is 16,777,216 bytes; GetCerts applies the limit to normal replies and to error bodies
// alike.
constexpr uint64_t kMaxListReply = 16ull << 20;

std::chrono::milliseconds RemoteDeadline() {
  // The static is initialised on the first call, so a later change of the variable has no effect.
  // The value is in seconds and may have a fraction: "2.5" gives 2500 ms. Text after the number
  // ("10s"), zero, a negative value or 86400 and above leaves the default of 60 seconds.
  static const std::chrono::milliseconds d = [] {
    std::chrono::milliseconds out = std::chrono::seconds(60);
    if (const char* v = std::getenv("DASTRIN_REMOTE_TIMEOUT"); v && *v) {
      char* end = nullptr;
      const double secs = std::strtod(v, &end);
      if (end && *end == '\0' && secs > 0 && secs < 86400) out = std::chrono::milliseconds(static_cast<int64_t>(secs * 1000));
    }
    return out;
  }();
  return d;
}

// The platform's base URL: a scheme the user gave stays as it is.
std::string BaseURL(const std::string& addr) {
  if (addr.starts_with("http://") || addr.starts_with("https://")) return addr;
  return "http://" + addr;
}

// The DER of the first PEM block when it is a certificate; none for any other block or no block at all.
std::optional<std::string> FirstCertificateBlock(const std::string& pem) {
  // BIO_new_mem_buf takes its length as an int, so a longer text has to be refused before the
  // cast.
  if (pem.empty() || pem.size() > INT_MAX) return std::nullopt;
  std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), BIO_free);
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long len = 0;
  if (!bio || PEM_read_bio(bio.get(), &name, &header, &der, &len) != 1) {
    // A failed read leaves its reason in OpenSSL's per-thread error queue, where a later,
    // unrelated call could report it as its own.
    ERR_clear_error();
    return std::nullopt;
  }
  std::optional<std::string> out;
  // Only the first block counts: a text with a private key followed by a certificate gives none.
  // The DER is copied because OpenSSL's three buffers are freed below.
  if (std::string_view(name) == "CERTIFICATE") out = std::string(reinterpret_cast<char*>(der), static_cast<size_t>(len));
  OPENSSL_free(name);
  OPENSSL_free(header);
  OPENSSL_free(der);
  return out;
}

// A path as the cabinet maker's directive file holds it: GBK, no character that could end the quoted name
// or the line.
common::Result<std::string> DirectivePath(const std::string& path) {
  // The bytes are tested before the conversion, while the text is still UTF-8: there every byte of
  // a multibyte character is 0x80 or above, so none can be mistaken for a quote or a control
  // character.
  for (unsigned char c : path)
    if (c == '"' || c < 0x20 || c == 0x7f)
      return common::Failf("the file name {} holds a character the cabinet maker cannot take",
                           common::http::ShowServerText(path));
  iconv_t cd = ::iconv_open("GBK", "UTF-8");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::unexpected(common::SysError("iconv_open GBK", errno));
  // Twice the input is always enough, since an ASCII byte stays one byte and a longer UTF-8
  // sequence becomes at most two. A 10-byte ASCII path gets a buffer of 24, leaves 14 unused and
  // is cut back to 10.
  std::string out(path.size() * 2 + 4, '\0');
  char* in_p = const_cast<char*>(path.data());
  size_t in_left = path.size();
  char* out_p = out.data();
  size_t out_left = out.size();
  const size_t rc = ::iconv(cd, &in_p, &in_left, &out_p, &out_left);
  ::iconv_close(cd);
  if (rc == static_cast<size_t>(-1) || in_left != 0)
    return common::Failf("the file name {} cannot be written in the GBK code page", common::http::ShowServerText(path));
  out.resize(out.size() - out_left);
  return out;
}

}  // namespace

// Keys are matched without regard to case and unknown ones are ignored. A null member counts as
// absent and keeps its default, but a known member of the wrong type fails the whole reply.
common::Result<CertListReply> DecodeCertList(std::string_view body) {
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded()) return common::Fail("invalid JSON");
  if (!j.is_object()) return common::Failf("cannot decode a JSON {} into the certificate list", j.type_name());
  CertListReply out;
  for (const auto& [k, v] : j.items()) {
    const std::string key = common::AsciiLower(k);
    if (v.is_null()) continue;
    if (key == "err_code") {
      // The JSON library also counts unsigned values as integers, so one above INT64_MAX, such as
      // 9223372036854775808, must be refused here or it would turn negative in err_code.
      if (!v.is_number_integer() || (v.is_number_unsigned() && v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)))
        return common::Failf("err_code: cannot decode a JSON {} into an integer", v.type_name());
      out.err_code = v.get<int64_t>();
    } else if (key == "err_msg") {
      if (!v.is_string()) return common::Failf("err_msg: cannot decode a JSON {} into a text", v.type_name());
      out.err_msg = v.get<std::string>();
    } else if (key == "data") {
      if (!v.is_array()) return common::Failf("data: cannot decode a JSON {} into a list", v.type_name());
      for (const auto& e : v) {
        CertListEntry entry;
        if (!e.is_null()) {
          if (!e.is_object()) return common::Failf("data: cannot decode a JSON {} into a certificate", e.type_name());
          for (const auto& [ek, ev] : e.items()) {
            const std::string ekey = common::AsciiLower(ek);
            if (ev.is_null() || (ekey != "type" && ekey != "pem" && ekey != "hash")) continue;
            if (!ev.is_string())
              return common::Failf("data.{}: cannot decode a JSON {} into a text", ekey, ev.type_name());
            if (ekey == "type") entry.type = ev.get<std::string>();
            else if (ekey == "pem") entry.pem = ev.get<std::string>();
          }
        }
        // A null element still adds an empty entry, so the list keeps the length and order of the
        // reply; CertificateOfEntry later yields no certificate for it.
        out.data.push_back(std::move(entry));
      }
    }
  }
  return out;
}

common::Result<certutil::CertRef> CertificateOfEntry(const CertListEntry& entry) {
  auto der = FirstCertificateBlock(entry.pem);
  // An empty reference is a success that means "no certificate here", which callers must test
  // before use. A certificate block that does not parse is an error instead.
  if (!der) return certutil::CertRef();
  auto c = certutil::ParseCertificate(common::asn1::ByteView(reinterpret_cast<const uint8_t*>(der->data()), der->size()));
  if (!c) return std::unexpected(c.error());
  (*c)->From = "Mirelle";
  (*c)->IsSoft = entry.type == "soft";
  return *c;
}

std::vector<std::string> SignArgs(const SignParam& p) {
  std::vector<std::string> a = {"sign",          "-s",  p.Server,     "--desc", p.Desc, "--desc_url", p.InfoURL,
                                "--in",          p.FileInPath, "--out", p.FileOutPath};
  // A caller with a single certificate may fill in CertHash alone; the SHA-2 modes then use that
  // one. Dual signing names both, joined by a comma: "aa" and "bb" become "aa,bb".
  const std::string& sha2 = p.SHA2CertHash.empty() ? p.CertHash : p.SHA2CertHash;
  switch (p.Mode) {
    case drpc::DualSign:
      a.insert(a.end(), {"--cert_hash", p.CertHash + "," + p.SHA2CertHash, "--hash", "sha2", "--dual"});
      break;
    case drpc::SHA1Sign:
      a.insert(a.end(), {"--cert_hash", p.CertHash, "--hash", "sha1"});
      break;
    case drpc::SHA2Sign:
      a.insert(a.end(), {"--hash", "sha2", "--cert_hash", sha2});
      break;
    case drpc::SHA2Append:
      a.insert(a.end(), {"--hash", "sha2", "--cert_hash", sha2, "--attach"});
      break;
    // An unknown mode adds neither a hash choice nor a certificate, and the arguments common to
    // all modes still follow.
    default:
      break;
  }
  remote::AddTimestampArgs(a, p.Timestamp);
  if (p.Skip) a.push_back("--skip");
  return a;
}

common::Status Sign(const SignParam& p, api::DastrinSignService_SignServer& stream, remote::Relayed& relayed) {
  return remote::RunAndRelay({p.Bin, SignArgs(p), "mirelle>", "mirelle: sign", "mirelle: sign", p.FileName}, stream,
                             relayed);
}

common::Result<std::vector<certutil::CertRef>> GetCerts(const std::function<bool()>& cancelled, const std::string& addr,
                                                        const std::string& operatorHash) {
  auto op = core::GetCertDetail(operatorHash, false, false);
  if (!op) return std::unexpected(op.error());
  // The same decimal text is hashed for the signature and sent in the form. Reading the clock a
  // second time could give another second, and the signature would no longer match the timestamp
  // sent.
  const std::string timestamp = std::to_string(
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
  common::Digester sha1(EVP_sha1());
  (void)sha1.Update(timestamp);
  auto digest = sha1.Final();
  if (!digest) return std::unexpected(digest.error());
  auto sig = core::SignData(operatorHash, *digest, 3, false);
  if (!sig) return std::unexpected(sig.error());

  common::http::Form form{{"authcode", common::HexLower(core::InvertSig(*sig))},
                          {"cert_hash", operatorHash},
                          {"first", "1"},
                          {"need_cert_source", "true"},
                          {"operator", (*op)->Subject.CommonName},
                          {"timestamp", timestamp}};
  common::http::Request req;
  req.method = "POST";
  req.url = BaseURL(addr) + "/api/get_cert_pem";
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"}};
  req.body = form.Encode();
  req.timeout = RemoteDeadline();
  req.max_reply = kMaxListReply;
  req.cancelled = cancelled;
  auto opts = common::http::DefaultOptions();
  opts.max_error_body = kMaxListReply;  // the platform's errors come as JSON with any status
  auto resp = common::http::Client(opts).Do(req);
  if (!resp) return std::unexpected(resp.error());
  spdlog::debug("mirelle: get certs resp {}", resp->Text());

  auto reply = DecodeCertList(resp->body);
  if (!reply) return common::Fail(reply.error(), "mirelle: certificate list");
  // The platform's own error code is tested before the data is used, because a refusal may arrive
  // as well-formed JSON. Its message passes through ShowServerText as it is text from outside.
  if (reply->err_code != 0) return common::Fail(common::http::ShowServerText(reply->err_msg));

  std::vector<certutil::CertRef> out;
  for (const auto& e : reply->data) {
    auto c = CertificateOfEntry(e);
    // One unparsable certificate fails the whole call, whereas an entry without a certificate
    // block is merely left out of the result.
    if (!c) return std::unexpected(c.error());
    if (*c) out.push_back(*c);
  }
  return out;
}

common::Status InstallOperator(const std::string& program, const std::string& addr, const std::string& token) {
  common::ProcessOptions o = children::Options();
  o.merge_stderr = true;
  auto r = common::RunProcess({program, "install", "--server", addr, "--auth", token}, o);
  if (!r) return std::unexpected(r.error());
  // Masking works on a copy made before the exit code is looked at, so both log lines below show
  // the masked text: "auth abc ok" with token "abc" becomes "auth *** ok". The test for an empty
  // token is needed because an empty search text is found at position 0 every time and the loop
  // would never end.
  std::string output = r->out;
  // talvex keeps the token out of its lines; this log must never show it either.
  for (size_t at; !token.empty() && (at = output.find(token)) != std::string::npos;) output.replace(at, token.size(), "***");
  if (r->exit_code != 0) {
    auto e = remote::ExitError(r->exit_code, r->signal);
    spdlog::error("mirelle: install operator {}: {}", e.Message(), output);
    return std::unexpected(e);
  }
  spdlog::info("mirelle: install operator {}", output);
  return {};
}

common::Status MakeCab(const std::string& program, const std::vector<std::string>& files, const std::string& out) {
  // All names are converted before the temporary file exists, so a refused name leaves nothing to
  // clean up. Each file takes one quoted line.
  std::string lines;
  for (const auto& f : files) {
    auto gbk = DirectivePath(f);
    if (!gbk) return std::unexpected(gbk.error());
    lines += "\"" + *gbk + "\"\n";
  }
  std::error_code ec;
  std::string tmpl = (fs::temp_directory_path(ec) / "cabXXXXXX").string();
  if (ec) tmpl = "/tmp/cabXXXXXX";
  // mkstemp replaces the six X characters inside `tmpl` itself, so from here on it holds the real
  // name used by the cleanup, the log and the command.
  const int fd = ::mkstemp(tmpl.data());
  if (fd < 0) return std::unexpected(common::SysError("create the directive file", errno));
  // Removes the directive file on every return below. It lives until the function ends, and so
  // outlasts the program that reads the file.
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmpl};
  spdlog::debug("tmp: {}", tmpl);
  auto written = common::WriteAll(fd, lines.data(), lines.size());
  ::close(fd);
  if (!written) return std::unexpected(written.error());

  const fs::path target(out);
  // The cabinet maker takes folder and name apart: "/a/b/x.cab" gives "/a/b" and "x.cab", while a
  // bare "x.cab" has no parent and goes to the current folder, ".".
  const std::string dir = target.has_parent_path() ? target.parent_path().string() : ".";
  common::ProcessOptions o = children::Options();
  o.merge_stderr = true;
  auto r = common::RunProcess({program, "/F", tmpl, "/D", "maxdisksize=1024000000", "/D",
                               "CabinetNameTemplate=" + target.filename().string(), "/D", "DiskDirectory1=" + dir},
                              o);
  if (!r) {
    spdlog::error("makecab fail: {}, {}", "", r.error().Message());
    return std::unexpected(r.error());
  }
  if (r->exit_code != 0) {
    auto e = remote::ExitError(r->exit_code, r->signal);
    spdlog::error("makecab fail: {}, {}", r->out, e.Message());
    return std::unexpected(e);
  }
  return {};
}

}  // namespace dastrin::mirelle

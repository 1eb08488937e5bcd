/*
 * Signs the request header that identifies an operator, then runs the certificate calls on the
 * remote server with it. Each operation goes through Prepare, which gets a client and then a
 * header, and through Call, which puts that header into the request and sends it once; the list
 * operations then turn PEM entries into certificate objects. Signed headers are cached per
 * operator in one process-wide, mutex-guarded map. Separate from that path, a lock-guarded address
 * and operator pair and an atomic timeout are also shared by the whole process.
 */
#include "dastrin/remote/pellion.h"

#include <openssl/objects.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <spdlog/spdlog.h>

#include <atomic>
#include <map>
#include <mutex>
#include <shared_mutex>

#include "common/ossl.h"
#include "dastrin/foundation/message.h"
#include "dastrin/wincrypt/core.h"

namespace dastrin::remote {

namespace {

using Time = std::chrono::system_clock::time_point;

// The age test is strict: a header stored 2 min 59 s ago is reused, one stored exactly 3 min ago
// is signed anew.
constexpr auto kHeaderLifetime = std::chrono::minutes(3);
constexpr int kAlgoSha1Rsa = 3, kAlgoSha256Rsa = 4;

struct SignedHeader {
  std::string OperatorHash;
  Time CreateAt;
  ::pellion::Header Header;
};

// The clock has its own mutex, so reading the time never needs mu. GetSignedHeader calls Now()
// before it takes mu, and the two locks are never held together.
struct HeaderCache {
  std::mutex mu;
  std::map<std::string, SignedHeader> signedHeaders;
  std::mutex clock_mu;
  Clock clock;  // empty: system_clock::now
};

HeaderCache& Headers() {
  static HeaderCache h;
  return h;
}

Time Now() {
  HeaderCache& h = Headers();
  // Copied under the lock but called after it is released, so a replaced clock may take its time,
  // or call SetHeaderClock itself, without blocking on clock_mu.
  Clock clock;
  {
    std::lock_guard lock(h.clock_mu);
    clock = h.clock;
  }
  return clock ? clock() : std::chrono::system_clock::now();
}

// Address and operator sit under one lock because they are only meaningful as a pair.
struct ToolInfo {
  std::shared_mutex toolLock;
  std::string toolConnectAddr;
  std::string toolConnectOp;
};

ToolInfo& Tool() {
  static ToolInfo t;
  return t;
}

// Milliseconds. Read once when a call's context is made, so a change affects later calls and
// leaves running ones alone.
std::atomic<int64_t> g_cert_call_ms{30'000};

// The time as the header signature covers it: 8 bytes, most significant first.
std::string BigEndian64(uint64_t v) {
  // Filled from the last byte backwards: 258 (0x0102) puts 02 in byte 7, then 01 in byte 6, and
  // the rest stay zero. The result does not depend on the machine's byte order.
  std::string out(8, '\0');
  for (int i = 7; i >= 0; --i, v >>= 8) out[static_cast<size_t>(i)] = static_cast<char>(v & 0xff);
  return out;
}

std::unique_ptr<grpc::ClientContext> NewCallContext(const CallContext& c) {
  auto ctx = c.parent ? grpc::ClientContext::FromServerContext(*c.parent) : std::make_unique<grpc::ClientContext>();
  // Uses the real clock, not Now(), so a replaced header clock cannot shift call deadlines. The
  // earlier limit wins: with a 30 s timeout and a caller deadline 10 s away, the call gets 10 s. A
  // parent's own deadline is propagated by gRPC on top of this.
  Time deadline = std::chrono::system_clock::now() + CertCallTimeout();
  if (c.deadline && *c.deadline < deadline) deadline = *c.deadline;
  ctx->set_deadline(deadline);
  return ctx;
}

// A client and a header for `op`; either error comes back at once.
struct Prepared {
  PellionClient client;
  ::pellion::Header header;
};
// The client comes first, so a bad address fails before the operator key is asked for a signature.
common::Result<Prepared> Prepare(const std::string& address, const std::string& op) {
  auto client = GetPellionClient(address);
  if (!client) return std::unexpected(client.error());
  auto header = GetSignedHeader(op);
  if (!header) return std::unexpected(header.error());
  return Prepared{std::move(*client), std::move(*header)};
}

// One unary call of the stub with the header in place; the server's status becomes the error.
template <typename Req, typename Resp>
common::Result<Resp> Call(const CallContext& ctx, Prepared& p, Req& req,
                          grpc::Status (::pellion::Pellion::Stub::*method)(grpc::ClientContext*, const Req&, Resp*)) {
  *req.mutable_header() = p.header;
  // A gRPC client context serves one call only, so each call makes a fresh one.
  auto cctx = NewCallContext(ctx);
  Resp resp;
  grpc::Status st = (p.client.stub.get()->*method)(cctx.get(), req, &resp);
  if (!st.ok()) return std::unexpected(PellionStatusError(st));
  return resp;
}

// The certificate of one reply entry; null when the entry holds no PEM block.
common::Result<certutil::CertRef> EntryCert(const ::pellion::Cert& c) {
  // Callers see three outcomes: an error, a null certificate to skip, or a certificate. They must
  // test the result and then the pointer before using it.
  auto block = common::ossl::FirstPemBlock(c.cert_pem());
  if (!block) return certutil::CertRef();
  return certutil::ParseCertificate(common::asn1::View(block->bytes));
}

}  // namespace

// Looks in the cache under the lock, signs without it on a miss, then takes it again to store. A
// slow key therefore holds up only the callers that need a new signature, not those with a cached
// header.
common::Result<::pellion::Header> GetSignedHeader(const std::string& operatorHash) {
  HeaderCache& h = Headers();
  const Time now = Now();
  const std::string lang = message::Lang();
  {
    std::lock_guard lock(h.mu);
    auto it = h.signedHeaders.find(operatorHash);
    // A language change gets a header of its own at once, so the server answers in the new language.
    if (it != h.signedHeaders.end() && now - it->second.CreateAt < kHeaderLifetime &&
        it->second.Header.lang() == lang) {
      return it->second.Header;
    }
  }
  ::pellion::Header header;
  header.set_version(1);
  header.set_operator_sha1(operatorHash);
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
  header.set_timestamp(static_cast<uint64_t>(seconds));
  header.set_lang(lang);
  uint8_t digest[SHA256_DIGEST_LENGTH];
  // Derived from the timestamp field just set, so the signed bytes and the transmitted time cannot
  // differ.
  const std::string ts = BigEndian64(header.timestamp());
  SHA256(reinterpret_cast<const uint8_t*>(ts.data()), ts.size(), digest);
  // The store is opened anew, so an operator certificate installed a moment ago is found.
  auto sig = core::SignData(operatorHash, std::string(reinterpret_cast<char*>(digest), sizeof digest), kAlgoSha256Rsa,
                            /*refresh=*/true);
  // Returning before the store means a failed signing adds nothing to the cache, and the next
  // request tries again.
  if (!sig) return std::unexpected(sig.error());
  header.set_signature(std::move(*sig));
  // Signed outside the lock: two tasks may both sign for one operator, and the later store wins.
  const Time stored = Now();
  std::lock_guard lock(h.mu);
  h.signedHeaders[operatorHash] = SignedHeader{operatorHash, stored, header};
  return header;
}

common::Result<PellionCerts> GetPellionCerts(const CallContext& ctx, const std::string& address,
                                             const std::string& operatorHash) {
  auto p = Prepare(address, operatorHash);
  if (!p) return std::unexpected(p.error());
  ::pellion::GetCertsReq req;
  auto resp = Call(ctx, *p, req, &::pellion::Pellion::Stub::GetCerts);
  if (!resp) return std::unexpected(resp.error());
  PellionCerts out;
  // Only the key "share" goes to the shared list; certificates under every other key go to own.
  // Protobuf maps have no fixed iteration order, so the order between keys can vary, while entries
  // under one key keep theirs.
  for (const auto& [key, certs] : resp->cert_map()) {
    const bool share = key == "share";
    for (const auto& c : certs.certs()) {
      auto cert = EntryCert(c);
      if (!cert) return std::unexpected(cert.error());
      if (!*cert) continue;
      (*cert)->From = share ? "Share" : "Pellion";
      (*cert)->OptKey = c.key();
      (*cert)->ShareStatus = c.status();
      (share ? out.shared : out.own).push_back(std::move(*cert));
    }
  }
  return out;
}

common::Result<std::vector<certutil::CertRef>> GetShareCerts(const CallContext& ctx, const std::string& address,
                                                             const std::string& operatorHash) {
  auto p = Prepare(address, operatorHash);
  if (!p) return std::unexpected(p.error());
  ::pellion::GetShareCertsReq req;
  auto resp = Call(ctx, *p, req, &::pellion::Pellion::Stub::GetShareCerts);
  if (!resp) return std::unexpected(resp.error());
  std::vector<certutil::CertRef> out;
  // One certificate that fails to parse drops the entries already collected, so a caller never
  // takes a partial list for a full one.
  for (const auto& c : resp->certs()) {
    auto cert = EntryCert(c);
    if (!cert) return std::unexpected(cert.error());
    if (!*cert) continue;
    (*cert)->From = "Pellion";
    (*cert)->OptKey = c.key();
    (*cert)->ShareStatus = c.status();
    (*cert)->ShareStart = c.created_at();
    (*cert)->ShareEnd = c.expire_time();
    (*cert)->ShareTo = c.operator_name();
    out.push_back(std::move(*cert));
  }
  return out;
}

common::Status DeleteShareCert(const CallContext& ctx, const std::string& address, const std::string& operatorHash,
                               const ::pellion::DelCertsInfo& info) {
  auto p = Prepare(address, operatorHash);
  if (!p) return std::unexpected(p.error());
  // Logged once client and header are ready, so a bad address or a failed signing leaves no
  // deletion line.
  spdlog::info("{} {} {}", info.cert_sha1(), ::pellion::From_Name(info.from()), info.key());
  ::pellion::DelCertsReq req;
  *req.add_del_certs_info() = info;
  auto resp = Call(ctx, *p, req, &::pellion::Pellion::Stub::DelCerts);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

common::Status UnionOperator(const CallContext& ctx, const std::string& address, const std::string& operatorHash,
                             const std::string& token) {
  auto p = Prepare(address, operatorHash);
  if (!p) return std::unexpected(p.error());
  ::pellion::UnionOperatorReq req;
  // The thumbprint travels twice, here and in the header that Call adds.
  req.set_cert_hash(operatorHash);
  req.set_token(token);
  auto resp = Call(ctx, *p, req, &::pellion::Pellion::Stub::UnionOperator);
  if (!resp) return std::unexpected(resp.error());
  return {};
}

common::Result<std::string> ShareCert(const CallContext& ctx, const std::string& address,
                                      const std::string& operatorHash, const certutil::Certificate& cert,
                                      const std::string& recipient, uint32_t months) {
  // The proof's digest follows the algorithm the certificate's issuer signed it with.
  int algo = 0;
  const EVP_MD* md = nullptr;
  // A certificate object without X509 maps to NID_undef and so ends in the default branch.
  // Algorithm code and digest are set together because the digest handed to SignData has to match
  // the code.
  switch (cert.X509 ? X509_get_signature_nid(cert.X509.get()) : NID_undef) {
    case NID_sha1WithRSAEncryption:
      algo = kAlgoSha1Rsa;
      md = EVP_sha1();
      break;
    case NID_sha256WithRSAEncryption:
      algo = kAlgoSha256Rsa;
      md = EVP_sha256();
      break;
    default:
      return std::unexpected(message::Message("暂不支持该类型证书共享").TrErr());
  }
  // Comes after the algorithm check, so an unsupported certificate costs neither a connection nor
  // a signature.
  auto p = Prepare(address, operatorHash);
  if (!p) return std::unexpected(p.error());
  // Must be the time of the very header being sent, which may be a cached one, not the current
  // time; otherwise proof and header would cover different times.
  const std::string ts = BigEndian64(p->header.timestamp());
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  if (EVP_Digest(ts.data(), ts.size(), digest, &len, md, nullptr) != 1) return common::Fail("digest failed");
  // Signed with the shared certificate's key, whereas the header carries the operator key's
  // signature.
  auto proof = core::SignData(cert.SHA1, std::string(reinterpret_cast<char*>(digest), len), algo, /*refresh=*/false);
  if (!proof) return std::unexpected(proof.error());
  ::pellion::ShareCertReq req;
  req.set_operator_name(recipient);
  req.set_validity(months);
  req.set_virus_enabled(false);
  req.set_cert_pem(cert.ChainPEM);
  req.set_signature(std::move(*proof));
  auto resp = Call(ctx, *p, req, &::pellion::Pellion::Stub::ShareCert);
  if (!resp) return std::unexpected(resp.error());
  return resp->token();
}

void SetToolConnectInfo(const std::string& address, const std::string& operatorHash) {
  ToolInfo& t = Tool();
  // Exclusive across both assignments, so a reader never gets the new address with the old
  // operator.
  std::unique_lock lock(t.toolLock);
  t.toolConnectAddr = address;
  t.toolConnectOp = operatorHash;
}

ToolConnectInfo GetToolConnectInfo() {
  ToolInfo& t = Tool();
  std::shared_lock lock(t.toolLock);
  // The copies are made before the lock is released, so the caller holds no reference into the
  // shared state.
  return {t.toolConnectAddr, t.toolConnectOp};
}

std::chrono::milliseconds CertCallTimeout() { return std::chrono::milliseconds(g_cert_call_ms.load()); }

void SetCertCallTimeout(std::chrono::milliseconds timeout) { g_cert_call_ms.store(timeout.count()); }

void SetHeaderClock(Clock clock) {
  HeaderCache& h = Headers();
  std::lock_guard lock(h.clock_mu);
  h.clock = std::move(clock);
}

}  // namespace dastrin::remote

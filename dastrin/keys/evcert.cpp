// What the two enrolment roads share: the requests, the remembered verifications, the certificate readers
// and the check that the issued certificate carries the token's new key.
#include "dastrin/keys/evcert.h"

#include <openssl/x509.h>

#include <cctype>
#include <cstdlib>

#include <spdlog/spdlog.h>

#include "common/pem.h"
#include "dastrin/foundation/message.h"
#include "dastrin/keys/evcert_internal.h"
#include "dastrin/wincrypt/pkcs7/pkcs7.h"

namespace dastrin::evcert {

namespace http = common::http;
using common::Result;
using common::Status;
using message::Message;

// Holds the steps both enrolment roads call and the two readers of issued certificates. An
// installation claims the step mutex, makes a key pair watched by NewKeyPair, sends its request
// through Send, parses the reply into X509 objects and hands them to ImportIssued, which checks
// the key, stores the certificates and only then calls Keep. State texts take another path:
// StateText holds the latest one until its destructor sends it, while SendState sends at once.
Options OptionsFromEnvironment() {
  Options o;
  if (const char* host = std::getenv("DASTRIN_EV_HOST")) o.ca_host = host;
  return o;
}

Enrolment::Enrolment(p11::Manager& keys, Options opts) : keys_(keys), opts_(std::move(opts)) {}

// Allocated once and not deleted, so no destructor runs at process exit while another thread may
// still be inside a step.
Enrolment& Global() {
  static Enrolment* e = new Enrolment(p11::Global(), OptionsFromEnvironment());
  return *e;
}

namespace internal {

// Replaces the held text, so only the last one set is sent; an empty text cancels the send.
void StateText::Set(std::string text) { text_ = std::move(text); }

StateText::~StateText() {
  if (text_.empty()) return;
  drpc::InstallEVCertResp m;
  m.set_state_msg(text_);
  (void)stream_.Send(m);
}

void SendState(InstallStream& stream, const std::string& text) {
  drpc::InstallEVCertResp m;
  m.set_state_msg(text);
  (void)stream.Send(m);
}

// The host is pasted into a URL, so "host:8443" passes while "host/x" and "user@host" fail on '/'
// and '@'.
Status CheckHost(std::string_view what, const std::string& host) {
  if (host.empty()) return common::Failf("the {} host is not set", what);
  // A host with its port; anything that would change the path, the user part or the scheme is refused.
  for (unsigned char c : host)
    if (!(std::isalnum(c) || c == '.' || c == '-' || c == ':' || c == '[' || c == ']' || c == '_'))
      return common::Failf("the {} host \"{}\" is not a host name", what, http::ShowServerText(host, 256));
  return {};
}

// JSON null passes like an object; arrays and scalars are refused before any field is read.
Result<gojson::Json> DecodeObject(const std::string& body, std::string_view type) {
  auto j = gojson::Parse(body);
  if (!j) return std::unexpected(j.error());
  if (!j->is_object() && !j->is_null())
    return common::Failf("json: cannot unmarshal {} into Go value of type {}", j->is_array() ? "array" : "value",
                         type);
  return j;
}

std::string Localize(const Message& m, const std::string& arg) { return common::GoSprintf(m.Tr(), {arg}); }

std::string Shown(const std::string& msg) { return http::ShowServerText(msg, 1024); }

}  // namespace internal

Result<http::Response> Enrolment::Send(http::Request req, Cancelled cancelled) {
  http::Options o = http::DefaultOptions();
  o.connect_timeout = opts_.connect_timeout;
  // A 3xx reply then fails the status check below, instead of the request going on to another
  // host.
  o.follow_redirects = false;
  req.timeout = opts_.timeout;
  req.max_reply = opts_.max_reply;
  req.cancelled = std::move(cancelled);
  auto res = http::Client(o).Do(req);
  if (!res) return std::unexpected(res.error());
  if (res->status < 200 || res->status > 299)
    return common::Failf("{}: {}", res->status_line, res->Text());
  return res;
}

// Tries the lock without waiting. The lock moves to the caller, which must keep the result in a
// named variable until its step ends.
Result<std::unique_lock<std::mutex>> Enrolment::Claim() {
  std::unique_lock busy(busy_, std::try_to_lock);
  if (!busy) return common::Fail("another USB-key enrolment step is running");
  return busy;
}

Result<std::string> Enrolment::Serial(CK_SLOT_ID slot) {
  auto info = keys_.GetUKeyInfo(slot);
  if (!info) return std::unexpected(info.error());
  return info->Info.SerialNumber;
}

// Setting id_ arms the destructor; until then a failed key generation leaves nothing to remove.
void Enrolment::NewKeyPair::Made(p11::RsaPublicKey pub) {
  pub_ = std::move(pub);
  id_ = pub_.Id();
}

Enrolment::NewKeyPair::~NewKeyPair() {
  if (id_.empty()) return;
  spdlog::error("evcert: the installation failed; removing the key pair it made on the token");
  // pin_ is only a view, so the caller's PIN must outlive this object. A failed removal is logged,
  // as a destructor can return no error.
  if (auto st = keys_.DestroyKeyPair(slot_, pin_, id_); !st)
    spdlog::error("evcert: the new key pair could not be removed: {}", st.error());
}

Status Enrolment::CheckLeafKey(const std::vector<std::shared_ptr<X509>>& certs, const p11::RsaPublicKey& pub) {
  const std::string want = pub.SpkiDer();
  for (const auto& c : certs) {
    unsigned char* p = nullptr;
    const int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(c.get()), &p);
    // Compares the whole DER SubjectPublicKeyInfo. Testing n first keeps a failed encoding, with a
    // negative length, out of the string_view.
    const bool same = n > 0 && !want.empty() && std::string_view(reinterpret_cast<char*>(p), n) == want;
    OPENSSL_free(p);
    if (same) return {};
  }
  spdlog::error("evcert: no certificate of the reply carries the key made on the token");
  return common::Fail("the issued certificate does not carry the key generated on the USB key");
}

Status Enrolment::ImportIssued(const std::vector<std::shared_ptr<X509>>& certs, NewKeyPair& made, CK_SLOT_ID slot,
                               std::string_view pin, const std::string& label) {
  if (auto st = CheckLeafKey(certs, made.pub()); !st) return st;
  std::vector<X509*> raw;
  for (const auto& c : certs) raw.push_back(c.get());
  if (auto st = keys_.ImportCert(slot, pin, label, raw); !st) return st;
  // Only after the import: a failure above leaves the pair marked for removal.
  made.Keep();
  return {};
}

Result<std::vector<std::shared_ptr<X509>>> parseP7CSR(std::string_view pem) {
  auto block = common::pem::Decode(pem);
  if (!block) return std::unexpected(Message("无效的P7b格式证书").TrErr());
  auto msg = pkcs7::UnmarshalBer(block->bytes);
  if (!msg) return std::unexpected(msg.error());
  auto certs = msg->Content.Certificates.Parse();
  if (!certs) return std::unexpected(certs.error());
  // A bundle that parses but holds no certificate is refused with the same text as one without
  // PEM.
  if (certs->empty()) return std::unexpected(Message("无效的P7b格式证书").TrErr());
  return std::move(*certs);
}

Result<std::vector<std::shared_ptr<X509>>> parseBVCert(std::string_view ca, std::string_view cert) {
  const std::string text = std::string(ca) + std::string(cert);
  std::vector<std::shared_ptr<X509>> out;
  // A view into `text`, which must therefore outlive the loop. Two CA blocks and one issued block
  // give three entries, in that order.
  std::string_view rest = text;
  while (auto block = common::pem::Decode(rest, &rest)) {
    if (block->type != "CERTIFICATE") continue;
    const unsigned char* p = block->bytes.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->bytes.size()));
    // d2i_X509 moves p past what it read, so bytes left over after the certificate also count as
    // malformed.
    if (!x || p != block->bytes.data() + block->bytes.size()) {
      X509_free(x);
      return common::Fail("x509: malformed certificate");
    }
    out.emplace_back(x, X509_free);
  }
  if (out.empty()) return std::unexpected(Message("无效的P7b格式证书").TrErr());
  return out;
}

}  // namespace dastrin::evcert

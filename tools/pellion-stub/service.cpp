// The calls other than SignStart: operator installation, certificate lists, shares and their tokens, the
// owners' command poll and their answers.
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <iostream>

#include "common/strings.h"
#include "tools/pellion-stub/service.h"

namespace pellion_stub {
namespace {

using grpc::Status;
using grpc::StatusCode;

// The own certificates' map key; the other operators' shares come under "share".
constexpr const char* kOwnKey = "pellion";

// The reason goes out twice, to stderr for whoever runs the stub and in the status for the client,
// so it must make sense without further context.
Status Refuse(StatusCode code, const std::string& method, const std::string& why) {
  std::cerr << "pellion-stub: " << method << ": " << why << std::endl;
  return Status(code, why);
}

// The calls other than SignStart and InstallOperator hand these bytes to Begin as the data their
// header's signature covers; SignStart hands over signed_data instead.
std::string Ts(const pellion::Header& h) { return BigEndian64(h.timestamp()); }

std::string CommonName(X509* cert) {
  // The zeroed buffer makes a subject without a common name come back as an empty string, since
  // OpenSSL then writes nothing. Longer names are cut at 255 bytes.
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  return cn;
}

// Every certificate of a PEM text, in order.
std::vector<testpki::Cert> ReadChain(const std::string& pem) {
  // The first certificate is the leaf by convention: ShareCert takes front() as the one to share.
  // Reading ends at the first null, which is the end of the text or a block that does not parse,
  // so a text without certificates gives an empty list.
  std::vector<testpki::Cert> out;
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  while (X509* c = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out.emplace_back(c, testpki::CertFree());
  BIO_free(bio);
  return out;
}

std::string ShareStatus(const Share& s) {
  // Expiry is tested first, so a share past its time reads "expired" whether or not it was ever
  // accepted. The status is worked out on each listing and not stored, hence nothing has to update
  // it when the time passes.
  if (std::chrono::system_clock::now() >= s.expires) return "expired";
  return s.recipient_sha1.empty() ? "pending" : "accepted";
}

}  // namespace

// The one call made before the client has an operator certificate. Begin therefore gets no header
// and no operator to fill in; the install token and the request's self-signature stand in for
// them.
Status Service::InstallOperator(grpc::ServerContext* ctx, const pellion::InstallOperatorReq* req,
                                pellion::InstallOperatorResp* resp) {
  const char* m = "InstallOperator";
  if (auto st = Begin(stub_, ctx, m, nullptr, {}, nullptr); !st.ok()) return st;
  const auto& h = req->header();
  if (h.version() != 1 || !h.operator_sha1().empty() || !h.signature().empty() || h.timestamp() != 0 ||
      !h.lang().empty())
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "the installation header carries version 1 and nothing else");
  if (req->token() != stub_.install_token) return Refuse(StatusCode::UNKNOWN, m, "invalid install token");
  BIO* bio = BIO_new_mem_buf(req->csr_pem().data(), static_cast<int>(req->csr_pem().size()));
  X509_REQ* csr = PEM_read_bio_X509_REQ(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  if (!csr) return Refuse(StatusCode::INVALID_ARGUMENT, m, "csr_pem holds no PEM certificate request");
  std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> hold(csr, X509_REQ_free);
  EVP_PKEY* key = X509_REQ_get0_pubkey(csr);
  // The signature is made with the private half of the key inside the request, so this proves that
  // the caller holds the key before a certificate is issued for it.
  if (!key || X509_REQ_verify(csr, key) != 1)
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "the certificate request's signature does not verify");
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA || EVP_PKEY_get_bits(key) < 2048)
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "the operator key must be RSA of 2048 bits or more");
  char cn[256] = {};
  X509_NAME_get_text_by_NID(X509_REQ_get_subject_name(csr), NID_commonName, cn, sizeof cn);
  std::string name = cn;
  // With two operators installed the default name is "Pellion Operator 3". The lock covers the
  // count alone and is released before the certificate is issued and registered.
  if (name.empty()) {
    std::lock_guard lock(stub_.mu);
    name = "Pellion Operator " + std::to_string(stub_.operators.size() + 1);
  }
  // The certificate carries the request's key and common name only; the client usage and the
  // lifetime of 365 days are the stub's choice, whatever extensions the request asked for.
  testpki::Cert cert = testpki::Issue({.common_name = name, .eku = {"clientAuth"}, .not_after_offset = 365L * 86400},
                                      key, stub_.operator_issuer.cert.get(), stub_.operator_issuer.key.get());
  AddOperator(stub_, cert);
  std::cerr << "pellion-stub: installed operator " << testpki::Sha1Thumbprint(cert.get()) << " (" << name
            << ", mac " << req->mac() << ")" << std::endl;
  resp->set_cert_pem(testpki::CertPem(cert.get()));
  return Status::OK;
}

// Lists what this operator can sign with: the stub's own signer under "pellion" and certificates
// received from others under "share". The lock is held until the reply is filled, because both
// parts read state that other calls change.
Status Service::GetCerts(grpc::ServerContext* ctx, const pellion::GetCertsReq* req, pellion::GetCertsResp* resp) {
  Operator op;
  if (auto st = Begin(stub_, ctx, "GetCerts", &req->header(), Ts(req->header()), &op); !st.ok()) return st;
  auto& map = *resp->mutable_cert_map();
  X509* signer = stub_.pki.signer.cert.get();
  const std::string signer_sha1 = testpki::Sha1Thumbprint(signer);
  std::lock_guard lock(stub_.mu);
  // Indexing creates the entry, so the reply has a "pellion" group even when the signer is hidden
  // and its total is 0. The "share" group appears only with the first received share.
  pellion::Certs& own = map[kOwnKey];
  // Deleting the own signer hides it per operator. Thumbprints are lower-cased on both sides, as
  // DelCerts stores them that way.
  if (!stub_.removed_own[op.sha1].contains(common::AsciiLower(signer_sha1))) {
    pellion::Cert* c = own.add_certs();
    c->set_sha1(signer_sha1);
    c->set_common_name(CommonName(signer));
    c->set_cert_pem(testpki::CertPem(signer) + testpki::CertPem(stub_.pki.ca.cert.get()));
    c->set_key("own-" + signer_sha1);
  }
  // An entry without any certificate, and one whose certificate does not parse.
  const std::string fault = Fault(stub_);
  if (fault == "empty") {
    pellion::Cert* c = own.add_certs();
    c->set_common_name("no certificate");
    c->set_cert_pem("there is no certificate here");
    c->set_key("own-empty");
  } else if (fault == "garbage") {
    pellion::Cert* c = own.add_certs();
    c->set_common_name("broken certificate");
    c->set_cert_pem("-----BEGIN CERTIFICATE-----\nbm90IGEgY2VydGlmaWNhdGU=\n-----END CERTIFICATE-----\n");
    c->set_key("own-garbage");
  }
  // Counted after the fault entries were added, so the total agrees with the list even when one of
  // them is broken on purpose.
  own.set_total(static_cast<uint32_t>(own.certs_size()));
  for (const auto& [key, s] : stub_.shares) {
    // A pending share has an empty recipient and so matches nobody here; it shows up only after
    // UnionOperator. Expired ones stay in the list, marked by their status.
    if (s.recipient_sha1 != op.sha1) continue;
    pellion::Certs& shared = map["share"];
    pellion::Cert* c = shared.add_certs();
    c->set_sha1(s.sha1);
    c->set_common_name(s.common_name);
    c->set_cert_pem(s.chain_pem);
    c->set_status(ShareStatus(s));
    c->set_key(s.key);
    c->set_operator_name(s.owner_name);
    c->set_expire_time(TimeText(s.expires));
    c->set_created_at(TimeText(s.created));
    shared.set_total(static_cast<uint32_t>(shared.certs_size()));
  }
  return Status::OK;
}

// The owner's view of the shares GetCerts shows to recipients. Pending shares are included, and
// operator_name is the name the owner typed in ShareCert, which need not be the name of the
// operator that redeemed the token.
Status Service::GetShareCerts(grpc::ServerContext* ctx, const pellion::GetShareCertsReq* req,
                              pellion::GetShareCertsResp* resp) {
  Operator op;
  if (auto st = Begin(stub_, ctx, "GetShareCerts", &req->header(), Ts(req->header()), &op); !st.ok()) return st;
  std::lock_guard lock(stub_.mu);
  for (const auto& [key, s] : stub_.shares) {
    if (s.owner_sha1 != op.sha1) continue;
    pellion::Cert* c = resp->add_certs();
    c->set_sha1(s.sha1);
    c->set_common_name(s.common_name);
    c->set_cert_pem(s.chain_pem);
    c->set_status(ShareStatus(s));
    c->set_key(s.key);
    c->set_operator_name(s.recipient_name);
    c->set_expire_time(TimeText(s.expires));
    c->set_created_at(TimeText(s.created));
  }
  return Status::OK;
}

// Either side can end a share: the owner names it with `Share`, the recipient with the other
// value. Both delete the same record, so it disappears from both lists at once.
Status Service::DelCerts(grpc::ServerContext* ctx, const pellion::DelCertsReq* req, pellion::DelCertsResp*) {
  const char* m = "DelCerts";
  Operator op;
  if (auto st = Begin(stub_, ctx, m, &req->header(), Ts(req->header()), &op); !st.ok()) return st;
  if (req->del_certs_info_size() == 0) return Refuse(StatusCode::INVALID_ARGUMENT, m, "nothing to delete");
  const std::string signer_sha1 = testpki::Sha1Thumbprint(stub_.pki.signer.cert.get());
  std::lock_guard lock(stub_.mu);
  // Everything is checked before anything is deleted.
  for (const auto& info : req->del_certs_info()) {
    // The own signer has no record among the shares and is recognised by its fixed key, the same
    // "own-" plus thumbprint that GetCerts gives out.
    if (info.from() == pellion::Shared && info.key() == "own-" + signer_sha1 &&
        common::AsciiLower(info.cert_sha1()) == common::AsciiLower(signer_sha1))
      continue;
    auto it = stub_.shares.find(info.key());
    // An entry that exists but belongs to someone else gets the same answer as one that does not
    // exist, so the reply does not tell the two apart.
    const bool mine = it != stub_.shares.end() &&
                      (info.from() == pellion::Share ? it->second.owner_sha1 : it->second.recipient_sha1) == op.sha1;
    if (!mine) return Refuse(StatusCode::NOT_FOUND, m, "no such entry of this operator: " + info.key());
    if (common::AsciiLower(info.cert_sha1()) != common::AsciiLower(it->second.sha1))
      return Refuse(StatusCode::INVALID_ARGUMENT, m, "cert_sha1 is not the entry's certificate: " + info.cert_sha1());
  }
  for (const auto& info : req->del_certs_info()) {
    auto it = stub_.shares.find(info.key());
    if (it == stub_.shares.end()) {
      stub_.removed_own[op.sha1].insert(common::AsciiLower(signer_sha1));
      continue;
    }
    // Token and share go together, because UnionOperator looks the share up with at(), which
    // throws when a token points at nothing. For a redeemed token this erase does nothing.
    stub_.tokens.erase(it->second.token);
    stub_.shares.erase(it);
  }
  return Status::OK;
}

// Registers a certificate for sharing and returns a token that the owner passes on. No private key
// is sent: the stub keeps the public chain and later asks the owner for each signature.
Status Service::ShareCert(grpc::ServerContext* ctx, const pellion::ShareCertReq* req, pellion::ShareCertResp* resp) {
  const char* m = "ShareCert";
  Operator op;
  if (auto st = Begin(stub_, ctx, m, &req->header(), Ts(req->header()), &op); !st.ok()) return st;
  if (req->operator_name().empty()) return Refuse(StatusCode::INVALID_ARGUMENT, m, "operator_name is required");
  if (req->validity() == 0 || req->validity() > 120)
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "validity is a number of months from 1 to 120");
  auto chain = ReadChain(req->cert_pem());
  if (chain.empty()) return Refuse(StatusCode::INVALID_ARGUMENT, m, "cert_pem holds no certificate");
  X509* leaf = chain.front().get();
  // The proof: the shared certificate's key signs the header's timestamp with the certificate's own hash.
  const EVP_MD* md = nullptr;
  // The hash comes from the algorithm that signed the certificate, not from a field of the
  // request. A certificate signed with SHA-256 RSA therefore needs a SHA-256 proof, and one signed
  // with SHA-384 is refused.
  switch (X509_get_signature_nid(leaf)) {
    case NID_sha1WithRSAEncryption: md = EVP_sha1(); break;
    case NID_sha256WithRSAEncryption: md = EVP_sha256(); break;
    default:
      return Refuse(StatusCode::INVALID_ARGUMENT, m, "only certificates signed with SHA-1 or SHA-256 RSA are shared");
  }
  if (EVP_PKEY_get_base_id(X509_get0_pubkey(leaf)) != EVP_PKEY_RSA)
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "only RSA certificates are shared");
  // This is a second signature beside the one in the header: that one belongs to the operator,
  // this one to the certificate being shared. Both are given the same timestamp bytes.
  if (!VerifyData(X509_get0_pubkey(leaf), md, Ts(req->header()), req->signature()))
    return Refuse(StatusCode::PERMISSION_DENIED, m, "the signature does not prove the certificate's key");
  Share s;
  s.key = "share-" + stubkit::RandomHex(8);
  s.token = stubkit::RandomHex(16);
  s.owner_sha1 = op.sha1;
  s.owner_name = op.name;
  s.recipient_name = req->operator_name();
  s.sha1 = testpki::Sha1Thumbprint(leaf);
  s.common_name = CommonName(leaf);
  s.chain_pem = req->cert_pem();
  // The leaf is kept apart from the rest: it supplies the public key for checking the owner's
  // answers, while `chain` holds just the certificates after it and may be empty.
  s.cert = chain.front();
  s.chain.assign(chain.begin() + 1, chain.end());
  s.created = std::chrono::system_clock::now();
  // A month counts as 30 days, so a validity of 12 lasts 360 days and the limit of 120 lasts 3600.
  s.expires = s.created + std::chrono::days(30) * req->validity();
  resp->set_token(s.token);
  std::lock_guard lock(stub_.mu);
  // This line and the reply's token read `s`, so they have to come before the share is moved into
  // the map.
  stub_.tokens[s.token] = s.key;
  stub_.shares[s.key] = std::move(s);
  return Status::OK;
}

// Redeems a share token and makes the caller its recipient, which turns the share from pending to
// accepted. A refusal leaves the token usable, since it is erased only at the end.
Status Service::UnionOperator(grpc::ServerContext* ctx, const pellion::UnionOperatorReq* req,
                              pellion::UnionOperatorResp*) {
  const char* m = "UnionOperator";
  Operator op;
  if (auto st = Begin(stub_, ctx, m, &req->header(), Ts(req->header()), &op); !st.ok()) return st;
  if (req->cert_hash() != op.sha1)
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "cert_hash is not the operator's own thumbprint");
  std::lock_guard lock(stub_.mu);
  auto t = stub_.tokens.find(req->token());
  if (t == stub_.tokens.end()) return Refuse(StatusCode::NOT_FOUND, m, "invalid share token");
  Share& s = stub_.shares.at(t->second);
  if (s.owner_sha1 == op.sha1)
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "a certificate is not shared with its owner");
  s.recipient_sha1 = op.sha1;
  stub_.tokens.erase(t);  // a token is redeemed once
  return Status::OK;
}

Status Service::SignStart(grpc::ServerContext* ctx, const pellion::SignStartReq* req, pellion::SignStartResp* resp) {
  // The namespace is needed: a bare SignStart would name this member function.
  return pellion_stub::SignStart(stub_, ctx, *req, resp);
}

// The owner's half of a shared signature. It fills in the event that AskOwner in sign.cpp is
// waiting for and then wakes it.
Status Service::SignDone(grpc::ServerContext* ctx, const pellion::SignDoneReq* req, pellion::SignDoneResp*) {
  const char* m = "SignDone";
  Operator op;
  if (auto st = Begin(stub_, ctx, m, &req->header(), Ts(req->header()), &op); !st.ok()) return st;
  // Comparing the two empty() results refuses both wrong cases at once: neither field set (true ==
  // true) and both set (false == false).
  if (req->signature().empty() == req->reason().empty())
    return Refuse(StatusCode::INVALID_ARGUMENT, m, "a SignDone carries exactly one of signature and reason");
  std::lock_guard lock(stub_.mu);
  auto it = stub_.events.find(req->event_id());
  if (it == stub_.events.end()) return Refuse(StatusCode::NOT_FOUND, m, "no signing request " + req->event_id());
  Event& ev = *it->second;
  if (ev.owner_sha1 != op.sha1) return Refuse(StatusCode::PERMISSION_DENIED, m, "the request is another operator's");
  if (ev.answered) return Refuse(StatusCode::FAILED_PRECONDITION, m, "the request is already answered");
  // Set before the signature is checked, so even a wrong one uses up the request. The waiting
  // SignStart then fails at once with the reason below and does not sit out its timeout.
  ev.answered = true;
  if (!req->reason().empty()) {
    ev.reason = req->reason();
  } else if (VerifyDigest(X509_get0_pubkey(ev.cert.get()), EVP_get_digestbynid(ev.md_nid), ev.digest,
                          req->signature())) {
    ev.signature = req->signature();
  } else {
    ev.reason = "the owner's signature does not verify with the shared certificate";
    stub_.cv.notify_all();
    return Refuse(StatusCode::INVALID_ARGUMENT, m, ev.reason);
  }
  stub_.cv.notify_all();
  return Status::OK;
}

// A long poll: returns as soon as commands are queued for this operator, or with an empty list and
// OK once stub_.hold has passed. Each command is handed out once, for the queue is emptied under
// the same lock.
Status Service::GetCommands(grpc::ServerContext* ctx, const pellion::GetCommandsReq* req,
                            pellion::GetCommandsResp* resp) {
  Operator op;
  if (auto st = Begin(stub_, ctx, "GetCommands", &req->header(), Ts(req->header()), &op); !st.ok()) return st;
  std::unique_lock lock(stub_.mu);
  auto& queue = stub_.commands[op.sha1];
  const auto end = std::chrono::steady_clock::now() + stub_.hold;
  // The wait gives up the lock, which lets SignStart queue a command meanwhile. It runs in slices
  // of 100 ms because a cancelled call does not signal the condition variable and is noticed only
  // by asking again.
  while (queue.empty() && std::chrono::steady_clock::now() < end && !ctx->IsCancelled())
    stub_.cv.wait_until(lock, std::min(end, std::chrono::steady_clock::now() + std::chrono::milliseconds(100)));
  for (auto& c : queue) *resp->add_commands() = std::move(c);
  queue.clear();
  return Status::OK;
}

Status Service::SyncCerts(grpc::ServerContext* ctx, const pellion::SyncCertsReq* req, pellion::SyncCertsResp*) {
  // Changes nothing: the certificate lists are built from the current state on every call, so a
  // valid header is all there is to check.
  return Begin(stub_, ctx, "SyncCerts", &req->header(), Ts(req->header()), nullptr);
}

}  // namespace pellion_stub

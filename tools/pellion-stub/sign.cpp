// SignStart: what is signed is told apart by content, since the request's type names only PE, catalog and
// PDF: a catalog (type 1) is the whole file; a PDF (type 2) the digest of its byte ranges; anything else
// (type 0) is Authenticode indirect data (PE, cabinet, installer), a JAR signature file, or an APK v2
// content digest. The reply is what mirelle-stub answers for the same data, made with the certificate
// asked for: the stub's own signer, or a shared certificate whose owner signs each digest through the
// SIGN_START / SignDone exchange.
#include <openssl/evp.h>
#include <openssl/objects.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "common/atomic_file.h"
#include "common/base64.h"
#include "common/catalog/catalog.h"
#include "common/hex.h"
#include "common/strings.h"
#include "common/zip/apk.h"
#include "common/zip/jar.h"
#include "tools/pellion-stub/remote_key.h"
#include "tools/pellion-stub/stub.h"
#include "tools/signkit/signkit.h"

namespace pellion_stub {
namespace {

using grpc::Status;
using grpc::StatusCode;

// The content types Classify accepts inside indirect data; any other OID is refused, so a new
// container format needs an entry here and in that check.
constexpr const char* kPeImageData = "1.3.6.1.4.1.311.2.1.15";
constexpr const char* kCabData = "1.3.6.1.4.1.311.2.1.25";
constexpr const char* kSipInfo = "1.3.6.1.4.1.311.2.1.30";
// How long a request waits for a shared certificate's owner when its client set no shorter deadline.
constexpr auto kOwnerWait = std::chrono::seconds(330);
// Zero bytes after the signature with the "padded" fault.
constexpr size_t kPadding = 5 << 20;

// For refusals caused by the request itself. Failures while building the signature use other
// status codes in Run.
Status Invalid(const std::string& why) {
  std::cerr << "pellion-stub: SignStart: " << why << std::endl;
  return Status(StatusCode::INVALID_ARGUMENT, why);
}

// Upper case is refused, not converted: Classify later compares these fields directly with
// lower-case digests.
bool LowerHex(const std::string& s, size_t len) {
  return s.size() == len && s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Returns raw bytes, 20 for SHA-1 and 32 for SHA-256, which may include zeros; callers that
// compare or print them convert to hex first.
std::string Digest(const EVP_MD* md, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), out, &n, md, nullptr);
  return std::string(reinterpret_cast<char*>(out), n);
}

// Every field as it arrived (signed_data by size and SHA-256), for tests that check what a client sends.
void Record(const Stub& stub, const pellion::SignStartReq& req) {
  const auto& h = req.header();
  const auto& f = req.file_info();
  const auto& s = req.sign_info();
  // One file holds the latest request and is overwritten each time. Bytes that are not UTF-8 are
  // replaced in the dump, which would otherwise throw, and a failed write does not affect the
  // reply.
  nlohmann::json j = {
      {"header",
       {{"version", h.version()},
        {"operator_sha1", h.operator_sha1()},
        {"timestamp", h.timestamp()},
        {"lang", h.lang()},
        {"signature_size", h.signature().size()}}},
      {"file_info",
       {{"name", f.name()},
        {"sha1", f.sha1()},
        {"md5", f.md5()},
        {"size", f.size()},
        {"type", static_cast<int>(f.type())}}},
      {"sign_info",
       {{"signed_data_size", s.signed_data().size()},
        {"signed_data_sha256", common::HexLower(Digest(EVP_sha256(), s.signed_data()))},
        {"sign_algo", s.sign_algo()},
        {"dual_sign", s.dual_sign()},
        {"cross_sign", s.cross_sign()},
        {"sign_desc", s.sign_desc()},
        {"desc_url", s.desc_url()},
        {"timestamp", s.timestamp()},
        {"no_timestamp", s.no_timestamp()},
        {"cert_sha1", s.cert_sha1()},
        {"cert_from", s.cert_from()}}}};
  (void)common::WriteFileAtomic(stub.dir / "last-sign-start.json",
                                j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n", 0600);
}

std::string Trim(const std::string& s) {
  // A text of blanks only gives an empty string, which ResolveSigners refuses as a missing
  // certificate name.
  auto b = s.find_first_not_of(" \t\r\n");
  if (b == std::string::npos) return {};
  return s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
}

// One certificate to sign with and what goes with it.
struct SignerOf {
  testpki::Identity id;
  std::vector<X509*> chain;  // after the signer's own certificate
  testpki::Cert root;        // the trust anchor, where the stub knows it (own certificate)
  // Owns the certificates `chain` points to when they come from a share. Copies of this struct
  // share them, so the raw pointers stay valid after the share itself is deleted. It is empty for
  // the own signer, whose chain lives in the stub.
  std::vector<testpki::Cert> keep;
};

// Set by Classify from the content and used by Build to choose the signature format.
enum class Kind { kAuthenticode, kCatalog, kJar, kApk, kPdf };

// Carries one request from checks to signature: Run validates, Classify finds the kind,
// ResolveSigners picks the keys, and Build signs. It refers to the request and operator without
// owning them, and the keys of shared certificates call back into this object, so it must stay
// where it is until signing is over.
class SignJob {
 public:
  SignJob(Stub& stub, grpc::ServerContext* ctx, const pellion::SignStartReq& req, const Operator& op)
      : stub_(stub), ctx_(ctx), req_(req), op_(op) {}

  Status Run(pellion::SignStartResp* resp) {
    const auto& f = req_.file_info();
    const auto& s = req_.sign_info();
    // The explicit length of 3 puts the zero byte into the set; without it the view would end
    // there and names with an embedded zero would pass.
    if (f.name().empty() || f.name().find_first_of(std::string_view("/\\\0", 3)) != std::string::npos)
      return Invalid("file_info.name must be the input's base name");
    if (!LowerHex(f.sha1(), 40) || !LowerHex(f.md5(), 32))
      return Invalid("file_info.sha1 and file_info.md5 must be lower-case hex");
    if (s.timestamp().find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      return Invalid("sign_info.timestamp holds a line break");
    md_ = signkit::MdOfName(s.sign_algo());
    if (!md_) return Invalid("unknown sign_algo: " + s.sign_algo());
    data_ = s.signed_data();
    if (data_.empty()) return Invalid("signed_data is empty");
    if (auto st = Classify(); !st.ok()) return st;
    // This has to wait for Classify, because the request's type alone does not tell a JAR or APK
    // from a PE file.
    if ((kind_ == Kind::kJar || kind_ == Kind::kApk || kind_ == Kind::kPdf) && s.dual_sign())
      return Invalid("dual signing is not offered for JAR, APK and PDF files");
    // Runs before the faults are applied, so an unknown certificate is refused as usual even while
    // a fault is switched on.
    if (auto st = ResolveSigners(); !st.ok()) return st;

    const std::string fault = Fault(stub_);
    // The fault replies below carry an event id too; with "empty" it is the only field set, in an
    // otherwise successful reply.
    resp->set_event_id(stubkit::RandomHex(16));
    if (fault == "empty") return Status::OK;
    if (fault == "garbage") {
      resp->set_signature("<html>not a signature</html>");
      return Status::OK;
    }
    if (fault == "othercert") {
      // Someone else's certificate: the CA's, whose key the stub holds.
      SignerOf ca{stub_.pki.ca, {}, stub_.pki.root.cert, {}};
      // Both slots are replaced, so the wrong certificate signs whatever the digest, and the owner
      // of a shared one is not asked.
      signers_ = {ca, ca};
    }
    if (fault == "wrongsig") wrong_ = true;
    // An empty stamper means no timestamp. Otherwise the stamp comes from the stub's own TSA
    // identity; the timestamp text in the request is not used for it.
    stamp_ = s.no_timestamp() ? signkit::Stamper() : signkit::TsaStamper(stub_.pki.tsa);
    auto sig = Build();
    if (!sig) {
      // The owner's reason is checked first because the failure passes through OpenSSL, which
      // keeps only the fact that signing failed. Such failures are reported as UNKNOWN, local ones
      // as INTERNAL.
      if (!remote_error_.empty()) return Status(StatusCode::UNKNOWN, remote_error_);
      return Status(StatusCode::INTERNAL, sig.error().Message());
    }
    if (fault == "padded") {
      // A server that pads: the signature alone is kept for the test to compare with what was embedded.
      (void)common::WriteFileAtomic(stub_.dir / "reply-unpadded", *sig, 0600);
      // Adds 5,242,880 zero bytes, which still fits the 16 MiB message limit set in main.
      sig->append(kPadding, '\0');
    }
    resp->set_signature(*sig);
    return Status::OK;
  }

 private:
  // Catalog and PDF are taken at their word and then checked. Under the PE type the tests go from
  // the most structured content to the least: indirect data, the JAR header, and last a bare
  // digest, which can be told only by its length.
  Status Classify() {
    const auto type = req_.file_info().type();
    if (type == pellion::CATFile) {
      auto cat = common::catalog::Parse(
          std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data_.data()), data_.size()));
      if (!cat) return Invalid("a catalog request carries the whole catalog file: " + cat.error().Message());
      const auto& f = req_.file_info();
      if (f.sha1() != common::HexLower(Digest(EVP_sha1(), data_)) ||
          f.md5() != common::HexLower(Digest(EVP_md5(), data_)) || f.size() != data_.size())
        return Invalid("file_info does not describe the catalog sent");
      kind_ = Kind::kCatalog;
      // The signature will cover the trust list taken out of the catalog, not the file as sent.
      content_ = cat->ctl;
      return Status::OK;
    }
    if (type == pellion::PDFFile) {
      // For SHA-256 that means exactly 32 bytes; the document itself is never sent.
      if (data_.size() != static_cast<size_t>(EVP_MD_get_size(md_)))
        return Invalid("a PDF request carries the " + req_.sign_info().sign_algo() + " digest of the document");
      kind_ = Kind::kPdf;
      return Status::OK;
    }
    if (type != pellion::PEFile) return Invalid("unknown file_info.type " + std::to_string(type));
    if (auto info = signkit::ParseIndirectData(data_)) {
      if (info->type_oid != kPeImageData && info->type_oid != kCabData && info->type_oid != kSipInfo)
        return Invalid("indirect data of an unknown kind: " + info->type_oid);
      // The hash named inside the indirect data has to be the one asked for: SHA-1 indirect data
      // with a sha256 sign_algo is refused.
      if (EVP_MD_get_type(info->md) != EVP_MD_get_type(md_)) return Invalid("sign_algo does not match the digest");
      kind_ = Kind::kAuthenticode;
      return Status::OK;
    }
    if (data_.starts_with("Signature-Version: 1.0\r\n")) {
      auto sections = common::jar::SplitManifest(data_);
      if (!sections || sections->empty()) return Invalid("signed_data is not a JAR signature file");
      auto main = common::jar::ParseSection(sections->front());
      const std::string key = std::string(common::jar::HashName(md_)) + "-Digest-Manifest-Main-Attributes";
      if (!main || !common::jar::Find(*main, key)) return Invalid("the signature file has no " + key);
      // Starts at 1 because section 0 holds the main attributes, checked above, and has no Name.
      for (size_t i = 1; i < sections->size(); ++i) {
        auto sec = common::jar::ParseSection((*sections)[i]);
        if (!sec || !common::jar::Find(*sec, "Name")) return Invalid("the signature file has a section without a name");
      }
      kind_ = Kind::kJar;
      return Status::OK;
    }
    const int nid = EVP_MD_get_type(md_);
    // 32 bytes with sha256 or 64 with sha512; a 32-byte digest sent with sha512 is refused.
    if ((nid == NID_sha256 || nid == NID_sha512) && data_.size() == static_cast<size_t>(EVP_MD_get_size(md_))) {
      kind_ = Kind::kApk;
      return Status::OK;
    }
    return Invalid("signed_data is neither indirect data, a JAR signature file nor an APK content digest");
  }

  // cert_sha1 names one certificate, or for dual signing the SHA-1 and the SHA-256 one (one name: both).
  Status ResolveSigners() {
    std::vector<std::string> names;
    const std::string& all = req_.sign_info().cert_sha1();
    // `<=` lets the loop run once more at the very end, so an empty text gives one empty name and
    // "A," gives "A" and an empty one, both refused below. "A, B" gives "A" and "B" after
    // trimming.
    for (size_t start = 0; start <= all.size();) {
      const size_t comma = std::min(all.find(',', start), all.size());
      names.push_back(Trim(all.substr(start, comma - start)));
      start = comma + 1;
    }
    if (names.size() > 2 || (names.size() == 2 && !req_.sign_info().dual_sign()))
      return Invalid("cert_sha1 names one certificate, or two for dual signing");
    for (const auto& name : names) {
      if (name.empty()) return Invalid("cert_sha1 is required");
      auto s = Resolve(name);
      if (!s) return Status(StatusCode::INVALID_ARGUMENT, s.error().Message());
      signers_.push_back(std::move(*s));
    }
    // SignerFor indexes both slots without a check, so a single certificate is copied into the
    // second.
    if (signers_.size() == 1) signers_.push_back(signers_.front());
    return Status::OK;
  }

  // Thumbprints are matched in any letter case, as mirelle-stub does.
  common::Result<SignerOf> Resolve(const std::string& name) {
    const std::string sha1 = common::AsciiLower(name);
    const std::string own = common::AsciiLower(stubkit::ReadStateText(stub_.dir / "signer.sha1"));
    std::optional<Share> share;
    {
      // The share is copied out and the lock dropped at the end of this block. AskOwner takes the
      // same lock when the key is used, so signing must not happen while it is held here.
      std::lock_guard lock(stub_.mu);
      if (sha1 == own) {
        if (!stub_.removed_own[op_.sha1].contains(sha1))
          return SignerOf{stub_.pki.signer, {stub_.pki.ca.cert.get()}, stub_.pki.root.cert, {}};
      } else {
        for (const auto& [key, s] : stub_.shares) {
          // The owner may sign with the shared certificate as well as the recipient, but for both
          // the share must be accepted and not yet expired.
          if (common::AsciiLower(s.sha1) == sha1 && (s.recipient_sha1 == op_.sha1 || s.owner_sha1 == op_.sha1) &&
              std::chrono::system_clock::now() < s.expires && !s.recipient_sha1.empty()) {
            share = s;
            break;
          }
        }
      }
    }
    if (!share) return common::Fail("unknown signing certificate: " + name);
    // No signature is requested yet: the callback runs when Build signs. It takes its own copy of
    // the share, since the local one is gone by then.
    auto key = RemoteKey(share->cert.get(), [this, share = *share](int nid, const std::string& digest) {
      return AskOwner(share, nid, digest);
    });
    if (!key) return std::unexpected(key.error());
    SignerOf out{{*key, share->cert}, {}, nullptr, share->chain};
    for (const auto& c : share->chain) out.chain.push_back(c.get());
    return out;
  }

  // One SIGN_START for the owner; waits for its SignDone, the client's end, or kOwnerWait.
  common::Result<std::string> AskOwner(const Share& share, int nid, const std::string& digest) {
    // Runs inside OpenSSL's signing call, once per signature. A dual-signed file with a shared
    // certificate in both slots therefore sends its owner two separate commands, one after the
    // other.
    const char* algo = nid == NID_sha1 ? "sha1" : nid == NID_sha256 ? "sha256" : nullptr;
    if (!algo) {
      remote_error_ = "a shared certificate signs SHA-1 and SHA-256 digests only";
      return common::Fail(remote_error_);
    }
    auto ev = std::make_shared<Event>();
    ev->id = stubkit::RandomHex(16);
    ev->owner_sha1 = share.owner_sha1;
    ev->cert = share.cert;
    ev->md_nid = nid;
    ev->digest = digest;
    // The field named "signature" carries the digest still to be signed, in Base64.
    const nlohmann::json package = {{"cert_sha1", share.sha1},
                                    {"signature", common::Base64Encode(digest)},
                                    {"hash_algo", algo},
                                    {"file_name", req_.file_info().name()},
                                    {"operator_name", op_.name},
                                    {"operator_sha1", op_.sha1}};
    pellion::Command cmd;
    cmd.set_command(pellion::SIGN_START);
    cmd.set_content(package.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    cmd.set_event_id(ev->id);
    std::unique_lock lock(stub_.mu);
    // Event and command are stored under one lock, so an owner that receives the command and
    // answers at once finds its event in SignDone.
    stub_.events[ev->id] = ev;
    stub_.commands[share.owner_sha1].push_back(cmd);
    stub_.cv.notify_all();
    const auto end = std::chrono::steady_clock::now() + kOwnerWait;
    bool gone = false;
    // Cancellation does not wake the condition variable, so it is polled every 100 ms. `gone`
    // remembers it for the message, to tell a client that left from an owner that stayed silent.
    while (!ev->answered && std::chrono::steady_clock::now() < end && !(gone = ctx_->IsCancelled()))
      stub_.cv.wait_for(lock, std::chrono::milliseconds(100));
    // From here on a late SignDone finds no such request. The event itself lives on through `ev`,
    // which is still read below.
    stub_.events.erase(ev->id);
    if (!ev->answered) {
      auto& queue = stub_.commands[share.owner_sha1];
      // Removes the command if the owner has not fetched it yet, so that nobody signs for a
      // request that has ended. If it was already handed out, nothing matches.
      std::erase_if(queue, [&](const pellion::Command& c) { return c.event_id() == ev->id; });
      // Written once it is off the queue: a test waits for this file instead of guessing when.
      stub_.withdrawn += ev->id + "\n";
      stubkit::WriteStateText(stub_.dir / "withdrawn", stub_.withdrawn);
      remote_error_ = gone ? "the requester gave up" : "the certificate's owner did not answer";
      return common::Fail(remote_error_);
    }
    if (!ev->reason.empty()) {
      remote_error_ = ev->reason;
      return common::Fail(remote_error_);
    }
    return ev->signature;
  }

  const SignerOf& SignerFor(const EVP_MD* md) const {
    // SHA-384, for example, uses slot 1. Relies on ResolveSigners having filled both slots.
    return EVP_MD_get_type(md) == NID_sha1 ? signers_[0] : signers_[1];
  }

  common::Result<std::string> Authenticode(const std::string& content, const char* content_type) {
    std::string data = content;
    // Flips the lowest bit of the last byte before signing (0x30 becomes 0x31). The length stays
    // the same, and the result is a well-formed signature over other data.
    if (wrong_) data.back() ^= 0x01;
    const auto& s = req_.sign_info();
    signkit::SignRequest r{data, md_, s.sign_desc(), s.desc_url(), content_type};
    std::string nested;
    if (s.dual_sign()) {
      signkit::SignRequest other = r;
      // The second signature uses the other hash: sign_algo sha1 gives SHA-1 outside and SHA-256
      // nested, sha256 the reverse. It is built first because the outer one takes it in as an
      // input.
      other.md = EVP_MD_get_type(md_) == NID_sha1 ? EVP_sha256() : EVP_sha1();
      const SignerOf& second = SignerFor(other.md);
      auto n = signkit::BuildSignedData(other, second.id, second.chain, {}, stamp_);
      if (!n) return n;
      nested = std::move(*n);
    }
    const SignerOf& first = SignerFor(md_);
    return signkit::BuildSignedData(r, first.id, first.chain, nested, stamp_);
  }

  common::Result<std::string> Build() {
    const SignerOf& signer = SignerFor(md_);
    switch (kind_) {
      case Kind::kAuthenticode:
        return Authenticode(data_, "1.3.6.1.4.1.311.2.1.4");
      case Kind::kCatalog:
        return Authenticode(content_, common::catalog::kCtlOid);
      case Kind::kJar: {
        signkit::JarRequest r{.signature_file = data_, .md = md_, .stamp = stamp_};
        if (wrong_) r.signature_file.back() ^= 0x01;
        // The whole chain, root included, as a verifier holding only the root expects it.
        r.certs.push_back(signer.id.cert.get());
        r.certs.insert(r.certs.end(), signer.chain.begin(), signer.chain.end());
        // The root is known for the own signer only; with a shared certificate the list ends where
        // the owner's chain did.
        if (signer.root) r.certs.push_back(signer.root.get());
        return signkit::JarSignature(r, signer.id);
      }
      case Kind::kApk: {
        std::string digest = data_;
        if (wrong_) digest.back() ^= 0x01;
        // The signing block carries the signer's certificate alone, without chain or timestamp.
        std::vector<std::string> certs{testpki::CertDer(signer.id.cert.get())};
        return common::apk::BuildSigningBlock(signer.id.key.get(), signer.id.cert.get(), md_, digest, &certs);
      }
      case Kind::kPdf: {
        signkit::PdfRequest r{.digest = data_, .md = md_, .chain = signer.chain, .stamp = stamp_};
        if (wrong_) r.digest.back() ^= 0x01;
        if (signer.root) r.chain.push_back(signer.root.get());
        return signkit::PdfSignature(r, signer.id);
      }
    }
    return common::Fail("unknown kind");
  }

  Stub& stub_;
  grpc::ServerContext* ctx_;
  const pellion::SignStartReq& req_;
  const Operator& op_;
  const EVP_MD* md_ = nullptr;
  std::string data_;
  std::string content_;  // a catalog's trust list
  Kind kind_ = Kind::kAuthenticode;
  std::vector<SignerOf> signers_;  // [0] signs SHA-1, [1] SHA-256 and every other digest
  bool wrong_ = false;
  signkit::Stamper stamp_;
  // The latest failure reported by AskOwner. Empty means that any failure happened in the stub
  // itself.
  std::string remote_error_;
};

}  // namespace

Status SignStart(Stub& stub, grpc::ServerContext* ctx, const pellion::SignStartReq& req,
                 pellion::SignStartResp* resp) {
  // Comes before the header is checked, so that requests which are then refused are on record too.
  Record(stub, req);
  Operator op;
  if (auto st = Begin(stub, ctx, "SignStart", &req.header(), req.sign_info().signed_data(), &op); !st.ok()) return st;
  SignJob job(stub, ctx, req, op);
  return job.Run(resp);
}

}  // namespace pellion_stub

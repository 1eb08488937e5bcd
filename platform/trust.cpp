/*
 * Judges whether a file or a catalog member carries a signature that leads to a trusted root,
 * behind the Win32 trust, catalog and file-handle calls. WinVerifyTrust picks the file or the
 * catalog path; both extract the stored signature, pass it through Judge for the message, its
 * timestamps and the signer's chain, and compare digests with what was signed. The first failure
 * in the order message, digest, chain becomes the result. Opaque handles index process-wide tables
 * guarded by mutexes, and provider data stays readable until its state handle is closed. A small
 * shared memo spares a second read of an unchanged file.
 */
#include "platform/trust.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>

#include "common/asn1/asn1.h"
#include "common/atomic_file.h"
#include "common/cab/cab.h"
#include "common/catalog/catalog.h"
#include "common/catalog/members.h"
#include "common/cfb/cfb.h"
#include "common/cms_reply.h"
#include "common/hex.h"
#include "common/msi/msi.h"
#include "common/pe/pe.h"
#include "common/strings.h"
#include "common/tsp/tsp.h"
#include "platform/internal.h"
#include "platform/root.h"
#include "platform/signed_data.h"

namespace winplat {

namespace {

namespace fs = std::filesystem;
namespace a = common::asn1;
using common::Result;

// The content type a signature on a file has to declare when Judge checks its message; catalogs
// are checked against kCtlOid instead, so a catalog's message is not accepted in place of a file
// signature.
const a::Oid kSpcIndirectData{1, 3, 6, 1, 4, 1, 311, 2, 1, 4};

// Catalogs are read whole; real ones are far smaller.
constexpr uint64_t kMaxCatalogSize = 64ull << 20;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Null when the bytes do not parse as a certificate, so callers test the result. d2i_X509 advances
// the pointer it is given, hence the local copy.
X509Ptr ParseCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Handles of one kind: numbers into a table, so a stale or foreign handle is refused, never followed.
template <typename T>
class HandleTable {
 public:
  // The number is raised before it is used, so the base itself is never handed out: the file table
  // starts at 0x100004. With a step of 4 and bases 0x100000 apart, a file handle equals no
  // catalog-admin handle until more than 262,144 files have been opened.
  void* Add(std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    next_ += 4;
    objects_[next_] = std::move(obj);
    return reinterpret_cast<void*>(next_);
  }
  // Returns shared ownership, so an object fetched here outlives a Remove made by another thread
  // in the meantime; its destructor runs when the last holder lets go.
  std::shared_ptr<T> Get(void* h) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(h));
    return it == objects_.end() ? nullptr : it->second;
  }
  // False for a number that is not in the table, which is how the closing calls detect a handle
  // closed twice or one of another kind.
  bool Remove(void* h) {
    std::lock_guard lock(mu_);
    return objects_.erase(reinterpret_cast<uintptr_t>(h)) == 1;
  }

 private:
  std::mutex mu_;
  uintptr_t next_;
  std::map<uintptr_t, std::shared_ptr<T>> objects_;

 public:
  explicit HandleTable(uintptr_t base) : next_(base) {}
};

// Owns the descriptor. It is held either through a shared_ptr or as a local guard; a copy would
// close the same descriptor twice.
struct OpenFile {
  int fd = -1;
  fs::path path;
  ~OpenFile() {
    if (fd >= 0) ::close(fd);
  }
};
struct CatAdmin {
  GUID subsystem{};
};
struct CatInfo {
  fs::path path;
};
// An open trust state: the provider data of one verdict and what its pointers point at.
struct TrustState {
  // This struct is pointed into: data refers to signers, the first signer to counters, and signers
  // and counters to the vectors in chains. Copying is deleted because a copy's pointers would
  // still lead into the source object.
  CRYPT_PROVIDER_DATA data{};
  std::vector<CRYPT_PROVIDER_SGNR> signers;
  std::vector<CRYPT_PROVIDER_SGNR> counters;
  // A deque, because ProviderSigner keeps a reference to one element while filling it and earlier
  // elements must stay where they are as further chains are added.
  std::deque<std::vector<CRYPT_PROVIDER_CERT>> chains;
  // Owns the certificate contexts that the pCert fields in chains point at; the destructor frees
  // them, so no pCert may be used after the state is gone.
  std::vector<PCCERT_CONTEXT> contexts;
  TrustState() = default;
  TrustState(const TrustState&) = delete;
  TrustState& operator=(const TrustState&) = delete;
  ~TrustState() {
    for (PCCERT_CONTEXT c : contexts) CertFreeCertificateContext(c);
  }
};

// The table is allocated once and never destroyed, so handles can still be closed while static
// objects are being torn down at exit. The other tables, the journal and the memo follow the same
// pattern.
HandleTable<OpenFile>& Files() {
  static auto* t = new HandleTable<OpenFile>(0x100000);
  return *t;
}
HandleTable<CatAdmin>& Admins() {
  static auto* t = new HandleTable<CatAdmin>(0x200000);
  return *t;
}
HandleTable<CatInfo>& CatInfos() {
  static auto* t = new HandleTable<CatInfo>(0x300000);
  return *t;
}
HandleTable<TrustState>& States() {
  static auto* t = new HandleTable<TrustState>(0x400000);
  return *t;
}

// Recording is off until RecordTrustCalls turns it on. The mutex covers both the switch and the
// list, since WinVerifyTrust may append from several threads.
struct Journal {
  std::mutex mu;
  bool on = false;
  std::vector<TrustCall> calls;
};
Journal& TheJournal() {
  static auto* j = new Journal;
  return *j;
}

// An error that carries no code of its own reports 0, which callers would read as success; the
// fallback takes its place.
DWORD CodeOf(const common::Error& e, DWORD fallback) {
  return e.Code() ? static_cast<DWORD>(e.Code()) : fallback;
}

// --- the subject digest a signature or catalog member names ---

}  // namespace

// Flat files and catalogs are hashed whole. The other forms go through their format's own digest,
// because a signature embedded in the file cannot cover itself. Open, read and parse failures all
// come out as CRYPT_E_FILE_ERROR.
Result<std::string> SubjectDigest(const fs::path& path, SubjectForm form, const EVP_MD* md) {
  if (form == SubjectForm::kFlat || form == SubjectForm::kCatalog) return FlatDigest(path, md);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(common::Error(common::SysError("open " + path.string(), errno).Message(), CRYPT_E_FILE_ERROR));
  OpenFile guard{fd, path};
  auto io = [](const common::Error& e) { return std::unexpected(common::Error::Wrap(e, "").WithCode(CRYPT_E_FILE_ERROR)); };
  switch (form) {
    case SubjectForm::kPe: {
      auto h = common::pe::ReadHeader(fd);
      if (!h) return io(h.error());
      common::pe::DigestPassOptions o;
      o.md = md;
      auto d = common::pe::DigestPass(fd, *h, o);
      if (!d) return io(d.error());
      return d->digest;
    }
    case SubjectForm::kCabinet: {
      auto l = common::cab::ReadHeader(fd);
      if (!l) return io(l.error());
      auto d = common::cab::MemberDigest(fd, *l, md);
      if (!d) return io(d.error());
      return *d;
    }
    case SubjectForm::kInstaller: {
      auto doc = common::cfb::ComDoc::ReadFile(fd);
      if (!doc) return io(doc.error());
      // The presence of the extended signature stream decides which of the two installer digests
      // is computed. The choice has to follow the file, or the result would not equal the digest
      // that was signed.
      const bool extended = doc->FindRootStream(common::msi::kMsiDigitalSignatureEx).has_value();
      auto d = common::msi::Digest(*doc, md, extended);
      if (!d) return io(d.error());
      return *d;
    }
    default: break;
  }
  return FlatDigest(path, md);
}

namespace {

// The subject digests of one file with several algorithms from a single read (a PE image's on one thread
// each), kept for the next judgement of the same unchanged file: a nested signature's check then reads
// nothing again.
struct DigestMemo {
  // Identity of the file at the time of reading. The form is part of it because the same bytes
  // give a different digest as a PE image than as a flat file.
  uint64_t dev = 0, ino = 0, size = 0;
  int64_t mtime = 0, ctime = 0;
  SubjectForm form = SubjectForm::kFlat;
  std::map<int, std::string> digests;  // by digest NID
};

// Times are folded into nanoseconds: 2 s and 5 ns become 2000000005. The change time is kept
// beside the modification time because a program can set the latter back after rewriting a file.
// No key is returned when stat fails, and the memo is then bypassed.
std::optional<DigestMemo> FileKey(const fs::path& path, SubjectForm form) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  DigestMemo m;
  m.dev = st.st_dev;
  m.ino = st.st_ino;
  m.size = static_cast<uint64_t>(st.st_size);
  m.mtime = st.st_mtim.tv_sec * 1000000000LL + st.st_mtim.tv_nsec;
  m.ctime = st.st_ctim.tv_sec * 1000000000LL + st.st_ctim.tv_nsec;
  m.form = form;
  return m;
}

bool SameFile(const DigestMemo& a, const DigestMemo& b) {
  return a.dev == b.dev && a.ino == b.ino && a.size == b.size && a.mtime == b.mtime && a.ctime == b.ctime &&
         a.form == b.form;
}

struct DigestMemos {
  std::mutex mu;
  std::deque<DigestMemo> recent;  // a few files: the checks of one file follow one another
};
DigestMemos& Memos() {
  static auto* m = new DigestMemos;
  return *m;
}

// The results stand in the order of `mds`, which MemoDigest relies on when it pairs them by index.
// Only a PE image with two or more algorithms gets the shared pass; other cases call SubjectDigest
// once per algorithm. The first failure discards what was computed so far.
Result<std::vector<std::string>> SubjectDigests(const fs::path& path, SubjectForm form, const std::vector<const EVP_MD*>& mds) {
  std::vector<std::string> out;
  if (form == SubjectForm::kPe && mds.size() > 1) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(common::Error(common::SysError("open " + path.string(), errno).Message(), CRYPT_E_FILE_ERROR));
    OpenFile guard{fd, path};
    auto h = common::pe::ReadHeader(fd);
    if (!h) return std::unexpected(common::Error::Wrap(h.error(), "").WithCode(CRYPT_E_FILE_ERROR));
    common::pe::DigestPassOptions o;
    o.md = mds.front();
    o.more_mds.assign(mds.begin() + 1, mds.end());
    auto d = common::pe::DigestPass(fd, *h, o);
    if (!d) return std::unexpected(common::Error::Wrap(d.error(), "").WithCode(CRYPT_E_FILE_ERROR));
    out.push_back(std::move(d->digest));
    for (auto& m : d->more_digests) out.push_back(std::move(m));
    return out;
  }
  for (const EVP_MD* md : mds) {
    auto d = SubjectDigest(path, form, md);
    if (!d) return std::unexpected(d.error());
    out.push_back(std::move(*d));
  }
  return out;
}

// The digest with `md`; `also` are computed in the same read when the file must be read anyway.
Result<std::string> MemoDigest(const fs::path& path, SubjectForm form, const EVP_MD* md,
                               const std::vector<const EVP_MD*>& also) {
  // The key is taken before reading and again afterwards. The lock is held only for the lookup and
  // the insertion, so a long read does not block other files; two threads may then both read the
  // same file, which costs time but not correctness.
  auto key = FileKey(path, form);
  auto& memos = Memos();
  if (key) {
    std::lock_guard lock(memos.mu);
    for (const auto& m : memos.recent)
      if (SameFile(m, *key) && m.digests.count(EVP_MD_get_type(md))) return m.digests.at(EVP_MD_get_type(md));
  }
  // The requested algorithm goes first, which is why the front of the result is the answer. Null
  // entries and repeats of an algorithm are dropped: SHA-256 asked for with {SHA-256, SHA-1,
  // SHA-1} leads to two digests.
  std::vector<const EVP_MD*> mds{md};
  for (const EVP_MD* a : also)
    if (a && std::none_of(mds.begin(), mds.end(), [&](const EVP_MD* x) { return EVP_MD_get_type(x) == EVP_MD_get_type(a); }))
      mds.push_back(a);
  auto digests = SubjectDigests(path, form, mds);
  if (!digests) return std::unexpected(digests.error());
  auto after = FileKey(path, form);
  // Kept only when the file did not change while it was read.
  if (key && after && SameFile(*key, *after)) {
    std::lock_guard lock(memos.mu);
    DigestMemo m = *key;
    for (size_t i = 0; i < mds.size(); ++i) m.digests[EVP_MD_get_type(mds[i])] = (*digests)[i];
    // Newest first, at most four entries. One file may hold several entries with different
    // algorithms, so the lookup above tests the algorithm as well as the key.
    memos.recent.push_front(std::move(m));
    if (memos.recent.size() > 4) memos.recent.pop_back();
  }
  return digests->front();
}

// SpcIndirectDataContent: SEQUENCE { SEQUENCE { type, value }, DigestInfo { AlgorithmIdentifier, digest } }.
struct Indirect {
  const EVP_MD* md = nullptr;
  std::string digest;
};
Result<Indirect> ReadIndirect(std::string_view der) {
  a::Reader top(a::View(der));
  auto ind = common::pe::ReadIndirectData(top);
  if (!ind) return std::unexpected(ind.error());
  Indirect out;
  out.md = common::tsp::PkixDigestToHash(ind->digest_oid);
  // An algorithm that is unknown or MD5 is an error here, so a successful result has a usable
  // `md`. FileOutcome turns the error into TRUST_E_BAD_DIGEST, while the catalog code treats such
  // a member as not listing the file.
  if (!out.md || EVP_MD_get_type(out.md) == NID_md5)
    return common::Fail("unsupported digest algorithm " + ind->digest_oid.ToString());
  out.digest.assign(ind->digest.begin(), ind->digest.end());
  return out;
}

// Translates OpenSSL's verification errors to the Windows codes callers compare against. Errors
// without a case of their own, a missing issuer for example, become CERT_E_CHAINING.
DWORD ChainCode(int err) {
  switch (err) {
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: return CERT_E_EXPIRED;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN: return CERT_E_UNTRUSTEDROOT;
    case X509_V_ERR_CERT_REVOKED: return CERT_E_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE: return TRUST_E_CERT_SIGNATURE;
    default: return CERT_E_CHAINING;
  }
}

// The chain of `leaf` up to a certificate of ROOT at `when` (now when none), with the message's certificates
// and the CA store as candidates for its issuers.
detail::ChainResult Chain(const std::string& leaf, const std::vector<std::string>& message_certs,
                          std::optional<std::chrono::sys_seconds> when, const TrustOptions& options) {
  detail::ChainRequest req;
  req.leaf = leaf;
  req.extra = message_certs;
  req.when = when;
  req.revocation = options.revocation;
  req.revocation_chain = options.revocation_chain;
  return detail::BuildChain(req);
}

// The first fault of a chain, then the leaf's extended key usage.
DWORD ChainVerdict(const detail::ChainResult& chain, std::string_view leaf_der, uint32_t usage) {
  if (!chain.built) return TRUST_E_NO_SIGNER_CERT;
  if (int err = chain.FirstError()) return ChainCode(err);
  X509Ptr leaf = ParseCert(leaf_der);
  // No extended key usage allows every purpose.
  if (!leaf || (X509_get_extended_key_usage(leaf.get()) & usage) == 0) return CERT_E_WRONG_USAGE;
  return 0;
}

// One signer as the provider data shows it.
struct ProvSigner {
  std::vector<std::string> chain;  // DER, signer first
  bool trusted_root = false;
  DWORD error = 0;
  std::optional<std::chrono::sys_seconds> as_of;
  std::vector<ProvSigner> counter;
};

// A verdict on one signature of a subject.
struct Outcome {
  DWORD code = 0;
  std::optional<ProvSigner> signer;
  DWORD secondary = 0;  // nested signatures of the subject's signature
};

// The message's own checks, then its signer's chain at the time of a valid timestamp (or now).
struct Judged {
  DWORD code = 0;
  common::cms::VerifiedReply reply;
};
// A bad timestamp keeps its own code; every other failure of the message, a wrong content type
// included, is reported as TRUST_E_BAD_DIGEST. `reply` is filled only when the code is 0.
Judged JudgeMessage(const std::string& signature, const a::Oid& content_type) {
  Judged j;
  common::cms::ReplyExpectations want;
  want.content_type = content_type;
  auto v = common::cms::VerifySignReply(a::View(signature), want);
  if (!v) {
    spdlog::debug("platform: trust: {}", v.error().Message());
    j.code = v.error().Kind() == common::cms::kBadTimestamp ? TRUST_E_TIME_STAMP : TRUST_E_BAD_DIGEST;
    return j;
  }
  j.reply = std::move(*v);
  return j;
}

// A signature's own checks and its signer's chain, at the time of its first timestamp whose signer chains to
// ROOT (else now). The signer is shown whenever it can be found in the message, whatever the verdict.
struct Judgement {
  // Kept apart from chain_code so that callers can put their digest comparison between the two: a
  // changed file is then reported as changed even when its signer is also untrusted.
  DWORD message_code = 0;  // signature value, signed attributes, timestamps
  DWORD chain_code = 0;
  std::optional<common::cms::VerifiedReply> reply;
  std::optional<ProvSigner> signer;
};
Judgement Judge(const std::string& signature, const a::Oid& content_type, const TrustOptions& options) {
  Judgement j;
  Judged m = JudgeMessage(signature, content_type);
  // Nothing from a failed message is used for the verdict. The signer is looked up again with the
  // plain reader and its chain is built for the current time, only so that the provider data can
  // show who the message names; that entry carries the message's error.
  if (m.code) {
    j.message_code = m.code;
    auto view = detail::ReadSignedData(signature);
    if (view && !view->signers.empty()) {
      std::string cert = detail::FindSignerCertificate(view->signers[0], view->certificates);
      if (!cert.empty()) {
        auto chain = Chain(cert, view->certificates, std::nullopt, options);
        j.signer = ProvSigner{chain.chain, chain.ends_in_root, m.code, std::nullopt, {}};
      }
    }
    return j;
  }
  ProvSigner signer;
  std::optional<std::chrono::sys_seconds> when;
  // All timestamps are examined and shown as counter-signers, but the first accepted one fixes the
  // time. One that is not accepted does not fail the signature: its code stays on its own entry,
  // and the signer's chain is judged at the current time if no other timestamp qualifies.
  for (const auto& ts : m.reply.timestamps) {
    auto chain = Chain(ts.signer_cert, ts.certificates, ts.time, options);
    // A timestamp counts only when its own signer chains to ROOT at the time it states.
    const DWORD code = ts.time ? ChainVerdict(chain, ts.signer_cert, XKU_TIMESTAMP) : TRUST_E_TIME_STAMP;
    if (code == 0 && !when) when = ts.time;
    if (code) spdlog::debug("platform: trust: a timestamp whose signer is not trusted is not used");
    signer.counter.push_back(ProvSigner{chain.chain, chain.ends_in_root, code, ts.time, {}});
  }
  // With an accepted timestamp, a signing certificate that has expired since can still pass,
  // because its chain is checked as of the stated time. The verdict covers code signing here, not
  // timestamping as in the loop above.
  auto chain = Chain(m.reply.signer_cert, m.reply.certificates, when, options);
  j.chain_code = ChainVerdict(chain, m.reply.signer_cert, XKU_CODE_SIGN);
  signer.chain = std::move(chain.chain);
  signer.trusted_root = chain.ends_in_root;
  signer.as_of = when;
  j.signer = std::move(signer);
  j.reply = std::move(m.reply);
  return j;
}

// The signature judged at `index`: 0 the stored signature itself, k its k-th nested signature.
Result<std::string> SignatureAt(const std::string& signature, DWORD index, DWORD* secondary) {
  auto nested = detail::NestedSignatures(signature);
  *secondary = nested ? static_cast<DWORD>(nested->size()) : 0;
  if (index == 0) return signature;
  if (!nested) return std::unexpected(common::Error(nested.error().Message(), TRUST_E_BAD_DIGEST));
  if (index > nested->size()) return std::unexpected(common::Error("no such nested signature", TRUST_E_NOSIGNATURE));
  return (*nested)[index - 1];
}

// Only "no signature" and "unknown form" are passed on as they are. Any other code, or none,
// becomes CRYPT_E_FILE_ERROR, so a caller can tell an unsigned file from one that could not be
// read.
DWORD SignatureReadCode(const common::Error& e) {
  DWORD code = CodeOf(e, CRYPT_E_FILE_ERROR);
  return code == TRUST_E_NOSIGNATURE || code == TRUST_E_SUBJECT_FORM_UNKNOWN ? code : CRYPT_E_FILE_ERROR;
}

// The member a tag names: its identifier is the tag's bytes, or the tag as UTF-16LE text.
bool TagMatches(const common::catalog::MemberEntry& m, const std::string& tag) {
  if (tag.empty()) return false;
  if (common::HexLower(m.identifier) == common::AsciiLower(tag)) return true;
  std::u16string text;
  for (size_t i = 0; i + 1 < m.identifier.size(); i += 2)
    text.push_back(static_cast<char16_t>(static_cast<uint8_t>(m.identifier[i]) |
                                         (static_cast<uint8_t>(m.identifier[i + 1]) << 8)));
  while (!text.empty() && text.back() == 0) text.pop_back();
  return common::AsciiLower(Narrow(text)) == common::AsciiLower(tag);
}

Result<std::vector<common::catalog::MemberEntry>> CatalogMembers(const std::string& bytes) {
  auto cat = common::catalog::Parse(a::View(bytes));
  if (!cat) return std::unexpected(cat.error());
  return common::catalog::Members(*cat);
}

// Whether a member lists the file: its digest, with the member's algorithm, equals the file's.
Result<bool> MemberListsFile(const common::catalog::MemberEntry& m, const fs::path& file) {
  if (m.indirect_data.empty()) return false;
  auto ind = ReadIndirect(m.indirect_data);
  if (!ind) return false;
  auto d = CatalogSubjectDigest(file, ind->md);
  if (!d) return std::unexpected(d.error());
  return *d == ind->digest;
}

fs::path PathOf(LPCWSTR w) { return fs::path(Narrow(w)); }

}  // namespace

// Shared by the catalog check and the hash call, so a hash computed for a lookup is made the same
// way as the digest later compared with the member.
Result<std::string> CatalogSubjectDigest(const fs::path& file, const EVP_MD* md) {
  auto form = IdentifySubject(file, true);
  if (!form) return std::unexpected(form.error());
  // Catalogs hash PE images and cabinets through their packages; everything else, installer packages
  // included, as a flat file.
  if (*form != SubjectForm::kPe && *form != SubjectForm::kCabinet) return FlatDigest(file, md);
  return SubjectDigest(file, *form, md);
}

Result<fs::path> CatalogDatabase() { return EnsureDir("catroot"); }

namespace {

// Index 0 judges the stored signature, higher ones a nested signature, but the digest compared is
// that of the same file in either case. The signer is kept in the outcome on failure too, so that
// callers can show it.
Outcome FileOutcome(const fs::path& file, const TrustOptions& options, DWORD index) {
  Outcome o;
  auto form = IdentifySubject(file);
  if (!form) {
    o.code = CodeOf(form.error(), CRYPT_E_FILE_ERROR) == TRUST_E_SUBJECT_FORM_UNKNOWN ? TRUST_E_SUBJECT_FORM_UNKNOWN
                                                                                      : CRYPT_E_FILE_ERROR;
    return o;
  }
  auto sig = GetSubjectSignature(file, *form);
  if (!sig) {
    o.code = SignatureReadCode(sig.error());
    return o;
  }
  auto target = SignatureAt(*sig, index, &o.secondary);
  if (!target) {
    o.code = CodeOf(target.error(), TRUST_E_BAD_DIGEST);
    return o;
  }
  const bool catalog = *form == SubjectForm::kCatalog;
  Judgement j = Judge(*target, catalog ? a::Oid(common::catalog::kCtlOid) : kSpcIndirectData, options);
  o.signer = std::move(j.signer);
  o.code = j.message_code;
  // A catalog has no separate subject digest to compare: its signed content is the member list
  // itself, which the message check already covers.
  if (!o.code && !catalog) {
    auto ind = ReadIndirect(j.reply->content);
    // The digests the nested signatures will ask for come from the same read.
    std::vector<const EVP_MD*> also;
    // Only worth doing for index 0, the pass that normally comes first. If the outer signature
    // uses SHA-1 and a nested one SHA-256, both digests are computed now and a later call with
    // index 1 finds its digest in the memo. Nested signatures that cannot be read are left for
    // their own call to report.
    if (auto nested = detail::NestedSignatures(*sig); index == 0 && nested) {
      for (const auto& n : *nested) {
        auto view = detail::ReadSignedData(n);
        if (!view || !view->content) continue;
        if (auto other = ReadIndirect(*view->content)) also.push_back(other->md);
      }
    }
    if (!ind) {
      o.code = TRUST_E_BAD_DIGEST;
    } else if (auto d = MemoDigest(file, *form, ind->md, also); !d) {
      o.code = CRYPT_E_FILE_ERROR;
    } else if (*d != ind->digest) {
      o.code = TRUST_E_BAD_DIGEST;
    }
  }
  // The chain's fault comes last, so it shows only when the content is intact. The final code is
  // then copied to the signer, which Judge left at 0 on its normal path.
  if (!o.code) o.code = j.chain_code;
  if (o.signer) o.signer->error = o.code;
  return o;
}

Outcome CatalogMemberOutcome(const fs::path& catalog, const fs::path& member, const std::string& member_tag,
                             const TrustOptions& options, DWORD index) {
  Outcome o;
  auto sig = GetSubjectSignature(catalog, SubjectForm::kCatalog);
  if (!sig) {
    o.code = SignatureReadCode(sig.error());
    return o;
  }
  auto target = SignatureAt(*sig, index, &o.secondary);
  if (!target) {
    o.code = CodeOf(target.error(), TRUST_E_BAD_DIGEST);
    return o;
  }
  Judgement j = Judge(*target, a::Oid(common::catalog::kCtlOid), options);
  o.signer = std::move(j.signer);
  o.code = j.message_code;
  if (!o.code) {
    // The member list is read only after the message has been verified, so that entries from a
    // catalog with a bad signature never decide the outcome.
    auto members = CatalogMembers(*sig);
    if (!members) o.code = TRUST_E_BAD_DIGEST;
    bool listed = false;
    for (size_t i = 0; !o.code && members && i < members->size(); ++i) {
      const auto& m = (*members)[i];
      const bool tagged = TagMatches(m, member_tag);
      // With a tag, only members it names are tried, and a digest that differs ends the search
      // with TRUST_E_BAD_DIGEST. Without a tag every member is a candidate until one matches, and
      // a mismatch just moves on; if none matches, the result is TRUST_E_NOSIGNATURE.
      if (!member_tag.empty() && !tagged) continue;
      auto ok = MemberListsFile(m, member);
      if (!ok) o.code = CRYPT_E_FILE_ERROR;
      else if (*ok) listed = true;
      else if (tagged) o.code = TRUST_E_BAD_DIGEST;
      if (listed) break;
    }
    if (!o.code && !listed) o.code = TRUST_E_NOSIGNATURE;
  }
  if (!o.code) o.code = j.chain_code;
  if (o.signer) o.signer->error = o.code;
  return o;
}

FILETIME FileTimeOf(std::optional<std::chrono::sys_seconds> t) {
  const auto secs = t ? t->time_since_epoch().count()
                      : std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  // A FILETIME counts 100 ns steps from its own epoch, 11644473600 seconds before the Unix epoch.
  // Unix second 0 becomes 116444736000000000, or 0x019DB1DED53E8000, split into low 0xD53E8000 and
  // high 0x019DB1DE.
  const uint64_t v = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
  return {static_cast<DWORD>(v & 0xFFFFFFFF), static_cast<DWORD>(v >> 32)};
}

// The returned struct points into `st`, so it is valid only as long as that state. The
// counter-signer fields stay zero here; FillProviderData sets them for the main signer.
CRYPT_PROVIDER_SGNR ProviderSigner(TrustState& st, const ProvSigner& p) {
  CRYPT_PROVIDER_SGNR s{};
  s.cbStruct = sizeof s;
  s.sftVerifyAsOf = FileTimeOf(p.as_of);
  s.dwError = p.error;
  auto& certs = st.chains.emplace_back();
  for (size_t i = 0; i < p.chain.size(); ++i) {
    const std::string& der = p.chain[i];
    CRYPT_PROVIDER_CERT c{};
    c.cbStruct = sizeof c;
    c.pCert = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                           static_cast<DWORD>(der.size()));
    // A certificate that gives no context is left out, so the shown chain can be shorter than the
    // built one. The root flag goes by the position in the built chain: if its last certificate is
    // the one left out, no other is marked as root in its place.
    if (!c.pCert) continue;
    st.contexts.push_back(c.pCert);
    c.fTrustedRoot = i + 1 == p.chain.size() && p.trusted_root;
    if (X509Ptr x = ParseCert(der)) c.fSelfSigned = X509_self_signed(x.get(), 0) == 1;
    certs.push_back(c);
  }
  s.csCertChain = static_cast<DWORD>(certs.size());
  // The address is taken after the loop because push_back may move the vector's storage while it
  // grows.
  s.pasCertChain = certs.empty() ? nullptr : certs.data();
  return s;
}

// Expects a fresh state. Without a signer the count stays 0 and the pointer null, which the
// WTHelper lookups report as "none". The caller's WINTRUST_DATA is referred to, not copied.
void FillProviderData(TrustState& st, const Outcome& o, WINTRUST_DATA* wd) {
  st.data.cbStruct = sizeof st.data;
  st.data.pWintrustData = wd;
  st.data.dwProvFlags = wd->dwProvFlags;
  st.data.dwError = o.code;
  st.data.dwFinalError = o.code;
  if (!o.signer) return;
  // All counter-signers are added before their address is taken below; adding one later could move
  // the array and leave pasCounterSigners dangling.
  for (const auto& c : o.signer->counter) st.counters.push_back(ProviderSigner(st, c));
  st.signers.push_back(ProviderSigner(st, *o.signer));
  st.signers[0].csCounterSigners = static_cast<DWORD>(st.counters.size());
  st.signers[0].pasCounterSigners = st.counters.empty() ? nullptr : st.counters.data();
  st.data.csSigners = 1;
  st.data.pasSigners = st.signers.data();
}

}  // namespace

DWORD VerifyFileTrust(const fs::path& file, const TrustOptions& options) { return FileOutcome(file, options, 0).code; }

DWORD VerifyCatalogMemberTrust(const fs::path& catalog, const fs::path& member, const std::string& member_tag,
                               const TrustOptions& options) {
  return CatalogMemberOutcome(catalog, member, member_tag, options, 0).code;
}

// Clears the list whether recording is turned on or off, so the calls have to be fetched with
// TrustCalls before it is switched off.
void RecordTrustCalls(bool on) {
  auto& j = TheJournal();
  std::lock_guard lock(j.mu);
  j.on = on;
  j.calls.clear();
}

std::vector<TrustCall> TrustCalls() {
  auto& j = TheJournal();
  std::lock_guard lock(j.mu);
  return j.calls;
}

// The verdict is returned and also set as the last error, 0 meaning trusted. Null arguments return
// early and are not recorded; all other calls, closing ones included, reach the journal when it is
// on.
LONG WinVerifyTrust(HWND, GUID* action, void* data) {
  auto* wd = static_cast<WINTRUST_DATA*>(data);
  if (!action || !wd) {
    SetLastError(E_INVALIDARG);
    return static_cast<LONG>(E_INVALIDARG);
  }
  TrustCall call{wd->dwUnionChoice, wd->dwStateAction, wd->dwProvFlags, wd->fdwRevocationChecks, {}, {}, {}, 0};
  DWORD result = 0;
  if (!(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) {
    // The action is tested before the state action, so a closing call has to pass the same action
    // GUID as the verifying one to release its state.
    result = TRUST_E_ACTION_UNKNOWN;
  } else if (wd->dwStateAction == WTD_STATEACTION_CLOSE) {
    // Frees the provider data and everything it points at, so pointers obtained through the
    // WTHelper functions end here. Closing without a state, or with one already closed, still
    // succeeds.
    if (wd->hWVTStateData) States().Remove(wd->hWVTStateData);
    wd->hWVTStateData = nullptr;
  } else {
    TrustOptions options;
    const DWORD revocation = WTD_REVOCATION_CHECK_END_CERT | WTD_REVOCATION_CHECK_CHAIN |
                             WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    // Checking only the end certificate sets `revocation` but not `revocation_chain`; either chain
    // flag or WTD_REVOKE_WHOLECHAIN sets both. The NONE flag is applied last and therefore
    // overrides all of them.
    options.revocation = (wd->dwProvFlags & revocation) != 0 || wd->fdwRevocationChecks == WTD_REVOKE_WHOLECHAIN;
    options.revocation_chain = (wd->dwProvFlags & (WTD_REVOCATION_CHECK_CHAIN | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0 ||
                               wd->fdwRevocationChecks == WTD_REVOKE_WHOLECHAIN;
    if (wd->dwProvFlags & WTD_REVOCATION_CHECK_NONE) options.revocation = options.revocation_chain = false;
    auto* settings = static_cast<WINTRUST_SIGNATURE_SETTINGS*>(wd->pSignatureSettings);
    const DWORD index = settings && (settings->dwFlags & WSS_VERIFY_SPECIFIC) ? settings->dwIndex : 0;
    Outcome o;
    if (wd->dwUnionChoice == WTD_CHOICE_FILE && wd->pFile && wd->pFile->pcwszFilePath) {
      call.file = Narrow(wd->pFile->pcwszFilePath);
      o = FileOutcome(call.file, options, index);
    } else if (wd->dwUnionChoice == WTD_CHOICE_CATALOG && wd->pCatalog && wd->pCatalog->pcwszCatalogFilePath &&
               wd->pCatalog->pcwszMemberFilePath) {
      call.catalog = Narrow(wd->pCatalog->pcwszCatalogFilePath);
      call.file = Narrow(wd->pCatalog->pcwszMemberFilePath);
      call.member_tag = Narrow(wd->pCatalog->pcwszMemberTag);
      o = CatalogMemberOutcome(call.catalog, call.file, call.member_tag, options, index);
    } else {
      o.code = E_INVALIDARG;
    }
    result = o.code;
    if (settings) {
      // Written whatever the verdict, so a caller can ask for index 0 with this flag, read the
      // count and then go through indexes 1 to cSecondarySigs.
      if (settings->dwFlags & WSS_GET_SECONDARY_SIG_COUNT) settings->cSecondarySigs = o.secondary;
      settings->dwVerifiedSigIndex = index;
    }
    // Only this state action creates a state, on failure as well as success, and the caller must
    // close it or it stays in the table. Other state actions are judged the same way but leave
    // hWVTStateData untouched.
    if (wd->dwStateAction == WTD_STATEACTION_VERIFY) {
      auto state = std::make_shared<TrustState>();
      FillProviderData(*state, o, wd);
      wd->hWVTStateData = States().Add(std::move(state));
    }
  }
  call.result = static_cast<LONG>(result);
  {
    auto& j = TheJournal();
    std::lock_guard lock(j.mu);
    if (j.on) j.calls.push_back(call);
  }
  if (result) spdlog::debug("platform: WinVerifyTrust {}: {:#010x}", call.file, result);
  SetLastError(result);
  return static_cast<LONG>(result);
}

BOOL CryptQueryObject(DWORD object_type, const void* object, DWORD expected_content, DWORD expected_format, DWORD,
                      DWORD* encoding, DWORD* content_type, DWORD* format_type, HCERTSTORE* store, HCRYPTMSG* msg,
                      const void** context) {
  // The outputs are cleared before any check, so after an early failure the caller finds null and
  // not a leftover handle.
  if (store) *store = nullptr;
  if (msg) *msg = nullptr;
  if (context) *context = nullptr;
  if (object_type != CERT_QUERY_OBJECT_FILE || !object) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  // The caller must accept an embedded PKCS #7 signature in binary form, the only kind this call
  // produces; other expected kinds may be set beside it.
  if (!(expected_content & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) ||
      !(expected_format & CERT_QUERY_FORMAT_FLAG_BINARY)) {
    SetLastError(CRYPT_E_NO_MATCH);
    return FALSE;
  }
  fs::path path = PathOf(static_cast<LPCWSTR>(object));
  // Whatever the subject package finds, a catalog's own signed message included.
  auto form = IdentifySubject(path);
  if (!form) {
    SetLastError(CRYPT_E_NO_MATCH);
    return FALSE;
  }
  auto sig = GetSubjectSignature(path, *form);
  if (!sig) {
    SetLastError(CRYPT_E_NO_MATCH);
    return FALSE;
  }
  if (msg) {
    HCRYPTMSG m = CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
    if (!m || !CryptMsgUpdate(m, reinterpret_cast<const BYTE*>(sig->data()), static_cast<DWORD>(sig->size()), TRUE)) {
      if (m) CryptMsgClose(m);
      SetLastError(CRYPT_E_NO_MATCH);
      return FALSE;
    }
    *msg = m;
  }
  if (store) {
    HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    auto v = common::tsp::ReadToken(a::View(*sig));
    if (s && v && v->certificates) {
      a::Reader r(*v->certificates);
      // Walks the concatenated certificates of the message. Elements that are not a SEQUENCE are
      // other certificate choices and are passed over; a malformed element ends the walk, and the
      // store keeps what was added before it. `full` includes the tag and length, which the
      // encoded certificate needs.
      while (!r.Empty()) {
        auto c = r.Next();
        if (!c) break;
        if (c->IsUniversal(a::tag::kSequence))
          CertAddEncodedCertificateToStore(s, X509_ASN_ENCODING, c->full.data(), static_cast<DWORD>(c->full.size()),
                                           CERT_STORE_ADD_USE_EXISTING, nullptr);
      }
    }
    *store = s;
  }
  if (encoding) *encoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  if (content_type) *content_type = CERT_QUERY_CONTENT_PKCS7_SIGNED_EMBED;
  if (format_type) *format_type = CERT_QUERY_FORMAT_BINARY;
  SetLastError(0);
  return TRUE;
}

// --- file handles ---

HANDLE CreateFileW(LPCWSTR name, DWORD access, DWORD, void*, DWORD creation, DWORD, HANDLE) {
  // Access must be exactly read, or read and write together; writing alone is refused as
  // unsupported, as is any creation mode but OPEN_EXISTING.
  const bool write = access == (GENERIC_READ | GENERIC_WRITE);
  if (!name || (access != GENERIC_READ && !write) || creation != OPEN_EXISTING) {
    SetLastError(name ? ERROR_NOT_SUPPORTED : ERROR_INVALID_PARAMETER);
    return INVALID_HANDLE_VALUE;
  }
  auto f = std::make_shared<OpenFile>();
  f->path = PathOf(name);
  // Not blocking: a FIFO must be refused, not waited on.
  f->fd = ::open(f->path.c_str(), (write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NONBLOCK);
  struct stat st {};
  // The first failing step supplies the error, and errno is read at once, before another call can
  // overwrite it. Anything that is not a regular file, a device or FIFO as well as a folder, is
  // given EISDIR and so ends as ERROR_ACCESS_DENIED.
  int err = f->fd < 0 ? errno : ::fstat(f->fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
  // The non-blocking mode was wanted only for the open itself; it is taken off again while the
  // other status flags are kept.
  if (err == 0 && ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
  // The descriptor needs no close here: the OpenFile releases it when `f` goes out of scope.
  if (err != 0) {
    // A running program's image cannot be opened for writing: the sharing violation of an open file.
    SetLastError(err == ENOENT ? ERROR_FILE_NOT_FOUND
                 : err == ENOTDIR ? ERROR_PATH_NOT_FOUND
                 : err == EACCES || err == EPERM || err == EISDIR ? ERROR_ACCESS_DENIED
                 : err == ETXTBSY || err == EBUSY ? ERROR_SHARING_VIOLATION
                 : err == EROFS ? ERROR_WRITE_PROTECT
                 : ERROR_INVALID_FUNCTION);
    return INVALID_HANDLE_VALUE;
  }
  SetLastError(0);
  return Files().Add(std::move(f));
}

// Looks only in the file table; catalog and trust-state handles have their own closing calls and
// are refused here with ERROR_INVALID_HANDLE.
BOOL CloseHandle(HANDLE handle) {
  if (!Files().Remove(handle)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

// --- catalog administration ---

BOOL CryptCATAdminAcquireContext(HCATADMIN* admin, const GUID* subsystem, DWORD flags) {
  if (!admin || flags != 0) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  auto a = std::make_shared<CatAdmin>();
  a->subsystem = subsystem ? *subsystem : DRIVER_ACTION_VERIFY;
  *admin = Admins().Add(std::move(a));
  SetLastError(0);
  return TRUE;
}

BOOL CryptCATAdminReleaseContext(HCATADMIN admin, DWORD) {
  if (!Admins().Remove(admin)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

BOOL CryptCATAdminCalcHashFromFileHandle(HANDLE file, DWORD* size, BYTE* hash, DWORD flags) {
  auto f = Files().Get(file);
  if (!f || !size || flags != 0) {
    SetLastError(f ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  constexpr DWORD kSha1Size = 20;
  // The usual two-step protocol: a null buffer asks for the size, and one that is too small, 16
  // bytes for example, fails but still reports the 20 needed. The file is read only once the
  // buffer is known to be large enough.
  if (!hash) {
    *size = kSha1Size;
    SetLastError(0);
    return TRUE;
  }
  if (*size < kSha1Size) {
    *size = kSha1Size;
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  auto d = CatalogSubjectDigest(f->path, EVP_sha1());
  if (!d) {
    SetLastError(CodeOf(d.error(), CRYPT_E_FILE_ERROR));
    return FALSE;
  }
  std::memcpy(hash, d->data(), kSha1Size);
  *size = kSha1Size;
  SetLastError(0);
  return TRUE;
}

// Each call returns one catalog that lists the hash; passing its handle back as `previous` gives
// the next, until null with CRYPT_E_NOT_FOUND. A hit says only that the catalog lists the hash:
// its signature is not judged here, which is left to WinVerifyTrust.
HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, BYTE* hash, DWORD size, DWORD, HCATINFO* previous) {
  if (!Admins().Get(admin) || !hash || size == 0) {
    SetLastError(Admins().Get(admin) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  fs::path after;
  if (previous && *previous) {
    // The previous handle is used up by the call, even if nothing more is found, so the caller
    // must not release it again. Its path is saved first because it marks where to go on; an
    // unknown handle leaves the mark empty and the search starts from the beginning.
    if (auto p = CatInfos().Get(*previous)) after = p->path;
    CatInfos().Remove(*previous);
    *previous = nullptr;
  }
  auto dir = CatalogDatabase();
  if (!dir) {
    SetLastError(CRYPT_E_NOT_FOUND);
    return nullptr;
  }
  std::vector<fs::path> catalogs;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(*dir, ec))
    if (de.is_regular_file(ec) && common::AsciiLower(de.path().extension().string()) == ".cat") catalogs.push_back(de.path());
  // Directory order is arbitrary, and resuming works by comparing paths, so the list has to be
  // sorted. With a.cat, b.cat and c.cat and a previous hit in a.cat, the next call begins at
  // b.cat, even if a.cat has been deleted since.
  std::sort(catalogs.begin(), catalogs.end());
  const std::string want(reinterpret_cast<const char*>(hash), size);
  for (const auto& path : catalogs) {
    if (!after.empty() && path <= after) continue;
    auto bytes = common::ReadFile(path, kMaxCatalogSize);
    // A file that cannot be read or parsed is skipped, so one damaged entry does not hide the
    // other catalogs.
    if (!bytes) continue;
    auto members = CatalogMembers(*bytes);
    if (!members) {
      spdlog::debug("platform: catalog database: {} is not a catalog: {}", path.string(), members.error().Message());
      continue;
    }
    for (const auto& m : *members) {
      if (m.indirect_data.empty()) continue;
      auto ind = ReadIndirect(m.indirect_data);
      // The algorithm is not compared, but the lengths must agree: a 20-byte hash from
      // CryptCATAdminCalcHashFromFileHandle cannot match a member listed with SHA-256.
      if (!ind || ind->digest != want) continue;
      SetLastError(0);
      return CatInfos().Add(std::make_shared<CatInfo>(CatInfo{path}));
    }
  }
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

BOOL CryptCATCatalogInfoFromContext(HCATINFO info, CATALOG_INFO* out, DWORD) {
  auto c = CatInfos().Get(info);
  if (!c || !out) {
    SetLastError(c ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return FALSE;
  }
  std::u16string w = Wide(c->path.string());
  // The terminating NUL has to fit as well, so the longest path accepted has MAX_PATH - 1 units. A
  // longer one fails and is not cut short, since a shortened path would name another file.
  if (w.size() + 1 > MAX_PATH) {
    SetLastError(ERROR_INSUFFICIENT_BUFFER);
    return FALSE;
  }
  std::copy(w.begin(), w.end(), out->wszCatalogFile);
  out->wszCatalogFile[w.size()] = 0;
  SetLastError(0);
  return TRUE;
}

BOOL CryptCATAdminReleaseCatalogContext(HCATADMIN admin, HCATINFO info, DWORD) {
  // The admin handle is checked first; when it is invalid, the catalog handle is not removed and
  // can still be released with a valid one.
  if (!Admins().Get(admin) || !CatInfos().Remove(info)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

// Copies a catalog into the database under `base_name`, or under its own file name when that is
// null. The returned handle refers to the stored copy, not the source, and is released like one
// from the enumeration.
HCATINFO CryptCATAdminAddCatalog(HCATADMIN admin, LPCWSTR catalog_file, LPCWSTR base_name, DWORD) {
  if (!Admins().Get(admin) || !catalog_file) {
    SetLastError(Admins().Get(admin) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  fs::path src = PathOf(catalog_file);
  std::string name = base_name ? Narrow(base_name) : src.filename().string();
  // The name is a file name in the database, never a path.
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return nullptr;
  }
  auto bytes = common::ReadFile(src, kMaxCatalogSize);
  if (!bytes) {
    SetLastError(CRYPT_E_FILE_ERROR);
    return nullptr;
  }
  // Only the format is checked before storing, not the signature. The bytes parsed here are the
  // ones written below, so a change to the source in between has no effect on what is stored.
  if (!common::catalog::Parse(a::View(*bytes))) {
    SetLastError(TRUST_E_SUBJECT_FORM_UNKNOWN);
    return nullptr;
  }
  auto dir = CatalogDatabase();
  if (!dir) {
    SetLastError(CRYPT_E_FILE_ERROR);
    return nullptr;
  }
  // CryptCATAdminEnumCatalogFromHash considers only names ending in ".cat", in any letter case, so
  // the name chosen decides whether the stored catalog is found again.
  fs::path dest = *dir / name;
  auto out = common::AtomicFile::Create(dest, 0644, false);
  if (!out || !out->Write(*bytes) || !out->Commit()) {
    SetLastError(CRYPT_E_FILE_ERROR);
    return nullptr;
  }
  SetLastError(0);
  return CatInfos().Add(std::make_shared<CatInfo>(CatInfo{dest}));
}

// --- provider data ---

CRYPT_PROVIDER_DATA* WTHelperProvDataFromStateData(HANDLE state) {
  auto st = States().Get(state);
  if (!st) {
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
  }
  // The pointer leads into the state held by the table, not into a copy. It stays valid after `st`
  // goes away, up to the WTD_STATEACTION_CLOSE call that removes the state.
  return &st->data;
}

// An index past the end gives null, so callers can count upwards until they get it. `counter` is
// ignored unless `is_counter` is set. No last error is set here.
CRYPT_PROVIDER_SGNR* WTHelperGetProvSignerFromChain(CRYPT_PROVIDER_DATA* data, DWORD signer, BOOL is_counter,
                                                    DWORD counter) {
  if (!data || signer >= data->csSigners) return nullptr;
  CRYPT_PROVIDER_SGNR* s = &data->pasSigners[signer];
  if (!is_counter) return s;
  return counter < s->csCounterSigners ? &s->pasCounterSigners[counter] : nullptr;
}

// Index 0 is the signer's own certificate and the following ones lead towards the root.
CRYPT_PROVIDER_CERT* WTHelperGetProvCertFromChain(CRYPT_PROVIDER_SGNR* signer, DWORD index) {
  if (!signer || index >= signer->csCertChain) return nullptr;
  return &signer->pasCertChain[index];
}

BOOL WTHelperCertIsSelfSigned(DWORD encoding, CERT_INFO* cert) {
  if (!cert) return FALSE;
  // Equal names are necessary but not enough: a CA may issue a certificate under its own name with
  // a different key, and the key identifiers below tell the two apart. Where an identifier is
  // missing or unreadable, the names alone decide.
  if (!CertCompareCertificateName(encoding, &cert->Issuer, &cert->Subject)) return FALSE;
  CERT_EXTENSION* aki = CertFindExtension("2.5.29.35", cert->cExtension, cert->rgExtension);
  CERT_EXTENSION* ski = CertFindExtension("2.5.29.14", cert->cExtension, cert->rgExtension);
  if (!aki || !ski) return TRUE;
  // AuthorityKeyIdentifier ::= SEQUENCE { keyIdentifier [0] IMPLICIT OCTET STRING OPTIONAL, ... }
  auto seq = a::ParseOne(std::span<const uint8_t>(aki->Value.pbData, aki->Value.cbData));
  auto own = a::ParseOne(std::span<const uint8_t>(ski->Value.pbData, ski->Value.cbData));
  if (!seq || !own || !seq->IsUniversal(a::tag::kSequence) || !own->IsUniversal(a::tag::kOctetString)) return TRUE;
  a::Reader r(seq->content);
  auto id = r.Optional(a::Class::kContext, 0);
  if (!id || !*id) return TRUE;
  // The IMPLICIT tag replaces the OCTET STRING tag, so the two contents compare directly: 80 02 AB
  // CD in the authority identifier and 04 02 AB CD in the subject identifier both hold AB CD and
  // count as the same key.
  return (*id)->content == own->content ? TRUE : FALSE;
}

}  // namespace winplat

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
#include "platform/root.h"

namespace winplat {

namespace {

namespace fs = std::filesystem;
namespace a = common::asn1;
using common::Result;

const a::Oid kSpcIndirectData{1, 3, 6, 1, 4, 1, 311, 2, 1, 4};

// Catalogs are read whole; real ones are far smaller.
constexpr uint64_t kMaxCatalogSize = 64ull << 20;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

X509Ptr ParseCert(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  return X509Ptr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Handles of one kind: numbers into a table, so a stale or foreign handle is refused, never followed.
template <typename T>
class HandleTable {
 public:
  void* Add(std::shared_ptr<T> obj) {
    std::lock_guard lock(mu_);
    next_ += 4;
    objects_[next_] = std::move(obj);
    return reinterpret_cast<void*>(next_);
  }
  std::shared_ptr<T> Get(void* h) {
    std::lock_guard lock(mu_);
    auto it = objects_.find(reinterpret_cast<uintptr_t>(h));
    return it == objects_.end() ? nullptr : it->second;
  }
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
struct TrustState {};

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

struct Journal {
  std::mutex mu;
  bool on = false;
  std::vector<TrustCall> calls;
};
Journal& TheJournal() {
  static auto* j = new Journal;
  return *j;
}

DWORD CodeOf(const common::Error& e, DWORD fallback) {
  return e.Code() ? static_cast<DWORD>(e.Code()) : fallback;
}

// --- the subject digest a signature or catalog member names ---

}  // namespace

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
  if (!out.md || EVP_MD_get_type(out.md) == NID_md5)
    return common::Fail("unsupported digest algorithm " + ind->digest_oid.ToString());
  out.digest.assign(ind->digest.begin(), ind->digest.end());
  return out;
}

// --- certificates the chain may use ---

std::vector<std::string> StoreCertificates(const char16_t* name) {
  std::vector<std::string> out;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                               name);
  if (!s) return out;
  PCCERT_CONTEXT c = nullptr;
  while ((c = CertEnumCertificatesInStore(s, c)))
    out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(s, 0);
  return out;
}

// Revocation lists of <root>/crl/, DER or PEM, one or more per file.
std::vector<X509_CRL*> LoadCrls() {
  std::vector<X509_CRL*> out;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(Root() / "crl", ec)) {
    if (!de.is_regular_file(ec)) continue;
    auto text = common::ReadFile(de.path(), 16ull << 20);
    if (!text) continue;
    if (text->starts_with("-----BEGIN")) {
      BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
      while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) out.push_back(crl);
      BIO_free(bio);
    } else {
      const auto* p = reinterpret_cast<const unsigned char*>(text->data());
      if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(text->size()))) out.push_back(crl);
    }
  }
  return out;
}

int AllowMissingCrl(int ok, X509_STORE_CTX* ctx) {
  if (!ok && X509_STORE_CTX_get_error(ctx) == X509_V_ERR_UNABLE_TO_GET_CRL) {
    spdlog::debug("platform: no revocation list for a certificate's issuer; taken as not revoked");
    X509_STORE_CTX_set_error(ctx, X509_V_OK);
    return 1;
  }
  return ok;
}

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

// Validates `leaf` up to a certificate of ROOT at `when` (now when none) and checks its extended key usage.
DWORD CheckChain(std::string_view leaf_der, const std::vector<std::string>& message_certs,
                 std::optional<std::chrono::sys_seconds> when, uint32_t usage, const TrustOptions& options) {
  X509Ptr leaf = ParseCert(leaf_der);
  if (!leaf) return TRUST_E_NO_SIGNER_CERT;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  if (!store || !untrusted) return NTE_FAIL;
  for (const auto& der : StoreCertificates(u"ROOT"))
    if (X509Ptr c = ParseCert(der)) X509_STORE_add_cert(store.get(), c.get());
  for (const auto* list : {&message_certs}) {
    for (const auto& der : *list)
      if (X509* c = ParseCert(der).release()) sk_X509_push(untrusted.get(), c);
  }
  for (const auto& der : StoreCertificates(u"CA"))
    if (X509* c = ParseCert(der).release()) sk_X509_push(untrusted.get(), c);
  if (options.revocation) {
    for (X509_CRL* crl : LoadCrls()) {
      X509_STORE_add_crl(store.get(), crl);
      X509_CRL_free(crl);
    }
    X509_STORE_set_flags(store.get(),
                         X509_V_FLAG_CRL_CHECK | (options.revocation_chain ? X509_V_FLAG_CRL_CHECK_ALL : 0));
    X509_STORE_set_verify_cb(store.get(), AllowMissingCrl);
  }
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!ctx || X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return NTE_FAIL;
  if (when) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(when->time_since_epoch().count()));
  if (X509_verify_cert(ctx.get()) != 1) return ChainCode(X509_STORE_CTX_get_error(ctx.get()));
  // No extended key usage allows every purpose.
  if ((X509_get_extended_key_usage(leaf.get()) & usage) == 0) return CERT_E_WRONG_USAGE;
  return 0;
}

// The message's own checks, then its signer's chain at the time of a valid timestamp (or now).
struct Judged {
  DWORD code = 0;
  common::cms::VerifiedReply reply;
};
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

DWORD JudgeChain(const common::cms::VerifiedReply& reply, const TrustOptions& options) {
  std::optional<std::chrono::sys_seconds> when;
  for (const auto& ts : reply.timestamps) {
    if (!ts.time) continue;
    // A timestamp counts only when its own signer chains to ROOT at the time it states.
    if (CheckChain(ts.signer_cert, ts.certificates, ts.time, XKU_TIMESTAMP, options) == 0) {
      when = ts.time;
      break;
    }
    spdlog::debug("platform: trust: a timestamp whose signer is not trusted is not used");
  }
  return CheckChain(reply.signer_cert, reply.certificates, when, XKU_CODE_SIGN, options);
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

Result<std::string> CatalogSubjectDigest(const fs::path& file, const EVP_MD* md) {
  auto form = IdentifySubject(file, true);
  if (!form) return std::unexpected(form.error());
  // Catalogs hash PE images and cabinets through their packages; everything else, installer packages
  // included, as a flat file.
  if (*form != SubjectForm::kPe && *form != SubjectForm::kCabinet) return FlatDigest(file, md);
  return SubjectDigest(file, *form, md);
}

Result<fs::path> CatalogDatabase() { return EnsureDir("catroot"); }

DWORD VerifyFileTrust(const fs::path& file, const TrustOptions& options) {
  auto form = IdentifySubject(file);
  if (!form) return CodeOf(form.error(), CRYPT_E_FILE_ERROR) == TRUST_E_SUBJECT_FORM_UNKNOWN ? TRUST_E_SUBJECT_FORM_UNKNOWN
                                                                                            : CRYPT_E_FILE_ERROR;
  auto sig = GetSubjectSignature(file, *form);
  if (!sig) {
    DWORD code = CodeOf(sig.error(), CRYPT_E_FILE_ERROR);
    return code == TRUST_E_NOSIGNATURE || code == TRUST_E_SUBJECT_FORM_UNKNOWN ? code : CRYPT_E_FILE_ERROR;
  }
  const bool catalog = *form == SubjectForm::kCatalog;
  Judged j = JudgeMessage(*sig, catalog ? a::Oid(common::catalog::kCtlOid) : kSpcIndirectData);
  if (j.code) return j.code;
  if (!catalog) {
    auto ind = ReadIndirect(j.reply.content);
    if (!ind) return TRUST_E_BAD_DIGEST;
    auto d = SubjectDigest(file, *form, ind->md);
    if (!d) return CRYPT_E_FILE_ERROR;
    if (*d != ind->digest) return TRUST_E_BAD_DIGEST;
  }
  return JudgeChain(j.reply, options);
}

DWORD VerifyCatalogMemberTrust(const fs::path& catalog, const fs::path& member, const std::string& member_tag,
                               const TrustOptions& options) {
  auto sig = GetSubjectSignature(catalog, SubjectForm::kCatalog);
  if (!sig) {
    DWORD code = CodeOf(sig.error(), CRYPT_E_FILE_ERROR);
    return code == TRUST_E_NOSIGNATURE || code == TRUST_E_SUBJECT_FORM_UNKNOWN ? code : CRYPT_E_FILE_ERROR;
  }
  Judged j = JudgeMessage(*sig, a::Oid(common::catalog::kCtlOid));
  if (j.code) return j.code;
  auto members = CatalogMembers(*sig);
  if (!members) return TRUST_E_BAD_DIGEST;
  bool listed = false;
  for (const auto& m : *members) {
    const bool tagged = TagMatches(m, member_tag);
    if (!member_tag.empty() && !tagged) continue;
    auto ok = MemberListsFile(m, member);
    if (!ok) return CRYPT_E_FILE_ERROR;
    if (*ok) {
      listed = true;
      break;
    }
    if (tagged) return TRUST_E_BAD_DIGEST;
  }
  if (!listed) return TRUST_E_NOSIGNATURE;
  return JudgeChain(j.reply, options);
}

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

LONG WinVerifyTrust(HWND, GUID* action, void* data) {
  auto* wd = static_cast<WINTRUST_DATA*>(data);
  if (!action || !wd) {
    SetLastError(E_INVALIDARG);
    return static_cast<LONG>(E_INVALIDARG);
  }
  TrustCall call{wd->dwUnionChoice, wd->dwStateAction, wd->dwProvFlags, wd->fdwRevocationChecks, {}, {}, {}, 0};
  DWORD result = 0;
  if (!(*action == WINTRUST_ACTION_GENERIC_VERIFY_V2)) {
    result = TRUST_E_ACTION_UNKNOWN;
  } else if (wd->dwStateAction == WTD_STATEACTION_CLOSE) {
    if (wd->hWVTStateData) States().Remove(wd->hWVTStateData);
    wd->hWVTStateData = nullptr;
  } else {
    TrustOptions options;
    const DWORD revocation = WTD_REVOCATION_CHECK_END_CERT | WTD_REVOCATION_CHECK_CHAIN |
                             WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT;
    options.revocation = (wd->dwProvFlags & revocation) != 0 || wd->fdwRevocationChecks == WTD_REVOKE_WHOLECHAIN;
    options.revocation_chain = (wd->dwProvFlags & (WTD_REVOCATION_CHECK_CHAIN | WTD_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0 ||
                               wd->fdwRevocationChecks == WTD_REVOKE_WHOLECHAIN;
    if (wd->dwProvFlags & WTD_REVOCATION_CHECK_NONE) options.revocation = options.revocation_chain = false;
    if (wd->dwUnionChoice == WTD_CHOICE_FILE && wd->pFile && wd->pFile->pcwszFilePath) {
      call.file = Narrow(wd->pFile->pcwszFilePath);
      result = VerifyFileTrust(call.file, options);
    } else if (wd->dwUnionChoice == WTD_CHOICE_CATALOG && wd->pCatalog && wd->pCatalog->pcwszCatalogFilePath &&
               wd->pCatalog->pcwszMemberFilePath) {
      call.catalog = Narrow(wd->pCatalog->pcwszCatalogFilePath);
      call.file = Narrow(wd->pCatalog->pcwszMemberFilePath);
      call.member_tag = Narrow(wd->pCatalog->pcwszMemberTag);
      result = VerifyCatalogMemberTrust(call.catalog, call.file, call.member_tag, options);
    } else {
      result = E_INVALIDARG;
    }
    if (wd->dwStateAction == WTD_STATEACTION_VERIFY) wd->hWVTStateData = States().Add(std::make_shared<TrustState>());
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
  if (store) *store = nullptr;
  if (msg) *msg = nullptr;
  if (context) *context = nullptr;
  if (object_type != CERT_QUERY_OBJECT_FILE || !object) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  if (!(expected_content & CERT_QUERY_CONTENT_FLAG_PKCS7_SIGNED_EMBED) ||
      !(expected_format & CERT_QUERY_FORMAT_FLAG_BINARY)) {
    SetLastError(CRYPT_E_NO_MATCH);
    return FALSE;
  }
  fs::path path = PathOf(static_cast<LPCWSTR>(object));
  auto form = IdentifySubject(path);
  // A catalog is a signed message of its own, not a file with an embedded one.
  if (!form || *form == SubjectForm::kCatalog) {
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
  int err = f->fd < 0 ? errno : ::fstat(f->fd, &st) != 0 ? errno : S_ISREG(st.st_mode) ? 0 : EISDIR;
  if (err == 0 && ::fcntl(f->fd, F_SETFL, ::fcntl(f->fd, F_GETFL) & ~O_NONBLOCK) != 0) err = errno;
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

HCATINFO CryptCATAdminEnumCatalogFromHash(HCATADMIN admin, BYTE* hash, DWORD size, DWORD, HCATINFO* previous) {
  if (!Admins().Get(admin) || !hash || size == 0) {
    SetLastError(Admins().Get(admin) ? ERROR_INVALID_PARAMETER : ERROR_INVALID_HANDLE);
    return nullptr;
  }
  fs::path after;
  if (previous && *previous) {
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
  std::sort(catalogs.begin(), catalogs.end());
  const std::string want(reinterpret_cast<const char*>(hash), size);
  for (const auto& path : catalogs) {
    if (!after.empty() && path <= after) continue;
    auto bytes = common::ReadFile(path, kMaxCatalogSize);
    if (!bytes) continue;
    auto members = CatalogMembers(*bytes);
    if (!members) {
      spdlog::debug("platform: catalog database: {} is not a catalog: {}", path.string(), members.error().Message());
      continue;
    }
    for (const auto& m : *members) {
      if (m.indirect_data.empty()) continue;
      auto ind = ReadIndirect(m.indirect_data);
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
  if (!Admins().Get(admin) || !CatInfos().Remove(info)) {
    SetLastError(ERROR_INVALID_HANDLE);
    return FALSE;
  }
  SetLastError(0);
  return TRUE;
}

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
  if (!common::catalog::Parse(a::View(*bytes))) {
    SetLastError(TRUST_E_SUBJECT_FORM_UNKNOWN);
    return nullptr;
  }
  auto dir = CatalogDatabase();
  if (!dir) {
    SetLastError(CRYPT_E_FILE_ERROR);
    return nullptr;
  }
  fs::path dest = *dir / name;
  auto out = common::AtomicFile::Create(dest, 0644, false);
  if (!out || !out->Write(*bytes) || !out->Commit()) {
    SetLastError(CRYPT_E_FILE_ERROR);
    return nullptr;
  }
  SetLastError(0);
  return CatInfos().Add(std::make_shared<CatInfo>(CatInfo{dest}));
}

}  // namespace winplat

/*
 * Builds certificate chains with OpenSSL from the layer's own stores and hands them out as
 * CryptoAPI chain contexts. BuildChain is the core: anchors come from ROOT, untrusted helpers from
 * the request and CA, and verification callbacks collect faults as depth and error pairs instead
 * of stopping the walk. CertGetCertificateChain turns that result into status bits on elements and
 * chain, and registers the block of memory it returns in a locked map until
 * CertFreeCertificateChain takes it out. SignerChain uses the same core without a time or
 * revocation, then reroutes the chain through certificates of a preferred store where one of them
 * is a real issuer.
 */
#include "platform/chain.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>

#include "common/atomic_file.h"
#include "platform/internal.h"
#include "platform/root.h"

namespace winplat {

namespace detail {

namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

// Revocation lists of <root>/crl/, DER or PEM, one or more per file.
std::vector<X509_CRL*> LoadCrls() {
  std::vector<X509_CRL*> out;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(Root() / "crl", ec)) {
    if (!de.is_regular_file(ec)) continue;
    auto text = common::ReadFile(de.path(), 16ull << 20);
    if (!text) continue;
    if (text->starts_with("-----BEGIN")) {
      // The BIO reads straight from text without copying, so text has to outlive it.
      BIO* bio = BIO_new_mem_buf(text->data(), static_cast<int>(text->size()));
      while (X509_CRL* crl = PEM_read_bio_X509_CRL(bio, nullptr, nullptr, nullptr)) out.push_back(crl);
      BIO_free(bio);
      // The PEM loop ends by failing to find another block, which leaves an entry in OpenSSL's
      // error queue that later calls could mistake for their own.
      ERR_clear_error();
    } else {
      // d2i moves the pointer it is given past the parsed bytes, hence the separate variable.
      const auto* p = reinterpret_cast<const unsigned char*>(text->data());
      if (X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(text->size()))) out.push_back(crl);
    }
  }
  return out;
}

// Each fault once, with the depth of the certificate it was found on.
void Record(ChainResult* result, X509_STORE_CTX* ctx, int err) {
  const std::pair<int, int> fault{X509_STORE_CTX_get_error_depth(ctx), err};
  if (result && std::find(result->errors.begin(), result->errors.end(), fault) == result->errors.end())
    result->errors.push_back(fault);
}

// Records every fault and lets the walk go on.
int RecordAll(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  const int err = X509_STORE_CTX_get_error(ctx);
  if (err == X509_V_ERR_UNABLE_TO_GET_CRL) {
    spdlog::debug("platform: no revocation list for a certificate's issuer; taken as not revoked");
    return 1;
  }
  Record(static_cast<ChainResult*>(X509_STORE_CTX_get_app_data(ctx)), ctx, err);
  return 1;
}

// The faults a revocation check can raise; anything else in the revocation walk is the other walk's business.
bool IsRevocationFault(int err) {
  switch (err) {
    case X509_V_ERR_CERT_REVOKED:
    case X509_V_ERR_UNABLE_TO_GET_CRL_ISSUER:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CRL_SIGNATURE:
    case X509_V_ERR_CRL_SIGNATURE_FAILURE:
    case X509_V_ERR_CRL_NOT_YET_VALID:
    case X509_V_ERR_CRL_HAS_EXPIRED:
    case X509_V_ERR_ERROR_IN_CRL_LAST_UPDATE_FIELD:
    case X509_V_ERR_ERROR_IN_CRL_NEXT_UPDATE_FIELD:
    case X509_V_ERR_KEYUSAGE_NO_CRL_SIGN:
    case X509_V_ERR_DIFFERENT_CRL_SCOPE:
    case X509_V_ERR_UNHANDLED_CRITICAL_CRL_EXTENSION:
    case X509_V_ERR_CRL_PATH_VALIDATION_ERROR: return true;
    default: return false;
  }
}

// App data of the second walk. It lives on BuildChain's stack and only has to last through that
// one X509_verify_cert call; signed_at is in seconds since 1970.
struct RevocationWalk {
  ChainResult* result;
  time_t signed_at;
};

// The revocation walk runs now, so the lists are judged as they stand today; an entry dated after the signing
// time does not count: the signature was made while the certificate was good.
int RecordRevocation(int ok, X509_STORE_CTX* ctx) {
  if (ok) return 1;
  const int err = X509_STORE_CTX_get_error(ctx);
  if (err == X509_V_ERR_UNABLE_TO_GET_CRL) {
    spdlog::debug("platform: no revocation list for a certificate's issuer; taken as not revoked");
    return 1;
  }
  if (!IsRevocationFault(err)) return 1;
  const auto* walk = static_cast<RevocationWalk*>(X509_STORE_CTX_get_app_data(ctx));
  if (err == X509_V_ERR_CERT_REVOKED) {
    X509_REVOKED* entry = nullptr;
    X509_CRL* crl = X509_STORE_CTX_get0_current_crl(ctx);
    X509* cert = X509_STORE_CTX_get_current_cert(ctx);
    // Only a strictly later revocation date is forgiven: with signed_at 1000, an entry dated 1001
    // is ignored and one dated 1000 counts. If the list, certificate or entry can't be had, or the
    // date can't be compared, the revocation is recorded. The entry belongs to the list and is not
    // freed.
    if (crl && cert && X509_CRL_get0_by_cert(crl, &entry, cert) == 1 && entry &&
        ASN1_TIME_cmp_time_t(X509_REVOKED_get0_revocationDate(entry), walk->signed_at) > 0) {
      spdlog::debug("platform: a certificate revoked after the signing time is taken as not revoked then");
      return 1;
    }
  }
  Record(walk->result, ctx, err);
  return 1;
}

// An issuer is taken only when it really issued the certificate: its subject is the certificate's issuer name
// and its key verifies the certificate's signature. A name (or key identifier) alone could pick a namesake.
int IssuedBySignature(X509_STORE_CTX*, X509* x, X509* issuer) {
  // The name comparison comes first because it is cheap and spares a signature check for unrelated
  // candidates.
  if (X509_NAME_cmp(X509_get_subject_name(issuer), X509_get_issuer_name(x)) != 0) return 0;
  EVP_PKEY* key = X509_get0_pubkey(issuer);
  const bool ok = key && X509_verify(x, key) == 1;
  // A candidate that fails verification is an ordinary outcome here, so its OpenSSL errors are
  // cleared.
  ERR_clear_error();
  return ok ? 1 : 0;
}

// i2d_X509 allocates the buffer when given a null pointer, so it is released with OPENSSL_free
// after the copy. A failed encoding gives an empty string.
std::string Der(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

}  // namespace

// Copies the encodings out, so the result stays usable after the store is closed. A store that
// can't be opened gives an empty list, the same as an empty store.
std::vector<std::string> SystemStoreCertificates(const char16_t* name) {
  std::vector<std::string> out;
  HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER | CERT_STORE_READONLY_FLAG,
                               name);
  if (!s) return out;
  PCCERT_CONTEXT c = nullptr;
  // Each call releases the context passed in as the previous one, so the bytes are copied before
  // the next step, and running to the null end leaves no context to free.
  while ((c = CertEnumCertificatesInStore(s, c)))
    out.emplace_back(reinterpret_cast<const char*>(c->pbCertEncoded), c->cbCertEncoded);
  CertCloseStore(s, 0);
  return out;
}

// A result with built false means the leaf could not be parsed or OpenSSL could not be set up.
// Once built is true the walk has run, but the chain may still have faults, which are in errors.
ChainResult BuildChain(const ChainRequest& request) {
  ChainResult result;
  X509Ptr leaf(ParseX509(request.leaf));
  if (!leaf) return result;
  std::unique_ptr<X509_STORE, decltype(&X509_STORE_free)> store(X509_STORE_new(), X509_STORE_free);
  std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> untrusted(
      sk_X509_new_null(), [](STACK_OF(X509)* s) { sk_X509_pop_free(s, X509_free); });
  // Declared after store and untrusted so that it is destroyed before them: the context only
  // borrows both.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> ctx(X509_STORE_CTX_new(), X509_STORE_CTX_free);
  if (!store || !untrusted || !ctx) return result;
  // Must be set before X509_STORE_CTX_init, which copies the store's callbacks into the context.
  X509_STORE_set_check_issued(store.get(), IssuedBySignature);
  const std::vector<std::string> roots = SystemStoreCertificates(u"ROOT");
  // The store takes its own reference, so the local pointer can free its one. In the untrusted
  // stack below, the pushed pointer itself is handed over and sk_X509_pop_free releases it.
  for (const auto& der : roots)
    if (X509Ptr c{ParseX509(der)}) X509_STORE_add_cert(store.get(), c.get());
  for (const auto* list : {&request.extra}) {
    for (const auto& der : *list)
      if (X509* c = ParseX509(der)) sk_X509_push(untrusted.get(), c);
  }
  for (const auto& der : SystemStoreCertificates(u"CA"))
    if (X509* c = ParseX509(der)) sk_X509_push(untrusted.get(), c);
  // Asking for the whole chain implies asking for the leaf: OpenSSL heeds CRL_CHECK_ALL only
  // together with CRL_CHECK, which alone covers just the leaf.
  const bool revocation = request.revocation || request.revocation_chain;
  const unsigned long crl_flags =
      revocation ? X509_V_FLAG_CRL_CHECK | (request.revocation_chain ? X509_V_FLAG_CRL_CHECK_ALL : 0) : 0;
  if (revocation) {
    for (X509_CRL* crl : LoadCrls()) {
      X509_STORE_add_crl(store.get(), crl);
      X509_CRL_free(crl);
    }
  }
  // At a given time (a signing time) the certificates are judged then and the lists in a second walk now: a
  // list is today's, however long after the signature it was issued.
  const bool apart = revocation && request.when;
  // Initialising resets the context, so callback, app data, flags and time have to be set after
  // it.
  if (X509_STORE_CTX_init(ctx.get(), store.get(), leaf.get(), untrusted.get()) != 1) return result;
  X509_STORE_CTX_set_verify_cb(ctx.get(), RecordAll);
  X509_STORE_CTX_set_app_data(ctx.get(), &result);
  // Without a given time one walk does both jobs. With one, this walk leaves the lists out and the
  // block below checks them.
  if (crl_flags && !apart) X509_STORE_CTX_set_flags(ctx.get(), crl_flags);
  if (request.when) X509_STORE_CTX_set_time(ctx.get(), 0, static_cast<time_t>(request.when->time_since_epoch().count()));
  (void)X509_verify_cert(ctx.get());
  ERR_clear_error();
  result.built = true;
  // The chain is borrowed from ctx, so it is copied out as DER, leaf first.
  if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_chain(ctx.get())) {
    for (int i = 0; i < sk_X509_num(chain); ++i) result.chain.push_back(Der(sk_X509_value(chain, i)));
  }
  if (apart) {
    std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> now(X509_STORE_CTX_new(), X509_STORE_CTX_free);
    RevocationWalk walk{&result, static_cast<time_t>(request.when->time_since_epoch().count())};
    if (!now || X509_STORE_CTX_init(now.get(), store.get(), leaf.get(), untrusted.get()) != 1) {
      // Unchecked revocation must not pass for checked.
      result.errors.emplace_back(0, X509_V_ERR_UNSPECIFIED);
    } else {
      // No time is set on this context, so it judges by the current clock. The chain it builds is
      // not read; only its revocation faults join the result.
      X509_STORE_CTX_set_verify_cb(now.get(), RecordRevocation);
      X509_STORE_CTX_set_app_data(now.get(), &walk);
      X509_STORE_CTX_set_flags(now.get(), crl_flags);
      (void)X509_verify_cert(now.get());
      ERR_clear_error();
    }
  }
  // Keeps the chain non-empty, which the back() below and callers that treat element 0 as the leaf
  // depend on.
  if (result.chain.empty()) result.chain.push_back(request.leaf);
  // Compares whole encodings, so a certificate that merely shares a root's name does not count.
  result.ends_in_root = std::find(roots.begin(), roots.end(), result.chain.back()) != roots.end();
  return result;
}

}  // namespace detail

namespace {

// One allocation holding everything the returned context points to. Its members point at each
// other, so it must not be copied or moved, and elements must not be resized once element_list
// holds addresses into it.
struct ChainImpl {
  CERT_CHAIN_CONTEXT context{};
  CERT_SIMPLE_CHAIN simple{};
  PCERT_SIMPLE_CHAIN simple_list[1]{};
  std::vector<CERT_CHAIN_ELEMENT> elements;
  std::vector<PCERT_CHAIN_ELEMENT> element_list;
};

// Owns the chains handed out, keyed by the pointer the caller holds. Access to live requires mu.
struct Chains {
  std::mutex mu;
  std::map<const CERT_CHAIN_CONTEXT*, std::unique_ptr<ChainImpl>> live;
};
Chains& TheChains() {
  // Never destroyed, so chains can still be freed while other static objects are being torn down
  // at exit.
  static auto* c = new Chains;
  return *c;
}

// Several OpenSSL errors share one bit. The default makes sure that an error not listed, such as
// an expired revocation list, still shows up as a fault and not as zero.
DWORD StatusOf(int err) {
  switch (err) {
    case X509_V_ERR_CERT_NOT_YET_VALID:
    case X509_V_ERR_CERT_HAS_EXPIRED: return CERT_TRUST_IS_NOT_TIME_VALID;
    case X509_V_ERR_CERT_REVOKED: return CERT_TRUST_IS_REVOKED;
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
    case X509_V_ERR_UNABLE_TO_DECRYPT_CERT_SIGNATURE: return CERT_TRUST_IS_NOT_SIGNATURE_VALID;
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
    case X509_V_ERR_CERT_UNTRUSTED: return CERT_TRUST_IS_UNTRUSTED_ROOT;
    case X509_V_ERR_INVALID_CA:
    case X509_V_ERR_PATH_LENGTH_EXCEEDED: return CERT_TRUST_INVALID_BASIC_CONSTRAINTS;
    default: return CERT_TRUST_IS_PARTIAL_CHAIN;  // the chain could not be completed or checked
  }
}

// Whole seconds only; the remainder of the 100 ns units is dropped. For example,
// 116444736010000000 / 10000000 is 11644473601, and minus 11644473600 that gives 1, one second
// after the start of 1970.
std::chrono::sys_seconds FromFileTime(const FILETIME& ft) {
  const uint64_t v = (static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime;
  return std::chrono::sys_seconds(std::chrono::seconds(static_cast<int64_t>(v / 10000000ULL) - 11644473600LL));
}

// Whether the certificate's extended key usage (when it has one) allows the requested usages.
bool AllowsUsage(PCCERT_CONTEXT cert, const CERT_USAGE_MATCH& want) {
  if (want.Usage.cUsageIdentifier == 0) return true;
  DWORD size = 0;
  // The first call asks for the size and the second fills the buffer. A failure in either counts
  // as not allowed.
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, nullptr, &size)) return false;
  std::vector<uint8_t> buf(size);
  auto* usage = reinterpret_cast<CERT_ENHKEY_USAGE*>(buf.data());
  if (!CertGetEnhancedKeyUsage(cert, CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG, usage, &size)) return false;
  if (usage->cUsageIdentifier == 0) return true;  // no extension: every use
  auto has = [&](const char* oid) {
    for (DWORD i = 0; i < usage->cUsageIdentifier; ++i)
      if (std::strcmp(usage->rgpszUsageIdentifier[i], oid) == 0 ||
          std::strcmp(usage->rgpszUsageIdentifier[i], "2.5.29.37.0") == 0)
        return true;
    return false;
  };
  bool any = false, all = true;
  for (DWORD i = 0; i < want.Usage.cUsageIdentifier; ++i) {
    const bool h = want.Usage.rgpszUsageIdentifier[i] && has(want.Usage.rgpszUsageIdentifier[i]);
    any = any || h;
    all = all && h;
  }
  // With A and B requested and only A in the certificate, any is true and all is false, so the OR
  // type passes and every other type fails. A null identifier in the request counts as not
  // matched.
  return want.dwType == USAGE_MATCH_TYPE_OR ? any : all;
}

// The engine's candidates for the issuers of a certificate besides CA (BuildChain's own): the additional
// store, the certificate's own store and MY. ROOT holds the anchors.
std::vector<std::string> Candidates(const detail::ContextView& view, HCERTSTORE additional) {
  std::vector<std::string> out;
  for (HCERTSTORE s : {additional, view.store}) {
    if (!s) continue;
    if (auto entries = detail::StoreEntries(s))
      for (const auto& e : *entries) out.push_back(e->der);
  }
  for (auto& der : detail::SystemStoreCertificates(u"MY")) out.push_back(std::move(der));
  return out;
}

}  // namespace

BOOL CertGetCertificateChain(HCERTCHAINENGINE engine, PCCERT_CONTEXT cert, const FILETIME* time,
                             HCERTSTORE additional, const CERT_CHAIN_PARA* para, DWORD flags, void*,
                             PCCERT_CHAIN_CONTEXT* out) {
  // Cleared before the checks, so a caller sees null after any failure.
  if (out) *out = nullptr;
  auto view = cert ? detail::ViewOf(cert) : std::nullopt;
  // Only the default engine, a null handle, is accepted.
  if (engine || !view || !out) return Refuse(E_INVALIDARG);
  detail::ChainRequest req;
  req.leaf = view->der;
  req.extra = Candidates(*view, additional);
  if (time) req.when = FromFileTime(*time);
  req.revocation = (flags & (CERT_CHAIN_REVOCATION_CHECK_END_CERT | CERT_CHAIN_REVOCATION_CHECK_CHAIN |
                             CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0;
  req.revocation_chain = (flags & (CERT_CHAIN_REVOCATION_CHECK_CHAIN | CERT_CHAIN_REVOCATION_CHECK_CHAIN_EXCLUDE_ROOT)) != 0;
  const detail::ChainResult built = detail::BuildChain(req);
  if (!built.built) return Refuse(CRYPT_E_BAD_ENCODE);

  // Kept on the heap so that the addresses stored inside it stay valid when ownership passes to
  // the map.
  auto impl = std::make_unique<ChainImpl>();
  impl->elements.resize(built.chain.size());
  for (size_t i = 0; i < built.chain.size(); ++i) {
    CERT_CHAIN_ELEMENT& e = impl->elements[i];
    e.cbSize = sizeof e;
    // Element 0 is the caller's own context with one more reference; the others are new contexts
    // made from the encodings. Both kinds are released in CertFreeCertificateChain.
    e.pCertContext = i == 0 ? CertDuplicateCertificateContext(cert)
                            : CertCreateCertificateContext(X509_ASN_ENCODING,
                                                           reinterpret_cast<const BYTE*>(built.chain[i].data()),
                                                           static_cast<DWORD>(built.chain[i].size()));
    if (X509* x = detail::ParseX509(built.chain[i])) {
      // The 0 asks for a check without verifying the signature.
      if (X509_self_signed(x, 0) == 1) e.TrustStatus.dwInfoStatus |= CERT_TRUST_IS_SELF_SIGNED;
      X509_free(x);
    }
    // Every element but the last has its issuer next in the chain: of three elements, 0 and 1 get
    // the flag.
    if (i + 1 < built.chain.size()) e.TrustStatus.dwInfoStatus |= CERT_TRUST_HAS_NAME_MATCH_ISSUER;
    if (para && e.pCertContext && !AllowsUsage(e.pCertContext, para->RequestedUsage))
      e.TrustStatus.dwErrorStatus |= CERT_TRUST_IS_NOT_VALID_FOR_USAGE;
  }
  DWORD chain_errors = 0;
  for (const auto& [depth, err] : built.errors) {
    const DWORD bit = StatusOf(err);
    chain_errors |= bit;
    // An expired issuer recorded as depth 1 marks elements[1] and the chain. A depth beyond the
    // elements has no element to mark, but its bit still reaches the chain status.
    if (depth >= 0 && static_cast<size_t>(depth) < impl->elements.size())
      impl->elements[static_cast<size_t>(depth)].TrustStatus.dwErrorStatus |= bit;
  }
  for (auto& e : impl->elements) {
    // Picks up the usage bits set in the first loop, which are not in built.errors; the chain
    // status is therefore only complete after this pass.
    chain_errors |= e.TrustStatus.dwErrorStatus;
    impl->element_list.push_back(&e);
  }
  impl->simple.cbSize = sizeof impl->simple;
  impl->simple.TrustStatus.dwErrorStatus = chain_errors;
  impl->simple.cElement = static_cast<DWORD>(impl->element_list.size());
  impl->simple.rgpElement = impl->element_list.data();
  impl->simple_list[0] = &impl->simple;
  impl->context.cbSize = sizeof impl->context;
  impl->context.TrustStatus.dwErrorStatus = chain_errors;
  impl->context.cChain = 1;
  impl->context.rgpChain = impl->simple_list;
  *out = &impl->context;
  auto& chains = TheChains();
  std::lock_guard lock(chains.mu);
  // The move changes only the owner, not the address, so the key and the pointer already in *out
  // stay good.
  chains.live[&impl->context] = std::move(impl);
  SetLastError(0);
  return TRUE;
}

void CertFreeCertificateChain(PCCERT_CHAIN_CONTEXT chain) {
  if (!chain) return;
  std::unique_ptr<ChainImpl> impl;
  {
    auto& chains = TheChains();
    std::lock_guard lock(chains.mu);
    auto it = chains.live.find(chain);
    // A pointer that is not registered is ignored.
    if (it == chains.live.end()) return;
    impl = std::move(it->second);
    chains.live.erase(it);
  }
  // Runs after the lock is released, so the certificate functions are not called under it. The
  // memory itself goes when impl leaves scope, after the contexts it lists are freed.
  for (auto& e : impl->elements)
    if (e.pCertContext) CertFreeCertificateContext(e.pCertContext);
}

namespace {

// Counts the leaf too, and bounds both the rerouting loop and the returned chain.
constexpr size_t kMaxSignerChain = 16;

bool IssuedByCert(const std::string& child_der, const std::string& issuer_der) {
  X509* child = detail::ParseX509(child_der);
  X509* issuer = detail::ParseX509(issuer_der);
  // The null context is fine because IssuedBySignature does not use that parameter. If either
  // encoding can't be parsed the answer is false, and X509_free accepts null.
  const bool ok = child && issuer && detail::IssuedBySignature(nullptr, child, issuer) == 1;
  X509_free(child);
  X509_free(issuer);
  return ok;
}

// True only if the certificate's own key verifies its signature, not just when subject and issuer
// names agree.
bool SelfIssued(const std::string& der) { return IssuedByCert(der, der); }

}  // namespace

// Returns encodings, leaf first, or nothing when cert is null, unknown or unparsable. Chain faults
// are not reported: only the chain of each BuildChain result is used.
std::vector<std::string> SignerChain(PCCERT_CONTEXT cert, HCERTSTORE additional, HCERTSTORE preferred) {
  auto view = cert ? detail::ViewOf(cert) : std::nullopt;
  if (!view) return {};
  std::vector<std::string> favoured;
  if (preferred) {
    if (auto entries = detail::StoreEntries(preferred))
      for (const auto& e : *entries) favoured.push_back(e->der);
  }
  detail::ChainRequest req;
  req.extra = Candidates(*view, additional);
  // The favoured certificates are also offered as ordinary candidates, so the engine can continue
  // a chain through them.
  req.extra.insert(req.extra.end(), favoured.begin(), favoured.end());
  // Changes only the leaf of the shared request; the candidates stay the same for each rebuild.
  auto engine = [&](const std::string& from) {
    req.leaf = from;
    return detail::BuildChain(req).chain;
  };
  std::vector<std::string> chain = engine(view->der);
  auto in_chain = [&](const std::string& der, size_t upto) {
    return std::find(chain.begin(), chain.begin() + static_cast<std::ptrdiff_t>(upto), der) !=
           chain.begin() + static_cast<std::ptrdiff_t>(upto);
  };
  // Where a favoured certificate issued an element, the chain goes on from it instead of the engine's choice.
  for (size_t i = 1; i < chain.size() && i < kMaxSignerChain; ++i) {
    // A self-issued certificate ends the chain, as there is nothing above it to reroute.
    if (SelfIssued(chain[i - 1])) break;
    if (std::find(favoured.begin(), favoured.end(), chain[i]) != favoured.end()) continue;
    for (const auto& f : favoured) {
      // Elements before i are settled. Say the engine gave leaf, A, R and favoured F also issued
      // leaf: at i = 1 the chain is cut to leaf, engine(F) gives F, R, and the result is leaf, F,
      // R. The loop then goes on at i = 2 over the new tail. Skipping certificates already in the
      // settled part keeps cross-signed ones from going round in circles.
      if (in_chain(f, i) || !IssuedByCert(chain[i - 1], f)) continue;
      chain.resize(i);
      for (auto& c : engine(f)) {
        if (in_chain(c, chain.size())) break;  // a loop among the stores ends at the repeated certificate
        chain.push_back(std::move(c));
      }
      break;
    }
  }
  // The loop bound limits only where rerouting happens; an engine chain appended near the end can
  // still run past the limit.
  if (chain.size() > kMaxSignerChain) chain.resize(kMaxSignerChain);
  return chain;
}

}  // namespace winplat

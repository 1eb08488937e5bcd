/*
 * Wraps system certificate contexts and stores in shared objects that list, look up, sign with,
 * export, import and chain certificates. GetMyStore opens the personal store and has it
 * enumerated; the enumeration duplicates each context, probes its private key and publishes the
 * results as a cache that lookups read. Copies of a certificate share one set of handles, released
 * with the last copy, so a refresh or close does not disturb a signature in progress. Signing
 * relies on the provider and container names that CreatePrivateKey recorded earlier. A store's
 * handle and its caches are guarded by its mutex and replaced as wholes, so readers work on a
 * snapshot without holding the lock.
 */
#include "dastrin/wincrypt/mscrypt.h"
#include "common/hex.h"
#include "common/strings.h"

#include <openssl/sha.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "common/gotext.h"
#include "dastrin/foundation/message.h"
#include "dastrin/wincrypt/binding.h"
#include "dastrin/wincrypt/myerr.h"
#include "platform/chain.h"
#include "platform/pfx.h"
#include "platform/root.h"
#include "platform/ui.h"

// Calls a bound procedure: proc<Name>, with the layer's signature of <Name>.
#define WINCALL(fn, ...) proc##fn.Call<decltype(winplat::fn)>(__VA_ARGS__)
#define TR(id) ::dastrin::message::Message(id).Tr()

namespace dastrin::mscrypt {

using namespace winplat;

namespace {

constexpr DWORD kEncoding = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;

common::Error Plain(std::string text) { return common::Error(std::move(text)); }

// The message templates carry %s verbs, which fmt would print as they stand, so they go through
// the Go-style formatter.
std::string Sprintf(const std::string& format, std::initializer_list<common::GoValue> args) {
  return common::GoSprintf(format, args);
}

// "Open store failed: <English system text>", an Error without cause.
common::Error OpenFailed(DWORD code) {
  return myerr::New(Sprintf(TR("打开证书库失败: %s"), {myerr::SysErrorEnglish(code)}));
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------
// MSCert

struct MSCert::Handles {
  // One set is shared by all copies of a certificate. The destructor releases the key before the
  // provider it came from, and skips members still zero, so a set filled halfway is released
  // correctly.
  PCCERT_CONTEXT ctx = nullptr;
  HCRYPTPROV prov = 0;
  HCRYPTKEY key = 0;
  ~Handles() {
    if (key) (void)WINCALL(CryptDestroyKey, key);
    if (prov) (void)WINCALL(CryptReleaseContext, prov, DWORD{0});
    if (ctx) (void)WINCALL(CertFreeCertificateContext, ctx);
  }
};

// These accessors give null or 0 once Free has dropped the handles, so callers test the result
// rather than the object.
PCCERT_CONTEXT MSCert::ctx() const { return h_ ? h_->ctx : nullptr; }
const CERT_INFO* MSCert::certInfo() const { return h_ && h_->ctx ? h_->ctx->pCertInfo : nullptr; }
HCRYPTPROV MSCert::cryptProv() const { return h_ ? h_->prov : 0; }
HCRYPTKEY MSCert::key() const { return h_ ? h_->key : 0; }

std::shared_ptr<MSCert> MSCert::CreateCertContext(std::string_view raw) {
  // Empty or unparsable input gives null, not an error; GetChainStore relies on this to pass over
  // such an entry.
  if (raw.empty()) return nullptr;
  auto c = WINCALL(CertCreateCertificateContext, X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(raw.data()),
                   static_cast<DWORD>(raw.size()));
  if (!c || !*c) return nullptr;
  auto m = std::make_shared<MSCert>();
  m->h_ = std::make_shared<Handles>();
  m->h_->ctx = *c;
  m->Raw = std::string(raw);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(raw.data()), raw.size(), md);
  // Upper-case hex, 40 digits for SHA-1. The store cache uses this string as its key.
  m->Hash = common::HexUpper(std::span<const uint8_t>(md, sizeof md));
  return m;
}

std::shared_ptr<MSCert> MSCert::CreateMSCert(PCCERT_CONTEXT cctx) {
  // On a null return the context still belongs to the caller, who must free it. Otherwise the new
  // object owns it and the caller must not.
  if (!cctx || cctx->cbCertEncoded == 0) return nullptr;
  auto m = std::make_shared<MSCert>();
  m->h_ = std::make_shared<Handles>();
  m->h_->ctx = cctx;
  // Raw is a copy of the encoding, so it can still be read after Free.
  m->Raw.assign(reinterpret_cast<const char*>(cctx->pbCertEncoded), cctx->cbCertEncoded);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(m->Raw.data()), m->Raw.size(), md);
  m->Hash = common::HexUpper(std::span<const uint8_t>(md, sizeof md));
  return m;
}

// Shares the handle set instead of duplicating it: the copy keeps the context, provider and key
// alive even if the original is freed.
std::shared_ptr<MSCert> MSCert::Copy() const { return std::make_shared<MSCert>(*this); }

// Drops this object's share only; the system handles are released when no other copy holds them.
void MSCert::Free() { h_.reset(); }

bool HasPrivateKey(PCCERT_CONTEXT certContext) {
  // Only the property's size is asked for. The result shows that a key container is recorded for
  // the certificate, not that it can be opened; CreatePrivateKey finds that out.
  DWORD size = 0;
  auto r = WINCALL(CertGetCertificateContextProperty, certContext, CERT_KEY_PROV_INFO_PROP_ID,
                   static_cast<void*>(nullptr), &size);
  return r && *r && size != 0;
}

common::Result<KeyProvInfo> getCryptKeyProvInfo(PCCERT_CONTEXT fContext) {
  DWORD size = 0;
  auto fail = [](DWORD code) {
    spdlog::error("mscrypt: get cert context property failed {}", myerr::SysErrorEnglish(code));
    return std::unexpected(myerr::WrapSys(code, TR("获取证书失败")));
  };
  auto r = WINCALL(CertGetCertificateContextProperty, fContext, CERT_KEY_PROV_INFO_PROP_ID,
                   static_cast<void*>(nullptr), &size);
  if (!r) return std::unexpected(r.error());
  if (!*r || size == 0) return fail(GetLastError());
  // The property is a record followed by the strings it points to, all in this one buffer. The
  // names are therefore copied into `out` before the buffer goes away.
  std::vector<BYTE> buf(size);
  r = WINCALL(CertGetCertificateContextProperty, fContext, CERT_KEY_PROV_INFO_PROP_ID,
              static_cast<void*>(buf.data()), &size);
  if (!r) return std::unexpected(r.error());
  if (!*r) return fail(GetLastError());
  auto* k = reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data());
  KeyProvInfo out;
  if (k->pwszContainerName) out.pwszContainerName = k->pwszContainerName;
  if (k->pwszProvName) out.pwszProvName = k->pwszProvName;
  out.dwProvType = k->dwProvType;
  out.dwFlags = k->dwFlags;
  out.cProvParam = k->cProvParam;
  out.dwKeySpec = k->dwKeySpec;
  return out;
}

common::Result<bool> IsPrivateExportable(HCRYPTKEY key) {
  DWORD perm = 0, size = sizeof perm;
  auto r = WINCALL(CryptGetKeyParam, key, KP_PERMISSIONS, reinterpret_cast<BYTE*>(&perm), &size, DWORD{0});
  if (!r) return std::unexpected(r.error());
  if (*r != 1) return std::unexpected(myerr::WrapSys(GetLastError(), TR("获取私钥参数失败")));
  // A bit test on the permission mask: with CRYPT_EXPORT being 0x4, a mask of 0x7 is exportable
  // and 0x3 is not.
  return (perm & CRYPT_EXPORT) != 0;
}

common::Status MSCert::CreatePrivateKey() {
  if (!ctx()) {
    spdlog::debug("mscrypt: CreatePrivarteKey no available cert context");
    return std::unexpected(Plain(TR("未获取到证书上下文")));
  }
  HasKey = HasPrivateKey(ctx());
  // A certificate without a key is a normal outcome: success, with HasKey false and no provider
  // opened.
  if (!HasKey) return {};
  auto info = getCryptKeyProvInfo(ctx());
  // Stored before the provider is opened, so Sign can use the names even when a later step here
  // fails. The smart-card refusal below is such a case, since it comes after this line.
  keyProvInfo_ = info ? std::optional<KeyProvInfo>(*info) : std::nullopt;
  if (!info) return std::unexpected(info.error());
  spdlog::debug("mscrypt: key container {}, provider {}, type {}", Narrow(info->pwszContainerName),
                Narrow(info->pwszProvName), info->dwProvType);
  if (info->pwszProvName == kSmartCardProvider) return std::unexpected(Plain(TR("智能卡不能导出私钥")));
  HCRYPTPROV prov = 0;
  auto r = WINCALL(CryptAcquireContextW, &prov, info->pwszContainerName.c_str(), info->pwszProvName.c_str(),
                   info->dwProvType, DWORD{0});
  if (!r) return std::unexpected(r.error());
  if (!*r) {
    spdlog::debug("mscrypt: CreatePrivateKey: CryptAcquireContextW failed");
    return std::unexpected(myerr::WrapSys(GetLastError(), TR("获取加密提供者失败")));
  }
  // Handed to the shared set at once, so that it is released with the set if fetching the key
  // fails below.
  h_->prov = prov;
  HCRYPTKEY key = 0;
  r = WINCALL(CryptGetUserKey, prov, info->dwKeySpec, &key);
  if (!r) return std::unexpected(r.error());
  if (!*r) {
    spdlog::debug("mscrypt: CreatePrivateKey: CryptGetUserKey failed");
    return std::unexpected(myerr::WrapSys(GetLastError(), TR("获取用户私钥失败")));
  }
  h_->key = key;
  auto exportable = IsPrivateExportable(key);
  // A failed permission query does not fail the call: the key was opened, and it merely counts as
  // not exportable.
  if (!exportable) {
    KeyExportable = false;
    spdlog::debug("mscrypt: IsPrivateExportable failed {}", exportable.error().Message());
  } else {
    KeyExportable = *exportable;
  }
  return {};
}

void MSCert::Show() const {
  // The dialog gets the foreground window as its parent, or null when that window cannot be
  // obtained.
  auto hwnd = WINCALL(GetForegroundWindow);
  spdlog::debug("hwnd: {}, err: {}", hwnd ? fmt::ptr(*hwnd) : nullptr, myerr::SysErrorEnglish(GetLastError()));
  (void)WINCALL(CryptUIDlgViewContext, CERT_STORE_CERTIFICATE_CONTEXT, static_cast<const void*>(ctx()),
                hwnd ? *hwnd : nullptr, static_cast<LPCWSTR>(nullptr), DWORD{0}, static_cast<void*>(nullptr));
}

common::Status MSCert::ExportCertPFX(const std::string& fileName, const std::string& pwd) const {
  // Both strings are named locals because the two records keep pointers into them until the wizard
  // call returns.
  std::u16string file = Wide(fileName);
  std::u16string password = Wide(pwd);
  CRYPTUI_WIZ_EXPORT_INFO info{};
  info.dwSize = 24;
  info.pwszExportFileName = file.c_str();
  info.dwSubjectChoice = CRYPTUI_WIZ_EXPORT_CERT_CONTEXT;
  info.pCertContext = ctx();
  CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO how{};
  how.dwSize = 24;
  how.dwExportFormat = CRYPTUI_WIZ_EXPORT_FORMAT_PFX;
  how.fExportChain = TRUE;
  how.fStrongEncryption = TRUE;
  // Without an exportable key the file holds the certificate and its chain alone, and the password
  // is not passed on.
  if (HasKey && KeyExportable) {
    how.fExportPrivateKeys = TRUE;
    how.pwszPassword = password.c_str();
  }
  auto r = WINCALL(CryptUIWizExport, CRYPTUI_WIZ_NO_UI, static_cast<HWND>(nullptr), static_cast<LPCWSTR>(nullptr),
                   &info, static_cast<void*>(&how));
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(myerr::WrapSys(GetLastError(), TR("导出PFX证书失败")));
  return {};
}

common::Result<std::string> MSCert::Sign(std::string_view data, int algo) const {
  // Set by CreatePrivateKey, so that must have run on this object or on the one it was copied
  // from. Certificates fresh from CreateMSCert or CreateCertContext do not have it.
  if (!keyProvInfo_) return std::unexpected(myerr::New(TR("使用私钥失效")));
  HCRYPTPROV_OR_NCRYPT_KEY_HANDLE acquired = 0;
  DWORD spec = 0;
  // The system decides whether the caller has to release the acquired handle. The guard below
  // follows this flag, since releasing a handle the system cached would pull it away from other
  // users.
  BOOL caller_free = FALSE;
  auto r = WINCALL(CryptAcquireCertificatePrivateKey, ctx(), DWORD{0}, static_cast<void*>(nullptr), &acquired, &spec,
                   &caller_free);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(myerr::WrapSys(GetLastError(), TR("使用私钥失效")));
  // The acquisition is only a check; the key is used through CNG below.
  struct Release {
    HCRYPTPROV p;
    bool own;
    ~Release() {
      if (own && p) (void)WINCALL(CryptReleaseContext, p, DWORD{0});
    }
  } release{acquired, caller_free != FALSE};

  // The name goes into the PKCS#1 padding, where it selects the algorithm identifier placed before
  // the digest. It must match the algorithm that produced `data`, which is already a digest here.
  const char16_t* hash_name = nullptr;
  if (algo == 3) hash_name = u"SHA1";
  else if (algo == 4) hash_name = u"SHA256";
  else return std::unexpected(Plain(TR("不支持的签名算法")));

  // The NCrypt calls return a status in which 0 means success, the opposite of the BOOL calls
  // above, hence the `*st != 0` tests.
  NCRYPT_PROV_HANDLE prov = 0;
  auto st = WINCALL(NCryptOpenStorageProvider, &prov, keyProvInfo_->pwszProvName.c_str(), DWORD{0});
  if (!st) return std::unexpected(st.error());
  if (*st != 0)
    return common::Failf("procNCryptOpenStorageProvider: {}, {}, {}", static_cast<DWORD>(*st),
                         Narrow(keyProvInfo_->pwszProvName), myerr::SysErrorEnglish(GetLastError()));
  spdlog::debug("mscrypt: Sign provider handle {}", prov);
  struct FreeProv {
    NCRYPT_PROV_HANDLE h;
    ~FreeProv() { (void)WINCALL(NCryptFreeObject, h); }
  } free_prov{prov};
  NCRYPT_KEY_HANDLE key = 0;
  st = WINCALL(NCryptOpenKey, prov, &key, keyProvInfo_->pwszContainerName.c_str(), DWORD{0}, DWORD{0});
  if (!st) return std::unexpected(st.error());
  if (*st != 0)
    return common::Failf("procNCryptOpenKey: {}, {}", static_cast<DWORD>(*st), myerr::SysErrorEnglish(GetLastError()));
  spdlog::debug("mscrypt: Sign key handle {}", key);
  // Declared after the provider's guard, so it is destroyed first and the key is freed before its
  // provider.
  struct FreeKey {
    NCRYPT_KEY_HANDLE h;
    ~FreeKey() { (void)WINCALL(NCryptFreeObject, h); }
  } free_key{key};
  // An empty digest is never signed.
  if (data.empty()) return common::Fail("mscrypt: empty digest");

  BCRYPT_PKCS1_PADDING_INFO pad{hash_name};
  // The first signing call has no output buffer and only reports the length, for example 256 bytes
  // for a 2048-bit RSA key; the second one signs into a buffer of that length.
  DWORD size = 0;
  st = WINCALL(NCryptSignHash, key, static_cast<const void*>(&pad), reinterpret_cast<const BYTE*>(data.data()),
               static_cast<DWORD>(data.size()), static_cast<BYTE*>(nullptr), DWORD{0}, &size, BCRYPT_PAD_PKCS1);
  if (!st) return std::unexpected(st.error());
  // Kept before the debug line, which may itself change the last error, because the failure text
  // below uses it again.
  DWORD err = GetLastError();
  spdlog::debug("procNCryptSignHash: {} {} {}", static_cast<DWORD>(*st), size, myerr::SysErrorEnglish(err));
  if (*st != 0)
    return common::Failf("procNCryptSignHash: {}, {}, {}", static_cast<DWORD>(*st), size, myerr::SysErrorEnglish(err));
  std::string sig(size, '\0');
  st = WINCALL(NCryptSignHash, key, static_cast<const void*>(&pad), reinterpret_cast<const BYTE*>(data.data()),
               static_cast<DWORD>(data.size()), reinterpret_cast<BYTE*>(sig.data()), size, &size, BCRYPT_PAD_PKCS1);
  if (!st) return std::unexpected(st.error());
  err = GetLastError();
  spdlog::debug("procNCryptSignHash2: {} {} {}", static_cast<DWORD>(*st), size, myerr::SysErrorEnglish(err));
  if (*st != 0)
    return common::Failf("procNCryptSignHash: {}, {}, {}", static_cast<DWORD>(*st), size, myerr::SysErrorEnglish(err));
  // The second call stores the real length in `size`, so the string is trimmed to it.
  sig.resize(size);
  return sig;
}

common::Result<std::vector<std::shared_ptr<MSCert>>> MSCert::GetChain(bool isDriverMode) {
  // Three stores are opened in turn, and a failure closes those opened before it; once all are
  // open, the guard below closes them on each return. Certificates found in them hold their own
  // context references, so the returned chain outlives the stores.
  auto mscv = OpenMSCVStore();
  if (!mscv) return std::unexpected(mscv.error());
  auto root = Open("ROOT");
  if (!root) {
    (*mscv)->Close();
    return std::unexpected(root.error());
  }
  auto ca = Open("CA");
  if (!ca) {
    (*mscv)->Close();
    (*root)->Close();
    return std::unexpected(ca.error());
  }
  struct Closer {
    std::vector<std::shared_ptr<Store>> s;
    ~Closer() {
      for (auto& x : s) x->Close();
    }
  } closer{{*mscv, *root, *ca}};

  // The chain starts with this certificate, so a successful result is not empty even if no issuer
  // is found.
  std::vector<std::shared_ptr<MSCert>> chain{Copy()};
  std::set<std::string> seen{Hash};
  const CERT_INFO* current = certInfo();
  // Each round looks up the current issuer's name as a subject. A leaf issued by A, where A is
  // issued by the self-issued root R, gives leaf, A, R and stops at R. `current` points into a
  // context that an entry of `chain` keeps alive.
  while (current) {
    std::shared_ptr<MSCert> found;
    // The lookup order decides which of several certificates with the same subject is taken: in
    // driver mode the mscv bag wins over CA, and CA comes before ROOT in both modes.
    if (isDriverMode) found = (*mscv)->GetCertBySubjectName(current->Issuer);
    if (!found) found = (*ca)->GetCertBySubjectName(current->Issuer);
    if (!found) found = (*root)->GetCertBySubjectName(current->Issuer);
    // A missing issuer is logged and the part found so far is returned as success, so callers
    // cannot take the last entry for a root.
    if (!found) {
      spdlog::warn("mscrypt: get chain 找不到证书链({})", Hash);
      return chain;
    }
    // Equal issuer and subject names mark the end of the chain. This compares names and does not
    // verify a signature. If the comparison cannot be made, the certificate counts as not
    // self-issued and the walk goes on.
    auto same = WINCALL(CertCompareIntegerBlob, &found->certInfo()->Issuer, &found->certInfo()->Subject);
    bool self_issued = same && *same;
    // A loop of cross-certificates ends at the first certificate seen again.
    if (!self_issued && seen.count(found->Hash)) return chain;
    seen.insert(found->Hash);
    chain.push_back(found);
    if (self_issued) return chain;
    current = found->certInfo();
  }
  return chain;
}

common::Result<MSCert::EngineChain> MSCert::BuildEngineChain() const {
  PCCERT_CHAIN_CONTEXT chain = nullptr;
  auto ok = WINCALL(CertGetCertificateChain, static_cast<HCERTCHAINENGINE>(nullptr), ctx(),
                    static_cast<const FILETIME*>(nullptr), static_cast<HCERTSTORE>(nullptr),
                    static_cast<const CERT_CHAIN_PARA*>(nullptr), DWORD{0}, static_cast<void*>(nullptr), &chain);
  if (!ok) return std::unexpected(myerr::New(Sprintf(TR("获取证书链失败: %s"), {ok.error().Message()})));
  if (!*ok || !chain)
    return std::unexpected(
        myerr::New(Sprintf(TR("获取证书链失败: %s"), {myerr::SysErrorEnglish(GetLastError())})));
  // The elements belong to the chain context, so their encodings are copied into `out` before this
  // guard frees it.
  struct Free {
    PCCERT_CHAIN_CONTEXT c;
    ~Free() { (void)WINCALL(CertFreeCertificateChain, c); }
  } free_chain{chain};
  EngineChain out;
  // Only the first simple chain is read. With no chain at all the pointer is null and the loop
  // does not run.
  const CERT_SIMPLE_CHAIN* simple = chain->cChain ? chain->rgpChain[0] : nullptr;
  for (DWORD i = 0; simple && i < simple->cElement; ++i) {
    const CERT_CHAIN_ELEMENT* e = simple->rgpElement[i];
    if (!e->pCertContext) continue;
    out.certs.emplace_back(reinterpret_cast<const char*>(e->pCertContext->pbCertEncoded),
                           e->pCertContext->cbCertEncoded);
    // Overwritten for each element, so the last one decides: leaf, intermediate and self-signed
    // root give false, false, true. A chain that stops at the intermediate ends as false.
    out.complete = (e->TrustStatus.dwInfoStatus & CERT_TRUST_IS_SELF_SIGNED) != 0;
  }
  // With no usable element the certificate stands alone, so callers find at least one entry.
  if (out.certs.empty()) out.certs.push_back(Raw);
  return out;
}

common::Result<std::shared_ptr<Store>> MSCert::GetChainStore(bool isDriverMode) {
  // What a signature carries is the chain engine's chain, as for a share (BuildEngineChain): issuers from CA,
  // MY and ROOT, each taken because it signed the certificate before it, so an intermediate that an imported
  // PFX brought into MY is found. In driver mode the cross-certificate bag comes first. The certificate lists
  // keep GetChain's walk.
  std::shared_ptr<Store> mscv;
  if (isDriverMode) {
    auto bag = OpenMSCVStore();
    if (!bag) return std::unexpected(bag.error());
    mscv = *bag;
  }
  // The chain comes back as DER strings independent of the store, so the bag can be closed right
  // after this call.
  const std::vector<std::string> chain = SignerChain(ctx(), nullptr, mscv ? mscv->store() : nullptr);
  if (mscv) mscv->Close();
  auto mem = OpenMenStore();
  if (!mem) return std::unexpected(myerr::New(Sprintf(TR("获取证书链失败: %s"), {mem.error().Message()})));
  std::shared_ptr<MSCert> top;
  // `top` ends as the object made from the last entry, the one nearest the root, and the
  // self-issued test below looks at it. An add the store refuses is ignored and the loop goes on
  // with the next entry.
  for (const auto& der : chain) {
    top = CreateCertContext(der);
    if (top) (void)(*mem)->AddCertContext(top->ctx());
  }
  auto self = top ? WINCALL(CertCompareIntegerBlob, &top->certInfo()->Issuer, &top->certInfo()->Subject)
                  : common::Result<BOOL>(FALSE);
  // An incomplete chain is logged, not refused: the store is still returned with the certificates
  // that were found.
  if (!self || !*self) spdlog::warn("mscrypt: get chain 找不到证书链({})", Hash);
  return mem;
}

// -----------------------------------------------------------------------------------------------------------
// Store

Store::~Store() { Close(); }

// Copies just the shared pointer under the lock. A published map is not changed afterwards,
// EnumCerts and DeleteCert put a new one in its place, so the caller can walk the snapshot
// unlocked.
std::shared_ptr<const Store::Cache> Store::Snapshot() const {
  std::lock_guard lock(mu_);
  return certs_;
}

void Store::Close() {
  // The members are swapped out under the lock and released after it, so no system call runs while
  // other threads wait. A second Close finds a null handle and does nothing, which lets the
  // destructor call it unconditionally.
  std::shared_ptr<const Cache> old;
  HCERTSTORE h = nullptr;
  {
    std::lock_guard lock(mu_);
    old = std::exchange(certs_, std::make_shared<const Cache>());
    listed_ = std::make_shared<const Listing>();
    h = std::exchange(store_, nullptr);
  }
  // The cached objects go with the map; their handles are released when the last holder (a lookup still
  // copying one, a signing copy) lets go, never under its feet.
  old.reset();
  // With flag 0 the system keeps contexts that are still referenced valid after the close.
  if (h) (void)WINCALL(CertCloseStore, h, DWORD{0});
}

common::Result<std::vector<std::shared_ptr<MSCert>>> Store::EnumCerts(bool onlyExistKeyCert) {
  // The handle is taken under the lock and the slow enumeration runs without it, so lookups can go
  // on reading the former cache meanwhile.
  HCERTSTORE h;
  {
    std::lock_guard lock(mu_);
    h = store_;
  }
  if (!h) return std::unexpected(Plain(TR("证书库未打开")));
  auto fresh = std::make_shared<Cache>();
  auto order = std::make_shared<Listing>();
  std::vector<std::shared_ptr<MSCert>> list;
  // Each enumeration call frees the context passed as `prev`, so a context that is to be kept must
  // be duplicated first.
  PCCERT_CONTEXT prev = nullptr;
  while (true) {
    auto next = WINCALL(CertEnumCertificatesInStore, h, prev);
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    prev = *next;
    auto dup = WINCALL(CertDuplicateCertificateContext, prev);
    // Leaving the loop early means no further call will free `prev`, so it is freed by hand. What
    // was gathered up to here is still published below.
    if (!dup || !*dup) {
      (void)WINCALL(CertFreeCertificateContext, prev);
      break;
    }
    spdlog::debug("mscrypt: EnumCerts {}", fmt::ptr(*dup));
    auto cert = MSCert::CreateMSCert(*dup);
    if (!cert) {
      (void)WINCALL(CertFreeCertificateContext, *dup);
      (void)WINCALL(CertFreeCertificateContext, prev);
      break;
    }
    spdlog::debug("mscrypt: EnumCerts Hash {}", cert->Hash);
    // A key that cannot be opened does not drop the certificate: it stays in the cache, shown as
    // having no key.
    if (auto s = cert->CreatePrivateKey(); !s) {
      spdlog::debug("mscrypt: CreatePrivateKey failed {}", s.error().Message());
      cert->HasKey = false;
      cert->KeyExportable = false;
    }
    spdlog::debug("mscrypt: EnumCerts HasKey {} Exportable {}", cert->HasKey, cert->KeyExportable);
    spdlog::debug("mscrypt: ============");
    (*fresh)[cert->Hash] = cert;
    // The map is keyed by hash, so the listing is kept beside it to preserve the order of the
    // store.
    order->push_back(cert);
    // With `false` the returned list stays empty although the caches are filled; such callers read
    // them through the lookups.
    if (onlyExistKeyCert && cert->HasKey) list.push_back(cert->Copy());
  }
  // Both caches are replaced under one lock, so they come from the same enumeration. The error
  // return inside the loop leaves the former pair in place.
  std::lock_guard lock(mu_);
  certs_ = std::move(fresh);  // the replaced objects stay with whoever still holds them
  listed_ = std::move(order);
  return list;
}

std::vector<std::shared_ptr<MSCert>> Store::KeyCerts() const {
  // Answers from the last enumeration without asking the system, so it gives an empty list before
  // the first one and after Close.
  std::shared_ptr<const Listing> listed;
  {
    std::lock_guard lock(mu_);
    listed = listed_;
  }
  std::vector<std::shared_ptr<MSCert>> out;
  for (const auto& c : *listed)
    if (c->HasKey) out.push_back(c->Copy());
  return out;
}

common::Result<std::vector<std::shared_ptr<MSCert>>> Store::GetCerts(bool onlyExistKeyCert) {
  {
    std::lock_guard lock(mu_);
    if (!store_) return std::unexpected(Plain(TR("证书库为空！")));
  }
  // The two modes differ in cost and freshness: `true` enumerates the store again and replaces the
  // cache, `false` copies what is cached. The block above ends before this call because EnumCerts
  // takes the mutex itself.
  if (onlyExistKeyCert) return EnumCerts(true);
  std::vector<std::shared_ptr<MSCert>> out;
  for (const auto& [hash, c] : *Snapshot()) out.push_back(c->Copy());
  return out;
}

common::Result<std::shared_ptr<MSCert>> Store::GetCertByHash(const std::string& certHash) {
  {
    std::lock_guard lock(mu_);
    if (!store_) return std::unexpected(Plain(TR("证书库为空！")));
  }
  // Looks in the cache, not in the store: a certificate added since the last enumeration is
  // reported as missing. The keys are upper-case hex.
  auto cache = Snapshot();
  auto it = cache->find(certHash);
  if (it == cache->end()) {
    spdlog::error("no found: {}", certHash);
    return std::unexpected(Plain(TR("未加载到该证书，证书可能被移除，可尝试刷新！")));
  }
  return it->second->Copy();
}

common::Result<std::shared_ptr<MSCert>> Store::GetCertByHash2(const std::string& certHash) {
  if (certHash.empty()) return std::unexpected(myerr::New(TR("操作员证书为空")));
  // Checked before the loop, which reads the digits in pairs at i and i + 1.
  if (certHash.size() % 2) return common::Fail("encoding/hex: odd length hex string");
  std::string bytes;
  for (size_t i = 0; i < certHash.size(); i += 2) {
    auto val = [](char c) -> int {
      if (c >= '0' && c <= '9') return c - '0';
      if (c >= 'a' && c <= 'f') return c - 'a' + 10;
      if (c >= 'A' && c <= 'F') return c - 'A' + 10;
      return -1;
    };
    int a = val(certHash[i]), b = val(certHash[i + 1]);
    if (a < 0 || b < 0)
      return common::Failf("encoding/hex: invalid byte: {:?}", a < 0 ? certHash[i] : certHash[i + 1]);
    // Two digits make one byte: "3F" gives 3 * 16 + 15 = 63. Both letter cases are accepted.
    bytes.push_back(static_cast<char>(a * 16 + b));
  }
  CRYPT_HASH_BLOB blob{static_cast<DWORD>(bytes.size()), reinterpret_cast<BYTE*>(bytes.data())};
  auto r = WINCALL(CertFindCertificateInStore, store(), kEncoding, DWORD{0}, CERT_FIND_SHA1_HASH,
                   static_cast<const void*>(&blob), static_cast<PCCERT_CONTEXT>(nullptr));
  if (!r) return std::unexpected(r.error());
  if (*r) {
    // Comes straight from the store without a key probe, so CreatePrivateKey has to run on it
    // before Sign can work.
    if (auto c = MSCert::CreateMSCert(*r)) return c;
  }
  DWORD code = GetLastError();
  if (code == CRYPT_E_NOT_FOUND)
    spdlog::error("mscrypt: get cert by hash2[{}] failed, {}", certHash, myerr::SysErrorEnglish(code));
  return std::unexpected(OpenFailed(code));
}

std::shared_ptr<MSCert> Store::GetCertBySubjectName(const CERT_NAME_BLOB& subject) {
  // The search starts from the beginning on each call, so the first certificate with this subject
  // is the one returned. Null covers both no match and a failed search, and GetChain then tries
  // its next store.
  auto r = WINCALL(CertFindCertificateInStore, store(), kEncoding, DWORD{0}, CERT_FIND_SUBJECT_NAME,
                   static_cast<const void*>(&subject), static_cast<PCCERT_CONTEXT>(nullptr));
  if (r && *r) return MSCert::CreateMSCert(*r);
  spdlog::debug("mscrypt: find cert by subject failed{}",
                r ? myerr::SysErrorEnglish(GetLastError()) : r.error().Message());
  return nullptr;
}

common::Status Store::DeleteCert(const std::string& certHash) {
  // Goes through the cache, so only certificates seen by the last enumeration can be deleted here.
  auto cert = GetCertByHash(certHash);
  if (!cert) return std::unexpected(cert.error());
  // The deletion consumes a reference of its own, so the shared handles stay valid for other holders.
  auto dup = WINCALL(CertDuplicateCertificateContext, (*cert)->ctx());
  if (!dup) return std::unexpected(dup.error());
  auto r = WINCALL(CertDeleteCertificateFromStore, *dup);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(myerr::WrapSys(GetLastError(), TR("证书删除失败")));
  {
    std::lock_guard lock(mu_);
    // The map is copied, changed and swapped in rather than edited, because readers may be walking
    // the current one without the lock.
    auto next = std::make_shared<Cache>(*certs_);
    next->erase(certHash);
    certs_ = std::move(next);
  }
  (*cert)->Free();
  return {};
}

common::Status Store::AddCertContext(PCCERT_CONTEXT pCert) {
  // CERT_STORE_ADD_NEW refuses a certificate that is already in the store, so adding a duplicate
  // is an error here. The store keeps its own copy and the caller still owns `pCert`.
  auto r = WINCALL(CertAddCertificateContextToStore, store(), pCert, CERT_STORE_ADD_NEW,
                   static_cast<PCCERT_CONTEXT*>(nullptr));
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(myerr::WrapSys(GetLastError(), TR("添加证书上下文失败")));
  return {};
}

// -----------------------------------------------------------------------------------------------------------
// Module-level operations

common::Result<std::shared_ptr<Store>> Open(std::string_view storeName) {
  std::u16string name = Wide(storeName);
  // Opens the current user's store of that name, not the machine's. The returned Store owns the
  // handle and closes it in its destructor.
  auto r = WINCALL(CertOpenStore, CERT_STORE_PROV_SYSTEM_W, DWORD{0}, ULONG_PTR{0}, CERT_SYSTEM_STORE_CURRENT_USER,
                   static_cast<const void*>(name.c_str()));
  if (!r) return std::unexpected(myerr::New(Sprintf(TR("打开证书库失败: %s"), {r.error().Message()})));
  if (!*r) return std::unexpected(OpenFailed(GetLastError()));
  return std::make_shared<Store>(*r);
}

common::Result<std::shared_ptr<Store>> OpenMenStore() {
  // A memory store starts empty and is gone once closed; GetChainStore uses one to collect a chain
  // without touching the user's stores.
  auto r = WINCALL(CertOpenStore, CERT_STORE_PROV_MEMORY, DWORD{0}, ULONG_PTR{0}, CERT_SYSTEM_STORE_CURRENT_USER,
                   static_cast<const void*>(nullptr));
  if (!r) return std::unexpected(myerr::Wrap(r.error(), TR("打开证书库失败")));
  if (!*r) {
    DWORD code = GetLastError();
    spdlog::error("mscrypt: open men store failed {}", myerr::SysErrorEnglish(code));
    return std::unexpected(myerr::WrapSys(code, TR("打开证书库失败")));
  }
  return std::make_shared<Store>(*r);
}

common::Result<std::shared_ptr<Store>> OpenMSCVStore() {
  // The built-in bag is empty; a bag placed at <root>/mscv.p7b adds its certificates.
  std::string bag;
  if (auto f = common::ReadFile(Root() / "mscv.p7b", 16 << 20)) bag = std::move(*f);
  // An empty byte string is not a PKCS#7 message and could not be opened below. So an empty memory
  // store is saved as PKCS#7, once for the size and once for the bytes, which yields a valid
  // message without certificates.
  if (bag.empty()) {
    HCERTSTORE mem = CertOpenStore(CERT_STORE_PROV_MEMORY, 0, 0, 0, nullptr);
    CRYPT_DATA_BLOB size{0, nullptr};
    CertSaveStore(mem, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &size, 0);
    bag.resize(size.cbData);
    size.pbData = reinterpret_cast<BYTE*>(bag.data());
    CertSaveStore(mem, kEncoding, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &size, 0);
    CertCloseStore(mem, 0);
  }
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(bag.size()), reinterpret_cast<BYTE*>(bag.data())};
  auto r = WINCALL(CertOpenStore, CERT_STORE_PROV_PKCS7, kEncoding, ULONG_PTR{0}, DWORD{0},
                   static_cast<const void*>(&blob));
  if (!r) return common::Fail(r.error(), "mscrypt: init mscv store failed");
  if (!*r) return common::Failf("mscrypt: init mscv store failed: {}", myerr::SysErrorEnglish(GetLastError()));
  return std::make_shared<Store>(*r);
}

namespace {
// Never destroyed: the last cached MY store lives until the process ends (its handles must not be released
// after the binding table is gone).
std::mutex& g_my_mutex = *new std::mutex;
// Read and replaced only with g_my_mutex held.
std::shared_ptr<Store>& g_my_store = *new std::shared_ptr<Store>;
}  // namespace

common::Result<std::shared_ptr<Store>> GetMyStore(bool refresh) {
  // Held through the enumeration, so callers arriving meanwhile wait and then share the finished
  // store instead of opening their own.
  std::lock_guard lock(g_my_mutex);
  if (g_my_store && !refresh) return g_my_store;
  // A refresh replaces the cached store; the former one closes when its last holder lets go, so a task that
  // took it just before (a signature being made) still finds its certificates.
  g_my_store.reset();
  // The cached pointer is already empty here, so if opening or enumerating fails, the next call
  // tries again even without `refresh`.
  auto s = Open("MY");
  if (!s) return s;
  // The store is filled before it is published, so callers do not get one with empty caches.
  if (auto l = (*s)->EnumCerts(true); !l) {
    (*s)->Close();
    return std::unexpected(l.error());
  }
  g_my_store = *s;
  return g_my_store;
}

common::Status ImportCert(std::string_view pfxData, std::string_view pwd, bool exportable) {
  if (pfxData.empty()) return std::unexpected(myerr::New(TR("证书导入失败")));
  std::u16string password = Wide(pwd);
  CRYPT_DATA_BLOB blob{static_cast<DWORD>(pfxData.size()),
                       reinterpret_cast<BYTE*>(const_cast<char*>(pfxData.data()))};
  // The PFX is first unpacked into a temporary store, so a wrong password or damaged data fails
  // here, before the user's store is opened.
  auto temp = WINCALL(PFXImportCertStore, &blob, password.c_str(), DWORD{0});
  if (!temp) return std::unexpected(myerr::Wrap(temp.error(), TR("证书导入失败")));
  if (!*temp) return std::unexpected(myerr::WrapSys(GetLastError(), TR("证书导入失败")));
  struct CloseTemp {
    HCERTSTORE h;
    ~CloseTemp() { (void)WINCALL(CertCloseStore, h, DWORD{0}); }
  } close_temp{*temp};

  CRYPTUI_WIZ_IMPORT_SRC_INFO src{};
  src.dwSize = 20;
  src.dwSubjectChoice = CRYPTUI_WIZ_IMPORT_SUBJECT_CERT_STORE;
  src.hCertStore = *temp;
  // The flags are alternatives: a key imported as not exportable is put under the system's user
  // protection instead.
  src.dwFlags = exportable ? CRYPT_EXPORTABLE : CRYPT_USER_PROTECTED;
  src.pwszPassword = password.c_str();
  std::u16string my = u"MY";
  auto dest = WINCALL(CertOpenStore, CERT_STORE_PROV_SYSTEM_W, DWORD{0}, ULONG_PTR{0}, CERT_SYSTEM_STORE_CURRENT_USER,
                      static_cast<const void*>(my.c_str()));
  if (!dest) return std::unexpected(myerr::New(Sprintf(TR("打开证书库失败: %s"), {dest.error().Message()})));
  if (!*dest) return std::unexpected(OpenFailed(GetLastError()));
  auto r = WINCALL(CryptUIWizImport, CRYPTUI_WIZ_NO_UI, static_cast<HWND>(nullptr), static_cast<LPCWSTR>(nullptr),
                   static_cast<const CRYPTUI_WIZ_IMPORT_SRC_INFO*>(&src), *dest);
  // Saved before the store is closed, because the close may change the last error. It is used only
  // if the import itself returned FALSE.
  DWORD code = GetLastError();
  (void)WINCALL(CertCloseStore, *dest, DWORD{0});
  if (!r) return std::unexpected(myerr::Wrap(r.error(), TR("证书导入失败")));
  if (!*r) return std::unexpected(myerr::WrapSys(code, TR("证书导入失败")));
  return {};
}

common::Result<std::shared_ptr<MSCert>> FindCertByIssuer(std::string_view commonName) {
  // Finds the matching certificate with the latest start of validity in two passes: the first
  // remembers its position, the second walks to it again. With start years 2020, 2023 and 2021 the
  // position is 2, and the second pass stops after two finds.
  auto s = Open("MY");
  if (!s) return std::unexpected(s.error());
  std::u16string word = Wide(commonName);
  auto filetime = [](const FILETIME& f) {
    // The cast comes before the shift because a 32-bit value cannot be shifted by 32. The joined
    // number orders times correctly, which comparing the halves separately would not.
    return (static_cast<uint64_t>(f.dwHighDateTime) << 32) | f.dwLowDateTime;
  };
  uint64_t best = 0;
  int best_index = 0, index = 0;
  PCCERT_CONTEXT c = nullptr;
  while (true) {
    // Passing `c` continues after it and also frees it, so the best context cannot simply be kept;
    // that is why a position is stored.
    auto r = WINCALL(CertFindCertificateInStore, (*s)->store(), kEncoding, DWORD{0}, CERT_FIND_ISSUER_STR_W,
                     static_cast<const void*>(word.c_str()), c);
    if (!r || !*r) break;
    c = *r;
    ++index;
    uint64_t nb = filetime(c->pCertInfo->NotBefore);
    // Strictly greater, so among equal start times the first one found stays chosen.
    if (nb > best) {
      best = nb;
      best_index = index;
    }
  }
  if (best_index == 0) {
    (*s)->Close();
    // No match is a success with a null pointer, so callers must test the pointer as well as the
    // result.
    return std::shared_ptr<MSCert>();
  }
  // Null starts the second pass at the beginning of the store.
  c = nullptr;
  for (int i = 0; i < best_index; ++i) {
    auto r = WINCALL(CertFindCertificateInStore, (*s)->store(), kEncoding, DWORD{0}, CERT_FIND_ISSUER_STR_W,
                     static_cast<const void*>(word.c_str()), c);
    c = r ? *r : nullptr;
    if (!c) break;
  }
  (*s)->Close();
  if (!c) return std::shared_ptr<MSCert>();  // removed between the passes
  // The context holds its own reference, so it stays valid after the store was closed above; the
  // new object takes it over.
  return MSCert::CreateMSCert(c);
}

common::Result<std::string> FindCertBySubject(std::string_view subject, std::string_view position) {
  std::u16string pos = Wide(position);
  auto h = WINCALL(CertOpenStore, CERT_STORE_PROV_SYSTEM_W, DWORD{0}, ULONG_PTR{0}, CERT_SYSTEM_STORE_CURRENT_USER,
                   static_cast<const void*>(pos.c_str()));
  std::string open_msg = Sprintf(TR("打开证书池[%s]发生错误"), {std::string(position)});
  if (!h) return std::unexpected(myerr::Wrap(h.error(), open_msg));
  if (!*h) return std::unexpected(myerr::WrapSys(GetLastError(), open_msg));
  struct CloseStore {
    HCERTSTORE h;
    ~CloseStore() { (void)WINCALL(CertCloseStore, h, DWORD{0}); }
  } closer{*h};
  std::u16string word = Wide(subject);
  std::string find_msg = Sprintf(TR("查找证书池[%s]发生错误"), {std::string(subject)});
  // The text search matches parts of names; only a certificate whose common name is the whole text (in any
  // letter case, as the search) counts, so "Foo CA" never picks "Foo CA 2".
  PCCERT_CONTEXT prev = nullptr;
  common::Result<PCCERT_CONTEXT> found = static_cast<PCCERT_CONTEXT>(nullptr);
  for (;;) {
    found = WINCALL(CertFindCertificateInStore, *h, X509_ASN_ENCODING, DWORD{0}, CERT_FIND_SUBJECT_STR_W,
                    static_cast<const void*>(word.c_str()), prev);
    if (!found) return std::unexpected(myerr::Wrap(found.error(), find_msg));
    // Reached when no candidates are left: the search then returns null, so this loop ends either
    // with an exact match or with an error.
    if (!*found) return std::unexpected(myerr::WrapSys(GetLastError(), find_msg));
    char16_t name[512] = {};
    CertGetNameStringW(*found, CERT_NAME_ATTR_TYPE, 0, "2.5.4.3", name, 512);
    if (common::AsciiLower(Narrow(name)) == common::AsciiLower(subject)) break;
    prev = *found;  // the next search continues after it and releases it
  }
  auto dup = WINCALL(CertDuplicateCertificateContext, *found);
  (void)WINCALL(CertFreeCertificateContext, *found);
  if (!dup || !*dup) return std::unexpected(Plain(TR("拷贝证书上下文发生错误")));
  // The encoding is copied out before the duplicate is freed; the caller gets plain bytes and has
  // nothing to release.
  std::string der(reinterpret_cast<const char*>((*dup)->pbCertEncoded), (*dup)->cbCertEncoded);
  (void)WINCALL(CertFreeCertificateContext, *dup);
  return der;
}

}  // namespace dastrin::mscrypt

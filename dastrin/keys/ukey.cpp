/*
 * Drives PKCS#11 hardware tokens through one loadable module: it lists and watches them,
 * initialises them, generates RSA key pairs, imports certificates and signs digests. Manager calls
 * get a Use from Acquire, which loads the module on demand and keeps it from being finalized while
 * held. GenKeyPair hands its open session to a Signer, which outlives the call and checks a
 * generation number before using that session. A listener thread turns slot events into updates of
 * the token table and wakes waiting callers. Locks are taken in the order life_mu_, guard_->mu,
 * mu_; mu_ is never held while waiting for guard_->mu.
 */
#include "dastrin/keys/ukey.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/sha.h>

#include <ctime>
#include <filesystem>

#include <spdlog/spdlog.h>

#include "common/gotext.h"
#include "common/hex.h"
#include "common/ossl.h"
#include "dastrin/foundation/message.h"

namespace dastrin::p11 {

using common::Result;
using common::Status;
using message::Message;
using pkcs11::NewAttribute;

// Shared with every Signer: module calls hold `mu` shared, Finalize holds it exclusively; `gen` tells a
// Signer whether its session still belongs to the loaded module.
struct ModuleGuard {
  // Held through a shared_ptr by the Manager and its Signers, so a Signer can still lock it after
  // the Manager is gone.
  std::shared_mutex mu;
  // Mirrors Manager's load_gen_. It is written under mu_ but read by Signers that hold only `mu`,
  // hence the atomic.
  std::atomic<uint64_t> gen{0};
};

// Permission to call the module. While `lk` is held, neither C_Initialize nor C_Finalize can run,
// so a Use has to live until the last module call made with `ctx`. `gen` is read together with
// `ctx` and tells later code which load the results belong to.
struct Manager::Use {
  std::shared_lock<std::shared_mutex> lk;
  std::shared_ptr<pkcs11::Ctx> ctx;
  uint64_t gen = 0;
};

namespace {

constexpr CK_FLAGS kSessionFlags = CKF_RW_SESSION | CKF_SERIAL_SESSION;  // 6
// These three values have the top bit set, which puts them in PKCS#11's vendor-defined range: they
// have a meaning only for modules that share the vendor's definitions.
constexpr CK_HW_FEATURE_TYPE kFipsFeatureType = 0x80005002;
constexpr CK_ATTRIBUTE_TYPE kFipsState = 0x8000111E;
constexpr CK_ATTRIBUTE_TYPE kFipsSupport = 0x8000111F;
constexpr CK_ULONG kRetryCounter = 15;

const uint8_t kSha1Prefix[] = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E, 0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
const uint8_t kSha224Prefix[] = {0x30, 0x2D, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x04, 0x05, 0x00, 0x04, 0x1C};
const uint8_t kSha256Prefix[] = {0x30, 0x31, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x01, 0x05, 0x00, 0x04, 0x20};
const uint8_t kSha384Prefix[] = {0x30, 0x41, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x02, 0x05, 0x00, 0x04, 0x30};
const uint8_t kSha512Prefix[] = {0x30, 0x51, 0x30, 0x0D, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01,
                                 0x65, 0x03, 0x04, 0x02, 0x03, 0x05, 0x00, 0x04, 0x40};

// Has to cover the same hashes as DigestInfoPrefix. Sign asks for the prefix first, so the 0 for
// an unknown hash is never compared with an empty digest there.
size_t DigestLen(int nid) {
  switch (nid) {
    case NID_sha1: return 20;
    case NID_sha224: return 28;
    case NID_sha256: return 32;
    case NID_sha384: return 48;
    case NID_sha512: return 64;
    default: return 0;
  }
}

Bytes Sha256(std::span<const uint8_t> b) {
  Bytes d(SHA256_DIGEST_LENGTH);
  SHA256(b.data(), b.size(), d.data());
  return d;
}

Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

std::string TokenInfoText(const pkcs11::TokenInfo& t) {
  return fmt::format("{{Label:{} ManufacturerID:{} Model:{} SerialNumber:{} Flags:{} HardwareVersion:{}.{} "
                     "FirmwareVersion:{}.{}}}",
                     t.Label, t.ManufacturerID, t.Model, t.SerialNumber, t.Flags, t.HardwareVersion.Major,
                     t.HardwareVersion.Minor, t.FirmwareVersion.Major, t.FirmwareVersion.Minor);
}

// A CK_DATE of an X.509 time, in UTC.
Result<pkcs11::Date> DateOf(const ASN1_TIME* t) {
  // struct tm counts years from 1900 and months from 0: 9 March 2031 arrives as tm_year 131,
  // tm_mon 2, tm_mday 9 and leaves as 2031, 3, 9.
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return common::Fail("certificate validity cannot be read");
  return pkcs11::Date{tm.tm_year + 1900, static_cast<unsigned>(tm.tm_mon + 1), static_cast<unsigned>(tm.tm_mday)};
}

// The subject's common name in UTF-8, whole (it only goes to the log).
std::string CommonName(X509* cert) {
  const X509_NAME* name = X509_get_subject_name(cert);
  // Searching from -1 starts at the first entry, so with several common names the first one is
  // taken; with none the result is empty.
  const int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (at < 0) return {};
  return common::ossl::Asn1ToUtf8(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
}

template <typename F>
Bytes I2d(F f, const auto* obj) {
  // A null pointer makes the OpenSSL i2d function allocate the buffer itself, which is why it is
  // freed here after the copy. Failure gives empty Bytes, and ImportCert treats that as an
  // encoding error.
  unsigned char* p = nullptr;
  int n = f(obj, &p);
  if (n <= 0) return {};
  Bytes b(p, p + n);
  OPENSSL_free(p);
  return b;
}

// Closes one session at the end of the scope. Only that one: closing all of the slot's sessions would end a
// Signer's session in use elsewhere.
struct SessionCloser {
  pkcs11::Ctx& c;
  pkcs11::SessionHandle s;
  // Callers declare this after their Use, or run under a caller's module lock. Locals are
  // destroyed in reverse order, so the session closes while the module is still held.
  ~SessionCloser() { (void)c.CloseSession(s); }
};

}  // namespace

std::optional<std::span<const uint8_t>> DigestInfoPrefix(int hash_nid) {
  switch (hash_nid) {
    case NID_sha1: return std::span<const uint8_t>(kSha1Prefix);
    case NID_sha224: return std::span<const uint8_t>(kSha224Prefix);
    case NID_sha256: return std::span<const uint8_t>(kSha256Prefix);
    case NID_sha384: return std::span<const uint8_t>(kSha384Prefix);
    case NID_sha512: return std::span<const uint8_t>(kSha512Prefix);
    default: return std::nullopt;
  }
}

// Builds an OpenSSL public key from the big-endian modulus and exponent, then encodes it as a
// SubjectPublicKeyInfo. The result is empty if a step fails.
std::string RsaPublicKey::SpkiDer() const {
  BIGNUM* n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
  BIGNUM* e = BN_bin2bn(exponent.data(), static_cast<int>(exponent.size()), nullptr);
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM* params = nullptr;
  EVP_PKEY_CTX* pctx = nullptr;
  EVP_PKEY* pkey = nullptr;
  std::string out;
  // The chain stops at the first failure and leaves the later pointers null. The free functions
  // below accept null, so one cleanup path serves success and failure alike.
  if (n && e && bld && OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_N, n) &&
      OSSL_PARAM_BLD_push_BN(bld, OSSL_PKEY_PARAM_RSA_E, e) && (params = OSSL_PARAM_BLD_to_param(bld)) &&
      (pctx = EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr)) && EVP_PKEY_fromdata_init(pctx) == 1 &&
      EVP_PKEY_fromdata(pctx, &pkey, EVP_PKEY_PUBLIC_KEY, params) == 1) {
    unsigned char* p = nullptr;
    int len = i2d_PUBKEY(pkey, &p);
    if (len > 0) out.assign(reinterpret_cast<char*>(p), len);
    OPENSSL_free(p);
  }
  EVP_PKEY_free(pkey);
  EVP_PKEY_CTX_free(pctx);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  BN_free(n);
  BN_free(e);
  return out;
}

// SHA-256 over the encoded public key, 32 bytes. ImportCert hashes the public key field of a
// certificate the same way, so the two IDs agree when the encodings do. Empty means the key could
// not be encoded.
Bytes RsaPublicKey::Id() const {
  std::string spki = SpkiDer();
  if (spki.empty()) return {};
  return Sha256(ToBytes(spki));
}

// ---- Signer ----

Signer::~Signer() { Finalize(); }

// Can be called repeatedly: only the first call finds open_ set. The session is closed only if the
// module is still the load that opened it; after a reload the same handle value could belong to
// somebody else's session.
void Signer::Finalize() {
  std::lock_guard lk(mu_);
  if (!open_) return;
  open_ = false;
  std::shared_lock g(guard_->mu);
  if (guard_->gen.load() == gen_) (void)ctx_->CloseSession(session_);
}

Result<Bytes> Signer::Sign(std::span<const uint8_t> digest, int hash_nid) {
  // A digest signed without its DigestInfo would verify as nothing; only known hashes are signed.
  auto prefix = DigestInfoPrefix(hash_nid);
  if (!prefix) return common::Failf("signer sign failed: unsupported hash (NID {})", hash_nid);
  // The prefix states the digest's length, so a digest of another size would give a malformed
  // DigestInfo. SHA-256, for instance, takes exactly 32 bytes.
  if (digest.size() != DigestLen(hash_nid))
    return common::Failf("signer sign failed: a digest of {} bytes does not fit the hash", digest.size());
  // A session carries one signing operation at a time, so mu_ keeps SignInit and Sign of one call
  // together when threads share the Signer. It also keeps Finalize from closing the session
  // between them.
  std::lock_guard lk(mu_);
  std::shared_lock g(guard_->mu);
  // Finalize and Init each raise the generation: a Signer made at 5 sees 6 after an unload and 7
  // after a reload, and is refused in both cases. Its session and key handles do not carry over.
  if (!open_ || guard_->gen.load() != gen_) return std::unexpected(pkcs11::RvError(CKR_SESSION_HANDLE_INVALID));
  // CKM_RSA_PKCS adds the padding but neither hashes nor adds a DigestInfo, so the input has to be
  // prefix plus digest. For SHA-256 that is 19 + 32 = 51 bytes.
  const pkcs11::Mechanism m[] = {pkcs11::NewMechanism(CKM_RSA_PKCS)};
  if (auto st = ctx_->SignInit(session_, m, pvk_); !st) return std::unexpected(st.error());
  Bytes input(prefix->begin(), prefix->end());
  input.insert(input.end(), digest.begin(), digest.end());
  return ctx_->Sign(session_, input);
}

// ---- Manager ----

Manager::Manager(Options opts) : opts_(std::move(opts)), guard_(std::make_shared<ModuleGuard>()) {
  // Made absolute at once, so a later change of the working directory does not move the default
  // module folder.
  SetResPath("./bin");
}

Manager::~Manager() {
  {
    // stop_ is part of the conditions the waiters test under mu_. Setting it under the same lock
    // means no waiter can test it, miss the change and then sleep through the notify.
    std::lock_guard lk(mu_);
    stop_ = true;
  }
  // Listen polls this one without mu_ while it waits for a slot event.
  stopping_ = true;
  start_cv_.notify_all();
  ukey_cv_.notify_all();
  // Has to come before the join: the listener may be blocked in a slot-event wait, and C_Finalize
  // is what normally ends it.
  Finalize();
  if (listener_.joinable()) listener_.join();
}

void Manager::SetResPath(const std::string& folder) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(folder, ec);
  std::lock_guard lk(mu_);
  // If the absolute path cannot be formed, the folder is kept as given.
  res_path_ = ec ? folder : abs.lexically_normal().string();
}

std::string Manager::ModulePath() const {
  std::lock_guard lk(mu_);
  // An absolute opts_.module replaces the folder, as path's / operator does.
  return (std::filesystem::path(res_path_) / opts_.module).string();
}

// Starts the listener at most once; further calls only change the folder, which takes effect at
// the next load. The listener does not load the module itself but sleeps until some other call has
// run Init.
void Manager::WaitHotPlug(const std::string& folder) {
  SetResPath(folder);
  std::lock_guard lk(mu_);
  if (!listener_.joinable() && !stop_) listener_ = std::thread([this] { Listen(); });
}

bool Manager::Loaded() const {
  std::lock_guard lk(mu_);
  return ctx_ != nullptr;
}

UKeyMap Manager::Tokens() const {
  std::lock_guard lk(mu_);
  return map_;
}

// Callers hold mu_. Waiters compare change_gen_ with the value they saw on entry, so a wake-up
// without a change does not end their wait.
void Manager::Changed() {
  ++change_gen_;
  ukey_cv_.notify_all();
}

Status Manager::Init() {
  // Keeps loading and unloading apart. A load requested while Finalize is still under way waits
  // here, so the new C_Initialize cannot run before the old C_Finalize is done.
  std::lock_guard life(life_mu_);
  if (Loaded()) return {};
  const std::string path = ModulePath();
  auto ctx = pkcs11::Ctx::New(path);
  if (!ctx) {
    spdlog::debug("module: {}", path);
    return std::unexpected(common::Error(common::GoSprintf(Message("构建PKCS11上下文失败，%s").Tr(), {path})));
  }
  // Taken before C_Initialize and held until the context is published, so no module call under the
  // shared lock overlaps the start-up.
  std::unique_lock excl(guard_->mu);
  if (auto st = ctx->Initialize(); !st) {
    // Not stored: the next Init tries again instead of reporting a module that never started as loaded.
    spdlog::error("pkcs11 initialize: {}", st.error());
    return st;
  }
  {
    std::lock_guard lk(mu_);
    ctx_ = std::move(ctx);
    ++load_gen_;
    guard_->gen = load_gen_;
  }
  // Wakes a listener that is sleeping because no module was loaded.
  start_cv_.notify_all();
  return {};
}

void Manager::Finalize() {
  std::lock_guard life(life_mu_);
  std::shared_ptr<pkcs11::Ctx> ctx;
  {
    std::lock_guard lk(mu_);
    // Taking the context out first makes Acquire see an unloaded module from here on, while calls
    // already holding a Use run to their end. The raised generation also makes Store drop results
    // read before this point.
    ctx = std::move(ctx_);
    ctx_.reset();
    map_.clear();
    ++load_gen_;
    guard_->gen = load_gen_;
    // Lets callers waiting in CheckUKeyExist return with the emptied table.
    Changed();
  }
  start_cv_.notify_all();
  if (!ctx) return;
  // No other module call runs during C_Finalize; a slot-event wait it ends is the standard's exception.
  std::unique_lock excl(guard_->mu);
  if (auto st = ctx->Finalize(); !st) spdlog::error("pkcs11 finalize {}", st.error());
}

// Returns the loaded context with the shared lock held, loading the module if needed. Another
// thread may finalize it between a successful Init and the next look, hence the loop, which gives
// up after three rounds.
Result<Manager::Use> Manager::Acquire() {
  for (int attempt = 0; attempt < 3; ++attempt) {
    std::shared_lock lk(guard_->mu);
    {
      std::lock_guard g(mu_);
      if (ctx_) return Use{std::move(lk), ctx_, load_gen_};
    }
    // Init takes the same lock exclusively, so keeping the shared hold would make this thread wait
    // for itself.
    lk.unlock();
    if (auto st = Init(); !st) return std::unexpected(st.error());
  }
  return std::unexpected(pkcs11::RvError(CKR_CRYPTOKI_NOT_INITIALIZED));
}

// A slot that cannot be read counts as empty, so Listen then drops its table entry.
bool Manager::IsPresent(pkcs11::Ctx& ctx, CK_SLOT_ID slot) {
  auto si = ctx.GetSlotInfo(slot);
  if (!si) return false;
  spdlog::debug("slotInfo: {{SlotDescription:{} ManufacturerID:{} Flags:{}}}", si->SlotDescription,
                si->ManufacturerID, si->Flags);
  return (si->Flags & CKF_TOKEN_PRESENT) != 0;
}

// Looks for the vendor's hardware-feature object on the token and reads its two flags. It succeeds
// only if the support flag is 1; a missing object or another value is an error, not a negative
// answer. The caller has to hold the module lock.
Result<FIPSInfo> Manager::IsSupportFips(pkcs11::Ctx& ctx, CK_SLOT_ID slot) {
  auto sh = ctx.OpenSession(slot, kSessionFlags);
  if (!sh) return std::unexpected(sh.error());
  SessionCloser close{ctx, *sh};

  const pkcs11::Attribute temp[] = {NewAttribute(CKA_CLASS, CKO_HW_FEATURE),
                                    NewAttribute(CKA_HW_FEATURE_TYPE, kFipsFeatureType)};
  if (auto st = ctx.FindObjectsInit(*sh, temp); !st) return std::unexpected(st.error());
  auto found = ctx.FindObjects(*sh, 3);
  // Ends the search before either result is checked. A session allows one active search, and it
  // would otherwise stay open on the error path.
  auto fin = ctx.FindObjectsFinal(*sh);
  if (!found) return std::unexpected(found.error());
  if (!fin) return std::unexpected(fin.error());
  if (found->handles.empty()) return common::Fail("No SUPPORT GET FIPS");

  const pkcs11::Attribute want[] = {NewAttribute(kFipsState), NewAttribute(kFipsSupport)};
  auto attrs = ctx.GetAttributeValue(*sh, found->handles[0], want);
  if (!attrs) return std::unexpected(attrs.error());
  const Bytes& state = (*attrs)[0].Value;
  const Bytes& support = (*attrs)[1].Value;
  // A missing or empty state value is reported as false; a missing support value falls through to
  // the error.
  if (!support.empty() && support[0] == 1) return FIPSInfo{true, !state.empty() && state[0] == 1, "-"};
  return std::unexpected(Message("设备未支持FIPS 140-2 L3标准").TrErr());
}

Result<UKeyInfo> Manager::ReadUKeyInfo(pkcs11::Ctx& ctx, CK_SLOT_ID slot) {
  auto ti = ctx.GetTokenInfo(slot);
  if (!ti) return std::unexpected(ti.error());
  spdlog::debug("info: {}", TokenInfoText(*ti));
  // A token that fails the FIPS query fails as a whole, so Store only logs it and adds no entry.
  auto fips = IsSupportFips(ctx, slot);
  if (!fips) return std::unexpected(fips.error());
  return UKeyInfo{std::move(*ti), std::make_shared<const FIPSInfo>(std::move(*fips))};
}

// Records one token's data, provided the load it was read from is still current. It does not wake
// waiters; Listen does so after each event it handles.
void Manager::Store(CK_SLOT_ID slot, uint64_t gen, Result<UKeyInfo> info) {
  if (!info) {
    spdlog::error("storeUKeyInfo: {} (slot {})", info.error(), slot);
    return;
  }
  std::lock_guard lk(mu_);
  // A module finalized meanwhile: the table was emptied and must stay so.
  if (gen != load_gen_) return;
  map_[slot] = std::make_shared<const UKeyInfo>(std::move(*info));
}

Result<UKeyInfo> Manager::GetUKeyInfo(CK_SLOT_ID slot) {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  return ReadUKeyInfo(*use->ctx, slot);
}

// With `first` set, reads every slot that holds a token and returns the table. Otherwise it waits
// for the next change, for at most opts_.change_wait, and returns the table whether or not
// something changed.
Result<UKeyMap> Manager::CheckUKeyExist(bool first) {
  if (!first) {
    std::unique_lock lk(mu_);
    // A change made before this point does not end the wait, though the returned table includes
    // it.
    const uint64_t seen = change_gen_;
    ukey_cv_.wait_for(lk, opts_.change_wait, [&] { return change_gen_ != seen || stop_; });
    return map_;
  }
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  auto slots = use->ctx->GetSlotList(true);
  if (!slots) return std::unexpected(slots.error());
  spdlog::debug("first: {}", fmt::join(*slots, " "));
  // A slot that cannot be read is logged and passed over; the others are still stored.
  for (CK_SLOT_ID slot : *slots) Store(slot, use->gen, ReadUKeyInfo(*use->ctx, slot));
  std::lock_guard lk(mu_);
  return map_;
}

// Body of the listener thread. It sleeps while no module is loaded, waits for a slot event, then
// updates the table. mu_ is held for the shared state and released around module calls.
void Manager::Listen() {
  std::unique_lock lk(mu_);
  start_cv_.wait(lk, [&] { return ctx_ != nullptr || stop_; });
  if (stop_) return;
  spdlog::debug("start wait");
  while (!stop_) {
    if (!ctx_) {
      spdlog::debug("reset wait");
      start_cv_.wait(lk, [&] { return ctx_ != nullptr || stop_; });
      if (stop_) return;
    }
    auto ctx = ctx_;
    const uint64_t gen = load_gen_;
    lk.unlock();

    // Runs without guard_->mu: Finalize needs that lock exclusively to reach the very C_Finalize
    // that ends this wait, so holding it here would block both.
    auto fut = ctx->WaitForSlotEvent(0);
    // The module ends the wait at C_Finalize; the slices only let a stop through a module that does not.
    while (fut.wait_for(std::chrono::milliseconds(200)) != std::future_status::ready) {
      if (stopping_) return;
    }
    pkcs11::SlotEvent ev = fut.get();

    lk.lock();
    if (stop_) return;
    if (!ctx_) continue;  // finalized meanwhile
    if (ev.rv != CKR_OK) {
      if (gen != load_gen_) continue;  // the wait ended with its context
      // No event: a module without blocking waits answers at once; pause instead of spinning.
      spdlog::debug("slot event wait failed: 0x{:X}", ev.rv);
      // The pause ends early on a stop or when the module is unloaded or reloaded, so a fresh
      // context does not have to sit it out.
      start_cv_.wait_for(lk, opts_.wait_failure_pause, [&] { return stop_ || gen != load_gen_; });
      continue;
    }
    // A wait begun before a reload may deliver an event of the reloaded module: it is handled, not lost.
    ctx = ctx_;
    const uint64_t now = load_gen_;
    // guard_->mu comes before mu_ in the lock order, so mu_ is given up first. The module may be
    // finalized in that gap, which is why the generation is checked again once the shared lock is
    // held.
    lk.unlock();
    {
      std::shared_lock g(guard_->mu);
      bool current;
      {
        std::lock_guard s(mu_);
        current = now == load_gen_;
      }
      // The event names only the slot, not what happened there, so the slot's present state
      // decides between insertion and removal.
      if (current && IsPresent(*ctx, ev.SlotID)) {
        spdlog::debug("token insert");
        Store(ev.SlotID, now, ReadUKeyInfo(*ctx, ev.SlotID));
      } else if (current) {
        spdlog::debug("token remove");
        std::lock_guard s(mu_);
        map_.erase(ev.SlotID);
      }
    }
    lk.lock();
    Changed();
  }
}

// Wipes the token, sets its label and then its user PIN. The exclusive steps are done in one
// InitTokenInit session, which is ended whether or not the PIN was accepted; the result is that of
// InitPIN.
Status Manager::InitUKey(CK_SLOT_ID slot, std::string_view label, std::string_view user_pin,
                         std::string_view admin_pin) {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  auto& ctx = *use->ctx;
  const std::string failed = Message("初始化设备失败").Tr();
  // Re-initialising wipes the token: a user PIN the token would refuse afterwards is refused before.
  auto info = ctx.GetTokenInfo(slot);
  if (!info) return common::Fail(info.error(), failed);
  // Lengths are in bytes. With limits of 6 and 8, a 4-byte PIN is refused here and the token keeps
  // its contents.
  if (user_pin.size() < info->MinPinLen || user_pin.size() > info->MaxPinLen)
    return std::unexpected(pkcs11::RvError(CKR_PIN_LEN_RANGE));
  // PKCS#11 refuses to initialise a token that still has open sessions. This also closes sessions
  // held by Signers on this slot.
  if (auto st = ctx.CloseAllSessions(slot); !st) return common::Fail(st.error(), failed);
  auto sh = ctx.InitTokenInit(slot, kRetryCounter, admin_pin, label);
  if (!sh) return common::Fail(sh.error(), failed);
  // 0 is PKCS#11's invalid handle, so it counts as failure even without an error code.
  if (*sh == 0) return common::Fail(failed);
  auto st = ctx.InitPIN(*sh, user_pin);
  (void)ctx.InitTokenFinal(*sh);
  return st;
}

namespace {

// Login as the user; an already logged-in session is fine.
Status LoginUser(pkcs11::Ctx& ctx, pkcs11::SessionHandle sh, std::string_view pin, bool wrap) {
  auto st = ctx.Login(sh, CKU_USER, pin);
  if (st) return {};
  auto rv = pkcs11::ReturnCode(st.error());
  if (rv == CKR_USER_ALREADY_LOGGED_IN) return {};
  if (!wrap) return st;
  if (rv == CKR_PIN_INCORRECT) return std::unexpected(Message("密码不正确！").TrErr());
  return common::Fail(st.error(), Message("登录失败").Tr());
}

}  // namespace

// Generates a 2048-bit RSA pair that stays on the token and returns a Signer for it. On success
// the open session passes to the Signer, so SessionCloser cannot be used here and every failure
// has to go through `fail` or `undo`.
Result<std::unique_ptr<Signer>> Manager::GenKeyPair(CK_SLOT_ID slot, std::string_view pin, std::string_view label) {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  auto& ctx = *use->ctx;
  auto sh = ctx.OpenSession(slot, kSessionFlags);
  if (!sh) return std::unexpected(sh.error());
  auto fail = [&](const common::Error& e) {
    (void)ctx.CloseSession(*sh);
    return std::unexpected(e);
  };
  if (auto st = LoginUser(ctx, *sh, pin, true); !st) return fail(st.error());

  const uint8_t e65537[] = {0x01, 0x00, 0x01};
  // CKA_ID is left without a value for now: the ID is a hash of the public key, which exists only
  // after generation.
  const pkcs11::Attribute pub[] = {
      NewAttribute(CKA_LABEL, label),
      NewAttribute(CKA_ID),
      NewAttribute(CKA_CLASS, CKO_PUBLIC_KEY),
      NewAttribute(CKA_KEY_TYPE, CKK_RSA),
      NewAttribute(CKA_TOKEN, true),
      NewAttribute(CKA_VERIFY, true),
      NewAttribute(CKA_WRAP, false),
      NewAttribute(CKA_PUBLIC_EXPONENT, std::span<const uint8_t>(e65537)),
      NewAttribute(CKA_MODULUS_BITS, 2048),
  };
  const pkcs11::Attribute priv[] = {
      NewAttribute(CKA_LABEL, label),       NewAttribute(CKA_CLASS, CKO_PRIVATE_KEY),
      NewAttribute(CKA_TOKEN, true),        NewAttribute(CKA_PRIVATE, true),
      NewAttribute(CKA_SENSITIVE, true),    NewAttribute(CKA_DECRYPT, true),
      NewAttribute(CKA_SIGN, true),         NewAttribute(CKA_UNWRAP, true),
      NewAttribute(CKA_EXTRACTABLE, false), NewAttribute(CKA_KEY_TYPE, CKK_RSA),
  };
  const pkcs11::Mechanism mech[] = {pkcs11::NewMechanism(CKM_RSA_PKCS_KEY_PAIR_GEN)};
  auto kp = ctx.GenerateKeyPair(*sh, mech, pub, priv);
  if (!kp) return fail(kp.error());
  // From here on a failure takes the pair off the token again: without its ID nothing could find it later,
  // neither to pair a certificate with it nor to remove it.
  auto undo = [&](const common::Error& e) {
    for (auto o : {kp->priv, kp->pub})
      if (auto st = ctx.DestroyObject(*sh, o); !st) spdlog::error("pkcs11: removing the new key: {}", st.error());
    return fail(e);
  };
  const pkcs11::Attribute want[] = {NewAttribute(CKA_MODULUS), NewAttribute(CKA_PUBLIC_EXPONENT)};
  auto attrs = ctx.GetAttributeValue(*sh, kp->pub, want);
  if (!attrs) return undo(attrs.error());
  RsaPublicKey pbk{(*attrs)[0].Value, (*attrs)[1].Value};

  // Middleware pairs a certificate with its key by CKA_ID; give both keys the ID ImportCert gives the
  // certificate.
  const Bytes key_id = pbk.Id();
  if (key_id.empty()) return undo(common::Error("public key is nil"));
  const pkcs11::Attribute id[] = {NewAttribute(CKA_ID, key_id)};
  for (auto o : {kp->pub, kp->priv})
    if (auto st = ctx.SetAttributeValue(*sh, o, id); !st) return undo(st.error());
  // The Signer takes the generation of this Use. If the module is being unloaded meanwhile, the
  // Signer is outdated from the start and its Sign reports an invalid session.
  return std::unique_ptr<Signer>(new Signer(use->ctx, guard_, use->gen, *sh, kp->priv, std::move(pbk)));
}

Status Manager::ImportCert(CK_SLOT_ID slot, std::string_view pin, std::string_view label,
                           std::span<X509* const> certs) {
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  auto& ctx = *use->ctx;
  auto sh = ctx.OpenSession(slot, kSessionFlags);
  if (!sh) return std::unexpected(sh.error());
  SessionCloser close{ctx, *sh};
  if (auto st = LoginUser(ctx, *sh, pin, false); !st) return st;

  // All or nothing: a failure part-way removes the certificates this call already stored.
  std::vector<pkcs11::ObjectHandle> stored;
  // With three certificates and a failure on the third, the first two are destroyed before the
  // original error is returned. `close` was declared earlier and runs later, so the session is
  // still open for this.
  auto fail = [&](common::Error e) -> Status {
    for (auto o : stored)
      if (auto st = ctx.DestroyObject(*sh, o); !st) spdlog::error("pkcs11: removing a stored certificate: {}", st.error());
    return std::unexpected(std::move(e));
  };
  for (X509* cert : certs) {
    if (!cert) return fail(common::Error("create cert object fail : no certificate"));
    spdlog::debug("EV CN: {}", CommonName(cert));
    // The ID is hashed from each certificate's own key. In a chain, therefore, only the
    // certificate issued for the generated key can share its ID, although all of them get the same
    // label.
    Bytes spki = I2d(i2d_X509_PUBKEY, X509_get_X509_PUBKEY(cert));
    if (spki.empty()) return fail(common::Error("certificate public key cannot be encoded"));
    Bytes der = I2d(i2d_X509, cert);
    Bytes subject = I2d(i2d_X509_NAME, X509_get_subject_name(cert));
    Bytes issuer = I2d(i2d_X509_NAME, X509_get_issuer_name(cert));
    // PKCS#11 defines CKA_SERIAL_NUMBER as the DER encoding of the serial number.
    Bytes serial = I2d(i2d_ASN1_INTEGER, X509_get0_serialNumber(cert));
    auto start = DateOf(X509_get0_notBefore(cert));
    auto end = DateOf(X509_get0_notAfter(cert));
    // Every value is checked before CreateObject, so an incomplete certificate never reaches the
    // token.
    if (der.empty() || subject.empty() || issuer.empty() || serial.empty())
      return fail(common::Error("certificate cannot be encoded"));
    if (!start) return fail(start.error());
    if (!end) return fail(end.error());
    const pkcs11::Attribute temp[] = {
        NewAttribute(CKA_CLASS, CKO_CERTIFICATE),
        NewAttribute(CKA_CERTIFICATE_TYPE, CKC_X_509),
        NewAttribute(CKA_LABEL, label),
        NewAttribute(CKA_ID, Sha256(spki)),
        NewAttribute(CKA_SUBJECT, subject),
        NewAttribute(CKA_ISSUER, issuer),
        NewAttribute(CKA_SERIAL_NUMBER, serial),
        NewAttribute(CKA_VALUE, der),
        NewAttribute(CKA_TOKEN, true),
        NewAttribute(CKA_START_DATE, *start),
        NewAttribute(CKA_END_DATE, *end),
    };
    auto o = ctx.CreateObject(*sh, temp);
    if (!o) return fail(common::Error::Wrap(o.error(), "create cert object fail "));
    // Recorded only after the token accepted it, so `fail` destroys nothing but this call's own
    // objects.
    stored.push_back(*o);
  }
  return {};
}

// Removes the private and public keys with this ID and leaves certificates alone. Finding nothing
// is success. The first failure ends the call with the remaining keys in place, and a repeat with
// the same ID looks for them again.
Status Manager::DestroyKeyPair(CK_SLOT_ID slot, std::string_view pin, std::span<const uint8_t> id) {
  // An empty ID in the search template would select keys whose ID was never set rather than one
  // particular pair.
  if (id.empty()) return common::Fail("no key ID");
  auto use = Acquire();
  if (!use) return std::unexpected(use.error());
  auto& ctx = *use->ctx;
  auto sh = ctx.OpenSession(slot, kSessionFlags);
  if (!sh) return std::unexpected(sh.error());
  SessionCloser close{ctx, *sh};
  if (auto st = LoginUser(ctx, *sh, pin, false); !st) return st;
  for (CK_OBJECT_CLASS cls : {CKO_PRIVATE_KEY, CKO_PUBLIC_KEY}) {
    const pkcs11::Attribute temp[] = {NewAttribute(CKA_CLASS, cls), NewAttribute(CKA_ID, id)};
    if (auto st = ctx.FindObjectsInit(*sh, temp); !st) return st;
    // Handles are collected, at most 16 per class, and the search is ended before anything is
    // destroyed, so the objects do not vanish under an active search.
    auto found = ctx.FindObjects(*sh, 16);
    (void)ctx.FindObjectsFinal(*sh);
    if (!found) return std::unexpected(found.error());
    for (auto o : found->handles)
      if (auto st = ctx.DestroyObject(*sh, o); !st) return st;
  }
  return {};
}

Manager& Global() {
  // Initialisation of a local static is thread-safe, so concurrent first calls get the same
  // Manager. Its destructor never runs, so the stop and join done there do not happen at exit.
  static Manager* m = new Manager();  // lives until exit; the service's shutdown finalizes it
  return *m;
}

}  // namespace dastrin::p11

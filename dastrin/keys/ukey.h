#pragma once
// dastrin's manager of USB keys reached through the vendor's PKCS#11 module: loads the module on demand,
// watches tokens come and go, keeps the table of present FIPS-capable tokens, initialises tokens, makes the
// EV key pair on a token and stores certificates there, and signs with a key that never leaves the token.
//
//   auto& m = p11::Global();
//   m.WaitHotPlug(binPath);                 // module: <binPath>/lib/libeToken.so
//   auto tokens = m.CheckUKeyExist(true);   // survey; CheckUKeyExist(false) waits for the next change
//
// Locking: the manager's state (context, token table, change counters) lives under one mutex, and every wait
// is a predicate wait on it, so no wake-up is lost. Module calls hold a shared lock that Finalize takes
// exclusively, so C_Finalize never runs under another call (the one exception the standard allows is the
// slot-event wait, which it ends).
#include <openssl/x509.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <span>
#include <string>
#include <thread>

#include "common/error.h"
#include "dastrin/keys/pkcs11.h"

namespace dastrin::p11 {

using pkcs11::Bytes;

struct FIPSInfo {
  bool Support = false;  // always true in a stored record
  bool State = false;    // the FIPS mode is on
  std::string Detail = "-";
};

struct UKeyInfo {
  pkcs11::TokenInfo Info;
  std::shared_ptr<const FIPSInfo> SupportFips;
};

using UKeyMap = std::map<CK_SLOT_ID, std::shared_ptr<const UKeyInfo>>;

// Big-endian unsigned integers as PKCS#11 gives them.
struct RsaPublicKey {
  Bytes modulus;
  Bytes exponent;
  // DER SubjectPublicKeyInfo; empty when the numbers do not make a key.
  std::string SpkiDer() const;
  // The CKA_ID GenKeyPair gives the key pair and ImportCert a certificate of this key: SHA-256 of SpkiDer().
  Bytes Id() const;
};

// DigestInfo prefix (RFC 8017 9.2) of SHA-1, SHA-224, SHA-256, SHA-384, SHA-512 by OpenSSL NID; none for any
// other hash.
std::optional<std::span<const uint8_t>> DigestInfoPrefix(int hash_nid);

class ISigner {
 public:
  virtual ~ISigner() = default;
  virtual const RsaPublicKey& Public() const = 0;
  // An RSA PKCS#1 v1.5 signature over `digest` made with `hash_nid`.
  virtual common::Result<Bytes> Sign(std::span<const uint8_t> digest, int hash_nid) = 0;
};

struct ModuleGuard;

// A key pair made on a token; owns its logged-in session until Finalize (or destruction).
class Signer : public ISigner {
 public:
  ~Signer() override;
  const RsaPublicKey& Public() const override { return pbk_; }
  // Refuses a hash without a DigestInfo prefix and a digest whose length does not fit the hash.
  common::Result<Bytes> Sign(std::span<const uint8_t> digest, int hash_nid) override;
  void Finalize();
  pkcs11::ObjectHandle PrivateKey() const { return pvk_; }

 private:
  friend class Manager;
  Signer(std::shared_ptr<pkcs11::Ctx> ctx, std::shared_ptr<ModuleGuard> guard, uint64_t gen, pkcs11::SessionHandle sh,
         pkcs11::ObjectHandle pvk, RsaPublicKey pbk)
      : ctx_(std::move(ctx)), guard_(std::move(guard)), gen_(gen), session_(sh), pvk_(pvk), pbk_(std::move(pbk)) {}

  std::mutex mu_;  // one operation at a time in the session
  std::shared_ptr<pkcs11::Ctx> ctx_;
  std::shared_ptr<ModuleGuard> guard_;
  uint64_t gen_;
  pkcs11::SessionHandle session_;
  bool open_ = true;
  pkcs11::ObjectHandle pvk_;
  RsaPublicKey pbk_;
};

struct Options {
  // The module file under the resource folder.
  std::string module = "lib/libeToken.so";
  // How long CheckUKeyExist(false) waits for a change.
  std::chrono::milliseconds change_wait{10000};
  // Pause of the listener after a slot-event wait that failed (a module without blocking waits).
  std::chrono::milliseconds wait_failure_pause{1000};
};

class Manager {
 public:
  explicit Manager(Options opts = {});
  ~Manager();  // stops the listener and finalizes the module
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Keeps `folder` as the resource folder (made absolute) and starts the hot-plug listener once.
  void WaitHotPlug(const std::string& folder);
  // Only the folder, without the listener.
  void SetResPath(const std::string& folder);
  std::string ModulePath() const;

  // Loads and initialises the module unless it is loaded. A failed C_Initialize leaves it unloaded.
  common::Status Init();
  bool Loaded() const;
  // first: survey the present tokens; otherwise wait (at most change_wait) for the next insert or removal.
  common::Result<UKeyMap> CheckUKeyExist(bool first);
  common::Result<UKeyInfo> GetUKeyInfo(CK_SLOT_ID slot);
  common::Status InitUKey(CK_SLOT_ID slot, std::string_view label, std::string_view user_pin,
                          std::string_view admin_pin);
  common::Result<std::unique_ptr<Signer>> GenKeyPair(CK_SLOT_ID slot, std::string_view pin, std::string_view label);
  // Each certificate becomes an object with CKA_ID = SHA-256 of its own DER SubjectPublicKeyInfo.
  common::Status ImportCert(CK_SLOT_ID slot, std::string_view pin, std::string_view label,
                            std::span<X509* const> certs);
  // Removes the public and private keys whose CKA_ID is `id` (the SHA-256 of the public key GenKeyPair
  // gives both keys), for a key pair whose enrolment was refused.
  common::Status DestroyKeyPair(CK_SLOT_ID slot, std::string_view pin, std::span<const uint8_t> id);
  void Finalize();

  // The current token table.
  UKeyMap Tokens() const;

 private:
  struct Use;
  common::Result<Use> Acquire();
  void Listen();
  bool IsPresent(pkcs11::Ctx& ctx, CK_SLOT_ID slot);
  common::Result<UKeyInfo> ReadUKeyInfo(pkcs11::Ctx& ctx, CK_SLOT_ID slot);
  common::Result<FIPSInfo> IsSupportFips(pkcs11::Ctx& ctx, CK_SLOT_ID slot);
  void Store(CK_SLOT_ID slot, uint64_t gen, common::Result<UKeyInfo> info);
  void Changed();  // under mu_

  const Options opts_;
  std::shared_ptr<ModuleGuard> guard_;
  std::mutex life_mu_;  // serialises Init and Finalize

  mutable std::mutex mu_;
  std::condition_variable start_cv_;  // module loaded, or stopping
  std::condition_variable ukey_cv_;   // token table changed
  std::string res_path_;
  std::shared_ptr<pkcs11::Ctx> ctx_;
  uint64_t load_gen_ = 0;    // bumped by every load and Finalize
  uint64_t change_gen_ = 0;  // bumped after every handled insert or removal
  UKeyMap map_;
  bool stop_ = false;
  std::atomic<bool> stopping_{false};
  std::thread listener_;
};

// The process-wide manager of dastrin.
Manager& Global();

}  // namespace dastrin::p11

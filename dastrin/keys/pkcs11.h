#pragma once
// Binding of a PKCS#11 module that also exports the eToken extension (ETC_GetFunctionListEx).
//
//   auto ctx = pkcs11::Ctx::New("/opt/dastrin/bin/lib/libeToken.so");   // absolute path only
//   ctx->Initialize();
//   auto slots = ctx->GetSlotList(true);
//
// Every operation copies what the module returns into values the caller owns and turns a non-zero return
// code into a common::Error whose Code() is the CK_RV (Kind() kErrorKind) and whose text is the localized
// return-code text. A failed call gives no value. Lengths and counts reported by the module are checked
// against the room given and capped, so a lying module cannot make us read or allocate without bound.
// PINs are copied into buffers that are wiped after the call and never logged.
//
// Types follow the native ABI of this platform (CK_ULONG is unsigned long), never the 32-bit packed one.
#include <chrono>
#include <cstdint>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "common/error.h"
#include "dastrin/keys/etoken.h"

namespace dastrin::pkcs11 {

using Bytes = std::vector<uint8_t>;
using SessionHandle = CK_SESSION_HANDLE;
using ObjectHandle = CK_OBJECT_HANDLE;

// common::Error::Kind() of an error that carries a PKCS#11 return code in Code().
inline constexpr int kErrorKind = 0x1101;
// The error for a non-zero return code; its text is the code's localized text (hex for a code without one).
common::Error RvError(CK_RV rv);
// The return code of a PKCS#11 error anywhere in the chain, none for other errors.
std::optional<CK_RV> ReturnCode(const common::Error& e);

// Largest value a module may report for one attribute, and for one output when the input is smaller.
inline constexpr CK_ULONG kMaxAttributeLen = 1u << 20;
inline constexpr CK_ULONG kMaxOutputLen = 1u << 20;
// Largest number of slots, mechanisms or handles accepted from one list call.
inline constexpr CK_ULONG kMaxListCount = 1u << 16;
// Rounds of a length query and fetch when the fetch answers CKR_BUFFER_TOO_SMALL (the result grew).
inline constexpr int kMaxFetchRounds = 4;

// ---- Attributes and mechanisms ----

struct Attribute {
  CK_ATTRIBUTE_TYPE Type = 0;
  Bytes Value;
  bool operator==(const Attribute&) const = default;
};

// A CK_DATE: year, month, day.
struct Date {
  int year = 0;
  unsigned month = 0;
  unsigned day = 0;
};
// "YYYYMMDD", the year right-aligned in four characters (" 999"), a year above 9999 cut to four digits.
Bytes CDate(const Date& d);
// The value as a CK_ULONG in native byte order; a negative value as its two's complement.
Bytes ULongBytes(CK_ULONG v);

Attribute NewAttribute(CK_ATTRIBUTE_TYPE type);  // empty value
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, bool v);
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, std::span<const uint8_t> v);
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const Bytes& v);
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, std::string_view text);
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const char* text);
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const std::string& text);
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, const Date& d);
template <typename I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
Attribute NewAttribute(CK_ATTRIBUTE_TYPE type, I v) {
  return Attribute{type, ULongBytes(static_cast<CK_ULONG>(v))};
}

// Copies of caller bytes for one module call; every block is freed with the arena, on every path.
// Blocks never move once made.
class Arena {
 public:
  // A copy of `b` (not empty) in a new zeroed block.
  uint8_t* Allocate(std::span<const uint8_t> b);
  void Free() { blocks_.clear(); }
  size_t Blocks() const { return blocks_.size(); }

 private:
  std::vector<std::vector<uint8_t>> blocks_;
};

// An attribute list in the module's form; an empty list is a null pointer with count 0, an empty value a null
// pValue with length 0.
class CTemplate {
 public:
  explicit CTemplate(std::span<const Attribute> attrs);
  CTemplate(const CTemplate&) = delete;
  CTemplate& operator=(const CTemplate&) = delete;
  CK_ATTRIBUTE_PTR data() { return records_.empty() ? nullptr : records_.data(); }
  CK_ULONG count() const { return records_.size(); }

 private:
  Arena arena_;
  std::vector<CK_ATTRIBUTE> records_;
};

// Parameter builders: they give the parameter bytes at conversion time and may place data blocks that the
// parameter points to in the call's arena.
class ParamGenerator {
 public:
  virtual ~ParamGenerator() = default;
  virtual Bytes Build(Arena& call_arena) = 0;
};

// CK_GCM_PARAMS. Keeps the blocks of its last conversion (the module may write a generated IV there) until the
// next conversion or Free. Not for two threads at once.
class GCMParams : public ParamGenerator {
 public:
  GCMParams(Bytes iv, Bytes aad, CK_ULONG tag_bits) : iv_(std::move(iv)), aad_(std::move(aad)), tag_bits_(tag_bits) {}
  Bytes Build(Arena& call_arena) override;
  Bytes IV() const;
  void Free();
  size_t Blocks() const { return arena_.Blocks(); }

 private:
  Bytes iv_, aad_;
  CK_ULONG tag_bits_;
  Arena arena_;
  std::unique_ptr<CK_GCM_PARAMS> params_;
};

struct OAEPParams : ParamGenerator {
  CK_MECHANISM_TYPE HashAlg = 0;
  CK_RSA_PKCS_MGF_TYPE MGF = 0;
  CK_RSA_PKCS_OAEP_SOURCE_TYPE SourceType = 0;
  Bytes SourceData;
  Bytes Build(Arena& call_arena) override;
};

struct ECDH1DeriveParams : ParamGenerator {
  CK_ULONG KDF = 0;  // CKD_*
  Bytes SharedData;
  Bytes PublicKeyData;  // must not be empty
  Bytes Build(Arena& call_arena) override;
};

struct Mechanism {
  CK_MECHANISM_TYPE Type = 0;
  Bytes Parameter;
  std::shared_ptr<ParamGenerator> generator;
};
Mechanism NewMechanism(CK_MECHANISM_TYPE type);
Mechanism NewMechanism(CK_MECHANISM_TYPE type, Bytes parameter);
Mechanism NewMechanism(CK_MECHANISM_TYPE type, std::shared_ptr<ParamGenerator> generator);

// Exactly one mechanism in the module's form; any other count fails with "expected exactly one mechanism".
class CMechanism {
 public:
  static common::Result<std::unique_ptr<CMechanism>> Make(std::span<const Mechanism> m);
  CK_MECHANISM_PTR get() { return &record_; }

 private:
  CMechanism() = default;
  Arena arena_;
  CK_MECHANISM record_{};
};

// ---- Information records ----

struct Version {
  uint8_t Major = 0;
  uint8_t Minor = 0;
  bool operator==(const Version&) const = default;
};

struct Info {
  Version CryptokiVersion;
  std::string ManufacturerID;
  CK_FLAGS Flags = 0;
  std::string LibraryDescription;
  Version LibraryVersion;
};

struct SlotInfo {
  std::string SlotDescription;
  std::string ManufacturerID;
  CK_FLAGS Flags = 0;
  Version HardwareVersion;
  Version FirmwareVersion;
};

// Text fields lose their trailing blanks; other padding bytes stay.
struct TokenInfo {
  std::string Label;
  std::string ManufacturerID;
  std::string Model;
  std::string SerialNumber;
  CK_FLAGS Flags = 0;
  CK_ULONG MaxSessionCount = 0;
  CK_ULONG SessionCount = 0;
  CK_ULONG MaxRwSessionCount = 0;
  CK_ULONG RwSessionCount = 0;
  CK_ULONG MaxPinLen = 0;
  CK_ULONG MinPinLen = 0;
  CK_ULONG TotalPublicMemory = 0;
  CK_ULONG FreePublicMemory = 0;
  CK_ULONG TotalPrivateMemory = 0;
  CK_ULONG FreePrivateMemory = 0;
  Version HardwareVersion;
  Version FirmwareVersion;
  std::string UTCTime;
  CK_SLOT_ID SlotID = 0;  // not read from the token: 0
  std::string CertLabel;  // not read from the token: empty
};

struct SessionInfo {
  CK_SLOT_ID SlotID = 0;
  CK_STATE State = 0;
  CK_FLAGS Flags = 0;
  CK_ULONG DeviceError = 0;
};

struct MechanismInfo {
  CK_ULONG MinKeySize = 0;
  CK_ULONG MaxKeySize = 0;
  CK_FLAGS Flags = 0;
};

// One slot event; rv tells whether the wait really saw an event (CKR_OK) or failed.
struct SlotEvent {
  CK_SLOT_ID SlotID = 0;
  CK_RV rv = CKR_OK;
};

struct FoundObjects {
  std::vector<ObjectHandle> handles;
  bool more = false;  // the module reported more than `max`
};

struct KeyPair {
  ObjectHandle pub = 0;
  ObjectHandle priv = 0;
};

// ---- The module ----

class Ctx {
 public:
  // Loads the module at `path`, which must be absolute, and binds both function lists. None when the library
  // does not load, lacks an entry point, or a list call fails or returns no list. The library stays loaded.
  static std::shared_ptr<Ctx> New(const std::string& path);
  // A context over lists the caller owns (an in-process module); none when either list is null.
  static std::shared_ptr<Ctx> FromLists(CK_FUNCTION_LIST* sym, ETCK_FUNCTION_LIST_EX* etc);

  Ctx(const Ctx&) = delete;
  Ctx& operator=(const Ctx&) = delete;

  // Forgets the record. Calls already running keep their own reference; later ones answer
  // CKR_CRYPTOKI_NOT_INITIALIZED without calling the module.
  void Destroy();
  bool Destroyed() const;

  // C_Initialize with the operating system's locking.
  common::Status Initialize();
  common::Status Finalize();
  // C_WaitForSlotEvent on a task of its own; the future gets exactly one event, with the wait's return code.
  std::future<SlotEvent> WaitForSlotEvent(CK_FLAGS flags);
  // ETC_InitTokenInit with the label as PadLabel makes it; the session to complete with.
  common::Result<SessionHandle> InitTokenInit(CK_SLOT_ID slot, CK_ULONG retry_counter, std::string_view pin,
                                              std::string_view label);
  common::Status InitTokenFinal(SessionHandle sh);

  common::Result<Info> GetInfo();
  common::Result<std::vector<CK_SLOT_ID>> GetSlotList(bool token_present);
  common::Result<SlotInfo> GetSlotInfo(CK_SLOT_ID slot);
  common::Result<TokenInfo> GetTokenInfo(CK_SLOT_ID slot);
  common::Result<std::vector<Mechanism>> GetMechanismList(CK_SLOT_ID slot);
  common::Result<MechanismInfo> GetMechanismInfo(CK_SLOT_ID slot, std::span<const Mechanism> m);
  common::Status InitToken(CK_SLOT_ID slot, std::string_view pin, std::string_view label);
  common::Status InitPIN(SessionHandle sh, std::string_view pin);
  common::Status SetPIN(SessionHandle sh, std::string_view old_pin, std::string_view new_pin);
  common::Result<SessionHandle> OpenSession(CK_SLOT_ID slot, CK_FLAGS flags);
  common::Status CloseSession(SessionHandle sh);
  common::Status CloseAllSessions(CK_SLOT_ID slot);
  common::Result<SessionInfo> GetSessionInfo(SessionHandle sh);
  common::Result<Bytes> GetOperationState(SessionHandle sh);
  common::Status SetOperationState(SessionHandle sh, std::span<const uint8_t> state, ObjectHandle encrypt_key,
                                   ObjectHandle auth_key);
  // An empty PIN goes to the module as a null pointer (protected authentication path).
  common::Status Login(SessionHandle sh, CK_USER_TYPE user, std::string_view pin);
  common::Status Logout(SessionHandle sh);
  common::Result<ObjectHandle> CreateObject(SessionHandle sh, std::span<const Attribute> temp);
  common::Result<ObjectHandle> CopyObject(SessionHandle sh, ObjectHandle o, std::span<const Attribute> temp);
  common::Status DestroyObject(SessionHandle sh, ObjectHandle o);
  common::Result<CK_ULONG> GetObjectSize(SessionHandle sh, ObjectHandle o);
  // Values in request order; an attribute the module reports as unavailable comes back empty.
  common::Result<std::vector<Attribute>> GetAttributeValue(SessionHandle sh, ObjectHandle o,
                                                           std::span<const Attribute> a);
  common::Status SetAttributeValue(SessionHandle sh, ObjectHandle o, std::span<const Attribute> a);
  common::Status FindObjectsInit(SessionHandle sh, std::span<const Attribute> temp);
  // At most `max` handles; `more` is set when the module reported more than that.
  common::Result<FoundObjects> FindObjects(SessionHandle sh, CK_ULONG max);
  common::Status FindObjectsFinal(SessionHandle sh);

  common::Status EncryptInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle o);
  common::Result<Bytes> Encrypt(SessionHandle sh, std::span<const uint8_t> message);
  common::Result<Bytes> EncryptUpdate(SessionHandle sh, std::span<const uint8_t> plain);
  common::Result<Bytes> EncryptFinal(SessionHandle sh);
  common::Status DecryptInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle o);
  common::Result<Bytes> Decrypt(SessionHandle sh, std::span<const uint8_t> cipher);
  common::Result<Bytes> DecryptUpdate(SessionHandle sh, std::span<const uint8_t> cipher);
  common::Result<Bytes> DecryptFinal(SessionHandle sh);
  common::Status DigestInit(SessionHandle sh, std::span<const Mechanism> m);
  common::Result<Bytes> Digest(SessionHandle sh, std::span<const uint8_t> message);
  common::Status DigestUpdate(SessionHandle sh, std::span<const uint8_t> message);
  common::Status DigestKey(SessionHandle sh, ObjectHandle key);
  common::Result<Bytes> DigestFinal(SessionHandle sh);
  common::Status SignInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle o);
  common::Result<Bytes> Sign(SessionHandle sh, std::span<const uint8_t> message);
  common::Status SignUpdate(SessionHandle sh, std::span<const uint8_t> message);
  common::Result<Bytes> SignFinal(SessionHandle sh);
  common::Status SignRecoverInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle key);
  common::Result<Bytes> SignRecover(SessionHandle sh, std::span<const uint8_t> data);
  common::Status VerifyInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle key);
  common::Status Verify(SessionHandle sh, std::span<const uint8_t> data, std::span<const uint8_t> signature);
  common::Status VerifyUpdate(SessionHandle sh, std::span<const uint8_t> part);
  common::Status VerifyFinal(SessionHandle sh, std::span<const uint8_t> signature);
  common::Status VerifyRecoverInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle key);
  common::Result<Bytes> VerifyRecover(SessionHandle sh, std::span<const uint8_t> signature);
  common::Result<Bytes> DigestEncryptUpdate(SessionHandle sh, std::span<const uint8_t> part);
  common::Result<Bytes> DecryptDigestUpdate(SessionHandle sh, std::span<const uint8_t> cipher);
  common::Result<Bytes> SignEncryptUpdate(SessionHandle sh, std::span<const uint8_t> part);
  common::Result<Bytes> DecryptVerifyUpdate(SessionHandle sh, std::span<const uint8_t> cipher);
  common::Result<ObjectHandle> GenerateKey(SessionHandle sh, std::span<const Mechanism> m,
                                           std::span<const Attribute> temp);
  common::Result<KeyPair> GenerateKeyPair(SessionHandle sh, std::span<const Mechanism> m,
                                          std::span<const Attribute> pub, std::span<const Attribute> priv);
  common::Result<Bytes> WrapKey(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle wrapping_key,
                                ObjectHandle key);
  common::Result<ObjectHandle> UnwrapKey(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle unwrapping_key,
                                         std::span<const uint8_t> wrapped_key, std::span<const Attribute> a);
  common::Result<ObjectHandle> DeriveKey(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle base_key,
                                         std::span<const Attribute> a);
  common::Status SeedRandom(SessionHandle sh, std::span<const uint8_t> seed);
  common::Result<Bytes> GenerateRandom(SessionHandle sh, CK_ULONG length);

  struct Record;

 private:
  explicit Ctx(std::shared_ptr<const Record> rec) : rec_(std::move(rec)) {}
  std::shared_ptr<const Record> Rec() const;

  mutable std::mutex mu_;
  std::shared_ptr<const Record> rec_;
};

// The label as the module takes it: exactly 32 bytes, cut after the last whole UTF-8 character that fits,
// then blank-padded.
std::string PadLabel(std::string_view label);

}  // namespace dastrin::pkcs11

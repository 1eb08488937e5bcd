// Loading of the module, initialisation, slot events, the eToken initialisation calls and the operation
// wrappers of the standard function list.
#include <dlfcn.h>

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include <spdlog/spdlog.h>

#include "dastrin/keys/pkcs11.h"

namespace dastrin::pkcs11 {

// Loads a PKCS#11 module, keeps its standard and extension function lists in one shared record,
// and wraps the calls in them. A wrapper takes its own reference to the record, puts caller values
// into native form, calls the module, and returns copied results or an error made from the return
// code. Byte outputs of unknown size go through Output, slot and mechanism lists through
// CountList; both ask for the size first and check what comes back. Initialize comes before
// session work, an Init call before its Update or Final, and Finalize before Destroy, which cuts
// this context off from the module.
struct Ctx::Record {
  // Null when the record came from FromLists. The record has no destructor that closes it, so
  // releasing the last reference leaves the library mapped.
  void* handle = nullptr;
  CK_FUNCTION_LIST* sym = nullptr;
  ETCK_FUNCTION_LIST_EX* etc = nullptr;
};

namespace {

using common::Result;
using common::Status;

// Returning std::unexpected lets the same helper end functions that return a Status and functions
// that return a Result of some type.
std::unexpected<common::Error> Rv(CK_RV rv) { return std::unexpected(RvError(rv)); }

Status Check(CK_RV rv) {
  // Anything but CKR_OK is a failure, including codes that merely report a state, such as
  // CKR_CRYPTOKI_ALREADY_INITIALIZED.
  if (rv != CKR_OK) return Rv(rv);
  return {};
}

// A PIN or label as NUL-terminated bytes, wiped when the call is over.
class SecretString {
 public:
  // The extra zero byte terminates the text and is left out of len(): "1234" takes a 5-byte buffer
  // and reports 4. The buffer is not resized afterwards, so no earlier allocation is left behind
  // with the secret in it.
  explicit SecretString(std::string_view s) : buf_(s.size() + 1, 0) { std::memcpy(buf_.data(), s.data(), s.size()); }
  // A plain memset just before the memory is freed could be optimised away; OPENSSL_cleanse is
  // not.
  ~SecretString() { OPENSSL_cleanse(buf_.data(), buf_.size()); }
  SecretString(const SecretString&) = delete;
  SecretString& operator=(const SecretString&) = delete;
  CK_UTF8CHAR_PTR ptr() { return reinterpret_cast<CK_UTF8CHAR_PTR>(buf_.data()); }
  CK_ULONG len() const { return buf_.size() - 1; }

 private:
  std::vector<char> buf_;
};

// Input bytes; an empty input is a pointer to a stub byte, never null.
CK_BYTE_PTR Msg(std::span<const uint8_t> m) {
  static CK_BYTE stub = 0;
  // The length passed beside the stub is still 0, so its byte is not part of the input. The
  // const_cast is there because the C interface takes non-const pointers even for data it just
  // reads.
  return m.empty() ? &stub : const_cast<CK_BYTE_PTR>(m.data());
}

std::string FieldText(const unsigned char* p, size_t n) {
  // Information fields are blank-padded and need not end in NUL, so the length comes from the
  // caller's sizeof. "ABC" padded to 32 bytes gives three characters, a field of blanks gives an
  // empty string, and a trailing NUL stops the trimming.
  std::string s(reinterpret_cast<const char*>(p), n);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Version Ver(const CK_VERSION& v) { return Version{v.major, v.minor}; }

// The output shape: length query, exactly-sized buffer, fetch. A fetch answering CKR_BUFFER_TOO_SMALL with a
// larger length starts another round (a bounded number); a module that claims to have written more than the
// room given is refused.
template <typename Call>
Result<Bytes> Output(CK_ULONG cap, Call call) {
  CK_ULONG len = 0;
  // A null buffer asks for the length alone and leaves the active operation open, so the fetch
  // below can repeat the call with the same input.
  CK_RV rv = call(nullptr, &len);
  if (rv != CKR_OK) return Rv(rv);
  for (int round = 0; round < kMaxFetchRounds; ++round) {
    // Checked again in later rounds, because a length reported by a failed fetch is no more
    // bounded than the first one.
    if (len > cap) {
      spdlog::error("pkcs11: module reported an output of {} bytes, above the limit {}", len, cap);
      return Rv(CKR_HOST_MEMORY);
    }
    // At least one byte, so that data() is not null even for length 0; a null pointer would turn
    // the fetch into a second length query and leave the operation unfinished.
    Bytes buf(std::max<CK_ULONG>(len, 1), 0);
    CK_ULONG room = len;
    CK_ULONG got = room;
    rv = call(buf.data(), &got);
    // With room for 100 and a reported 140, the next round allocates 140. If the reported length
    // is not larger, another round could not help, and the code is returned as an error below.
    if (rv == CKR_BUFFER_TOO_SMALL && got > room) {
      // The buffer may already hold plaintext or other sensitive output, so it is wiped on the
      // paths that give it up.
      OPENSSL_cleanse(buf.data(), buf.size());
      len = got;
      continue;
    }
    if (rv != CKR_OK) {
      OPENSSL_cleanse(buf.data(), buf.size());
      return Rv(rv);
    }
    if (got > room) {
      spdlog::error("pkcs11: module claims {} bytes written into room for {}", got, room);
      OPENSSL_cleanse(buf.data(), buf.size());
      return Rv(CKR_GENERAL_ERROR);
    }
    // The first length may be an upper bound, so the result shrinks to what was written; for
    // length 0 this also drops the spare byte.
    buf.resize(got);
    return buf;
  }
  return Rv(CKR_BUFFER_TOO_SMALL);
}

// Large inputs raise the limit so that their output still fits, with 4096 bytes for padding and
// the like. An input of 16 bytes gives the floor of 1048576; one of 2097152 bytes gives 2101248.
CK_ULONG OutputCap(size_t input) { return std::max<CK_ULONG>(kMaxOutputLen, input + 4096); }

// The count-list shape (slot and mechanism lists), with the same bounded rounds as Output.
template <typename T, typename Call>
Result<std::vector<T>> CountList(bool too_small_ok_on_query, Call call) {
  CK_ULONG count = 0;
  CK_RV rv = call(nullptr, &count);
  // With the flag set, a query that answers CKR_BUFFER_TOO_SMALL is accepted and the count it left
  // is used; without it, that answer is an error like others.
  if (rv != CKR_OK && !(too_small_ok_on_query && rv == CKR_BUFFER_TOO_SMALL)) return Rv(rv);
  for (int round = 0; round < kMaxFetchRounds; ++round) {
    if (count > kMaxListCount) {
      spdlog::error("pkcs11: module reported {} list entries, above the limit {}", count, kMaxListCount);
      return Rv(CKR_HOST_MEMORY);
    }
    // One spare entry keeps the pointer non-null for an empty list, while the count passed to the
    // module stays 0.
    std::vector<T> room(std::max<CK_ULONG>(count, 1), 0);
    CK_ULONG got = count;
    rv = call(room.data(), &got);
    // The list can grow between the two calls, for example when a token is plugged in: from 0 to 1
    // entries, the next round makes room for 1.
    if (rv == CKR_BUFFER_TOO_SMALL && got > count) {
      count = got;
      continue;
    }
    if (rv != CKR_OK) return Rv(rv);
    // A count above the room cannot be trusted to describe the vector; resizing to it would invent
    // zero entries.
    if (got > count) {
      spdlog::error("pkcs11: module claims {} list entries written into room for {}", got, count);
      return Rv(CKR_GENERAL_ERROR);
    }
    room.resize(got);
    return room;
  }
  return Rv(CKR_BUFFER_TOO_SMALL);
}

}  // namespace

// ---- Loading and life cycle ----

std::shared_ptr<Ctx> Ctx::New(const std::string& path) {
  // A relative name would be searched for along the loader's path; only the file asked for may load.
  if (path.empty() || path.front() != '/') {
    spdlog::debug("pkcs11: module path is not absolute: {}", path);
    return nullptr;
  }
  // RTLD_NOW makes unresolved symbols fail here and not in the middle of a later call; RTLD_LOCAL
  // keeps the module's symbols from serving other libraries.
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror may return null, which must not reach the formatter as a C string.
    const char* why = dlerror();
    spdlog::debug("pkcs11: cannot load {}: {}", path, why ? why : "");
    return nullptr;
  }
  // The library stays loaded from here on, whatever happens.
  auto get_list = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  if (!get_list) {
    spdlog::debug("pkcs11: {} has no C_GetFunctionList", path);
    return nullptr;
  }
  CK_FUNCTION_LIST* sym = nullptr;
  CK_RV rv = get_list(&sym);
  // A success code alone is not enough, since a null list would be dereferenced by the first
  // wrapper.
  if (rv != CKR_OK || !sym) {
    spdlog::debug("pkcs11: C_GetFunctionList of {} failed (0x{:X})", path, rv);
    return nullptr;
  }
  auto get_ex = reinterpret_cast<ETC_GetFunctionListExFn>(dlsym(h, "ETC_GetFunctionListEx"));
  // The extension is required even for callers that use just the standard functions, so the
  // wrappers need no null check on `etc` itself.
  if (!get_ex) {
    spdlog::debug("pkcs11: {} has no ETC_GetFunctionListEx", path);
    return nullptr;
  }
  ETCK_FUNCTION_LIST_EX* etc = nullptr;
  rv = get_ex(&etc);
  if (rv != CKR_OK || !etc) {
    spdlog::debug("pkcs11: ETC_GetFunctionListEx of {} failed (0x{:X})", path, rv);
    return nullptr;
  }
  auto rec = std::make_shared<Record>(Record{h, sym, etc});
  return std::shared_ptr<Ctx>(new Ctx(std::move(rec)));
}

std::shared_ptr<Ctx> Ctx::FromLists(CK_FUNCTION_LIST* sym, ETCK_FUNCTION_LIST_EX* etc) {
  if (!sym || !etc) return nullptr;
  // The lists are borrowed: they must stay valid as long as the context, a running call or a
  // detached slot wait can use them.
  return std::shared_ptr<Ctx>(new Ctx(std::make_shared<Record>(Record{nullptr, sym, etc})));
}

std::shared_ptr<const Ctx::Record> Ctx::Rec() const {
  // The lock covers just the copy of the pointer and not the module call, so a call that blocks in
  // the module does not hold up other threads or Destroy.
  std::lock_guard lk(mu_);
  return rec_;
}

void Ctx::Destroy() {
  std::lock_guard lk(mu_);
  // Drops this context's reference without calling C_Finalize. Finalize therefore has to run
  // first, as afterwards it fails before reaching the module.
  rec_.reset();
}

bool Ctx::Destroyed() const { return Rec() == nullptr; }

// Every call takes its own reference to the record, so Destroy never frees it under a running call.
#define REC_OR_FAIL()                                       \
  auto rec = Rec();                                         \
  if (!rec) return Rv(CKR_CRYPTOKI_NOT_INITIALIZED);        \
  CK_FUNCTION_LIST* f = rec->sym;                           \
  (void)f

Status Ctx::Initialize() {
  // The macro declares `rec` and `f` in the calling function. `f` points into what `rec` refers
  // to, and the local reference holds the record until the function returns.
  REC_OR_FAIL();
  CK_C_INITIALIZE_ARGS args;
  std::memset(&args, 0, sizeof args);
  // The zeroed mutex callbacks together with this flag tell the module to use native locks, which
  // calls from several threads, such as a slot wait beside other work, depend on.
  args.flags = CKF_OS_LOCKING_OK;
  return Check(f->C_Initialize(&args));
}

Status Ctx::Finalize() {
  REC_OR_FAIL();
  // The argument is reserved and must be null. The record stays in place, so Initialize can be
  // called again on the same context.
  return Check(f->C_Finalize(nullptr));
}

std::future<SlotEvent> Ctx::WaitForSlotEvent(CK_FLAGS flags) {
  std::promise<SlotEvent> p;
  // Taken before the promise moves into the thread, after which `p` here is empty.
  auto fut = p.get_future();
  auto rec = Rec();
  if (!rec) {
    // The future is made ready at once, so a caller sees a destroyed context in the same way as a
    // failed wait.
    p.set_value(SlotEvent{0, CKR_CRYPTOKI_NOT_INITIALIZED});
    return fut;
  }
  // The task holds the record and the promise; a caller that stops listening does not wait for it.
  std::thread([rec, flags, p = std::move(p)]() mutable {
    CK_SLOT_ID slot = 0;
    // Blocks for as long as the module does, unless the flags ask it not to. The slot number means
    // something just when the code is CKR_OK.
    CK_RV rv = rec->sym->C_WaitForSlotEvent(flags, &slot, nullptr);
    p.set_value(SlotEvent{slot, rv});
  }).detach();
  // A future from a promise does not block in its destructor, as one from std::async would, so the
  // caller can drop it while the wait goes on.
  return fut;
}

Result<SessionHandle> Ctx::InitTokenInit(CK_SLOT_ID slot, CK_ULONG retry_counter, std::string_view pin,
                                         std::string_view label) {
  REC_OR_FAIL();
  // An extension list may leave this entry empty; calling through it would crash.
  if (!rec->etc->ETC_InitTokenInit) return Rv(CKR_FUNCTION_NOT_SUPPORTED);
  SecretString p(pin);
  // The label goes over without a length, so it must be the fixed 32 bytes that PadLabel makes.
  SecretString l(PadLabel(label));
  CK_SESSION_HANDLE sh = 0;
  CK_RV rv = rec->etc->ETC_InitTokenInit(slot, p.ptr(), p.len(), retry_counter, l.ptr(), &sh);
  if (rv != CKR_OK) return Rv(rv);
  // The initialisation is not complete yet: this handle has to go to InitTokenFinal.
  return sh;
}

Status Ctx::InitTokenFinal(SessionHandle sh) {
  REC_OR_FAIL();
  if (!rec->etc->ETC_InitTokenFinal) return Rv(CKR_FUNCTION_NOT_SUPPORTED);
  return Check(rec->etc->ETC_InitTokenFinal(sh));
}

// ---- Information ----

Result<Info> Ctx::GetInfo() {
  REC_OR_FAIL();
  CK_INFO ci;
  std::memset(&ci, 0, sizeof ci);
  if (CK_RV rv = f->C_GetInfo(&ci); rv != CKR_OK) return Rv(rv);
  // The sizeof of the fixed arrays bounds the read, as the fields carry no terminator.
  return Info{Ver(ci.cryptokiVersion), FieldText(ci.manufacturerID, sizeof ci.manufacturerID), ci.flags,
              FieldText(ci.libraryDescription, sizeof ci.libraryDescription), Ver(ci.libraryVersion)};
}

Result<std::vector<CK_SLOT_ID>> Ctx::GetSlotList(bool token_present) {
  REC_OR_FAIL();
  // Passing false makes a size query that answers CKR_BUFFER_TOO_SMALL fail, unlike in
  // GetMechanismList.
  return CountList<CK_SLOT_ID>(false, [&](CK_SLOT_ID* list, CK_ULONG* n) {
    return f->C_GetSlotList(token_present ? CK_TRUE : CK_FALSE, list, n);
  });
}

Result<SlotInfo> Ctx::GetSlotInfo(CK_SLOT_ID slot) {
  REC_OR_FAIL();
  CK_SLOT_INFO si;
  std::memset(&si, 0, sizeof si);
  if (CK_RV rv = f->C_GetSlotInfo(slot, &si); rv != CKR_OK) return Rv(rv);
  return SlotInfo{FieldText(si.slotDescription, sizeof si.slotDescription),
                  FieldText(si.manufacturerID, sizeof si.manufacturerID), si.flags, Ver(si.hardwareVersion),
                  Ver(si.firmwareVersion)};
}

Result<TokenInfo> Ctx::GetTokenInfo(CK_SLOT_ID slot) {
  REC_OR_FAIL();
  CK_TOKEN_INFO ti;
  std::memset(&ti, 0, sizeof ti);
  if (CK_RV rv = f->C_GetTokenInfo(slot, &ti); rv != CKR_OK) return Rv(rv);
  // SlotID and CertLabel are not set below and keep their defaults; a caller that needs them fills
  // them in.
  TokenInfo t;
  t.Label = FieldText(ti.label, sizeof ti.label);
  t.ManufacturerID = FieldText(ti.manufacturerID, sizeof ti.manufacturerID);
  t.Model = FieldText(ti.model, sizeof ti.model);
  t.SerialNumber = FieldText(ti.serialNumber, sizeof ti.serialNumber);
  t.Flags = ti.flags;
  t.MaxSessionCount = ti.ulMaxSessionCount;
  t.SessionCount = ti.ulSessionCount;
  t.MaxRwSessionCount = ti.ulMaxRwSessionCount;
  t.RwSessionCount = ti.ulRwSessionCount;
  t.MaxPinLen = ti.ulMaxPinLen;
  t.MinPinLen = ti.ulMinPinLen;
  t.TotalPublicMemory = ti.ulTotalPublicMemory;
  t.FreePublicMemory = ti.ulFreePublicMemory;
  t.TotalPrivateMemory = ti.ulTotalPrivateMemory;
  t.FreePrivateMemory = ti.ulFreePrivateMemory;
  t.HardwareVersion = Ver(ti.hardwareVersion);
  t.FirmwareVersion = Ver(ti.firmwareVersion);
  t.UTCTime = FieldText(ti.utcTime, sizeof ti.utcTime);
  return t;
}

Result<std::vector<Mechanism>> Ctx::GetMechanismList(CK_SLOT_ID slot) {
  REC_OR_FAIL();
  // Passing true accepts a size query that answers CKR_BUFFER_TOO_SMALL but still leaves the
  // number of mechanisms.
  auto types = CountList<CK_MECHANISM_TYPE>(true, [&](CK_MECHANISM_TYPE* list, CK_ULONG* n) {
    return f->C_GetMechanismList(slot, list, n);
  });
  if (!types) return std::unexpected(types.error());
  std::vector<Mechanism> out;
  out.reserve(types->size());
  // These entries carry a type and no parameter, so a mechanism that needs one must be given it
  // before use.
  for (auto t : *types) out.push_back(NewMechanism(t));
  return out;
}

Result<MechanismInfo> Ctx::GetMechanismInfo(CK_SLOT_ID slot, std::span<const Mechanism> m) {
  REC_OR_FAIL();
  if (m.empty()) return common::Fail("expected exactly one mechanism");
  CK_MECHANISM_INFO mi;
  std::memset(&mi, 0, sizeof mi);
  if (CK_RV rv = f->C_GetMechanismInfo(slot, m[0].Type, &mi); rv != CKR_OK) return Rv(rv);
  return MechanismInfo{mi.ulMinKeySize, mi.ulMaxKeySize, mi.flags};
}

// ---- Tokens, PINs, sessions ----

Status Ctx::InitToken(CK_SLOT_ID slot, std::string_view pin, std::string_view label) {
  REC_OR_FAIL();
  SecretString p(pin);
  // C_InitToken has no length argument for the label and reads 32 bytes; a shorter buffer would be
  // read past its end.
  SecretString l(PadLabel(label));
  return Check(f->C_InitToken(slot, p.ptr(), p.len(), l.ptr()));
}

Status Ctx::InitPIN(SessionHandle sh, std::string_view pin) {
  REC_OR_FAIL();
  SecretString p(pin);
  return Check(f->C_InitPIN(sh, p.ptr(), p.len()));
}

Status Ctx::SetPIN(SessionHandle sh, std::string_view old_pin, std::string_view new_pin) {
  REC_OR_FAIL();
  // Both copies live until the function returns, after the module has read them, and are wiped
  // then. An empty PIN goes over as a valid pointer with length 0, not as null the way Login
  // passes it.
  SecretString o(old_pin), n(new_pin);
  return Check(f->C_SetPIN(sh, o.ptr(), o.len(), n.ptr(), n.len()));
}

Result<SessionHandle> Ctx::OpenSession(CK_SLOT_ID slot, CK_FLAGS flags) {
  REC_OR_FAIL();
  CK_SESSION_HANDLE sh = 0;
  // The null arguments are the application pointer and the notification callback: no callbacks
  // from the module are asked for.
  if (CK_RV rv = f->C_OpenSession(slot, flags, nullptr, nullptr, &sh); rv != CKR_OK) return Rv(rv);
  return sh;
}

Status Ctx::CloseSession(SessionHandle sh) {
  REC_OR_FAIL();
  return Check(f->C_CloseSession(sh));
}

Status Ctx::CloseAllSessions(CK_SLOT_ID slot) {
  REC_OR_FAIL();
  return Check(f->C_CloseAllSessions(slot));
}

Result<SessionInfo> Ctx::GetSessionInfo(SessionHandle sh) {
  REC_OR_FAIL();
  CK_SESSION_INFO si;
  std::memset(&si, 0, sizeof si);
  if (CK_RV rv = f->C_GetSessionInfo(sh, &si); rv != CKR_OK) return Rv(rv);
  return SessionInfo{si.slotID, si.state, si.flags, si.ulDeviceError};
}

Result<Bytes> Ctx::GetOperationState(SessionHandle sh) {
  REC_OR_FAIL();
  // No input bounds the size of the state, so the fixed limit applies.
  return Output(kMaxOutputLen, [&](CK_BYTE_PTR out, CK_ULONG* n) { return f->C_GetOperationState(sh, out, n); });
}

Status Ctx::SetOperationState(SessionHandle sh, std::span<const uint8_t> state, ObjectHandle encrypt_key,
                              ObjectHandle auth_key) {
  REC_OR_FAIL();
  return Check(f->C_SetOperationState(sh, Msg(state), state.size(), encrypt_key, auth_key));
}

Status Ctx::Login(SessionHandle sh, CK_USER_TYPE user, std::string_view pin) {
  REC_OR_FAIL();
  // Null selects the token's own PIN entry, such as a keypad. A SecretString of an empty text
  // would give a non-null pointer and so mean an empty PIN.
  if (pin.empty()) return Check(f->C_Login(sh, user, nullptr, 0));
  SecretString p(pin);
  return Check(f->C_Login(sh, user, p.ptr(), p.len()));
}

Status Ctx::Logout(SessionHandle sh) {
  REC_OR_FAIL();
  return Check(f->C_Logout(sh));
}

// ---- Objects ----

Result<ObjectHandle> Ctx::CreateObject(SessionHandle sh, std::span<const Attribute> temp) {
  REC_OR_FAIL();
  // The template owns the bytes its records point to, so it has to stay alive across the module
  // call; the same holds in the other calls that take attributes.
  CTemplate t(temp);
  CK_OBJECT_HANDLE o = 0;
  if (CK_RV rv = f->C_CreateObject(sh, t.data(), t.count(), &o); rv != CKR_OK) return Rv(rv);
  return o;
}

Result<ObjectHandle> Ctx::CopyObject(SessionHandle sh, ObjectHandle o, std::span<const Attribute> temp) {
  REC_OR_FAIL();
  CTemplate t(temp);
  CK_OBJECT_HANDLE n = 0;
  if (CK_RV rv = f->C_CopyObject(sh, o, t.data(), t.count(), &n); rv != CKR_OK) return Rv(rv);
  // The handle of the new object; `o` still names the original.
  return n;
}

Status Ctx::DestroyObject(SessionHandle sh, ObjectHandle o) {
  REC_OR_FAIL();
  return Check(f->C_DestroyObject(sh, o));
}

Result<CK_ULONG> Ctx::GetObjectSize(SessionHandle sh, ObjectHandle o) {
  REC_OR_FAIL();
  CK_ULONG size = 0;
  if (CK_RV rv = f->C_GetObjectSize(sh, o, &size); rv != CKR_OK) return Rv(rv);
  return size;
}

Result<std::vector<Attribute>> Ctx::GetAttributeValue(SessionHandle sh, ObjectHandle o,
                                                      std::span<const Attribute> a) {
  REC_OR_FAIL();
  // With no attributes there is nothing to ask, so the module is not called and the result is an
  // empty list.
  if (a.empty()) return std::vector<Attribute>{};
  std::vector<CK_ATTRIBUTE> t(a.size());
  auto query = [&] {
    // Rebuilding the records from scratch matters on a retry: the old pValue pointers refer to
    // buffers freed at the end of the round, and the old lengths may have been overwritten.
    for (size_t i = 0; i < a.size(); ++i) t[i] = CK_ATTRIBUTE{a[i].Type, nullptr, 0};
    return f->C_GetAttributeValue(sh, o, t.data(), t.size());
  };
  CK_RV rv = query();
  // A code other than CKR_OK fails the whole request, even if some of the lengths were filled in.
  if (rv != CKR_OK) return Rv(rv);
  for (int round = 0; round < kMaxFetchRounds; ++round) {
    std::vector<Bytes> values(a.size());
    std::vector<CK_ULONG> room(a.size(), 0);
    for (size_t i = 0; i < a.size(); ++i) {
      CK_ULONG n = t[i].ulValueLen;
      // The marker is the largest CK_ULONG, so it must be recognised before the size limit or it
      // would be taken for a huge length. pValue stays null, and `room` remembers the case for the
      // loop after the fetch.
      if (n == CK_UNAVAILABLE_INFORMATION) {
        room[i] = CK_UNAVAILABLE_INFORMATION;
        continue;
      }
      if (n > kMaxAttributeLen) {
        spdlog::error("pkcs11: module reported {} bytes for attribute 0x{:X}, above the limit", n, a[i].Type);
        return Rv(CKR_HOST_MEMORY);
      }
      // As in Output, one spare byte keeps pValue non-null for a zero length. `values` is not
      // resized after this, so the pointers stored in `t` hold until the results are collected.
      values[i].assign(std::max<CK_ULONG>(n, 1), 0);
      room[i] = n;
      t[i].pValue = values[i].data();
    }
    rv = f->C_GetAttributeValue(sh, o, t.data(), t.size());
    // Lengths are not taken from the failed fetch here, since it may have marked some of them
    // unavailable; a fresh query gives them for the whole list.
    if (rv == CKR_BUFFER_TOO_SMALL) {
      // The object changed between the calls: ask for the lengths again.
      if (CK_RV q = query(); q != CKR_OK) return Rv(q);
      continue;
    }
    if (rv != CKR_OK) return Rv(rv);
    std::vector<Attribute> out;
    out.reserve(a.size());
    for (size_t i = 0; i < a.size(); ++i) {
      CK_ULONG got = t[i].ulValueLen;
      // An attribute can also become unavailable between the query and the fetch; both cases give
      // the type with an empty value, which keeps the results lined up with the request.
      if (room[i] == CK_UNAVAILABLE_INFORMATION || got == CK_UNAVAILABLE_INFORMATION) {
        out.push_back(Attribute{a[i].Type, {}});
        continue;
      }
      // Growing the vector to a length the module did not have room for would pass zero bytes off
      // as attribute data.
      if (got > room[i]) {
        spdlog::error("pkcs11: module claims {} bytes for attribute 0x{:X} in room for {}", got, a[i].Type, room[i]);
        return Rv(CKR_GENERAL_ERROR);
      }
      values[i].resize(got);
      out.push_back(Attribute{a[i].Type, std::move(values[i])});
    }
    return out;
  }
  // Reached when the fetch was too small in four rounds running, which stops an object that keeps
  // changing from holding the caller here.
  return Rv(CKR_BUFFER_TOO_SMALL);
}

Status Ctx::SetAttributeValue(SessionHandle sh, ObjectHandle o, std::span<const Attribute> a) {
  REC_OR_FAIL();
  CTemplate t(a);
  return Check(f->C_SetAttributeValue(sh, o, t.data(), t.count()));
}

Status Ctx::FindObjectsInit(SessionHandle sh, std::span<const Attribute> temp) {
  REC_OR_FAIL();
  CTemplate t(temp);
  // The template is needed just for this call. Without attributes it is a null pointer with count
  // 0, which matches every object the session can see. Later FindObjects calls continue this
  // search until FindObjectsFinal ends it.
  return Check(f->C_FindObjectsInit(sh, t.data(), t.count()));
}

Result<FoundObjects> Ctx::FindObjects(SessionHandle sh, CK_ULONG max) {
  REC_OR_FAIL();
  // A request for 100000 is lowered to 65536, and `more` is then judged against the lowered
  // number.
  if (max > kMaxListCount) max = kMaxListCount;
  // The spare entry for max 0 gives the module a valid pointer, while max itself is passed
  // unchanged.
  std::vector<CK_OBJECT_HANDLE> room(std::max<CK_ULONG>(max, 1), 0);
  CK_ULONG count = 0;
  if (CK_RV rv = f->C_FindObjects(sh, room.data(), max, &count); rv != CKR_OK) return Rv(rv);
  FoundObjects r;
  // Never copy more than the room holds, whatever count the module reports.
  r.more = count > max;
  // With max 10 and a reported count of 12, ten handles are returned and `more` is true; with a
  // count of 3 the seven unused zero entries are cut off.
  room.resize(std::min(count, max));
  r.handles = std::move(room);
  return r;
}

Status Ctx::FindObjectsFinal(SessionHandle sh) {
  REC_OR_FAIL();
  // Ends the active search; until then the session cannot start another one.
  return Check(f->C_FindObjectsFinal(sh));
}

// ---- Cryptographic operations ----

#define MECH_OR_FAIL(m)                          \
  auto cm = CMechanism::Make(m);                 \
  if (!cm) return std::unexpected(cm.error())

Status Ctx::EncryptInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle o) {
  REC_OR_FAIL();
  // Declares `cm`, which owns the mechanism and its parameter blocks and must outlive the module
  // call. A wrong mechanism count returns here, before an operation has been started in the
  // session.
  MECH_OR_FAIL(m);
  return Check(f->C_EncryptInit(sh, (*cm)->get(), o));
}

// Uses `f` and `sh` from the calling function, so REC_OR_FAIL must come first. The input is passed
// again for the length query and for every fetch, so the caller's bytes must stay unchanged until
// the wrapper returns.
#define OUTPUT_OF(fn, input)                                                                                      \
  Output(OutputCap((input).size()),                                                                               \
         [&](CK_BYTE_PTR out, CK_ULONG* n) { return f->fn(sh, Msg(input), (input).size(), out, n); })
// There is no input to derive a limit from, so the fixed one is used.
#define OUTPUT_FINAL(fn) Output(kMaxOutputLen, [&](CK_BYTE_PTR out, CK_ULONG* n) { return f->fn(sh, out, n); })

Result<Bytes> Ctx::Encrypt(SessionHandle sh, std::span<const uint8_t> message) {
  REC_OR_FAIL();
  // The successful fetch also ends the operation, so a one-shot call needs no EncryptFinal after
  // it.
  return OUTPUT_OF(C_Encrypt, message);
}
Result<Bytes> Ctx::EncryptUpdate(SessionHandle sh, std::span<const uint8_t> plain) {
  REC_OR_FAIL();
  // The length query does not consume the part; the fetch does. The result may be empty while the
  // module still holds back an incomplete block.
  return OUTPUT_OF(C_EncryptUpdate, plain);
}
Result<Bytes> Ctx::EncryptFinal(SessionHandle sh) {
  REC_OR_FAIL();
  return OUTPUT_FINAL(C_EncryptFinal);
}
Status Ctx::DecryptInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle o) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  return Check(f->C_DecryptInit(sh, (*cm)->get(), o));
}
Result<Bytes> Ctx::Decrypt(SessionHandle sh, std::span<const uint8_t> cipher) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_Decrypt, cipher);
}
Result<Bytes> Ctx::DecryptUpdate(SessionHandle sh, std::span<const uint8_t> cipher) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_DecryptUpdate, cipher);
}
Result<Bytes> Ctx::DecryptFinal(SessionHandle sh) {
  REC_OR_FAIL();
  // Padding is checked at this point, so earlier DecryptUpdate output should not be taken as
  // complete until this succeeds.
  return OUTPUT_FINAL(C_DecryptFinal);
}
Status Ctx::DigestInit(SessionHandle sh, std::span<const Mechanism> m) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  return Check(f->C_DigestInit(sh, (*cm)->get()));
}
Result<Bytes> Ctx::Digest(SessionHandle sh, std::span<const uint8_t> message) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_Digest, message);
}
Status Ctx::DigestUpdate(SessionHandle sh, std::span<const uint8_t> message) {
  REC_OR_FAIL();
  return Check(f->C_DigestUpdate(sh, Msg(message), message.size()));
}
Status Ctx::DigestKey(SessionHandle sh, ObjectHandle key) {
  REC_OR_FAIL();
  // Feeds the value of a key into the running digest without the key leaving the module.
  return Check(f->C_DigestKey(sh, key));
}
Result<Bytes> Ctx::DigestFinal(SessionHandle sh) {
  REC_OR_FAIL();
  return OUTPUT_FINAL(C_DigestFinal);
}
Status Ctx::SignInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle o) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  return Check(f->C_SignInit(sh, (*cm)->get(), o));
}
Result<Bytes> Ctx::Sign(SessionHandle sh, std::span<const uint8_t> message) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_Sign, message);
}
Status Ctx::SignUpdate(SessionHandle sh, std::span<const uint8_t> message) {
  REC_OR_FAIL();
  return Check(f->C_SignUpdate(sh, Msg(message), message.size()));
}
Result<Bytes> Ctx::SignFinal(SessionHandle sh) {
  REC_OR_FAIL();
  return OUTPUT_FINAL(C_SignFinal);
}
Status Ctx::SignRecoverInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle key) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  return Check(f->C_SignRecoverInit(sh, (*cm)->get(), key));
}
Result<Bytes> Ctx::SignRecover(SessionHandle sh, std::span<const uint8_t> data) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_SignRecover, data);
}
Status Ctx::VerifyInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle key) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  return Check(f->C_VerifyInit(sh, (*cm)->get(), key));
}
Status Ctx::Verify(SessionHandle sh, std::span<const uint8_t> data, std::span<const uint8_t> signature) {
  REC_OR_FAIL();
  // A signature that does not match comes back as an error, not as a false value; ReturnCode tells
  // it apart from a device or session failure.
  return Check(f->C_Verify(sh, Msg(data), data.size(), Msg(signature), signature.size()));
}
Status Ctx::VerifyUpdate(SessionHandle sh, std::span<const uint8_t> part) {
  REC_OR_FAIL();
  return Check(f->C_VerifyUpdate(sh, Msg(part), part.size()));
}
Status Ctx::VerifyFinal(SessionHandle sh, std::span<const uint8_t> signature) {
  REC_OR_FAIL();
  return Check(f->C_VerifyFinal(sh, Msg(signature), signature.size()));
}
Status Ctx::VerifyRecoverInit(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle key) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  return Check(f->C_VerifyRecoverInit(sh, (*cm)->get(), key));
}
Result<Bytes> Ctx::VerifyRecover(SessionHandle sh, std::span<const uint8_t> signature) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_VerifyRecover, signature);
}
Result<Bytes> Ctx::DigestEncryptUpdate(SessionHandle sh, std::span<const uint8_t> part) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_DigestEncryptUpdate, part);
}
Result<Bytes> Ctx::DecryptDigestUpdate(SessionHandle sh, std::span<const uint8_t> cipher) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_DecryptDigestUpdate, cipher);
}
Result<Bytes> Ctx::SignEncryptUpdate(SessionHandle sh, std::span<const uint8_t> part) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_SignEncryptUpdate, part);
}
Result<Bytes> Ctx::DecryptVerifyUpdate(SessionHandle sh, std::span<const uint8_t> cipher) {
  REC_OR_FAIL();
  return OUTPUT_OF(C_DecryptVerifyUpdate, cipher);
}

// ---- Keys and random ----

Result<ObjectHandle> Ctx::GenerateKey(SessionHandle sh, std::span<const Mechanism> m,
                                      std::span<const Attribute> temp) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  // Lives beside `cm` until the return, since the module reads both through raw pointers.
  CTemplate t(temp);
  CK_OBJECT_HANDLE o = 0;
  if (CK_RV rv = f->C_GenerateKey(sh, (*cm)->get(), t.data(), t.count(), &o); rv != CKR_OK) return Rv(rv);
  return o;
}

Result<KeyPair> Ctx::GenerateKeyPair(SessionHandle sh, std::span<const Mechanism> m, std::span<const Attribute> pub,
                                     std::span<const Attribute> priv) {
  REC_OR_FAIL();
  // Two separate templates, so the public and private attributes keep their own blocks and counts.
  CTemplate tpub(pub);
  CTemplate tpriv(priv);
  MECH_OR_FAIL(m);
  KeyPair kp;
  CK_RV rv = f->C_GenerateKeyPair(sh, (*cm)->get(), tpub.data(), tpub.count(), tpriv.data(), tpriv.count(), &kp.pub,
                                  &kp.priv);
  // The handles are written straight into `kp`, so a failure must return before it can be handed
  // out.
  if (rv != CKR_OK) return Rv(rv);
  return kp;
}

Result<Bytes> Ctx::WrapKey(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle wrapping_key,
                           ObjectHandle key) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  // The mechanism is built once, before the length query, so the query and the fetches see the
  // same parameter blocks. The key size is not known here, hence the fixed limit.
  return Output(kMaxOutputLen, [&](CK_BYTE_PTR out, CK_ULONG* n) {
    return f->C_WrapKey(sh, (*cm)->get(), wrapping_key, key, out, n);
  });
}

Result<ObjectHandle> Ctx::UnwrapKey(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle unwrapping_key,
                                    std::span<const uint8_t> wrapped_key, std::span<const Attribute> a) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  CTemplate t(a);
  CK_OBJECT_HANDLE o = 0;
  // The template describes the object to be created from the unwrapped bytes; the caller gets its
  // handle and not the key value.
  CK_RV rv = f->C_UnwrapKey(sh, (*cm)->get(), unwrapping_key, Msg(wrapped_key), wrapped_key.size(), t.data(),
                            t.count(), &o);
  if (rv != CKR_OK) return Rv(rv);
  return o;
}

Result<ObjectHandle> Ctx::DeriveKey(SessionHandle sh, std::span<const Mechanism> m, ObjectHandle base_key,
                                    std::span<const Attribute> a) {
  REC_OR_FAIL();
  MECH_OR_FAIL(m);
  CTemplate t(a);
  CK_OBJECT_HANDLE o = 0;
  // `base_key` stays as it is, and the derived key is a new object with its own handle.
  if (CK_RV rv = f->C_DeriveKey(sh, (*cm)->get(), base_key, t.data(), t.count(), &o); rv != CKR_OK) return Rv(rv);
  return o;
}

Status Ctx::SeedRandom(SessionHandle sh, std::span<const uint8_t> seed) {
  REC_OR_FAIL();
  return Check(f->C_SeedRandom(sh, Msg(seed), seed.size()));
}

Result<Bytes> Ctx::GenerateRandom(SessionHandle sh, CK_ULONG length) {
  REC_OR_FAIL();
  // The length comes from the caller, so no size query is needed; the limit is checked before
  // anything is allocated.
  if (length > kMaxOutputLen) return Rv(CKR_HOST_MEMORY);
  // A length of 0 still reaches the module, with a valid pointer, and the resize below then yields
  // an empty result.
  Bytes buf(std::max<CK_ULONG>(length, 1), 0);
  if (CK_RV rv = f->C_GenerateRandom(sh, buf.data(), length); rv != CKR_OK) return Rv(rv);
  buf.resize(length);
  return buf;
}

}  // namespace dastrin::pkcs11

// Test stand-in for the USB key vendor's PKCS#11 module: forwards to SoftHSM2 and adds what the vendor
// module has and SoftHSM2 lacks:
//  - ETC_GetFunctionListEx with ETC_InitTokenInit (C_InitToken, then an R/W session logged in as the
//    security officer) and ETC_InitTokenFinal (logout, close);
//  - blocking slot events, fed by EtokenShim_Unplug/EtokenShim_Plug; an unplugged slot has no token;
//  - the vendor's FIPS feature object (CKO_HW_FEATURE of type 0x80005002 with the one-byte attributes
//    0x8000111E "FIPS on" and 0x8000111F "FIPS supported"), per token serial, present and on by default.
// Never installed. The target module is $ETOKEN_SHIM_TARGET, else SoftHSM2's, loaded at C_GetFunctionList.
// A process that cannot call the control functions (dastrin run as a child) is controlled through the file
// named by $ETOKEN_SHIM_CONTROL, read every 100 ms while a slot-event wait runs and at every slot list:
//   unplug <slot>                               one line per unplugged slot; a slot not named is plugged
//   fips <serial> <present> <support> <state>   0 or 1 each
//   fail <function> <rv> [after <function>]     every call of C_Sign, C_GetTokenInfo, C_CreateObject,
//                                               C_GenerateKeyPair, C_GetAttributeValue (of the token's
//                                               objects) or C_SetAttributeValue answers rv (decimal or 0x
//                                               hex) without reaching the token; with "after", only once
//                                               the other function has been called since the line was read
// The file is also read at each call those fault lines name.
#include <dlfcn.h>

#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <deque>
#include <fstream>
#include <sstream>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "dastrin/keys/etoken.h"

#define SHIM_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

constexpr CK_OBJECT_HANDLE kFipsHandle = 0xFEED0001;
constexpr CK_HW_FEATURE_TYPE kFipsFeatureType = 0x80005002;
constexpr CK_ATTRIBUTE_TYPE kFipsState = 0x8000111E;
constexpr CK_ATTRIBUTE_TYPE kFipsSupport = 0x8000111F;

struct Fips {
  bool present = true;
  bool support = true;
  bool state = true;
};

// A call that fails on purpose, for the failures that come after key generation.
struct FaultLine {
  CK_RV rv = CKR_OK;
  std::string after;  // empty: from the start
  bool armed = false;
};

struct State {
  std::mutex mu;
  std::condition_variable cv;
  CK_FUNCTION_LIST* real = nullptr;
  CK_FUNCTION_LIST list{};
  bool initialized = false;
  unsigned long finalize_gen = 0;
  std::set<CK_SLOT_ID> unplugged;
  std::deque<CK_SLOT_ID> events;
  std::map<std::string, Fips> fips;               // by token serial
  std::map<CK_SESSION_HANDLE, bool> fips_search;  // session -> feature object still to hand out
  CK_RV fail_next_initialize = CKR_OK;
  bool zero_session = false;
  // Records for assertions.
  CK_SLOT_ID init_slot = 0;
  CK_ULONG init_retry = 0;
  std::string init_label;
  CK_ULONG init_pin_len = 0;
  int init_calls = 0;
  CK_ULONG sign_input_len = 0;
  bool wait_unsupported = false;
  int wait_calls = 0;
  std::map<std::string, FaultLine> faults;  // by function name
  // C_Finalize must not run under the shim's own forwarded calls (unplugging closes sessions).
  std::shared_mutex life;
};

// Never destroyed: a thread may still wait on it while the process exits.
State& S() {
  static State* s = new State();
  return *s;
}

bool Unplugged(CK_SLOT_ID slot) {
  std::lock_guard lk(S().mu);
  return S().unplugged.count(slot) != 0;
}

std::string SerialOfSession(CK_SESSION_HANDLE sh) {
  CK_SESSION_INFO si;
  if (S().real->C_GetSessionInfo(sh, &si) != CKR_OK) return {};
  CK_TOKEN_INFO ti;
  if (S().real->C_GetTokenInfo(si.slotID, &ti) != CKR_OK) return {};
  std::string s(reinterpret_cast<const char*>(ti.serialNumber), sizeof ti.serialNumber);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

Fips FipsOf(const std::string& serial) {
  std::lock_guard lk(S().mu);
  auto it = S().fips.find(serial);
  return it == S().fips.end() ? Fips{} : it->second;
}

bool ULongIs(const CK_ATTRIBUTE& a, CK_ULONG v) {
  if (a.ulValueLen != sizeof(CK_ULONG) || !a.pValue) return false;
  CK_ULONG x;
  std::memcpy(&x, a.pValue, sizeof x);
  return x == v;
}

bool IsFipsSearch(CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (n != 2 || !t) return false;
  bool cls = false, type = false;
  for (CK_ULONG i = 0; i < n; ++i) {
    if (t[i].type == CKA_CLASS) cls = ULongIs(t[i], CKO_HW_FEATURE);
    if (t[i].type == CKA_HW_FEATURE_TYPE) type = ULongIs(t[i], kFipsFeatureType);
  }
  return cls && type;
}

void Event(CK_SLOT_ID slot);
void SetUnplugged(CK_SLOT_ID slot, bool unplugged);

// Applies the control file, when there is one and it changed.
void PollControl() {
  const char* path = std::getenv("ETOKEN_SHIM_CONTROL");
  if (!path || !*path) return;
  std::ifstream f(path);
  if (!f) return;
  std::stringstream buf;
  buf << f.rdbuf();
  const std::string text = buf.str();
  static std::mutex poll_mu;
  static std::string* last = new std::string("\x01");
  std::lock_guard pl(poll_mu);
  if (text == *last) return;
  *last = text;
  std::set<CK_SLOT_ID> want;
  std::map<std::string, FaultLine> faults;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream w(line);
    std::string word;
    w >> word;
    if (word == "unplug") {
      CK_SLOT_ID slot;
      if (w >> slot) want.insert(slot);
    } else if (word == "fail") {
      std::string function, rv, after_word, after;
      if (w >> function >> rv) {
        if (w >> after_word >> after && after_word != "after") after.clear();
        faults[function] = FaultLine{static_cast<CK_RV>(std::strtoul(rv.c_str(), nullptr, 0)), after, after.empty()};
      }
    } else if (word == "fips") {
      std::string serial;
      int present = 1, support = 1, state = 1;
      if (w >> serial >> present >> support >> state) {
        std::lock_guard lk(S().mu);
        S().fips[serial] = Fips{present != 0, support != 0, state != 0};
      }
    }
  }
  std::set<CK_SLOT_ID> now;
  {
    std::lock_guard lk(S().mu);
    now = S().unplugged;
    S().faults = std::move(faults);
  }
  for (CK_SLOT_ID slot : want)
    if (!now.count(slot)) SetUnplugged(slot, true);
  for (CK_SLOT_ID slot : now)
    if (!want.count(slot)) SetUnplugged(slot, false);
}

// The return code a fault line gives this call of `function`, else CKR_OK; arms the lines waiting for it.
CK_RV Injected(const char* function) {
  if (std::getenv("ETOKEN_SHIM_CONTROL")) PollControl();
  std::lock_guard lk(S().mu);
  CK_RV rv = CKR_OK;
  if (auto it = S().faults.find(function); it != S().faults.end() && it->second.armed) rv = it->second.rv;
  for (auto& [name, f] : S().faults)
    if (!f.armed && f.after == function) f.armed = true;
  return rv;
}

// ---- Overridden functions ----

CK_RV Initialize(void* args) {
  {
    std::lock_guard lk(S().mu);
    if (S().fail_next_initialize != CKR_OK) {
      CK_RV rv = S().fail_next_initialize;
      S().fail_next_initialize = CKR_OK;
      return rv;
    }
  }
  CK_RV rv = S().real->C_Initialize(args);
  if (rv == CKR_OK) {
    std::lock_guard lk(S().mu);
    S().initialized = true;
    S().events.clear();
  }
  return rv;
}

CK_RV Finalize(void* reserved) {
  std::unique_lock life(S().life);
  CK_RV rv = S().real->C_Finalize(reserved);
  {
    std::lock_guard lk(S().mu);
    S().initialized = false;
    ++S().finalize_gen;
    S().fips_search.clear();
  }
  S().cv.notify_all();
  return rv;
}

CK_RV GetSlotList(CK_BBOOL present, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  PollControl();
  if (!present) return S().real->C_GetSlotList(present, list, count);
  if (!count) return CKR_ARGUMENTS_BAD;
  CK_ULONG n = 0;
  CK_RV rv = S().real->C_GetSlotList(present, nullptr, &n);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> all(n + 1);
  rv = S().real->C_GetSlotList(present, all.data(), &n);
  if (rv != CKR_OK) return rv;
  std::vector<CK_SLOT_ID> shown;
  for (CK_ULONG i = 0; i < n; ++i)
    if (!Unplugged(all[i])) shown.push_back(all[i]);
  if (!list) {
    *count = shown.size();
    return CKR_OK;
  }
  if (*count < shown.size()) {
    *count = shown.size();
    return CKR_BUFFER_TOO_SMALL;
  }
  std::copy(shown.begin(), shown.end(), list);
  *count = shown.size();
  return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  CK_RV rv = S().real->C_GetSlotInfo(slot, info);
  if (rv == CKR_OK && Unplugged(slot)) info->flags &= ~CKF_TOKEN_PRESENT;
  return rv;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (Unplugged(slot)) return CKR_TOKEN_NOT_PRESENT;
  if (CK_RV rv = Injected("C_GetTokenInfo"); rv != CKR_OK) return rv;
  return S().real->C_GetTokenInfo(slot, info);
}

CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS flags, void* app, CK_NOTIFY notify, CK_SESSION_HANDLE_PTR sh) {
  if (Unplugged(slot)) return CKR_TOKEN_NOT_PRESENT;
  return S().real->C_OpenSession(slot, flags, app, notify, sh);
}

CK_RV InitToken(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG len, CK_UTF8CHAR_PTR label) {
  if (Unplugged(slot)) return CKR_TOKEN_NOT_PRESENT;
  return S().real->C_InitToken(slot, pin, len, label);
}

CK_RV WaitForSlotEvent(CK_FLAGS flags, CK_SLOT_ID_PTR slot, void*) {
  std::unique_lock lk(S().mu);
  ++S().wait_calls;
  if (!S().initialized) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // Like SoftHSM2 itself: no blocking waits.
  if (S().wait_unsupported && !(flags & CKF_DONT_BLOCK)) return CKR_FUNCTION_NOT_SUPPORTED;
  const unsigned long gen = S().finalize_gen;
  const bool polled = std::getenv("ETOKEN_SHIM_CONTROL") != nullptr;
  if (flags & CKF_DONT_BLOCK) {
    if (polled) {
      lk.unlock();
      PollControl();
      lk.lock();
    }
    if (S().events.empty()) return CKR_NO_EVENT;
  } else {
    auto ready = [&] { return !S().events.empty() || S().finalize_gen != gen; };
    while (!ready()) {
      if (!polled) {
        S().cv.wait(lk, ready);
        break;
      }
      S().cv.wait_for(lk, std::chrono::milliseconds(100), ready);
      lk.unlock();
      PollControl();
      lk.lock();
    }
    if (S().finalize_gen != gen) return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  *slot = S().events.front();
  S().events.pop_front();
  return CKR_OK;
}

CK_RV FindObjectsInit(CK_SESSION_HANDLE sh, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (!IsFipsSearch(t, n)) return S().real->C_FindObjectsInit(sh, t, n);
  CK_SESSION_INFO si;
  if (CK_RV rv = S().real->C_GetSessionInfo(sh, &si); rv != CKR_OK) return rv;
  bool present = FipsOf(SerialOfSession(sh)).present;
  std::lock_guard lk(S().mu);
  if (S().fips_search.count(sh)) return CKR_OPERATION_ACTIVE;
  S().fips_search[sh] = present;
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  {
    std::lock_guard lk(S().mu);
    auto it = S().fips_search.find(sh);
    if (it != S().fips_search.end()) {
      *count = 0;
      if (it->second && max >= 1) {
        out[0] = kFipsHandle;
        *count = 1;
        it->second = false;
      }
      return CKR_OK;
    }
  }
  return S().real->C_FindObjects(sh, out, max, count);
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE sh) {
  {
    std::lock_guard lk(S().mu);
    if (S().fips_search.erase(sh)) return CKR_OK;
  }
  return S().real->C_FindObjectsFinal(sh);
}

// One attribute answered by the shim with the standard's length conventions.
CK_RV Answer(CK_ATTRIBUTE& a, const void* v, CK_ULONG len) {
  if (!a.pValue) {
    a.ulValueLen = len;
    return CKR_OK;
  }
  if (a.ulValueLen < len) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(a.pValue, v, len);
  a.ulValueLen = len;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (o != kFipsHandle) {
    if (CK_RV rv = Injected("C_GetAttributeValue"); rv != CKR_OK) return rv;
    return S().real->C_GetAttributeValue(sh, o, t, n);
  }
  Fips f = FipsOf(SerialOfSession(sh));
  if (!f.present) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV result = CKR_OK;
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_RV rv;
    const CK_ULONG cls = CKO_HW_FEATURE, type = kFipsFeatureType;
    const CK_BYTE state = f.state ? 1 : 0, support = f.support ? 1 : 0;
    switch (t[i].type) {
      case CKA_CLASS: rv = Answer(t[i], &cls, sizeof cls); break;
      case CKA_HW_FEATURE_TYPE: rv = Answer(t[i], &type, sizeof type); break;
      case kFipsState: rv = Answer(t[i], &state, 1); break;
      case kFipsSupport: rv = Answer(t[i], &support, 1); break;
      default:
        t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
        rv = CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rv != CKR_OK) result = rv;
  }
  return result;
}

CK_RV Sign(CK_SESSION_HANDLE sh, CK_BYTE_PTR data, CK_ULONG len, CK_BYTE_PTR sig, CK_ULONG_PTR sig_len) {
  if (CK_RV rv = Injected("C_Sign"); rv != CKR_OK) {
    // The operation ends with the failed call, as the standard has it for C_Sign.
    CK_BYTE out[512];
    CK_ULONG n = sizeof out;
    (void)S().real->C_Sign(sh, data, len, out, &n);
    return rv;
  }
  {
    std::lock_guard lk(S().mu);
    S().sign_input_len = len;
  }
  return S().real->C_Sign(sh, data, len, sig, sig_len);
}

CK_RV SetAttributeValue(CK_SESSION_HANDLE sh, CK_OBJECT_HANDLE o, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (CK_RV rv = Injected("C_SetAttributeValue"); rv != CKR_OK) return rv;
  return S().real->C_SetAttributeValue(sh, o, t, n);
}

CK_RV CreateObject(CK_SESSION_HANDLE sh, CK_ATTRIBUTE_PTR t, CK_ULONG n, CK_OBJECT_HANDLE_PTR o) {
  if (CK_RV rv = Injected("C_CreateObject"); rv != CKR_OK) return rv;
  return S().real->C_CreateObject(sh, t, n, o);
}

CK_RV GenerateKeyPair(CK_SESSION_HANDLE sh, CK_MECHANISM_PTR m, CK_ATTRIBUTE_PTR pub, CK_ULONG npub,
                      CK_ATTRIBUTE_PTR priv, CK_ULONG npriv, CK_OBJECT_HANDLE_PTR hpub, CK_OBJECT_HANDLE_PTR hpriv) {
  if (CK_RV rv = Injected("C_GenerateKeyPair"); rv != CKR_OK) return rv;
  return S().real->C_GenerateKeyPair(sh, m, pub, npub, priv, npriv, hpub, hpriv);
}

// ---- eToken extension ----

CK_RV NotSupported() { return CKR_FUNCTION_NOT_SUPPORTED; }

CK_RV EtcInitTokenInit(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_ULONG retry, CK_UTF8CHAR_PTR label,
                       CK_SESSION_HANDLE_PTR session) {
  bool zero;
  {
    std::lock_guard lk(S().mu);
    S().init_slot = slot;
    S().init_retry = retry;
    S().init_label = label ? std::string(reinterpret_cast<const char*>(label), 32) : std::string();
    S().init_pin_len = pin_len;
    ++S().init_calls;
    zero = S().zero_session;
  }
  if (zero) {
    *session = 0;
    return CKR_OK;
  }
  if (CK_RV rv = InitToken(slot, pin, pin_len, label); rv != CKR_OK) return rv;
  if (CK_RV rv = OpenSession(slot, CKF_RW_SESSION | CKF_SERIAL_SESSION, nullptr, nullptr, session); rv != CKR_OK)
    return rv;
  return S().real->C_Login(*session, CKU_SO, pin, pin_len);
}

CK_RV EtcInitTokenFinal(CK_SESSION_HANDLE session) {
  (void)S().real->C_Logout(session);
  return S().real->C_CloseSession(session);
}

CK_RV GetFunctionListEx(ETCK_FUNCTION_LIST_EX** out);

ETCK_FUNCTION_LIST_EX kEtcList = {
    {1, 0},
    0,
    &GetFunctionListEx,
    &NotSupported, &NotSupported, &NotSupported, &NotSupported, &NotSupported, &NotSupported,
    &NotSupported, &NotSupported, &NotSupported, &NotSupported, &NotSupported,
    &EtcInitTokenInit,
    &EtcInitTokenFinal,
    &NotSupported, &NotSupported, &NotSupported,
};

CK_RV GetFunctionListEx(ETCK_FUNCTION_LIST_EX** out) {
  if (!out) return CKR_ARGUMENTS_BAD;
  *out = &kEtcList;
  return CKR_OK;
}

CK_RV LoadTarget() {
  std::lock_guard lk(S().mu);
  if (S().real) return CKR_OK;
  const char* target = std::getenv("ETOKEN_SHIM_TARGET");
  std::string path = target && *target ? target : ETOKEN_SHIM_DEFAULT_TARGET;
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) return CKR_GENERAL_ERROR;
  auto get = reinterpret_cast<CK_C_GetFunctionList>(dlsym(h, "C_GetFunctionList"));
  CK_FUNCTION_LIST* real = nullptr;
  if (!get || get(&real) != CKR_OK || !real) return CKR_GENERAL_ERROR;
  S().real = real;
  S().list = *real;
  S().list.version = {2, 40};
  S().list.C_Initialize = &Initialize;
  S().list.C_Finalize = &Finalize;
  S().list.C_GetSlotList = &GetSlotList;
  S().list.C_GetSlotInfo = &GetSlotInfo;
  S().list.C_GetTokenInfo = &GetTokenInfo;
  S().list.C_OpenSession = &OpenSession;
  S().list.C_InitToken = &InitToken;
  S().list.C_WaitForSlotEvent = &WaitForSlotEvent;
  S().list.C_FindObjectsInit = &FindObjectsInit;
  S().list.C_FindObjects = &FindObjects;
  S().list.C_FindObjectsFinal = &FindObjectsFinal;
  S().list.C_GetAttributeValue = &GetAttributeValue;
  S().list.C_SetAttributeValue = &SetAttributeValue;
  S().list.C_Sign = &Sign;
  S().list.C_CreateObject = &CreateObject;
  S().list.C_GenerateKeyPair = &GenerateKeyPair;
  return CKR_OK;
}

void Event(CK_SLOT_ID slot) {
  S().events.push_back(slot);
  S().cv.notify_all();
}

void SetUnplugged(CK_SLOT_ID slot, bool unplugged) {
  if (!unplugged) {
    std::lock_guard lk(S().mu);
    if (S().unplugged.erase(slot)) Event(slot);
    return;
  }
  std::shared_lock life(S().life);
  bool initialized;
  {
    std::lock_guard lk(S().mu);
    if (!S().unplugged.insert(slot).second) return;
    initialized = S().initialized;
    Event(slot);
  }
  if (initialized) (void)S().real->C_CloseAllSessions(slot);
}

}  // namespace

SHIM_EXPORT CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR out) {
  if (!out) return CKR_ARGUMENTS_BAD;
  if (CK_RV rv = LoadTarget(); rv != CKR_OK) return rv;
  S().list.C_GetFunctionList = &C_GetFunctionList;
  *out = &S().list;
  return CKR_OK;
}

SHIM_EXPORT CK_RV ETC_GetFunctionListEx(ETCK_FUNCTION_LIST_EX** out) { return GetFunctionListEx(out); }

// ---- Control, for tests in the same process ----

// Takes the token out of the slot: its sessions end, it leaves the present-slot list, a waiter sees the slot.
SHIM_EXPORT void EtokenShim_Unplug(CK_SLOT_ID slot) { SetUnplugged(slot, true); }

SHIM_EXPORT void EtokenShim_Plug(CK_SLOT_ID slot) { SetUnplugged(slot, false); }

// The FIPS feature object of the token with this serial.
SHIM_EXPORT void EtokenShim_SetFips(const char* serial, int present, int support, int state) {
  std::lock_guard lk(S().mu);
  S().fips[serial ? serial : ""] = Fips{present != 0, support != 0, state != 0};
}

SHIM_EXPORT void EtokenShim_FailNextInitialize(CK_RV rv) {
  std::lock_guard lk(S().mu);
  S().fail_next_initialize = rv;
}

// ETC_InitTokenInit answers success with session 0 and does nothing.
SHIM_EXPORT void EtokenShim_ZeroSessionOnInit(int on) {
  std::lock_guard lk(S().mu);
  S().zero_session = on != 0;
}

// What the last ETC_InitTokenInit received; the number of calls so far. `label` gets 33 bytes.
SHIM_EXPORT int EtokenShim_LastInitTokenInit(CK_SLOT_ID* slot, CK_ULONG* retry, char* label, CK_ULONG* pin_len) {
  std::lock_guard lk(S().mu);
  *slot = S().init_slot;
  *retry = S().init_retry;
  std::memset(label, 0, 33);
  std::memcpy(label, S().init_label.data(), std::min<size_t>(S().init_label.size(), 32));
  *pin_len = S().init_pin_len;
  return S().init_calls;
}

// Length of the data of the last C_Sign.
SHIM_EXPORT CK_ULONG EtokenShim_LastSignInputLen() {
  std::lock_guard lk(S().mu);
  return S().sign_input_len;
}

// Blocking slot-event waits answer CKR_FUNCTION_NOT_SUPPORTED at once.
SHIM_EXPORT void EtokenShim_WaitUnsupported(int on) {
  std::lock_guard lk(S().mu);
  S().wait_unsupported = on != 0;
}

SHIM_EXPORT int EtokenShim_WaitCalls() {
  std::lock_guard lk(S().mu);
  return S().wait_calls;
}

// Calls of `function` answer `rv` (see the control file's fail lines); rv CKR_OK removes the line, a null
// function every line.
SHIM_EXPORT void EtokenShim_Fail(const char* function, CK_RV rv, const char* after) {
  std::lock_guard lk(S().mu);
  if (!function) {
    S().faults.clear();
    return;
  }
  if (rv == CKR_OK) {
    S().faults.erase(function);
    return;
  }
  std::string a = after ? after : "";
  S().faults[function] = FaultLine{rv, a, a.empty()};
}

// A lying PKCS#11 module: every answer of the module (return codes, reported lengths and counts, the bytes
// it writes) comes from the input. The module never writes past the room it is given, as no code can defend
// against that; everything else it may claim. The binding must neither read past a buffer nor allocate
// without bound, whatever it is told.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "dastrin/keys/pkcs11.h"
#include "fuzz/fuzz_util.h"

namespace {

namespace pk = dastrin::pkcs11;

// Feeds the module's answers from the input, byte by byte. Once the input runs out U8 gives 0
// without moving p, so ULong then gives 0, Rv gives CKR_OK and Fill writes zeros: an exhausted
// script still answers in a defined way. The bytes are borrowed and must outlive the run.
struct Script {
  const uint8_t* p = nullptr;
  size_t n = 0;
  uint8_t U8() {
    if (!n) return 0;
    --n;
    return *p++;
  }
  // One byte picks the kind of number. 0xFF, 0xFE and 0xFD lead to extreme claims, the last
  // building a full-width value from the bytes that follow, high byte first. The rest stay small
  // so that plausible lengths are common: 0x45 (69) gives 5.
  CK_ULONG ULong() {
    switch (uint8_t s = U8(); s) {
      case 0xFF: return CK_UNAVAILABLE_INFORMATION;
      case 0xFE: return 0xFFFFFFFE;
      case 0xFD: {
        CK_ULONG v = 0;
        for (size_t i = 0; i < sizeof v; ++i) v = (v << 8) | U8();
        return v;
      }
      default: return s % 64;
    }
  }
  // 200 of the 256 byte values mean success, so that scripts often get past the first call. The
  // others pick by remainder: 200 % 6 = 2 gives CKR_ATTRIBUTE_TYPE_INVALID.
  CK_RV Rv() {
    static const CK_RV codes[] = {CKR_BUFFER_TOO_SMALL, CKR_DEVICE_ERROR, CKR_ATTRIBUTE_TYPE_INVALID,
                                  CKR_ATTRIBUTE_SENSITIVE, CKR_HOST_MEMORY, 0x80000001};
    uint8_t s = U8();
    return s < 200 ? CKR_OK : codes[s % std::size(codes)];
  }
  void Fill(void* out, size_t len) {
    auto* o = static_cast<uint8_t*>(out);
    for (size_t i = 0; i < len; ++i) o[i] = U8();
  }
};
Script g;

// Writes at most the room given in *count, but then reports n whatever was written, even after a
// failure code. The room must be read before *count is overwritten.
template <typename T>
CK_RV List(T* list, CK_ULONG_PTR count) {
  CK_RV rv = g.Rv();
  CK_ULONG n = g.ULong();
  if (list && rv == CKR_OK)
    for (CK_ULONG i = 0; i < std::min<CK_ULONG>(n, *count); ++i) list[i] = g.ULong();
  *count = n;
  return rv;
}
CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) { return List(list, count); }
CK_RV GetMechanismList(CK_SLOT_ID, CK_MECHANISM_TYPE_PTR list, CK_ULONG_PTR count) { return List(list, count); }

CK_RV Out(CK_BYTE_PTR out, CK_ULONG_PTR len) {
  CK_RV rv = g.Rv();
  CK_ULONG n = g.ULong();
  if (out && rv == CKR_OK) g.Fill(out, std::min<CK_ULONG>(n, *len));
  *len = n;
  return rv;
}
CK_RV Sign(CK_SESSION_HANDLE, CK_BYTE_PTR, CK_ULONG, CK_BYTE_PTR sig, CK_ULONG_PTR len) { return Out(sig, len); }
CK_RV SignFinal(CK_SESSION_HANDLE, CK_BYTE_PTR sig, CK_ULONG_PTR len) { return Out(sig, len); }

// On entry ulValueLen is the room behind pValue, afterwards the length claimed, so the fill has to
// come before the assignment. With room 4 and a claim of 60, four bytes are written and 60 is
// reported.
CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  CK_RV rv = g.Rv();
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_ULONG len = g.ULong();
    if (t[i].pValue && len != CK_UNAVAILABLE_INFORMATION) g.Fill(t[i].pValue, std::min(len, t[i].ulValueLen));
    t[i].ulValueLen = len;
  }
  return rv;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR out, CK_ULONG max, CK_ULONG_PTR count) {
  CK_RV rv = g.Rv();
  CK_ULONG n = g.ULong();
  for (CK_ULONG i = 0; i < std::min(n, max); ++i) out[i] = g.ULong();
  *count = n;
  return rv;
}

// The structure is filled before the return code is drawn, so its text fields hold arbitrary bytes
// under success and failure alike.
CK_RV GetTokenInfo(CK_SLOT_ID, CK_TOKEN_INFO_PTR info) {
  g.Fill(info, sizeof *info);
  return g.Rv();
}

// Takes nothing from the script, so a call to it does not shift the bytes that later answers are
// read from.
CK_RV SlotEvent(CK_FLAGS, CK_SLOT_ID_PTR slot, void*) {
  *slot = 0;
  return CKR_NO_EVENT;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::QuietLogs();
  // The memset leaves the entries not assigned below null. An operation added to the switch needs
  // its function set here as well.
  static CK_FUNCTION_LIST list = [] {
    CK_FUNCTION_LIST l;
    std::memset(&l, 0, sizeof l);
    l.C_GetSlotList = &GetSlotList;
    l.C_GetMechanismList = &GetMechanismList;
    l.C_Sign = &Sign;
    l.C_SignFinal = &SignFinal;
    l.C_GetAttributeValue = &GetAttributeValue;
    l.C_FindObjects = &FindObjects;
    l.C_GetTokenInfo = &GetTokenInfo;
    l.C_WaitForSlotEvent = &SlotEvent;
    return l;
  }();
  static ETCK_FUNCTION_LIST_EX etc{};
  // Set before the context is made, so that any module call during its creation reads this input
  // and not the rest of the previous one.
  g = Script{data, size};
  auto ctx = pk::Ctx::FromLists(&list, &etc);
  // At most eight operations per input. Without the g.n test an exhausted script would go on
  // choosing operation 0.
  for (int op = 0; op < 8 && g.n; ++op) {
    switch (g.U8() % 7) {
      case 0: (void)ctx->GetSlotList(true); break;
      case 1: (void)ctx->GetMechanismList(1); break;
      case 2: {
        const uint8_t msg[3] = {1, 2, 3};
        (void)ctx->Sign(1, msg);
        break;
      }
      case 3: (void)ctx->SignFinal(1); break;
      case 4: {
        // The count below is 1 + U8() % 3, so the span covers one to three templates and stays
        // inside this array.
        const pk::Attribute want[] = {pk::NewAttribute(CKA_MODULUS), pk::NewAttribute(CKA_PUBLIC_EXPONENT),
                                      pk::NewAttribute(CKA_LABEL)};
        (void)ctx->GetAttributeValue(1, 2, std::span(want, 1 + g.U8() % 3));
        break;
      }
      case 5: (void)ctx->FindObjects(1, g.U8() % 5); break;
      case 6: (void)ctx->GetTokenInfo(1); break;
    }
  }
  return 0;
}

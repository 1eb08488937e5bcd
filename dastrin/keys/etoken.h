#pragma once
// The PKCS#11 types (native layout of this platform, from p11-kit's header) and the eToken extension list that
// the USB key's vendor module exports beside the standard one. Shared with the test module that stands in for
// the vendor's.
#include <p11-kit/pkcs11.h>

#include <cstddef>

extern "C" {

struct ETCK_FUNCTION_LIST_EX;
typedef CK_RV (*ETC_GenericFn)(void);
typedef CK_RV (*ETC_GetFunctionListExFn)(ETCK_FUNCTION_LIST_EX** list);
typedef CK_RV (*ETC_InitTokenInitFn)(CK_SLOT_ID slot, CK_UTF8CHAR_PTR pin, CK_ULONG pin_len, CK_ULONG retry_counter,
                                     CK_UTF8CHAR_PTR label, CK_SESSION_HANDLE_PTR session);
typedef CK_RV (*ETC_InitTokenFinalFn)(CK_SESSION_HANDLE session);

// Only ETC_InitTokenInit and ETC_InitTokenFinal are ever called; the other entries keep the list's shape.
struct ETCK_FUNCTION_LIST_EX {
  CK_VERSION version;
  unsigned short flags;
  ETC_GetFunctionListExFn ETC_GetFunctionListEx;
  ETC_GenericFn ETC_DeviceIOCTL;
  ETC_GenericFn ETC_TokenIOCTL;
  ETC_GenericFn ETC_CreateTracker;
  ETC_GenericFn ETC_DestroyTracker;
  ETC_GenericFn ETC_BeginTransaction;
  ETC_GenericFn ETC_EndTransaction;
  ETC_GenericFn ETC_GetProperty;
  ETC_GenericFn ETC_SetProperty;
  ETC_GenericFn ETC_CreateVirtualSession;
  ETC_GenericFn ETC_PrepareSoftwareToken;
  ETC_GenericFn ETC_SingleLogonGetPin;
  ETC_InitTokenInitFn ETC_InitTokenInit;
  ETC_InitTokenFinalFn ETC_InitTokenFinal;
  ETC_GenericFn ETC_InitPIN;
  ETC_GenericFn ETC_UnlockGetChallenge;
  ETC_GenericFn ETC_UnlockComplete;
};

}  // extern "C"

// A mis-ordered pointer list would call the wrong vendor function.
static_assert(offsetof(ETCK_FUNCTION_LIST_EX, ETC_InitTokenInit) ==
              offsetof(ETCK_FUNCTION_LIST_EX, ETC_GetFunctionListEx) + 12 * sizeof(void*));
static_assert(offsetof(ETCK_FUNCTION_LIST_EX, ETC_InitTokenFinal) ==
              offsetof(ETCK_FUNCTION_LIST_EX, ETC_GetFunctionListEx) + 13 * sizeof(void*));
static_assert(sizeof(CK_ULONG) == sizeof(unsigned long));

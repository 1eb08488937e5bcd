#pragma once
// Cryptographic messages ("crypt32.dll" CryptMsg*), decoding only, as the signature readers use them: a
// message is fed in, and CMSG_ENCODED_MESSAGE gives it back with definite lengths. Nothing else changes:
// element order inside sets is kept (re-sorting would move nested signatures), and zero bytes after the
// message (a signature table's padding) are dropped.
#include "platform/certstore.h"
#include "platform/keys.h"
#include "platform/types.h"

namespace winplat {

using HCRYPTMSG = void*;

inline constexpr DWORD CMSG_ENCODED_MESSAGE = 29;

struct CMSG_STREAM_INFO;  // streaming is not supported: must be null

HCRYPTMSG CryptMsgOpenToDecode(DWORD encoding, DWORD flags, DWORD msg_type, HCRYPTPROV prov,
                               CERT_INFO* recipient, CMSG_STREAM_INFO* stream);
// Bytes may come in parts; the message is decoded when `final` is set (CRYPT_E_ASN1_BADTAG or
// CRYPT_E_BAD_ENCODE for bytes that are not one encoded message).
BOOL CryptMsgUpdate(HCRYPTMSG msg, const BYTE* data, DWORD size, BOOL final);
// CMSG_ENCODED_MESSAGE at index 0: a size query with a null buffer, ERROR_MORE_DATA when it is short.
BOOL CryptMsgGetParam(HCRYPTMSG msg, DWORD param, DWORD index, void* data, DWORD* size);
BOOL CryptMsgClose(HCRYPTMSG msg);

}  // namespace winplat

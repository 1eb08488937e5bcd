#pragma once
// Cryptographic messages ("crypt32.dll" CryptMsg*), decoding only, as the signature readers use them: a
// message is fed in, and CMSG_ENCODED_MESSAGE gives it back with definite lengths. Nothing else changes:
// element order inside sets is kept (re-sorting would move nested signatures), and zero bytes after the
// message (a signature table's padding) are dropped. The one edit is an unauthenticated attribute added to
// the first signer of a signed message (CryptMsgControl), which leaves every other byte as it was.
// CryptEncodeObject encodes the one structure that edit takes: an attribute.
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

inline constexpr DWORD CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR = 8;
inline constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008;
inline constexpr DWORD CRYPT_E_CONTROL_TYPE = 0x8009100C;

struct CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR_PARA {
  DWORD cbSize;
  DWORD dwSignerIndex;  // only 0
  CRYPT_DATA_BLOB blob;  // one encoded attribute (CryptEncodeObject with PKCS_ATTRIBUTE)
};
// CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR on a decoded signed message: the attribute goes after the signer's
// unauthenticated attributes (the list is made when there is none). CRYPT_E_CONTROL_TYPE for other controls,
// CRYPT_E_INVALID_INDEX for another signer, CRYPT_E_BAD_ENCODE for a blob or message that does not fit.
BOOL CryptMsgControl(HCRYPTMSG msg, DWORD flags, DWORD ctrl_type, const void* ctrl_para);

using CRYPT_ATTR_BLOB = CRYPT_DATA_BLOB;
struct CRYPT_ATTRIBUTE {
  LPSTR pszObjId;
  DWORD cValue;
  CRYPT_ATTR_BLOB* rgValue;  // each one encoded element
};
inline const LPCSTR PKCS_ATTRIBUTE = reinterpret_cast<LPCSTR>(22);

// PKCS_ATTRIBUTE only: SEQUENCE { OID, SET { values in the order given } }. A size query with a null buffer,
// ERROR_MORE_DATA when it is short; CRYPT_E_ASN1_BADTAG for a value that is not one element or a bad OID.
BOOL CryptEncodeObject(DWORD encoding, LPCSTR struct_type, const void* struct_info, BYTE* encoded, DWORD* size);

}  // namespace winplat

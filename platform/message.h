#pragma once
// Cryptographic messages ("crypt32.dll" CryptMsg*), decoding only, as the signature readers use them: a
// signed message is fed in, and CMSG_ENCODED_MESSAGE gives it back with definite lengths. Nothing else
// changes: element order inside sets is kept (re-sorting would move nested signatures), and zero bytes after
// the message (a signature table's padding) are dropped. The parameters below read its parts. The one edit
// is an unauthenticated attribute added to the first signer of a signed message (CryptMsgControl), which
// leaves every other byte as it was. CryptEncodeObject encodes the one structure that edit takes: an
// attribute.
#include "platform/certstore.h"
#include "platform/keys.h"
#include "platform/types.h"

namespace winplat {

using HCRYPTMSG = void*;

// Parameters (a null buffer asks for the size; ERROR_MORE_DATA when it is short). Structures come in one
// block whose pointers point inside it.
inline constexpr DWORD CMSG_TYPE_PARAM = 1;                // DWORD: CMSG_SIGNED
inline constexpr DWORD CMSG_CONTENT_PARAM = 2;             // encoding of the signed content element
inline constexpr DWORD CMSG_INNER_CONTENT_TYPE_PARAM = 4;  // dotted object identifier with NUL
inline constexpr DWORD CMSG_SIGNER_COUNT_PARAM = 5;        // DWORD
inline constexpr DWORD CMSG_SIGNER_INFO_PARAM = 6;         // CMSG_SIGNER_INFO of signer `index`
inline constexpr DWORD CMSG_CERT_COUNT_PARAM = 11;         // DWORD
inline constexpr DWORD CMSG_CERT_PARAM = 12;               // DER certificate `index`
inline constexpr DWORD CMSG_ENCODED_MESSAGE = 29;
inline constexpr DWORD CMSG_CMS_SIGNER_INFO_PARAM = 39;    // CMSG_CMS_SIGNER_INFO of signer `index`
inline constexpr DWORD CMSG_SIGNED = 2;

inline constexpr DWORD CRYPT_E_INVALID_INDEX = 0x80091008;
inline constexpr DWORD CRYPT_E_NO_TRUSTED_SIGNER = 0x8009202F;

struct CERT_ISSUER_SERIAL_NUMBER {
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
};
inline constexpr DWORD CERT_ID_ISSUER_SERIAL_NUMBER = 1;
inline constexpr DWORD CERT_ID_KEY_IDENTIFIER = 2;
struct CERT_ID {
  DWORD dwIdChoice;
  union {
    CERT_ISSUER_SERIAL_NUMBER IssuerSerialNumber;
    CRYPT_HASH_BLOB KeyId;
  };
};

struct CMSG_SIGNER_INFO {
  DWORD dwVersion;
  CERT_NAME_BLOB Issuer;
  CRYPT_INTEGER_BLOB SerialNumber;  // least significant byte first
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};

struct CMSG_CMS_SIGNER_INFO {
  DWORD dwVersion;
  CERT_ID SignerId;
  CRYPT_ALGORITHM_IDENTIFIER HashAlgorithm;
  CRYPT_ALGORITHM_IDENTIFIER HashEncryptionAlgorithm;
  CRYPT_DATA_BLOB EncryptedHash;
  CRYPT_ATTRIBUTES AuthAttrs;
  CRYPT_ATTRIBUTES UnauthAttrs;
};

struct CMSG_STREAM_INFO;  // streaming is not supported: must be null

HCRYPTMSG CryptMsgOpenToDecode(DWORD encoding, DWORD flags, DWORD msg_type, HCRYPTPROV prov,
                               CERT_INFO* recipient, CMSG_STREAM_INFO* stream);
// Bytes may come in parts; the message is decoded when `final` is set (CRYPT_E_ASN1_BADTAG or
// CRYPT_E_BAD_ENCODE for bytes that are not one encoded message).
BOOL CryptMsgUpdate(HCRYPTMSG msg, const BYTE* data, DWORD size, BOOL final);
// One of the parameters above; CRYPT_E_INVALID_INDEX for a signer or certificate that is not there,
// CRYPT_E_BAD_ENCODE when the message is not signed data that reads (CMSG_ENCODED_MESSAGE needs only BER).
BOOL CryptMsgGetParam(HCRYPTMSG msg, DWORD param, DWORD index, void* data, DWORD* size);
BOOL CryptMsgClose(HCRYPTMSG msg);

inline constexpr DWORD CMSG_CTRL_ADD_SIGNER_UNAUTH_ATTR = 8;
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

inline const LPCSTR PKCS_ATTRIBUTE = reinterpret_cast<LPCSTR>(22);

// PKCS_ATTRIBUTE only: SEQUENCE { OID, SET { values in the order given } }. A size query with a null buffer,
// ERROR_MORE_DATA when it is short; CRYPT_E_ASN1_BADTAG for a value that is not one element or a bad OID.
BOOL CryptEncodeObject(DWORD encoding, LPCSTR struct_type, const void* struct_info, BYTE* encoded, DWORD* size);

// The certificate of a signer of the message, found (issuer and serial number, or key identifier) among the
// message's certificates and the given stores (only the stores with CMSG_TRUSTED_SIGNER_FLAG). Unless
// CMSG_SIGNER_ONLY_FLAG is given, the signer's signature must verify with it (only the first signer can be
// verified). With CMSG_USE_SIGNER_INDEX_FLAG only signer *index is tried, else each in turn. The context is
// the caller's to free; CRYPT_E_NO_TRUSTED_SIGNER when none is found, NTE_BAD_SIGNATURE when the signature
// does not verify. No trust decision is made.
inline constexpr DWORD CMSG_TRUSTED_SIGNER_FLAG = 0x1;
inline constexpr DWORD CMSG_SIGNER_ONLY_FLAG = 0x2;
inline constexpr DWORD CMSG_USE_SIGNER_INDEX_FLAG = 0x4;
BOOL CryptMsgGetAndVerifySigner(HCRYPTMSG msg, DWORD store_count, HCERTSTORE* stores, DWORD flags,
                                PCCERT_CONTEXT* signer, DWORD* index);

}  // namespace winplat

#pragma once
// The catalog writer ("wintrust.dll" CryptCATOpen, CryptCATPutMemberInfo, CryptCATPutAttrInfo,
// CryptCATPersistStore, CryptCATClose) and the subject packages' indirect-data builder reached through
// "crypt32.dll" CryptSIPLoad (pfCreate, pfVerify).
//
// A catalog is kept in memory from the open to the close; CryptCATPersistStore writes it as an unsigned
// catalog (trust list with a version-1 member list, members in the order they were put) through a temporary
// file beside the target and a rename, so the target is never seen half-written and keeps its permission
// bits. Opening with CRYPTCAT_OPEN_CREATENEW creates the file when it is missing (empty) and leaves an
// existing one untouched until the store is persisted.
// A member's reference tag, 40 hexadecimal digits, becomes the entry's identifier as the 20 digest bytes;
// any other tag is stored as its UTF-16LE text.
#include "platform/certstore.h"
#include "platform/message.h"
#include "platform/sip.h"
#include "platform/types.h"

namespace winplat {

inline constexpr DWORD CRYPTCAT_VERSION_1 = 0x100;
inline constexpr DWORD CRYPTCAT_VERSION_2 = 0x200;
inline constexpr DWORD CRYPTCAT_OPEN_CREATENEW = 0x1;
inline constexpr DWORD CRYPTCAT_OPEN_ALWAYS = 0x2;
inline constexpr DWORD CRYPTCAT_OPEN_EXISTING = 0x4;
inline constexpr DWORD CRYPTCAT_ATTR_NAMEASCII = 0x1;
inline constexpr DWORD CRYPTCAT_ATTR_NAMEOBJID = 0x2;
inline constexpr DWORD CRYPTCAT_ATTR_DATAASCII = 0x10000;
inline constexpr DWORD CRYPTCAT_ATTR_DATABASE64 = 0x20000;
inline constexpr DWORD CRYPTCAT_ATTR_DATAREPLACE = 0x40000;
inline constexpr DWORD CRYPTCAT_ATTR_AUTHENTICATED = 0x10000000;
inline constexpr DWORD CRYPTCAT_ATTR_UNAUTHENTICATED = 0x20000000;

// The subject-description flags the catalog tool passes to the indirect-data builder.
inline constexpr DWORD SPC_INC_PE_RESOURCES_FLAG = 0x80;
inline constexpr DWORD SPC_INC_PE_IMPORT_ADDR_TABLE_FLAG = 0x20;
inline constexpr DWORD MSSIP_FLAGS_PROHIBIT_RESIZE_ON_CREATE = 0x10000;

struct CRYPT_ATTRIBUTE_TYPE_VALUE {
  LPSTR pszObjId;
  CRYPT_OBJID_BLOB Value;  // the value's DER
};

struct SIP_INDIRECT_DATA {
  CRYPT_ATTRIBUTE_TYPE_VALUE Data;
  CRYPT_ALGORITHM_IDENTIFIER DigestAlgorithm;
  CRYPT_HASH_BLOB Digest;
};

struct SIP_DISPATCH_INFO {
  DWORD cbSize;
  HANDLE hSIP;
  BOOL (*pfGet)(SIP_SUBJECTINFO*, DWORD*, DWORD, DWORD*, BYTE*);
  BOOL (*pfPut)(SIP_SUBJECTINFO*, DWORD, DWORD*, DWORD, BYTE*);
  BOOL (*pfCreate)(SIP_SUBJECTINFO*, DWORD*, SIP_INDIRECT_DATA*);
  BOOL (*pfVerify)(SIP_SUBJECTINFO*, SIP_INDIRECT_DATA*);
  BOOL (*pfRemove)(SIP_SUBJECTINFO*, DWORD);
};

// The dispatch of a subject type's package; TRUST_E_SUBJECT_FORM_UNKNOWN for an unknown type.
BOOL CryptSIPLoad(const GUID* subject, DWORD flags, SIP_DISPATCH_INFO* dispatch);
// pfCreate: with a null record, the size of the record (the record and the data it points to, in one
// buffer); else fills it. The digest algorithm comes from the subject description (SHA-1, SHA-256, ...);
// dwIntVersion is set to 1.
BOOL CryptSIPCreateIndirectData(SIP_SUBJECTINFO* subject, DWORD* size, SIP_INDIRECT_DATA* data);
// pfVerify: the record's digest is the subject's (TRUST_E_BAD_DIGEST otherwise).
BOOL CryptSIPVerifyIndirectData(SIP_SUBJECTINFO* subject, SIP_INDIRECT_DATA* data);

struct CRYPTCATSTORE {
  DWORD cbStruct;
  DWORD dwPublicVersion;
  LPWSTR pwszP7File;
  HCRYPTPROV hProv;
  DWORD dwEncodingType;
  DWORD fdwStoreFlags;
  HANDLE hReserved;
  HANDLE hAttrs;
  HCRYPTMSG hCryptMsg;
  HANDLE hSorted;
};

struct CRYPTCATMEMBER {
  DWORD cbStruct;
  LPWSTR pwszReferenceTag;
  LPWSTR pwszFileName;
  GUID gSubjectType;
  DWORD fdwMemberFlags;
  SIP_INDIRECT_DATA* pIndirectData;  // null here: the record is kept encoded
  DWORD dwCertVersion;
  DWORD dwReserved;
  HANDLE hReserved;
  CRYPT_DATA_BLOB sEncodedIndirectData;
  CRYPT_DATA_BLOB sEncodedMemberInfo;
};

struct CRYPTCATATTRIBUTE {
  DWORD cbStruct;
  LPWSTR pwszReferenceTag;
  DWORD dwAttrTypeAndAction;
  DWORD cbValue;
  BYTE* pbValue;
  DWORD dwReserved;
};

// A catalog handle is its CRYPTCATSTORE record (hProv and dwEncodingType may be read from it); the
// invalid-handle value on failure. Only CRYPTCAT_OPEN_CREATENEW is supported.
HANDLE CryptCATOpen(LPWSTR file_name, DWORD open_flags, HCRYPTPROV prov, DWORD public_version, DWORD encoding);
// Members and attributes stay owned by the catalog until it is closed.
CRYPTCATMEMBER* CryptCATPutMemberInfo(HANDLE catalog, LPWSTR file_name, LPWSTR reference_tag, GUID* subject_type,
                                      DWORD cert_version, DWORD indirect_size, BYTE* indirect_data);
CRYPTCATATTRIBUTE* CryptCATPutAttrInfo(HANDLE catalog, CRYPTCATMEMBER* member, LPWSTR reference_tag,
                                       DWORD attr_type_and_action, DWORD size, BYTE* data);
BOOL CryptCATPersistStore(HANDLE catalog);
BOOL CryptCATClose(HANDLE catalog);

}  // namespace winplat

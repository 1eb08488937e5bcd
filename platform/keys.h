#pragma once
// Key containers, CryptoAPI ("advapi32.dll") and CNG ("ncrypt.dll") key use, and the key functions of
// "crypt32.dll" (CryptImportPKCS8, CryptAcquireCertificatePrivateKey).
//
// A key container is a folder under the root (root.h) holding up to two keys, one per slot: exchange
// (AT_KEYEXCHANGE) and signature (AT_SIGNATURE). Each key is an unencrypted PKCS#8 file, mode 0600, in a 0700
// folder; a record names the container, its provider and provider type, and whether each key may be exported.
// Containers are one namespace for every provider name the layer knows (see KnownProviders()); a provider
// that the layer does not know cannot be acquired. The smart-card provider exists but holds no containers.
//
// A container made with CRYPT_NEWKEYSET lives in this process's memory until a key is stored in it; only
// then is it written under the root. So a temporary container that only ever holds imported public keys
// never reaches the disk, and deleting it (CRYPT_DELETEKEYSET) forgets it.
//
// Keys beyond the container slots:
//   CryptImportPublicKeyInfo  an RSA public key, held by its handle only (never written to the container);
//                             other algorithms are NTE_BAD_ALGID.
//   CryptDeriveKey            an RC4 session key from a hash value: its first bytes, 128 bits by default (40
//                             in the base provider, padded with 88 bits of zero salt unless CRYPT_NO_SALT);
//                             another length in bits may be asked for in the upper 16 bits of the flags.
//   CryptExportKey            PUBLICKEYBLOB of any RSA key; PRIVATEKEYBLOB of an exportable private key
//                             (NTE_BAD_KEY_STATE otherwise, the size query included), everything after its
//                             8-byte header RC4-encrypted when an export key is given. Numbers little-endian.
//
// Signatures:
//   CryptSignHashW       RSASSA-PKCS1-v1_5 over the hash object, least significant byte first.
//   NCryptSignHash       RSASSA-PKCS1-v1_5 (BCRYPT_PAD_PKCS1) over a caller-computed digest, most significant
//                        byte first; ECDSA keys (no padding information) give r || s.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/certstore.h"
#include "platform/types.h"

namespace winplat {

using HCRYPTPROV = ULONG_PTR;
using HCRYPTKEY = ULONG_PTR;
using HCRYPTHASH = ULONG_PTR;
using ALG_ID = unsigned int;
using NCRYPT_HANDLE = ULONG_PTR;
using NCRYPT_PROV_HANDLE = ULONG_PTR;
using NCRYPT_KEY_HANDLE = ULONG_PTR;
using HCRYPTPROV_OR_NCRYPT_KEY_HANDLE = ULONG_PTR;

// Provider names and types.
inline constexpr char16_t MS_DEF_PROV_W[] = u"Microsoft Base Cryptographic Provider v1.0";
inline constexpr char16_t MS_ENHANCED_PROV_W[] = u"Microsoft Enhanced Cryptographic Provider v1.0";
inline constexpr char16_t MS_STRONG_PROV_W[] = u"Microsoft Strong Cryptographic Provider";
inline constexpr char16_t MS_ENH_RSA_AES_PROV_W[] = u"Microsoft Enhanced RSA and AES Cryptographic Provider";
inline constexpr char16_t MS_KEY_STORAGE_PROVIDER[] = u"Microsoft Software Key Storage Provider";
inline constexpr char16_t MS_SCARD_PROV_W[] = u"Microsoft Base Smart Card Crypto Provider";
inline constexpr DWORD PROV_RSA_FULL = 1;
inline constexpr DWORD PROV_RSA_AES = 24;

// Key specs.
inline constexpr DWORD AT_KEYEXCHANGE = 1;
inline constexpr DWORD AT_SIGNATURE = 2;
inline constexpr DWORD CERT_NCRYPT_KEY_SPEC = 0xFFFFFFFF;

// CryptAcquireContextW flags.
inline constexpr DWORD CRYPT_NEWKEYSET = 0x8;
inline constexpr DWORD CRYPT_DELETEKEYSET = 0x10;
inline constexpr DWORD CRYPT_MACHINE_KEYSET = 0x20;
inline constexpr DWORD CRYPT_SILENT = 0x40;
inline constexpr DWORD CRYPT_VERIFYCONTEXT = 0xF0000000;

// Key flags (CryptImportPKCS8, PFXImportCertStore, CryptGenKey).
inline constexpr DWORD CRYPT_EXPORTABLE = 0x1;
inline constexpr DWORD CRYPT_USER_PROTECTED = 0x2;

// Key parameters.
inline constexpr DWORD KP_PERMISSIONS = 6;
inline constexpr DWORD KP_ALGID = 7;
inline constexpr DWORD KP_KEYLEN = 9;
inline constexpr DWORD CRYPT_ENCRYPT = 0x1;
inline constexpr DWORD CRYPT_DECRYPT = 0x2;
inline constexpr DWORD CRYPT_EXPORT = 0x4;
inline constexpr DWORD CRYPT_READ = 0x8;
inline constexpr DWORD CRYPT_WRITE = 0x10;
inline constexpr DWORD CRYPT_MAC = 0x20;

// Provider parameters.
inline constexpr DWORD PP_IMPTYPE = 3;
inline constexpr DWORD PP_NAME = 4;       // ANSI text (UTF-8 here) with NUL
inline constexpr DWORD PP_CONTAINER = 6;  // ANSI text (UTF-8 here) with NUL
inline constexpr DWORD PP_PROVTYPE = 16;
inline constexpr DWORD PP_KEYSPEC = 39;
inline constexpr DWORD CRYPT_IMPL_SOFTWARE = 2;

// Algorithms.
inline constexpr ALG_ID CALG_MD5 = 0x8003;
inline constexpr ALG_ID CALG_SHA1 = 0x8004;
inline constexpr ALG_ID CALG_SHA_256 = 0x800C;
inline constexpr ALG_ID CALG_SHA_384 = 0x800D;
inline constexpr ALG_ID CALG_SHA_512 = 0x800E;
inline constexpr ALG_ID CALG_RSA_SIGN = 0x2400;
inline constexpr ALG_ID CALG_RSA_KEYX = 0xA400;
inline constexpr ALG_ID CALG_RC4 = 0x6801;

// Key blobs.
inline constexpr DWORD PUBLICKEYBLOB = 0x6;
inline constexpr DWORD PRIVATEKEYBLOB = 0x7;
inline constexpr BYTE CUR_BLOB_VERSION = 2;
inline constexpr DWORD RSA1_MAGIC = 0x31415352;  // "RSA1": public key
inline constexpr DWORD RSA2_MAGIC = 0x32415352;  // "RSA2": private key
struct BLOBHEADER {
  BYTE bType;
  BYTE bVersion;
  WORD reserved;
  ALG_ID aiKeyAlg;
};
struct RSAPUBKEY {
  DWORD magic;
  DWORD bitlen;
  DWORD pubexp;
};
// After BLOBHEADER and RSAPUBKEY: the modulus (bitlen/8 bytes), and in a private blob prime1, prime2,
// exponent1, exponent2, coefficient (bitlen/16 bytes each) and the private exponent (bitlen/8).

// CryptDeriveKey flags.
inline constexpr DWORD CRYPT_NO_SALT = 0x10;

// CryptGetHashParam.
inline constexpr DWORD HP_ALGID = 1;
inline constexpr DWORD HP_HASHVAL = 2;
inline constexpr DWORD HP_HASHSIZE = 4;

// CryptSignHashW flags.
inline constexpr DWORD CRYPT_NOHASHOID = 0x1;

// CryptAcquireCertificatePrivateKey flags.
inline constexpr DWORD CRYPT_ACQUIRE_CACHE_FLAG = 0x1;
inline constexpr DWORD CRYPT_ACQUIRE_USE_PROV_INFO_FLAG = 0x2;
inline constexpr DWORD CRYPT_ACQUIRE_COMPARE_KEY_FLAG = 0x4;
inline constexpr DWORD CRYPT_ACQUIRE_SILENT_FLAG = 0x40;
inline constexpr DWORD CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG = 0x10000;
inline constexpr DWORD CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG = 0x20000;
inline constexpr DWORD CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG = 0x40000;

// CNG.
inline constexpr DWORD BCRYPT_PAD_NONE = 0x1;
inline constexpr DWORD BCRYPT_PAD_PKCS1 = 0x2;
struct BCRYPT_PKCS1_PADDING_INFO {
  LPCWSTR pszAlgId;  // u"SHA1", u"SHA256", u"SHA384", u"SHA512", u"MD5"; null signs the bytes without DigestInfo
};

// --- CryptoAPI (advapi32.dll) ---
BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD prov_type, DWORD flags);
BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags);
BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* size, DWORD flags);
BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key);
BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* size, DWORD flags);
BOOL CryptDestroyKey(HCRYPTKEY key);
BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags, BYTE* data, DWORD* size);
BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base_data, DWORD flags, HCRYPTKEY* key);
BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash);
BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags);
BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* size, DWORD flags);
BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags);  // HP_HASHVAL only
BOOL CryptSignHashW(HCRYPTHASH hash, DWORD key_spec, LPCWSTR description, DWORD flags, BYTE* signature,
                    DWORD* size);
BOOL CryptDestroyHash(HCRYPTHASH hash);

// --- crypt32.dll key functions ---
using PCRYPT_RESOLVE_HCRYPTPROV_FUNC = BOOL (*)(struct CRYPT_PRIVATE_KEY_INFO* info, HCRYPTPROV* prov,
                                                void* context);
struct CRYPT_PRIVATE_KEY_INFO;  // opaque here: the resolver receives null
struct CRYPT_PKCS8_IMPORT_PARAMS {
  CRYPT_DATA_BLOB PrivateKey;  // PKCS#8 PrivateKeyInfo DER
  PCRYPT_RESOLVE_HCRYPTPROV_FUNC pResolvehCryptProvFunc;
  void* pVoidResolveFunc;
  void* pDecryptPrivateKeyFunc;  // not supported: must be null
  void* pVoidDecryptFunc;
};
// Imports the key into the exchange slot of the container that the resolver acquires (or, with no resolver,
// a new container with a generated name in the enhanced provider).
BOOL CryptImportPKCS8(CRYPT_PKCS8_IMPORT_PARAMS params, DWORD flags, HCRYPTPROV* prov, void* aux);
BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void* parameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key, DWORD* key_spec, BOOL* caller_free);
// Looks through the key containers for the key of the certificate's public key and, when found, sets the
// certificate's key-provider information to it. FALSE with NTE_NO_KEY when no container holds it.
BOOL CryptFindCertificateKeyProvInfo(PCCERT_CONTEXT cert, DWORD flags, void* reserved);
BOOL CryptGenRandom(HCRYPTPROV prov, DWORD size, BYTE* buffer);
BOOL CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD key_spec, DWORD encoding, CERT_PUBLIC_KEY_INFO* info,
                              DWORD* size);
BOOL CryptImportPublicKeyInfo(HCRYPTPROV prov, DWORD encoding, const CERT_PUBLIC_KEY_INFO* info, HCRYPTKEY* key);

// --- CNG (ncrypt.dll); results are SECURITY_STATUS, 0 = success ---
SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* prov, LPCWSTR provider, DWORD flags);
SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* key, LPCWSTR container,
                              DWORD legacy_key_spec, DWORD flags);
SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, const void* padding_info, const BYTE* hash, DWORD hash_size,
                               BYTE* signature, DWORD signature_size, DWORD* result, DWORD flags);
SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object);

// --- C++ side of the key containers, for the admin tool and tests ---
struct KeySlotInfo {
  bool present = false;
  bool exportable = false;
  std::string algorithm;  // "RSA", "EC"
  int bits = 0;
};
struct KeyContainerInfo {
  std::string name;
  std::string provider;
  DWORD prov_type = 0;
  KeySlotInfo exchange;
  KeySlotInfo signature;
  std::string folder;  // absolute path of its folder
};
std::vector<std::u16string> KnownProviders();
common::Result<std::vector<KeyContainerInfo>> ListKeyContainers();
common::Result<KeyContainerInfo> GetKeyContainer(std::string_view name);
// Changes the exportable flag of one slot of a container (AT_KEYEXCHANGE or AT_SIGNATURE).
common::Status SetKeyExportable(std::string_view name, DWORD key_spec, bool exportable);
// Creates a container (or adds a slot to an existing one) holding a PKCS#8 DER key. Fails when the slot is
// already filled.
common::Status StoreKey(std::string_view name, std::u16string_view provider, DWORD prov_type, DWORD key_spec,
                        std::string_view pkcs8_der, bool exportable);
// The PKCS#8 DER key of a slot, refused (code NTE_BAD_KEY_STATE) unless the slot is exportable.
common::Result<std::string> ExportKey(std::string_view name, DWORD key_spec);
common::Status DeleteKeyContainer(std::string_view name);

}  // namespace winplat

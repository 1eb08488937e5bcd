/*
 * Opens key containers through CryptoAPI and gives access to the keys in them: parameters, public
 * key exports and a PVK file of the private key. A certificate context leads to a key object,
 * whose base part acquires the provider handle before the derived constructor obtains the key from
 * it; destruction runs the other way round. FAssigned decides whether the container is deleted
 * with the object. Most failures are thrown with the platform's code in the text, but some exports
 * report them by an empty string or false, so callers need to handle both.
 */
#include "Tarlow/MSCryptKeys.h"

#include <openssl/crypto.h>

#include <cstring>
#include <vector>

#include "common/asn1/asn1.h"
#include "common/atomic_file.h"
#include "common/byteio.h"

namespace tarlow {

using namespace winplat;

namespace {

// Written in little-endian order, so the file starts with the bytes 1E F1 B5 B0.
constexpr DWORD kPvkMagic = 0xB0B5F11E;
// The value of AT_SIGNATURE; it has to agree with the CALG_RSA_SIGN that SaveToPVK writes into the
// blob.
constexpr DWORD kPvkSignatureKey = 2;
constexpr size_t kPvkSaltLength = 16;

std::string Dword(DWORD v) {
  std::string s;
  common::AppendLe32(s, v);
  return s;
}

// Opens a container; the provider's code when it cannot be.
DWORD Acquire(HCRYPTPROV& prov, std::u16string_view container, const char16_t* provider, DWORD type, DWORD flags) {
  // A view need not end in a null character, which the platform call requires, hence the copy.
  const std::u16string name(container);
  return CryptAcquireContextW(&prov, name.c_str(), provider, type, flags) ? 0 : GetLastError();
}

// SubjectPublicKeyInfo DER of the structure CryptExportPublicKeyInfo fills.
std::string EncodePublicKeyInfo(const CERT_PUBLIC_KEY_INFO& info) {
  namespace a = common::asn1;
  // An identifier that does not parse gives an empty result instead of an exception, and
  // ExportPublicKeyInfo passes that on.
  auto oid = a::Oid::Parse(info.Algorithm.pszObjId ? info.Algorithm.pszObjId : "");
  if (!oid) return {};
  a::Bytes alg = oid->Encode();
  // The parameters are DER already and go in unchanged; when there are none, nothing stands in for
  // them.
  if (info.Algorithm.Parameters.cbData)
    a::Append(alg, a::ByteView(info.Algorithm.Parameters.pbData, info.Algorithm.Parameters.cbData));
  // The content of a BIT STRING (tag 3) begins with the count of unused bits, so a key of 270
  // bytes makes a content of 271.
  a::Bytes bits{static_cast<uint8_t>(info.PublicKey.cUnusedBits)};
  if (info.PublicKey.cbData) a::Append(bits, a::ByteView(info.PublicKey.pbData, info.PublicKey.cbData));
  const a::Bytes der = a::Sequence(a::Concat(a::Sequence(alg), a::Tlv(a::Class::kUniversal, false, 3, bits)));
  return std::string(der.begin(), der.end());
}

}  // namespace

// ---- TMSCrypt ----

DWORD TMSCrypt::GetProvParam(HCRYPTPROV hProv, DWORD dwParam) {
  // Only for parameters that fit a DWORD; names go through GetProvParamS.
  DWORD v = 0, size = sizeof v;
  if (!CryptGetProvParam(hProv, dwParam, reinterpret_cast<BYTE*>(&v), &size, 0))
    throw EMSCrypt(FormatA("CryptGetProvParam Fail(%.8x)", GetLastError()));
  return v;
}

std::string TMSCrypt::GetProvParamS(HCRYPTPROV hProv, DWORD dwParam) {
  DWORD size = 0;
  // The first call, without a buffer, only asks for the size.
  if (!CryptGetProvParam(hProv, dwParam, nullptr, &size, 0))
    throw EMSCrypt(FormatA("CryptGetProvParam Fail(%.8x)", GetLastError()));
  std::string v(size, '\0');
  if (!CryptGetProvParam(hProv, dwParam, reinterpret_cast<BYTE*>(v.data()), &size, 0))
    throw EMSCrypt(FormatA("CryptGetProvParam Fail(%.8x)", GetLastError()));
  // The second call sets the size really written. The closing null is then dropped, so the five
  // bytes "ABCD\0" give a string of four.
  v.resize(size);
  if (!v.empty() && v.back() == '\0') v.pop_back();
  return v;
}

DWORD TMSCrypt::GetKeyParam(HCRYPTKEY hKey, DWORD dwParam) {
  DWORD v = 0, size = sizeof v;
  if (!CryptGetKeyParam(hKey, dwParam, reinterpret_cast<BYTE*>(&v), &size, 0))
    throw EMSCrypt(FormatA("CryptGetKeyParam Fail(%.8x)", GetLastError()));
  return v;
}

// ---- TCryptProv ----

TCryptProv::TCryptProv(std::u16string_view ContainerName) {
  DWORD code = Acquire(FProv, ContainerName, nullptr, PROV_RSA_FULL, 0);
  // Creates the container only when the provider reports that it cannot be opened as a key set;
  // other codes go straight to the exception. If creation fails too, the exception carries the
  // second code.
  if (code == NTE_BAD_KEYSET) code = Acquire(FProv, ContainerName, nullptr, PROV_RSA_FULL, CRYPT_NEWKEYSET);
  if (code != 0) throw ECryptProv(FormatA("GetCryptProv(%s) Fail(%.8x)", Narrow(ContainerName), code));
}

TCryptProv::TCryptProv(std::u16string_view ContainerName, std::u16string_view ProvName, DWORD ProvType) {
  // Marks the container as belonging to someone else, so the destructor leaves it and its keys in
  // place.
  FAssigned = true;
  const std::u16string provider(ProvName);
  if (DWORD code = Acquire(FProv, ContainerName, provider.c_str(), ProvType, 0))
    throw ECryptProv(FormatA("CryptAcquireContext Fail(%.8x)", code));
}

TCryptProv::~TCryptProv() {
  if (!FAssigned) {
    // Reading the provider's parameters can throw, and an exception that leaves a destructor ends
    // the program.
    try {
      DeleteKeySet();
    } catch (const std::exception&) {
      // The container may be gone already (another public key of the same temporary container).
    }
  }
  // Released last, because DeleteKeySet reads the provider and container names through this
  // handle.
  if (FProv) CryptReleaseContext(FProv, 0);
}

std::string TCryptProv::GetProvName() { return TMSCrypt::GetProvParamS(FProv, PP_NAME); }
std::string TCryptProv::GetContainerName() { return TMSCrypt::GetProvParamS(FProv, PP_CONTAINER); }
DWORD TCryptProv::GetProvType() { return TMSCrypt::GetProvParam(FProv, PP_PROVTYPE); }
DWORD TCryptProv::GetKeySpec() { return TMSCrypt::GetProvParam(FProv, PP_KEYSPEC); }
DWORD TCryptProv::GetImpType() { return TMSCrypt::GetProvParam(FProv, PP_IMPTYPE); }

bool TCryptProv::DeleteKeySet() {
  const std::u16string provider = Wide(GetProvName()), container = Wide(GetContainerName());
  // With the delete flag the call yields no usable handle, so there is nothing to release here.
  HCRYPTPROV gone = 0;
  return Acquire(gone, container, provider.c_str(), GetProvType(), CRYPT_DELETEKEYSET) == 0;
}

// ---- TPublicKey ----

TPublicKey::TPublicKey(const CERT_PUBLIC_KEY_INFO* pKeyInfo) : TCryptProv(kTempContainerName) {
  // If the import fails, this class's destructor does not run but the base's does, so the
  // temporary container and the provider handle are still cleaned up.
  if (!CryptImportPublicKeyInfo(FProv, X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, pKeyInfo, &FKey))
    throw EPublicKey(FormatA("CryptImportPublicKeyInfo Fail(%.8x)", GetLastError()));
}

TPublicKey::~TPublicKey() {
  // Runs before the base destructor, so the key goes while its provider is still open.
  if (FKey) CryptDestroyKey(FKey);
}

DWORD TPublicKey::GetLength() { return TMSCrypt::GetKeyParam(FKey, KP_KEYLEN); }
DWORD TPublicKey::GetAlgId() { return TMSCrypt::GetKeyParam(FKey, KP_ALGID); }

std::string TPublicKey::ExportKey() {
  DWORD size = 0;
  // No wrapping key is needed for a public blob. A failure gives an empty string, not an
  // exception.
  if (!CryptExportKey(FKey, 0, PUBLICKEYBLOB, 0, nullptr, &size)) return {};
  std::string blob(size, '\0');
  if (!CryptExportKey(FKey, 0, PUBLICKEYBLOB, 0, reinterpret_cast<BYTE*>(blob.data()), &size)) return {};
  blob.resize(size);
  return blob;
}

// ---- TPrivateKey ----

TPrivateKey::TPrivateKey(const CRYPT_KEY_PROV_INFO* pvData)
    : TCryptProv(pvData->pwszContainerName ? pvData->pwszContainerName : u"",
                 pvData->pwszProvName ? pvData->pwszProvName : u"", pvData->dwProvType) {
  // The record's key spec chooses between the container's signature and exchange keys.
  if (!CryptGetUserKey(FProv, pvData->dwKeySpec, &FKey))
    throw EPrivateKey(FormatA("CryptGetUserKey Fail(%.8x)", GetLastError()));
}

TPrivateKey::~TPrivateKey() {
  if (FKey) CryptDestroyKey(FKey);
}

bool TPrivateKey::IsExportable() { return TMSCrypt::GetKeyParam(FKey, KP_PERMISSIONS) & CRYPT_EXPORT; }

std::string TPrivateKey::ExportPublicKeyInfo() {
  // spec remembers which kind of key answered the size query, so the second call asks for the same
  // one.
  DWORD spec = AT_SIGNATURE, size = 0;
  if (!CryptExportPublicKeyInfo(FProv, spec, X509_ASN_ENCODING, nullptr, &size)) {
    spec = AT_KEYEXCHANGE;
    if (!CryptExportPublicKeyInfo(FProv, spec, X509_ASN_ENCODING, nullptr, &size))
      throw EPrivateKey(FormatA("CryptExportPublicKeyInfo(AT_SIGNATURE or AT_KEYEXCHANGE) Fail(%.8x)", GetLastError()));
  }
  std::vector<BYTE> buf(size);
  // The structure's pointers lead into buf, so it must be encoded before buf goes out of scope.
  auto* info = reinterpret_cast<CERT_PUBLIC_KEY_INFO*>(buf.data());
  if (!CryptExportPublicKeyInfo(FProv, spec, X509_ASN_ENCODING, info, &size))
    throw EPrivateKey(FormatA("CryptExportPublicKeyInfo Fail(%.8x)", GetLastError()));
  return EncodePublicKeyInfo(*info);
}

bool TPrivateKey::SaveToPVK(const std::string& FileName, const std::string& Password) {
  // With an empty password wrap stays 0 and the salt stays empty, so the key is exported in the
  // clear and the header says so with two zeros.
  const bool encrypted = !Password.empty();
  std::string salt;
  HCRYPTKEY wrap = 0;
  // Holds wrap by reference, so a key derived later is destroyed on every way out, exceptions
  // included.
  struct KeyCloser {
    HCRYPTKEY& k;
    ~KeyCloser() {
      if (k) CryptDestroyKey(k);
    }
  } closer{wrap};
  if (encrypted) {
    salt.assign(kPvkSaltLength, '\0');
    if (!CryptGenRandom(FProv, static_cast<DWORD>(salt.size()), reinterpret_cast<BYTE*>(salt.data())))
      throw EPrivateKey("DeriveKey Fail");
    // The key of the blob: RC4 from SHA-1 over the salt and the password, at the provider's default length.
    winplat::HCRYPTHASH hash = 0;
    // The salt comes first and the password second; a reader of the file must hash them in the
    // same order.
    std::string data = salt + Password;
    // The chain stops at the first failure, which can leave hash at 0; the clean-up below
    // therefore tests it and runs before the throw.
    const bool derived = CryptCreateHash(FProv, CALG_SHA1, 0, 0, &hash) &&
                         CryptHashData(hash, reinterpret_cast<const BYTE*>(data.data()), static_cast<DWORD>(data.size()), 0) &&
                         CryptDeriveKey(FProv, CALG_RC4, hash, 0, &wrap);
    OPENSSL_cleanse(data.data(), data.size());
    if (hash) CryptDestroyHash(hash);
    if (!derived) throw EPrivateKey("DeriveKey Fail");
  }
  DWORD size = 0;
  // A refusal here, as for a key that may not be exported, returns false, while a failure of the
  // second call throws.
  if (!CryptExportKey(FKey, wrap, PRIVATEKEYBLOB, 0, nullptr, &size)) return false;
  std::string blob(size, '\0');
  if (!CryptExportKey(FKey, wrap, PRIVATEKEYBLOB, 0, reinterpret_cast<BYTE*>(blob.data()), &size))
    throw EPrivateKey(FormatA("CryptExportKey Fail(%d)", GetLastError()));
  blob.resize(size);
  // The blob names the key a signature key.
  if (blob.size() >= sizeof(BLOBHEADER)) blob.replace(4, 4, Dword(CALG_RSA_SIGN));
  // Six DWORDs make a header of 24 bytes, then come salt and blob: the blob starts at byte 40 with
  // a password (24 + 16) and at byte 24 without.
  std::string file = Dword(kPvkMagic) + Dword(0) + Dword(kPvkSignatureKey) + Dword(encrypted ? 1 : 0) +
                     Dword(static_cast<DWORD>(salt.size())) + Dword(static_cast<DWORD>(blob.size())) + salt + blob;
  OPENSSL_cleanse(blob.data(), blob.size());
  // A private key in a file is for its owner only, whatever mode a file it replaces had.
  auto out = common::AtomicFile::Create(FileName, 0600, /*keep_mode=*/false);
  // A failed Create is carried on as the status, so the commit is skipped and the wiping below
  // still happens.
  common::Status written = out ? out->Write(file) : common::Status(std::unexpected(out.error()));
  if (written) written = out->Commit();
  // The buffer holds the key, so it is wiped before a failed write is thrown.
  OPENSSL_cleanse(file.data(), file.size());
  if (!written) throw EPrivateKey("Save " + FileName + ": " + written.error().Message());
  return true;
}

// Removes the whole container, not just this key. The open handles stay with the object until it
// is destroyed.
bool TPrivateKey::Delete() { return DeleteKeySet(); }

// ---- certificate key slots ----

IPublicKeyPtr CertificatePublicKey(PCCERT_CONTEXT Context) {
  return std::make_shared<TPublicKey>(&Context->pCertInfo->SubjectPublicKeyInfo);
}

IPrivateKeyPtr CertificatePrivateKey(PCCERT_CONTEXT Context) {
  DWORD size = 0;
  // Null means that the property could not be read; a property whose container or key does not
  // open throws from the constructor instead.
  if (!CertGetCertificateContextProperty(Context, CERT_KEY_PROV_INFO_PROP_ID, nullptr, &size)) return nullptr;
  // The record and the strings it points to share this buffer, which must last until the
  // constructor has used them.
  std::vector<BYTE> buf(size);
  if (!CertGetCertificateContextProperty(Context, CERT_KEY_PROV_INFO_PROP_ID, buf.data(), &size)) return nullptr;
  return std::make_shared<TPrivateKey>(reinterpret_cast<const CRYPT_KEY_PROV_INFO*>(buf.data()));
}

}  // namespace tarlow

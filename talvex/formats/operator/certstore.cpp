/*
 * Stores an operator certificate with its private key in the current user's Windows stores, finds
 * it again and signs with it. ImportCertAndKey writes the key to a new container, ties the
 * certificate to that container by a property and adds it to MY; the signing functions later reach
 * the key through the certificate alone. SignByCert signs through CryptoAPI and takes a handle
 * from FindCertByIssuer, which the caller must free, while SignDigestByThumbprint does its own
 * lookup and signs through CNG. System calls go through bound wrappers that report an unresolvable
 * procedure as a failed call, so one error path, the thread's last error, serves nearly
 * everything.
 */
#include "talvex/formats/operator/certstore.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <ctime>
#include <memory>
#include <iostream>

#include <fmt/format.h>

#include "common/hex.h"
#include "common/strings.h"
#include "platform/binding.h"
#include "platform/errors.h"
#include "platform/keys.h"

namespace talvex::certstore {
namespace {

namespace wp = winplat;

constexpr wp::DWORD kEncoding = wp::X509_ASN_ENCODING | wp::PKCS_7_ASN_ENCODING;
// Names tried for one import's key container before giving up.
constexpr int kContainerNameTries = 100;

// True when the DER certificate and the PKCS#8 `key` both read and the key is not the private half of the
// certificate's public key (what does not read is refused by the import, with its own text).
bool ForAnotherKey(std::span<const uint8_t> certificate, std::span<const uint8_t> key) {
  // The d2i functions advance the pointer they are given, so they work on the copies p and q.
  const unsigned char* p = certificate.data();
  std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, static_cast<long>(certificate.size())),
                                                   X509_free);
  const unsigned char* q = key.data();
  std::unique_ptr<PKCS8_PRIV_KEY_INFO, decltype(&PKCS8_PRIV_KEY_INFO_free)> p8(
      d2i_PKCS8_PRIV_KEY_INFO(nullptr, &q, static_cast<long>(key.size())), PKCS8_PRIV_KEY_INFO_free);
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(p8 ? EVP_PKCS82PKEY(p8.get()) : nullptr, EVP_PKEY_free);
  // EVP_PKEY_eq gives 1 only for equal keys; 0 and the negative results, such as -1 for different
  // key types, all count as another key. If either input did not parse, the answer is false.
  const bool other = cert && pkey && EVP_PKEY_eq(X509_get0_pubkey(cert.get()), pkey.get()) != 1;
  // Failed parses leave entries in this thread's OpenSSL error queue, where a later, unrelated
  // error message could pick them up.
  ERR_clear_error();
  return other;
}

// Each library object is created on first use and then kept. Passing these functions around, not
// the objects, lets the wrappers below be constexpr and puts off loading until a call is made.
const wp::Dll& Crypt32() {
  static const wp::Dll dll("crypt32.dll");
  return dll;
}
const wp::Dll& Advapi32() {
  static const wp::Dll dll("advapi32.dll");
  return dll;
}
const wp::Dll& Ncrypt() {
  static const wp::Dll dll("ncrypt.dll");
  return dll;
}

// A bound procedure. A procedure that cannot be resolved fails like a failing call: the last error is set
// to the binding's code and the failure value is returned.
template <auto& Fn>
struct Bound {
  const wp::Dll& (*dll)();
  const char* name;
  template <typename... A>
  auto operator()(A&&... args) const {
    // Resolved once for each combination of Fn and argument types. The static belongs to the type,
    // not to the object, so a second Bound for the same Fn with another name would still use the
    // procedure found first.
    static const wp::Proc proc(dll(), name);
    using R = decltype(Fn(std::forward<A>(args)...));
    auto r = proc.template Call<std::remove_reference_t<decltype(Fn)>>(std::forward<A>(args)...);
    if (!r) {
      wp::SetLastError(r.error().Code() ? static_cast<wp::DWORD>(r.error().Code()) : wp::ERROR_PROC_NOT_FOUND);
      // The zero value is what the wrapped functions return on failure: a null handle, FALSE or a
      // count of 0.
      return R{};
    }
    return *r;
  }
};

// A bound CNG procedure: its result is a status, so a procedure that cannot be resolved gives the binding's
// code (never 0, which would read as success).
template <auto& Fn>
struct BoundStatus {
  const wp::Dll& (*dll)();
  const char* name;
  template <typename... A>
  wp::SECURITY_STATUS operator()(A&&... args) const {
    static const wp::Proc proc(dll(), name);
    auto r = proc.template Call<std::remove_reference_t<decltype(Fn)>>(std::forward<A>(args)...);
    if (!r) {
      const auto code = r.error().Code() ? static_cast<wp::DWORD>(r.error().Code()) : wp::ERROR_PROC_NOT_FOUND;
      wp::SetLastError(code);
      return static_cast<wp::SECURITY_STATUS>(code);
    }
    return *r;
  }
};

constexpr Bound<wp::CertOpenStore> CertOpenStore{Crypt32, "CertOpenStore"};
constexpr Bound<wp::CertCloseStore> CertCloseStore{Crypt32, "CertCloseStore"};
constexpr Bound<wp::CertFindCertificateInStore> CertFindCertificateInStore{Crypt32, "CertFindCertificateInStore"};
constexpr Bound<wp::CertGetNameStringW> CertGetNameStringW{Crypt32, "CertGetNameStringW"};
constexpr Bound<wp::CryptImportPKCS8> CryptImportPKCS8{Crypt32, "CryptImportPKCS8"};
constexpr Bound<wp::CertCreateCertificateContext> CertCreateCertificateContext{Crypt32,
                                                                                 "CertCreateCertificateContext"};
constexpr Bound<wp::CertFreeCertificateContext> CertFreeCertificateContext{Crypt32, "CertFreeCertificateContext"};
constexpr Bound<wp::CertSetCertificateContextProperty> CertSetCertificateContextProperty{
    Crypt32, "CertSetCertificateContextProperty"};
constexpr Bound<wp::CertGetCertificateContextProperty> CertGetCertificateContextProperty{
    Crypt32, "CertGetCertificateContextProperty"};
constexpr Bound<wp::CertAddCertificateContextToStore> CertAddCertificateContextToStore{
    Crypt32, "CertAddCertificateContextToStore"};
constexpr Bound<wp::CryptAcquireCertificatePrivateKey> CryptAcquireCertificatePrivateKey{
    Crypt32, "CryptAcquireCertificatePrivateKey"};
constexpr Bound<wp::CryptAcquireContextW> CryptAcquireContextW{Advapi32, "CryptAcquireContextW"};
constexpr Bound<wp::CryptCreateHash> CryptCreateHash{Advapi32, "CryptCreateHash"};
constexpr Bound<wp::CryptHashData> CryptHashData{Advapi32, "CryptHashData"};
constexpr Bound<wp::CryptSignHashW> CryptSignHashW{Advapi32, "CryptSignHashW"};
constexpr Bound<wp::CryptDestroyHash> CryptDestroyHash{Advapi32, "CryptDestroyHash"};
constexpr Bound<wp::CryptReleaseContext> CryptReleaseContext{Advapi32, "CryptReleaseContext"};
// CNG functions return 0 for success, the reverse of the BOOL functions above, so they need
// BoundStatus; with Bound, an unresolved procedure would look like success.
constexpr BoundStatus<wp::NCryptSignHash> NCryptSignHash{Ncrypt, "NCryptSignHash"};
constexpr BoundStatus<wp::NCryptFreeObject> NCryptFreeObject{Ncrypt, "NCryptFreeObject"};

std::string SysText() { return wp::SystemErrorText(wp::GetLastError()); }

// Reads the thread's last error for both the text and the code, so it has to be called straight
// after the failing call, before another system call can replace that value.
common::Error Failed(std::string_view what) { return common::Error(std::string(what) + SysText(), wp::GetLastError()); }

wp::HCERTSTORE OpenMy() {
  return CertOpenStore(wp::CERT_STORE_PROV_SYSTEM_W, wp::DWORD{0}, wp::ULONG_PTR{0},
                       wp::CERT_SYSTEM_STORE_CURRENT_USER, static_cast<const void*>(u"MY"));
}

// Closing with flag 0 leaves certificate contexts taken from the store valid until they are freed.
// FindCertByIssuer depends on this: it returns a context after its own store handle has been
// closed.
struct StoreCloser {
  wp::HCERTSTORE s;
  ~StoreCloser() {
    if (s) CertCloseStore(s, wp::DWORD{0});
  }
};
struct CertCloser {
  CertHandle c;
  ~CertCloser() {
    if (c) CertFreeCertificateContext(c);
  }
};

// The resolver of the PKCS#8 import: a new key set in the container named by `context`.
wp::BOOL ResolveProvider(wp::CRYPT_PRIVATE_KEY_INFO*, wp::HCRYPTPROV* prov, void* context) {
  // `context` is the address of the string that ImportCertAndKey rewrites before each attempt, so
  // every retry sees the new name.
  const auto* container = static_cast<const std::u16string*>(context);
  // CRYPT_NEWKEYSET fails with NTE_EXISTS when the container is already there, so an earlier
  // import's key is never opened or overwritten.
  if (CryptAcquireContextW(prov, container->c_str(), wp::MS_ENHANCED_PROV_W, wp::PROV_RSA_FULL,
                           wp::CRYPT_NEWKEYSET)) {
    return wp::TRUE;
  }
  // A taken name is not a failure: the import goes on with the next name.
  if (wp::GetLastError() != wp::NTE_EXISTS) std::cout << "CryptAcquireContext failed! " << SysText() << std::endl;
  return wp::FALSE;
}

// Joins the two 32-bit halves of the FILETIME into one count of 100 ns steps, so that dates
// compare as plain integers. High 1 and low 2 give 4294967298.
uint64_t NotBefore(CertHandle c) {
  const auto& ft = c->pCertInfo->NotBefore;
  return static_cast<uint64_t>(ft.dwHighDateTime) << 32 | ft.dwLowDateTime;
}

}  // namespace

// tm_year counts from 1900 and tm_mon from 0, so 124 and 0 are written as "24" and "01". The name
// has a resolution of one second, which is why the import must cope with collisions.
std::string ContainerName(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("talvex container{:02}{:02}{:02}{:02}{:02}{:02}", tm.tm_year % 100, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

common::Status ImportCertAndKey(std::span<const uint8_t> certificate, std::span<const uint8_t> key) {
  if (certificate.empty() || key.empty()) return common::Fail("empty certificate or key");
  // The certificate and the store are checked before the key is written, so a refused reply leaves no key.
  CertCloser ctx{CertCreateCertificateContext(kEncoding, certificate.data(),
                                              static_cast<wp::DWORD>(certificate.size()))};
  if (!ctx.c) return std::unexpected(Failed("CertCreateCertificateContext: "));
  // Bound to the new container, a certificate for another key would make every later authentication code
  // fail, with the installation reported as done.
  if (ForAnotherKey(certificate, key)) return common::Fail("the certificate is not for the key made for it");
  StoreCloser store{OpenMy()};
  if (!store.s) return std::unexpected(Failed("CertOpenStore: "));

  // The time's name is taken by another import of the same second (or of a local hour that repeats): the
  // key goes to that name with "-2", "-3", ... instead, since failing here would lose a certificate whose
  // one-time code is spent.
  const std::string base = ContainerName(std::time(nullptr));
  std::u16string container;
  wp::CRYPT_PKCS8_IMPORT_PARAMS params{};
  params.PrivateKey.cbData = static_cast<wp::DWORD>(key.size());
  // The cast is needed only because the structure's pointer is not const. It points into the
  // caller's buffer, which has to stay valid until the import loop ends.
  params.PrivateKey.pbData = const_cast<wp::BYTE*>(key.data());
  params.pResolvehCryptProvFunc = ResolveProvider;
  params.pVoidResolveFunc = &container;
  // Attempt 1 uses the plain name, attempt 2 "-2" and so on up to "-100". Only NTE_EXISTS leads to
  // another attempt; any other error, or a taken name on attempt 100, ends the import.
  for (int n = 1;; ++n) {
    container = wp::Wide(n == 1 ? base : fmt::format("{}-{}", base, n));
    if (CryptImportPKCS8(params, wp::DWORD{0}, static_cast<wp::HCRYPTPROV*>(nullptr), static_cast<void*>(nullptr)))
      break;
    if (wp::GetLastError() != wp::NTE_EXISTS || n == kContainerNameTries)
      return std::unexpected(Failed("CryptImportPKCS8 failed! "));
  }
  // From here on the key container exists, so each later failure has to delete it or a key without
  // a certificate would stay behind. The caller builds the error before this runs, so an error
  // raised by the deletion cannot replace the real cause.
  auto drop_key = [&](common::Error e) {
    (void)wp::DeleteKeyContainer(wp::Narrow(container));
    return std::unexpected(std::move(e));
  };

  std::u16string provider = wp::MS_ENHANCED_PROV_W;
  wp::CRYPT_KEY_PROV_INFO info{};
  // Container, provider and type must match what ResolveProvider passed to CryptAcquireContextW,
  // because Windows uses them to find the key again from the certificate.
  info.pwszContainerName = container.data();
  info.pwszProvName = provider.data();
  info.dwProvType = wp::PROV_RSA_FULL;
  info.dwFlags = 0;
  info.cProvParam = 0;
  info.rgProvParam = nullptr;
  info.dwKeySpec = wp::AT_SIGNATURE;
  // The property is set before the certificate is added, since the store receives a copy of the
  // context together with its properties.
  if (!CertSetCertificateContextProperty(ctx.c, wp::CERT_KEY_PROV_INFO_PROP_ID, wp::DWORD{0},
                                         static_cast<const void*>(&info))) {
    return drop_key(Failed("CertSetCertificateContextProperty: "));
  }
  // An identical certificate already in MY is replaced along with its properties, so it ends up
  // bound to the new container and not to an old one.
  if (!CertAddCertificateContextToStore(store.s, ctx.c, wp::CERT_STORE_ADD_REPLACE_EXISTING,
                                        static_cast<wp::PCCERT_CONTEXT*>(nullptr))) {
    return drop_key(Failed("CertAddCertificateContextToStore: "));
  }
  return {};
}

common::Result<std::pair<CertHandle, std::string>> FindCertByIssuer(std::string_view issuer) {
  StoreCloser store{OpenMy()};
  if (!store.s) return std::unexpected(common::Error(SysText(), wp::GetLastError()));
  std::u16string wide = wp::Wide(issuer);
  // CertFindCertificateInStore frees the context passed as `prev`, even when it finds nothing
  // more. A loop that runs to its end therefore leaks nothing, but a handle from an earlier step
  // is no longer usable; that is why the search remembers a position and walks the store twice.
  auto find = [&](CertHandle prev) {
    return CertFindCertificateInStore(store.s, kEncoding, wp::DWORD{0}, wp::CERT_FIND_ISSUER_STR_W,
                                      static_cast<const void*>(wide.c_str()), prev);
  };

  size_t best = 0;
  uint64_t best_time = 0;
  size_t pos = 0;
  for (CertHandle c = find(nullptr); c; c = find(c)) {
    ++pos;
    uint64_t t = NotBefore(c);
    // Positions count from 1, and 0 means that nothing has matched yet. The strict comparison
    // keeps the first of equal dates: times 5, 9, 9 give position 2.
    if (best == 0 || t > best_time) {
      best = pos;
      best_time = t;
    }
  }
  if (best == 0) {
    return std::unexpected(common::Error(fmt::format("certificate {} don't exist,  {}", issuer, SysText()),
                                         wp::GetLastError()));
  }
  CertHandle found = nullptr;
  pos = 0;
  for (CertHandle c = find(nullptr); c; c = find(c)) {
    // Leaving the loop here keeps the context from being passed back to `find` and freed, so
    // ownership stays with this function and then goes to the caller.
    if (++pos == best) {
      found = c;
      break;
    }
  }
  if (!found) {
    // The store changed between the two passes.
    return std::unexpected(common::Error(fmt::format("certificate {} don't exist,  {}", issuer, SysText()),
                                         wp::GetLastError()));
  }
  auto name = GetPCertCN(found);
  if (!name) {
    // The caller gets no handle on this path, so the context has to be released here.
    FreeCert(found);
    return std::unexpected(name.error());
  }
  return std::pair<CertHandle, std::string>(found, std::move(*name));
}

common::Result<std::string> GetPCertCN(CertHandle cert) {
  // With no buffer the call returns the needed length in UTF-16 units, terminating zero included.
  // A certificate without a usable name gives 1, not 0, and so comes back as a lone zero
  // character.
  wp::DWORD n = CertGetNameStringW(cert, wp::CERT_NAME_SIMPLE_DISPLAY_TYPE, wp::DWORD{0},
                                   static_cast<const void*>(nullptr), static_cast<wp::LPWSTR>(nullptr), wp::DWORD{0});
  if (n == 0) return common::Failf("get cert name fail: {}", SysText());
  // All n units are kept, terminator included: "Op1" gives n = 4 and a four-character result.
  std::u16string buf(n, u'\0');
  if (CertGetNameStringW(cert, wp::CERT_NAME_SIMPLE_DISPLAY_TYPE, wp::DWORD{0}, static_cast<const void*>(nullptr),
                         buf.data(), n) == 0) {
    return common::Failf("get cert name fail: {}", SysText());
  }
  std::vector<uint8_t> bytes;
  bytes.reserve(buf.size() * 2);
  // Splits each unit low byte first, to match the LittleEndian conversion below: 0x004F becomes 4F
  // 00.
  for (char16_t u : buf) {
    bytes.push_back(static_cast<uint8_t>(u & 0xFF));
    bytes.push_back(static_cast<uint8_t>(u >> 8));
  }
  return UTF16BytesToString(bytes, ByteOrder::LittleEndian);
}

common::Result<std::vector<uint8_t>> SignByCert(CertHandle cert, std::span<const uint8_t> data) {
  if (!cert) return common::Fail("no certificate");
  if (data.empty()) return common::Fail("nothing to sign");
  wp::DWORD size = 0;
  // The first call asks only for the size and the second fills the buffer. A certificate that has
  // no key-provider property is refused here, before any key is requested.
  if (!CertGetCertificateContextProperty(cert, wp::CERT_KEY_PROV_INFO_PROP_ID, static_cast<void*>(nullptr), &size)) {
    return std::unexpected(Failed("CertGetCertificateContextProperty: "));
  }
  std::vector<uint8_t> info(size);
  if (!CertGetCertificateContextProperty(cert, wp::CERT_KEY_PROV_INFO_PROP_ID, static_cast<void*>(info.data()),
                                         &size)) {
    return std::unexpected(Failed("CertGetCertificateContextProperty: "));
  }

  wp::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE prov = 0;
  wp::DWORD key_spec = 0;
  wp::BOOL caller_free = wp::FALSE;
  // With flags 0 the handle is not cached on the certificate, so this function has to release it.
  if (!CryptAcquireCertificatePrivateKey(cert, wp::DWORD{0}, static_cast<void*>(nullptr), &prov, &key_spec,
                                         &caller_free)) {
    return std::unexpected(Failed("CryptAcquireCertificatePrivateKey: "));
  }
  struct ProvRelease {
    wp::HCRYPTPROV p;
    ~ProvRelease() { CryptReleaseContext(p, wp::DWORD{0}); }
  } release{prov};

  wp::HCRYPTHASH hash = 0;
  if (!CryptCreateHash(prov, wp::CALG_SHA1, wp::HCRYPTKEY{0}, wp::DWORD{0}, &hash)) {
    return std::unexpected(Failed("CryptCreateHash: "));
  }
  // Declared after `release`, so it is destroyed first: the hash object must go before the
  // provider it was created in.
  struct HashDestroy {
    wp::HCRYPTHASH h;
    ~HashDestroy() { CryptDestroyHash(h); }
  } destroy{hash};
  if (!CryptHashData(hash, data.data(), static_cast<wp::DWORD>(data.size()), wp::DWORD{0})) {
    return std::unexpected(Failed("CryptHashData: "));
  }
  wp::DWORD len = 0;
  // The null buffer makes this a size query; the second call signs, and `len` then holds the real
  // length.
  if (!CryptSignHashW(hash, wp::AT_KEYEXCHANGE, static_cast<wp::LPCWSTR>(nullptr), wp::DWORD{0},
                      static_cast<wp::BYTE*>(nullptr), &len)) {
    return std::unexpected(Failed("CryptSignHash: "));
  }
  std::vector<uint8_t> sig(len);
  if (!CryptSignHashW(hash, wp::AT_KEYEXCHANGE, static_cast<wp::LPCWSTR>(nullptr), wp::DWORD{0}, sig.data(), &len)) {
    return std::unexpected(Failed("CryptSignHash: "));
  }
  // CryptoAPI delivers the signature least significant byte first, and it is passed on in that
  // order. CNG in SignDigestByThumbprint uses the opposite order, so the two results are not
  // interchangeable.
  sig.resize(len);
  return sig;
}

common::Result<std::string> SignDigestByThumbprint(std::string_view thumbprint, std::span<const uint8_t> digest,
                                                   int algo) {
  const char16_t* hash_name = algo == 3 ? u"SHA1" : algo == 4 ? u"SHA256" : nullptr;
  if (!hash_name) return common::Failf("unsupported signature algorithm {}", algo);
  const size_t want = algo == 3 ? 20 : 32;
  // Catches a digest that does not fit the algorithm: 20 bytes with algo 4 are refused, because
  // SHA-256 needs 32.
  if (digest.size() != want) return common::Failf("a digest of {} bytes cannot be signed as {}", digest.size(),
                                                  algo == 3 ? "SHA-1" : "SHA-256");
  auto hash = common::HexDecode(thumbprint);
  // A SHA-1 thumbprint is 40 hexadecimal digits, hence 20 bytes; anything else is refused before
  // the store is opened.
  if (!hash || hash->size() != 20) return common::Failf("certificate {} don't exist: not a SHA-1 thumbprint", thumbprint);

  StoreCloser store{OpenMy()};
  if (!store.s) return std::unexpected(Failed("CertOpenStore: "));
  wp::CRYPT_HASH_BLOB blob{};
  blob.cbData = static_cast<wp::DWORD>(hash->size());
  // The blob only points into `hash`, which therefore has to outlive the search.
  blob.pbData = reinterpret_cast<wp::BYTE*>(hash->data());
  CertCloser cert{CertFindCertificateInStore(store.s, kEncoding, wp::DWORD{0}, wp::CERT_FIND_SHA1_HASH,
                                             static_cast<const void*>(&blob), static_cast<CertHandle>(nullptr))};
  if (!cert.c) return common::Failf("certificate {} don't exist,  {}", thumbprint, SysText());

  wp::HCRYPTPROV_OR_NCRYPT_KEY_HANDLE key = 0;
  wp::DWORD spec = 0;
  wp::BOOL caller_free = wp::FALSE;
  // The flag admits only a CNG key handle, the one kind NCryptSignHash accepts.
  if (!CryptAcquireCertificatePrivateKey(cert.c, wp::CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG, static_cast<void*>(nullptr),
                                         &key, &spec, &caller_free)) {
    return std::unexpected(Failed("CryptAcquireCertificatePrivateKey: "));
  }
  // When caller_free is FALSE the handle must not be freed here. Being declared after `cert`, this
  // guard runs before the certificate is released.
  struct KeyFree {
    wp::NCRYPT_KEY_HANDLE k;
    bool own;
    ~KeyFree() {
      if (own && k) NCryptFreeObject(k);
    }
  } free_key{key, caller_free != wp::FALSE};

  // The algorithm name goes into the PKCS#1 padding around the digest; the digest itself is not
  // hashed again.
  wp::BCRYPT_PKCS1_PADDING_INFO pad{hash_name};
  wp::DWORD size = 0;
  // A nonzero status is a failure, so the body of this `if` is the error path. This first call
  // only obtains the signature size.
  if (auto st = NCryptSignHash(key, static_cast<const void*>(&pad), digest.data(), static_cast<wp::DWORD>(digest.size()),
                               static_cast<wp::BYTE*>(nullptr), wp::DWORD{0}, &size, wp::BCRYPT_PAD_PKCS1)) {
    return common::Failf("NCryptSignHash: {:#x} {}", static_cast<uint32_t>(st), SysText());
  }
  std::string sig(size, '\0');
  if (auto st = NCryptSignHash(key, static_cast<const void*>(&pad), digest.data(), static_cast<wp::DWORD>(digest.size()),
                               reinterpret_cast<wp::BYTE*>(sig.data()), size, &size, wp::BCRYPT_PAD_PKCS1)) {
    return common::Failf("NCryptSignHash: {:#x} {}", static_cast<uint32_t>(st), SysText());
  }
  sig.resize(size);
  return sig;
}

void FreeCert(CertHandle cert) {
  if (cert) CertFreeCertificateContext(cert);
}

std::string UTF16BytesToString(std::span<const uint8_t> bytes, ByteOrder order) {
  std::u16string units;
  units.reserve((bytes.size() + 1) / 2);
  // Stops before an unpaired last byte: 5 bytes give two units here and U+FFFD for the fifth. The
  // bytes 41 00 read as 0x0041 in little-endian order and 0x4100 in big-endian.
  for (size_t i = 0; i + 1 < bytes.size(); i += 2) {
    units.push_back(static_cast<char16_t>(order == ByteOrder::LittleEndian ? (bytes[i] | bytes[i + 1] << 8)
                                                                            : (bytes[i] << 8 | bytes[i + 1])));
  }
  if (bytes.size() % 2) units.push_back(0xFFFD);
  return common::Utf16ToUtf8(units);
}

}  // namespace talvex::certstore

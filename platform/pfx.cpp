/*
 * Moves certificates and private keys between PFX data, certificate stores and key containers,
 * using OpenSSL for the encoding. Import decodes the data, puts the key in a new container and
 * returns a memory store whose certificate entry names that container. Export follows the link
 * back: BuildPfx reads the container named in an entry and packs its key with the certificates.
 * The two wizard functions add files, single certificates and issuer chains on top, and run only
 * with the flag that rules out a user interface. Failures are reported through the last-error
 * code.
 */
#include "platform/pfx.h"
#include "common/ossl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs12.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <cstring>
#include <set>

#include <spdlog/spdlog.h>

#include "common/atomic_file.h"
#include "platform/internal.h"

namespace winplat {

namespace {

// With a null pointer i2d_X509 allocates the buffer itself, so it is copied and freed here. A
// certificate that can't be encoded gives an empty string.
std::string CertDer(X509* x) {
  unsigned char* p = nullptr;
  int n = i2d_X509(x, &p);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(n));
  OPENSSL_free(p);
  return s;
}

std::string PrivateDer(EVP_PKEY* key) { return common::ossl::Pkcs8Der(key); }

// Sixteen random bytes become 32 hex digits, cut 8-4-4-4-12 and put in braces, 38 characters in
// all.
std::string NewContainerName() {
  unsigned char r[16];
  RAND_bytes(r, sizeof r);
  std::string h = detail::HexUpper(std::string_view(reinterpret_cast<char*>(r), sizeof r));
  return "{" + h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" +
         h.substr(20) + "}";
}

// The alias still belongs to the certificate, so it is copied and not freed.
std::optional<std::u16string> FriendlyName(X509* x) {
  int len = 0;
  unsigned char* alias = X509_alias_get0(x, &len);
  if (!alias || len <= 0) return std::nullopt;
  return Wide(std::string_view(reinterpret_cast<const char*>(alias), static_cast<size_t>(len)));
}

// Owns what PKCS12_parse hands out, so each early return of the import releases it. The OpenSSL
// free functions accept null, so a partly filled object is fine, but a copy would free everything
// twice.
struct Decoded {
  EVP_PKEY* key = nullptr;
  X509* cert = nullptr;
  STACK_OF(X509)* ca = nullptr;
  ~Decoded() {
    EVP_PKEY_free(key);
    X509_free(cert);
    sk_X509_pop_free(ca, X509_free);
  }
};

// Decodes a PFX. Returns 0 or the Windows code of the failure.
DWORD Decode(std::string_view data, LPCWSTR password, Decoded& out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(data.size()));
  if (!p12) return CRYPT_E_BAD_ENCODE;
  std::string pass = Narrow(password);
  // An empty password may have been applied as "no password" or as the empty text.
  const char* use = nullptr;
  bool mac = PKCS12_mac_present(p12);
  if (mac) {
    // The length -1 makes OpenSSL measure the text itself. The branch below tells an absent
    // password from an empty one, as the two derive different keys, and use remembers which one
    // worked for the parse.
    if (PKCS12_verify_mac(p12, pass.c_str(), -1)) use = pass.c_str();
    else if (pass.empty() && PKCS12_verify_mac(p12, nullptr, 0)) use = nullptr;
    else {
      PKCS12_free(p12);
      return ERROR_INVALID_PASSWORD;
    }
  } else {
    use = pass.c_str();
    // Without a MAC the password is proven by decrypting the bags alone. PKCS12_parse insists on a MAC
    // for a non-empty password, so give the in-memory copy one made with that password.
    if (!pass.empty() && !PKCS12_set_mac(p12, pass.c_str(), -1, nullptr, 0, 1, nullptr)) {
      PKCS12_free(p12);
      return CRYPT_E_BAD_ENCODE;
    }
  }
  int ok = PKCS12_parse(p12, use, &out.key, &out.cert, &out.ca);
  if (!ok) {
    // Files from older tools use RC2/3DES bags that only the legacy provider decrypts.
    static bool legacy = OSSL_PROVIDER_try_load(nullptr, "legacy", 1) != nullptr;
    // Loaded at most once and then kept for the life of the process. The last argument, 1, keeps
    // OpenSSL's fallback to its default provider, which loading another provider would otherwise
    // switch off.
    if (legacy) ok = PKCS12_parse(p12, use, &out.key, &out.cert, &out.ca);
  }
  PKCS12_free(p12);
  // Failed attempts leave entries in the thread's error queue, which later OpenSSL users could
  // take for their own.
  ERR_clear_error();
  // If there was a MAC, the password is already proven, so a failed parse means bad data. Without
  // one, a wrong password is the likelier cause.
  if (!ok) return mac ? CRYPT_E_BAD_ENCODE : ERROR_INVALID_PASSWORD;
  return 0;
}

}  // namespace

HCERTSTORE PFXImportCertStore(const CRYPT_DATA_BLOB* pfx, LPCWSTR password, DWORD flags) {
  if (!pfx || !pfx->pbData || pfx->cbData == 0) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  Decoded d;
  if (DWORD code = Decode(std::string_view(reinterpret_cast<const char*>(pfx->pbData), pfx->cbData), password, d)) {
    SetLastError(code);
    return nullptr;
  }
  std::vector<detail::Entry> entries;
  // A key is stored only when PKCS12_parse paired it with a certificate, since the entry is what
  // leads back to the container.
  if (d.cert) {
    detail::Entry e = detail::MakeEntry(CertDer(d.cert));
    e.props.friendly_name = FriendlyName(d.cert);
    if (d.key) {
      bool rsa = EVP_PKEY_get_base_id(d.key) == EVP_PKEY_RSA;
      // Keys other than RSA go to the CNG provider whatever the flags say; RSA keys go there only
      // when a flag asks for it.
      bool cng = !rsa || (flags & (PKCS12_PREFER_CNG_KSP | PKCS12_ALWAYS_CNG_KSP));
      std::string name = NewContainerName();
      std::string der = PrivateDer(d.key);
      std::u16string provider = cng ? MS_KEY_STORAGE_PROVIDER : MS_ENHANCED_PROV_W;
      DWORD prov_type = cng ? 0 : PROV_RSA_FULL;
      // The key goes into the exchange slot even for CNG, where the entry below records key spec
      // 0. The export code relies on this: it reads the exchange slot for every spec except
      // AT_SIGNATURE.
      auto s = StoreKey(name, provider, prov_type, AT_KEYEXCHANGE, der, flags & CRYPT_EXPORTABLE);
      // The plain private key is wiped before the result is looked at, so the failure path doesn't
      // leave it in memory either.
      OPENSSL_cleanse(der.data(), der.size());
      if (!s) {
        spdlog::warn("platform: PFX import: {}", s.error().Message());
        SetLastError(s.error().Code() ? static_cast<DWORD>(s.error().Code()) : NTE_FAIL);
        return nullptr;
      }
      detail::KeyProv kp;
      kp.container = Wide(name);
      kp.provider = provider;
      kp.prov_type = prov_type;
      // Key spec 0 together with provider type 0 marks a CNG key; an RSA key in the older provider
      // gets AT_KEYEXCHANGE and PROV_RSA_FULL.
      kp.key_spec = cng ? 0 : AT_KEYEXCHANGE;
      e.props.key_prov = kp;
    }
    entries.push_back(std::move(e));
  }
  // The stack is null when the file has no further certificates. These entries get no key link,
  // and they follow the paired certificate in the store.
  for (int i = 0; d.ca && i < sk_X509_num(d.ca); ++i) {
    X509* x = sk_X509_value(d.ca, i);
    detail::Entry e = detail::MakeEntry(CertDer(x));
    e.props.friendly_name = FriendlyName(x);
    entries.push_back(std::move(e));
  }
  SetLastError(ERROR_SUCCESS);
  return detail::NewMemoryStore(std::move(entries));
}

// Tests the outer structure only and needs no password, so TRUE doesn't mean that the file can be
// opened.
BOOL PFXIsPFXBlob(const CRYPT_DATA_BLOB* pfx) {
  if (!pfx || !pfx->pbData) return FALSE;
  const unsigned char* p = pfx->pbData;
  PKCS12* p12 = d2i_PKCS12(nullptr, &p, static_cast<long>(pfx->cbData));
  if (!p12) return FALSE;
  PKCS12_free(p12);
  return TRUE;
}

namespace {

// One certificate to export. Without key_prov it goes out as a certificate only.
struct ExportItem {
  std::string der;
  std::optional<detail::KeyProv> key_prov;
  std::optional<std::u16string> friendly;
};

// Builds PFX bytes; returns 0 or a Windows code.
DWORD BuildPfx(const std::vector<ExportItem>& items, LPCWSTR password, bool with_keys, bool report_not_exportable,
               std::string& out) {
  // Ownership here is manual: each parsed certificate ends up in leaf, in ca or freed on the spot,
  // and the common cleanup at the end releases the first two.
  std::string pass = Narrow(password);
  EVP_PKEY* key = nullptr;
  X509* leaf = nullptr;
  STACK_OF(X509)* ca = sk_X509_new_null();
  std::string name;
  DWORD code = 0;
  for (const auto& it : items) {
    X509* x = detail::ParseX509(it.der);
    if (!x) continue;
    // At most one key goes into the file. Once key is set, later items are added as plain
    // certificates even if they name a container.
    if (with_keys && !key && it.key_prov) {
      // Key spec 0, as recorded for CNG keys, maps to the exchange slot, where the import put the
      // key.
      DWORD spec = it.key_prov->key_spec == AT_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
      auto der = ExportKey(Narrow(it.key_prov->container), spec);
      if (der) {
        const unsigned char* p = reinterpret_cast<const unsigned char*>(der->data());
        PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der->size()));
        // The parsed structure has its own copy by now, so the exported bytes are wiped whether or
        // not parsing worked.
        OPENSSL_cleanse(der->data(), der->size());
        if (p8) {
          key = EVP_PKCS82PKEY(p8);
          PKCS8_PRIV_KEY_INFO_free(p8);
        }
        if (key) {
          // The certificate now belongs to leaf. Skipping the push below keeps it from being
          // listed and freed twice.
          leaf = x;
          if (it.friendly) name = Narrow(*it.friendly);
          continue;
        }
      } else if (report_not_exportable) {
        // A refused key ends the export only when the caller asked for that report; otherwise the
        // certificate goes out without its key. It isn't in ca yet, so it is freed here.
        code = der.error().Code() ? static_cast<DWORD>(der.error().Code()) : NTE_BAD_KEY_STATE;
        X509_free(x);
        break;
      }
    }
    sk_X509_push(ca, x);
  }
  if (code == 0) {
    // Without a key the first certificate still leads, so the file lists the certificates in order.
    if (!leaf && sk_X509_num(ca) > 0) leaf = sk_X509_shift(ca);
    // The zeros choose OpenSSL's default ciphers and iteration counts. A key that doesn't belong
    // to leaf is refused, which comes out as NTE_FAIL. The caller's objects aren't taken over, so
    // they are freed below.
    PKCS12* p12 = PKCS12_create(pass.c_str(), name.empty() ? nullptr : name.c_str(), key, leaf, ca, 0, 0, 0, 0, 0);
    if (!p12) {
      code = NTE_FAIL;
    } else {
      unsigned char* p = nullptr;
      int n = i2d_PKCS12(p12, &p);
      PKCS12_free(p12);
      if (n <= 0) code = NTE_FAIL;
      else out.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
      OPENSSL_free(p);
    }
  }
  EVP_PKEY_free(key);
  X509_free(leaf);
  sk_X509_pop_free(ca, X509_free);
  ERR_clear_error();
  return code;
}

}  // namespace

BOOL PFXExportCertStoreEx(HCERTSTORE store, CRYPT_DATA_BLOB* pfx, LPCWSTR password, void* reserved, DWORD flags) {
  (void)reserved;
  // A store that can't be read is treated like a missing output blob.
  auto entries = detail::StoreEntries(store);
  if (!entries || !pfx) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  std::vector<ExportItem> items;
  for (const auto& e : *entries) items.push_back({e->der, e->props.key_prov, e->props.friendly_name});
  // The report flag counts only when keys are being exported. What is tested is that some entry
  // names a key, not that its container still exists.
  if ((flags & REPORT_NO_PRIVATE_KEY) && (flags & EXPORT_PRIVATE_KEYS)) {
    bool any = false;
    for (const auto& i : items) any = any || i.key_prov.has_value();
    if (!any) {
      SetLastError(NTE_NO_KEY);
      return FALSE;
    }
  }
  std::string out;
  // The size query builds the complete file too, so key and password errors already show up in the
  // first call.
  if (DWORD code = BuildPfx(items, password, flags & EXPORT_PRIVATE_KEYS, flags & REPORT_NOT_ABLE_TO_EXPORT_PRIVATE_KEY,
                            out)) {
    SetLastError(code);
    return FALSE;
  }
  DWORD need = static_cast<DWORD>(out.size());
  if (!pfx->pbData) {
    pfx->cbData = need;
    return TRUE;
  }
  // On a short buffer cbData tells the caller how much to allocate, and nothing is copied.
  if (pfx->cbData < need) {
    pfx->cbData = need;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(pfx->pbData, out.data(), need);
  pfx->cbData = need;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// -----------------------------------------------------------------------------------------------------------
// Wizards

namespace {

// Applies the source's exportable choice to the keys of the imported certificates.
void ApplyExportable(const std::vector<detail::Entry>& entries, bool exportable) {
  for (const auto& e : entries) {
    // Certificates without a key link have nothing to change. For the rest the slot is chosen as
    // in BuildPfx, and a failure is only logged, so one bad container doesn't stop the import.
    if (!e.props.key_prov) continue;
    DWORD spec = e.props.key_prov->key_spec == AT_SIGNATURE ? AT_SIGNATURE : AT_KEYEXCHANGE;
    if (auto s = SetKeyExportable(Narrow(e.props.key_prov->container), spec, exportable); !s)
      spdlog::warn("platform: import: key of {} : {}", e.sha1, s.error().Message());
  }
}

// Copies the entries themselves, not the pointers, so that they can be moved into the destination
// without touching the source store.
std::vector<detail::Entry> Copy(const std::vector<detail::EntryPtr>& v) {
  std::vector<detail::Entry> out;
  for (const auto& e : v) out.push_back(*e);
  return out;
}

}  // namespace

BOOL CryptUIWizImport(DWORD flags, HWND parent, LPCWSTR title, const CRYPTUI_WIZ_IMPORT_SRC_INFO* src,
                      HCERTSTORE dest) {
  (void)parent;
  (void)title;
  if (!(flags & CRYPTUI_WIZ_NO_UI)) {
    spdlog::info("platform: CryptUIWizImport without CRYPTUI_WIZ_NO_UI refused (no user interface)");
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!src) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  std::vector<detail::Entry> entries;
  HCERTSTORE temp = nullptr;
  switch (src->dwSubjectChoice) {
    case CRYPTUI_WIZ_IMPORT_SUBJECT_CERT_STORE: {
      auto v = detail::StoreEntries(src->hCertStore);
      if (!v) {
        SetLastError(E_INVALIDARG);
        return FALSE;
      }
      entries = Copy(*v);
      break;
    }
    case CRYPTUI_WIZ_IMPORT_SUBJECT_CERT_CONTEXT: {
      auto v = detail::ViewOf(src->pCertContext);
      if (!v) {
        SetLastError(E_INVALIDARG);
        return FALSE;
      }
      detail::Entry e = detail::MakeEntry(v->der);
      // The properties carry the key link, so the imported certificate refers to the same
      // container as the source context.
      e.props = v->props;
      entries.push_back(std::move(e));
      break;
    }
    case CRYPTUI_WIZ_IMPORT_SUBJECT_FILE: {
      // The limit is 64 << 20 = 67,108,864 bytes. Whatever the reason a read fails, the caller
      // sees ERROR_FILE_NOT_FOUND.
      auto data = common::ReadFile(Narrow(src->pwszFileName), 64 << 20);
      if (!data) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return FALSE;
      }
      CRYPT_DATA_BLOB blob{static_cast<DWORD>(data->size()), reinterpret_cast<BYTE*>(data->data())};
      // The content decides the format, not the file extension. For a PFX this step already
      // creates the key container, before the certificate reaches the destination store.
      if (PFXIsPFXBlob(&blob)) {
        temp = PFXImportCertStore(&blob, src->pwszPassword, src->dwFlags & CRYPT_EXPORTABLE);
      } else {
        std::u16string name = Wide(Narrow(src->pwszFileName));
        temp = CertOpenStore(CERT_STORE_PROV_FILENAME_W, 0, 0, 0, name.c_str());
      }
      if (!temp) return FALSE;
      auto v = detail::StoreEntries(temp);
      // Closed before v is tested, so both outcomes release the temporary store.
      CertCloseStore(temp, 0);
      if (!v) {
        SetLastError(E_INVALIDARG);
        return FALSE;
      }
      entries = Copy(*v);
      break;
    }
    default:
      SetLastError(E_INVALIDARG);
      return FALSE;
  }
  // Records whether the store was opened here; one passed in by the caller stays open.
  bool own_dest = false;
  if (!dest) {
    dest = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, u"MY");
    if (!dest) return FALSE;
    own_dest = true;
  }
  // Must come before AddEntries, which takes the entries over. It covers existing keys as well:
  // importing from a store or context without CRYPT_EXPORTABLE clears the flag on the containers
  // those certificates name.
  ApplyExportable(entries, src->dwFlags & CRYPT_EXPORTABLE);
  auto st = detail::AddEntries(dest, std::move(entries), CERT_STORE_ADD_REPLACE_EXISTING);
  if (own_dest) CertCloseStore(dest, 0);
  if (!st) {
    spdlog::warn("platform: import: {}", st.error().Message());
    SetLastError(st.error().Code() ? static_cast<DWORD>(st.error().Code()) : ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {

// The certificate followed by its issuers found in `stores` (by subject name), without repeats.
std::vector<ExportItem> Chain(const ExportItem& first, const std::vector<HCERTSTORE>& stores) {
  std::vector<ExportItem> chain{first};
  // Holds the hashes of certificates already in the chain, starting with the first, to stop loops.
  std::set<std::string> seen{detail::Sha1(first.der)};
  // Keeps the order of the stores, so when two certificates share a subject name, the one from the
  // earlier store is used.
  std::vector<detail::EntryPtr> pool;
  for (HCERTSTORE s : stores)
    if (auto v = detail::StoreEntries(s)) pool.insert(pool.end(), v->begin(), v->end());
  // Returns the encoded issuer and subject, which are compared byte for byte. A certificate that
  // can't be read gives two empty names, and an empty issuer ends the walk.
  auto names = [](const std::string& der) -> std::pair<std::string, std::string> {
    PCCERT_CONTEXT c = CertCreateCertificateContext(X509_ASN_ENCODING, reinterpret_cast<const BYTE*>(der.data()),
                                                    static_cast<DWORD>(der.size()));
    if (!c) return {};
    std::pair<std::string, std::string> r(
        std::string(reinterpret_cast<const char*>(c->pCertInfo->Issuer.pbData), c->pCertInfo->Issuer.cbData),
        std::string(reinterpret_cast<const char*>(c->pCertInfo->Subject.pbData), c->pCertInfo->Subject.cbData));
    CertFreeCertificateContext(c);
    return r;
  };
  std::string current = first.der;
  // For a leaf issued by an intermediate under a root, two rounds add those two and the third
  // stops because the root names itself as issuer. The bound of 16 rounds limits the result to 17
  // certificates.
  for (size_t guard = 0; guard < 16; ++guard) {
    auto [issuer, subject] = names(current);
    if (issuer.empty() || issuer == subject) break;
    const detail::Entry* found = nullptr;
    for (const auto& e : pool) {
      if (names(e->der).second == issuer) {
        found = e.get();
        break;
      }
    }
    // Two certificates that name each other as issuer would repeat forever; the second sight of a
    // hash ends the chain.
    if (!found || !seen.insert(found->sha1).second) break;
    // Issuers are added without a key link, so exporting a chain never exports their keys.
    chain.push_back({found->der, std::nullopt, found->props.friendly_name});
    current = found->der;
  }
  return chain;
}

std::string Pem(const std::string& der) {
  X509* x = detail::ParseX509(der);
  if (!x) return {};
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, x);
  char* data = nullptr;
  // The data belongs to the BIO, so it must be copied before BIO_free.
  long n = BIO_get_mem_data(bio, &data);
  std::string s(data, static_cast<size_t>(n));
  BIO_free(bio);
  X509_free(x);
  return s;
}

}  // namespace

BOOL CryptUIWizExport(DWORD flags, HWND parent, LPCWSTR title, const CRYPTUI_WIZ_EXPORT_INFO* info, void* pvoid) {
  (void)parent;
  (void)title;
  if (!(flags & CRYPTUI_WIZ_NO_UI)) {
    spdlog::info("platform: CryptUIWizExport without CRYPTUI_WIZ_NO_UI refused (no user interface)");
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  if (!info || info->dwSubjectChoice != CRYPTUI_WIZ_EXPORT_CERT_CONTEXT || !info->pwszExportFileName) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  auto view = detail::ViewOf(info->pCertContext);
  if (!view) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  // Without pvoid the result is the bare certificate in DER, with no chain and no key.
  CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO ctx_info{sizeof(CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO),
                                               CRYPTUI_WIZ_EXPORT_FORMAT_DER, FALSE, FALSE, nullptr, FALSE};
  if (pvoid) ctx_info = *static_cast<const CRYPTUI_WIZ_EXPORT_CERTCONTEXT_INFO*>(pvoid);
  ExportItem first{view->der, view->props.key_prov, view->props.friendly_name};

  std::vector<ExportItem> items{first};
  // Only the stores opened here are closed again; those of the caller and of the certificate
  // itself are just searched.
  std::vector<HCERTSTORE> opened;
  if (ctx_info.fExportChain) {
    std::vector<HCERTSTORE> stores;
    for (DWORD i = 0; i < info->cStores; ++i) stores.push_back(info->rghStores[i]);
    if (view->store) stores.push_back(view->store);
    for (const char16_t* name : {u"CA", u"ROOT"}) {
      if (HCERTSTORE s = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_CURRENT_USER, name)) {
        stores.push_back(s);
        opened.push_back(s);
      }
    }
    // The chain holds copies of the certificates, so the opened stores can be closed right after
    // it.
    items = Chain(first, stores);
    for (HCERTSTORE s : opened) CertCloseStore(s, 0);
  }

  std::string out;
  mode_t mode = 0644;
  switch (ctx_info.dwExportFormat) {
    case CRYPTUI_WIZ_EXPORT_FORMAT_DER:
      // DER and Base64 hold just the one certificate, even when a chain was asked for.
      out = view->der;
      break;
    case CRYPTUI_WIZ_EXPORT_FORMAT_BASE64:
      out = Pem(view->der);
      break;
    case CRYPTUI_WIZ_EXPORT_FORMAT_PKCS7: {
      std::vector<detail::Entry> entries;
      for (const auto& i : items) entries.push_back(detail::MakeEntry(i.der));
      HCERTSTORE mem = detail::NewMemoryStore(std::move(entries));
      CRYPT_DATA_BLOB blob{0, nullptr};
      // The first call, with a null buffer, only fills in cbData. The second writes into out,
      // which has been resized to fit.
      CertSaveStore(mem, 0, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0);
      out.resize(blob.cbData);
      blob.pbData = reinterpret_cast<BYTE*>(out.data());
      CertSaveStore(mem, 0, CERT_STORE_SAVE_AS_PKCS7, CERT_STORE_SAVE_TO_MEMORY, &blob, 0);
      CertCloseStore(mem, 0);
      break;
    }
    case CRYPTUI_WIZ_EXPORT_FORMAT_PFX: {
      // A PFX may contain a private key, so only the owner may read the file; the other formats
      // hold public data.
      mode = 0600;
      if (ctx_info.fExportPrivateKeys && !first.key_prov) {
        SetLastError(NTE_NO_KEY);
        return FALSE;
      }
      // The password is used only when keys are exported. The third and fourth arguments together
      // make a key that may not be exported an error instead of silently leaving it out.
      if (DWORD code = BuildPfx(items, ctx_info.fExportPrivateKeys ? ctx_info.pwszPassword : nullptr,
                                ctx_info.fExportPrivateKeys, true, out)) {
        SetLastError(code);
        return FALSE;
      }
      break;
    }
    default:
      SetLastError(E_INVALIDARG);
      return FALSE;
  }
  // Written only once the content is complete, so the refusals above leave an existing file alone.
  // Each write failure is reported as ERROR_ACCESS_DENIED, with the real cause in the log.
  if (auto s = common::WriteFileAtomic(Narrow(info->pwszExportFileName), out, mode); !s) {
    spdlog::warn("platform: export: {}", s.error().Message());
    SetLastError(ERROR_ACCESS_DENIED);
    return FALSE;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

}  // namespace winplat

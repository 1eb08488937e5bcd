#pragma once
// Shared inside the platform layer only: store entries, store back ends and context helpers.
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.h"
#include "platform/certstore.h"

namespace winplat::detail {

struct KeyProv {
  std::u16string container;
  std::u16string provider;
  DWORD prov_type = 0;
  DWORD flags = 0;
  DWORD key_spec = 0;
};

struct Props {
  std::optional<KeyProv> key_prov;
  std::optional<std::u16string> friendly_name;
  std::map<DWORD, std::string> other;
};

struct Entry {
  std::string der;
  std::string sha1;  // 40 upper-case hexadecimal digits
  Props props;
  uint64_t seq = 0;
};
using EntryPtr = std::shared_ptr<const Entry>;

std::string HexUpper(std::string_view bytes);
std::string Sha1(std::string_view data);
std::string Md5(std::string_view data);
Entry MakeEntry(std::string der);

// An error carrying a Windows code.
inline common::Error WinError(DWORD code, std::string text = {}) { return common::Error(std::move(text), code); }

// Sets the last error from `e`: its code, else `fallback`, and the reason where that code's text hides it (a
// file that changed while it was being signed). Returns the code.
DWORD SetLastErrorFrom(const common::Error& e, DWORD fallback);

// Store handles.
HCERTSTORE NewMemoryStore(std::vector<Entry> entries);
// Every entry of an open store, in store order; null on a bad handle.
std::optional<std::vector<EntryPtr>> StoreEntries(HCERTSTORE store);
// Adds entries in one write (one lock for a system store). Fails on a bad handle or read-only store.
common::Status AddEntries(HCERTSTORE store, std::vector<Entry> entries, DWORD disposition);

// Context helpers.
struct ContextView {
  std::string der;
  std::string sha1;
  Props props;
  HCERTSTORE store = nullptr;
};
std::optional<ContextView> ViewOf(PCCERT_CONTEXT cert);

// Parsed certificate from DER (caller frees).
X509* ParseX509(std::string_view der);
// The public key of a DER certificate (caller frees).
EVP_PKEY* PublicKeyOf(std::string_view der);

// A signed-data message (DER ContentInfo) with `attribute` (one DER Attribute) added after its first
// signer's unauthenticated attributes; every other byte stays as it was. Errors carry CRYPT_E_* codes.
common::Result<std::string> AddUnauthenticatedAttribute(std::string_view message, std::string_view attribute);

// Reads a little-endian UTF-16 byte string (an odd final byte is dropped) up to its first NUL.
std::u16string WideFromBytes(std::string_view bytes);

// The system store name as kept on disk (upper case); empty for an invalid name.
std::string NormaliseStoreName(std::string_view name);
// Names of the system stores present on disk for a location.
std::vector<std::string> SystemStoreNames(bool local_machine);

// The chain engine under both the chain and the trust check: OpenSSL chain building and validation with
// the certificates of ROOT as anchors and `extra` plus the CA store as candidates. Every fault found is
// recorded (the walk goes on past one), so the chain comes back as far as it could be built.
struct ChainRequest {
  std::string leaf;                                // DER
  std::vector<std::string> extra;                  // DER candidates for issuers
  std::optional<std::chrono::sys_seconds> when;    // now when none
  bool revocation = false;                         // the leaf against <root>/crl/
  bool revocation_chain = false;                   // every certificate
  // With revocation and `when`, the lists are judged now (today's lists) and an entry dated after `when`
  // does not count; without `when`, all at the current time.
};
struct ChainResult {
  std::vector<std::string> chain;                  // DER, leaf first
  std::vector<std::pair<int, int>> errors;         // (depth, X509_V_ERR_*) in the order found
  bool built = false;                              // false when the leaf does not parse
  bool ends_in_root = false;                       // its top is a certificate of ROOT
  int FirstError() const { return errors.empty() ? 0 : errors.front().second; }
};
ChainResult BuildChain(const ChainRequest& request);
// The DER certificates of a current-user system store (empty when it does not open).
std::vector<std::string> SystemStoreCertificates(const char16_t* name);

}  // namespace winplat::detail

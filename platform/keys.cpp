/*
 * Provides the CryptoAPI and CNG key functions over key containers kept as files, with OpenSSL
 * doing the cryptography. A container is a folder with a JSON record and one PKCS#8 file per
 * filled slot, read and written under a file lock on the keys directory. Callers hold numeric
 * handles that a process-wide table maps to shared objects. A provider handle stores just the
 * container's name, so signing through it loads the key again, while a key handle carries its key.
 * A container made with CRYPT_NEWKEYSET stays in memory until PutSlot stores its first key. Where
 * the file lock and the mutex of that memory are both held, the file lock is taken first.
 */
#include "platform/keys.h"
#include "common/hex.h"
#include "common/ossl.h"

#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/asn1/asn1.h"
#include "common/atomic_file.h"
#include "common/rc4.h"
#include "platform/internal.h"
#include "platform/root.h"

namespace winplat {

namespace fs = std::filesystem;

namespace {

// ---------------------------------------------------------------------------------------------------------
// Containers on disk

struct PkeyFree {
  // The deleter is not part of the Pkey type, so it has to be passed whenever a raw EVP_PKEY is
  // wrapped. Without it the shared pointer would call delete on an OpenSSL object.
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using Pkey = std::shared_ptr<EVP_PKEY>;

// Everything except AT_SIGNATURE maps to the exchange slot, here and in SlotName, so an unknown
// spec has to be refused before it gets this far. Both sets of names are part of the on-disk
// format: after a change, keys already stored would no longer be found.
const char* SlotFile(DWORD spec) { return spec == AT_SIGNATURE ? "signature.p8" : "exchange.p8"; }
const char* SlotName(DWORD spec) { return spec == AT_SIGNATURE ? "signature" : "exchange"; }

// The contents of record.json. The arrays are indexed by the key spec itself, 1 for exchange and 2
// for signature, so index 0 is unused and a spec from a caller must be checked before it serves as
// an index.
struct Record {
  std::string name;
  std::string provider;
  DWORD prov_type = 0;
  bool has[3] = {false, false, false};         // by key spec 1, 2
  bool exportable[3] = {false, false, false};
};

// Hashing lets a name of any length or with any characters, slashes included, serve as a folder
// name. The first 16 bytes of the SHA-256 give 32 hexadecimal digits. Names differing only in case
// get different folders, and since the name cannot be read back from the hash, the record stores
// it.
std::string FolderId(std::string_view name) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(name.data()), name.size(), md);
  return common::HexLower(std::span<const uint8_t>(md, 16));
}

common::Result<fs::path> KeysDir() { return EnsureDir("keys"); }

nlohmann::json RecordJson(const Record& r) {
  nlohmann::json slots = nlohmann::json::object();
  // Only filled slots are written. ParseRecord takes the mere presence of a slot's member as "this
  // slot holds a key", so an empty slot must not appear in the object.
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE})
    if (r.has[spec]) slots[SlotName(spec)] = {{"exportable", r.exportable[spec]}};
  return {{"container", r.name}, {"provider", r.provider}, {"prov_type", r.prov_type}, {"slots", slots}};
}

std::optional<Record> ParseRecord(const std::string& text) {
  // With exceptions switched off, malformed text gives a discarded value, which the next line
  // tests along with a top level that is not an object.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  // The container name is the one required member: at() throws when it is missing. The others fall
  // back to defaults, but a value of the wrong type still throws, and the handler turns that into
  // "no record".
  try {
    Record r;
    r.name = j.at("container").get<std::string>();
    r.provider = j.value("provider", std::string());
    r.prov_type = j.value("prov_type", DWORD{0});
    if (j.contains("slots")) {
      for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        if (!j["slots"].contains(SlotName(spec))) continue;
        r.has[spec] = true;
        r.exportable[spec] = j["slots"][SlotName(spec)].value("exportable", false);
      }
    }
    return r;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Reads a container's record; none when it does not exist. Call under the keys lock.
common::Result<std::optional<Record>> ReadRecord(const fs::path& keys, std::string_view name) {
  fs::path rec = keys / FolderId(name) / "record.json";
  std::error_code ec;
  // An absent record is a success holding an empty optional, unlike a read failure or a damaged
  // record. Callers therefore test twice, first the result and then the optional inside it.
  if (!fs::exists(rec, ec)) return std::optional<Record>();
  auto text = common::ReadFile(rec, 1 << 20);
  if (!text) return std::unexpected(text.error());
  auto r = ParseRecord(*text);
  // The folder name is a shortened hash, so the record has to confirm whose container it is. A
  // folder copied under another hash is reported as damaged and does not hand out another
  // container's keys.
  if (!r || r->name != name) return common::Failf("key container record {} is damaged", rec.string());
  return r;
}

common::Status WriteRecord(const fs::path& folder, const Record& r) {
  return common::WriteFileAtomic(folder / "record.json", RecordJson(r).dump(), 0600);
}

// Keeps the lock together with the path it protects. Callers hold this object in a local variable
// for the whole of their work; letting it go earlier would allow another process to change the
// folders between a read and the write that depends on it.
struct Locked {
  fs::path keys;
  FileLock lock;
};

// Shared mode serves readers and exclusive mode serves changes to the folders. Code that already
// holds the lock calls helpers that do not take it, as PutSlot does with CreateContainerLocked in
// place of CreateContainer.
common::Result<Locked> LockKeys(bool exclusive) {
  auto dir = KeysDir();
  if (!dir) return std::unexpected(dir.error());
  auto l = FileLock::Acquire(*dir / ".lock", exclusive);
  if (!l) return std::unexpected(l.error());
  return Locked{*dir, std::move(*l)};
}

// Containers made with CRYPT_NEWKEYSET that hold no key yet: in this process's memory only, by name.
struct PendingContainer {
  std::string provider;
  DWORD prov_type = 0;
};
// Guards the map that Pending() returns. The functions below hold it for one lookup or change and
// do no file work under it.
std::mutex pending_mu;
std::map<std::string, PendingContainer, std::less<>>& Pending() {
  // Allocated once and not deleted, so the map remains usable while static objects are destroyed
  // at exit. The transparent comparison lets find() take a string_view without building a string.
  static auto* m = new std::map<std::string, PendingContainer, std::less<>>;
  return *m;
}
// Returns a copy, because another thread may erase the entry as soon as the mutex is released.
std::optional<PendingContainer> FindPending(std::string_view name) {
  std::lock_guard lock(pending_mu);
  auto it = Pending().find(name);
  if (it == Pending().end()) return std::nullopt;
  return it->second;
}
// The result tells whether there was an entry. DeleteKeyContainer relies on that to finish without
// touching the disk for a container that existed in memory alone.
bool ForgetPending(std::string_view name) {
  std::lock_guard lock(pending_mu);
  auto it = Pending().find(name);
  if (it == Pending().end()) return false;
  Pending().erase(it);
  return true;
}

// Creates an empty container on disk; NTE_EXISTS when the name is taken. Call under the keys lock.
common::Status CreateContainerLocked(const fs::path& keys, std::string_view name, std::string_view provider,
                                     DWORD prov_type) {
  auto existing = ReadRecord(keys, name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(detail::WinError(NTE_EXISTS, "key container exists"));
  // The target must be cleared first, because rename() cannot put a directory over one that is not
  // empty. DeleteKeyContainer can leave such a folder behind when it removes the record but not
  // all of the rest.
  fs::path final_dir = keys / FolderId(name);
  std::error_code ec;
  fs::remove_all(final_dir, ec);  // leftovers without a record
  // The folder is built under a temporary name and renamed once its record is written, so a
  // container shows up complete or not at all. mkdtemp() fills in the X characters within the
  // string itself, and the leading dot makes ListKeyContainers pass over a folder left by an
  // interrupted run.
  std::string tmpl = (keys / ".new-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) return std::unexpected(common::SysError("create key container", errno));
  ::chmod(tmpl.c_str(), 0700);
  Record r;
  r.name = std::string(name);
  r.provider = std::string(provider);
  r.prov_type = prov_type;
  if (auto s = WriteRecord(tmpl, r); !s) {
    fs::remove_all(tmpl, ec);
    return s;
  }
  if (::rename(tmpl.c_str(), final_dir.c_str()) != 0) {
    // Saved at once, since the cleanup on the next line makes system calls of its own that may
    // overwrite errno.
    int err = errno;
    fs::remove_all(tmpl, ec);
    return std::unexpected(common::SysError("create key container", err));
  }
  return {};
}

common::Status CreateContainer(std::string_view name, std::string_view provider, DWORD prov_type) {
  auto k = LockKeys(true);
  if (!k) return std::unexpected(k.error());
  return CreateContainerLocked(k->keys, name, provider, prov_type);
}

// A container in memory until a key is stored in it; NTE_EXISTS when the name is taken on disk or here.
common::Status CreatePendingContainer(std::string_view name, std::string_view provider, DWORD prov_type) {
  // A shared lock is enough, as nothing on disk changes. It is held until the entry is in the map,
  // so no holder of the exclusive lock can create the same name on disk between the check and the
  // insertion.
  auto k = LockKeys(false);
  if (!k) return std::unexpected(k.error());
  auto existing = ReadRecord(k->keys, name);
  if (!existing) return std::unexpected(existing.error());
  if (*existing) return std::unexpected(detail::WinError(NTE_EXISTS, "key container exists"));
  std::lock_guard lock(pending_mu);
  // emplace() leaves an existing entry alone and reports false, which makes a second
  // CRYPT_NEWKEYSET for the same name fail and keeps the first one's provider and type.
  if (!Pending().emplace(std::string(name), PendingContainer{std::string(provider), prov_type}).second)
    return std::unexpected(detail::WinError(NTE_EXISTS, "key container exists"));
  return {};
}

std::string Pkcs8Der(EVP_PKEY* key) { return common::ossl::Pkcs8Der(key); }

// Null means that the bytes are no PKCS#8 structure or hold a key OpenSSL cannot load. The caller
// owns the result. d2i moves the pointer it is given, hence the separate variable `p`.
EVP_PKEY* ParsePkcs8(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, static_cast<long>(der.size()));
  if (!p8) return nullptr;
  EVP_PKEY* k = EVP_PKCS82PKEY(p8);
  PKCS8_PRIV_KEY_INFO_free(p8);
  return k;
}

common::Status PutSlot(std::string_view name, DWORD spec, std::string_view pkcs8, bool exportable,
                       bool replace) {
  // The exclusive lock covers the whole sequence of reading the record, creating the folder if
  // needed, writing the key and rewriting the record. Two processes filling different slots would
  // otherwise overwrite each other's record.
  auto k = LockKeys(true);
  if (!k) return std::unexpected(k.error());
  auto rec = ReadRecord(k->keys, name);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) {
    // A container of this process's memory reaches the disk with its first key.
    auto pending = FindPending(name);
    if (!pending) return std::unexpected(detail::WinError(NTE_BAD_KEYSET, "key container does not exist"));
    // The entry in memory is forgotten after the folder exists. If creation fails, the pending
    // container is still there and a later attempt can succeed.
    if (auto c = CreateContainerLocked(k->keys, name, pending->provider, pending->prov_type); !c) return c;
    ForgetPending(name);
    rec = ReadRecord(k->keys, name);
    if (!rec) return std::unexpected(rec.error());
    if (!*rec) return std::unexpected(detail::WinError(NTE_BAD_KEYSET, "key container does not exist"));
  }
  Record r = **rec;
  // Both callers pass false for `replace`, so storing into a filled slot ends in NTE_EXISTS and
  // the key already there survives.
  if (r.has[spec] && !replace) return std::unexpected(detail::WinError(NTE_EXISTS, "key slot is filled"));
  fs::path folder = k->keys / FolderId(name);
  // The key file is written before the record that announces it. If the work stops in between, the
  // record still calls the slot empty; in the other order it would promise a key that has no file.
  if (auto s = common::WriteFileAtomic(folder / SlotFile(spec), pkcs8, 0600); !s) return s;
  r.has[spec] = true;
  r.exportable[spec] = exportable;
  return WriteRecord(folder, r);
}

// GetKeyContainer, reading the keys' algorithms only when asked.
common::Result<KeyContainerInfo> ContainerOf(std::string_view name, bool read_keys);

struct SlotKey {
  Pkey key;
  bool exportable = false;
};

// The key of a slot; code NTE_BAD_KEYSET without the container, NTE_NO_KEY without the key.
common::Result<SlotKey> LoadSlot(std::string_view name, DWORD spec) {
  // Reads the key from disk at every call, so a provider handle sees keys stored after it was
  // opened. The exportable flag is passed along without being enforced; ExportKey and
  // CryptExportKey check it.
  auto k = LockKeys(false);
  if (!k) return std::unexpected(k.error());
  auto rec = ReadRecord(k->keys, name);
  if (!rec) return std::unexpected(rec.error());
  if (!*rec) {
    // A pending container does exist but has no keys, so it answers "no key" where an unknown name
    // answers "no container".
    if (FindPending(name)) return std::unexpected(detail::WinError(NTE_NO_KEY, "no key in this slot"));
    return std::unexpected(detail::WinError(NTE_BAD_KEYSET, "key container does not exist"));
  }
  // This has to come before the array access below, which the spec indexes directly. A missing
  // container is reported first, so a bad spec shows up only for a container with a record.
  if (spec != AT_KEYEXCHANGE && spec != AT_SIGNATURE) return std::unexpected(detail::WinError(NTE_BAD_KEY));
  if (!(*rec)->has[spec]) return std::unexpected(detail::WinError(NTE_NO_KEY, "no key in this slot"));
  auto der = common::ReadFile(k->keys / FolderId(name) / SlotFile(spec), 1 << 20);
  if (!der) return std::unexpected(der.error());
  EVP_PKEY* key = ParsePkcs8(*der);
  // The file's bytes contain the private key in the clear. They are wiped whether or not parsing
  // succeeded, and from here the key lives in the EVP_PKEY alone.
  OPENSSL_cleanse(der->data(), der->size());
  if (!key) return std::unexpected(detail::WinError(NTE_BAD_KEY, "stored key is damaged"));
  return SlotKey{Pkey(key, PkeyFree()), (*rec)->exportable[spec]};
}

// ---------------------------------------------------------------------------------------------------------
// Providers

struct ProviderDef {
  const char16_t* name;
  bool capi;       // reachable through CryptAcquireContextW
  // False for a provider that can be opened but has no containers here. CryptAcquireContextW then
  // allows verify-only contexts, and NCryptOpenStorageProvider marks its handle so that
  // NCryptOpenKey refuses.
  bool holds_keys;
};

constexpr ProviderDef kProviders[] = {
    {MS_DEF_PROV_W, true, true},
    {MS_ENHANCED_PROV_W, true, true},
    {MS_STRONG_PROV_W, true, true},
    {MS_ENH_RSA_AES_PROV_W, true, true},
    {MS_KEY_STORAGE_PROVIDER, false, true},
    {MS_SCARD_PROV_W, true, false},
};

// Names must match exactly, case included. The pointer leads into the constant table, so it may be
// kept.
const ProviderDef* FindProvider(std::u16string_view name) {
  for (const auto& p : kProviders)
    if (name == p.name) return &p;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------------------
// Handles

struct ProvObj {
  // Only the name is kept, so deleting or changing the container on disk affects a handle that is
  // already open at its next use.
  std::string container;  // empty for a verify-only context
  std::u16string provider;
  DWORD prov_type = 0;
  bool verify = false;
  // Handles of both APIs share one map, and this flag tells them apart: NCryptOpenKey accepts none
  // without it.
  bool cng = false;
};

// One type stands behind the key handles of both APIs, and `kind` decides which members count.
// Private and public keys use `key`, while a session key uses `secret` and `bits` and leaves `key`
// null, so code that reaches for `key` has to rule out sessions first.
struct KeyObj {
  enum class Kind { kPrivate, kPublic, kSession };
  Kind kind = Kind::kPrivate;
  std::string container;
  DWORD spec = 0;
  Pkey key;                // private key of a slot, or an imported public key
  bool exportable = false;
  std::string secret;      // session key: the RC4 key with its salt
  DWORD bits = 0;          // session key: its length without salt
};

struct HashObj {
  // The handle number, not the object. CryptSignHashW looks it up again, so a provider released
  // before signing leads to NTE_NO_KEY.
  HCRYPTPROV prov = 0;
  ALG_ID alg = 0;
  const EVP_MD* md = nullptr;
  std::shared_ptr<EVP_MD_CTX> ctx;
  // Once this is set the hash is finished, either by HashValue or by CryptSetHashParam, and
  // CryptHashData takes no more input.
  std::optional<std::string> value;
};

struct Table {
  std::mutex mu;
  // All three maps draw from this counter. Put adds 8 before use, so the handles run 0x1008,
  // 0x1010 and so on. A key handle thus differs from every provider handle, which lets
  // NCryptFreeObject try one map after the other, and 0 stays free to mean "no handle".
  ULONG_PTR next = 0x1000;
  std::unordered_map<ULONG_PTR, std::shared_ptr<ProvObj>> provs;
  std::unordered_map<ULONG_PTR, std::shared_ptr<KeyObj>> keys;
  std::unordered_map<ULONG_PTR, std::shared_ptr<HashObj>> hashes;
};

// The table is created at first use and not freed, so handles still resolve when they are closed
// by destructors that run at exit.
Table& T() {
  static Table* t = new Table;
  return *t;
}

// The mutex belongs to the one table, so `map` has to be one of that table's own maps. The same
// holds for Get and Drop.
template <typename M, typename V>
ULONG_PTR Put(M& map, V v) {
  auto& t = T();
  std::lock_guard lock(t.mu);
  ULONG_PTR h = (t.next += 8);
  map[h] = std::move(v);
  return h;
}

// Hands out a shared pointer, null for an unknown handle. The caller's copy keeps the object alive
// even if another thread closes the handle during the call. The mutex is released on return and
// does not cover the object's contents.
template <typename M>
auto Get(M& map, ULONG_PTR h) -> typename M::mapped_type {
  auto& t = T();
  std::lock_guard lock(t.mu);
  auto it = map.find(h);
  return it == map.end() ? nullptr : it->second;
}

// Removes the handle, while the object itself goes when its last user lets go of it. False means
// the handle was unknown, which also catches a second close of the same handle.
template <typename M>
bool Drop(M& map, ULONG_PTR h) {
  auto& t = T();
  std::lock_guard lock(t.mu);
  return map.erase(h) > 0;
}

// The C-style functions can report just a number. An error that carries a code passes it on as it
// is; one without a code gets the fallback, and its message goes to the log, where it would
// otherwise be lost.
DWORD CodeOf(const common::Error& e, DWORD fallback) {
  if (e.Code()) return static_cast<DWORD>(e.Code());
  spdlog::warn("platform: {}", e.Message());
  return fallback;
}

// The two-call pattern of CryptoAPI. Null `data` asks for the size; a short buffer gets
// ERROR_MORE_DATA with the needed size stored. For a 32-byte value and *size of 20, *size becomes
// 32 and nothing is copied. On success *size is the number of bytes written.
BOOL CopyBytes(std::string_view v, BYTE* data, DWORD* size) {
  if (!size) return Refuse(E_INVALIDARG);
  DWORD need = static_cast<DWORD>(v.size());
  if (!data) {
    *size = need;
    return TRUE;
  }
  if (*size < need) {
    *size = need;
    return Refuse(ERROR_MORE_DATA);
  }
  std::memcpy(data, v.data(), need);
  *size = need;
  return TRUE;
}

// The raw bytes of the number in the machine's own order, ready for CopyBytes, so a caller can
// read the buffer as a DWORD.
std::string Dword(DWORD v) { return std::string(reinterpret_cast<const char*>(&v), sizeof v); }

const EVP_MD* MdOfAlg(ALG_ID alg) {
  switch (alg) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    case CALG_SHA_384: return EVP_sha384();
    case CALG_SHA_512: return EVP_sha512();
    default: return nullptr;
  }
}

// The CNG counterpart of MdOfAlg, covering the same five algorithms; one added to either list
// belongs in both. Matching is exact, so "sha256" gives null.
const EVP_MD* MdOfName(std::u16string_view n) {
  if (n == u"SHA1") return EVP_sha1();
  if (n == u"SHA256") return EVP_sha256();
  if (n == u"SHA384") return EVP_sha384();
  if (n == u"SHA512") return EVP_sha512();
  if (n == u"MD5") return EVP_md5();
  return nullptr;
}

// RSASSA-PKCS1-v1_5 over a digest; `md` null signs the bytes as given. Most significant byte first.
std::optional<std::string> RsaSign(EVP_PKEY* key, const EVP_MD* md, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return std::nullopt;
  std::optional<std::string> out;
  size_t len = 0;
  // The first signing call has no output buffer and reports the largest possible size, and the
  // second one signs and sets the real length. With `md` set, OpenSSL wraps the digest in a
  // DigestInfo naming the algorithm; without it the bytes are padded as they stand.
  if (EVP_PKEY_sign_init(ctx) > 0 && EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0 &&
      (!md || EVP_PKEY_CTX_set_signature_md(ctx, md) > 0) &&
      EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0) {
    std::string sig(len, '\0');
    if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(sig.data()), &len,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0) {
      sig.resize(len);
      out = std::move(sig);
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// ECDSA over a digest as r || s, each the size of the group order.
std::optional<std::string> EcSign(EVP_PKEY* key, std::string_view digest) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  if (!ctx) return std::nullopt;
  std::optional<std::string> out;
  size_t len = 0;
  // The length found here is an upper bound, because the DER form of an ECDSA signature varies in
  // size. The decoder below uses the length that the second call stores.
  if (EVP_PKEY_sign_init(ctx) > 0 &&
      EVP_PKEY_sign(ctx, nullptr, &len, reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0) {
    std::string der(len, '\0');
    if (EVP_PKEY_sign(ctx, reinterpret_cast<unsigned char*>(der.data()), &len,
                      reinterpret_cast<const unsigned char*>(digest.data()), digest.size()) > 0) {
      const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
      ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len));
      if (sig) {
        // The width comes from the key and not from the numbers: 256 bits give 32 bytes and 521
        // bits give 66, so the results are 64 and 132 bytes long. BN_bn2binpad fills with leading
        // zeros, which keeps a short r or s in its fixed place.
        int n = (EVP_PKEY_get_bits(key) + 7) / 8;
        std::string rs(static_cast<size_t>(2 * n), '\0');
        BN_bn2binpad(ECDSA_SIG_get0_r(sig), reinterpret_cast<unsigned char*>(rs.data()), n);
        BN_bn2binpad(ECDSA_SIG_get0_s(sig), reinterpret_cast<unsigned char*>(rs.data()) + n, n);
        ECDSA_SIG_free(sig);
        out = std::move(rs);
      }
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Twelve random bytes become 24 hexadecimal digits, enough to make a clash with an existing
// container name practically impossible.
std::string RandomName(std::string_view prefix) {
  unsigned char r[12];
  RAND_bytes(r, sizeof r);
  std::string s = detail::HexUpper(std::string_view(reinterpret_cast<char*>(r), sizeof r));
  return std::string(prefix) + s;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------
// CryptoAPI

BOOL CryptAcquireContextW(HCRYPTPROV* prov, LPCWSTR container, LPCWSTR provider, DWORD prov_type, DWORD flags) {
  if (!prov) return Refuse(ERROR_INVALID_PARAMETER);
  *prov = 0;
  // A missing provider name selects the strong provider. The name stays with the handle and
  // matters later, as CryptDeriveKey takes its default key length from it.
  std::u16string pname = provider ? std::u16string(provider) : std::u16string(MS_STRONG_PROV_W);
  const ProviderDef* def = FindProvider(pname);
  if (!def || !def->capi) return Refuse(NTE_KEYSET_NOT_DEF);
  if (prov_type != PROV_RSA_FULL && prov_type != PROV_RSA_AES) return Refuse(NTE_BAD_PROV_TYPE);
  auto obj = std::make_shared<ProvObj>();
  obj->provider = pname;
  obj->prov_type = prov_type;
  // The machine and silent flags change nothing here and are masked out, so what is left can be
  // compared with single actions as a whole.
  DWORD action = flags & ~(CRYPT_MACHINE_KEYSET | CRYPT_SILENT);
  // CRYPT_VERIFYCONTEXT consists of several bits, hence the comparison with the full mask. This
  // branch returns before the container name is looked at, so a name given with the flag is
  // ignored.
  if ((action & CRYPT_VERIFYCONTEXT) == CRYPT_VERIFYCONTEXT) {
    obj->verify = true;
    *prov = Put(T().provs, obj);
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  // A null name and an empty one both mean the container called "default".
  std::string name = container && *container ? Narrow(container) : std::string("default");
  obj->container = name;
  // Placed after the verify-only branch, so a provider without containers can still be opened for
  // hashing and public-key work.
  if (!def->holds_keys) return Refuse(NTE_BAD_KEYSET);
  // Deleting yields no handle, and *prov keeps the 0 it was given at the start.
  if (action == CRYPT_DELETEKEYSET) {
    if (auto s = DeleteKeyContainer(name); !s) return Refuse(CodeOf(s.error(), NTE_BAD_KEYSET));
    SetLastError(ERROR_SUCCESS);
    return TRUE;
  }
  if (action == CRYPT_NEWKEYSET) {
    // The name is reserved in memory and nothing is written yet. A caller that stores no key
    // leaves no folder behind.
    if (auto s = CreatePendingContainer(name, Narrow(pname), prov_type); !s)
      return Refuse(CodeOf(s.error(), NTE_FAIL));
  } else if (action != 0) {
    // Reached by a combination such as CRYPT_NEWKEYSET with CRYPT_DELETEKEYSET too, since the
    // comparisons above want exactly one action.
    return Refuse(NTE_BAD_FLAGS);
  } else {
    // Checks that the container exists, on disk or pending. Passing false avoids parsing private
    // keys just to open a handle.
    auto info = ContainerOf(name, false);
    if (!info) return Refuse(CodeOf(info.error(), NTE_BAD_KEYSET));
  }
  *prov = Put(T().provs, obj);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptReleaseContext(HCRYPTPROV prov, DWORD flags) {
  (void)flags;
  // Closes the handle only. A pending container outlives it and can be opened again by name within
  // this process.
  if (!Drop(T().provs, prov)) return Refuse(ERROR_INVALID_HANDLE);
  return TRUE;
}

BOOL CryptGetProvParam(HCRYPTPROV prov, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
  (void)flags;
  auto p = Get(T().provs, prov);
  if (!p) return Refuse(NTE_BAD_UID);
  std::string v;
  switch (param) {
    // Strings are returned as narrow text with their NUL, and the reported size counts it. For a
    // verify-only context the container name is therefore a single zero byte.
    case PP_NAME: v = Narrow(p->provider) + '\0'; break;
    case PP_CONTAINER: v = p->container + '\0'; break;
    case PP_PROVTYPE: v = Dword(p->prov_type); break;
    case PP_KEYSPEC: v = Dword(AT_KEYEXCHANGE | AT_SIGNATURE); break;
    case PP_IMPTYPE: v = Dword(CRYPT_IMPL_SOFTWARE); break;
    default:
      return Refuse(NTE_BAD_TYPE);
  }
  return CopyBytes(v, data, size);
}

BOOL CryptGetUserKey(HCRYPTPROV prov, DWORD key_spec, HCRYPTKEY* key) {
  auto p = Get(T().provs, prov);
  if (!p || !key) return Refuse(p ? ERROR_INVALID_PARAMETER : NTE_BAD_UID);
  *key = 0;
  if (p->verify) return Refuse(NTE_NO_KEY);
  // The key is loaded once and then belongs to the new handle. Deleting the container or changing
  // its exportable flag afterwards does not affect handles that are already open.
  auto slot = LoadSlot(p->container, key_spec);
  if (!slot) return Refuse(CodeOf(slot.error(), NTE_NO_KEY));
  auto k = std::make_shared<KeyObj>();
  k->container = p->container;
  k->spec = key_spec;
  k->key = slot->key;
  k->exportable = slot->exportable;
  *key = Put(T().keys, k);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptGetKeyParam(HCRYPTKEY key, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
  (void)flags;
  auto k = Get(T().keys, key);
  if (!k) return Refuse(NTE_BAD_KEY);
  std::string v;
  using Kind = KeyObj::Kind;
  switch (param) {
    case KP_PERMISSIONS: {
      DWORD perm = CRYPT_ENCRYPT | CRYPT_READ | CRYPT_WRITE | CRYPT_MAC;
      // A public key can encrypt but not decrypt. The next line gives it the export right in every
      // case, while other kinds need the exportable flag.
      if (k->kind != Kind::kPublic) perm |= CRYPT_DECRYPT;
      if (k->exportable || k->kind == Kind::kPublic) perm |= CRYPT_EXPORT;
      v = Dword(perm);
      break;
    }
    case KP_ALGID:
      v = Dword(k->kind == Kind::kSession ? CALG_RC4 : k->spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX);
      break;
    case KP_KEYLEN:
      // A session key has no EVP_PKEY, so its length comes from `bits`. That leaves out the salt:
      // a 40-bit key reports 40 even though its secret is padded to 16 bytes.
      v = Dword(k->kind == Kind::kSession ? k->bits : static_cast<DWORD>(EVP_PKEY_get_bits(k->key.get())));
      break;
    default:
      return Refuse(NTE_BAD_TYPE);
  }
  return CopyBytes(v, data, size);
}

BOOL CryptDestroyKey(HCRYPTKEY key) {
  if (!Drop(T().keys, key)) return Refuse(NTE_BAD_KEY);
  return TRUE;
}

namespace {

// An RSA number as `size` little-endian bytes; false when it does not fit.
bool LittleEndian(EVP_PKEY* key, const char* param, size_t size, std::string& out) {
  // BN_bn2lebinpad returns the width when the number fits and -1 when it does not. The value
  // 0x0102 in four bytes comes out as 02 01 00 00. `out` grows only on success, and the temporary
  // copies are wiped because most callers pass private numbers.
  BIGNUM* bn = nullptr;
  if (EVP_PKEY_get_bn_param(key, param, &bn) != 1) return false;
  std::string le(size, '\0');
  const bool ok = BN_bn2lebinpad(bn, reinterpret_cast<unsigned char*>(le.data()), static_cast<int>(size)) ==
                  static_cast<int>(size);
  BN_clear_free(bn);
  if (ok) out += le;
  OPENSSL_cleanse(le.data(), le.size());
  return ok;
}

// PUBLICKEYBLOB or PRIVATEKEYBLOB of an RSA key; 0 on success, else the error code.
DWORD RsaBlob(EVP_PKEY* key, bool with_private, ALG_ID alg, std::string& out) {
  if (EVP_PKEY_get_base_id(key) != EVP_PKEY_RSA) return NTE_BAD_KEY;
  const int bitlen = EVP_PKEY_get_bits(key);
  BIGNUM* e = nullptr;
  if (bitlen <= 0 || EVP_PKEY_get_bn_param(key, "e", &e) != 1) return NTE_BAD_KEY;
  // The blob's exponent field is a DWORD, so an exponent of more than 32 bits cannot be expressed
  // and the key is refused.
  const bool small_e = BN_num_bits(e) <= 32;
  const DWORD pubexp = small_e ? static_cast<DWORD>(BN_get_word(e)) : 0;
  BN_free(e);
  if (!small_e) return NTE_BAD_KEY;
  // Both sizes round up. 2048 bits give 256 and 128 bytes, 1025 bits give 129 and 65. At 2048 bits
  // the numbers of a private blob take 256 + 5 * 128 + 256 = 1152 bytes after the two headers.
  const size_t n = (static_cast<size_t>(bitlen) + 7) / 8, half = (static_cast<size_t>(bitlen) + 15) / 16;
  BLOBHEADER bh{static_cast<BYTE>(with_private ? PRIVATEKEYBLOB : PUBLICKEYBLOB), CUR_BLOB_VERSION, 0, alg};
  RSAPUBKEY rk{with_private ? RSA2_MAGIC : RSA1_MAGIC, static_cast<DWORD>(bitlen), pubexp};
  std::string blob;
  blob.append(reinterpret_cast<const char*>(&bh), sizeof bh);
  blob.append(reinterpret_cast<const char*>(&rk), sizeof rk);
  bool ok = LittleEndian(key, "n", n, blob);
  if (with_private) {
    // The order is fixed by the format, which has no field names: modulus, the two primes, the two
    // exponents, the coefficient and last the private exponent. Appending stops at the first
    // number that does not fit.
    ok = ok && LittleEndian(key, "rsa-factor1", half, blob) && LittleEndian(key, "rsa-factor2", half, blob) &&
         LittleEndian(key, "rsa-exponent1", half, blob) && LittleEndian(key, "rsa-exponent2", half, blob) &&
         LittleEndian(key, "rsa-coefficient1", half, blob) && LittleEndian(key, "d", n, blob);
  }
  if (!ok) {
    OPENSSL_cleanse(blob.data(), blob.size());
    return NTE_BAD_KEY;
  }
  out = std::move(blob);
  return 0;
}

}  // namespace

BOOL CryptExportKey(HCRYPTKEY key, HCRYPTKEY exp_key, DWORD blob_type, DWORD flags, BYTE* data, DWORD* size) {
  using Kind = KeyObj::Kind;
  auto k = Get(T().keys, key);
  if (!k) return Refuse(NTE_BAD_KEY);
  if (!size || flags != 0) return Refuse(!size ? ERROR_INVALID_PARAMETER : NTE_BAD_FLAGS);
  std::shared_ptr<KeyObj> wrap;
  // A wrapping key has to be a session key, because its RC4 secret is what encrypts the blob
  // below.
  if (exp_key) {
    wrap = Get(T().keys, exp_key);
    if (!wrap || wrap->kind != Kind::kSession) return Refuse(NTE_BAD_KEY);
  }
  std::string blob;
  if (blob_type == PUBLICKEYBLOB) {
    // A session key has no public part, and a public blob is not encrypted, so a wrapping key is
    // refused instead of being ignored.
    if (k->kind == Kind::kSession || wrap) return Refuse(NTE_BAD_KEY);
    if (DWORD code = RsaBlob(k->key.get(), false, k->spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, blob))
      return Refuse(code);
  } else if (blob_type == PRIVATEKEYBLOB) {
    if (k->kind != Kind::kPrivate) return Refuse(NTE_BAD_KEY);
    // The flag was copied when the handle was opened, so a key opened before SetKeyExportable
    // keeps its old answer.
    if (!k->exportable) return Refuse(NTE_BAD_KEY_STATE);
    if (DWORD code = RsaBlob(k->key.get(), true, k->spec == AT_SIGNATURE ? CALG_RSA_SIGN : CALG_RSA_KEYX, blob))
      return Refuse(code);
    if (wrap) {
      // The header stays readable; the key material is encrypted.
      const std::string sealed = common::Rc4(wrap->secret, std::string_view(blob).substr(sizeof(BLOBHEADER)));
      // RC4 output is as long as its input, so the blob keeps its size and a size query gives the
      // same number with or without a wrapping key. The plain bytes are overwritten before the
      // sealed ones take their place.
      OPENSSL_cleanse(blob.data() + sizeof(BLOBHEADER), blob.size() - sizeof(BLOBHEADER));
      blob.replace(sizeof(BLOBHEADER), std::string::npos, sealed);
    }
  } else {
    return Refuse(NTE_BAD_TYPE);
  }
  // The blob is built in full even when the caller only asks for its size, which is why it is
  // wiped on every outcome. The last error is reset on success alone, so the code from CopyBytes
  // survives a refusal.
  const BOOL ok = CopyBytes(blob, data, size);
  OPENSSL_cleanse(blob.data(), blob.size());
  if (ok) SetLastError(ERROR_SUCCESS);
  return ok;
}

BOOL CryptCreateHash(HCRYPTPROV prov, ALG_ID alg, HCRYPTKEY key, DWORD flags, HCRYPTHASH* hash) {
  if (!hash) return Refuse(ERROR_INVALID_PARAMETER);
  *hash = 0;
  // The provider must be open now, and the hash then remembers the handle number that
  // CryptSignHashW will look up.
  if (!Get(T().provs, prov)) return Refuse(NTE_BAD_UID);
  if (key != 0) return Refuse(NTE_BAD_KEY);
  if (flags != 0) return Refuse(NTE_BAD_FLAGS);
  const EVP_MD* md = MdOfAlg(alg);
  if (!md) return Refuse(NTE_BAD_ALGID);
  auto h = std::make_shared<HashObj>();
  h->prov = prov;
  h->alg = alg;
  h->md = md;
  h->ctx.reset(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(h->ctx.get(), md, nullptr);
  *hash = Put(T().hashes, h);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {
// Returned by CryptHashData for a hash that already has its value.
constexpr DWORD NTE_BAD_HASH_STATE = 0x8009000C;

// Finishes the digest at the first request and keeps the result, as an OpenSSL context cannot be
// finalised twice. Reading the value, signing and deriving a key all come through here, so they
// see the same bytes and may follow one another in any order.
std::string HashValue(HashObj& h) {
  if (!h.value) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_DigestFinal_ex(h.ctx.get(), md, &n);
    h.value = std::string(reinterpret_cast<char*>(md), n);
  }
  return *h.value;
}
}  // namespace

BOOL CryptHashData(HCRYPTHASH hash, const BYTE* data, DWORD size, DWORD flags) {
  (void)flags;
  auto h = Get(T().hashes, hash);
  if (!h) return Refuse(NTE_BAD_HASH);
  if (h->value) return Refuse(NTE_BAD_HASH_STATE);
  // An empty chunk may come with a null pointer; a null pointer with a length may not.
  if (size && !data) return Refuse(ERROR_INVALID_PARAMETER);
  EVP_DigestUpdate(h->ctx.get(), data, size);
  return TRUE;
}

BOOL CryptGetHashParam(HCRYPTHASH hash, DWORD param, BYTE* data, DWORD* size, DWORD flags) {
  (void)flags;
  auto h = Get(T().hashes, hash);
  if (!h) return Refuse(NTE_BAD_HASH);
  switch (param) {
    case HP_ALGID: return CopyBytes(Dword(h->alg), data, size);
    case HP_HASHSIZE: return CopyBytes(Dword(static_cast<DWORD>(EVP_MD_get_size(h->md))), data, size);
    // Asking for the length of the value already finishes the hash, because HashValue runs before
    // CopyBytes looks at `data`. HP_HASHSIZE gives the length and leaves the hash open.
    case HP_HASHVAL: return CopyBytes(HashValue(*h), data, size);
    default:
      return Refuse(NTE_BAD_TYPE);
  }
}

BOOL CryptSetHashParam(HCRYPTHASH hash, DWORD param, const BYTE* data, DWORD flags) {
  (void)flags;
  auto h = Get(T().hashes, hash);
  if (!h) return Refuse(NTE_BAD_HASH);
  if (param != HP_HASHVAL || !data) return Refuse(NTE_BAD_TYPE);
  // The call has no length argument, so the caller must provide as many bytes as the algorithm's
  // digest has: 20 for SHA-1, 32 for SHA-256. Anything hashed before is replaced by this value.
  h->value = std::string(reinterpret_cast<const char*>(data), static_cast<size_t>(EVP_MD_get_size(h->md)));
  return TRUE;
}

BOOL CryptSignHashW(HCRYPTHASH hash, DWORD key_spec, LPCWSTR description, DWORD flags, BYTE* signature,
                    DWORD* size) {
  (void)description;
  auto h = Get(T().hashes, hash);
  if (!h || !size) return Refuse(h ? ERROR_INVALID_PARAMETER : NTE_BAD_HASH);
  auto p = Get(T().provs, h->prov);
  if (!p || p->verify) return Refuse(NTE_NO_KEY);
  if (flags & ~CRYPT_NOHASHOID) return Refuse(NTE_BAD_FLAGS);
  // Loads the key from the container for the size query as well as for the signature itself, so a
  // missing key is reported at the first of the two calls.
  auto slot = LoadSlot(p->container, key_spec);
  if (!slot) return Refuse(CodeOf(slot.error(), NTE_NO_KEY));
  if (EVP_PKEY_get_base_id(slot->key.get()) != EVP_PKEY_RSA) return Refuse(NTE_BAD_KEY);
  DWORD need = static_cast<DWORD>(EVP_PKEY_get_size(slot->key.get()));
  // Answered before HashValue is called, so asking for the size leaves the hash open for more
  // data.
  if (!signature) {
    *size = need;
    return TRUE;
  }
  if (*size < need) {
    *size = need;
    return Refuse(ERROR_MORE_DATA);
  }
  // CRYPT_NOHASHOID pads the bare digest without naming its algorithm. The digest is still the one
  // of the hash object and is finished here if it was open.
  auto sig = RsaSign(slot->key.get(), (flags & CRYPT_NOHASHOID) ? nullptr : h->md, HashValue(*h));
  if (!sig) return Refuse(NTE_FAIL);
  // CryptoAPI hands out the signature least significant byte first.
  std::reverse(sig->begin(), sig->end());
  std::memcpy(signature, sig->data(), sig->size());
  *size = static_cast<DWORD>(sig->size());
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptDeriveKey(HCRYPTPROV prov, ALG_ID alg, HCRYPTHASH base_data, DWORD flags, HCRYPTKEY* key) {
  if (!key) return Refuse(ERROR_INVALID_PARAMETER);
  *key = 0;
  auto p = Get(T().provs, prov);
  if (!p) return Refuse(NTE_BAD_UID);
  auto h = Get(T().hashes, base_data);
  if (!h) return Refuse(NTE_BAD_HASH);
  if (alg != CALG_RC4) return Refuse(NTE_BAD_ALGID);
  // The low half of `flags` holds option bits and the high half the key length in bits. 0x00800001
  // asks for an exportable 128-bit key, while a high half of zero selects the provider's default
  // below.
  if ((flags & 0xFFFF) & ~(CRYPT_EXPORTABLE | CRYPT_NO_SALT)) return Refuse(NTE_BAD_FLAGS);
  // The base provider's default RC4 key is 40 bits; the others' 128.
  DWORD bits = flags >> 16;
  if (bits == 0) bits = p->provider == std::u16string_view(MS_DEF_PROV_W) ? 40 : 128;
  const std::string value = HashValue(*h);
  // The key is cut from the hash value, so it cannot be longer than that. An MD5 value of 16 bytes
  // just covers the maximum of 128 bits. HashValue has closed the hash to more data even when this
  // check refuses.
  if (bits % 8 || bits < 40 || bits > 128 || bits / 8 > value.size()) return Refuse(NTE_BAD_FLAGS);
  auto k = std::make_shared<KeyObj>();
  k->kind = KeyObj::Kind::kSession;
  k->container = p->container;
  k->bits = bits;
  k->exportable = flags & CRYPT_EXPORTABLE;
  // Takes the leading bytes of the hash: 5 for a 40-bit key. Without CRYPT_NO_SALT the secret then
  // gets 11 zero bytes, and RC4 runs with 16 bytes, which gives different output from the 5 alone.
  k->secret = value.substr(0, bits / 8);
  // A shorter key carries zero salt up to 128 bits.
  if (!(flags & CRYPT_NO_SALT)) k->secret.resize(16, '\0');
  *key = Put(T().keys, k);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptDestroyHash(HCRYPTHASH hash) {
  if (!Drop(T().hashes, hash)) return Refuse(NTE_BAD_HASH);
  return TRUE;
}

// -----------------------------------------------------------------------------------------------------------
// crypt32 key functions

BOOL CryptImportPKCS8(CRYPT_PKCS8_IMPORT_PARAMS params, DWORD flags, HCRYPTPROV* prov_out, void* aux) {
  (void)aux;
  if (prov_out) *prov_out = 0;
  // Encrypted PKCS#8 input would need this callback, so its presence is refused up front.
  if (params.pDecryptPrivateKeyFunc) return Refuse(NTE_NOT_SUPPORTED);
  if (!params.PrivateKey.pbData || params.PrivateKey.cbData == 0) return Refuse(E_INVALIDARG);
  EVP_PKEY* key = ParsePkcs8(std::string_view(reinterpret_cast<const char*>(params.PrivateKey.pbData),
                                              params.PrivateKey.cbData));
  if (!key) return Refuse(CRYPT_E_ASN1_BADTAG);
  Pkey holder(key, PkeyFree());
  // The key is stored in the form OpenSSL writes, not as the caller's own bytes.
  std::string der = Pkcs8Der(key);
  HCRYPTPROV prov = 0;
  // The caller's callback may choose the provider context. Without one, a pending container with a
  // random name is made, and PutSlot writes it to disk together with the key.
  if (params.pResolvehCryptProvFunc) {
    if (!params.pResolvehCryptProvFunc(nullptr, &prov, params.pVoidResolveFunc)) return FALSE;
  } else {
    std::u16string name = Wide(RandomName("pkcs8-"));
    if (!CryptAcquireContextW(&prov, name.c_str(), MS_ENHANCED_PROV_W, PROV_RSA_FULL, CRYPT_NEWKEYSET)) return FALSE;
  }
  // A handle from the callback is resolved like any other: it must be open in this table and must
  // not be verify-only, since the container name comes from it.
  auto p = Get(T().provs, prov);
  if (!p || p->verify) return Refuse(NTE_BAD_KEYSET);
  auto st = PutSlot(p->container, AT_KEYEXCHANGE, der, flags & CRYPT_EXPORTABLE, false);
  OPENSSL_cleanse(der.data(), der.size());
  // The handle is released on failure even when the callback supplied it, so the callback's side
  // must not close it again.
  if (!st) {
    CryptReleaseContext(prov, 0);
    return Refuse(CodeOf(st.error(), NTE_FAIL));
  }
  // The caller takes over the handle when it asked for it. Otherwise it is closed here, and the
  // stored container remains.
  if (prov_out) *prov_out = prov;
  else CryptReleaseContext(prov, 0);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptAcquireCertificatePrivateKey(PCCERT_CONTEXT cert, DWORD flags, void* parameters,
                                       HCRYPTPROV_OR_NCRYPT_KEY_HANDLE* key, DWORD* key_spec, BOOL* caller_free) {
  (void)parameters;
  if (key) *key = 0;
  auto view = detail::ViewOf(cert);
  if (!view || !key) return Refuse(E_INVALIDARG);
  if (!view->props.key_prov) return Refuse(CRYPT_E_NO_KEY_PROPERTY);
  const detail::KeyProv& kp = *view->props.key_prov;
  bool allow_cng = flags & (CRYPT_ACQUIRE_ALLOW_NCRYPT_KEY_FLAG | CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
                            CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG);
  // A provider type of 0 marks a key that belongs to CNG. Such a key needs a CNG handle whether or
  // not the caller prefers one, and is refused below if no flag permits it.
  bool want_cng = kp.prov_type == 0 || (flags & (CRYPT_ACQUIRE_PREFER_NCRYPT_KEY_FLAG |
                                                 CRYPT_ACQUIRE_ONLY_NCRYPT_KEY_FLAG));
  DWORD spec = kp.key_spec;
  if (flags & CRYPT_ACQUIRE_COMPARE_KEY_FLAG) {
    DWORD slot = (spec == AT_SIGNATURE || spec == AT_KEYEXCHANGE) ? spec : AT_KEYEXCHANGE;
    // Compares the stored key with the certificate's public key before a handle is made, so that a
    // container refilled with another key is noticed here and not through signatures that fail to
    // verify.
    auto loaded = LoadSlot(Narrow(kp.container), slot);
    EVP_PKEY* pub = detail::PublicKeyOf(view->der);
    bool same = loaded && pub && EVP_PKEY_eq(loaded->key.get(), pub) == 1;
    EVP_PKEY_free(pub);
    // If the key could not be loaded, that reason is reported. A mismatch, or a certificate whose
    // public key cannot be read, gives NTE_BAD_PUBLIC_KEY.
    if (!same) return Refuse(loaded ? NTE_BAD_PUBLIC_KEY : CodeOf(loaded.error(), NTE_BAD_KEYSET));
  }
  if (want_cng) {
    if (!allow_cng) return Refuse(NTE_BAD_PROV_TYPE);
    NCRYPT_PROV_HANDLE p = 0;
    SECURITY_STATUS s = NCryptOpenStorageProvider(&p, kp.provider.c_str(), 0);
    if (s != 0) return Refuse(static_cast<DWORD>(s));
    NCRYPT_KEY_HANDLE k = 0;
    DWORD legacy = (spec == AT_SIGNATURE || spec == AT_KEYEXCHANGE) ? spec : 0;
    s = NCryptOpenKey(p, &k, kp.container.c_str(), legacy, 0);
    // The provider handle may go at once, whatever the outcome, because the key handle holds the
    // loaded key and does not refer back to it.
    NCryptFreeObject(p);
    if (s != 0) return Refuse(static_cast<DWORD>(s));
    *key = k;
    // This value tells the caller that the handle is a CNG key, to be used with the NCrypt
    // functions and closed with NCryptFreeObject instead of CryptReleaseContext.
    if (key_spec) *key_spec = CERT_NCRYPT_KEY_SPEC;
  } else {
    HCRYPTPROV p = 0;
    if (!CryptAcquireContextW(&p, kp.container.c_str(), kp.provider.c_str(), kp.prov_type, 0)) return FALSE;
    *key = p;
    if (key_spec) *key_spec = spec;
  }
  // Both branches open a new handle and nothing is cached on the certificate, so the caller has to
  // release it in every case.
  if (caller_free) *caller_free = TRUE;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CryptFindCertificateKeyProvInfo(PCCERT_CONTEXT cert, DWORD flags, void* reserved) {
  (void)flags;
  (void)reserved;
  auto view = detail::ViewOf(cert);
  if (!view) return Refuse(E_INVALIDARG);
  EVP_PKEY* pub = detail::PublicKeyOf(view->der);
  // The list is complete before the search starts, and its lock is released by then; LoadSlot
  // takes the lock again for each slot. Containers come in name order, so the first name wins if
  // several hold the same key.
  auto list = ListKeyContainers();
  bool found = false;
  if (pub && list) {
    for (const auto& k : *list) {
      for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
        auto slot = LoadSlot(k.name, spec);
        // An empty slot fails to load and is passed over like a key that does not match.
        if (!slot || EVP_PKEY_eq(slot->key.get(), pub) != 1) continue;
        std::u16string container = Wide(k.name), provider = Wide(k.provider);
        // The structure points into the two local strings, so it must not be kept beyond this
        // pass. CNG containers, with provider type 0, get key spec 0, which
        // CryptAcquireCertificatePrivateKey later reads as "no fixed slot".
        CRYPT_KEY_PROV_INFO info{container.data(), provider.data(), k.prov_type, 0, 0, nullptr,
                                 k.prov_type == 0 ? 0 : spec};
        found = CertSetCertificateContextProperty(cert, CERT_KEY_PROV_INFO_PROP_ID, 0, &info);
        break;
      }
      if (found) break;
    }
  }
  EVP_PKEY_free(pub);
  SetLastError(found ? ERROR_SUCCESS : NTE_NO_KEY);
  return found ? TRUE : FALSE;
}

BOOL CryptGenRandom(HCRYPTPROV prov, DWORD size, BYTE* buffer) {
  if (!Get(T().provs, prov)) return Refuse(NTE_BAD_UID);
  // A request for zero bytes succeeds even with a null buffer.
  if (size && (!buffer || RAND_bytes(buffer, static_cast<int>(size)) != 1)) return Refuse(NTE_FAIL);
  return TRUE;
}

BOOL CryptExportPublicKeyInfo(HCRYPTPROV prov, DWORD key_spec, DWORD encoding, CERT_PUBLIC_KEY_INFO* info,
                              DWORD* size) {
  (void)encoding;
  auto p = Get(T().provs, prov);
  if (!p || !size) return Refuse(p ? ERROR_INVALID_PARAMETER : NTE_BAD_UID);
  auto slot = LoadSlot(p->container, key_spec);
  if (!slot) return Refuse(CodeOf(slot.error(), NTE_NO_KEY));
  X509_PUBKEY* pk = nullptr;
  if (X509_PUBKEY_set(&pk, slot->key.get()) != 1) return Refuse(NTE_BAD_KEY);
  ASN1_OBJECT* obj = nullptr;
  const unsigned char* bits = nullptr;
  int bits_len = 0;
  X509_ALGOR* alg = nullptr;
  // The pointers obtained here belong to `pk`. It may therefore be freed only after the bits and
  // parameters have been copied, which is why each way out frees it separately.
  X509_PUBKEY_get0_param(&obj, &bits, &bits_len, &alg, pk);
  char oid[128];
  // The last argument asks for dotted numbers instead of OpenSSL's name for the algorithm.
  int oid_len = OBJ_obj2txt(oid, sizeof oid, obj, 1);
  std::string params;
  const void* pval = nullptr;
  int ptype = 0;
  X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
  // The parameters are passed on in DER. An EC key on a named curve has the curve's identifier
  // here, and an RSA key has NULL, the two bytes 05 00.
  if (ptype == V_ASN1_OBJECT) {
    unsigned char* q = nullptr;
    int n = i2d_ASN1_OBJECT(static_cast<const ASN1_OBJECT*>(pval), &q);
    if (n > 0) params.assign(reinterpret_cast<char*>(q), static_cast<size_t>(n));
    OPENSSL_free(q);
  } else if (ptype == V_ASN1_NULL) {
    params = std::string("\x05\x00", 2);
  }
  size_t oid_size = static_cast<size_t>(std::max(oid_len, 0)) + 1;
  // Everything goes into one caller buffer: the structure, then the OID text with its NUL, the
  // parameters and the key bits. For RSA the text "1.2.840.113549.1.1.1" takes 21 bytes and the
  // parameters take 2.
  size_t total = sizeof(CERT_PUBLIC_KEY_INFO) + oid_size + params.size() + static_cast<size_t>(bits_len);
  DWORD need = static_cast<DWORD>(total);
  if (!info) {
    X509_PUBKEY_free(pk);
    *size = need;
    return TRUE;
  }
  if (*size < need) {
    X509_PUBKEY_free(pk);
    *size = need;
    return Refuse(ERROR_MORE_DATA);
  }
  auto* base = reinterpret_cast<BYTE*>(info);
  // The pointers in the structure lead into the space behind it, in the order in which the total
  // was added up. A caller that moves the buffer makes them invalid.
  BYTE* q = base + sizeof(CERT_PUBLIC_KEY_INFO);
  std::memcpy(q, oid, oid_size - 1);
  q[oid_size - 1] = 0;
  info->Algorithm.pszObjId = reinterpret_cast<LPSTR>(q);
  q += oid_size;
  std::memcpy(q, params.data(), params.size());
  info->Algorithm.Parameters = {static_cast<DWORD>(params.size()), params.empty() ? nullptr : q};
  q += params.size();
  std::memcpy(q, bits, static_cast<size_t>(bits_len));
  info->PublicKey = {static_cast<DWORD>(bits_len), q, 0};
  X509_PUBKEY_free(pk);
  *size = need;
  return TRUE;
}

BOOL CryptImportPublicKeyInfo(HCRYPTPROV prov, DWORD encoding, const CERT_PUBLIC_KEY_INFO* info, HCRYPTKEY* key) {
  (void)encoding;
  if (!key || !info || !info->Algorithm.pszObjId) return Refuse(ERROR_INVALID_PARAMETER);
  *key = 0;
  auto p = Get(T().provs, prov);
  if (!p) return Refuse(NTE_BAD_UID);
  if (std::string_view(info->Algorithm.pszObjId) != "1.2.840.113549.1.1.1") return Refuse(NTE_BAD_ALGID);
  // SubjectPublicKeyInfo { AlgorithmIdentifier { oid, parameters }, BIT STRING }
  namespace a = common::asn1;
  auto oid = a::Oid::Parse(info->Algorithm.pszObjId);
  if (!oid) return Refuse(NTE_BAD_ALGID);
  // The public key is rebuilt as a DER SubjectPublicKeyInfo, since that is what OpenSSL parses.
  // The parameters are already DER and are appended behind the encoded OID unchanged.
  a::Bytes alg = oid->Encode();
  if (info->Algorithm.Parameters.cbData)
    a::Append(alg, a::ByteView(info->Algorithm.Parameters.pbData, info->Algorithm.Parameters.cbData));
  // The content of a BIT STRING starts with one byte that counts the unused bits at its end, and
  // the key bytes follow.
  a::Bytes bits{static_cast<uint8_t>(info->PublicKey.cUnusedBits)};
  if (info->PublicKey.cbData) a::Append(bits, a::ByteView(info->PublicKey.pbData, info->PublicKey.cbData));
  const a::Bytes spki = a::Sequence(a::Concat(a::Sequence(alg), a::Tlv(a::Class::kUniversal, false, 3, bits)));
  const unsigned char* q = spki.data();
  EVP_PKEY* pub = d2i_PUBKEY(nullptr, &q, static_cast<long>(spki.size()));
  if (!pub) return Refuse(NTE_BAD_PUBLIC_KEY);
  if (EVP_PKEY_get_base_id(pub) != EVP_PKEY_RSA) {
    EVP_PKEY_free(pub);
    return Refuse(NTE_BAD_ALGID);
  }
  auto k = std::make_shared<KeyObj>();
  k->kind = KeyObj::Kind::kPublic;
  k->container = p->container;
  // An imported key has no slot. This value makes CryptGetKeyParam and CryptExportKey describe it
  // as a key-exchange key.
  k->spec = AT_KEYEXCHANGE;
  k->key = Pkey(pub, PkeyFree());
  *key = Put(T().keys, k);
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// -----------------------------------------------------------------------------------------------------------
// CNG

SECURITY_STATUS NCryptOpenStorageProvider(NCRYPT_PROV_HANDLE* prov, LPCWSTR provider, DWORD flags) {
  (void)flags;
  if (!prov) return static_cast<SECURITY_STATUS>(NTE_INVALID_PARAMETER);
  *prov = 0;
  std::u16string name = provider ? std::u16string(provider) : std::u16string(MS_KEY_STORAGE_PROVIDER);
  // Any provider of the table is accepted here, the CryptoAPI ones included, so keys in their
  // containers can be opened through CNG too.
  const ProviderDef* def = FindProvider(name);
  if (!def) return static_cast<SECURITY_STATUS>(NTE_BAD_PROVIDER);
  auto obj = std::make_shared<ProvObj>();
  obj->provider = name;
  obj->cng = true;
  obj->verify = !def->holds_keys;
  *prov = Put(T().provs, obj);
  return 0;
}

SECURITY_STATUS NCryptOpenKey(NCRYPT_PROV_HANDLE prov, NCRYPT_KEY_HANDLE* key, LPCWSTR container,
                              DWORD legacy_key_spec, DWORD flags) {
  (void)flags;
  auto p = Get(T().provs, prov);
  if (!p || !p->cng) return static_cast<SECURITY_STATUS>(NTE_INVALID_HANDLE);
  if (!key || !container) return static_cast<SECURITY_STATUS>(NTE_INVALID_PARAMETER);
  *key = 0;
  if (p->verify) return static_cast<SECURITY_STATUS>(NTE_BAD_KEYSET);
  std::string name = Narrow(container);
  DWORD spec = legacy_key_spec;
  // Without a given spec the exchange slot is preferred and the signature slot is the fallback. If
  // both are empty, LoadSlot fails with "no key" and the mapping below applies.
  if (spec == 0) {
    auto info = ContainerOf(name, false);
    if (!info) return static_cast<SECURITY_STATUS>(CodeOf(info.error(), NTE_BAD_KEYSET));
    spec = info->exchange.present ? AT_KEYEXCHANGE : AT_SIGNATURE;
  }
  auto slot = LoadSlot(name, spec);
  if (!slot) {
    DWORD code = CodeOf(slot.error(), NTE_BAD_KEYSET);
    // CNG has keys and no containers, so a container without the wanted key is reported as a key
    // that does not exist.
    return static_cast<SECURITY_STATUS>(code == NTE_NO_KEY ? NTE_BAD_KEYSET : code);
  }
  auto k = std::make_shared<KeyObj>();
  k->container = name;
  k->spec = spec;
  k->key = slot->key;
  k->exportable = slot->exportable;
  *key = Put(T().keys, k);
  return 0;
}

SECURITY_STATUS NCryptSignHash(NCRYPT_KEY_HANDLE key, const void* padding_info, const BYTE* hash, DWORD hash_size,
                               BYTE* signature, DWORD signature_size, DWORD* result, DWORD flags) {
  auto k = Get(T().keys, key);
  if (!k || k->kind != KeyObj::Kind::kPrivate) return static_cast<SECURITY_STATUS>(NTE_INVALID_HANDLE);
  if (!result || !hash || hash_size == 0) return static_cast<SECURITY_STATUS>(NTE_INVALID_PARAMETER);
  EVP_PKEY* pkey = k->key.get();
  std::string_view digest(reinterpret_cast<const char*>(hash), hash_size);
  int type = EVP_PKEY_get_base_id(pkey);
  DWORD need = 0;
  const EVP_MD* md = nullptr;
  if (type == EVP_PKEY_RSA) {
    if (flags != BCRYPT_PAD_PKCS1) return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
    auto* pad = static_cast<const BCRYPT_PKCS1_PADDING_INFO*>(padding_info);
    if (!pad) return static_cast<SECURITY_STATUS>(NTE_INVALID_PARAMETER);
    // With an algorithm named, the digest must have exactly its size. Without one, `md` stays null
    // and RsaSign pads the bytes as they are.
    if (pad->pszAlgId) {
      md = MdOfName(pad->pszAlgId);
      if (!md) return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
      if (hash_size != static_cast<DWORD>(EVP_MD_get_size(md)))
        return static_cast<SECURITY_STATUS>(NTE_INVALID_PARAMETER);
    }
    need = static_cast<DWORD>(EVP_PKEY_get_size(pkey));
  } else if (type == EVP_PKEY_EC) {
    // Room for r and s at fixed width, the same sum as in EcSign: 64 bytes for a 256-bit key. The
    // copy below relies on the two agreeing.
    need = static_cast<DWORD>(2 * ((EVP_PKEY_get_bits(pkey) + 7) / 8));
  } else {
    return static_cast<SECURITY_STATUS>(NTE_NOT_SUPPORTED);
  }
  if (!signature) {
    *result = need;
    return 0;
  }
  if (signature_size < need) return static_cast<SECURITY_STATUS>(NTE_BUFFER_TOO_SMALL);
  // The result is most significant byte first and is handed out that way. CryptSignHashW reverses
  // its signature, so the two APIs give mirrored bytes for the same RSA key and digest.
  auto sig = type == EVP_PKEY_RSA ? RsaSign(pkey, md, digest) : EcSign(pkey, digest);
  if (!sig) return static_cast<SECURITY_STATUS>(NTE_FAIL);
  std::memcpy(signature, sig->data(), sig->size());
  *result = static_cast<DWORD>(sig->size());
  return 0;
}

SECURITY_STATUS NCryptFreeObject(NCRYPT_HANDLE object) {
  // Handles come from one counter, so a number can be in one of these maps at most and trying both
  // cannot close the wrong object.
  if (Drop(T().keys, object) || Drop(T().provs, object)) return 0;
  return static_cast<SECURITY_STATUS>(NTE_INVALID_HANDLE);
}

// -----------------------------------------------------------------------------------------------------------
// C++ side

std::vector<std::u16string> KnownProviders() {
  std::vector<std::u16string> out;
  for (const auto& p : kProviders) out.emplace_back(p.name);
  return out;
}

namespace {
// With `read_keys` the algorithm and size of each key are read too, which means parsing the private keys:
// only listings want that; opening a container needs its record alone.
KeyContainerInfo InfoOf(const Record& r, const fs::path& folder, bool read_keys = true) {
  KeyContainerInfo info;
  info.name = r.name;
  info.provider = r.provider;
  info.prov_type = r.prov_type;
  info.folder = folder.string();
  for (DWORD spec : {AT_KEYEXCHANGE, AT_SIGNATURE}) {
    KeySlotInfo& s = spec == AT_SIGNATURE ? info.signature : info.exchange;
    s.present = r.has[spec];
    s.exportable = r.exportable[spec];
    // The presence and export flags come from the record and are filled in either way. Without
    // `read_keys`, or when the key file cannot be read, algorithm and size keep their defaults.
    if (!s.present || !read_keys) continue;
    auto der = common::ReadFile(folder / SlotFile(spec), 1 << 20);
    if (!der) continue;
    if (EVP_PKEY* k = ParsePkcs8(*der)) {
      s.algorithm = EVP_PKEY_get_base_id(k) == EVP_PKEY_RSA ? "RSA" : EVP_PKEY_get_base_id(k) == EVP_PKEY_EC ? "EC" : "other";
      s.bits = EVP_PKEY_get_bits(k);
      EVP_PKEY_free(k);
    }
    OPENSSL_cleanse(der->data(), der->size());
  }
  return info;
}
}  // namespace

common::Result<std::vector<KeyContainerInfo>> ListKeyContainers() {
  auto k = LockKeys(false);
  if (!k) return std::unexpected(k.error());
  std::vector<KeyContainerInfo> out;
  std::error_code ec;
  for (const auto& de : fs::directory_iterator(k->keys, ec)) {
    // Names with a leading dot are the half-built folders of CreateContainerLocked. Containers
    // still pending in memory have no folder and do not appear in the list.
    if (!de.is_directory() || de.path().filename().string().starts_with(".")) continue;
    auto text = common::ReadFile(de.path() / "record.json", 1 << 20);
    // A folder with a missing or unreadable record is skipped, so one bad container does not hide
    // the others. Asking for it by name does report the damage.
    if (!text) continue;
    auto r = ParseRecord(*text);
    if (!r) continue;
    out.push_back(InfoOf(*r, de.path()));
  }
  // Directory order is unspecified; sorting makes listings repeatable and fixes which container
  // CryptFindCertificateKeyProvInfo finds first.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

common::Result<KeyContainerInfo> GetKeyContainer(std::string_view name) { return ContainerOf(name, true); }

namespace {
common::Result<KeyContainerInfo> ContainerOf(std::string_view name, bool read_keys) {
  auto k = LockKeys(false);
  if (!k) return std::unexpected(k.error());
  auto r = ReadRecord(k->keys, name);
  if (!r) return std::unexpected(r.error());
  if (!*r) {
    // A pending container counts as existing, with both slots empty. This lets
    // CryptAcquireContextW open it a second time and StoreKey put a key into it.
    if (auto pending = FindPending(name)) {
      KeyContainerInfo info;
      info.name = std::string(name);
      info.provider = pending->provider;
      info.prov_type = pending->prov_type;
      return info;
    }
    return std::unexpected(detail::WinError(NTE_BAD_KEYSET, fmt::format("key container {} does not exist", name)));
  }
  return InfoOf(**r, k->keys / FolderId(name), read_keys);
}
}  // namespace

common::Status SetKeyExportable(std::string_view name, DWORD key_spec, bool exportable) {
  // The record is read, changed and written back, so the exclusive lock must span all three. The
  // key file itself is not touched.
  auto k = LockKeys(true);
  if (!k) return std::unexpected(k.error());
  auto r = ReadRecord(k->keys, name);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(detail::WinError(NTE_BAD_KEYSET, "key container does not exist"));
  if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return std::unexpected(detail::WinError(NTE_BAD_KEY));
  Record rec = **r;
  if (!rec.has[key_spec]) return std::unexpected(detail::WinError(NTE_NO_KEY, "no key in this slot"));
  rec.exportable[key_spec] = exportable;
  return WriteRecord(k->keys / FolderId(name), rec);
}

common::Status StoreKey(std::string_view name, std::u16string_view provider, DWORD prov_type, DWORD key_spec,
                        std::string_view pkcs8_der, bool exportable) {
  if (name.empty()) return common::Fail("empty key container name");
  if (key_spec != AT_KEYEXCHANGE && key_spec != AT_SIGNATURE) return std::unexpected(detail::WinError(NTE_BAD_KEY));
  // Parsing comes first, so bad input is refused before any container is created.
  EVP_PKEY* key = ParsePkcs8(pkcs8_der);
  if (!key) return std::unexpected(detail::WinError(CRYPT_E_ASN1_BADTAG, "not a PKCS#8 private key"));
  std::string der = Pkcs8Der(key);
  EVP_PKEY_free(key);
  // If the container exists, on disk or pending, its own provider and type stay in force and the
  // ones passed in are not used.
  auto exists = ContainerOf(name, false);
  if (!exists) {
    // The lock is free between these calls, so another process may create the container in the
    // meantime. NTE_EXISTS is therefore no failure here, and PutSlot goes on with whatever
    // container is there.
    if (auto s = CreateContainer(name, Narrow(provider), prov_type); !s && s.error().Code() != NTE_EXISTS) return s;
  }
  auto s = PutSlot(name, key_spec, der, exportable, false);
  OPENSSL_cleanse(der.data(), der.size());
  return s;
}

common::Result<std::string> ExportKey(std::string_view name, DWORD key_spec) {
  // Gives back the unencrypted private key, so the result needs the same care as the key file. The
  // export flag is read fresh from the record, unlike the one in a key handle.
  auto slot = LoadSlot(name, key_spec);
  if (!slot) return std::unexpected(slot.error());
  if (!slot->exportable)
    return std::unexpected(detail::WinError(NTE_BAD_KEY_STATE, "the key may not be exported"));
  return Pkcs8Der(slot->key.get());
}

common::Status DeleteKeyContainer(std::string_view name) {
  // A pending container has no folder, so dropping its entry is the whole deletion and the file
  // lock is not needed.
  if (ForgetPending(name)) return {};
  auto k = LockKeys(true);
  if (!k) return std::unexpected(k.error());
  auto r = ReadRecord(k->keys, name);
  if (!r) return std::unexpected(r.error());
  if (!*r) return std::unexpected(detail::WinError(NTE_BAD_KEYSET, "key container does not exist"));
  fs::path folder = k->keys / FolderId(name);
  // The record goes first, so a half-removed folder is no container.
  if (::unlink((folder / "record.json").c_str()) != 0)
    return std::unexpected(common::SysError("remove key container", errno));
  std::error_code ec;
  // Errors are ignored on purpose of the order above: with its record gone the container no longer
  // exists, and CreateContainerLocked clears any remains when the name is used again.
  fs::remove_all(folder, ec);
  return {};
}

}  // namespace winplat

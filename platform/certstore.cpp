/*
 * Implements certificate stores and certificate contexts in the manner of CryptoAPI on top of
 * OpenSSL. An open call picks a backend, either a list in memory or a folder of files, and
 * registers a handle that later calls look up in one locked table. Backends hand out lists of
 * shared, immutable entries. A walk keeps such a list as its snapshot and gives each match to the
 * caller as a reference-counted context with its own copy of the bytes and properties. Changes go
 * back through the backend of the context's store, keyed by the certificate's SHA-1. Calls report
 * failure through their result and the last error, and contexts must be released by their holder.
 */
#include "platform/certstore.h"
#include "common/strings.h"
#include "common/hex.h"
#include "common/ossl.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/pkcs7.h>
#include <openssl/sha.h>
#include <openssl/md5.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "common/asn1/asn1.h"
#include "common/atomic_file.h"
#include "platform/internal.h"
#include "platform/keys.h"
#include "platform/root.h"

namespace winplat {

namespace fs = std::filesystem;
using detail::Entry;
using detail::EntryPtr;
using detail::Props;
using detail::KeyProv;

namespace detail {

std::string HexUpper(std::string_view bytes) { return common::HexUpper(bytes); }

// Returns the 20 raw digest bytes, not text; MakeEntry turns them into the hex form that serves as
// key and file name.
std::string Sha1(std::string_view data) {
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  return std::string(reinterpret_cast<char*>(md), sizeof md);
}

// n starts at 0, so if the digest cannot be started the result is an empty string rather than
// uninitialised bytes.
std::string Md5(std::string_view data) {
  unsigned char md[16];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_md5(), nullptr);
  return std::string(reinterpret_cast<char*>(md), n);
}

// Takes the bytes as they are, without checking that they are a certificate; that happens when a
// context is built. The hash has to be taken before der is moved from.
Entry MakeEntry(std::string der) {
  Entry e;
  e.sha1 = HexUpper(Sha1(der));
  e.der = std::move(der);
  return e;
}

// d2i_X509 advances p past what it consumed, so comparing p with the end detects trailing bytes.
// Input with anything after the certificate is refused, which keeps the SHA-1 over the whole
// buffer equal to the certificate's own hash. The caller owns the result and frees it with
// X509_free.
X509* ParseX509(std::string_view der) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (x && p != reinterpret_cast<const unsigned char*>(der.data()) + der.size()) {
    X509_free(x);
    return nullptr;
  }
  return x;
}

// X509_get_pubkey returns its own reference, so the key outlives the certificate freed here. The
// caller releases it with EVP_PKEY_free; null means that the certificate or its key could not be
// read.
EVP_PKEY* PublicKeyOf(std::string_view der) {
  X509* x = ParseX509(der);
  if (!x) return nullptr;
  EVP_PKEY* k = X509_get_pubkey(x);
  X509_free(x);
  return k;
}

// Joins byte pairs as little-endian UTF-16 and stops at the first zero unit or at the end, so a
// terminator is optional. The bytes 41 00 42 00 00 00 give "AB". A single odd byte at the end is
// ignored.
std::u16string WideFromBytes(std::string_view b) {
  std::u16string s;
  for (size_t i = 0; i + 1 < b.size(); i += 2) {
    char16_t c = static_cast<char16_t>(static_cast<unsigned char>(b[i]) |
                                       (static_cast<unsigned char>(b[i + 1]) << 8));
    if (c == 0) break;
    s.push_back(c);
  }
  return s;
}

// Turns a store name into the name of one directory, or into an empty string when it is not
// acceptable. Separators, colons, control characters and a leading dot are refused, so the result
// stays a single path component below the stores folder. Upper-casing makes "My" and "MY" the same
// store.
std::string NormaliseStoreName(std::string_view name) {
  if (name.empty() || name.size() > 128 || name == "." || name == "..") return {};
  std::string out;
  for (char c : name) {
    // toupper is undefined for negative values, so the character is made unsigned before the call.
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '/' || c == '\\' || c == ':') return {};
    out.push_back(static_cast<char>(std::toupper(u)));
  }
  if (out.front() == '.') return {};
  return out;
}

}  // namespace detail

namespace {

// ---------------------------------------------------------------------------------------------------------
// Property records

nlohmann::json PropsToJson(const Props& p, uint64_t seq) {
  nlohmann::json j;
  j["seq"] = seq;
  if (p.friendly_name) j["friendly_name"] = Narrow(*p.friendly_name);
  if (p.key_prov) {
    j["key_prov_info"] = {{"container", Narrow(p.key_prov->container)},
                          {"provider", Narrow(p.key_prov->provider)},
                          {"prov_type", p.key_prov->prov_type},
                          {"flags", p.key_prov->flags},
                          {"key_spec", p.key_prov->key_spec}};
  }
  if (!p.other.empty()) {
    nlohmann::json o = nlohmann::json::object();
    for (const auto& [id, v] : p.other) o[std::to_string(id)] = detail::HexUpper(v);
    j["props"] = o;
  }
  return j;
}

// Inverse of HexUpper that also takes lower-case digits. One bad digit makes the whole result
// empty, and a last digit without a partner is dropped.
std::string Unhex(std::string_view h) {
  std::string out;
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    int a = val(h[i]), b = val(h[i + 1]);
    if (a < 0 || b < 0) return {};
    out.push_back(static_cast<char>(a * 16 + b));
  }
  return out;
}

// Returns the properties and the sequence number of a record. Text that is not a JSON object, a
// field of the wrong type or a property id that is not a number all give nullopt, which callers
// treat as a damaged record. Missing fields take their defaults.
std::optional<std::pair<Props, uint64_t>> PropsFromJson(std::string_view text) {
  // With exceptions switched off, parse returns a discarded value for bad syntax. The try block
  // below is for type errors and for stoul.
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return std::nullopt;
  try {
    Props p;
    uint64_t seq = j.value("seq", uint64_t{0});
    if (j.contains("friendly_name")) p.friendly_name = Wide(j["friendly_name"].get<std::string>());
    if (j.contains("key_prov_info")) {
      const auto& k = j["key_prov_info"];
      KeyProv kp;
      kp.container = Wide(k.value("container", std::string()));
      kp.provider = Wide(k.value("provider", std::string()));
      kp.prov_type = k.value("prov_type", DWORD{0});
      kp.flags = k.value("flags", DWORD{0});
      kp.key_spec = k.value("key_spec", DWORD{0});
      p.key_prov = kp;
    }
    if (j.contains("props"))
      for (const auto& [id, v] : j["props"].items())
        p.other[static_cast<DWORD>(std::stoul(id))] = Unhex(v.get<std::string>());
    return std::make_pair(p, seq);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Applies an add disposition: the entry to keep, or an error code.
std::expected<Entry, DWORD> Dispose(const Entry* existing, Entry incoming, DWORD disposition) {
  if (!existing) return incoming;
  switch (disposition) {
    case CERT_STORE_ADD_NEW:
      return std::unexpected(CRYPT_E_EXISTS);
    // The stored properties win and the incoming ones just fill gaps. If the store has a friendly
    // name but no key link and the new entry has both, the result has the old name and the new key
    // link. try_emplace leaves ids that are already present untouched.
    case CERT_STORE_ADD_USE_EXISTING: {
      Entry e = *existing;
      if (!e.props.key_prov) e.props.key_prov = incoming.props.key_prov;
      if (!e.props.friendly_name) e.props.friendly_name = incoming.props.friendly_name;
      for (auto& [k, v] : incoming.props.other) e.props.other.try_emplace(k, v);
      return e;
    }
    // Entries are identified by hash, so a second copy cannot sit beside the first and "always"
    // acts as a replacement. The properties come wholly from the new entry; the old sequence
    // number keeps its place in the enumeration order.
    case CERT_STORE_ADD_REPLACE_EXISTING:
    case CERT_STORE_ADD_ALWAYS:
      incoming.seq = existing->seq;
      return incoming;
    // The mirror image of use-existing: incoming properties win, and what they lack is taken from
    // the stored entry.
    case CERT_STORE_ADD_REPLACE_EXISTING_INHERIT_PROPERTIES: {
      Entry e = incoming;
      e.seq = existing->seq;
      if (!e.props.key_prov) e.props.key_prov = existing->props.key_prov;
      if (!e.props.friendly_name) e.props.friendly_name = existing->props.friendly_name;
      for (const auto& [k, v] : existing->props.other) e.props.other.try_emplace(k, v);
      return e;
    }
    default:
      return std::unexpected(E_INVALIDARG);
  }
}

// ---------------------------------------------------------------------------------------------------------
// Store back ends

class Backend {
 public:
  virtual ~Backend() = default;
  virtual common::Result<std::vector<EntryPtr>> Load() = 0;
  // Adds every entry under one lock; `stored` receives what the store holds afterwards for each.
  virtual common::Status Add(std::vector<Entry> entries, DWORD disposition, std::vector<EntryPtr>* stored) = 0;
  // Both implementations treat a hash that is not in the store as success, so removing twice is no
  // error.
  virtual common::Status Remove(const std::string& sha1) = 0;
  // Replaces the whole property set, it does not merge; callers pass the complete set. A hash that
  // is not in the store is ignored.
  virtual common::Status SetProps(const std::string& sha1, const Props& props) = 0;
};

// Keeps the entries in a vector for the life of the store object. Entries are never edited in
// place: a change puts a new Entry behind the pointer, so lists that Load handed out earlier still
// show the old state.
class MemoryBackend : public Backend {
 public:
  common::Result<std::vector<EntryPtr>> Load() override {
    std::lock_guard lock(mu_);
    return entries_;
  }
  // Works on a copy of the list and swaps it in at the end, so a refusal in the middle of a batch
  // leaves the store as it was. Because the search runs over the copy, an entry also meets the
  // ones added earlier in the same batch.
  common::Status Add(std::vector<Entry> entries, DWORD disposition, std::vector<EntryPtr>* stored) override {
    std::lock_guard lock(mu_);
    auto copy = entries_;
    std::vector<EntryPtr> out;
    for (auto& e : entries) {
      auto it = std::find_if(copy.begin(), copy.end(), [&](const EntryPtr& x) { return x->sha1 == e.sha1; });
      auto kept = Dispose(it == copy.end() ? nullptr : it->get(), std::move(e), disposition);
      if (!kept) return std::unexpected(detail::WinError(kept.error()));
      if (it == copy.end()) {
        // Just new entries draw a number; for replaced ones Dispose has already carried over the
        // old one.
        kept->seq = next_++;
        copy.push_back(std::make_shared<const Entry>(std::move(*kept)));
        out.push_back(copy.back());
      } else {
        *it = std::make_shared<const Entry>(std::move(*kept));
        out.push_back(*it);
      }
    }
    entries_ = std::move(copy);
    if (stored) *stored = std::move(out);
    return {};
  }
  common::Status Remove(const std::string& sha1) override {
    std::lock_guard lock(mu_);
    std::erase_if(entries_, [&](const EntryPtr& x) { return x->sha1 == sha1; });
    return {};
  }
  common::Status SetProps(const std::string& sha1, const Props& props) override {
    std::lock_guard lock(mu_);
    for (auto& e : entries_) {
      if (e->sha1 != sha1) continue;
      Entry n = *e;
      n.props = props;
      e = std::make_shared<const Entry>(std::move(n));
    }
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<EntryPtr> entries_;
  uint64_t next_ = 1;
};

// A key container belongs to its certificates: once no certificate of any system store refers to it (a
// re-import replaced it, or its certificate was deleted), it is removed too. Call without a store lock.
void DropKeyIfUnused(const fs::path& stores, const std::u16string& container) {
  if (container.empty()) return;
  std::error_code ec;
  for (const auto& store : fs::directory_iterator(stores, ec)) {
    std::error_code ec2;
    for (const auto& de : fs::directory_iterator(store.path(), ec2)) {
      if (de.path().extension() != ".json" || de.path().filename().string().front() == '.') continue;
      auto rec = common::ReadFile(de.path(), 1 << 20);
      if (!rec) continue;
      auto parsed = PropsFromJson(*rec);
      if (parsed && parsed->first.key_prov && parsed->first.key_prov->container == container) return;
    }
  }
  // A container that is already gone is not worth a warning. Other failures are logged and not
  // passed on, because the change to the store has already been made.
  if (auto s = DeleteKeyContainer(Narrow(container)); !s && s.error().Code() != NTE_BAD_KEYSET)
    spdlog::warn("platform: remove unused key container: {}", s.error().Message());
}

// A system store: <root>/stores/<NAME>/ with <SHA1>.cer and <SHA1>.json per certificate.
class FolderBackend : public Backend {
 public:
  explicit FolderBackend(fs::path dir) : dir_(std::move(dir)) {}

  common::Result<std::vector<EntryPtr>> Load() override {
    auto lock = FileLock::Acquire(dir_ / ".lock", false);
    if (!lock) return std::unexpected(lock.error());
    return LoadLocked();
  }

  // Goes through four stages: read the current state, decide every entry, write, then clean up
  // keys after the lock is released. The exclusive lock covers reading to writing, so no other
  // writer can slip in between the decision and the files.
  common::Status Add(std::vector<Entry> entries, DWORD disposition, std::vector<EntryPtr>* stored) override {
    auto lock = FileLock::Acquire(dir_ / ".lock", true);
    if (!lock) return std::unexpected(lock.error());
    auto current = LoadLocked();
    if (!current) return std::unexpected(current.error());
    uint64_t next = 1;
    // New entries are numbered after the highest number in use, so they enumerate last. With
    // stored numbers 1, 2 and 5 the next one is 6; gaps left by deletions below that are not
    // refilled.
    for (const auto& e : *current) next = std::max(next, e->seq + 1);
    // Decide everything first so that a refused entry writes nothing.
    std::vector<Entry> kept;
    for (auto& e : entries) {
      const Entry* existing = nullptr;
      for (const auto& c : *current)
        if (c->sha1 == e.sha1) existing = c.get();
      // Entries decided earlier in this batch take precedence over the state on disk, so a
      // certificate that occurs twice in the batch is handled like two separate adds. The pointer
      // into kept is used before the push_back below, which may move the elements.
      for (const auto& k : kept)
        if (k.sha1 == e.sha1) existing = &k;
      auto d = Dispose(existing, std::move(e), disposition);
      if (!d) return std::unexpected(detail::WinError(d.error()));
      if (!existing) d->seq = next++;
      kept.push_back(std::move(*d));
    }
    // Key containers the replaced entries referred to and the new ones do not.
    std::vector<std::u16string> dropped;
    for (const auto& k : kept) {
      // Compares old and new key links for the same certificate. A container is listed when the
      // new record has no key link or names another container; DropKeyIfUnused then checks whether
      // something else still refers to it.
      for (const auto& c : *current) {
        if (c->sha1 != k.sha1 || !c->props.key_prov) continue;
        if (!k.props.key_prov || k.props.key_prov->container != c->props.key_prov->container)
          dropped.push_back(c->props.key_prov->container);
      }
    }
    std::vector<EntryPtr> out;
    for (auto& k : kept) {
      if (auto s = WriteEntry(k, true); !s) return s;
      out.push_back(std::make_shared<const Entry>(std::move(k)));
    }
    lock = std::unexpected(common::Error());  // release before looking at other stores
    for (const auto& c : dropped) DropKeyIfUnused(dir_.parent_path(), c);
    if (stored) *stored = std::move(out);
    return {};
  }

  // The inner block ends the lock before DropKeyIfUnused runs, as that function requires. Removal
  // succeeds when the files are already gone.
  common::Status Remove(const std::string& sha1) override {
    std::optional<std::u16string> container;
    {
      auto lock = FileLock::Acquire(dir_ / ".lock", true);
      if (!lock) return std::unexpected(lock.error());
      // The container name has to be read before the record is unlinked, since it is stored
      // nowhere else in the folder. Without a readable record the files are still removed and no
      // key is touched.
      if (auto rec = common::ReadFile(dir_ / (sha1 + ".json"), 1 << 20)) {
        auto parsed = PropsFromJson(*rec);
        if (parsed && parsed->first.key_prov) container = parsed->first.key_prov->container;
      }
      // The record goes first: a certificate file without a record is not part of the store.
      for (const char* ext : {".json", ".cer"}) {
        fs::path p = dir_ / (sha1 + ext);
        // ENOENT counts as done, so an earlier removal that stopped halfway can be repeated.
        if (::unlink(p.c_str()) != 0 && errno != ENOENT)
          return std::unexpected(common::SysError("remove " + p.string(), errno));
      }
    }
    if (container) DropKeyIfUnused(dir_.parent_path(), *container);
    return {};
  }

  // Rewrites the record and leaves the certificate file alone. The sequence number is read back
  // from the old record because a plain property set does not carry it; without this the
  // certificate would change its place in the enumeration.
  common::Status SetProps(const std::string& sha1, const Props& props) override {
    auto lock = FileLock::Acquire(dir_ / ".lock", true);
    if (!lock) return std::unexpected(lock.error());
    auto rec = common::ReadFile(dir_ / (sha1 + ".json"), 1 << 20);
    if (!rec) return {};  // gone meanwhile: nothing to update
    auto parsed = PropsFromJson(*rec);
    // A damaged record is replaced by a good one with number 0, which sorts before the numbered
    // entries.
    uint64_t seq = parsed ? parsed->second : 0;
    return common::WriteFileAtomic(dir_ / (sha1 + ".json"), PropsToJson(props, seq).dump(), 0600);
  }

 private:
  // Requires the folder lock, shared or exclusive, to be held by the caller. One bad certificate
  // does not make the store unreadable: incomplete, damaged or mismatched entries are skipped, and
  // just a folder that cannot be opened is an error.
  common::Result<std::vector<EntryPtr>> LoadLocked() {
    std::vector<EntryPtr> out;
    std::error_code ec;
    for (const auto& de : fs::directory_iterator(dir_, ec)) {
      const fs::path& p = de.path();
      if (p.extension() != ".json") continue;
      std::string sha1 = p.stem().string();
      // A SHA-1 in hex has 40 digits; JSON files with a name of another length are not records.
      if (sha1.size() != 40 || sha1.front() == '.') continue;
      // The limits are 1 MiB for a record and 16 MiB for a certificate.
      auto rec = common::ReadFile(p, 1 << 20);
      auto der = common::ReadFile(dir_ / (sha1 + ".cer"), 16 << 20);
      if (!rec || !der) continue;
      auto parsed = PropsFromJson(*rec);
      if (!parsed) {
        spdlog::warn("platform: store record {} is damaged; certificate skipped", p.string());
        continue;
      }
      Entry e;
      e.der = std::move(*der);
      // The hash is recomputed from the bytes and compared with the file name, so a certificate
      // file that was changed or swapped is not served under the old key. The comparison is exact,
      // which means that files must be named in upper-case hex.
      e.sha1 = detail::HexUpper(detail::Sha1(e.der));
      if (e.sha1 != sha1) {
        spdlog::warn("platform: store file {} does not match its name; skipped", p.string());
        continue;
      }
      e.props = std::move(parsed->first);
      e.seq = parsed->second;
      out.push_back(std::make_shared<const Entry>(std::move(e)));
    }
    if (ec) return common::Failf("read store {}: {}", dir_.string(), ec.message());
    // Directory order is unspecified, so the list is sorted by sequence number to give the order
    // of adding. Equal numbers fall back to the hash, which keeps the order the same from one load
    // to the next.
    std::sort(out.begin(), out.end(), [](const EntryPtr& a, const EntryPtr& b) {
      return a->seq != b->seq ? a->seq < b->seq : a->sha1 < b->sha1;
    });
    return out;
  }

  // The certificate goes first and the record last, because the record is what makes the entry
  // part of the store. If the second write fails for a new entry, the leftover .cer is ignored by
  // LoadLocked.
  common::Status WriteEntry(const Entry& e, bool with_cert) {
    if (with_cert) {
      if (auto s = common::WriteFileAtomic(dir_ / (e.sha1 + ".cer"), e.der, 0644); !s) return s;
    }
    return common::WriteFileAtomic(dir_ / (e.sha1 + ".json"), PropsToJson(e.props, e.seq).dump(), 0600);
  }

  fs::path dir_;
};

// ---------------------------------------------------------------------------------------------------------
// Handles

struct StoreImpl {
  std::shared_ptr<Backend> backend;
  bool readonly = false;
  std::atomic<int> handle_refs{1};
};

// The private object behind a PCCERT_CONTEXT. The pointers in pub, info and extensions lead into
// strings of the same object, so it must not be copied or moved and der and the backing strings
// must not change after construction. props is the part that changes later and needs props_mu.
struct CtxImpl {
  CERT_CONTEXT pub{};
  CERT_INFO info{};
  std::atomic<int> refs{1};
  // Null for a context created from bare bytes; property changes then stay in memory and deletion
  // has nothing to remove.
  std::shared_ptr<StoreImpl> store;
  // The list this context was found in and its position there. Passing the context back as prev
  // lets Walk go on from index + 1 in the same list, even if the store has changed since.
  std::shared_ptr<const std::vector<EntryPtr>> snap;
  size_t index = 0;
  std::string der;
  std::string sha1;
  std::mutex props_mu;
  // This context's own copy. Duplicates of the context share it, while other contexts for the same
  // certificate keep what they loaded.
  Props props;
  // Storage behind the CERT_INFO pointers.
  std::string serial_le, issuer, subject, sig_oid, key_oid, key_params, key_bits, sig_params;
  std::vector<std::string> ext_oids, ext_values;
  std::vector<CERT_EXTENSION> extensions;
};

// Tables of live handles. Looking pointers up here before using them lets the API refuse unknown
// or already released handles with an error instead of dereferencing them.
struct Handles {
  std::mutex mu;
  std::unordered_map<void*, std::shared_ptr<StoreImpl>> stores;
  std::unordered_map<const CERT_CONTEXT*, CtxImpl*> contexts;
};

Handles& H() {
  // Allocated once and never destroyed, so handles can still be looked up while other static
  // objects are being torn down at exit.
  static Handles* h = new Handles;
  return *h;
}

// Returns a shared reference, so the store stays usable for the caller even if another thread
// closes the handle meanwhile.
std::shared_ptr<StoreImpl> GetStore(HCERTSTORE s) {
  auto& h = H();
  std::lock_guard lock(h.mu);
  auto it = h.stores.find(s);
  return it == h.stores.end() ? nullptr : it->second;
}

// Returns a plain pointer after the lock is released and takes no reference. It stays valid as
// long as the caller holds a reference to the context.
CtxImpl* GetCtx(PCCERT_CONTEXT c) {
  if (!c) return nullptr;
  auto& h = H();
  std::lock_guard lock(h.mu);
  auto it = h.contexts.find(c);
  return it == h.contexts.end() ? nullptr : it->second;
}

// The object's address is the handle. The key is taken before s is moved into the table.
HCERTSTORE Register(std::shared_ptr<StoreImpl> s) {
  auto& h = H();
  std::lock_guard lock(h.mu);
  void* key = s.get();
  h.stores[key] = std::move(s);
  return key;
}

// FILETIME counts 100-nanosecond steps from 1601, so the Unix time is shifted by 11644473600
// seconds and multiplied by ten million. Unix time 0 becomes 116444736000000000, split into high
// 0x019DB1DE and low 0xD53E8000. A missing or unreadable time gives 0/0.
FILETIME ToFileTime(const ASN1_TIME* t) {
  FILETIME ft{0, 0};
  struct tm tm {};
  if (!t || ASN1_TIME_to_tm(t, &tm) != 1) return ft;
  int64_t secs = timegm(&tm);
  uint64_t v = static_cast<uint64_t>(secs + 11644473600LL) * 10000000ULL;
  ft.dwLowDateTime = static_cast<DWORD>(v & 0xFFFFFFFF);
  ft.dwHighDateTime = static_cast<DWORD>(v >> 32);
  return ft;
}

// With a null pointer as target OpenSSL allocates the output, which is why it is freed here after
// copying. A failed encoding gives an empty string.
std::string I2d(X509_NAME* n) {
  unsigned char* p = nullptr;
  int len = i2d_X509_NAME(n, &p);
  if (len <= 0) return {};
  std::string s(reinterpret_cast<char*>(p), static_cast<size_t>(len));
  OPENSSL_free(p);
  return s;
}

// The last argument asks for the dotted number even for known objects: the common name gives
// 2.5.4.3. OBJ_obj2txt returns the full length even when the buffer was too short, hence the cap
// at 127 characters.
std::string ObjText(const ASN1_OBJECT* o) {
  char buf[128];
  int n = OBJ_obj2txt(buf, sizeof buf, o, 1);
  return n > 0 ? std::string(buf, static_cast<size_t>(std::min<int>(n, sizeof buf - 1))) : std::string();
}

BYTE* Bytes(std::string& s) { return reinterpret_cast<BYTE*>(s.data()); }

// A new context (one reference) over an entry; null when the bytes are not a certificate.
CtxImpl* NewContext(const Entry& e, std::shared_ptr<StoreImpl> store, HCERTSTORE handle,
                    std::shared_ptr<const std::vector<EntryPtr>> snap, size_t index) {
  // The parsed X509 serves just to fill the context. Everything needed later is copied out, and x
  // is freed before the context is published.
  X509* x = detail::ParseX509(e.der);
  if (!x) return nullptr;
  auto* c = new CtxImpl;
  c->der = e.der;
  c->sha1 = e.sha1;
  c->props = e.props;
  c->store = std::move(store);
  c->snap = std::move(snap);
  c->index = index;

  // CryptoAPI keeps the two's-complement content bytes of the serial number, least significant first.
  {
    unsigned char* p = nullptr;
    int n = i2d_ASN1_INTEGER(X509_get0_serialNumber(x), &p);
    // Skips the DER header to reach the content bytes. The header is two bytes, plus the extra
    // length bytes if the length is in long form. A serial of 128 is encoded as 02 02 00 80; the
    // content 00 80 is kept with its sign byte and becomes 80 00 after the reversal below.
    if (n > 2) {
      size_t hdr = 2;
      if (p[1] & 0x80) hdr += p[1] & 0x7F;
      if (hdr < static_cast<size_t>(n)) c->serial_le.assign(reinterpret_cast<char*>(p) + hdr, static_cast<size_t>(n) - hdr);
    }
    OPENSSL_free(p);
  }
  std::reverse(c->serial_le.begin(), c->serial_le.end());
  c->issuer = I2d(X509_get_issuer_name(x));
  c->subject = I2d(X509_get_subject_name(x));
  const X509_ALGOR* sig_alg = nullptr;
  X509_get0_signature(nullptr, &sig_alg, x);
  const ASN1_OBJECT* sig_obj = nullptr;
  X509_ALGOR_get0(&sig_obj, nullptr, nullptr, sig_alg);
  c->sig_oid = ObjText(sig_obj);
  X509_PUBKEY* pk = X509_get_X509_PUBKEY(x);
  ASN1_OBJECT* key_obj = nullptr;
  const unsigned char* key_data = nullptr;
  int key_len = 0;
  X509_ALGOR* key_alg = nullptr;
  X509_PUBKEY_get0_param(&key_obj, &key_data, &key_len, &key_alg, pk);
  c->key_oid = ObjText(key_obj);
  c->key_bits.assign(reinterpret_cast<const char*>(key_data), static_cast<size_t>(std::max(key_len, 0)));
  // Key parameters are kept in DER form, with tag and length, for the two kinds handled here: an
  // object identifier, such as a named curve, and NULL.
  if (key_alg) {
    const void* pval = nullptr;
    int ptype = 0;
    X509_ALGOR_get0(nullptr, &ptype, &pval, key_alg);
    if (ptype == V_ASN1_OBJECT) {
      unsigned char* p = nullptr;
      int n = i2d_ASN1_OBJECT(static_cast<const ASN1_OBJECT*>(pval), &p);
      if (n > 0) c->key_params.assign(reinterpret_cast<char*>(p), static_cast<size_t>(n));
      OPENSSL_free(p);
    } else if (ptype == V_ASN1_NULL) {
      // The explicit length is needed because the second byte is zero and would otherwise end the
      // literal.
      c->key_params = std::string("\x05\x00", 2);
    }
  }

  CERT_INFO& i = c->info;
  // From here on info points into the strings filled above, so none of them may be reassigned
  // afterwards. X509_get_version is zero-based: a version 3 certificate gives 2.
  i.dwVersion = static_cast<DWORD>(X509_get_version(x));
  i.SerialNumber = {static_cast<DWORD>(c->serial_le.size()), Bytes(c->serial_le)};
  i.SignatureAlgorithm = {c->sig_oid.data(), {0, nullptr}};
  i.Issuer = {static_cast<DWORD>(c->issuer.size()), Bytes(c->issuer)};
  i.NotBefore = ToFileTime(X509_get0_notBefore(x));
  i.NotAfter = ToFileTime(X509_get0_notAfter(x));
  i.Subject = {static_cast<DWORD>(c->subject.size()), Bytes(c->subject)};
  i.SubjectPublicKeyInfo.Algorithm = {c->key_oid.data(),
                                      {static_cast<DWORD>(c->key_params.size()), Bytes(c->key_params)}};
  i.SubjectPublicKeyInfo.PublicKey = {static_cast<DWORD>(c->key_bits.size()), Bytes(c->key_bits), 0};
  const int n_ext = std::max(X509_get_ext_count(x), 0);
  // The reserve calls are required for correctness. The loop stores pointers to the strings in
  // ext_oids and ext_values, and a reallocation would move short strings, whose characters live
  // inside the string object, and leave those pointers dangling.
  c->ext_oids.reserve(static_cast<size_t>(n_ext));
  c->ext_values.reserve(static_cast<size_t>(n_ext));
  c->extensions.reserve(static_cast<size_t>(n_ext));
  for (int k = 0; k < n_ext; ++k) {
    X509_EXTENSION* ext = X509_get_ext(x, k);
    const ASN1_OCTET_STRING* value = X509_EXTENSION_get_data(ext);
    c->ext_oids.push_back(ObjText(X509_EXTENSION_get_object(ext)));
    c->ext_values.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                               static_cast<size_t>(ASN1_STRING_length(value)));
    c->extensions.push_back({c->ext_oids.back().data(), X509_EXTENSION_get_critical(ext) ? TRUE : FALSE,
                             {static_cast<DWORD>(c->ext_values.back().size()), Bytes(c->ext_values.back())}});
  }
  i.cExtension = static_cast<DWORD>(c->extensions.size());
  i.rgExtension = c->extensions.empty() ? nullptr : c->extensions.data();
  X509_free(x);

  c->pub.dwCertEncodingType = X509_ASN_ENCODING | PKCS_7_ASN_ENCODING;
  c->pub.pbCertEncoded = Bytes(c->der);
  c->pub.cbCertEncoded = static_cast<DWORD>(c->der.size());
  c->pub.pCertInfo = &c->info;
  c->pub.hCertStore = handle;
  // Publishing is the last step, so a lookup cannot find a half-filled context. The reference
  // count starts at 1 and belongs to the caller.
  auto& h = H();
  std::lock_guard lock(h.mu);
  h.contexts[&c->pub] = c;
  return c;
}

// fetch_sub returns the value before the decrement, so 1 means that this was the last reference.
// The table entry goes before the memory does; otherwise a new context at the same address could
// collide with the stale entry.
void Release(CtxImpl* c) {
  if (c->refs.fetch_sub(1) != 1) return;
  {
    auto& h = H();
    std::lock_guard lock(h.mu);
    h.contexts.erase(&c->pub);
  }
  delete c;
}


// ---------------------------------------------------------------------------------------------------------
// Names

std::string Utf8Of(const ASN1_STRING* s) { return common::ossl::Asn1ToUtf8(s); }

// The caller frees the result with X509_NAME_free; null means that the bytes do not start with a
// DER name.
X509_NAME* ParseName(const BYTE* p, DWORD n) {
  const unsigned char* q = p;
  return d2i_X509_NAME(nullptr, &q, static_cast<long>(n));
}

// Short attribute keys in the CryptoAPI style, which differ from OpenSSL's in places: state is S
// rather than ST, and e-mail is E. An attribute without a key appears by number, for example
// OID.2.5.4.5 style text.
std::string X500Key(const ASN1_OBJECT* o) {
  switch (OBJ_obj2nid(o)) {
    case NID_commonName: return "CN";
    case NID_localityName: return "L";
    case NID_organizationName: return "O";
    case NID_organizationalUnitName: return "OU";
    case NID_countryName: return "C";
    case NID_stateOrProvinceName: return "S";
    case NID_streetAddress: return "STREET";
    case NID_pkcs9_emailAddress: return "E";
    case NID_domainComponent: return "DC";
    case NID_givenName: return "G";
    case NID_initials: return "I";
    case NID_surname: return "SN";
    case NID_title: return "T";
    case NID_serialNumber: return "SERIALNUMBER";
    default: return "OID." + ObjText(o);
  }
}

// Values that are empty, begin or end with a space or contain a separator are put in quotes, and
// inner quotes are doubled. Smith, J becomes "Smith, J", and A "B" becomes "A ""B""".
std::string Quote(const std::string& v) {
  bool need = v.empty() || v.front() == ' ' || v.back() == ' ' ||
              v.find_first_of(",+=\"\n<>#;") != std::string::npos;
  if (!need) return v;
  std::string out = "\"";
  for (char ch : v) {
    if (ch == '"') out += "\"\"";
    else out.push_back(ch);
  }
  return out + "\"";
}

// Builds text from the parsed name in stored order. The low byte of str_type selects the format
// and the higher bits carry flags, of which the reverse flag is honoured. A format other than
// simple or OID is written with X.500 keys. The simple format has neither keys nor quotes.
std::string NameToString(X509_NAME* name, DWORD str_type) {
  bool reverse = str_type & CERT_NAME_STR_REVERSE_FLAG;
  DWORD type = str_type & 0xFF;
  int count = X509_NAME_entry_count(name);
  // Group the entries into RDNs.
  std::vector<std::vector<std::string>> rdns;
  int last_set = -1;
  for (int i = 0; i < count; ++i) {
    X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    std::string value = Utf8Of(X509_NAME_ENTRY_get_data(e));
    std::string item;
    const ASN1_OBJECT* o = X509_NAME_ENTRY_get_object(e);
    if (type == CERT_SIMPLE_NAME_STR) item = value;
    else if (type == CERT_OID_NAME_STR) item = ObjText(o) + "=" + Quote(value);
    else item = X500Key(o) + "=" + Quote(value);
    // X509_NAME_ENTRY_set numbers the RDN an entry belongs to. Entries with the same number form
    // one multi-valued RDN: sets 0, 1, 1 give "C=DE, O=X + OU=Y".
    int set = X509_NAME_ENTRY_set(e);
    if (set != last_set || rdns.empty()) rdns.emplace_back();
    rdns.back().push_back(item);
    last_set = set;
  }
  // Reverses the RDNs as units; the order of the parts inside a multi-valued RDN stays.
  if (reverse) std::reverse(rdns.begin(), rdns.end());
  std::string out;
  for (size_t i = 0; i < rdns.size(); ++i) {
    if (i) out += ", ";
    for (size_t k = 0; k < rdns[i].size(); ++k) {
      if (k) out += " + ";
      out += rdns[i][k];
    }
  }
  return out;
}

std::string NameString(const std::string& der, DWORD str_type) {
  X509_NAME* n = ParseName(reinterpret_cast<const BYTE*>(der.data()), static_cast<DWORD>(der.size()));
  if (!n) return {};
  std::string s = NameToString(n, str_type);
  X509_NAME_free(n);
  return s;
}

// Takes the first occurrence in stored order and ignores further ones; empty when the attribute is
// absent.
std::string Attr(X509_NAME* n, int nid) {
  int i = X509_NAME_get_index_by_NID(n, nid, -1);
  if (i < 0) return {};
  return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
}

std::string AttrByOid(X509_NAME* n, const char* oid) {
  // The flag 1 accepts dotted numbers alone, so a name such as "CN" gives an empty result.
  ASN1_OBJECT* o = OBJ_txt2obj(oid, 1);
  if (!o) return {};
  int i = X509_NAME_get_index_by_OBJ(n, o, -1);
  ASN1_OBJECT_free(o);
  if (i < 0) return {};
  return Utf8Of(X509_NAME_ENTRY_get_data(X509_NAME_get_entry(n, i)));
}

// Returns the first non-empty alternative name of the given type. The type must be one whose value
// is a plain string, like GEN_EMAIL and GEN_DNS, because the value is read through the ia5 member
// of the union.
std::string AltName(X509* x, bool issuer, int type) {
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(x, issuer ? NID_issuer_alt_name : NID_subject_alt_name, nullptr, nullptr));
  if (!names) return {};
  std::string out;
  for (int i = 0; i < sk_GENERAL_NAME_num(names) && out.empty(); ++i) {
    GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    if (g->type == type) out = Utf8Of(g->d.ia5);
  }
  GENERAL_NAMES_free(names);
  return out;
}

// Picks the first non-empty value in this order: common name, organisational unit, organisation,
// e-mail attribute, then an e-mail and last a DNS alternative name. It can still be empty.
std::string SimpleDisplay(X509* x, bool issuer) {
  X509_NAME* n = issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x);
  for (int nid : {NID_commonName, NID_organizationalUnitName, NID_organizationName, NID_pkcs9_emailAddress}) {
    std::string v = Attr(n, nid);
    if (!v.empty()) return v;
  }
  std::string v = AltName(x, issuer, GEN_EMAIL);
  if (v.empty()) v = AltName(x, issuer, GEN_DNS);
  return v;
}

// The shared output rule of the name functions: counts are in characters and include the
// terminator. Without a buffer the needed size is returned; a short buffer gets a truncated,
// terminated string. For "Test" the size query gives 5, and a buffer of 3 receives "Te" and
// returns 3. An empty name therefore returns 1, not 0.
DWORD CopyOut(const std::string& utf8, LPWSTR out, DWORD size) {
  std::u16string w = Wide(utf8);
  DWORD need = static_cast<DWORD>(w.size() + 1);
  if (!out || size == 0) return need;
  DWORD n = std::min<DWORD>(need - 1, size - 1);
  std::memcpy(out, w.data(), n * sizeof(char16_t));
  out[n] = 0;
  return n + 1;
}

std::string Lower(std::string_view s) { return common::AsciiLower(s); }

// ---------------------------------------------------------------------------------------------------------
// Find

bool Matches(const Entry& e, CtxImpl* probe, DWORD type, const void* para) {
  auto blob = static_cast<const CRYPT_DATA_BLOB*>(para);
  auto as_str = [](const CRYPT_DATA_BLOB* b) {
    return std::string(reinterpret_cast<const char*>(b->pbData), b->cbData);
  };
  switch (type) {
    case CERT_FIND_ANY:
      return true;
    case CERT_FIND_SHA1_HASH:
      return blob && detail::Sha1(e.der) == as_str(blob);
    case CERT_FIND_MD5_HASH:
      return blob && detail::Md5(e.der) == as_str(blob);
    case CERT_FIND_EXISTING: {
      // GetCtx takes the handle-table lock, so Matches must not be called with that lock held.
      auto* other = GetCtx(static_cast<PCCERT_CONTEXT>(para));
      return other && other->sha1 == e.sha1;
    }
    default:
      break;
  }
  if (!probe) return false;
  switch (type) {
    case CERT_FIND_SUBJECT_NAME:
      // Names are compared as DER bytes, so the same text in another string type does not match.
      // The string searches below are the tolerant form.
      return blob && probe->subject == as_str(blob);
    case CERT_FIND_ISSUER_NAME:
      return blob && probe->issuer == as_str(blob);
    case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W:
    case CERT_FIND_SUBJECT_STR_A:
    case CERT_FIND_ISSUER_STR_A: {
      if (!para) return false;
      std::string needle = (type == CERT_FIND_SUBJECT_STR_W || type == CERT_FIND_ISSUER_STR_W)
                               ? Narrow(static_cast<LPCWSTR>(para))
                               : std::string(static_cast<const char*>(para));
      bool subject = type == CERT_FIND_SUBJECT_STR_W || type == CERT_FIND_SUBJECT_STR_A;
      std::string hay = NameString(subject ? probe->subject : probe->issuer, CERT_SIMPLE_NAME_STR);
      // A case-insensitive substring search over the values of the name, without keys such as CN=.
      // An empty search string matches each certificate.
      return Lower(hay).find(Lower(needle)) != std::string::npos;
    }
    case CERT_FIND_PUBLIC_KEY: {
      auto* info = static_cast<const CERT_PUBLIC_KEY_INFO*>(para);
      if (!info || !info->Algorithm.pszObjId) return false;
      // Compares the algorithm and the key bits; the algorithm parameters are not looked at.
      return probe->key_oid == info->Algorithm.pszObjId &&
             probe->key_bits == std::string(reinterpret_cast<const char*>(info->PublicKey.pbData),
                                            info->PublicKey.cbData);
    }
    case CERT_FIND_SUBJECT_CERT: {
      auto* info = static_cast<const CERT_INFO*>(para);
      if (!info) return false;
      // Identifies a certificate by issuer and serial number, the pair that signed messages use to
      // name a signer's certificate. The serial comparison ignores redundant sign bytes.
      return CertCompareCertificateName(X509_ASN_ENCODING, &info->Issuer, &probe->info.Issuer) &&
             CertCompareIntegerBlob(&info->SerialNumber, &probe->info.SerialNumber);
    }
    default:
      return false;
  }
}

// Tells Walk whether it can test an entry before paying for a parsed context.
bool NeedsParse(DWORD type) {
  return type != CERT_FIND_ANY && type != CERT_FIND_SHA1_HASH && type != CERT_FIND_MD5_HASH &&
         type != CERT_FIND_EXISTING;
}

bool KnownFindType(DWORD type) {
  switch (type) {
    case CERT_FIND_ANY: case CERT_FIND_SHA1_HASH: case CERT_FIND_MD5_HASH: case CERT_FIND_EXISTING:
    case CERT_FIND_SUBJECT_NAME: case CERT_FIND_ISSUER_NAME: case CERT_FIND_SUBJECT_STR_W:
    case CERT_FIND_ISSUER_STR_W: case CERT_FIND_SUBJECT_STR_A: case CERT_FIND_ISSUER_STR_A:
    case CERT_FIND_PUBLIC_KEY: case CERT_FIND_SUBJECT_CERT:
      return true;
    default:
      return false;
  }
}

// Walks from after `prev` (its snapshot) or from a fresh snapshot; frees `prev`.
PCCERT_CONTEXT Walk(HCERTSTORE store, PCCERT_CONTEXT prev, DWORD type, const void* para) {
  auto s = GetStore(store);
  CtxImpl* p = prev ? GetCtx(prev) : nullptr;
  // A valid prev is released on this path as well: the caller gives it up with the call whatever
  // the outcome.
  if (!s || (prev && !p)) {
    if (p) Release(p);
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  std::shared_ptr<const std::vector<EntryPtr>> snap;
  size_t start = 0;
  // The snapshot applies just if prev came from this store. Continuing from index 2 starts at 3,
  // and deletions or additions made meanwhile do not shift the positions.
  if (p && p->snap && p->store == s) {
    snap = p->snap;
    start = p->index + 1;
  } else if (p) {
    // A context from elsewhere: continue after the same certificate in a fresh view.
    auto l = s->backend->Load();
    if (!l) {
      Release(p);
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    snap = std::make_shared<const std::vector<EntryPtr>>(std::move(*l));
    // Starting at the end means that if the certificate is no longer in this store, the walk
    // finishes instead of beginning again.
    start = snap->size();
    for (size_t i = 0; i < snap->size(); ++i)
      if ((*snap)[i]->sha1 == p->sha1) start = i + 1;
  } else {
    auto l = s->backend->Load();
    if (!l) {
      spdlog::warn("platform: {}", l.error().Message());
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    snap = std::make_shared<const std::vector<EntryPtr>>(std::move(*l));
  }
  // Released once its snapshot and position have been taken over; the local snap keeps the list
  // alive.
  if (p) Release(p);
  for (size_t i = start; i < snap->size(); ++i) {
    const Entry& e = *(*snap)[i];
    // Enumeration and hash searches test the raw entry first and build a context just for a hit.
    // Entries whose bytes do not parse are passed over in both branches.
    if (!NeedsParse(type)) {
      if (!Matches(e, nullptr, type, para)) continue;
      if (auto* c = NewContext(e, s, store, snap, i)) {
        SetLastError(ERROR_SUCCESS);
        return &c->pub;
      }
      continue;
    }
    CtxImpl* c = NewContext(e, s, store, snap, i);
    if (!c) continue;
    if (Matches(e, c, type, para)) {
      SetLastError(ERROR_SUCCESS);
      return &c->pub;
    }
    Release(c);
  }
  // Also marks the normal end of an enumeration, so callers tell the end from a failure by this
  // code.
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// Builds a signed-data structure without signers, used purely as a container for certificates.
// PKCS7_add_certificate takes its own reference, so x is freed in each round. An empty store still
// gives a valid bag; an empty string means that encoding failed.
std::string MakePkcs7(const std::vector<EntryPtr>& entries) {
  PKCS7* p7 = PKCS7_new();
  PKCS7_set_type(p7, NID_pkcs7_signed);
  PKCS7_content_new(p7, NID_pkcs7_data);
  for (const auto& e : entries) {
    X509* x = detail::ParseX509(e->der);
    if (!x) continue;
    PKCS7_add_certificate(p7, x);
    X509_free(x);
  }
  unsigned char* out = nullptr;
  int n = i2d_PKCS7(p7, &out);
  PKCS7_free(p7);
  if (n <= 0) return {};
  std::string s(reinterpret_cast<char*>(out), static_cast<size_t>(n));
  OPENSSL_free(out);
  return s;
}

// Certificates of a PKCS#7 bag; none when the bytes are not one.
std::optional<std::vector<Entry>> FromPkcs7(std::string_view data) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(data.data());
  PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(data.size()));
  if (!p7) return std::nullopt;
  std::vector<Entry> out;
  STACK_OF(X509)* certs = nullptr;
  // The stack belongs to p7, so the certificates are encoded and copied before p7 is freed. A
  // PKCS#7 structure of another type gives an empty list, not nullopt.
  if (PKCS7_type_is_signed(p7) && p7->d.sign) certs = p7->d.sign->cert;
  for (int i = 0; certs && i < sk_X509_num(certs); ++i) {
    unsigned char* der = nullptr;
    int n = i2d_X509(sk_X509_value(certs, i), &der);
    if (n > 0) out.push_back(detail::MakeEntry(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))));
    OPENSSL_free(der);
  }
  PKCS7_free(p7);
  return out;
}

// Tries the formats from strict to loose: a DER bag, a single DER certificate, then PEM text with
// any number of certificates. Nullopt means that none of them yielded something, except that a bag
// without certificates counts as a valid empty file.
std::optional<std::vector<Entry>> FromFile(std::string_view data) {
  if (auto v = FromPkcs7(data)) return v;
  if (X509* x = detail::ParseX509(data)) {
    X509_free(x);
    return std::vector<Entry>{detail::MakeEntry(std::string(data))};
  }
  BIO* bio = BIO_new_mem_buf(data.data(), static_cast<int>(data.size()));
  std::vector<Entry> out;
  // Ends at the first read that yields no certificate, which is normally the end of the text.
  // Those read before it are kept.
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    unsigned char* der = nullptr;
    int n = i2d_X509(x, &der);
    if (n > 0) out.push_back(detail::MakeEntry(std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n))));
    OPENSSL_free(der);
    X509_free(x);
  }
  BIO_free(bio);
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace

// -----------------------------------------------------------------------------------------------------------
// detail API used by the other parts of the layer

namespace detail {

// The caller owns the handle and closes it with CertCloseStore. With the replace disposition
// Dispose refuses nothing, so the result of Add can be ignored; of duplicates in the list the last
// one stays.
HCERTSTORE NewMemoryStore(std::vector<Entry> entries) {
  auto s = std::make_shared<StoreImpl>();
  auto b = std::make_shared<MemoryBackend>();
  if (!entries.empty()) (void)b->Add(std::move(entries), CERT_STORE_ADD_REPLACE_EXISTING, nullptr);
  s->backend = b;
  return Register(std::move(s));
}

// Returns a snapshot that later changes to the store do not affect. Nullopt covers both an unknown
// handle and a failed load.
std::optional<std::vector<EntryPtr>> StoreEntries(HCERTSTORE store) {
  auto s = GetStore(store);
  if (!s) return std::nullopt;
  auto l = s->backend->Load();
  if (!l) return std::nullopt;
  return std::move(*l);
}

common::Status AddEntries(HCERTSTORE store, std::vector<Entry> entries, DWORD disposition) {
  auto s = GetStore(store);
  if (!s) return std::unexpected(WinError(E_INVALIDARG, "bad store handle"));
  // The read-only flag belongs to the opened store, not to the backend, so it has to be checked
  // here.
  if (s->readonly) return std::unexpected(WinError(E_ACCESSDENIED, "store is read-only"));
  return s->backend->Add(std::move(entries), disposition, nullptr);
}

// Returns copies, so the view stays valid after the context is freed. The bytes and the hash are
// fixed after construction and need no lock; the properties do. The store handle in the view
// carries no reference of its own.
std::optional<ContextView> ViewOf(PCCERT_CONTEXT cert) {
  CtxImpl* c = GetCtx(cert);
  if (!c) return std::nullopt;
  ContextView v;
  v.der = c->der;
  v.sha1 = c->sha1;
  {
    std::lock_guard lock(c->props_mu);
    v.props = c->props;
  }
  v.store = c->pub.hCertStore;
  return v;
}

std::vector<std::string> SystemStoreNames(bool local_machine) {
  std::vector<std::string> out;
  std::error_code ec;
  // A missing folder sets ec and gives an empty list. The names are the directory names, in the
  // upper-case form that opening a store produces.
  for (const auto& de : fs::directory_iterator(Root() / (local_machine ? "machine-stores" : "stores"), ec))
    if (de.is_directory()) out.push_back(de.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace detail

// -----------------------------------------------------------------------------------------------------------
// Stores

HCERTSTORE CertOpenStore(LPCSTR provider, DWORD encoding, ULONG_PTR crypt_prov, DWORD flags, const void* para) {
  (void)encoding;
  (void)crypt_prov;
  auto s = std::make_shared<StoreImpl>();
  s->readonly = flags & CERT_STORE_READONLY_FLAG;
  if (provider == CERT_STORE_PROV_MEMORY) {
    s->backend = std::make_shared<MemoryBackend>();
  } else if (provider == CERT_STORE_PROV_PKCS7 || provider == CERT_STORE_PROV_FILENAME_W) {
    std::optional<std::vector<Entry>> entries;
    if (provider == CERT_STORE_PROV_PKCS7) {
      auto blob = static_cast<const CRYPT_DATA_BLOB*>(para);
      // A null data pointer is accepted when the length is 0; the empty input is then refused by
      // the parser with an encoding error.
      if (!blob || (!blob->pbData && blob->cbData)) {
        SetLastError(E_INVALIDARG);
        return nullptr;
      }
      entries = FromPkcs7(std::string_view(reinterpret_cast<const char*>(blob->pbData), blob->cbData));
    } else {
      std::string name = Narrow(static_cast<LPCWSTR>(para));
      auto data = common::ReadFile(name, 64 << 20);
      if (!data) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return nullptr;
      }
      entries = FromFile(*data);
    }
    if (!entries) {
      SetLastError(CRYPT_E_ASN1_BADTAG);
      return nullptr;
    }
    // With this disposition a certificate that occurs twice in the input is merged into one entry
    // instead of failing the open.
    auto b = std::make_shared<MemoryBackend>();
    (void)b->Add(std::move(*entries), CERT_STORE_ADD_USE_EXISTING, nullptr);
    s->backend = b;
  } else if (provider == CERT_STORE_PROV_SYSTEM_W) {
    std::string name = detail::NormaliseStoreName(Narrow(static_cast<LPCWSTR>(para)));
    if (name.empty()) {
      SetLastError(E_INVALIDARG);
      return nullptr;
    }
    // Other store locations are refused rather than mapped to one of the two supported ones.
    DWORD location = flags & CERT_SYSTEM_STORE_LOCATION_MASK;
    if (location != CERT_SYSTEM_STORE_CURRENT_USER && location != CERT_SYSTEM_STORE_LOCAL_MACHINE) {
      SetLastError(E_INVALIDARG);
      return nullptr;
    }
    fs::path rel = fs::path(location == CERT_SYSTEM_STORE_LOCAL_MACHINE ? "machine-stores" : "stores") / name;
    std::error_code ec;
    bool exists = fs::is_directory(Root() / rel, ec);
    // The existence flags are settled before the delete flag and before the directory is ensured,
    // so a refused open creates and deletes nothing.
    if ((flags & CERT_STORE_OPEN_EXISTING_FLAG) && !exists) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return nullptr;
    }
    if ((flags & CERT_STORE_CREATE_NEW_FLAG) && exists) {
      SetLastError(ERROR_FILE_EXISTS);
      return nullptr;
    }
    // Deleting yields no handle, so the result is null on success as well. The caller has to read
    // the last error: ERROR_SUCCESS means deleted.
    if (flags & CERT_STORE_DELETE_FLAG) {
      fs::remove_all(Root() / rel, ec);
      SetLastError(ec ? ERROR_ACCESS_DENIED : ERROR_SUCCESS);
      return nullptr;
    }
    auto dir = EnsureDir(rel);
    if (!dir) {
      spdlog::warn("platform: open store {}: {}", name, dir.error().Message());
      SetLastError(ERROR_ACCESS_DENIED);
      return nullptr;
    }
    s->backend = std::make_shared<FolderBackend>(*dir);
  } else {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return Register(std::move(s));
}

HCERTSTORE CertOpenSystemStoreW(ULONG_PTR crypt_prov, LPCWSTR subsystem) {
  return CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, crypt_prov, CERT_SYSTEM_STORE_CURRENT_USER, subsystem);
}

// Hands back the same handle value with a higher count, so each duplicate needs its own
// CertCloseStore.
HCERTSTORE CertDuplicateStore(HCERTSTORE store) {
  auto s = GetStore(store);
  if (!s) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  s->handle_refs.fetch_add(1);
  return store;
}

// Closing null succeeds. The last close just removes the handle from the table; the store object
// lives on while contexts refer to it, but its handle value no longer resolves.
BOOL CertCloseStore(HCERTSTORE store, DWORD flags) {
  (void)flags;
  if (!store) return TRUE;
  auto& h = H();
  std::lock_guard lock(h.mu);
  auto it = h.stores.find(store);
  if (it == h.stores.end()) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  // Contexts keep their store alive; the handle goes with its last close.
  if (it->second->handle_refs.fetch_sub(1) == 1) h.stores.erase(it);
  return TRUE;
}

// Writes all certificates as one PKCS#7 bag to memory or to a file. Properties, including key
// links, are not part of the bag.
BOOL CertSaveStore(HCERTSTORE store, DWORD encoding, DWORD save_as, DWORD save_to, void* save_to_para,
                   DWORD flags) {
  (void)encoding;
  (void)flags;
  auto entries = detail::StoreEntries(store);
  if (!entries) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  if (save_as != CERT_STORE_SAVE_AS_PKCS7) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return FALSE;
  }
  std::string bag = MakePkcs7(*entries);
  if (save_to == CERT_STORE_SAVE_TO_MEMORY) {
    auto* blob = static_cast<CRYPT_DATA_BLOB*>(save_to_para);
    if (!blob) {
      SetLastError(E_INVALIDARG);
      return FALSE;
    }
    DWORD need = static_cast<DWORD>(bag.size());
    // A null data pointer asks for the size. A buffer that is too small fails with
    // ERROR_MORE_DATA, and cbData then tells how much is needed.
    if (!blob->pbData) {
      blob->cbData = need;
      return TRUE;
    }
    if (blob->cbData < need) {
      blob->cbData = need;
      SetLastError(ERROR_MORE_DATA);
      return FALSE;
    }
    std::memcpy(blob->pbData, bag.data(), need);
    blob->cbData = need;
    return TRUE;
  }
  if (save_to == CERT_STORE_SAVE_TO_FILENAME_W) {
    std::string name = Narrow(static_cast<LPCWSTR>(save_to_para));
    if (name.empty()) {
      SetLastError(E_INVALIDARG);
      return FALSE;
    }
    if (auto s = common::WriteFileAtomic(name, bag, 0644); !s) {
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
    return TRUE;
  }
  SetLastError(ERROR_NOT_SUPPORTED);
  return FALSE;
}

// Call with null first and then with the previous result, which is freed by the call. Breaking off
// early leaves the current context for the caller to free.
PCCERT_CONTEXT CertEnumCertificatesInStore(HCERTSTORE store, PCCERT_CONTEXT prev) {
  return Walk(store, prev, CERT_FIND_ANY, nullptr);
}

PCCERT_CONTEXT CertFindCertificateInStore(HCERTSTORE store, DWORD encoding, DWORD find_flags, DWORD find_type,
                                          const void* find_para, PCCERT_CONTEXT prev) {
  (void)encoding;
  (void)find_flags;
  if (!KnownFindType(find_type)) {
    // Walk is not reached here, so prev is released at this point to keep the rule that a find
    // call uses it up. GetCtx returns null for a null prev.
    if (CtxImpl* p = GetCtx(prev)) Release(p);
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  return Walk(store, prev, find_type, find_para);
}

// Copies the certificate and its current properties into the store; the caller keeps its own
// context. The optional output is a new context bound to this store, and it must be freed
// separately.
BOOL CertAddCertificateContextToStore(HCERTSTORE store, PCCERT_CONTEXT cert, DWORD disposition,
                                      PCCERT_CONTEXT* store_context) {
  // Cleared before any check, so a failed call does not leave an old pointer in the caller's
  // variable.
  if (store_context) *store_context = nullptr;
  auto s = GetStore(store);
  CtxImpl* c = GetCtx(cert);
  if (!s || !c) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  if (s->readonly) {
    SetLastError(E_ACCESSDENIED);
    return FALSE;
  }
  Entry e;
  e.der = c->der;
  e.sha1 = c->sha1;
  {
    std::lock_guard lock(c->props_mu);
    e.props = c->props;
  }
  std::vector<EntryPtr> stored;
  std::vector<Entry> one;
  one.push_back(std::move(e));
  if (auto st = s->backend->Add(std::move(one), disposition, &stored); !st) {
    // A refusal such as CRYPT_E_EXISTS carries its own code. An error without a code is logged,
    // since ERROR_ACCESS_DENIED alone would hide the cause.
    DWORD code = st.error().Code() ? static_cast<DWORD>(st.error().Code()) : ERROR_ACCESS_DENIED;
    if (!st.error().Code()) spdlog::warn("platform: add certificate: {}", st.error().Message());
    SetLastError(code);
    return FALSE;
  }
  if (store_context && !stored.empty()) {
    auto snap = std::make_shared<const std::vector<EntryPtr>>(stored);
    // Built from what the store holds after the add, which can differ from the input: with
    // use-existing it shows the merged properties.
    if (auto* n = NewContext(*stored[0], s, store, snap, 0)) *store_context = &n->pub;
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

BOOL CertAddEncodedCertificateToStore(HCERTSTORE store, DWORD encoding, const BYTE* encoded, DWORD size,
                                      DWORD disposition, PCCERT_CONTEXT* store_context) {
  PCCERT_CONTEXT c = CertCreateCertificateContext(encoding, encoded, size);
  if (!c) return FALSE;
  BOOL ok = CertAddCertificateContextToStore(store, c, disposition, store_context);
  // The result code is saved and set again so that freeing the temporary context cannot disturb
  // what the caller reads.
  DWORD err = GetLastError();
  CertFreeCertificateContext(c);
  SetLastError(err);
  return ok;
}

// Uses up the caller's reference even when the deletion fails, so the context must not be freed
// again afterwards. To go on enumerating from it, duplicate it first. A context without a store
// succeeds without removing anything.
BOOL CertDeleteCertificateFromStore(PCCERT_CONTEXT cert) {
  CtxImpl* c = GetCtx(cert);
  if (!c) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  BOOL ok = TRUE;
  DWORD err = ERROR_SUCCESS;
  if (c->store) {
    if (c->store->readonly) {
      ok = FALSE;
      err = E_ACCESSDENIED;
    } else if (auto s = c->store->backend->Remove(c->sha1); !s) {
      spdlog::warn("platform: delete certificate: {}", s.error().Message());
      ok = FALSE;
      err = ERROR_ACCESS_DENIED;
    }
  }
  Release(c);
  SetLastError(err);
  return ok;
}

// Creates a context that belongs to no store, with its own copy of the bytes, so the caller's
// buffer may be reused at once. Input that is not exactly one certificate fails with
// CRYPT_E_ASN1_BADTAG.
PCCERT_CONTEXT CertCreateCertificateContext(DWORD encoding, const BYTE* encoded, DWORD size) {
  (void)encoding;
  if (!encoded || size == 0) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  Entry e = detail::MakeEntry(std::string(reinterpret_cast<const char*>(encoded), size));
  CtxImpl* c = NewContext(e, nullptr, nullptr, nullptr, 0);
  if (!c) {
    SetLastError(CRYPT_E_ASN1_BADTAG);
    return nullptr;
  }
  SetLastError(ERROR_SUCCESS);
  return &c->pub;
}

// Returns the same pointer with one more reference, so property changes made through either are
// seen by both. Each duplicate needs its own free.
PCCERT_CONTEXT CertDuplicateCertificateContext(PCCERT_CONTEXT cert) {
  CtxImpl* c = GetCtx(cert);
  if (!c) return nullptr;
  c->refs.fetch_add(1);
  return cert;
}

// Freeing null succeeds. A pointer that is not in the table is refused without being touched.
BOOL CertFreeCertificateContext(PCCERT_CONTEXT cert) {
  if (!cert) return TRUE;
  CtxImpl* c = GetCtx(cert);
  if (!c) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  Release(c);
  return TRUE;
}

// -----------------------------------------------------------------------------------------------------------
// Properties

namespace {

// Lays the record out as one block: the structure, the container name, then the provider name,
// each name with a terminator. The zero-filled buffer supplies the terminators and leaves the
// structure blank for the caller to fill. With container "AB" and provider "P" the names take 6
// and 4 bytes after the structure.
std::string SerializeKeyProv(const KeyProv& k) {
  size_t head = sizeof(CRYPT_KEY_PROV_INFO);
  size_t c_off = head;
  size_t p_off = c_off + (k.container.size() + 1) * 2;
  size_t total = p_off + (k.provider.size() + 1) * 2;
  std::string buf(total, '\0');
  std::memcpy(buf.data() + c_off, k.container.data(), k.container.size() * 2);
  std::memcpy(buf.data() + p_off, k.provider.data(), k.provider.size() * 2);
  return buf;
}

// The two-call pattern: without a buffer it reports the size; with a short buffer it reports the
// size and fails with ERROR_MORE_DATA. In both cases the data is left alone.
BOOL CopyProp(const std::string& value, void* data, DWORD* size) {
  DWORD need = static_cast<DWORD>(value.size());
  if (!data) {
    *size = need;
    return TRUE;
  }
  if (*size < need) {
    *size = need;
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(data, value.data(), need);
  *size = need;
  return TRUE;
}

// Prefers the identifier stored in the certificate and otherwise takes the SHA-1 of the public key
// bits, without their DER header. An unreadable certificate gives an empty string.
std::string KeyIdentifier(const std::string& der) {
  X509* x = detail::ParseX509(der);
  if (!x) return {};
  std::string out;
  if (const ASN1_OCTET_STRING* ski = X509_get0_subject_key_id(x)) {
    out.assign(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ski)),
               static_cast<size_t>(ASN1_STRING_length(ski)));
  } else {
    const ASN1_BIT_STRING* key = X509_get0_pubkey_bitstr(x);
    if (key)
      out = detail::Sha1(std::string_view(reinterpret_cast<const char*>(ASN1_STRING_get0_data(key)),
                                          static_cast<size_t>(ASN1_STRING_length(key))));
  }
  X509_free(x);
  return out;
}

}  // namespace

// Hashes and the key identifier are computed from the bytes at each call; the rest comes from the
// context's property copy. A property that is not set fails with CRYPT_E_NOT_FOUND, which is
// different from one that is set but empty.
BOOL CertGetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD prop_id, void* data, DWORD* size) {
  CtxImpl* c = GetCtx(cert);
  if (!c || !size) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  std::string value;
  switch (prop_id) {
    case CERT_SHA1_HASH_PROP_ID:
      value = detail::Sha1(c->der);
      break;
    case CERT_MD5_HASH_PROP_ID:
      value = detail::Md5(c->der);
      break;
    case CERT_KEY_IDENTIFIER_PROP_ID:
      value = KeyIdentifier(c->der);
      break;
    case CERT_KEY_PROV_INFO_PROP_ID: {
      std::optional<KeyProv> k;
      {
        std::lock_guard lock(c->props_mu);
        // Copied under the lock, so the size and the content used below belong together even if
        // another thread changes the property.
        k = c->props.key_prov;
      }
      if (!k) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
      }
      value = SerializeKeyProv(*k);
      // Just this case needs pointers; size queries and short buffers fall through to CopyProp.
      if (data && *size >= value.size()) {
        // Fix up the pointers to point into the caller's buffer.
        auto* base = static_cast<BYTE*>(data);
        std::memcpy(base, value.data(), value.size());
        CRYPT_KEY_PROV_INFO info{};
        info.pwszContainerName = reinterpret_cast<LPWSTR>(base + sizeof(CRYPT_KEY_PROV_INFO));
        // This offset has to agree with the layout in SerializeKeyProv: structure, container name
        // and its terminator, two bytes per character.
        info.pwszProvName = reinterpret_cast<LPWSTR>(base + sizeof(CRYPT_KEY_PROV_INFO) + (k->container.size() + 1) * 2);
        info.dwProvType = k->prov_type;
        info.dwFlags = k->flags;
        info.cProvParam = 0;
        info.rgProvParam = nullptr;
        info.dwKeySpec = k->key_spec;
        // Written with memcpy, so the caller's buffer needs no particular alignment for this step.
        // The pointers in it hold just for this buffer; copying the block elsewhere would leave
        // them pointing here.
        std::memcpy(base, &info, sizeof info);
        *size = static_cast<DWORD>(value.size());
        return TRUE;
      }
      return CopyProp(value, data, size);
    }
    case CERT_FRIENDLY_NAME_PROP_ID: {
      std::optional<std::u16string> n;
      {
        std::lock_guard lock(c->props_mu);
        n = c->props.friendly_name;
      }
      if (!n) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
      }
      // The size includes the terminator: "AB" is returned as 6 bytes.
      value.assign(reinterpret_cast<const char*>(n->c_str()), (n->size() + 1) * 2);
      break;
    }
    default: {
      std::lock_guard lock(c->props_mu);
      auto it = c->props.other.find(prop_id);
      if (it == c->props.other.end()) {
        SetLastError(CRYPT_E_NOT_FOUND);
        return FALSE;
      }
      value = it->second;
    }
  }
  return CopyProp(value, data, size);
}

// Changes the context's copy first and then saves the complete property set to its store. Null
// data removes the property. A context without a store, or the inhibit-persist flag, limits the
// change to memory.
BOOL CertSetCertificateContextProperty(PCCERT_CONTEXT cert, DWORD prop_id, DWORD flags, const void* data) {
  CtxImpl* c = GetCtx(cert);
  if (!c) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  // Hashes and the key identifier are derived from the certificate, so they cannot be set. Ids
  // must lie in the range 1 to 0xFFFF.
  if (prop_id == 0 || prop_id > 0xFFFF || prop_id == CERT_SHA1_HASH_PROP_ID || prop_id == CERT_MD5_HASH_PROP_ID ||
      prop_id == CERT_KEY_IDENTIFIER_PROP_ID) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  Props props;
  {
    std::lock_guard lock(c->props_mu);
    if (prop_id == CERT_KEY_PROV_INFO_PROP_ID) {
      if (!data) {
        c->props.key_prov.reset();
      } else {
        auto* k = static_cast<const CRYPT_KEY_PROV_INFO*>(data);
        KeyProv kp;
        // The strings are copied, so the caller's structure need not outlive the call; a null name
        // is stored as an empty one.
        kp.container = k->pwszContainerName ? std::u16string(k->pwszContainerName) : std::u16string();
        kp.provider = k->pwszProvName ? std::u16string(k->pwszProvName) : std::u16string();
        kp.prov_type = k->dwProvType;
        kp.flags = k->dwFlags;
        kp.key_spec = k->dwKeySpec;
        c->props.key_prov = kp;
      }
    } else {
      auto* blob = static_cast<const CRYPT_DATA_BLOB*>(data);
      // A blob without data sets an empty value; removing needs a null blob pointer.
      std::string bytes = blob && blob->pbData ? std::string(reinterpret_cast<const char*>(blob->pbData), blob->cbData)
                                               : std::string();
      if (prop_id == CERT_FRIENDLY_NAME_PROP_ID) {
        if (!blob) c->props.friendly_name.reset();
        else c->props.friendly_name = detail::WideFromBytes(bytes);
      } else if (!blob) {
        c->props.other.erase(prop_id);
      } else {
        c->props.other[prop_id] = bytes;
      }
    }
    // The copy lets the store be written without holding props_mu during file access.
    props = c->props;
  }
  if (c->store && !(flags & CERT_SET_PROPERTY_INHIBIT_PERSIST_FLAG)) {
    if (c->store->readonly) {
      SetLastError(E_ACCESSDENIED);
      return FALSE;
    }
    if (auto s = c->store->backend->SetProps(c->sha1, props); !s) {
      spdlog::warn("platform: set certificate property: {}", s.error().Message());
      SetLastError(ERROR_ACCESS_DENIED);
      return FALSE;
    }
  }
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

// -----------------------------------------------------------------------------------------------------------
// Names and comparisons

DWORD CertGetNameStringW(PCCERT_CONTEXT cert, DWORD type, DWORD flags, const void* type_para, LPWSTR name,
                         DWORD size) {
  CtxImpl* c = GetCtx(cert);
  if (!c) {
    SetLastError(E_INVALIDARG);
    return CopyOut("", name, size);
  }
  bool issuer = flags & CERT_NAME_ISSUER_FLAG;
  X509* x = detail::ParseX509(c->der);
  if (!x) return CopyOut("", name, size);
  X509_NAME* n = issuer ? X509_get_issuer_name(x) : X509_get_subject_name(x);
  std::string out;
  switch (type) {
    case CERT_NAME_EMAIL_TYPE:
      out = Attr(n, NID_pkcs9_emailAddress);
      if (out.empty()) out = AltName(x, issuer, GEN_EMAIL);
      break;
    case CERT_NAME_RDN_TYPE:
      // For this type the parameter points to a DWORD with the string format; without it X.500
      // keys are used.
      out = NameToString(n, type_para ? *static_cast<const DWORD*>(type_para) : CERT_X500_NAME_STR);
      break;
    case CERT_NAME_ATTR_TYPE:
      if (type_para) out = AttrByOid(n, static_cast<const char*>(type_para));
      break;
    case CERT_NAME_FRIENDLY_DISPLAY_TYPE:
      // The friendly name describes the certificate itself, so it is not used when the issuer's
      // name is asked for. An empty one counts as unset.
      if (!issuer) {
        std::lock_guard lock(c->props_mu);
        if (c->props.friendly_name && !c->props.friendly_name->empty()) out = Narrow(*c->props.friendly_name);
      }
      if (out.empty()) out = SimpleDisplay(x, issuer);
      break;
    case CERT_NAME_SIMPLE_DISPLAY_TYPE:
      out = SimpleDisplay(x, issuer);
      break;
    default:
      break;
  }
  X509_free(x);
  SetLastError(ERROR_SUCCESS);
  return CopyOut(out, name, size);
}

// A null blob or bytes that are not a name give an empty string with the count 1, not an error.
DWORD CertNameToStrW(DWORD encoding, const CERT_NAME_BLOB* blob, DWORD str_type, LPWSTR out, DWORD size) {
  (void)encoding;
  if (!blob) return CopyOut("", out, size);
  X509_NAME* n = ParseName(blob->pbData, blob->cbData);
  if (!n) return CopyOut("", out, size);
  std::string s = NameToString(n, str_type);
  X509_NAME_free(n);
  return CopyOut(s, out, size);
}

// Compares values rather than encodings, by cutting padding that does not change the number. 05 00
// equals 05, and FF FF equals FF. 80 00 keeps its zero, because without it the value would turn
// negative. A null blob equals an empty one but not a zero byte.
BOOL CertCompareIntegerBlob(const CRYPT_INTEGER_BLOB* a, const CRYPT_INTEGER_BLOB* b) {
  auto norm = [](const CRYPT_INTEGER_BLOB* x) {
    std::string s = x && x->pbData ? std::string(reinterpret_cast<const char*>(x->pbData), x->cbData) : std::string();
    // Little-endian: the most significant byte is last. Drop sign-extension bytes.
    while (s.size() > 1) {
      auto last = static_cast<unsigned char>(s.back());
      auto next = static_cast<unsigned char>(s[s.size() - 2]);
      if ((last == 0x00 && !(next & 0x80)) || (last == 0xFF && (next & 0x80))) s.pop_back();
      else break;
    }
    return s;
  };
  return norm(a) == norm(b) ? TRUE : FALSE;
}

// An exact comparison of the encoded bytes, without case folding or conversion of string types.
// Two empty names are equal; a null argument never matches.
BOOL CertCompareCertificateName(DWORD encoding, const CERT_NAME_BLOB* a, const CERT_NAME_BLOB* b) {
  (void)encoding;
  if (!a || !b) return FALSE;
  return a->cbData == b->cbData && (a->cbData == 0 || std::memcmp(a->pbData, b->pbData, a->cbData) == 0);
}

// -----------------------------------------------------------------------------------------------------------
// Checks

BOOL CertVerifySubjectCertificateContext(PCCERT_CONTEXT subject, PCCERT_CONTEXT issuer, DWORD* flags) {
  CtxImpl* s = GetCtx(subject);
  if (!s || !flags) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  DWORD known = CERT_STORE_SIGNATURE_FLAG | CERT_STORE_TIME_VALIDITY_FLAG | CERT_STORE_REVOCATION_FLAG;
  // An unknown bit is refused, since leaving it set would look like a failed check.
  if (*flags & ~known) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  if (*flags & CERT_STORE_SIGNATURE_FLAG) {
    CtxImpl* i = GetCtx(issuer);
    if (!i) {
      SetLastError(E_INVALIDARG);
      return FALSE;
    }
    X509* x = detail::ParseX509(s->der);
    // Just the signature is verified against the issuer's key; names, validity of the issuer and
    // its right to sign are not looked at here. If either certificate cannot be read, the bit
    // stays set.
    EVP_PKEY* key = detail::PublicKeyOf(i->der);
    if (x && key && X509_verify(x, key) == 1) *flags &= ~CERT_STORE_SIGNATURE_FLAG;
    EVP_PKEY_free(key);
    X509_free(x);
    // A failed verification leaves entries in OpenSSL's error queue for this thread, which a later
    // caller could take for its own.
    ERR_clear_error();
  }
  if (*flags & CERT_STORE_TIME_VALIDITY_FLAG) {
    X509* x = detail::ParseX509(s->der);
    // X509_cmp_current_time returns 0 for a time it cannot read. That satisfies neither
    // comparison, so such a certificate counts as not valid in time.
    if (x && X509_cmp_current_time(X509_get0_notBefore(x)) < 0 && X509_cmp_current_time(X509_get0_notAfter(x)) > 0)
      *flags &= ~CERT_STORE_TIME_VALIDITY_FLAG;
    X509_free(x);
  }
  // No revocation check takes place: the request bit stays set, and the extra flag tells the
  // caller that no list was available.
  if (*flags & CERT_STORE_REVOCATION_FLAG) *flags |= CERT_STORE_NO_CRL_FLAG;
  SetLastError(ERROR_SUCCESS);
  return TRUE;
}

namespace {
// Expects the DER of the usage list itself, the form shared by the extension's value and the
// stored property. Malformed input gives an empty list.
std::vector<std::string> UsageOids(const std::string& ext_value_der) {
  std::vector<std::string> out;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(ext_value_der.data());
  auto* eku = d2i_EXTENDED_KEY_USAGE(nullptr, &p, static_cast<long>(ext_value_der.size()));
  if (!eku) return out;
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) out.push_back(ObjText(sk_ASN1_OBJECT_value(eku, i)));
  sk_ASN1_OBJECT_pop_free(eku, ASN1_OBJECT_free);
  return out;
}
}  // namespace

// Merges usages from the certificate's extension and from the stored property; the flags can limit
// it to either. The result is one block in the caller's buffer that holds the structure, the
// pointer array and then the texts.
BOOL CertGetEnhancedKeyUsage(PCCERT_CONTEXT cert, DWORD flags, CERT_ENHKEY_USAGE* usage, DWORD* size) {
  CtxImpl* c = GetCtx(cert);
  if (!c || !size) {
    SetLastError(E_INVALIDARG);
    return FALSE;
  }
  std::vector<std::string> oids;
  // Records whether a source exists, even if its list is empty. It is reported through the last
  // error, because "no usage information" and "an empty list of usages" both have a count of 0.
  bool found = false;
  if (!(flags & CERT_FIND_PROP_ONLY_ENHKEY_USAGE_FLAG)) {
    X509* x = detail::ParseX509(c->der);
    int idx = x ? X509_get_ext_by_NID(x, NID_ext_key_usage, -1) : -1;
    if (idx >= 0) {
      ASN1_OCTET_STRING* v = X509_EXTENSION_get_data(X509_get_ext(x, idx));
      auto got = UsageOids(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(v)),
                                       static_cast<size_t>(ASN1_STRING_length(v))));
      oids.insert(oids.end(), got.begin(), got.end());
      found = true;
    }
    X509_free(x);
  }
  if (!(flags & CERT_FIND_EXT_ONLY_ENHKEY_USAGE_FLAG)) {
    std::lock_guard lock(c->props_mu);
    auto it = c->props.other.find(CERT_ENHKEY_USAGE_PROP_ID);
    if (it != c->props.other.end()) {
      for (auto& o : UsageOids(it->second))
        if (std::find(oids.begin(), oids.end(), o) == oids.end()) oids.push_back(o);
      found = true;
    }
  }
  // Two identifiers of 17 characters need the structure, two pointers and 2 × 18 bytes of text.
  size_t need = sizeof(CERT_ENHKEY_USAGE) + oids.size() * sizeof(LPSTR);
  for (const auto& o : oids) need += o.size() + 1;
  if (!usage) {
    *size = static_cast<DWORD>(need);
    SetLastError(found ? ERROR_SUCCESS : CRYPT_E_NOT_FOUND);
    return TRUE;
  }
  if (*size < need) {
    *size = static_cast<DWORD>(need);
    SetLastError(ERROR_MORE_DATA);
    return FALSE;
  }
  auto* base = reinterpret_cast<BYTE*>(usage);
  // The pointers refer into the same buffer, so the caller frees just the one block and must not
  // move it. The array comes before the texts, which keeps it aligned right after the structure.
  auto* ptrs = reinterpret_cast<LPSTR*>(base + sizeof(CERT_ENHKEY_USAGE));
  char* text = reinterpret_cast<char*>(base + sizeof(CERT_ENHKEY_USAGE) + oids.size() * sizeof(LPSTR));
  for (size_t i = 0; i < oids.size(); ++i) {
    std::memcpy(text, oids[i].c_str(), oids[i].size() + 1);
    ptrs[i] = text;
    text += oids[i].size() + 1;
  }
  usage->cUsageIdentifier = static_cast<DWORD>(oids.size());
  usage->rgpszUsageIdentifier = oids.empty() ? nullptr : ptrs;
  *size = static_cast<DWORD>(need);
  SetLastError(found ? ERROR_SUCCESS : CRYPT_E_NOT_FOUND);
  return TRUE;
}

// Returns a pointer into the caller's array, not a copy. For the array of a certificate context it
// is valid as long as that context. A null array is accepted when the count is 0.
CERT_EXTENSION* CertFindExtension(LPCSTR oid, DWORD count, CERT_EXTENSION* extensions) {
  if (!oid || (count && !extensions)) {
    SetLastError(E_INVALIDARG);
    return nullptr;
  }
  for (DWORD i = 0; i < count; ++i)
    if (extensions[i].pszObjId && std::strcmp(extensions[i].pszObjId, oid) == 0) return &extensions[i];
  SetLastError(CRYPT_E_NOT_FOUND);
  return nullptr;
}

// Decodes basic constraints and no other structure. The input is checked in full before the size
// query is answered, so a malformed value already fails on the first call.
BOOL CryptDecodeObject(DWORD encoding, LPCSTR struct_type, const BYTE* encoded, DWORD size, DWORD, void* info,
                       DWORD* info_size) {
  if (!info_size || (size && !encoded) || !(encoding & X509_ASN_ENCODING)) return Refuse(E_INVALIDARG);
  // struct_type is either a small number cast to a pointer or the address of an OID text. The test
  // keeps strcmp away from the numeric form; a null type counts as a number and is refused.
  const bool small = reinterpret_cast<uintptr_t>(struct_type) <= 0xFFFF;
  const bool basic = small ? struct_type == X509_BASIC_CONSTRAINTS2
                           : struct_type && std::strcmp(struct_type, szOID_BASIC_CONSTRAINTS2) == 0;
  if (!basic) return Refuse(ERROR_FILE_NOT_FOUND);
  // BasicConstraints ::= SEQUENCE { cA BOOLEAN DEFAULT FALSE, pathLenConstraint INTEGER (0..MAX) OPTIONAL }
  CERT_BASIC_CONSTRAINTS2_INFO out{FALSE, FALSE, 0};
  auto seq = common::asn1::ParseOne(std::span<const uint8_t>(encoded, size));
  if (!seq) return Refuse(CRYPT_E_BAD_ENCODE);
  if (!seq->IsUniversal(common::asn1::tag::kSequence) || !seq->constructed) return Refuse(CRYPT_E_ASN1_BADTAG);
  common::asn1::Reader r(seq->content);
  // cA may be left out when it is FALSE, so its presence is tested first. 30 00 decodes to no CA
  // and no limit, while 30 06 01 01 FF 02 01 00 gives a CA with path length 0.
  if (r.PeekIs(common::asn1::Class::kUniversal, common::asn1::tag::kBoolean)) {
    auto ca = r.ReadBoolean();
    if (!ca) return Refuse(CRYPT_E_BAD_ENCODE);
    out.fCA = *ca ? TRUE : FALSE;
  }
  // What is left must be the path length. The separate flag is needed because 0 is a meaningful
  // limit and differs from having none. Values that do not fit a DWORD are refused.
  if (!r.Empty()) {
    auto len = r.ReadSmallInt();
    if (!len || *len < 0 || *len > 0xFFFFFFFFLL) return Refuse(CRYPT_E_BAD_ENCODE);
    out.fPathLenConstraint = TRUE;
    out.dwPathLenConstraint = static_cast<DWORD>(*len);
  }
  // Content after the two known fields makes the encoding invalid.
  if (!r.Empty()) return Refuse(CRYPT_E_BAD_ENCODE);
  if (!info) {
    *info_size = sizeof out;
    SetLastError(0);
    return TRUE;
  }
  if (*info_size < sizeof out) {
    *info_size = sizeof out;
    return Refuse(ERROR_MORE_DATA);
  }
  std::memcpy(info, &out, sizeof out);
  *info_size = sizeof out;
  SetLastError(0);
  return TRUE;
}

}  // namespace winplat

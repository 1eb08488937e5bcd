#pragma once
// The in-memory cross-reference table of one document: entries by object number, the trailer's values,
// versions, the encryption state, numbering of new objects, the free list and reference resolution.
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "talvex/pdf/object.h"

namespace marlune {

using IntSet = std::set<int64_t>;

struct XRefTableEntry {
  bool Free = false;
  std::optional<int64_t> Offset;
  std::optional<int64_t> Generation;
  Object Obj;
  bool Compressed = false;
  std::optional<int64_t> ObjectStream;
  std::optional<int64_t> ObjectStreamInd;
};

XRefTableEntry NewFreeHeadXRefTableEntry();
XRefTableEntry NewXRefTableEntryGen0(Object obj);

// The entries of one table by object number, ascending. A document may have millions of objects, so an entry
// without an object is held in 16 bytes (position, generation or object stream and index, kind) in an array
// indexed by object number; an entry becomes a full XRefTableEntry, with its object, when a caller asks for
// it (operator[], Get). A read document installs a loader that parses the object at that moment; entries
// of tables made in memory are full entries from the start.
// An object the loader cannot read leaves its entry without an object and is recorded: callers that
// answer with a Result report it (FindObject, DereferenceArray, Catalog), and LoadError() tells whoever
// used the lookups that answer with a plain object that one of them read nothing.
class XRefEntries {
 public:
  // The object of an entry that has none yet (null when it cannot have one), or why it cannot be read.
  using Loader = std::function<Result<Object>(int64_t nr)>;

  // The full entry, made (and its object loaded) when needed; a missing entry is created empty.
  XRefTableEntry& operator[](int64_t nr);
  // The same for an existing entry, else null.
  XRefTableEntry* Get(int64_t nr);
  // A copy of the entry as it stands, without loading its object.
  std::optional<XRefTableEntry> Peek(int64_t nr) const;
  // Stores an entry: in the compact array where it fits and has no object, else as a full entry. An entry
  // that is already full stays full (pointers to it stay valid).
  void Put(int64_t nr, XRefTableEntry e);
  // Moves full entries without an object back into the compact array. Pointers to them become invalid.
  void Compact();

  bool contains(int64_t nr) const;
  size_t size() const { return present_ + full_.size(); }
  bool empty() const { return size() == 0; }
  std::optional<int64_t> First() const;
  std::optional<int64_t> Last() const;
  std::optional<int64_t> NextAfter(int64_t nr) const;

  void SetLoader(Loader l) { loader_ = std::move(l); }
  // Why the object of `nr` could not be read, if it could not.
  const Error* LoadErrorOf(int64_t nr) const {
    auto it = load_errors_.find(nr);
    return it == load_errors_.end() ? nullptr : &it->second;
  }
  // The first object that could not be read, if any.
  std::optional<Error> LoadError() const;

  // Ascending numbers; each step yields the number and a copy of the entry (its object only where loaded).
  // Storing entries while iterating is fine.
  class const_iterator {
   public:
    using value_type = std::pair<int64_t, XRefTableEntry>;
    const_iterator() = default;
    const_iterator(const XRefEntries* c, std::optional<int64_t> nr) : c_(c), nr_(nr) {}
    value_type operator*() const { return {*nr_, *c_->Peek(*nr_)}; }
    const_iterator& operator++() {
      nr_ = c_->NextAfter(*nr_);
      return *this;
    }
    bool operator==(const const_iterator& o) const { return nr_ == o.nr_; }

   private:
    const XRefEntries* c_ = nullptr;
    std::optional<int64_t> nr_;
  };
  const_iterator begin() const { return {this, First()}; }
  const_iterator end() const { return {this, std::nullopt}; }

 private:
  struct Slot {
    int64_t a = 0;  // position, or the object stream's number
    int32_t b = 0;  // generation, or the index in the object stream
    uint8_t kind = 0;
  };
  static std::optional<Slot> Pack(const XRefTableEntry& e);
  static XRefTableEntry Unpack(const Slot& s);
  bool InSlots(int64_t nr) const {
    return nr >= 0 && static_cast<uint64_t>(nr) < slots_.size() && slots_[static_cast<size_t>(nr)].kind != 0;
  }
  // Whether the array may reach nr: it never holds more than about twice as many places as entries.
  bool MayGrowTo(int64_t nr) const;
  void Load(int64_t nr, XRefTableEntry& e);

  std::vector<Slot> slots_;
  size_t present_ = 0;
  std::map<int64_t, XRefTableEntry> full_;
  Loader loader_;
  bool loading_ = false;
  std::map<int64_t, Error> load_errors_;
};

// Parameters of a standard security handler's encryption dictionary.
struct Enc {
  std::string O, U;
  int64_t L = 40;
  int64_t P = 0;
  int64_t R = 0;
  int64_t V = 0;
  bool Emd = true;
  std::string ID;
};

// How one kind of data (strings, streams) is decrypted.
enum class CryptMethod { kRC4, kAES, kIdentity };

struct XRefTable {
  XRefEntries Table;
  std::optional<int64_t> Size;
  int64_t PageCount = 0;
  std::optional<IndirectRef> Root;
  DictPtr RootDict;
  std::optional<IndirectRef> Encrypt;
  std::optional<Enc> E;
  std::string EncKey;  // never logged or rendered
  bool AES4Strings = false;
  bool AES4Streams = false;
  bool AES4EmbeddedStreams = false;
  // Identity crypt filters (V4): such data is stored in clear and passed through.
  bool IdentityStrings = false;
  bool IdentityStreams = false;
  std::optional<Version> HeaderVersion;
  std::optional<Version> RootVersion;
  std::optional<IndirectRef> Info;
  ArrayPtr ID;  // null when the trailer has none
  std::optional<int64_t> OffsetPrimaryHintTable;
  std::optional<int64_t> OffsetOverflowHintTable;
  IntSet LinearizationObjs;
  ArrayPtr AdditionalStreams;
  int64_t ValidationMode = 1;

  CryptMethod StringMethod() const {
    return IdentityStrings ? CryptMethod::kIdentity : AES4Strings ? CryptMethod::kAES : CryptMethod::kRC4;
  }
  CryptMethod StreamMethod() const {
    return IdentityStreams ? CryptMethod::kIdentity : AES4Streams ? CryptMethod::kAES : CryptMethod::kRC4;
  }

  bool Exists(int64_t nr) const { return Table.contains(nr); }
  XRefTableEntry* Find(int64_t nr);
  XRefTableEntry* FindTableEntryLight(int64_t nr) { return Find(nr); }
  XRefTableEntry* FindTableEntry(int64_t nr, int64_t gen);
  XRefTableEntry* FindTableEntryForIndRef(const IndirectRef& r) {
    return FindTableEntry(r.ObjectNumber, r.GenerationNumber);
  }
  Result<Object> FindObject(int64_t nr);

  Result<Version> GetVersion() const;
  Result<std::string> GetVersionString() const;
  Result<std::optional<std::string>> ParseRootVersion();

  Result<XRefTableEntry*> FreeEntry(int64_t nr);
  Result<int64_t> NextForFree(int64_t nr);
  IntSet FreeObjects() const;
  Status EnsureValidFreeList();

  Result<int64_t> InsertNew(XRefTableEntry e);
  Result<int64_t> InsertObject(Object o) { return InsertNew(NewXRefTableEntryGen0(std::move(o))); }
  Result<IndirectRef> IndRefForNewObject(Object o);

  Object IndRefToObject(const IndirectRef& r);
  Object Dereference(const Object& o);
  Result<ArrayPtr> DereferenceArray(const Object& o);
  Result<DictPtr> Catalog();
};

}  // namespace marlune

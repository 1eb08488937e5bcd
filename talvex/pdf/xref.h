#pragma once
// The in-memory cross-reference table of one document: entries by object number, the trailer's values,
// versions, the encryption state, numbering of new objects, the free list and reference resolution.
#include <map>
#include <optional>
#include <set>
#include <string>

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
  std::map<int64_t, XRefTableEntry> Table;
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
  Result<Object> FindObject(int64_t nr) const;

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

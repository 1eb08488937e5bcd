/*
 * Holds a document's cross-reference entries and resolves references through them. An object
 * number lives either in the compact slots_ array or in the full_ map, not in both; Get moves it
 * to the map and runs the loader, while Put and Compact can store it compactly. XRefTable builds
 * on this with generation checks, numbering of new objects, the free list and the cached catalog.
 * A failed load leaves a null object and an entry in load_errors_, so lookups that must tell null
 * from unreadable check that map after resolving.
 */
#include "talvex/pdf/xref.h"

#include <fmt/format.h>

#include <climits>

namespace marlune {

// Object 0 heads the free list. Offset 0 means that no free object follows, and
// EnsureValidFreeList enforces the generation 65535.
XRefTableEntry NewFreeHeadXRefTableEntry() {
  XRefTableEntry e;
  e.Free = true;
  e.Offset = 0;
  e.Generation = 65535;
  return e;
}

// With no offset and no object stream, Load finds nothing to read for such an entry, even when its
// object is null.
XRefTableEntry NewXRefTableEntryGen0(Object obj) {
  XRefTableEntry e;
  e.Generation = 0;
  e.Obj = std::move(obj);
  return e;
}

// ---------------------------------------------------------------------------------------------------------
// XRefEntries

namespace {
// kAbsent must stay 0, because a default Slot and the places added by resize count as absent.
// kNoPosition marks an entry that exists but holds no values.
enum SlotKind : uint8_t { kAbsent = 0, kFree, kInUse, kCompressed, kUnpacked, kNoPosition };
bool FitsInt32(int64_t v) { return v >= INT32_MIN && v <= INT32_MAX; }
}  // namespace

// Gives a slot just for those field combinations that Unpack restores exactly. Others return
// nullopt and have to stay full entries, so a new field in XRefTableEntry needs a check here too.
std::optional<XRefEntries::Slot> XRefEntries::Pack(const XRefTableEntry& e) {
  static_assert(sizeof(Slot) == 16);
  if (!IsNull(e.Obj)) return std::nullopt;
  const bool pos = e.Offset && e.Generation && FitsInt32(*e.Generation);
  const bool in_stream = e.ObjectStream && e.ObjectStreamInd && FitsInt32(*e.ObjectStreamInd);
  if (e.Free) {
    if (e.Compressed || e.ObjectStream || e.ObjectStreamInd || !pos) return std::nullopt;
    return Slot{*e.Offset, static_cast<int32_t>(*e.Generation), kFree};
  }
  if (e.Compressed) {
    if (e.Offset || e.Generation || !in_stream) return std::nullopt;
    return Slot{*e.ObjectStream, static_cast<int32_t>(*e.ObjectStreamInd), kCompressed};
  }
  if (e.ObjectStream || e.ObjectStreamInd) {
    // Unpacked from its object stream: generation 0, no position.
    if (e.Offset || e.Generation != 0 || !in_stream) return std::nullopt;
    return Slot{*e.ObjectStream, static_cast<int32_t>(*e.ObjectStreamInd), kUnpacked};
  }
  if (pos) return Slot{*e.Offset, static_cast<int32_t>(*e.Generation), kInUse};
  if (!e.Offset && !e.Generation) return Slot{0, 0, kNoPosition};
  return std::nullopt;
}

// Reverses Pack. A free entry shares the in-use fields through the fallthrough, and kNoPosition
// yields an empty entry.
XRefTableEntry XRefEntries::Unpack(const Slot& s) {
  XRefTableEntry e;
  switch (s.kind) {
    case kFree:
      e.Free = true;
      [[fallthrough]];
    case kInUse:
      e.Offset = s.a;
      e.Generation = s.b;
      break;
    case kCompressed:
      e.Compressed = true;
      e.ObjectStream = s.a;
      e.ObjectStreamInd = s.b;
      break;
    case kUnpacked:
      e.Generation = 0;
      e.ObjectStream = s.a;
      e.ObjectStreamInd = s.b;
      break;
    default: break;
  }
  return e;
}

// Keeps one huge object number from allocating a huge array. An empty table accepts numbers up to
// 65537; with a million entries the limit is 2,065,537, and higher numbers go to the map.
bool XRefEntries::MayGrowTo(int64_t nr) const {
  return nr >= 0 && static_cast<uint64_t>(nr) < 2 * (static_cast<uint64_t>(size()) + 1) + 65536;
}

bool XRefEntries::contains(int64_t nr) const { return InSlots(nr) || full_.contains(nr); }

std::optional<XRefTableEntry> XRefEntries::Peek(int64_t nr) const {
  if (InSlots(nr)) return Unpack(slots_[static_cast<size_t>(nr)]);
  auto it = full_.find(nr);
  if (it == full_.end()) return std::nullopt;
  return it->second;
}

void XRefEntries::Put(int64_t nr, XRefTableEntry e) {
  // Assigning into the existing map node keeps pointers handed out by Get valid.
  if (auto it = full_.find(nr); it != full_.end()) {
    it->second = std::move(e);
    return;
  }
  auto slot = Pack(e);
  if (slot && (InSlots(nr) || (nr >= 0 && static_cast<uint64_t>(nr) < slots_.size()) || MayGrowTo(nr))) {
    auto i = static_cast<size_t>(nr);
    if (i >= slots_.size()) slots_.resize(i + 1);
    // Counts a number once: replacing an occupied slot leaves present_ as it is.
    if (slots_[i].kind == kAbsent) ++present_;
    slots_[i] = *slot;
    return;
  }
  // The slot is emptied before the entry moves to the map, otherwise size() would count the number
  // twice and Peek would still return the old slot.
  if (InSlots(nr)) {
    slots_[static_cast<size_t>(nr)] = Slot{};
    --present_;
  }
  full_.emplace(nr, std::move(e));
}

void XRefEntries::Load(int64_t nr, XRefTableEntry& e) {
  // Nothing is loaded while another load runs, so a lookup made by the loader itself gets its
  // entry without an object instead of recursing.
  if (!loader_ || loading_ || !IsNull(e.Obj) || e.Free) return;
  if (!(e.Offset && *e.Offset != 0) && !e.ObjectStream) return;
  loading_ = true;
  auto o = loader_(nr);
  loading_ = false;
  if (!o) {
    // The first error for a number is kept. The object stays null, so a later Get tries the loader
    // again.
    load_errors_.emplace(nr, Error::Wrap(o.error(), fmt::format("object {} cannot be read", nr)));
    return;
  }
  // The entry is a node of full_, which loading does not remove.
  if (IsNull(e.Obj)) e.Obj = std::move(*o);
}

// The map is ordered by number, so this is the error of the lowest object number, not of the
// earliest failure.
std::optional<Error> XRefEntries::LoadError() const {
  if (load_errors_.empty()) return std::nullopt;
  return load_errors_.begin()->second;
}

// Moves a compact entry into the map before loading, since map nodes stay put when others are
// added. The returned pointer therefore holds until Compact removes the entry.
XRefTableEntry* XRefEntries::Get(int64_t nr) {
  auto it = full_.find(nr);
  if (it == full_.end()) {
    if (!InSlots(nr)) return nullptr;
    Slot& s = slots_[static_cast<size_t>(nr)];
    XRefTableEntry e = Unpack(s);
    s = Slot{};
    --present_;
    it = full_.emplace(nr, std::move(e)).first;
  }
  Load(nr, it->second);
  return &it->second;
}

XRefTableEntry& XRefEntries::operator[](int64_t nr) {
  if (XRefTableEntry* e = Get(nr)) return *e;
  return full_[nr];
}

// Numbers in the map have no occupied slot, so present_ can rise without a check. Moving an entry
// leaves size(), and with it the growth limit, unchanged.
void XRefEntries::Compact() {
  for (auto it = full_.begin(); it != full_.end();) {
    auto slot = Pack(it->second);
    int64_t nr = it->first;
    if (!slot || !(nr >= 0 && (static_cast<uint64_t>(nr) < slots_.size() || MayGrowTo(nr)))) {
      ++it;
      continue;
    }
    auto i = static_cast<size_t>(nr);
    if (i >= slots_.size()) slots_.resize(i + 1);
    slots_[i] = *slot;
    ++present_;
    it = full_.erase(it);
  }
  slots_.shrink_to_fit();
}

// Takes the nearest map key above nr, then looks for a smaller occupied slot. With slots 2 and 9
// and map key 5, the call for 2 scans 3 and 4, stops at 5 and returns 5.
std::optional<int64_t> XRefEntries::NextAfter(int64_t nr) const {
  std::optional<int64_t> best;
  if (auto it = full_.upper_bound(nr); it != full_.end()) best = it->first;
  if (nr < INT64_MAX) {
    for (size_t i = nr < 0 ? 0 : static_cast<size_t>(nr) + 1; i < slots_.size(); ++i) {
      if (best && static_cast<int64_t>(i) >= *best) break;
      if (slots_[i].kind != kAbsent) return static_cast<int64_t>(i);
    }
  }
  return best;
}

std::optional<int64_t> XRefEntries::First() const {
  // Slots cannot hold negative numbers, so a negative map key is the lowest entry.
  if (!full_.empty() && full_.begin()->first < 0) return full_.begin()->first;
  return NextAfter(-1);
}

std::optional<int64_t> XRefEntries::Last() const {
  std::optional<int64_t> best;
  if (!full_.empty()) best = full_.rbegin()->first;
  for (size_t i = slots_.size(); i > 0; --i) {
    if (slots_[i - 1].kind != kAbsent) {
      if (!best || static_cast<int64_t>(i - 1) > *best) best = static_cast<int64_t>(i - 1);
      break;
    }
  }
  return best;
}

// ---------------------------------------------------------------------------------------------------------
// XRefTable

XRefTableEntry* XRefTable::Find(int64_t nr) { return Table.Get(nr); }

XRefTableEntry* XRefTable::FindTableEntry(int64_t nr, int64_t gen) {
  // The generation is checked before the object is loaded.
  auto p = Table.Peek(nr);
  if (!p || !p->Generation || *p->Generation != gen) return nullptr;
  auto e = Find(nr);
  // Checked again because the loader ran in between and may have changed the entry.
  if (!e || !e->Generation || *e->Generation != gen) return nullptr;
  return e;
}

Result<Object> XRefTable::FindObject(int64_t nr) {
  auto e = Find(nr);
  if (!e) return common::Failf("FindObject: obj#{} not registered in xRefTable", nr);
  if (const Error* err = Table.LoadErrorOf(nr)) return std::unexpected(*err);
  return e->Obj;
}

// A version from the root takes precedence over the one in the header.
Result<Version> XRefTable::GetVersion() const {
  if (RootVersion) return *RootVersion;
  if (HeaderVersion) return *HeaderVersion;
  return common::Fail("Version: no header or root version");
}

Result<std::string> XRefTable::GetVersionString() const {
  auto v = GetVersion();
  if (!v) return std::unexpected(v.error());
  return VersionString(*v);
}

// Returns the catalog's entry without storing it in RootVersion; a null catalog gives an empty
// optional.
Result<std::optional<std::string>> XRefTable::ParseRootVersion() {
  auto cat = Catalog();
  if (!cat) return std::unexpected(cat.error());
  if (!*cat) return std::optional<std::string>();
  return (*cat)->NameEntry("Version");
}

Result<XRefTableEntry*> XRefTable::FreeEntry(int64_t nr) {
  auto e = Find(nr);
  if (!e) return common::Failf("Free: object #{} not found.", nr);
  if (!e->Free) return common::Failf("Free: object #{} found, but not free.", nr);
  return e;
}

Result<int64_t> XRefTable::NextForFree(int64_t nr) {
  auto e = FreeEntry(nr);
  if (!e) return std::unexpected(e.error());
  if (!(*e)->Offset) return common::Failf("NextForFree: free object #{} has no next", nr);
  // In a free entry, Offset holds the number of the next free object instead of a file position.
  return *(*e)->Offset;
}

IntSet XRefTable::FreeObjects() const {
  IntSet s;
  for (const auto& [nr, e] : Table) {
    if (nr > 0 && e.Free) s.insert(nr);
  }
  return s;
}

// Walks the list from object 0, striking out the free objects it meets, then links in those the
// walk did not reach.
Status XRefTable::EnsureValidFreeList() {
  IntSet s = FreeObjects();
  auto head = FreeEntry(0);
  if (!head) return std::unexpected(head.error());
  XRefTableEntry* h = *head;
  if (h->Generation != 65535) h->Generation = 65535;
  if (s.empty()) {
    if (h->Offset != 0) h->Offset = 0;
    return {};
  }
  int64_t n = h->Offset.value_or(0);
  while (n != 0) {
    // A number that is not free, or that was visited before, is missing from the set, so a cycle
    // ends in this error instead of an endless loop.
    if (!s.erase(n)) return common::Fail("EnsureValidFreeList: freelist corrupted");
    auto next = NextForFree(n);
    if (!next) return std::unexpected(next.error());
    n = *next;
  }
  for (int64_t d : s) {
    XRefTableEntry* e = Find(d);
    // Generation 65535 marks a number that may not be reused, so it stays off the list. Others go
    // to the front: with 0 -> 3 -> 0 and 7 unlinked, the result is 0 -> 7 -> 3 -> 0.
    if (e->Generation == 65535) {
      e->Offset = 0;
    } else {
      e->Offset = h->Offset.value_or(0);
      h->Offset = d;
    }
  }
  return {};
}

Result<int64_t> XRefTable::InsertNew(XRefTableEntry e) {
  if (!Size) return common::Fail("InsertNew: table has no size");
  int64_t nr = *Size;
  Table[nr] = std::move(e);
  *Size += 1;
  return nr;
}

Result<IndirectRef> XRefTable::IndRefForNewObject(Object o) {
  auto nr = InsertObject(std::move(o));
  if (!nr) return std::unexpected(nr.error());
  return IndirectRef{*nr, 0};
}

// A missing entry, a different generation, a free entry and a failed load all come back as null.
// Only one level is followed, so a stored reference is returned as it is.
Object XRefTable::IndRefToObject(const IndirectRef& r) {
  auto e = FindTableEntryForIndRef(r);
  if (!e || e->Free) return Object{};
  return e->Obj;
}

Object XRefTable::Dereference(const Object& o) {
  if (auto r = std::get_if<IndirectRef>(&o)) return IndRefToObject(*r);
  return o;
}

Result<ArrayPtr> XRefTable::DereferenceArray(const Object& o) {
  Object d = Dereference(o);
  if (auto r = std::get_if<IndirectRef>(&o)) {
    // Checked before the null test, since an unreadable object is null too and would pass for a
    // missing array.
    if (const Error* err = Table.LoadErrorOf(r->ObjectNumber)) return std::unexpected(*err);
  }
  if (IsNull(d)) return ArrayPtr{};
  if (auto a = std::get_if<ArrayPtr>(&d)) return *a;
  return common::Failf("DereferenceArray: wrong type <{}>", String(d));
}

// Caches a catalog once it is found; null and failed results are not cached, so the next call
// looks again.
Result<DictPtr> XRefTable::Catalog() {
  if (RootDict) return RootDict;
  if (!Root) return common::Fail("Catalog: missing root dict");
  Object o = IndRefToObject(*Root);
  if (const Error* err = Table.LoadErrorOf(Root->ObjectNumber)) return std::unexpected(*err);
  if (IsNull(o)) return DictPtr{};
  auto d = std::get_if<DictPtr>(&o);
  if (!d || !*d) return common::Fail("Catalog: corrupt root catalog");
  RootDict = *d;
  return RootDict;
}

}  // namespace marlune

#include "talvex/pdf/xref.h"

#include <fmt/format.h>

namespace marlune {

XRefTableEntry NewFreeHeadXRefTableEntry() {
  XRefTableEntry e;
  e.Free = true;
  e.Offset = 0;
  e.Generation = 65535;
  return e;
}

XRefTableEntry NewXRefTableEntryGen0(Object obj) {
  XRefTableEntry e;
  e.Generation = 0;
  e.Obj = std::move(obj);
  return e;
}

XRefTableEntry* XRefTable::Find(int64_t nr) {
  auto it = Table.find(nr);
  return it == Table.end() ? nullptr : &it->second;
}

XRefTableEntry* XRefTable::FindTableEntry(int64_t nr, int64_t gen) {
  auto e = Find(nr);
  if (!e || !e->Generation || *e->Generation != gen) return nullptr;
  return e;
}

Result<Object> XRefTable::FindObject(int64_t nr) const {
  auto it = Table.find(nr);
  if (it == Table.end()) return common::Failf("FindObject: obj#{} not registered in xRefTable", nr);
  return it->second.Obj;
}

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
  return *(*e)->Offset;
}

IntSet XRefTable::FreeObjects() const {
  IntSet s;
  for (const auto& [nr, e] : Table) {
    if (nr > 0 && e.Free) s.insert(nr);
  }
  return s;
}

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
    if (!s.erase(n)) return common::Fail("EnsureValidFreeList: freelist corrupted");
    auto next = NextForFree(n);
    if (!next) return std::unexpected(next.error());
    n = *next;
  }
  for (int64_t d : s) {
    XRefTableEntry* e = Find(d);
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
  if (IsNull(d)) return ArrayPtr{};
  if (auto a = std::get_if<ArrayPtr>(&d)) return *a;
  return common::Failf("DereferenceArray: wrong type <{}>", String(d));
}

Result<DictPtr> XRefTable::Catalog() {
  if (RootDict) return RootDict;
  if (!Root) return common::Fail("Catalog: missing root dict");
  Object o = IndRefToObject(*Root);
  if (IsNull(o)) return DictPtr{};
  auto d = std::get_if<DictPtr>(&o);
  if (!d || !*d) return common::Fail("Catalog: corrupt root catalog");
  RootDict = *d;
  return RootDict;
}

}  // namespace marlune

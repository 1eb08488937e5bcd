// The cross-reference table: free-list repair, resolution, numbering of new objects, the catalog.
#include <gtest/gtest.h>

#include <map>

#include "talvex/pdf/context.h"
#include "talvex/pdf/xref.h"

namespace marlune {
namespace {

// In a free entry Offset is not a file position but the number of the next free object. The list
// starts at object 0 and ends with a link back to 0.
XRefTableEntry FreeEntry(int64_t next, int64_t gen) {
  XRefTableEntry e;
  e.Free = true;
  e.Offset = next;
  e.Generation = gen;
  return e;
}

// The position 100 is arbitrary but must not be zero, since the loader test relies on zero meaning
// that there is nothing to load.
XRefTableEntry InUse(int64_t gen, Object o = Object{}) {
  XRefTableEntry e;
  e.Offset = 100;
  e.Generation = gen;
  e.Obj = std::move(o);
  return e;
}

// Damage that can be mended is mended in place: the head's generation, a link to a missing object,
// free entries off the list. A link to an object in use, a cycle or an unusable head is an error.
TEST(PdfXRef, FreeListRepair) {
  {
    XRefTable t;
    t.Table[0] = FreeEntry(0, 0);
    ASSERT_TRUE(t.EnsureValidFreeList().has_value());
    EXPECT_EQ(t.Table[0].Generation, 65535);
  }
  {
    XRefTable t;
    // Object 5 is not in the table, so the link is cut and the list becomes empty.
    t.Table[0] = FreeEntry(5, 65535);
    ASSERT_TRUE(t.EnsureValidFreeList().has_value());
    EXPECT_EQ(t.Table[0].Offset, 0);
  }
  {
    XRefTable t;  // 0 -> 3 -> 7 -> 0
    t.Table[0] = FreeEntry(3, 65535);
    t.Table[3] = FreeEntry(7, 1);
    t.Table[7] = FreeEntry(0, 1);
    ASSERT_TRUE(t.EnsureValidFreeList().has_value());
    EXPECT_EQ(t.Table[0].Offset, 3);
    EXPECT_EQ(t.Table[3].Offset, 7);
  }
  struct Bad {
    const char* what;
    std::function<void(XRefTable&)> make;
    std::string err;
  } bad[] = {
      {"link to an object in use",
       [](XRefTable& t) {
         t.Table[0] = FreeEntry(3, 65535);
         t.Table[3] = FreeEntry(7, 1);
         t.Table[7] = InUse(0);
       },
       "EnsureValidFreeList: freelist corrupted"},
      {"cycle", [](XRefTable& t) {
         t.Table[0] = FreeEntry(3, 65535);
         // Object 3 links to itself, so a walk that did not notice visited entries would not end.
         t.Table[3] = FreeEntry(3, 1);
       },
       "EnsureValidFreeList: freelist corrupted"},
      {"no head", [](XRefTable& t) { t.Table[1] = InUse(0); }, "Free: object #0 not found."},
      {"head in use", [](XRefTable& t) { t.Table[0] = InUse(0); }, "Free: object #0 found, but not free."},
  };
  for (const auto& b : bad) {
    XRefTable t;
    b.make(t);
    auto st = t.EnsureValidFreeList();
    ASSERT_FALSE(st.has_value()) << b.what;
    EXPECT_EQ(st.error().Message(), b.err) << b.what;
  }
  {
    XRefTable t;  // 4 and 9 are free but off the list
    t.Table[0] = FreeEntry(0, 65535);
    t.Table[4] = FreeEntry(0, 2);
    // Generation 65535 marks a number that may not be used again. So 9 stays off the list and its
    // stale link 3 is cleared, while 4, at generation 2, is linked in: 0 -> 4 -> 0.
    t.Table[9] = FreeEntry(3, 65535);
    ASSERT_TRUE(t.EnsureValidFreeList().has_value());
    EXPECT_EQ(t.Table[0].Offset, 4);
    EXPECT_EQ(t.Table[4].Offset, 0);
    EXPECT_EQ(t.Table[9].Offset, 0);
  }
}

// A reference resolves only if the entry is in use and has the same generation. Anything else
// gives null and no error.
TEST(PdfXRef, Resolution) {
  auto obj = NewDict();
  struct Row {
    const char* what;
    std::optional<XRefTableEntry> entry;
    IndirectRef ref;
    bool found;
  } rows[] = {
      {"generation differs", InUse(1, obj), {12, 0}, false},
      {"free", FreeEntry(0, 0), {12, 0}, false},
      {"missing", std::nullopt, {12, 0}, false},
      {"in use at generation 1", InUse(1, obj), {12, 1}, true},
  };
  for (const auto& r : rows) {
    XRefTable t;
    // The row without an entry leaves the table empty, which covers the missing object.
    if (r.entry) t.Table[12] = *r.entry;
    Object got = t.Dereference(r.ref);
    EXPECT_EQ(!IsNull(got), r.found) << r.what;
  }
  XRefTable t;
  EXPECT_EQ(t.DereferenceArray(Integer{5}).error().Message(), "DereferenceArray: wrong type <5>");
  // The lookups differ for a missing object: DereferenceArray succeeds with a null pointer,
  // FindObject fails. Callers of the first must check the pointer as well as the result.
  auto none = t.DereferenceArray(IndirectRef{3, 0});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(t.FindObject(3).error().Message(), "FindObject: obj#3 not registered in xRefTable");
  // A stored reference is returned as it is: resolution goes one level.
  t.Table[4] = InUse(0, IndirectRef{5, 0});
  EXPECT_EQ(std::get<IndirectRef>(t.Dereference(IndirectRef{4, 0})), (IndirectRef{5, 0}));
}

// A missing Root and a Root that is no dictionary are errors, but a Root whose object is absent
// gives success with a null pointer.
TEST(PdfXRef, Catalog) {
  XRefTable t;
  EXPECT_EQ(t.Catalog().error().Message(), "Catalog: missing root dict");
  t.Root = IndirectRef{1, 0};
  auto none = t.Catalog();
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  t.Table[1] = InUse(0, Integer{3});
  EXPECT_EQ(t.Catalog().error().Message(), "Catalog: corrupt root catalog");
  auto cat = NewDict();
  cat->InsertName("Version", "1.6");
  t.Table[1] = InUse(0, cat);
  // Compares pointers: the caller gets the table's own dictionary and not a copy, so changes to it
  // reach the table.
  EXPECT_EQ(t.Catalog().value(), cat);
  t.HeaderVersion = 4;
  // The catalog already says 1.6, but until RootVersion is set the header's version counts.
  EXPECT_EQ(t.GetVersionString().value(), "1.4");
  // ParseRootVersion only returns the text; the caller has to store it in RootVersion before it
  // overrides the header.
  t.RootVersion = *PDFVersion(t.ParseRootVersion().value().value());
  EXPECT_EQ(t.GetVersionString().value(), "1.6");
}

TEST(PdfXRef, Numbering) {
  XRefTable t;
  // Without Size there is no next number to give out, so the insertion fails.
  EXPECT_FALSE(t.InsertObject(Integer{1}).has_value());
  t.Size = 20;
  for (int64_t want : {20, 21, 22}) EXPECT_EQ(t.IndRefForNewObject(Integer{1}).value(), (IndirectRef{want, 0}));
  EXPECT_EQ(t.Size, 23);
  // Winding Size back to 7 makes the next number one that is already taken. The new object
  // replaces that entry and starts again at generation 0, not at the old 3.
  t.Table[7] = InUse(3);
  t.Size = 7;
  EXPECT_EQ(t.InsertObject(Name{"x"}).value(), 7);
  t.Size = 23;
  EXPECT_EQ(t.Table[7].Generation, 0);
  EXPECT_EQ(std::get<Name>(t.Table[7].Obj).value, "x");
}

// Objects are compared by their serialised text, so two separate but equal objects count as the
// same.
void ExpectSameEntry(const XRefTableEntry& a, const XRefTableEntry& b, const std::string& what) {
  EXPECT_EQ(a.Free, b.Free) << what;
  EXPECT_EQ(a.Offset, b.Offset) << what;
  EXPECT_EQ(a.Generation, b.Generation) << what;
  EXPECT_EQ(a.Compressed, b.Compressed) << what;
  EXPECT_EQ(a.ObjectStream, b.ObjectStream) << what;
  EXPECT_EQ(a.ObjectStreamInd, b.ObjectStreamInd) << what;
  EXPECT_EQ(PDFString(a.Obj), PDFString(b.Obj)) << what;
}

// Entries held compactly come back exactly as stored, whatever their kind, number or values; those that do
// not fit 16 bytes (or carry an object) are held whole.
TEST(PdfXRef, EntriesComeBackAsStored) {
  XRefTableEntry compressed;
  compressed.Compressed = true;
  compressed.ObjectStream = 5;
  compressed.ObjectStreamInd = 3;
  // The state of an object already taken out of its object stream: no longer compressed and at
  // generation 0, but still naming the stream and index it came from.
  XRefTableEntry unpacked = compressed;
  unpacked.Compressed = false;
  unpacked.Generation = 0;
  XRefTableEntry big_index = compressed;
  big_index.ObjectStreamInd = int64_t{1} << 40;
  XRefTableEntry half;  // a position without a generation
  half.Offset = 9;
  struct Row {
    const char* what;
    int64_t nr;
    XRefTableEntry e;
  } rows[] = {
      {"free head", 0, FreeEntry(0, 65535)},
      {"in use", 1, InUse(0)},
      {"in use, huge position", 2, [] { auto e = InUse(2); e.Offset = int64_t{1} << 50; return e; }()},
      {"in use, negative position", 3, [] { auto e = InUse(0); e.Offset = -7; return e; }()},
      {"compressed", 4, compressed},
      {"unpacked", 6, unpacked},
      {"no position", 7, XRefTableEntry{}},
      {"generation beyond 32 bits", 8, InUse(int64_t{1} << 33)},
      {"index beyond 32 bits", 9, big_index},
      {"position only", 10, half},
      {"with its object", 11, InUse(0, Integer{42})},
      {"negative number", -3, InUse(0)},
      {"far beyond the others", int64_t{1} << 40, InUse(1)},
      {"just above the array", 70'000, FreeEntry(3, 1)},
  };
  XRefEntries t;
  for (const auto& r : rows) t.Put(r.nr, r.e);
  ASSERT_EQ(t.size(), std::size(rows));
  // The map sorts the rows by number, from -3 to 1 << 40, though they were stored in another
  // order. Iteration over the table has to give the same ascending order.
  std::map<int64_t, const Row*> want;
  for (const auto& r : rows) want[r.nr] = &r;

  auto check_all = [&](const char* stage) {
    SCOPED_TRACE(stage);
    auto w = want.begin();
    for (const auto& [nr, e] : t) {
      // The assertion leaves only the lambda, and it keeps w from being dereferenced past the end
      // when the table yields too many entries. The check after the loop catches too few.
      ASSERT_NE(w, want.end());
      EXPECT_EQ(nr, w->first);
      ExpectSameEntry(e, w->second->e, w->second->what);
      ++w;
    }
    EXPECT_EQ(w, want.end());
    EXPECT_EQ(t.First(), want.begin()->first);
    EXPECT_EQ(t.Last(), want.rbegin()->first);
    // Number 5 lies between stored neighbours but was not stored itself, so a gap must not read as
    // an entry.
    EXPECT_FALSE(t.contains(5));
    EXPECT_FALSE(t.Peek(5).has_value());
  };
  check_all("stored");
  // Asking for an entry makes it whole; the values stay.
  for (const auto& r : rows) ExpectSameEntry(*t.Get(r.nr), r.e, r.what);
  check_all("asked for");
  // Puts the entries that Get made whole back into compact form where they fit, which must lose
  // nothing either.
  t.Compact();
  check_all("compacted");
  // Asking for an absent number gives null and does not create an entry.
  EXPECT_EQ(t.Get(5), nullptr);

  // Storing while iterating neither skips nor repeats an entry.
  size_t seen = 0;
  for (const auto& [nr, e] : t) {
    XRefTableEntry changed = e;
    // Changing the kind of an entry makes Put store something different under the very number the
    // loop stands on, which is the hard case for the iterator.
    if (changed.Compressed) {
      changed.Compressed = false;
      changed.Generation = 0;
    }
    t.Put(nr, changed);
    ++seen;
  }
  EXPECT_EQ(seen, std::size(rows));
}

// A read table loads an object when its entry is asked for, once, and only for entries that can have one.
TEST(PdfXRef, LoaderRunsOnceForEntriesWithAPosition) {
  XRefEntries t;
  t.Put(0, FreeEntry(0, 65535));
  t.Put(1, InUse(0));
  t.Put(2, [] { auto e = InUse(0); e.Offset = 0; return e; }());
  // Has no position of its own, but names an object stream, with 0 as a valid index. That is
  // enough for the loader to be called.
  XRefTableEntry unpacked;
  unpacked.Generation = 0;
  unpacked.ObjectStream = 7;
  unpacked.ObjectStreamInd = 0;
  t.Put(3, unpacked);
  std::vector<int64_t> loaded;
  t.SetLoader([&](int64_t nr) {
    loaded.push_back(nr);
    return Object{Integer{nr * 10}};
  });
  // Peek shows the entry as it is and does not call the loader; Get does.
  EXPECT_TRUE(IsNull(t.Peek(1)->Obj));
  // Entry 0 is free and entry 2 has position 0, so neither is loaded. Entries 1 and 3 are asked
  // for twice and loaded once.
  for (int64_t nr : {0, 1, 1, 2, 3, 3}) (void)t.Get(nr);
  EXPECT_EQ(loaded, (std::vector<int64_t>{1, 3}));
  EXPECT_EQ(std::get<Integer>(t[1].Obj).value, 10);
  // Peek now shows the object, so what the loader returned was kept in the entry.
  EXPECT_EQ(std::get<Integer>(t.Peek(3)->Obj).value, 30);
  EXPECT_TRUE(IsNull(t[2].Obj));
}

TEST(PdfContext, Defaults) {
  auto c = NewDefaultConfiguration();
  EXPECT_EQ(c->Eol, "\n");
  EXPECT_EQ(c->UserAccessPermissions, -3901);
  EXPECT_TRUE(c->Reader15);
  EXPECT_FALSE(c->DecodeAllStreams);
  EXPECT_EQ(c->ValidationMode, 1);
  EXPECT_EQ(c->MaxDecodedStreamSize, 256 << 20);
  // An empty source is enough, as making a context does not read the document: Size, Root and the
  // entries stay unset.
  auto ctx = NewContext(std::make_shared<MemorySource>(""), "x.pdf", 0, c);
  EXPECT_FALSE(ctx->Table.Size.has_value());
  EXPECT_FALSE(ctx->Table.Root.has_value());
  EXPECT_TRUE(ctx->Table.Table.empty());
  // The context shares the caller's configuration and does not copy it, so later changes to c are
  // seen through it.
  EXPECT_EQ(ctx->Conf, c);
}

}  // namespace
}  // namespace marlune

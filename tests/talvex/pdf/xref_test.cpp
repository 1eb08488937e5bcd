// The cross-reference table: free-list repair, resolution, numbering of new objects, the catalog.
#include <gtest/gtest.h>

#include "talvex/pdf/context.h"
#include "talvex/pdf/xref.h"

namespace marlune {
namespace {

XRefTableEntry FreeEntry(int64_t next, int64_t gen) {
  XRefTableEntry e;
  e.Free = true;
  e.Offset = next;
  e.Generation = gen;
  return e;
}

XRefTableEntry InUse(int64_t gen, Object o = Object{}) {
  XRefTableEntry e;
  e.Offset = 100;
  e.Generation = gen;
  e.Obj = std::move(o);
  return e;
}

TEST(PdfXRef, FreeListRepair) {
  {
    XRefTable t;
    t.Table[0] = FreeEntry(0, 0);
    ASSERT_TRUE(t.EnsureValidFreeList().has_value());
    EXPECT_EQ(t.Table[0].Generation, 65535);
  }
  {
    XRefTable t;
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
    t.Table[9] = FreeEntry(3, 65535);
    ASSERT_TRUE(t.EnsureValidFreeList().has_value());
    EXPECT_EQ(t.Table[0].Offset, 4);
    EXPECT_EQ(t.Table[4].Offset, 0);
    EXPECT_EQ(t.Table[9].Offset, 0);
  }
}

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
    if (r.entry) t.Table[12] = *r.entry;
    Object got = t.Dereference(r.ref);
    EXPECT_EQ(!IsNull(got), r.found) << r.what;
  }
  XRefTable t;
  EXPECT_EQ(t.DereferenceArray(Integer{5}).error().Message(), "DereferenceArray: wrong type <5>");
  auto none = t.DereferenceArray(IndirectRef{3, 0});
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, nullptr);
  EXPECT_EQ(t.FindObject(3).error().Message(), "FindObject: obj#3 not registered in xRefTable");
  // A stored reference is returned as it is: resolution goes one level.
  t.Table[4] = InUse(0, IndirectRef{5, 0});
  EXPECT_EQ(std::get<IndirectRef>(t.Dereference(IndirectRef{4, 0})), (IndirectRef{5, 0}));
}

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
  EXPECT_EQ(t.Catalog().value(), cat);
  t.HeaderVersion = 4;
  EXPECT_EQ(t.GetVersionString().value(), "1.4");
  t.RootVersion = *PDFVersion(t.ParseRootVersion().value().value());
  EXPECT_EQ(t.GetVersionString().value(), "1.6");
}

TEST(PdfXRef, Numbering) {
  XRefTable t;
  EXPECT_FALSE(t.InsertObject(Integer{1}).has_value());
  t.Size = 20;
  for (int64_t want : {20, 21, 22}) EXPECT_EQ(t.IndRefForNewObject(Integer{1}).value(), (IndirectRef{want, 0}));
  EXPECT_EQ(t.Size, 23);
  t.Table[7] = InUse(3);
  t.Size = 7;
  EXPECT_EQ(t.InsertObject(Name{"x"}).value(), 7);
  t.Size = 23;
  EXPECT_EQ(t.Table[7].Generation, 0);
  EXPECT_EQ(std::get<Name>(t.Table[7].Obj).value, "x");
}

TEST(PdfContext, Defaults) {
  auto c = NewDefaultConfiguration();
  EXPECT_EQ(c->Eol, "\n");
  EXPECT_EQ(c->UserAccessPermissions, -3901);
  EXPECT_TRUE(c->Reader15);
  EXPECT_FALSE(c->DecodeAllStreams);
  EXPECT_EQ(c->ValidationMode, 1);
  EXPECT_EQ(c->MaxDecodedStreamSize, 256 << 20);
  auto ctx = NewContext(std::make_shared<MemorySource>(""), "x.pdf", 0, c);
  EXPECT_FALSE(ctx->Table.Size.has_value());
  EXPECT_FALSE(ctx->Table.Root.has_value());
  EXPECT_TRUE(ctx->Table.Table.empty());
  EXPECT_EQ(ctx->Conf, c);
}

}  // namespace
}  // namespace marlune

// Fuzz entry point for reading whole PDF documents from memory: cross-reference sections, object loading,
// object streams, decryption set-up, and then every stream's data.
#include <cstddef>
#include <cstdint>
#include <string>

#include "talvex/pdf/read.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace marlune;
  auto src = std::make_shared<MemorySource>(std::string(reinterpret_cast<const char*>(data), size));
  auto ctx = Read(src, "fuzz.pdf", src->Size(), NewDefaultConfiguration());
  if (!ctx) return 0;
  XRefTable& t = (*ctx)->Table;
  (void)t.Catalog();
  (void)t.GetVersionString();
  // Every object is asked for, so each is read a second time, as a caller gets it.
  for (const auto& [nr, entry] : t.Table) {
    XRefTableEntry& e = *t.Find(nr);
    (void)PDFString(e.Obj);
    (void)String(e.Obj);
    if (StreamDict* sd = AsStream(e.Obj)) {
      (void)(*ctx)->StreamRaw(*sd);
      (void)(*ctx)->StreamContent(*sd);
    }
  }
  return 0;
}

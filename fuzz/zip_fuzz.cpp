// Fuzz entry point for the ZIP family's parsers of outside bytes: the ZIP slicer (directory, local
// headers, descriptors, contents), the ZIP-as-tar reader, APK signing blocks, JAR manifests and patch sets.
// Any input must give a value or an error, never a crash, a hang or unbounded memory.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/zip/apk.h"
#include "common/zip/binpatch.h"
#include "common/zip/jar.h"
#include "common/zip/tarzip.h"
#include "common/zip/zip.h"

namespace {

namespace zip = common::zip;

class NullWriter : public zip::Writer {
 public:
  common::Status Write(zip::Bytes) override { return {}; }
};

// Walks a directory as the digests do: in order, raw bytes and (bounded) contents.
void Walk(zip::Directory& d) {
  uint64_t pos = 0;
  NullWriter sink;
  std::vector<uint8_t> buf(4096);
  for (zip::File& f : d.Files) {
    if (!zip::CheckStart(f, pos)) return;
    if (f.UncompressedSize < (1u << 20)) {
      auto r = zip::OpenAndTeeRaw(f, &sink);
      if (r) {
        for (int i = 0; i < 512; ++i) {
          auto n = (*r)->Read(buf);
          if (!n || *n == 0) break;
        }
      }
    } else if (!f.Dump(sink)) {
      return;
    }
    auto end = zip::CheckEnd(f, static_cast<uint64_t>(d.DirLoc));
    if (!end) return;
    pos = *end;
  }
  zip::StringWriter cd, end;
  (void)d.WriteDirectory(cd, end, zip::Zip64::kNever);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  // As an archive held in memory.
  auto r = std::make_shared<zip::BytesReaderAt>(in);
  if (auto off = zip::FindDirectory(*r, in.size())) {
    if (auto d = zip::ReadWithDirectory(r, in.size(), in.substr(*off))) Walk(*d);
  }
  // As a ZIP-as-tar stream, read forwards.
  if (auto d = zip::ReadZipTar(std::make_shared<zip::BytesReader>(in))) Walk(*d);
  // As a signing block, a manifest, a signature file, a patch set.
  (void)common::apk::ParseSigningBlock(in);
  (void)common::apk::VerifySigningBlock(in, {std::string(32, '\0'), EVP_sha256(), ""});
  (void)common::jar::ParseManifest(in);
  (void)common::jar::DigestManifest(in, EVP_sha256(), false, false, "fuzz");
  (void)common::binpatch::Load(in);
  return 0;
}
